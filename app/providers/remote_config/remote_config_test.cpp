// The remote configuration document as the app reads it, and the version
// comparison both update tests use.
#include <QtTest>

#include "bridge/models.h"
#include "providers/remote_config/remote_config.h"
#include "testsupport/test_main.h"

using namespace drovel::app;

namespace {

// The document read from `text`, or the error's text.
std::pair<std::optional<RemoteConfig>, QString> read(const char* text) {
  // Both steps sit inside the try, so an exception from the parser and one from fromJson() both
  // come back as text. The caller tells the cases apart by the optional: filled with a null text,
  // or empty with the exception's message.
  try {
    return {RemoteConfig::fromJson(parseJson(QByteArray(text))), QString()};
  } catch (const std::exception& e) {
    return {std::nullopt, QString::fromUtf8(e.what())};
  }
}

// (One raw literal per line: moc loses its way in multi-line ones here.)
const char* const kFullDocument =
    R"({)"
    R"("about": {"appName": "Drovel Pro", "tagline": "局域网传文件", "tagline_en": "LAN transfer"},)"
    R"("latestVersion": "1.2.0", "forceUpdateBelow": "0.9",)"
    R"("updateUrl": {"desktop": "https://example.org/d", "android": "https://example.org/a", "ios": 3},)"
    R"("announcement": "Hello",)"
    R"("sections": [)"
    R"({"title": "联系", "title_en": "Contact", "items": [)"
    R"({"type": "link", "icon": "GitHub", "title": "代码", "title_en": "Code", "subtitle": "s", "url": "https://x", "value": "v", "align": "left"},)"
    R"({"title": "plain"}, 7, null]},)"
    R"("not a section",)"
    R"({"items": []})"
    R"(],)"
    R"("unknown": {"ignored": true}})";

}  // namespace

// QTest finds the private slots by name and runs them in order. A slot ending in _data fills a
// table, and the slot of the same name without the suffix then runs once for each row, fetching
// the columns by name and type.
class RemoteConfigTest : public QObject {
  Q_OBJECT

 private slots:
  // A record made without any document. UpdateChecker::refresh() falls back to the same record
  // when it has no config function, and relies on latestVersion being empty in it to mean "not
  // known yet".
  void builtInRecord() {
    const RemoteConfig c;
    QCOMPARE(c.about.appName, QStringLiteral("Drovel"));
    QVERIFY(c.about.tagline.isEmpty() && c.latestVersion.isEmpty() && c.announcement.isEmpty());
    QVERIFY(c.updateUrl.isEmpty() && c.sections.isEmpty());
    QVERIFY(!c.hasUpdate());
  }

  // One document that mixes good values with ones of the wrong type, to show that the bad ones are
  // dropped without harming their neighbours. The raw literals are joined by the compiler into a
  // single JSON text.
  void fullDocument() {
    const auto [c, error] = read(kFullDocument);
    // On failure the message from read() goes into the test log, and the macro leaves the slot
    // before c is dereferenced.
    QVERIFY2(c, qPrintable(error));
    QCOMPARE(c->about.appName, QStringLiteral("Drovel Pro"));
    QCOMPARE(c->about.localizedTagline("zh"), QStringLiteral("局域网传文件"));
    QCOMPARE(c->about.localizedTagline("en"), QStringLiteral("LAN transfer"));
    QCOMPARE(c->latestVersion, QStringLiteral("1.2.0"));
    QCOMPARE(c->forceUpdateBelow, QStringLiteral("0.9"));
    QCOMPARE(c->updateUrl.size(), 2);  // the number is dropped
    QCOMPARE(c->platformUpdateUrl(), QStringLiteral("https://example.org/d"));
    QCOMPARE(c->announcement, QStringLiteral("Hello"));
    QCOMPARE(c->sections.size(), 2);  // the text element is skipped
    const ConfigSection& s = c->sections[0];
    // The plain key holds the Chinese text and the "_en" key the English one, so "en" gives
    // "Contact" and "zh" would give "联系".
    QCOMPARE(s.localizedTitle("en"), QStringLiteral("Contact"));
    QCOMPARE(s.items.size(), 2);  // 7 and null are skipped
    const ConfigItem& i = s.items[0];
    QCOMPARE(i.type, QStringLiteral("link"));
    QCOMPARE(i.icon, QStringLiteral("GitHub"));
    QCOMPARE(i.localizedTitle("zh"), QStringLiteral("代码"));
    QCOMPARE(i.url, QStringLiteral("https://x"));
    QCOMPARE(i.value, QStringLiteral("v"));
    QCOMPARE(i.align, QStringLiteral("left"));
    QCOMPARE(s.items[1].type, QStringLiteral("text"));  // no "type"
    QVERIFY(s.items[1].icon.isEmpty() && s.items[1].titleEn.isEmpty());
    // The last section has no "title" and an empty list. It still counts as a section, because
    // being an object is enough.
    QVERIFY(c->sections[1].title.isEmpty() && c->sections[1].items.isEmpty());
    QVERIFY(c->hasUpdate());
  }

  // Defaults, skipped elements and what makes a document unusable.
  void documentTable_data() {
    // Rows with usable = false carry filler in the last three columns. documentTable() returns
    // before it would compare them.
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<QString>("appName");
    QTest::addColumn<QString>("desktop");
    QTest::addColumn<int>("sections");
    QTest::addRow("empty object") << "{}" << true << "Drovel" << "" << 0;
    QTest::addRow("nulls are missing") << R"({"about": null, "latestVersion": null, "sections": null, "updateUrl": null})"
                                       << true << "Drovel" << "" << 0;
    // A missing key keeps its default, while a key that is present with an empty text overrides
    // it. So the first row shows "Drovel" and the next one "".
    QTest::addRow("about without appName") << R"({"about": {"tagline": "t"}})" << true << "Drovel" << "" << 0;
    QTest::addRow("empty appName kept") << R"({"about": {"appName": ""}})" << true << "" << "" << 0;
    // updateUrl is lenient: a wrong type for the whole map, or for one entry, leaves the address
    // empty and the document usable. Compare "about a text" below, where the wrong type makes the
    // whole document unusable.
    QTest::addRow("updateUrl not an object") << R"({"updateUrl": "https://x"})" << true << "Drovel" << "" << 0;
    QTest::addRow("desktop not text") << R"({"updateUrl": {"desktop": {"url": "https://x"}}})" << true << "Drovel"
                                      << "" << 0;
    // Of the four elements, 1, "a" and [] are passed over and the object stays, which gives 1
    // section.
    QTest::addRow("non-object sections skipped") << R"({"sections": [1, "a", [], {"title": "t"}]})" << true
                                                 << "Drovel" << "" << 1;
    // From here on each row has one wrong type in a place where it is not forgiven, at the top
    // level or deep inside an item, and that single value rejects the whole document. A null in
    // such a place would only read as missing.
    QTest::addRow("latestVersion a number") << R"({"latestVersion": 2})" << false << "" << "" << 0;
    QTest::addRow("sections an object") << R"({"sections": {"a": {}}})" << false << "" << "" << 0;
    QTest::addRow("about a text") << R"({"about": "Drovel"})" << false << "" << "" << 0;
    QTest::addRow("appName a number") << R"({"about": {"appName": 1}})" << false << "" << "" << 0;
    QTest::addRow("announcement a list") << R"({"announcement": []})" << false << "" << "" << 0;
    QTest::addRow("item title a number") << R"({"sections": [{"items": [{"title": 3}]}]})" << false << "" << "" << 0;
    QTest::addRow("items an object") << R"({"sections": [{"items": {}}]})" << false << "" << "" << 0;
    QTest::addRow("section title bool") << R"({"sections": [{"title": true}]})" << false << "" << "" << 0;
    QTest::addRow("a list, not an object") << "[]" << false << "" << "" << 0;
  }
  void documentTable() {
    QFETCH(QString, json);
    QFETCH(bool, usable);
    QFETCH(QString, appName);
    QFETCH(QString, desktop);
    QFETCH(int, sections);
    const auto [c, error] = read(json.toUtf8().constData());
    // The explicit bool is needed because QCOMPARE wants both sides to have the same type, and c
    // is an optional.
    QCOMPARE(bool(c), usable);
    // An unusable document leaves c empty, so the checks further down must not be reached. The
    // reason must not be empty either.
    if (!usable) {
      QVERIFY(!error.isEmpty());
      return;
    }
    QCOMPARE(c->about.appName, appName);
    QCOMPARE(c->platformUpdateUrl(), desktop);
    QCOMPARE(c->sections.size(), sections);
  }

  // The asked language wins when it has a text, else the other one is shown. With "zh", an empty
  // Chinese text and "E", the result is "E"; it is empty only when both are.
  void localizedPick_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("zh");
    QTest::addColumn<QString>("en");
    QTest::addColumn<QString>("shown");
    QTest::newRow("zh both") << "zh" << "中" << "E" << "中";
    QTest::newRow("zh only en") << "zh" << "" << "E" << "E";
    QTest::newRow("zh neither") << "zh" << "" << "" << "";
    QTest::newRow("en both") << "en" << "中" << "E" << "E";
    QTest::newRow("en only zh") << "en" << "中" << "" << "中";
  }
  void localizedPick() {
    QFETCH(QString, language);
    QFETCH(QString, zh);
    QFETCH(QString, en);
    QFETCH(QString, shown);
    QCOMPARE(pickLocalized(language, zh, en), shown);
  }

  void compareVersions_data() {
    // A C string streamed into a row is stored as a QString, which matches these columns, so no
    // conversion is written out.
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("sign");
    QTest::newRow("equal") << "1.0.0" << "1.0.0" << 0;
    QTest::newRow("zero parts added") << "1.0" << "1.0.0.0" << 0;
    QTest::newRow("patch lower") << "1.0.0" << "1.0.1" << -1;
    QTest::newRow("minor higher") << "1.1" << "1.0.9" << 1;
    // Parts compare as numbers: 9 is below 10, though as text "1.9" would sort after "1.10".
    QTest::newRow("numbers, not text") << "1.9" << "1.10" << -1;
    // A part that is not wholly a number counts as 0 instead of giving its leading digits. "1a"
    // becomes 0, so 1.0.1a equals 1.0.0, and in the next row "x" becomes 0, which is below 1.
    QTest::newRow("letters count 0") << "1.0.1a" << "1.0.0" << 0;
    QTest::newRow("letters vs one") << "1.x" << "1.1" << -1;
    QTest::newRow("empty") << "" << "0" << 0;
    QTest::newRow("blank part") << "1. 2" << "1.0" << 0;
    QTest::newRow("longer higher") << "1.0.0.1" << "1.0" << 1;
    // A part too large to convert also falls back to 0, so this compares as 1.0 with 1.0.
    QTest::newRow("too large counts 0") << "1.99999999999999999999999" << "1.0" << 0;
  }
  void compareVersions() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, sign);
    // The slot has the same name as the function under test and hides it inside the class, so the
    // call must be qualified.
    const int r = drovel::app::compareVersions(a, b);
    // Only the sign is part of the contract, so the result is reduced to -1, 0 or 1 first: for r =
    // 5 this is 1 - 0 = 1. The swapped call must then give the opposite sign.
    QCOMPARE((r > 0) - (r < 0), sign);
    const int back = drovel::app::compareVersions(b, a);
    QCOMPARE((back > 0) - (back < 0), -sign);
  }

  // The about page's update card: a version above the app's own 1.0.0.
  void hasUpdate_data() {
    QTest::addColumn<QString>("latest");
    QTest::addColumn<bool>("update");
    QTest::newRow("1.0.1") << "1.0.1" << true;
    QTest::newRow("1.1") << "1.1" << true;
    QTest::newRow("1.0.0") << "1.0.0" << false;
    // Missing parts count as 0, so 1.0 equals 1.0.0 and is no update. The empty text in the last
    // row means that no version is known.
    QTest::newRow("1.0") << "1.0" << false;
    QTest::newRow("0.9") << "0.9" << false;
    QTest::newRow("none") << "" << false;
  }
  void hasUpdate() {
    QFETCH(QString, latest);
    QFETCH(bool, update);
    RemoteConfig c;
    c.latestVersion = latest;
    QCOMPARE(c.hasUpdate(), update);
  }
};

DROVEL_TEST_GUILESS_MAIN(RemoteConfigTest)
#include "remote_config_test.moc"
