// The devices tab end to end: the application root the program entry
// builds (AppStores and DrovelApp, the real QML) in a real window on an
// Xvfb display, inside side a of a namespace pair made by run.py, with the
// real drovel-daemon started by the window. A second daemon ("Beta") runs
// in side b; this program starts it after the empty state was seen and
// drives both daemons' APIs (127.0.0.1 of each side). The cable is slowed
// to about 50 Mbit/s, so a 32 MiB send lasts seconds. Screenshots in the
// light and the dark look go to $DROVEL_SCREENSHOT_DIR. This program is a
// test entry point only.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <functional>

#include "app.h"
#include "navigation/navigator.h"
#include "pages/devices/devices_view_model.h"
#include "testsupport/quick_items.h"
#include "testsupport/test_waits.h"
#include "testsupport/window_e2e.h"
#include "theme/app_theme.h"
#include "utils/json.h"

Q_IMPORT_QML_PLUGIN(DrovelPlugin)

using namespace drovel::app;
using namespace std::chrono_literals;

using drovel::app::testing::centreOf;
using drovel::app::testing::shownOnScreen;
using drovel::app::testing::writeRandomFile;

class DevicesE2E : public drovel::app::testing::WindowE2E {
  Q_OBJECT

  DevicesViewModel* vm() { return app().devices(); }
  QQuickItem* card() { return item(QStringLiteral("deviceCard_") + m_keyB); }

 private slots:
  void initTestCase() {
    setUpWindow(QStringLiteral("devices"), [](SettingsNotifier& settings) { settings.setReceiveConfirm(false); });
    QVERIFY(!stores().settings().receiveConfirm());
  }

  // A step that failed leaves no dialog or sheet over the next one.
  void cleanup() {
    closePopups();
    if (vm()->multiSelectMode()) vm()->exitMultiSelect();
  }

  void cleanupTestCase() { tearDownWindow(); }

  // The window starts its daemon; the own card turns up, green, and with
  // no peer the empty state shows.
  void emptyStateBeforeThePeer() {
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("selfCard")), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(vm()->healthStatus(), int(DaemonHealthStatus::Online), 30000);
    QVERIFY(shown(QStringLiteral("devicesEmptyState")));
    QCOMPARE(item(QStringLiteral("emptyStateTitle"))->property("text").toString(), L("No nearby devices found", "暂未发现附近设备"));
    screenshot(QStringLiteral("empty"));
  }

  void thePeersCardAppears() {
    startBeta(false);
    QTRY_VERIFY_WITH_TIMEOUT(card() && shownOnScreen(card()), 45000);
    QVERIFY(!shown(QStringLiteral("devicesEmptyState")));
    QCOMPARE(item(QStringLiteral("cardName"), card())->property("text").toString(), QStringLiteral("Beta"));
    screenshot(QStringLiteral("peer"));
  }

  // A 32 MiB send started through A's API: label, bar and speed on the
  // card; the file list; pause with its spinner, resume, completion.
  void aSendShowsOnTheCard() {
    const QString file = QDir(work()).filePath(QStringLiteral("big.bin"));
    writeRandomFile(file, 32 << 20);
    const auto started = apiA("POST", QStringLiteral("/tasks/send-local"),
                              Json{{"target", toStd(m_ipB + QStringLiteral(":53317"))}, {"paths", {toStd(file)}}});
    QCOMPARE(started.first, 200);

    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("cardProgress"), card()), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(vm()->devices()->view(m_keyB).progressValue > 0.02, 30000);
    const DeviceCardView v = vm()->devices()->view(m_keyB);
    QVERIFY2(v.progressLabel.contains(QLatin1String("/s")), qPrintable(v.progressLabel));
    QVERIFY2(v.progressLabel.contains(QLatin1String("33.6 MB")), qPrintable(v.progressLabel));
    QVERIFY(shown(QStringLiteral("cardProgressBar"), card()));
    screenshot(QStringLiteral("sending"));

    // The file list of the running session.
    click(item(QStringLiteral("cardViewDetailsButton"), card()));
    QTRY_VERIFY_WITH_TIMEOUT(anywhere(QStringLiteral("fileRow_") + file) != nullptr, 30000);
    QTRY_VERIFY(shown(QStringLiteral("fileSheetTitle")));
    screenshot(QStringLiteral("sheet-sending"));
    {
      QPointer<NavHandle> sheet = app().navigator()->topPopup();
      QVERIFY(sheet);
      sheet->close();
      QTRY_VERIFY(!sheet || !sheet->isOpen());
    }

    // Pause: the control spins until the daemon answered, then offers
    // Resume.
    // The mark is set by the click; any session event of the stream clears
    // it, and one may be handled within the click itself: the card is
    // watched from before the click.
    QTRY_VERIFY(shown(QStringLiteral("cardPauseButton"), card()));
    bool spun = false;
    DeviceListModel* list = vm()->devices();
    const auto watch = connect(list, &QAbstractItemModel::dataChanged, this,
                               [&] { spun = spun || list->view(m_keyB).controlLoading; });
    click(item(QStringLiteral("cardPauseButton"), card()));
    spun = spun || list->view(m_keyB).controlLoading;
    disconnect(watch);
    QVERIFY(spun);
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("cardResumeButton"), card()), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!vm()->devices()->view(m_keyB).controlLoading, 30000);
    screenshot(QStringLiteral("paused"));
    click(item(QStringLiteral("cardResumeButton"), card()));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("cardPauseButton"), card()), 30000);

    QTRY_VERIFY_WITH_TIMEOUT(!shown(QStringLiteral("cardProgress"), card()), 60000);
    const QString received = QDir(root()).filePath(QStringLiteral("beta/downloads/big.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(received).size(), qint64(32 << 20), 30000);
  }

  // A zip from B completes while its file list is open; its row then
  // offers the archive actions, and Extract gives the note and the files.
  void aReceivedZipIsExtractedFromTheSheet() {
    const QString src = QDir(work()).filePath(QStringLiteral("zipsrc"));
    writeRandomFile(src + QStringLiteral("/one.bin"), 24 << 20);
    writeRandomFile(src + QStringLiteral("/two.bin"), 1024);
    writeRandomFile(src + QStringLiteral("/three.bin"), 2048);
    const QString zip = QDir(work()).filePath(QStringLiteral("photos.zip"));
    QProcess z;
    z.setWorkingDirectory(src);
    z.start(QStringLiteral("zip"), {QStringLiteral("-q0"), zip, QStringLiteral("one.bin"), QStringLiteral("two.bin"),
                                    QStringLiteral("three.bin")});
    QVERIFY(z.waitForFinished(30000) && z.exitCode() == 0);

    const auto started = apiB("POST", QStringLiteral("/tasks/send-local"),
                              Json{{"target", toStd(m_ipA + QStringLiteral(":53317"))}, {"paths", {toStd(zip)}}});
    QCOMPARE(started.first, 200);
    // The card turns from its idle look to the transfer look as the
    // session starts; a press while it is still being laid out lands on
    // whatever the idle look had there, so press until the sheet is up.
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("cardViewDetailsButton"), card()) &&
                                 shown(QStringLiteral("cardProgress"), card()),
                             30000);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          if (app().navigator()->topPopup() != nullptr) return true;
          if (shown(QStringLiteral("cardViewDetailsButton"), card())) {
            QTest::qWait(200);
            if (app().navigator()->topPopup() == nullptr) click(item(QStringLiteral("cardViewDetailsButton"), card()));
          }
          return false;
        }(),
        30000);
    QPointer<NavHandle> sheet = app().navigator()->topPopup();

    // The row of the zip turns done in the open sheet.
    QQuickItem* row = nullptr;
    const auto doneZipRow = [&]() -> QQuickItem* {
      QQuickItem* found = nullptr;
      std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
        QObject* model = i->property("model").value<QObject*>();
        if (i->objectName().startsWith(QLatin1String("fileRow_")) &&
            i->objectName().endsWith(QLatin1String("photos.zip")) && model && model->property("tappable").toBool())
          found = i;
        for (QQuickItem* c : i->childItems()) walk(c);
      };
      if (sheet && sheet->item()) walk(sheet->item()->property("contentItem").value<QQuickItem*>());
      return found;
    };
    QTRY_VERIFY_WITH_TIMEOUT((row = doneZipRow()) != nullptr, 60000);
    screenshot(QStringLiteral("sheet-received"));
    click(row);
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("archiveExtract")), 30000);
    screenshot(QStringLiteral("archive-actions"));
    click(anywhere(QStringLiteral("archiveExtract")));
    NoteQueue* notes = app().navigator()->notes();
    QTRY_VERIFY_WITH_TIMEOUT(notes->showing(), 30000);
    QCOMPARE(notes->text(), L("Extracted 3 files", "已解压 3 个文件"));
    screenshot(QStringLiteral("extracted"));
    QStringList found;
    for (QDirIterator it(downloadsA(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
      const QString p = it.next();
      if (QFileInfo(p).dir() != QDir(downloadsA())) found << QFileInfo(p).fileName();
    }
    found.sort();
    QCOMPARE(found, (QStringList{"one.bin", "three.bin", "two.bin"}));
    if (sheet) {
      sheet->close();
      QTRY_VERIFY(!sheet || !sheet->isOpen());
    }
  }

  // The trust toggle asks the daemon; the card follows the next snapshot.
  void trustFlipsWithTheNextSnapshot() {
    const bool before = vm()->devices()->view(m_keyB).trusted;
    click(item(QStringLiteral("cardTrustButton"), card()));
    QTRY_COMPARE_WITH_TIMEOUT(vm()->devices()->view(m_keyB).trusted, !before, 30000);
    screenshot(QStringLiteral("trusted"));
  }

  // A long press selects the peer; Delete asks, then untrusts it.
  void longPressAndDelete() {
    // On the name: the middle of the card holds its buttons.
    QQuickItem* surface = item(QStringLiteral("cardName"), card());
    QVERIFY(surface);
    const QPoint at = centreOf(surface);  // the card is replaced once selected
    QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, at);
    // The mode begins while the button is still held.
    QTRY_VERIFY(vm()->multiSelectMode());
    QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier, at);
    QTRY_VERIFY(vm()->multiSelectMode());
    QCOMPARE(vm()->selection(), QStringList{m_keyB});
    screenshot(QStringLiteral("selecting"));
    click(item(QStringLiteral("multiDeleteButton")));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("deleteDevicesConfirm")), 30000);
    screenshot(QStringLiteral("delete-dialog"));
    click(anywhere(QStringLiteral("deleteDevicesConfirm")));
    NoteQueue* notes = app().navigator()->notes();
    QTRY_VERIFY_WITH_TIMEOUT(notes->showing() && notes->text() == L("Deleted 1", "已删除 1 台"), 30000);
    QVERIFY(!vm()->multiSelectMode());
  }

  // The daemon goes away: the own card leaves green and comes back once
  // the daemon was started again. The shell's periodic check may start
  // it again before the next health check notices; then the card shows
  // the new daemon (another start time) without having left green.
  void theOwnCardFollowsTheDaemon() {
    QTRY_COMPARE_WITH_TIMEOUT(vm()->healthStatus(), int(DaemonHealthStatus::Online), 30000);
    auto startedAt = [this] {
      return stores().daemonHealth().state().startedAtMs.value_or(-1);
    };
    const qint64 before = startedAt();
    bool leftGreen = false;
    const auto watch = connect(vm(), &DevicesViewModel::healthChanged, this, [&] {
      if (vm()->healthStatus() != int(DaemonHealthStatus::Online) && !leftGreen) {
        leftGreen = true;
        QTimer::singleShot(0, this, [this] { screenshot(QStringLiteral("daemon-gone")); });
      }
    });
    apiA("POST", QStringLiteral("/shutdown"));
    QTRY_VERIFY_WITH_TIMEOUT(leftGreen || startedAt() != before, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(vm()->healthStatus(), int(DaemonHealthStatus::Online), 90000);
    QTRY_VERIFY_WITH_TIMEOUT(startedAt() != before, 30000);
    disconnect(watch);
    qInfo() << "own card left green:" << leftGreen;
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("selfCard")), 30000);
  }
};

QTEST_MAIN(DevicesE2E)
#include "devices_e2e.moc"
