// The devices tab end to end: the application root the program entry
// builds (AppStores and DrovelApp, the real QML) in a real window on an
// Xvfb display, inside side a of a namespace pair made by run.py, with the
// real drovel-daemon started by the window. A second daemon ("Beta") runs
// in side b; this program starts it after the empty state was seen and
// drives both daemons' APIs (127.0.0.1 of each side). The cable is slowed
// to about 50 Mbit/s, so a 64 MiB send lasts about ten seconds. Screenshots
// in the light and the dark look go to $DROVEL_SCREENSHOT_DIR. This program
// is a test entry point only.
#include <unistd.h>

#include <csignal>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <functional>

#include "app.h"
#include "bridge/daemon_files.h"
#include "navigation/navigator.h"
#include "pages/devices/devices_view_model.h"
#include "testsupport/await.h"
#include "testsupport/quick_items.h"
#include "testsupport/test_waits.h"
#include "testsupport/window_e2e.h"
#include "theme/app_theme.h"
#include "utils/json.h"

Q_IMPORT_QML_PLUGIN(DrovelPlugin)

using namespace drovel::app;
using namespace std::chrono_literals;

using drovel::app::testing::await;
using drovel::app::testing::centreOf;
using drovel::app::testing::shownOnScreen;
using drovel::app::testing::writeRandomFile;

namespace {

QString linkOf(const QString& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.toLocal8Bit().constData(), buf, sizeof buf - 1);
  return n > 0 ? QString::fromLocal8Bit(buf, n) : QString();
}

// The state letter of /proc/<pid>/stat ('T' stopped); 0 when it is gone.
char processState(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray stat = f.readAll();
  const qsizetype close = stat.lastIndexOf(')');
  return close >= 0 && close + 2 < stat.size() ? stat.at(close + 2) : 0;
}

// The drovel-daemon processes in this program's network namespace.
QList<qint64> daemonsHere() {
  const QString exe = QFileInfo(qEnvironmentVariable("DROVEL_DAEMON_PATH")).canonicalFilePath();
  const QString net = linkOf(QStringLiteral("/proc/self/ns/net"));
  QList<qint64> pids;
  for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const qint64 pid = name.toLongLong(&number);
    if (!number) continue;
    const QString dir = QStringLiteral("/proc/") + name;
    if (linkOf(dir + QStringLiteral("/exe")) == exe && linkOf(dir + QStringLiteral("/ns/net")) == net) pids << pid;
  }
  return pids;
}

}  // namespace

class DevicesE2E : public drovel::app::testing::WindowE2E {
  Q_OBJECT

  DevicesViewModel* vm() { return app().devices(); }
  QQuickItem* card() { return item(QStringLiteral("deviceCard_") + m_keyB); }

  // A manager of an earlier run of the app, whose daemon the window adopts.
  QtHttpClient m_earlierHttp;
  QtProcessLauncher m_earlierLauncher;
  std::unique_ptr<DaemonManager> m_earlier;
  qint64 m_hung = 0;  // the daemon stopped with SIGSTOP; killed at the end if it is left

 private slots:
  void initTestCase() {
    // Stored dark: the first frame must be dark, never the light look
    // blending to dark.
    setUpWindow(QStringLiteral("devices"), [](SettingsNotifier& settings) {
      settings.setReceiveConfirm(false);
      settings.setThemeMode(ThemeMode::Dark);
    });
    QVERIFY(!stores().settings().receiveConfirm());
    const QColor dark = ThemeColors::darkTheme().pageBackground;
    QCOMPARE(m_backgroundAtLoad, dark);  // before any frame
    {
      // Beside the cards, right of the list: the page's own background.
      const QImage first = window()->grabWindow();
      const QColor at = first.pixelColor(first.width() - 4, first.height() / 2);
      QVERIFY2(qAbs(at.red() - dark.red()) <= 2 && qAbs(at.blue() - dark.blue()) <= 2, qPrintable(at.name()));
      const QString lang = m_zh ? QStringLiteral("zh") : QStringLiteral("en");
      first.save(QDir(qEnvironmentVariable("DROVEL_SCREENSHOT_DIR"))
                     .filePath(QStringLiteral("devices-first-frame-dark-%1.png").arg(lang)));
    }
    stores().settings().setThemeMode(ThemeMode::Light);
    // Nothing waited for the desktop bus before the first frame: the
    // notifications are set up only after it (this program runs without a
    // session bus: the set-up fails, late).
    QCOMPARE(m_notificationErrorAtLoad, QString());
    QTRY_VERIFY(!stores().notifications().lastError().isEmpty() || stores().notifications().initialized());
  }

  // A step that failed leaves no dialog or sheet over the next one.
  void cleanup() {
    closePopups();
    if (vm()->multiSelectMode()) vm()->exitMultiSelect();
  }

  void cleanupTestCase() {
    if (m_hung > 0 && processState(m_hung) != 0) ::kill(static_cast<pid_t>(m_hung), SIGKILL);
    m_earlier.reset();
    tearDownWindow();
  }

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

  // Pull to refresh with the pointer: a short pull shows nothing and
  // refreshes nothing; a long one shows the indicator from the distance
  // that refreshes, and keeps it until the refresh has ended.
  void pullToRefresh() {
    QTRY_VERIFY(!vm()->refreshing());
    QSignalSpy refreshing(vm(), &DevicesViewModel::refreshingChanged);
    const QPoint from = centreOf(item(QStringLiteral("listHeaderText")));
    auto pull = [&](int distance, bool screenshotWhileHeld) {
      QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, from);
      for (int dy = 8; dy <= distance; dy += 8) QTest::mouseMove(window(), from + QPoint(0, dy), 16);
      const bool shownWhileHeld = vm()->pullIndicator();
      if (screenshotWhileHeld) screenshot(QStringLiteral("pull-held"));
      QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier, from + QPoint(0, distance), 16);
      return shownWhileHeld;
    };
    QVERIFY(!pull(40, false));
    QVERIFY(!vm()->pullIndicator());
    QTest::qWait(500);
    QCOMPARE(refreshing.count(), 0);

    QVERIFY(pull(240, true));
    QVERIFY(vm()->refreshing());
    QVERIFY(shown(QStringLiteral("pullIndicator")));
    screenshot(QStringLiteral("pull-refreshing"));
    QTRY_VERIFY(!vm()->refreshing());
    QVERIFY(!vm()->pullIndicator());
    QVERIFY(!shown(QStringLiteral("pullIndicator")));
  }

  // A 64 MiB send (long enough for the pictures taken on its way) started
  // through A's API: label, bar and speed on the card; the file list; pause
  // with its spinner, resume, completion.
  void aSendShowsOnTheCard() {
    const QString file = QDir(work()).filePath(QStringLiteral("big.bin"));
    writeRandomFile(file, 64 << 20);
    const auto started = apiA("POST", QStringLiteral("/tasks/send-local"),
                              Json{{"target", toStd(m_ipB + QStringLiteral(":53317"))}, {"paths", {toStd(file)}}});
    QCOMPARE(started.first, 200);

    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("cardProgress"), card()), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(vm()->devices()->view(m_keyB).progressValue > 0.02, 30000);
    const DeviceCardView v = vm()->devices()->view(m_keyB);
    QVERIFY2(v.progressLabel.contains(QLatin1String("/s")), qPrintable(v.progressLabel));
    QVERIFY2(v.progressLabel.contains(QLatin1String("67.1 MB")), qPrintable(v.progressLabel));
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
    // The screenshots switch the look back and forth, and the card is laid
    // out again after each: on a loaded machine the button comes back a
    // moment later.
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("cardResumeButton"), card()), 30000);
    click(item(QStringLiteral("cardResumeButton"), card()));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("cardPauseButton"), card()), 30000);

    QTRY_VERIFY_WITH_TIMEOUT(!shown(QStringLiteral("cardProgress"), card()), 60000);
    const QString received = QDir(root()).filePath(QStringLiteral("beta/downloads/big.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(received).size(), qint64(64 << 20), 30000);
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
    // The receive's own note ("Received") may still show before it.
    QTRY_COMPARE_WITH_TIMEOUT(notes->showing() ? notes->text() : QString(), L("Extracted 3 files", "已解压 3 个文件"),
                              30000);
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

  // A double click on Cancel: the first click ends the transfer and the
  // action row moves up under the pointer, the second must not untrust
  // (or trust) the peer.
  void doubleClickOnCancelLeavesTrustAlone() {
    const QString file = QDir(work()).filePath(QStringLiteral("cancelled.bin"));
    writeRandomFile(file, 96 << 20);
    const bool trusted = vm()->devices()->view(m_keyB).trusted;
    const auto started = apiA("POST", QStringLiteral("/tasks/send-local"),
                              Json{{"target", toStd(m_ipB + QStringLiteral(":53317"))}, {"paths", {toStd(file)}}});
    QCOMPARE(started.first, 200);
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("cardCancelButton"), card()), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(vm()->devices()->view(m_keyB).progressValue > 0.01, 30000);
    // Narrow and wide, while it runs: the progress text wraps instead of
    // losing the total and the speed.
    for (int width : {360, 400, 1280}) {
      window()->resize(width, 760);
      QTRY_COMPARE(window()->contentItem()->width(), qreal(width));
      QQuickItem* label = item(QStringLiteral("cardProgressLabel"), card());
      QVERIFY(label);
      QTRY_VERIFY(label->property("text").toString().contains(QLatin1String("/s")));
      QVERIFY2(!label->property("truncated").toBool(), qPrintable(label->property("text").toString()));
      QVERIFY(label->height() >= label->property("contentHeight").toReal() - 1);
      if (width == 400) QVERIFY2(label->property("lineCount").toInt() >= 2, qPrintable(label->property("text").toString()));
      screenshot(QStringLiteral("sending-%1px").arg(width));
    }
    window()->resize(1024, 760);
    QTRY_COMPARE(window()->contentItem()->width(), qreal(1024));

    QQuickItem* cancel = item(QStringLiteral("cardCancelButton"), card());
    const QPoint at = centreOf(cancel);
    const QRectF trustBefore = item(QStringLiteral("cardTrustButton"), card())->mapRectToScene(
        QRectF(0, 0, 40, 40));
    auto trustRect = [this] {
      return item(QStringLiteral("cardTrustButton"), card())->mapRectToScene(QRectF(0, 0, 40, 40));
    };
    QElapsedTimer between;
    between.start();
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, at);
    // The block goes and the row moves up: the second click of the double
    // click comes as soon as the toggle is under the pointer.
    QTRY_VERIFY_WITH_TIMEOUT(trustRect().contains(at), 30000);
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, at);
    qInfo() << "trust toggle before" << trustBefore << "after" << trustRect() << "cancel at" << at
            << "second click after" << between.elapsed() << "ms";
    QTRY_VERIFY_WITH_TIMEOUT(!shown(QStringLiteral("cardProgress"), card()), 30000);
    screenshot(QStringLiteral("after-cancel"));
    QTest::qWait(3000);  // a request would have shown by now
    QCOMPARE(vm()->devices()->view(m_keyB).trusted, trusted);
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
    // The peer's dot once the own daemon stopped answering: nothing is
    // known of it then ("" = not listed).
    QString peerDot;
    const auto watch = connect(vm(), &DevicesViewModel::healthChanged, this, [&] {
      if (vm()->healthStatus() != int(DaemonHealthStatus::Online) && !leftGreen) {
        leftGreen = true;
        if (vm()->devices()->indexOf(m_keyB) >= 0) peerDot = vm()->devices()->view(m_keyB).dotTone;
        QTimer::singleShot(0, this, [this] { screenshot(QStringLiteral("daemon-gone")); });
      }
    });
    apiA("POST", QStringLiteral("/shutdown"));
    QTRY_VERIFY_WITH_TIMEOUT(leftGreen || startedAt() != before, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(vm()->healthStatus(), int(DaemonHealthStatus::Online), 90000);
    QTRY_VERIFY_WITH_TIMEOUT(startedAt() != before, 30000);
    disconnect(watch);
    qInfo() << "own card left green:" << leftGreen << "the peer's dot then:" << peerDot;
    if (leftGreen && !peerDot.isEmpty()) QCOMPARE(peerDot, QStringLiteral("neutral"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("selfCard")), 30000);
  }

  // A daemon the window adopted hangs (SIGSTOP). The health check ends it
  // through its process id before it starts another: afterwards exactly
  // one daemon runs, answers on the window's port (healthy only once its
  // transfer port listens) and carries the window's event stream.
  void aHungAdoptedDaemonIsReplaced() {
    DaemonManager& manager = stores().daemonManager();
    await(manager.stop());
    QTRY_VERIFY(daemonsHere().isEmpty());
    m_earlier = std::make_unique<DaemonManager>(daemonSettingsOf(stores().settings().value()), stores().scheduler(),
                                                m_earlierHttp, m_earlierLauncher, DaemonManagerConfig::fromEnvironment());
    await(m_earlier->start());
    QCOMPARE(m_earlier->status(), DaemonManager::Status::Running);
    const qint64 hung = m_earlier->child()->pid();
    await(manager.start());
    QCOMPARE(manager.status(), DaemonManager::Status::Running);
    QVERIFY(!manager.child());  // adopted
    QTRY_VERIFY_WITH_TIMEOUT(stores().stream().connected(), 30000);
    const int port = manager.port();
    qInfo() << "adopted" << hung << "on" << port << "daemons here" << daemonsHere();
    QCOMPARE(daemonsHere(), QList<qint64>{hung});

    m_hung = hung;
    QVERIFY(::kill(static_cast<pid_t>(hung), SIGSTOP) == 0);
    QTRY_VERIFY(processState(hung) == 'T');
    await(manager.ensureRunning());
    qInfo() << "after the check: port" << manager.port() << "child" << (manager.child() ? manager.child()->pid() : 0)
            << "daemons here" << daemonsHere();
    QCOMPARE(manager.status(), DaemonManager::Status::Running);
    QVERIFY(manager.child());
    const qint64 replacement = manager.child()->pid();
    QVERIFY(replacement != hung);
    QTRY_VERIFY_WITH_TIMEOUT(!m_earlier->child(), 30000);  // the hung one has ended
    QTRY_COMPARE_WITH_TIMEOUT(daemonsHere(), QList<qint64>{replacement}, 30000);
    QCOMPARE(manager.port(), port);
    const auto file = drovel::app::daemon_files::readPortFileInfo(manager.config().portFile);
    QVERIFY(file && file->port == port && file->pid == replacement);
    QCOMPARE(apiA("GET", QStringLiteral("/healthz")).first, 200);
    QTRY_VERIFY_WITH_TIMEOUT(stores().stream().connected(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(vm()->healthStatus(), int(DaemonHealthStatus::Online), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("selfCard")), 30000);
  }
};

QTEST_MAIN(DevicesE2E)
#include "devices_e2e.moc"
