// The devices tab end to end: the application root the program entry
// builds (AppStores and DrovelApp, the real QML) in a real window on an
// Xvfb display, inside side a of a namespace pair made by run.py, with the
// real drovel-daemon started by the window. A second daemon ("Beta") runs
// in side b; this program starts it after the empty state was seen and
// drives both daemons' APIs (127.0.0.1 of each side). The cable is slowed
// to about 50 Mbit/s, so a 32 MiB send lasts seconds. Screenshots in the
// light and the dark look go to $DROVEL_SCREENSHOT_DIR. This program is a
// test entry point only.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QTest>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <functional>
#include <memory>
#include <thread>

#include "app.h"
#include "navigation/navigator.h"
#include "pages/devices/devices_view_model.h"
#include "testsupport/await.h"
#include "bridge/daemon_files.h"
#include "testsupport/test_waits.h"
#include "testsupport/ns_request.h"
#include "testsupport/quick_items.h"
#include "testsupport/window_shots.h"
#include "theme/app_theme.h"
#include "utils/json.h"

Q_IMPORT_QML_PLUGIN(DrovelPlugin)

using namespace drovel::app;
using drovel::app::testing::await;
using drovel::app::testing::nsRequest;
using namespace std::chrono_literals;

using drovel::app::testing::findInWindow;
using drovel::app::testing::findItem;
using drovel::app::testing::screenshotBothLooks;
using drovel::app::testing::shownOnScreen;
using drovel::app::testing::centreOf;
using drovel::app::testing::recordQmlWarnings;
using drovel::app::testing::g_qmlWarnings;
using drovel::app::testing::g_previousHandler;

namespace {

QString env(const char* name) { return qEnvironmentVariable(name); }

void writeRandomFile(const QString& path, qsizetype size) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  QByteArray block(1 << 20, Qt::Uninitialized);
  for (qsizetype done = 0; done < size; done += block.size()) {
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
    f.write(block.constData(), std::min<qsizetype>(block.size(), size - done));
  }
}

}  // namespace

class DevicesE2E : public QObject {
  Q_OBJECT

  std::unique_ptr<AppStores> m_stores;
  std::unique_ptr<DrovelApp> m_app;
  QQuickWindow* m_window = nullptr;
  QString m_shots;
  bool m_zh = false;
  QString m_root;
  QString m_work;
  QString m_downloadsA;
  QString m_nsA, m_nsB, m_ipA, m_ipB;
  QProcess m_beta;
  int m_portB = 0;
  QByteArray m_tokenB;  // Beta's API secret
  QString m_keyB;

  DevicesViewModel* vm() { return m_app->devices(); }
  int portA() { return m_stores->daemonManager().port(); }
  // The text in the pass's language.
  QString L(const char* en, const char* zh) const { return QString::fromUtf8(m_zh ? zh : en); }

  QQuickItem* item(const QString& name, QQuickItem* under = nullptr) {
    return findItem(under ? under : m_window->contentItem(), name);
  }
  QQuickItem* anywhere(const QString& name) { return findInWindow(m_window, name); }
  bool shown(const QString& name, QQuickItem* under = nullptr) {
    QQuickItem* i = under ? findItem(under, name) : anywhere(name);
    return i && shownOnScreen(i);
  }
  void click(QQuickItem* target) {
    QVERIFY(target);
    QVERIFY2(shownOnScreen(target), qPrintable(target->objectName() + " is not shown"));
    QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, centreOf(target));
  }
  QQuickItem* card() { return item(QStringLiteral("deviceCard_") + m_keyB); }

  // One picture in each look; the look of the pass is restored after.
  void screenshot(const QString& name) {
    QVERIFY(screenshotBothLooks(m_window, m_stores->settings(), m_shots, QStringLiteral("devices-") + name,
                                m_zh ? QStringLiteral("zh") : QStringLiteral("en")));
  }

  std::pair<int, Json> apiA(const char* method, const QString& path, const Json& body = Json()) {
    return nsRequest(m_nsA, portA(), method, path, body, m_stores->daemonManager().apiToken());
  }
  std::pair<int, Json> apiB(const char* method, const QString& path, const Json& body = Json()) {
    return nsRequest(m_nsB, m_portB, method, path, body, m_tokenB);
  }

  void startBeta() {
    const QString dir = QDir(m_root).filePath(QStringLiteral("beta"));
    QVERIFY(QDir().mkpath(dir + QStringLiteral("/tmp")));
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const QString& k : e.keys())
      if (k.startsWith(QLatin1String("DROVEL_"))) e.remove(k);
    e.insert(QStringLiteral("HOME"), dir);
    e.insert(QStringLiteral("TMPDIR"), dir + QStringLiteral("/tmp"));
    e.insert(QStringLiteral("DROVEL_APP_DATA_DIR"), dir + QStringLiteral("/app"));
    e.insert(QStringLiteral("DROVEL_DOWNLOAD_DIR"), dir + QStringLiteral("/downloads"));
    e.insert(QStringLiteral("DROVEL_PORT_FILE"), dir + QStringLiteral("/port"));
    e.insert(QStringLiteral("DROVEL_DEVICE_NAME"), QStringLiteral("Beta"));
    e.insert(QStringLiteral("DROVEL_RECEIVE_CONFIRM"), QStringLiteral("0"));
    m_beta.setProcessEnvironment(e);
    m_beta.setStandardOutputFile(QDir(m_root).filePath(QStringLiteral("beta.log")));
    m_beta.setProcessChannelMode(QProcess::MergedChannels);
    m_beta.start(env("DROVEL_E2E_NETNS_PAIR"), {QStringLiteral("exec"), env("DROVEL_E2E_PAIR_ID"),
                                                QStringLiteral("b"), QStringLiteral("--"), env("DROVEL_DAEMON_PATH")});
    QVERIFY(m_beta.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFile(dir + QStringLiteral("/port")).size() > 0, 30000);
    m_portB = drovel::app::daemon_files::readPortFile(dir + QStringLiteral("/port")).value_or(0);
    QVERIFY(m_portB > 0);
    // Written before the port file.
    m_tokenB = drovel::app::daemon_files::readApiToken(dir + QStringLiteral("/app/api_token")).value_or(QByteArray());
    QVERIFY(!m_tokenB.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(apiB("GET", QStringLiteral("/healthz")).first, 200, 30000);
    const auto self = apiB("GET", QStringLiteral("/self"));
    m_keyB = fromStd(self.second["DeviceID"].get<std::string>());
    QVERIFY(!m_keyB.isEmpty());
  }

 private slots:
  void initTestCase() {
    g_previousHandler = qInstallMessageHandler(recordQmlWarnings);
    m_shots = env("DROVEL_SCREENSHOT_DIR");
    QVERIFY(QDir().mkpath(m_shots));
    m_zh = env("DROVEL_E2E_LOCALE") == QLatin1String("zh");
    m_root = env("DROVEL_E2E_ROOT");
    m_nsA = env("DROVEL_E2E_NS_A");
    m_nsB = env("DROVEL_E2E_NS_B");
    m_ipA = env("DROVEL_E2E_IP_A");
    m_ipB = env("DROVEL_E2E_IP_B");
    QVERIFY(!m_root.isEmpty() && !m_nsB.isEmpty());
    m_work = QDir(m_root).filePath(QStringLiteral("work"));
    m_downloadsA = QDir(m_root).filePath(QStringLiteral("alpha-downloads"));
    QVERIFY(QDir().mkpath(m_work) && QDir().mkpath(m_downloadsA));

    // The daemon is started with the stored settings: they are stored
    // first, by a set of stores made only for that.
    auto makeStores = [] {
      AppStores::Options stores;
      stores.daemon = DaemonManagerConfig::fromEnvironment();
      return std::make_unique<AppStores>(std::move(stores));
    };
    {
      auto first = makeStores();
      SettingsNotifier& settings = first->settings();
      settings.setReceiveConfirm(false);
      settings.setDownloadDir(m_downloadsA);
      settings.setCustomDeviceName(QStringLiteral("Alpha"));
      settings.setThemeMode(ThemeMode::Light);
      settings.setLocale(m_zh ? QStringLiteral("zh") : QStringLiteral("en"));
    }
    m_stores = makeStores();
    QVERIFY(!m_stores->settings().receiveConfirm());

    DrovelApp::Options options;
    options.uiLanguages = [] { return QStringList{QStringLiteral("en-US")}; };
    m_app = std::make_unique<DrovelApp>(*m_stores, std::move(options));
    QVERIFY(m_app->load());
    m_window = m_app->window();
    QVERIFY(m_window);
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    m_window->resize(1024, 760);
    QTRY_COMPARE(m_window->contentItem()->width(), qreal(1024));
  }

  // A step that failed leaves no dialog or sheet over the next one.
  void cleanup() {
    while (NavHandle* h = m_app ? m_app->navigator()->topPopup() : nullptr) {
      QPointer<NavHandle> p(h);
      h->close();
      QTRY_VERIFY(!p || !p->isOpen());
    }
    if (m_app && m_app->devices()->multiSelectMode()) m_app->devices()->exitMultiSelect();
  }

  void cleanupTestCase() {
    if (m_stores) await(m_stores->daemonManager().stop());
    m_app.reset();
    m_stores.reset();
    if (m_beta.state() != QProcess::NotRunning) {
      m_beta.terminate();
      if (!m_beta.waitForFinished(5000)) m_beta.kill();
    }
    qInstallMessageHandler(g_previousHandler);
    QVERIFY2(g_qmlWarnings.isEmpty(), qPrintable(g_qmlWarnings.join(QLatin1Char('\n'))));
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
    startBeta();
    QTRY_VERIFY_WITH_TIMEOUT(card() && shownOnScreen(card()), 45000);
    QVERIFY(!shown(QStringLiteral("devicesEmptyState")));
    QCOMPARE(item(QStringLiteral("cardName"), card())->property("text").toString(), QStringLiteral("Beta"));
    screenshot(QStringLiteral("peer"));
  }

  // A 32 MiB send started through A's API: label, bar and speed on the
  // card; the file list; pause with its spinner, resume, completion.
  void aSendShowsOnTheCard() {
    const QString file = QDir(m_work).filePath(QStringLiteral("big.bin"));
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
      QPointer<NavHandle> sheet = m_app->navigator()->topPopup();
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
    const QString received = QDir(m_root).filePath(QStringLiteral("beta/downloads/big.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(received).size(), qint64(32 << 20), 30000);
  }

  // A zip from B completes while its file list is open; its row then
  // offers the archive actions, and Extract gives the note and the files.
  void aReceivedZipIsExtractedFromTheSheet() {
    const QString src = QDir(m_work).filePath(QStringLiteral("zipsrc"));
    writeRandomFile(src + QStringLiteral("/one.bin"), 24 << 20);
    writeRandomFile(src + QStringLiteral("/two.bin"), 1024);
    writeRandomFile(src + QStringLiteral("/three.bin"), 2048);
    const QString zip = QDir(m_work).filePath(QStringLiteral("photos.zip"));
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
          if (m_app->navigator()->topPopup() != nullptr) return true;
          if (shown(QStringLiteral("cardViewDetailsButton"), card())) {
            QTest::qWait(200);
            if (m_app->navigator()->topPopup() == nullptr) click(item(QStringLiteral("cardViewDetailsButton"), card()));
          }
          return false;
        }(),
        30000);
    QPointer<NavHandle> sheet = m_app->navigator()->topPopup();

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
    NoteQueue* notes = m_app->navigator()->notes();
    QTRY_VERIFY_WITH_TIMEOUT(notes->showing(), 30000);
    QCOMPARE(notes->text(), L("Extracted 3 files", "已解压 3 个文件"));
    screenshot(QStringLiteral("extracted"));
    QStringList found;
    for (QDirIterator it(m_downloadsA, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
      const QString p = it.next();
      if (QFileInfo(p).dir() != QDir(m_downloadsA)) found << QFileInfo(p).fileName();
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
    QTest::mousePress(m_window, Qt::LeftButton, Qt::NoModifier, at);
    // The mode begins while the button is still held.
    QTRY_VERIFY(vm()->multiSelectMode());
    QTest::mouseRelease(m_window, Qt::LeftButton, Qt::NoModifier, at);
    QTRY_VERIFY(vm()->multiSelectMode());
    QCOMPARE(vm()->selection(), QStringList{m_keyB});
    screenshot(QStringLiteral("selecting"));
    click(item(QStringLiteral("multiDeleteButton")));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("deleteDevicesConfirm")), 30000);
    screenshot(QStringLiteral("delete-dialog"));
    click(anywhere(QStringLiteral("deleteDevicesConfirm")));
    NoteQueue* notes = m_app->navigator()->notes();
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
      return m_stores->daemonHealth().state().startedAtMs.value_or(-1);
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
