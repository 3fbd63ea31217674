// The rules the shell's dialogs show: the grouping of an incoming
// transfer's files, the device a certificate mismatch names, the link a
// received text offers, and the confirmation dialog's texts and trust row.
#include "shell/shell_prompts.h"

#include <QtTest>

#include "l10n/language_controller.h"
#include "testsupport/test_main.h"

using namespace drovel::app;

namespace {

// Takes a JSON array as text and returns its elements, the form in which groupPendingFiles
// receives them.
QList<Json> entries(const char* text) {
  QList<Json> out;
  for (const Json& e : parseJson(QByteArray(text))) out.append(e);
  return out;
}

// "name|path|size|count|G or F" per row.
QStringList rowsOf(const QList<PendingGroup>& groups) {
  // Flattening each row to one string lets a single list comparison cover every field, the order
  // and the number of rows.
  QStringList out;
  for (const PendingGroup& g : groups)
    out << QStringLiteral("%1|%2|%3|%4|%5")
               .arg(g.name, g.relativePath)
               .arg(g.size)
               .arg(g.count)
               .arg(g.isGroup ? "G" : "F");
  return out;
}

}  // namespace

// Most rules are tested from tables: each slot ending in _data supplies the rows for the slot of
// the same name without that ending. The prompts are built directly with small lambdas or no
// actions, and their texts are read through property(), by the names the dialogs bind to.
class ShellPromptsTest : public QObject {
  Q_OBJECT

  // English counts come from the plural forms the language loads.
  LanguageController m_language{nullptr, [] { return QStringList{"en-US"}; }};

 private slots:
  // Runs before the other slots, because the tests further down compare translated texts with
  // English literals.
  void initTestCase() { m_language.setSetting(QStringLiteral("en")); }
  void grouping_data() {
    QTest::addColumn<QByteArray>("files");
    QTest::addColumn<QStringList>("rows");
    // The doubled backslash is JSON for a single one, so both paths give the folder "a": 10 + 5 =
    // 15 bytes in 2 files. "z.txt" has no separator and stays a file.
    QTest::newRow("folder then file, both separators")
        << QByteArray(R"([{"name":"x.jpg","relativePath":"a/x.jpg","size":10},
                          {"name":"y.jpg","relativePath":"a\\y.jpg","size":5},
                          {"name":"z.txt","relativePath":"z.txt","size":3}])")
        << QStringList{"a|a|15|2|G", "z.txt|z.txt|3|1|F"};
    // The capital in "Directory" shows that the kind is compared without regard to case. The entry
    // is skipped before grouping, so the folder counts 1 file, not 2.
    QTest::newRow("directory entries add no row") << QByteArray(R"([{"name":"a","relativePath":"a","kind":"Directory"},
                          {"name":"x","relativePath":"a/x","size":1}])")
                                                  << QStringList{"a|a|1|1|G"};
    // The slash sits at index 0, so there is no folder name to group by, and the path is shown
    // with its slash.
    QTest::newRow("leading slash is a single file")
        << QByteArray(R"([{"name":"f","relativePath":"/top/f","size":2}])") << QStringList{"f|/top/f|2|1|F"};
    // An empty object has no kind either, so it still counts as a file.
    QTest::newRow("missing keys") << QByteArray(R"([{}])") << QStringList{"unknown||0|1|F"};
    QTest::newRow("path trimmed, own separators kept")
        << QByteArray(R"([{"name":"n","relativePath":"  n  "}])") << QStringList{"n|n|0|1|F"};
    // "b" takes the first row and "c.txt" the second; "b/d/3" then goes back to the first row, and
    // "a" comes last because rows are not sorted.
    QTest::newRow("order of first appearance")
        << QByteArray(R"([{"name":"1","relativePath":"b/1","size":1},{"name":"2","relativePath":"c.txt","size":1},
                          {"name":"3","relativePath":"b/d/3","size":1},{"name":"4","relativePath":"a/4","size":1}])")
        << QStringList{"b|b|2|2|G", "2|c.txt|1|1|F", "a|a|1|1|G"};
    // Sizes from the peer.
    QTest::newRow("negative size counts as 0")
        << QByteArray(R"([{"name":"x","relativePath":"a/x","size":-5},{"name":"y","relativePath":"a/y","size":7}])")
        << QStringList{"a|a|7|2|G"};
    // The first size is already the qint64 maximum, so adding 9 leaves it there while the count
    // still rises to 2. The entries need no name, since a folder's row is named after its path.
    QTest::newRow("folder size saturates")
        << QByteArray(R"([{"relativePath":"a/x","size":9223372036854775807},{"relativePath":"a/y","size":9}])")
        << QStringList{"a|a|9223372036854775807|2|G"};
    // The size "12" is a string and is not converted, so it reads as 0.
    QTest::newRow("names of another type count as missing")
        << QByteArray(R"([{"name":7,"relativePath":["x"],"size":"12"}])") << QStringList{"unknown||0|1|F"};
  }

  void grouping() {
    QFETCH(QByteArray, files);
    QFETCH(QStringList, rows);
    QCOMPARE(rowsOf(groupPendingFiles(entries(files.constData()))), rows);
  }

  void mismatch_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("deviceId");  // "" = no prompt
    // The id takes in both "_" and "-" and ends at the space.
    QTest::newRow("id then more text") << "send failed: peer certificate mismatch for device:dev_1-B more text"
                                       << "dev_1-B";
    QTest::newRow("at the end") << "peer certificate mismatch for device:abc123"
                                << "abc123";
    // The dot ends the match but does not void it: "ab" is still returned.
    QTest::newRow("id cut at the first other character") << "peer certificate mismatch for device:ab.cd"
                                                         << "ab";
    // The text differs only in "host:", which is enough to give no id.
    QTest::newRow("host key") << "peer certificate mismatch for host:10.0.0.2"
                              << "";
    QTest::newRow("no device") << "peer certificate mismatch for "
                               << "";
    QTest::newRow("other case") << "Peer Certificate Mismatch for device:x"
                                << "";
    // A space follows the colon directly, so the one character the pattern demands is missing.
    QTest::newRow("empty id") << "peer certificate mismatch for device: x"
                              << "";
    QTest::newRow("unrelated") << "connection refused"
                               << "";
  }

  void mismatch() {
    QFETCH(QString, message);
    QFETCH(QString, deviceId);
    // Folding "none" into an empty string loses nothing here, as a match holds at least one
    // character.
    QCOMPARE(certificateMismatchDeviceId(message).value_or(QString()), deviceId);
  }

  void link_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("link");  // "" = no Open Link
    // The pattern is case-sensitive, so the search passes over the first address and finds the
    // second.
    QTest::newRow("capitals before lower case") << "HTTP://a http://b"
                                                << "http://b";
    // Only white space ends a link, so the comma stays part of it.
    QTest::newRow("up to white space") << "see https://x.example/p?q=1, ok"
                                       << "https://x.example/p?q=1,";
    QTest::newRow("no-break space ends it") << QString::fromUtf8("https://a.example\u00a0b") << "https://a.example";
    QTest::newRow("first of two") << "http://one.example http://two.example"
                                  << "http://one.example";
    // No word boundary is required; the match starts at the "h" after the "x".
    QTest::newRow("inside a word") << "xhttps://a.example"
                                   << "https://a.example";
    QTest::newRow("no link") << "hello there"
                             << "";
    QTest::newRow("other schemes are not links") << "javascript:alert(1) file:///etc/passwd"
                                                 << "";
    // Found by the pattern, then dropped because the host is empty.
    QTest::newRow("no host") << "http:///etc/passwd"
                             << "";
    // The bracket is never closed, so strict parsing yields an invalid URL.
    QTest::newRow("unparsable") << "http://[::1"
                                << "";
    QTest::newRow("empty") << ""
                           << "";
  }

  void link() {
    QFETCH(QString, text);
    QFETCH(QString, link);
    const std::optional<QUrl> url = receivedTextLink(text);
    QCOMPARE(url ? url->toString() : QString(), link);
    // The view must agree with the rule: hasLink decides whether there is anything to open.
    ReceivedTextView view(text, {});
    QCOMPARE(view.hasLink(), !link.isEmpty());
  }

  // Heading counts files (not folder entries); the size line only above
  // 0; the trust row only with a sender id, and without one accepting
  // passes false.
  void confirmationTexts() {
    // Four entries, of which the directory is left out: 3 files with 1500 + 500 + 0 = 2000 bytes.
    PendingReceive p = PendingReceive::fromJson(parseJson(R"({"sessionId":"s1","remoteDeviceId":"dev",
        "remoteDeviceName":"Beta","files":[{"name":"x","relativePath":"d/x","size":1500},
        {"name":"y","relativePath":"d/y","size":500},{"name":"d","kind":"directory"},{"name":"z","relativePath":"z","size":0}]})"));
    QList<bool> accepted;
    ReceiveConfirmPrompt prompt(p, {[&](bool trust) { accepted << trust; }, {}});
    QCOMPARE(prompt.property("heading").toString(), QStringLiteral("3 files"));
    QCOMPARE(prompt.property("deviceName").toString(), QStringLiteral("Beta"));
    QCOMPARE(prompt.property("sizeText").toString(), QStringLiteral("2.0 KB"));
    const QVariantList rows = prompt.property("rows").toList();
    // "d" holds x and y, and "z" is on its own.
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0].toMap().value("countText").toString(), QStringLiteral("2 files"));
    QCOMPARE(rows[0].toMap().value("detail").toString(), QString());  // folders do not open up
    QCOMPARE(rows[1].toMap().value("countText").toString(), QString());
    QCOMPARE(rows[1].toMap().value("detail").toString(), QString());  // path equals the name
    QVERIFY(prompt.property("showTrust").toBool());
    prompt.setTrust(true);
    prompt.accept();
    // Nothing has cleared busy since the first press, so this one returns without calling back and
    // the list keeps one answer.
    prompt.accept();  // one answer
    QCOMPARE(accepted, QList<bool>{true});
    QVERIFY(prompt.busy());

    // Neither a device id nor a device name is given, and each folder holds a single file.
    PendingReceive anonymous = PendingReceive::fromJson(parseJson(R"({"sessionId":"s2","files":[
        {"name":"a","relativePath":"top/sub/a","size":0},{"name":"b","relativePath":"q/b","size":1}]})"));
    ReceiveConfirmPrompt other(anonymous, {[&](bool trust) { accepted << trust; }, {}});
    QVERIFY(!other.property("showTrust").toBool());
    QCOMPARE(other.property("deviceName").toString(), QString());
    QCOMPARE(other.property("sizeText").toString(), QStringLiteral("1 B"));
    QCOMPARE(other.property("rows").toList()[0].toMap().value("countText").toString(), QString());
    // The setter may be called, but the choice stays false because the trust row is not shown.
    other.setTrust(true);
    QVERIFY(!other.trust());
    other.accept();
    // Both prompts append to the same list, so the first answer is still in front. The extra
    // parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(accepted, (QList<bool>{true, false}));

    // No files at all: the heading still says so, while the size text stays empty because the
    // total is not above 0.
    PendingReceive empty = PendingReceive::fromJson(parseJson(R"({"sessionId":"s3","files":[]})"));
    ReceiveConfirmPrompt none(empty, {});
    QCOMPARE(none.property("sizeText").toString(), QString());
    QCOMPARE(none.property("heading").toString(), QStringLiteral("0 files"));
  }

  void identityText() {
    // Without actions the prompt can still be built and read; only its texts are checked here.
    IdentityChangedPrompt prompt("dev-1", "Beta", {});
    QCOMPARE(prompt.property("title").toString(), QStringLiteral("Device Identity Changed"));
    QCOMPARE(prompt.property("text").toString(),
             QStringLiteral("Beta may have been reinstalled or changed certificates. Confirm to reset the pinned "
                            "fingerprint."));
  }
};

// The .moc include that follows is needed because a class with Q_OBJECT is defined in a .cpp file.
DROVEL_TEST_GUILESS_MAIN(ShellPromptsTest)
#include "shell_prompts_test.moc"
