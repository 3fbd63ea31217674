// The device card's texts, colours, glyphs and blocks, in English and in
// Chinese (the app's translation file, installed as the program does).
#include <QtTest>

#include "testsupport/test_main.h"
#include "l10n/language_controller.h"
#include "pages/devices/device_card.h"
#include "testsupport/live_fixtures.h"
#include "theme/tone.h"

using namespace drovel::app;
using namespace drovel::app::fixtures;

// Lets TransferProgress travel as a data column, since addColumn and QFETCH pass values through
// Qt's meta-type system. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(drovel::app::TransferProgress)

namespace {

// Switches the application to one language for a test. texts() returns its strings by value, so a
// DeviceCardTexts taken from a temporary Lang can be used after it is gone. fileCountText and
// folderCountText translate when called, so they need a Lang that is still in scope.
struct Lang {
  // The callback returns a constant list, so nothing here depends on the machine's languages; the
  // setting given below picks the one under test.
  explicit Lang(const char* setting) : controller(nullptr, [] { return QStringList{"en-US"}; }) {
    controller.setSetting(QString::fromLatin1(setting));
  }
  // Reads the application-wide language and not this controller, so with two Lang objects alive
  // both would return the same texts. Use one at a time.
  DeviceCardTexts texts() const { return DeviceCardTexts::current(); }
  LanguageController controller;
};

// With the defaults the scan is still open and no counts are known. A row with several files
// therefore lands in the scan-running branches unless it passes scanComplete, and a row without
// counts is treated as a single item.
TransferProgress prog(const QString& type, const QString& direction, qint64 sent, qint64 total, double speed = 0,
                      qint64 files = 0, qint64 dirs = 0, bool scanComplete = false, bool growing = false) {
  TransferProgress p;
  p.sessionId = "s";
  p.eventType = EventType::fromText(type);
  p.direction = Direction::fromText(direction);
  p.sentBytes = sent;
  p.totalBytes = total;
  p.speedBytesPerSec = speed;
  p.fileCount = files;
  p.dirCount = dirs;
  p.scanComplete = scanComplete;
  p.totalGrowing = growing;
  // The same at() is handed to deviceCardView as the current time, so the tests do not depend on
  // the real clock.
  p.receivedAt = at();
  return p;
}

// Builds files that differ only in their path. transferHint reads just the event type and the
// total of each item, so the sent bytes can stay 0.
QList<TransferProgress> items(int count, const QString& type, qint64 size) {
  QList<TransferProgress> out;
  for (int i = 0; i < count; ++i) {
    TransferProgress p = prog(type, "send", 0, size);
    p.filePath = QStringLiteral("/f/%1").arg(i);
    out << p;
  }
  return out;
}

// Session, progress and detail id all carry "s". The session's state and the progress event are
// set apart from each other, so a test can combine a paused session with an ordinary progress
// event.
DeviceCardSnapshot running(const QString& sessionState, const TransferProgress& p) {
  DeviceCardSnapshot s;
  s.binding.activeSession = session("s", sessionState);
  s.binding.progress = p;
  s.binding.detailSessionId = "s";
  return s;
}

// Only the ratio follows the arguments, 500 / 1000 = 0.5 by default; the hint is a fixed text.
// With sent = 0 the hint stays empty and the ratio is left unset, as for a send that failed before
// a byte arrived.
DeviceCardSnapshot failedSend(qint64 sent = 500, qint64 total = 1000) {
  DeviceCardSnapshot s;
  s.hasPendingRetry = true;
  // Holds the phrase localizeTransferFailure looks for, with a prefix in front, so the cards show
  // the peer's refusal and not this raw text.
  s.failedMessage = "send request rejected: declined by user";
  if (sent > 0) {
    s.retryProgressHint = QStringLiteral("500 B / 1.0 KB");
    s.retryProgressRatio = double(sent) / double(total);
  }
  return s;
}

}  // namespace

// QtTest runs each private slot as a test and takes the rows of a slot from the one with the same
// name and the ending _data. Renaming one of such a pair without the other leaves the test without
// its rows.
class DeviceCardTest : public QObject {
  Q_OBJECT

 private slots:
  void progressLabel_data() {
    QTest::addColumn<bool>("hasProgress");
    QTest::addColumn<TransferProgress>("progress");
    QTest::addColumn<QString>("state");  // of the active session; "" = none
    QTest::addColumn<QString>("en");
    QTest::addColumn<QString>("zh");
    // Calling through a generic lambda keeps the default arguments of prog, which a function
    // pointer would lose.
    const auto p = [](auto... a) { return prog(a...); };
    // The progress value only fills its column: hasProgress is false, so the test passes nullopt.
    QTest::newRow("no progress") << false << TransferProgress() << "" << "Transferring" << "传输中";
    // The event outranks both the transferring session and the 1 of 2 bytes, which do not show in
    // the label.
    QTest::newRow("finalizing") << true << p("session_finalizing", "send", 1, 2) << "transferring" << "Finalizing"
                                << "收尾中";
    QTest::newRow("hashing") << true << p("session_hashing", "receive", 1, 2) << "" << "Verifying" << "校验中";
    QTest::newRow("waiting ack") << true << p("session_waiting_ack", "send", 1, 2) << "" << "Waiting for confirmation"
                                 << "等待确认";
    QTest::newRow("scanning 3 files") << true << p("session_scanning", "send", 0, 0, 0.0, 3) << "scanning"
                                      << "Scanning • 3 files" << "扫描中 • 3 个文件";
    QTest::newRow("scanning 1 file, 1 folder") << true << p("session_scanning", "send", 0, 0, 0.0, 1, 1) << "scanning"
                                               << "Scanning • 1 file / 1 folder" << "扫描中 • 1 个文件 / 1 个文件夹";
    QTest::newRow("scanning, no counts") << true << p("session_scanning", "send", 0, 0) << "scanning" << "Scanning"
                                         << "扫描中";
    // The 1500 discovered bytes are read from the sent field. They come before the counts, and the
    // bullet appears only because there are counts.
    QTest::newRow("scanning with bytes") << true << p("session_scanning", "send", 1500, 1500, 0.0, 2, 1)
                                         << "scanning" << "Scanning 1.5 KB discovered • 2 files / 1 folder"
                                         << "扫描中 已发现 1.5 KB • 2 个文件 / 1 个文件夹";
    // The event is an ordinary session_progress, so the waiting text can only come from the
    // session's state.
    QTest::newRow("awaiting confirm") << true << p("session_progress", "send", 0, 10) << "awaiting_confirm"
                                      << "Waiting for peer confirmation" << "待对方确认";
    QTest::newRow("no size") << true << p("session_progress", "send", 0, 0) << "transferring" << "Transferring"
                             << "传输中";
    QTest::newRow("no size, receive") << true << p("session_progress", "receive", 0, 0) << "" << "Receiving"
                                      << "接收中";
    // Sent equals total, the speed is 0 and the scan is open, which gives the discovered total
    // alone instead of a pair.
    QTest::newRow("batch sent, scan running") << true << p("session_progress", "send", 2000, 2000, 0.0, 4)
                                              << "transferring" << "Transferring 2.0 KB discovered"
                                              << "传输中 已发现 2.0 KB";
    // One file shows the plain pair although the scan is not marked complete. The no-break spaces
    // sit after the bullet and between number and unit, while the space before the bullet is an
    // ordinary one where the line may wrap.
    QTest::newRow("single file with speed") << true << p("session_progress", "send", 500, 1000, 250.0, 1)
                                            << "transferring" << "Transferring 500 B / 1.0 KB •\u00A0250\u00A0B/s"
                                            << "传输中 500 B / 1.0 KB •\u00A0250\u00A0B/s";
    // Three files with the scan open mark the total as discovered. Sizes count in thousands: 1500
    // bytes are 1.5 KB and 1e6 bytes per second 1.0 MB/s.
    QTest::newRow("folder, scan running") << true << p("session_progress", "send", 1500, 3000, 1e6, 3)
                                          << "transferring" << "Transferring 1.5 KB / 3.0 KB discovered •\u00A01.0\u00A0MB/s"
                                          << "传输中 1.5 KB / 已发现 3.0 KB •\u00A01.0\u00A0MB/s";
    // The last argument marks the scan complete, so the total loses the word "discovered"; a speed
    // of 0 leaves the suffix off.
    QTest::newRow("folder, scan complete") << true << p("file_progress", "receive", 1500, 3000, 0.0, 3, 1, true)
                                           << "" << "Receiving 1.5 KB / 3.0 KB" << "接收中 1.5 KB / 3.0 KB";
  }
  void progressLabel() {
    QFETCH(bool, hasProgress);
    QFETCH(TransferProgress, progress);
    QFETCH(QString, state);
    QFETCH(QString, en);
    QFETCH(QString, zh);
    const std::optional<TransferProgress> p = hasProgress ? std::optional(progress) : std::nullopt;
    const std::optional<Session> s = state.isEmpty() ? std::nullopt : std::optional(session("s", state));
    // The slot has the same name as the function under test and hides it inside the class, so the
    // call has to be qualified.
    QCOMPARE(drovel::app::progressLabel(p, s, Lang("en").texts()), en);
    QCOMPARE(drovel::app::progressLabel(p, s, Lang("zh").texts()), zh);
  }

  // Counts take the plural forms of the active language.
  void countTexts_data() {
    QTest::addColumn<qint64>("n");
    QTest::addColumn<QString>("files");
    QTest::addColumn<QString>("folders");
    QTest::addColumn<QString>("zhFiles");
    QTest::addColumn<QString>("zhFolders");
    // In English only 1 takes the singular, so 0 and 21 read like 2. The Chinese texts use one
    // form for every count.
    QTest::newRow("0") << qint64(0) << "0 files" << "0 folders" << "0 个文件" << "0 个文件夹";
    QTest::newRow("1") << qint64(1) << "1 file" << "1 folder" << "1 个文件" << "1 个文件夹";
    QTest::newRow("2") << qint64(2) << "2 files" << "2 folders" << "2 个文件" << "2 个文件夹";
    QTest::newRow("21") << qint64(21) << "21 files" << "21 folders" << "21 个文件" << "21 个文件夹";
  }

  void countTexts() {
    QFETCH(qint64, n);
    QFETCH(QString, files);
    QFETCH(QString, folders);
    QFETCH(QString, zhFiles);
    QFETCH(QString, zhFolders);
    {
      // The braces end the English Lang before the Chinese one is made, so the two controllers
      // never exist together.
      Lang en("en");
      QCOMPARE(fileCountText(n), files);
      QCOMPARE(folderCountText(n), folders);
    }
    Lang zh("zh");
    QCOMPARE(fileCountText(n), zhFiles);
    QCOMPARE(folderCountText(n), zhFolders);
  }

  void indeterminateAndValue() {
    // An ordinary event with a known size: 250 of 1000 bytes. It is indeterminate below only when
    // the session's state makes it so.
    const auto p = prog("session_progress", "send", 250, 1000);
    QVERIFY(shouldShowIndeterminateProgress(std::nullopt, std::nullopt));
    QVERIFY(shouldShowIndeterminateProgress(p, session("s", "scanning")));
    QVERIFY(shouldShowIndeterminateProgress(p, session("s", "awaiting_confirm")));
    // Without any session the event alone has to be enough.
    QVERIFY(shouldShowIndeterminateProgress(prog("session_awaiting_confirm", "send", 1, 2), std::nullopt));
    QVERIFY(!shouldShowIndeterminateProgress(p, session("s", "transferring")));
    QCOMPARE(progressValue(p).value(), 0.25);
    QVERIFY(!progressValue(prog("session_progress", "send", 0, 0)));
    // More bytes sent than the total, 5000 of 1000, is capped at a full bar instead of giving 5.0.
    QCOMPARE(progressValue(prog("session_progress", "send", 5000, 1000)).value(), 1.0);
  }

  void transferHint_data() {
    QTest::addColumn<TransferProgress>("progress");
    QTest::addColumn<QList<TransferProgress>>("files");
    QTest::addColumn<QString>("en");  // "" = none
    QTest::addColumn<QString>("zh");
    const QString small = "Many small files are being transferred. This usually runs slower than a few large files.";
    const QString smallZh = "当前包含大量小文件，这类传输通常会比少量大文件更慢。";
    const QString slow =
        "Current throughput is low. Move closer to the router, prefer 5 GHz/6 GHz, keep both devices on the same "
        "router/band, and pause other downloads or streaming if possible.";
    const QString slowZh =
        "当前吞吐较低。建议靠近路由器、优先使用 5GHz/6GHz、让两台设备尽量处于同一路由器/同一频段，并暂停其他下载或视频播放。";
    // A transfer whose scan is complete and whose total is not growing.
    const auto done = [](double speed = 0) { return prog("session_progress", "send", 10, 1000, speed, 50, 0, true); };
    // One below both limits: 19 files running and 19 + 10 = 29 with a size. At 1000 bytes each the
    // mean is far under 128,000, so only the counts hold the hint back.
    QList<TransferProgress> nineteenAnd29 = items(19, "file_progress", 1000) + items(10, "file_completed", 1000);
    // The sum is 29 × 128,000 + 127,970 = 3,839,970 bytes, and divided by 30 that is exactly
    // 127,999, one byte under the limit.
    QList<TransferProgress> mean127999 = items(29, "file_completed", 128000) + items(1, "file_completed", 127970);
    QTest::newRow("no size") << prog("session_progress", "send", 0, 0) << QList<TransferProgress>() << "" << "";
    // Five files, everything known sent and the scan open. The scanning rule would match as well,
    // so this row fixes which of the two comes first.
    QTest::newRow("batch finished")
        << prog("session_progress", "send", 2000, 2000, 0.0, 5) << QList<TransferProgress>()
        << "The current batch is finished. Preparing the next batch of files now. Short pauses are expected."
        << "当前批次已发送完成，正在整理下一批文件，短暂停顿属正常。";
    QTest::newRow("still scanning") << prog("session_progress", "send", 10, 2000, 0.0, 5) << QList<TransferProgress>()
                                    << "Still scanning remaining files. Current discovered total: 2.0 KB."
                                    << "仍在扫描剩余文件，当前已发现总量：2.0 KB。";
    // The scan is marked complete here, so the hint comes from the growing total alone.
    QTest::newRow("total growing") << prog("session_progress", "send", 10, 2000, 0.0, 5, 0, true, true)
                                   << QList<TransferProgress>()
                                   << "Still scanning remaining files. Current discovered total: 2.0 KB."
                                   << "仍在扫描剩余文件，当前已发现总量：2.0 KB。";
    // Same bytes as the scanning row but with one file, which rules out both multi-file hints; the
    // speed of 0 gives no throughput hint either.
    QTest::newRow("single file still scanning is no batch") << prog("session_progress", "send", 10, 2000, 0.0, 1)
                                                            << QList<TransferProgress>() << "" << "";
    QTest::newRow("19 running, 29 sized") << done() << nineteenAnd29 << "" << "";
    // Files of 10 MB show that 20 running ones are enough whatever their size; the mean rule
    // cannot apply with only 20 items.
    QTest::newRow("20 running") << done() << items(20, "file_progress", 10000000) << small << smallZh;
    QTest::newRow("30 sized, mean 127,999") << done() << mean127999 << small << smallZh;
    // The limit itself is not small: a mean of exactly 128,000 gives no hint.
    QTest::newRow("30 sized, mean 128,000") << done() << items(30, "file_completed", 128000) << "" << "";
    QTest::newRow("4,999,999 B/s") << done(4999999) << QList<TransferProgress>() << slow << slowZh;
    // The limit itself is fast enough, so the hint stops at exactly 5,000,000 bytes per second.
    QTest::newRow("5,000,000 B/s") << done(5000000) << QList<TransferProgress>() << "" << "";
  }
  void transferHint() {
    QFETCH(TransferProgress, progress);
    QFETCH(QList<TransferProgress>, files);
    QFETCH(QString, en);
    QFETCH(QString, zh);
    // No hint is compared as an empty string, matching the empty columns of the rows that expect
    // none.
    QCOMPARE(drovel::app::transferHint(progress, files, Lang("en").texts()).value_or(QString()), en);
    QCOMPARE(drovel::app::transferHint(progress, files, Lang("zh").texts()).value_or(QString()), zh);
    // Without progress there is no hint, whatever the file list of the row holds.
    QVERIFY(!drovel::app::transferHint(std::nullopt, files, Lang("en").texts()));
  }

  void failureTexts_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("en");
    QTest::addColumn<QString>("zh");
    // Mixed case in the message shows that the match ignores case.
    QTest::newRow("declined, any case") << "send request rejected: DECLINED By User" << "Peer declined the transfer"
                                        << "对方拒绝了传输";
    QTest::newRow("no answer") << "send request rejected: peer did not confirm within 60 seconds"
                               << "Peer didn't confirm within 60 seconds" << "对方 60 秒内未确认";
    // A text without a known phrase comes back letter by letter, in Chinese as well, so the
    // lower-cased copy used for the search must not leak out.
    QTest::newRow("anything else, case kept") << "Dial TCP: Connection Refused" << "Dial TCP: Connection Refused"
                                              << "Dial TCP: Connection Refused";
  }
  void failureTexts() {
    QFETCH(QString, message);
    QFETCH(QString, en);
    QFETCH(QString, zh);
    QCOMPARE(localizeTransferFailure(message, Lang("en").texts()), en);
    QCOMPARE(localizeTransferFailure(message, Lang("zh").texts()), zh);
  }

  void platformGlyphs_data() {
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("glyph");
    QTest::newRow("iOS") << "iOS 17" << "phone_iphone";
    QTest::newRow("iPhone") << "iPhone" << "phone_iphone";
    // The text names both systems, so the row fails if the Linux test is moved ahead of the
    // Android one.
    QTest::newRow("linux and android: android first") << "Linux; Android 14" << "phone_android";
    QTest::newRow("mac") << "macOS" << "laptop";
    QTest::newRow("darwin") << "Darwin" << "laptop";
    QTest::newRow("mac before windows") << "mac-windows" << "laptop";
    QTest::newRow("windows") << "Windows 11" << "desktop_windows";
    QTest::newRow("linux") << "linux" << "computer";
    QTest::newRow("other") << "BeOS" << "devices";
    // An empty platform matches nothing and gets the general glyph, as an unknown name does.
    QTest::newRow("empty") << "" << "devices";
  }
  void platformGlyphs() {
    QFETCH(QString, platform);
    QFETCH(QString, glyph);
    QCOMPARE(platformGlyph(platform), glyph);
  }

  // Less than 30 whole seconds since the device was seen: online (green);
  // less than 120: recent (amber); else neutral (grey). Offline or
  // unreachable: neutral.
  void statusDot_data() {
    QTest::addColumn<qint64>("seenMsAgo");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("lost");
    QTest::addColumn<QString>("tone");
    // These rows sit just on either side of the two limits: 29.9 s has 29 whole seconds and is
    // still online, 30 s is recent; 119.9 s has 119 and is still recent, 120 s is neutral.
    QTest::newRow("29.9 s") << qint64(29900) << "online" << false << tone::kOnline;
    QTest::newRow("30 s") << qint64(30000) << "online" << false << tone::kRecent;
    QTest::newRow("119.9 s") << qint64(119900) << "online" << false << tone::kRecent;
    QTest::newRow("120 s") << qint64(120000) << "online" << false << tone::kNeutral;
    // Seen 0 ms ago, this peer would be online by time alone, so the neutral tone has to come from
    // the status here and from the lost flag in the next row.
    QTest::newRow("offline") << qint64(0) << "offline" << false << tone::kNeutral;
    QTest::newRow("connection lost") << qint64(0) << "online" << true << tone::kNeutral;
  }
  void statusDot() {
    QFETCH(qint64, seenMsAgo);
    QFETCH(QString, status);
    QFETCH(bool, lost);
    QFETCH(QString, tone);
    Device d = device("B", "Beta", "10.0.0.2", 53317, seenMsAgo);
    d.status = status;
    QCOMPARE(statusDotTone(d, lost, at()), tone);
  }

  // The five situations a card is in.
  void reachablePeerWithNothingRunning() {
    // An empty name brings up the translated fallback, and the upper-case platform below shows
    // that "unknown" is left out of the address in any case.
    Device d = device("B", "", "10.0.0.2");
    d.platform = "UNKNOWN";
    for (const char* lang : {"en", "zh"}) {
      const Lang l(lang);
      const DeviceCardView v = deviceCardView(d, DeviceCardSnapshot(), l.texts(), at());
      const bool zh = QLatin1String(lang) == QLatin1String("zh");
      QCOMPARE(v.name, zh ? QStringLiteral("未知设备") : QStringLiteral("Unknown Device"));
      QCOMPARE(v.address, QStringLiteral("10.0.0.2:53317"));  // "unknown" is not shown
      QCOMPARE(v.dotTone, tone::kOnline);
      // An untrusted peer in reach has no mark, no offline text and nothing to open by a tap; its
      // trust is handled by the toggle in the action row.
      QVERIFY(!v.showVerifiedMark && !v.showOfflineText && !v.showChevron && !v.tappable);
      QVERIFY(!v.showFailure && !v.showProgress);
      QVERIFY(v.showActions && v.showTrustToggle && !v.trusted);
      QCOMPARE(v.selectFilesText, zh ? QStringLiteral("选择文件") : QStringLiteral("Select Files"));
      QCOMPARE(v.sendTextText, zh ? QStringLiteral("发送文本") : QStringLiteral("Send Text"));
      QCOMPARE(v.trustTooltip, zh ? QStringLiteral("信任此设备") : QStringLiteral("Trust this device"));
      QCOMPARE(v.trustTone, tone::kNeutral);
      QVERIFY(v.hintText.isEmpty());
    }
    d.trusted = true;
    d.platform = "Windows";
    const DeviceCardView t = deviceCardView(d, DeviceCardSnapshot(), Lang("zh").texts(), at());
    QCOMPARE(t.address, QStringLiteral("10.0.0.2:53317 • Windows"));
    QCOMPARE(t.trustTooltip, QStringLiteral("取消信任"));
    QCOMPARE(t.trustTone, tone::kOnline);
    // Trusted but in reach: the toggle already shows the trust, so the mark stays away.
    QVERIFY(!t.showVerifiedMark);
  }

  void transferRunning() {
    // An IPv6 address, which has to come out in brackets so that the port can be told from it.
    Device d = device("B", "Beta", "fd00::2");
    const DeviceCardSnapshot s = running("transferring", prog("session_progress", "send", 500, 1000, 1e6, 1));
    const DeviceCardView v = deviceCardView(d, s, Lang("en").texts(), at());
    QCOMPARE(v.address, QStringLiteral("[fd00::2]:53317"));
    QVERIFY(v.showProgress && !v.showFailure && v.showActions);
    QCOMPARE(v.progressLabel, QStringLiteral("Transferring 500 B / 1.0 KB •\u00A01.0\u00A0MB/s"));
    QVERIFY(v.showViewDetails);
    QCOMPARE(v.viewDetailsText, QStringLiteral("View details"));
    QVERIFY(v.showSessionControls && !v.controlLoading && !v.controlResumes);
    QCOMPARE(v.controlText, QStringLiteral("Pause"));
    QCOMPARE(v.cancelText, QStringLiteral("Cancel"));
    QVERIFY(!v.indeterminate);
    // 500 of 1000 bytes; the bar has a value because the size is known and neither the state nor
    // the event asks for an indeterminate one.
    QCOMPARE(v.progressValue, 0.5);
    QVERIFY(!v.tappable);

    // Only the session's state changes to paused; the progress event stays the same, so the switch
    // from pause to resume has to come from the session.
    const DeviceCardView paused =
        deviceCardView(d, running("paused", prog("session_progress", "send", 500, 1000, 0, 1)), Lang("zh").texts(), at());
    QVERIFY(paused.controlResumes);
    QCOMPARE(paused.controlText, QStringLiteral("恢复"));
    QCOMPARE(paused.viewDetailsText, QStringLiteral("查看详情"));

    // While a cancel runs: the spinning ring with its tooltip, cancel still offered.
    DeviceCardSnapshot cancelling = s;
    // The session itself still says transferring. The pending action alone replaces the pause
    // control by the ring.
    cancelling.binding.sessionActionLoading = SessionState::Cancelled;
    for (const char* lang : {"en", "zh"}) {
      const DeviceCardView c = deviceCardView(d, cancelling, Lang(lang).texts(), at());
      QVERIFY(c.controlLoading);
      QCOMPARE(c.loadingTooltip, QLatin1String(lang) == QLatin1String("zh") ? QStringLiteral("取消")
                                                                             : QStringLiteral("Cancel"));
      QVERIFY(c.showSessionControls);
      QVERIFY(!c.cancelText.isEmpty());
    }

    // Progress without a session: label and bar, no controls.
    DeviceCardSnapshot receive;
    receive.binding.progress = prog("file_progress", "receive", 0, 0);
    receive.binding.detailSessionId = "s";
    const DeviceCardView r = deviceCardView(d, receive, Lang("en").texts(), at());
    QVERIFY(r.showProgress && !r.showSessionControls && r.showViewDetails);
    QCOMPARE(r.progressLabel, QStringLiteral("Receiving"));
    // The event is an ordinary file_progress and there is no session, so the bar is indeterminate
    // only because the total is 0.
    QVERIFY(r.indeterminate);
  }

  void failedSendWaitingForRetry() {
    const Device d = device("B", "Beta", "10.0.0.2");
    for (const char* lang : {"en", "zh"}) {
      const bool zh = QLatin1String(lang) == QLatin1String("zh");
      const DeviceCardView v = deviceCardView(d, failedSend(), Lang(lang).texts(), at());
      // The peer is in reach, so this is a failed transfer and not a lost connection: the actions
      // stay next to the failure block.
      QVERIFY(v.showFailure && !v.connectionLost && !v.showProgress && v.showActions);
      QCOMPARE(v.failureGlyph, QStringLiteral("error"));
      QCOMPARE(v.failureTitle, zh ? QStringLiteral("传输失败") : QStringLiteral("Transfer Failed"));
      QCOMPARE(v.failureMessage, zh ? QStringLiteral("对方拒绝了传输") : QStringLiteral("Peer declined the transfer"));
      // The amount comes from the stored retry hint, with the translated word put in front of it.
      QCOMPARE(v.hintText, zh ? QStringLiteral("传输中 500 B / 1.0 KB") : QStringLiteral("Transferring 500 B / 1.0 KB"));
      QVERIFY(v.showRetryBar);
      QCOMPARE(v.retryRatio, 0.5);
      QCOMPARE(v.retryText, zh ? QStringLiteral("重试") : QStringLiteral("Retry"));
      QCOMPARE(v.dismissText, zh ? QStringLiteral("忽略") : QStringLiteral("Dismiss"));
    }
    // Nothing had arrived: no hint and no bar.
    const DeviceCardView none = deviceCardView(d, failedSend(0), Lang("en").texts(), at());
    QVERIFY(none.showFailure && !none.showRetryBar && none.hintText.isEmpty());
    // A transfer that runs hides the failure block.
    DeviceCardSnapshot both = running("transferring", prog("session_progress", "send", 1, 10, 0, 1));
    both.hasPendingRetry = true;
    both.retryProgressHint = "1 B / 2 B";
    const DeviceCardView active = deviceCardView(d, both, Lang("en").texts(), at());
    QVERIFY(active.showProgress && !active.showFailure);
    // The stored "1 B / 2 B" must not show while another transfer runs. That transfer gives no
    // hint of its own: one file, 1 of 10 bytes, speed 0.
    QCOMPARE(active.hintText, QString());
  }

  void trustedPeerOffline() {
    // Last seen 600,000 ms, ten minutes, ago and marked offline below, so the dot is neutral by
    // its status and by its age.
    Device d = device("B", "Beta", "10.0.0.2", 53317, 600000);
    d.trusted = true;
    d.status = "offline";
    for (const char* lang : {"en", "zh"}) {
      const bool zh = QLatin1String(lang) == QLatin1String("zh");
      // The same failed send as for a peer in reach, but offline and trusted turns its title and
      // glyph into those of a lost connection.
      const DeviceCardView v = deviceCardView(d, failedSend(), Lang(lang).texts(), at());
      QCOMPARE(v.dotTone, tone::kNeutral);
      QVERIFY(v.showVerifiedMark);
      QCOMPARE(v.verifiedMarkTone, tone::kNeutral);
      QVERIFY(v.showOfflineText);
      QCOMPARE(v.offlineText, zh ? QStringLiteral("信任设备已离线，请确认对方已打开 Drovel 或重新扫码连接")
                                 : QStringLiteral("Trusted device offline. Please ensure Drovel is open or rescan "
                                                  "to reconnect"));
      // The tap takes the place of the action row, and the chevron goes with it.
      QVERIFY(v.showChevron && v.tappable && !v.showActions);
      QVERIFY(v.showFailure && v.connectionLost);
      QCOMPARE(v.failureGlyph, QStringLiteral("link_off"));
      QCOMPARE(v.failureTitle, zh ? QStringLiteral("连接中断") : QStringLiteral("Connection lost"));
    }
    // While a transfer runs the card shows it and a tap does nothing.
    const DeviceCardView busy =
        deviceCardView(d, running("transferring", prog("session_progress", "send", 1, 10, 0, 1)), Lang("en").texts(), at());
    // The running transfer takes the tap and the chevron away, but the action row does not come
    // back, as it depends on trust and status alone.
    QVERIFY(busy.showProgress && !busy.tappable && !busy.showChevron && !busy.showActions);

    // An untrusted offline peer keeps its actions and the outlined toggle.
    d.trusted = false;
    const DeviceCardView untrusted = deviceCardView(d, DeviceCardSnapshot(), Lang("en").texts(), at());
    QVERIFY(untrusted.showActions && untrusted.showTrustToggle && !untrusted.trusted);
    QVERIFY(!untrusted.showOfflineText && !untrusted.tappable);
    QCOMPARE(untrusted.dotTone, tone::kNeutral);
  }

  void disconnectedRetryTarget() {
    // A peer known only by name, without address or port, as the target of a failed send.
    Device d = device("B", "Beta", "", 0);
    d.status = "disconnected";
    const DeviceCardView v = deviceCardView(d, failedSend(), Lang("en").texts(), at());
    QCOMPARE(v.name, QStringLiteral("Beta"));
    QCOMPARE(v.dotTone, tone::kNeutral);
    // Disconnected hides the actions like a trusted offline peer, but opens nothing on a tap,
    // since that needs the status "offline" and trust.
    QVERIFY(!v.showAddress && !v.showActions && !v.tappable && !v.showChevron);
    QVERIFY(v.showFailure && v.connectionLost);
    QCOMPARE(v.failureTitle, QStringLiteral("Connection lost"));
    QCOMPARE(v.retryText, QStringLiteral("Retry"));
    QCOMPARE(v.selectName, QStringLiteral("Beta"));
    // Without an IP no address is built, so the multi-select form does not show a lone port.
    QCOMPARE(v.selectAddress, QString());
  }
};

// The .moc file included below holds moc's code for the Q_OBJECT class of this .cpp; without it
// the test class lacks its meta-object and does not link.
DROVEL_TEST_GUILESS_MAIN(DeviceCardTest)
#include "device_card_test.moc"
