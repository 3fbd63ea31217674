// The snapshot reader gives what reading the whole document gives: the same
// records for a good message, a drop for a broken one, and sessions taken
// over from the previous snapshot when their text repeats.
#include <QtTest>

#include "testsupport/test_main.h"
#include "bridge/snapshot_reader.h"
#include "testsupport/live_fixtures.h"
#include "utils/json_scan.h"

using namespace drovel::app;
using namespace drovel::app::fixtures;

namespace {

// What the whole-document path makes of a text: "dropped", "other" or the records.
QString wholeDocument(const QByteArray& text, StateSnapshot* out) {
  // Parsing everything first is what makes this the yardstick: a syntax error anywhere drops the
  // text before its type is looked at.
  Json j;
  try {
    j = parseJson(text);
  } catch (const JsonParseError&) {
    return "dropped";
  }
  // The order of these checks sets the expected answer: not an object, then no type, then a type
  // that is not text, then another type.
  if (!j.is_object()) return "dropped";
  auto t = j.find("type");
  if (t == j.end()) return "other";
  if (!t->is_string()) return "dropped";
  if (t->get<std::string>() != "state") return "other";
  try {
    *out = StateSnapshot::fromJson(j, at());
  } catch (const JsonTypeError&) {
    return "dropped";
  }
  return "read";
}

// Turns the enum into the words used by wholeDocument() and the rows, so the three can be compared
// directly.
QString outcome(SnapshotReader::Outcome o) {
  switch (o) {
    case SnapshotReader::Outcome::Read:
      return "read";
    case SnapshotReader::Outcome::Other:
      return "other";
    default:
      return "dropped";
  }
}

bool same(const StateSnapshot& a, const StateSnapshot& b) {
  if (a.sessions.size() != b.sessions.size()) return false;
  for (qsizetype i = 0; i < a.sessions.size(); ++i) {
    // The creation time is compared by itself as well, so a difference there fails whatever ==
    // takes into account.
    if (!(a.sessions[i] == b.sessions[i]) || a.sessions[i].createdAt != b.sessions[i].createdAt) return false;
  }
  return a.self == b.self && a.devices == b.devices && a.pending == b.pending;
}

// The cases' bodies live after the class: moc loses its way in some raw
// strings and would then not see the class.
void addRows();
// Declared ahead because the class below calls them, while their bodies have to follow it.
void repeatedSessionsAreTakenOverCase();
void scanSplitsCase();

}  // namespace

class SnapshotReaderTest : public QObject {
  Q_OBJECT

 private slots:
  void sameAsTheWholeDocument_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");
    addRows();
  }
  void sameAsTheWholeDocument() {
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    // "(whole)": the reader leaves the message to the whole-document path.
    const bool leftToWhole = expected.endsWith(" (whole)");
    expected.remove(" (whole)");
    StateSnapshot whole;
    // The row's expectation is first held against the whole-document path, so a wrong row fails
    // here and not as an error of the reader.
    QCOMPARE(wholeDocument(text, &whole), expected);
    // A fresh reader per row: nothing is remembered, so the sessions are parsed unless one repeats
    // within the row.
    SnapshotReader reader;
    StateSnapshot fast;
    // Both paths get the same time, which matters for sessions without a "createdAt", such as b in
    // the first row.
    QCOMPARE(outcome(reader.read(text, at(), &fast)), leftToWhole ? QStringLiteral("other") : expected);
    if (leftToWhole) return;
    if (expected == "read") QVERIFY(same(fast, whole));
  }

  void repeatedSessionsAreTakenOver() { repeatedSessionsAreTakenOverCase(); }
  void scanSplits() { scanSplitsCase(); }
};

namespace {

void addRows() {
    const QByteArray s1 = R"({"sessionId":"a","state":"completed","remotePort":1,"createdAt":"2024-01-01T00:00:00Z"})";
    // The type comes last, so the reader cannot count on seeing it first, and the same session
    // twice takes the path for a text repeated within one message.
    QTest::newRow("full") << QByteArray(R"({"devices":[{"deviceId":"d"}],"pending":null,"self":{"DeviceID":"me"},
        "sessions":[)" + s1 + "," + s1 + R"(,{"sessionId":"b","state":"failed"}],"type":"state"})") << "read";
    QTest::newRow("blanks everywhere") << QByteArray(" { \"type\" : \"state\" ,\r\n\t\"sessions\" : [ " + s1 + " ] } ")
                                       << "read";
    // null stands for an empty list, unlike the object and the number further down, which drop the
    // message.
    QTest::newRow("sessions null") << QByteArray(R"({"type":"state","sessions":null})") << "read";
    QTest::newRow("empty") << QByteArray(R"({"type":"state","sessions":[],"devices":[]})") << "read";
    // The losing list holds a 3, which would be refused as a session; it passes because only its
    // syntax is checked.
    QTest::newRow("last key wins") << QByteArray(R"({"type":"state","sessions":[3],"sessions":[]})") << "read";
    // Escapes inside a value are left to the JSON library; only an escaped key hands over the
    // message.
    QTest::newRow("escaped strings") << QByteArray(R"({"type":"state","sessions":[{"sessionId":"a\"b\\c\u00fc"}]})")
                                     << "read";
    QTest::newRow("transfer event") << QByteArray(R"({"type":"transfer_event","event":{}})") << "other";
    QTest::newRow("no type") << QByteArray(R"({"sessions":[]})") << "other";
    // The whole-document path decodes the key to "type" and reads the message, while the reader
    // answers "other".
    QTest::newRow("escaped key") << QByteArray(R"({"typ\u0065":"state","sessions":[]})") << "read (whole)";
    QTest::newRow("type not text") << QByteArray(R"({"type":1,"sessions":[]})") << "dropped";
    QTest::newRow("session not an object") << QByteArray(R"({"type":"state","sessions":[1]})") << "dropped";
    QTest::newRow("sessions an object") << QByteArray(R"({"type":"state","sessions":{}})") << "dropped";
    QTest::newRow("sessions a number") << QByteArray(R"({"type":"state","sessions":5})") << "dropped";
    // Well-formed JSON, so this one fails on the record's type rules, while the next two fail in
    // the JSON library.
    QTest::newRow("mistyped port") << QByteArray(R"({"type":"state","sessions":[{"remotePort":"1"}]})") << "dropped";
    QTest::newRow("bad number") << QByteArray(R"({"type":"state","sessions":[{"remotePort":01}]})") << "dropped";
    QTest::newRow("bad escape") << QByteArray(R"({"type":"state","sessions":[{"sessionId":"\q"}]})") << "dropped";
    // No record uses "extra", yet its broken value must still drop the message, as it would when
    // the whole text is parsed.
    QTest::newRow("bad literal elsewhere") << QByteArray(R"({"type":"state","extra":tru,"sessions":[]})") << "dropped";
    QTest::newRow("self a list") << QByteArray(R"({"type":"state","self":[]})") << "dropped";
    QTest::newRow("trailing text") << QByteArray(R"({"type":"state"} x)") << "dropped";
    QTest::newRow("missing comma") << QByteArray(R"({"type":"state" "sessions":[]})") << "dropped";
    QTest::newRow("trailing comma") << QByteArray(R"({"type":"state","sessions":[{},]})") << "dropped";
    // The inner list is closed by a brace: brackets have to match in kind, not just in number.
    QTest::newRow("unclosed") << QByteArray(R"({"type":"state","sessions":[{"a":[}]})") << "dropped";
    QTest::newRow("a list") << QByteArray(R"([{"type":"state"}])") << "dropped";
}


void repeatedSessionsAreTakenOverCase() {
    // Session a has the same bytes in each text and only b's state varies, so a second read should
    // reuse a and parse b.
    auto text = [](const char* stateOfB) {
      return QByteArray(R"({"type":"state","sessions":[{"sessionId":"a","state":"completed"},{"sessionId":"b","state":")") +
             stateOfB + R"("}]})";
    };
    SnapshotReader reader;
    StateSnapshot p;
    QCOMPARE(outcome(reader.read(text("transferring"), at(), &p)), QStringLiteral("read"));
    // One entry per distinct session text: a and b.
    QCOMPARE(reader.remembered(), 2u);
    const QDateTime firstRead = p.sessions.at(0).createdAt;  // no "createdAt": the time of reading
    // The later time is the probe: a session that is parsed again would take it as its creation
    // time.
    QCOMPARE(outcome(reader.read(text("completed"), at(5000), &p)), QStringLiteral("read"));
    QCOMPARE(p.sessions.at(0).createdAt, firstRead);  // taken over, not read again
    QCOMPARE(p.sessions.at(1).state, SessionState::Completed);
    // The changed text of b was parsed anew, so it carries the time of the second read.
    QCOMPARE(p.sessions.at(1).createdAt, at(5000));
    // A broken message keeps what was remembered.
    QCOMPARE(outcome(reader.read(R"({"type":"state","sessions":[{"sessionId":1}]})", at(), &p)),
             QStringLiteral("dropped"));
    QCOMPARE(outcome(reader.read(R"({"type":"state","sessions":[]})", at(), &p)), QStringLiteral("read"));
    // The map follows the last snapshot read, so an empty list empties it.
    QCOMPARE(reader.remembered(), 0u);
  }

void scanSplitsCase() {
    // The "]}" inside a string must not close anything, and the blanks around keys and values must
    // not end up in them.
    const auto m = json_scan::splitObject(R"( {"a" : [1, {"x":"]}"}] , "b\"c":"d", "e":null} )");
    QVERIFY(m);
    QCOMPARE(m->size(), 3);
    QCOMPARE(m->at(0).value, QByteArrayView(R"([1, {"x":"]}"}])"));
    // Keys come back as written, with their escapes; the reader's search for a backslash depends
    // on that.
    QCOMPARE(m->at(1).key, QByteArrayView(R"(b\"c)"));
    QCOMPARE(m->at(2).value, QByteArrayView("null"));
    const auto a = json_scan::splitArray("[ 1 ,\"x\", [ ] ,{}]");
    QVERIFY(a);
    // Elements are raw text: the blanks around them are gone, but the one inside "[ ]" stays, and
    // so do the quotes.
    QCOMPARE(*a, (QList<QByteArrayView>{"1", "\"x\"", "[ ]", "{}"}));
    QVERIFY(json_scan::splitArray("[]")->isEmpty());
    QVERIFY(json_scan::splitObject("{}")->isEmpty());
    // Each text must be refused by both functions, whichever bracket it opens with: empty,
    // unclosed, missing a value or a comma, a comma too many, the wrong closing bracket, an
    // unclosed string, and a bare control character inside one.
    for (const char* bad : {"", "{", "{\"a\"}", "{\"a\":}", "[1,]", "[1 2]", "{\"a\":1]", "[\"x]", "{\"a\":\"\x01\"}"}) {
      QVERIFY2(!json_scan::splitObject(bad) && !json_scan::splitArray(bad), bad);
    }
  }

}  // namespace

DROVEL_TEST_GUILESS_MAIN(SnapshotReaderTest)
#include "snapshot_reader_test.moc"
