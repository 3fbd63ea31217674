// Splitting a body into lines as it arrives, and the UTF-8 check of a line.
#include <QtTest>

#include "testsupport/test_main.h"
#include "utils/line_splitter.h"

using namespace drovel::app;

// Qt Test runs the private slots; one with a matching _data function runs once for each row added
// there.
class LineSplitterTest : public QObject {
  Q_OBJECT

 private slots:
  void chunksAndEndings_data() {
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<qsizetype>("pending");
    using L = QList<QByteArray>;
    QTest::newRow("lf") << L{"a\nb\n"} << L{"a", "b"} << qsizetype(0);
    QTest::newRow("crlf") << L{"a\r\nb\r\n"} << L{"a", "b"} << qsizetype(0);
    // The middle line holds only a CR, which is dropped with its LF, so all three come out empty.
    QTest::newRow("empty lines") << L{"\n\r\n\n"} << L{"", "", ""} << qsizetype(0);
    QTest::newRow("split inside a line") << L{"da", "ta: 1", "\nx"} << L{"data: 1"} << qsizetype(1);
    // The CR has to wait in the splitter until the LF shows that it belongs to the line ending.
    QTest::newRow("split between cr and lf") << L{"a\r", "\n"} << L{"a"} << qsizetype(0);
    QTest::newRow("lone cr stays") << L{"a\rb\n"} << L{"a\rb"} << qsizetype(0);
    // An unfinished line is not delivered, only counted as pending.
    QTest::newRow("no ending yet") << L{"abc"} << L{} << qsizetype(3);
  }
  void chunksAndEndings() {
    QFETCH(QList<QByteArray>, chunks);
    LineSplitter s;
    QList<QByteArray> got;
    // No row comes near the default limit, so every chunk must be accepted.
    for (const auto& c : chunks) QVERIFY(s.feed(c, got));
    QTEST(got, "lines");
    QTEST(s.pending(), "pending");
  }

  void lineLimit() {
    LineSplitter s(8);
    QList<QByteArray> got;
    QVERIFY(s.feed("12345678\r\n", got));  // exactly the limit, CR not counted
    QVERIFY(s.feed("1234", got));
    // Four bytes are pending and six arrive: 10 is more than 8 + 1, so it fails before any LF is
    // seen.
    QVERIFY(!s.feed("567890", got));  // grows past the limit (and a CR) without an end
    QVERIFY(s.failed());
    // A failed splitter refuses even a bare LF, and the list compared next shows that nothing was
    // added.
    QVERIFY(!s.feed("\n", got));
    QCOMPARE(got, QList<QByteArray>{"12345678"});
    s.reset();
    // This takes the other length check, the one made on a completed line.
    QVERIFY(!s.feed("123456789\n", got));  // a whole line past the limit in one chunk
    s.reset();
    QVERIFY(s.feed("ok\n", got));
    QCOMPARE(got.last(), QByteArray("ok"));
  }

  void utf8_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::newRow("ascii") << QByteArray("data: {}") << true;
    QTest::newRow("two, three and four bytes") << QByteArray("\xc3\xbc \xe8\xae\xbe \xf0\x9f\x98\x80") << true;
    QTest::newRow("lone continuation") << QByteArray("\x80") << false;
    // The lead byte announces three bytes but only two are there.
    QTest::newRow("cut sequence") << QByteArray("\xe8\xae") << false;
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << false;
    QTest::newRow("overlong three") << QByteArray("\xe0\x80\xaf") << false;
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << false;
    // Decodes to 0x110000, one past the last code point, although F4 itself is an allowed lead
    // byte.
    QTest::newRow("above U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << false;
    QTest::newRow("ff") << QByteArray("a\xff") << false;
  }
  void utf8() {
    QFETCH(QByteArray, bytes);
    QTEST(isValidUtf8(bytes), "valid");
  }
};

DROVEL_TEST_GUILESS_MAIN(LineSplitterTest)
#include "line_splitter_test.moc"
