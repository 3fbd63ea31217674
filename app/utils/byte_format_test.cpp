// Size and rate texts, and task ids.
#include <QRegularExpression>
#include <QtTest>

#include "testsupport/test_main.h"
#include "utils/byte_format.h"
#include "utils/task_id.h"

using namespace drovel::app;

// Table-driven checks of the size, progress and rate texts, with most rows placed at a unit border
// or a rounding tie, plus a check of the shape and spread of task ids.
class ByteFormatTest : public QObject {
  Q_OBJECT
 private slots:
  void bytes_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<int>("decimals");  // -1: formatBytes
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << qint64(0) << -1 << "0 B";
    QTest::newRow("999") << qint64(999) << -1 << "999 B";
    QTest::newRow("negative") << qint64(-5) << -1 << "-5 B";
    QTest::newRow("1000") << qint64(1000) << -1 << "1.0 KB";
    QTest::newRow("1536") << qint64(1536) << -1 << "1.5 KB";
    // A tie rounds up; through a double 1.15 comes out as 1.1.
    QTest::newRow("1150 tie") << qint64(1150) << -1 << "1.2 KB";
    // One byte below the tie: (11490 + 500) / 1000 is 11, so it rounds down.
    QTest::newRow("1149") << qint64(1149) << -1 << "1.1 KB";
    // Rounding does not move the value to the next unit: (9999990 + 500) / 1000 gives 10000 tenths
    // of a KB.
    QTest::newRow("999999 unit from exact value") << qint64(999999) << -1 << "1000.0 KB";
    QTest::newRow("1500000000") << qint64(1500000000) << -1 << "1.50 GB";
    // A tie in the second decimal, 1.005, which also shows that the zero after the point is kept.
    QTest::newRow("1005000000 tie") << qint64(1005000000) << -1 << "1.01 GB";
    // Scaling this by 100 does not fit in 64 bits, so the row fails if the arithmetic is narrowed.
    QTest::newRow("int64 max") << std::numeric_limits<qint64>::max() << -1 << "9223372036.85 GB";
    QTest::newRow("4 decimals") << qint64(1960000) << 4 << "1.9600 MB";
    QTest::newRow("decimals unused below 1000") << qint64(12) << 3 << "12 B";
  }

  void bytes() {
    QFETCH(qint64, bytes);
    QFETCH(int, decimals);
    QFETCH(QString, text);
    // A row with -1 lets `formatBytes` choose the decimals; other rows pass theirs on.
    QCOMPARE(decimals < 0 ? formatBytes(bytes) : formatBytesWithPrecision(bytes, decimals), text);
  }

  void pairs_data() {
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("text");
    QTest::newRow("no total") << qint64(5) << qint64(0) << "5 B";
    // With one decimal 1.96 rounds to "2.0 MB", the same as the total, so a second decimal is
    // added to sent only.
    QTest::newRow("more decimals") << qint64(1960000) << qint64(2000000) << "1.96 MB / 2.0 MB";
    QTest::newRow("done") << qint64(2000000) << qint64(2000000) << "2.0 MB / 2.0 MB";
    // More sent than expected is shown as the total, not as 3.0 KB of 2.0 KB.
    QTest::newRow("over") << qint64(3000) << qint64(2000) << "2.0 KB / 2.0 KB";
    // Texts are compared, so one decimal more always differs from total's.
    QTest::newRow("rounds to total") << qint64(1999950) << qint64(2000000) << "2.00 MB / 2.0 MB";
    // Totals from 1 GB on start with two decimals, where sent still reads "2.00 GB"; the third
    // tells them apart.
    QTest::newRow("GB pair") << qint64(1999000000) << qint64(2000000000) << "1.999 GB / 2.00 GB";
    QTest::newRow("plain bytes") << qint64(10) << qint64(999) << "10 B / 999 B";
  }

  void pairs() {
    QFETCH(qint64, sent);
    QFETCH(qint64, total);
    QFETCH(QString, text);
    QCOMPARE(formatByteProgressPair(sent, total), text);
  }

  void rates_data() {
    QTest::addColumn<double>("rate");
    QTest::addColumn<QString>("text");
    QTest::newRow("1499.5 half up") << 1499.5 << "1.5 KB/s";
    QTest::newRow("999.4") << 999.4 << "999 B/s";
    // The rate is rounded to 1000 before the unit is chosen, so it reads as KB; 999.4 above stays
    // in bytes.
    QTest::newRow("999.5") << 999.5 << "1.0 KB/s";
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << "0 B/s";
    QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << "0 B/s";
  }

  void rates() {
    QFETCH(double, rate);
    QFETCH(QString, text);
    QCOMPARE(formatBytesPerSecond(rate), text);
  }

  void taskIds() {
    const QRegularExpression shape(QStringLiteral("^tsk-(\\d+)-([0-9a-f]{6})$"));
    // The prefix, 13 digits of time and the second dash make 18 characters, so the random part is
    // left out of the comparison.
    QCOMPARE(newTaskId(1700000000123).left(18), QStringLiteral("tsk-1700000000123-"));
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
      const QString id = newTaskId();
      const auto m = shape.match(id);
      QVERIFY2(m.hasMatch(), qPrintable(id));
      // 16777215 is ffffff, so the suffix may take any six-digit value but that last one.
      QVERIFY(m.captured(2).toUInt(nullptr, 16) < 16777215u);
      seen.insert(id);
    }
    // Ids made in the same millisecond differ only by suffix, so a few chance repeats among the
    // 200 are tolerated.
    QVERIFY(seen.size() > 190);
  }
};

DROVEL_TEST_GUILESS_MAIN(ByteFormatTest)
#include "byte_format_test.moc"
