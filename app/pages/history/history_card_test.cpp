// The history card's texts, tones and glyphs in English and in Chinese
// (the app's translation file, installed as the program does), and its
// time texts in the Europe/Berlin zone across daylight-saving changes.
#include <QtTest>
#include <time.h>

#include "l10n/language_controller.h"
#include "pages/history/history_card.h"
#include "testsupport/file_probes.h"
#include "testsupport/live_fixtures.h"
#include "testsupport/test_language.h"
#include "testsupport/test_main.h"
#include "theme/tone.h"

using namespace drovel::app;
using namespace drovel::app::fixtures;
using drovel::app::testing::MemoryFileProbe;

namespace {

using Lang = testing::TestLanguage;

// One history entry and the card it must give, in plain C strings that build() and checkCards()
// turn into QString. `name` labels the case in failure messages and plays no part in the card.
struct CardCase {
  const char* name;
  QStringList names;
  qint64 itemCount;
  const char* state;
  // Null leaves the entry's openPath unset. The same goes for `error` and errorMessage.
  const char* open;
  const char* error;
  // The expected title, which is the one text that differs by language in the table; meta and icon
  // have a single expectation for both runs.
  const char* en;
  const char* zh;
  const char* meta;
  const char* icon;
};

// Local time in the test's zone.
QDateTime local(int y, int m, int d, int h, int min) { return QDateTime(QDate(y, m, d), QTime(h, min), Qt::LocalTime); }

}  // namespace

// The card cases form one table that runs once per language, while the time cases carry both
// expected texts in each row. Slots that read card texts create a Lang object before calling
// HistoryCardTexts::current(), because the texts are taken for the language active at that moment.
class HistoryCardTest : public QObject {
  Q_OBJECT

  static QList<CardCase> cases() {
    // The titles pin how items are counted. Three images give "a.jpg and 2 more" in English, which
    // counts the further items, but 3 in Chinese, which counts them all. With four kinds the title
    // names the first three and still counts all 4 items, so Archive is dropped from the labels.
    return {
        {"several images", {"a.jpg", "b.jpg", "c.jpg"}, 3, "completed", nullptr, nullptr, "a.jpg and 2 more",
         "a.jpg 等 3 个文件", "1.5 KB · Image", "photo_library"},
        {"mixed kinds", {"a.jpg", "b.mov", "c.pdf", "d.zip"}, 4, "completed", nullptr, nullptr,
         "Image + Video + Document (4)", "Image + Video + Document · 共 4 项", "1.5 KB · Image + Video + Document",
         "collections"},
        {"a live photo among others", {"x.live", "b.jpg"}, 2, "completed", nullptr, nullptr, "Live Photo + Image (2)",
         "Live Photo + Image · 共 2 项", "1.5 KB · Live Photo + Image", "collections"},
        {"archives", {"a.zip", "b.tgz"}, 2, "completed", nullptr, nullptr, "Archive + File (2)",
         "Archive + File · 共 2 项", "1.5 KB · Archive + File", "folder_zip"},
        {"a received folder", {"Photos"}, 1, "completed", "C:\\dl\\Photos", nullptr, "Photos", "Photos",
         "1.5 KB · Folder", "folder"},
        {"a live-photo folder", {"IMG_3.live"}, 1, "completed", "C:\\dl\\IMG_3.live", nullptr, "IMG_3", "IMG_3",
         "1.5 KB · Live Photo", "insert_drive_file"},
        {"a pair", {"IMG_2.HEIC", "IMG_2.MOV"}, 2, "completed", nullptr, nullptr, "IMG_2", "IMG_2",
         "1.5 KB · Live Photo", "motion_photos_on"},
        {"one file", {"report.pdf"}, 1, "completed", "C:\\dl\\report.pdf", nullptr, "report.pdf", "report.pdf",
         "1.5 KB · Document", "picture_as_pdf"},
        {"no names", {}, 2, "completed", nullptr, nullptr, "2 items", "2 项", "1.5 KB · Items", "collections"},
        {"nothing at all", {}, 0, "completed", nullptr, nullptr, "Desk", "Desk", "1.5 KB", "insert_drive_file"},
        {"declined", {"a.txt"}, 1, "failed", "C:\\dl\\gone.txt", "send request rejected: declined by user", "a.txt",
         "a.txt", "1.5 KB · File", "notes"},
        {"cancelled", {"a.txt"}, 1, "cancelled", nullptr, nullptr, "a.txt", "a.txt", "1.5 KB · File",
         "insert_drive_file"},
    };
  }

  // Fills an entry from a case. The total is 0 and 1500 bytes were sent, so the "1.5 KB" in the
  // expected meta texts can come from sentBytes alone. "Desk" is the title expected when an entry
  // has neither names nor items.
  static RecentTransferResult build(const CardCase& c) {
    RecentTransferResult e = entry("s1", "receive", c.state);
    e.deviceName = "Desk";
    e.topLevelNames = c.names;
    e.itemCount = c.itemCount;
    e.totalBytes = 0;
    e.sentBytes = 1500;
    if (c.open) e.openPath = QString::fromUtf8(c.open);
    if (c.error) e.errorMessage = QString::fromUtf8(c.error);
    return e;
  }

  // Builds each case's card and compares it with the expectation for one language. The caller must
  // have set that language already, since the texts are read once, before the loop.
  static void checkCards(bool zh) {
    MemoryFileProbe mem;
    // These three paths are the whole disk for the cases. "C:\dl\gone.txt" is left out on purpose
    // of the declined case: its card must still get its kind and glyph from names.
    mem.addFolder("C:\\dl\\Photos");
    mem.addFolder("C:\\dl\\IMG_3.live");
    mem.addFile("C:\\dl\\report.pdf");
    HistoryPathResolver paths(mem, paths::PathStyle::Windows);
    const HistoryCardTexts texts = HistoryCardTexts::current();
    for (const CardCase& c : cases()) {
      const RecentTransferResult e = build(c);
      const HistoryCardView v = historyCardView(e, paths.resolve(e, "C:\\dl"), texts, mem);
      // A failed check returns from checkCards(), so the cases after it are not run; the message
      // therefore names the case and the text it got.
      QVERIFY2(v.title == QString::fromUtf8(zh ? c.zh : c.en), qPrintable(QString(c.name) + ": " + v.title));
      QVERIFY2(v.meta == QString::fromUtf8(c.meta), qPrintable(QString(c.name) + ": " + v.meta));
      QVERIFY2(v.icon == QString::fromUtf8(c.icon), qPrintable(QString(c.name) + ": " + v.icon));
      const QString state = QString::fromLatin1(c.state);
      // Status text, tone and glyph follow from the state alone, so they are checked here and not
      // repeated in the table.
      if (state == "completed") {
        QCOMPARE(v.statusText, zh ? QString("已完成") : QString("Completed"));
        QCOMPARE(v.tone, tone::kOk);
        QCOMPARE(v.stateIcon, QString("check_circle"));
      } else if (state == "failed") {
        QCOMPARE(v.statusText, zh ? QString("传输失败") : QString("Transfer Failed"));
        QCOMPARE(v.tone, tone::kError);
        QCOMPARE(v.stateIcon, QString("error"));
      } else {
        QCOMPARE(v.statusText, zh ? QString("已取消") : QString("Cancelled"));
        QCOMPARE(v.tone, tone::kNeutral);
        QCOMPARE(v.stateIcon, QString("remove_circle_outline"));
      }
      // The failure line must show exactly for the cases with an error. Just the declined case has
      // one, hence the single expected text below.
      QCOMPARE(v.showFailure, c.error != nullptr);
      if (c.error) QCOMPARE(v.failureText, zh ? QString("对方拒绝了传输") : QString("Peer declined the transfer"));
    }
  }

 private slots:
  // Runs before the other slots and their data functions, so the local times built in times_data()
  // already use this zone. tzset() makes the C library read TZ again.
  void initTestCase() {
    qputenv("TZ", "Europe/Berlin");
    tzset();
  }

  void cardsInEnglish() {
    Lang lang("en");
    checkCards(false);
  }

  void cardsInChinese() {
    Lang lang("zh");
    checkCards(true);
  }

  // A failure other than a refusal shows as the daemon wrote it; a failed
  // entry without a message shows none.
  void failureTexts() {
    Lang lang("en");
    MemoryFileProbe mem;
    HistoryPathResolver paths(mem, paths::PathStyle::Windows);
    RecentTransferResult e = entry("s1", "send", "failed");
    e.errorMessage = "dial tcp 10.0.0.2:53317: connection refused";
    HistoryCardView v = historyCardView(e, paths.resolve(e, ""), HistoryCardTexts::current(), mem);
    QCOMPARE(v.failureText, QString("dial tcp 10.0.0.2:53317: connection refused"));
    // Same failed entry, now with a null message: there is nothing to show.
    e.errorMessage = QString();
    v = historyCardView(e, paths.resolve(e, ""), HistoryCardTexts::current(), mem);
    QVERIFY(!v.showFailure);
    // The state decides too: a message left on a completed entry must not appear as a failure.
    e.state = SessionState::Completed;
    e.errorMessage = "late";
    QVERIFY(!historyCardView(e, paths.resolve(e, ""), HistoryCardTexts::current(), mem).showFailure);
  }

  void kinds() {
    // Surrounding spaces and upper case must not hide the ending.
    QCOMPARE(typeLabelForName(" CLIP.M4V "), QString("Video"));
    QCOMPARE(typeLabelForName("a.tar.gz"), QString("File"));
    QCOMPARE(typeLabelForName("song.M4A"), QString("Audio"));
    // QString compares null and empty as equal, so either result passes.
    QCOMPARE(typeLabelForName(""), QString());
    QVERIFY(isImagePath("C:\\a.HEIF"));
    // Only the last ending counts: "a.jpg.txt" is no image.
    QVERIFY(!isImagePath("a.jpg.txt"));
    QVERIFY(isImagePath("jpg"));  // no ".": the whole path is the extension
    QVERIFY(isVideoPath("x.Mov"));
    QCOMPARE(commonStem({"IMG_1.live"}), QString("IMG_1"));
    // Different stems give no common one, so such names are not taken for a pair.
    QCOMPARE(commonStem({"a.jpg", "b.jpg"}), std::nullopt);
  }

  void times_data() {
    QTest::addColumn<QDateTime>("created");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("en");
    QTest::addColumn<QString>("zh");
    // One minute past midnight, so that an entry two minutes older already lies on the previous
    // date and must read "Yesterday".
    const QDateTime now = local(2024, 6, 15, 0, 1);
    QTest::newRow("the day before, 23:59") << local(2024, 6, 14, 23, 59) << now << "Yesterday" << "昨天";
    QTest::newRow("today") << local(2024, 6, 15, 0, 0) << local(2024, 6, 15, 18, 30) << "00:00" << "00:00";
    // A date after "now" gives a count below zero; the time of day is shown, as for today.
    QTest::newRow("later than now") << local(2024, 6, 16, 9, 5) << now << "09:05" << "09:05";
    QTest::newRow("2 days") << local(2024, 6, 13, 12, 0) << now << "2 days ago" << "2天前";
    // The last day count before weeks take over: at 7 days the text becomes "Last Week".
    QTest::newRow("6 days") << local(2024, 6, 9, 12, 0) << now << "6 days ago" << "6天前";
    QTest::newRow("7 days") << local(2024, 6, 8, 12, 0) << now << "Last Week" << "上周";
    QTest::newRow("14 days") << local(2024, 6, 1, 12, 0) << now << "2 weeks ago" << "2周前";
    // Weeks are whole ones: 29 / 7 gives 4. One day more, at 30, switches to "Last Month".
    QTest::newRow("29 days") << local(2024, 5, 17, 12, 0) << now << "4 weeks ago" << "4周前";
    QTest::newRow("30 days") << local(2024, 5, 16, 12, 0) << now << "Last Month" << "上个月";
    // From 16 April to 15 June is 14 + 31 + 15 = 60 days, where the plain date takes over.
    QTest::newRow("60 days") << local(2024, 4, 16, 12, 0) << now << "4/16/2024" << "2024/4/16";
    // The spring change: 31 March has 23 hours.
    QTest::newRow("yesterday across the spring change")
        << local(2024, 3, 31, 10, 0) << local(2024, 4, 1, 9, 0) << "Yesterday" << "昨天";
    // Just 166 hours pass here, less than 7 * 24 = 168, so dividing elapsed time by 24 hours would
    // give 6 days.
    QTest::newRow("a week across the spring change")
        << local(2024, 3, 25, 10, 0) << local(2024, 4, 1, 9, 0) << "Last Week" << "上周";
    // Exactly 24 hours pass, yet two midnights lie between the times, so the count is 2.
    QTest::newRow("two days across the spring change")
        << local(2024, 3, 30, 23, 30) << local(2024, 4, 1, 0, 30) << "2 days ago" << "2天前";
    // The autumn change: 27 October has 25 hours.
    QTest::newRow("yesterday across the autumn change")
        << local(2024, 10, 27, 23, 0) << local(2024, 10, 28, 0, 30) << "Yesterday" << "昨天";
    // 24 hours and 40 minutes pass within one date, so it still counts as today.
    QTest::newRow("a day of 25 hours") << local(2024, 10, 27, 0, 10) << local(2024, 10, 27, 23, 50) << "00:10"
                                       << "00:10";
    // A UTC time is shown in local time.
    QTest::newRow("from UTC") << QDateTime(QDate(2024, 6, 14), QTime(22, 30), Qt::UTC) << now << "00:30"
                              << "00:30";
  }

  void times() {
    QFETCH(QDateTime, created);
    QFETCH(QDateTime, now);
    QFETCH(QString, en);
    QFETCH(QString, zh);
    {
      // Each language gets its own block, so the first Lang object is gone before the second is
      // made.
      Lang lang("en");
      QCOMPARE(formatResultTime(created, now, HistoryCardTexts::current()), en);
    }
    {
      Lang lang("zh");
      QCOMPARE(formatResultTime(created, now, HistoryCardTexts::current()), zh);
    }
  }

  void placeholders() {
    // The "%2" inside the first argument must stay as it is; substituting one placeholder after
    // another would replace it too. The same three arguments serve both languages: Chinese uses %1
    // and %3, English %1 and %2.
    QCOMPARE(fillPlaceholders("%1 等 %3 个文件", {"a%2", "2", "3"}), QString("a%2 等 3 个文件"));
    QCOMPARE(fillPlaceholders("%1 and %2 more", {"x", "1", "2"}), QString("x and 1 more"));
    // A "%" with no digit after it is ordinary text and stays, while %4 has no argument and
    // vanishes.
    QCOMPARE(fillPlaceholders("100% %4", {"x"}), QString("100% "));
  }
};

// The class is declared in a .cpp file, so its moc output has to be included below it.
DROVEL_TEST_GUILESS_MAIN(HistoryCardTest)
#include "history_card_test.moc"
