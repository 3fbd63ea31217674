/*
 * Tests the main shell's state and the start of the application's stores, with no window in
 * either. The shell tests count calls to plain lambdas and move a virtual clock by hand, so
 * eight-second periods pass without waiting. The stores test writes a preference file, runs a fake
 * daemon configured to match it, builds the stores on both, then starts the manager before sending
 * requests through the bridge. The requests the fake daemon recorded show what the manager and
 * bridge really did.
 */
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "testsupport/test_main.h"
#include "app.h"
#include "testsupport/await.h"
#include "testsupport/fake_daemon_process.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace std::chrono_literals;

namespace {

// Fails its set-up with a fixed text, which the stores test later expects to find in the service's
// lastError().
class FailingNotifications : public NotificationBackend {
 public:
  QCoro::Task<bool> setUp(QString* error) override {
    *error = QStringLiteral("no notification server here");
    // The co_return also makes this body a coroutine, so it can return a Task although it awaits
    // nothing.
    co_return false;
  }
};

}  // namespace

class MainShellStateTest : public QObject {
  Q_OBJECT

 private slots:
  void tabIndexStaysInRange() {
    VirtualScheduler clock;
    MainShellState state({}, clock);
    QCOMPARE(state.tabIndex(), 0);
    QSignalSpy changed(&state, &MainShellState::tabIndexChanged);
    // Only this call emits: the second 2 equals the current tab, 3 is not below kTabCount, and -1
    // is negative, so all three return early.
    state.setTabIndex(2);
    state.setTabIndex(2);
    state.setTabIndex(3);
    state.setTabIndex(-1);
    QCOMPARE(state.tabIndex(), 2);
    QCOMPARE(changed.count(), 1);
  }

  // Becoming active again after having been active is a resume; the first
  // activation at start is not.
  void resumeAsksWhetherTheDaemonRuns_data() {
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<int>("checks");
    const int active = Qt::ApplicationActive, inactive = Qt::ApplicationInactive,
              hidden = Qt::ApplicationHidden, suspended = Qt::ApplicationSuspended;
    QTest::newRow("start") << QList<int>{inactive, active} << 0;
    QTest::newRow("focus lost and back") << QList<int>{active, inactive, active} << 1;
    // Only the state just before the return counts: active follows inactive here, so passing
    // through two states still gives one resume.
    QTest::newRow("hidden then back") << QList<int>{active, hidden, inactive, active} << 1;
    QTest::newRow("suspended then back") << QList<int>{active, suspended, active} << 1;
    QTest::newRow("twice") << QList<int>{active, inactive, active, inactive, active} << 2;
    QTest::newRow("active repeated") << QList<int>{active, active} << 0;
    QTest::newRow("left, not back") << QList<int>{active, inactive} << 0;
  }

  void resumeAsksWhetherTheDaemonRuns() {
    QFETCH(QList<int>, states);
    QFETCH(int, checks);
    VirtualScheduler clock;
    int ensured = 0, started = 0;
    // The third hook, resumed, stays empty, so a resume falls back to ensureRunning and can be
    // counted there. Nothing calls attach, so started has to stay 0.
    MainShellState state({[&] { ++started; }, [&] { ++ensured; }}, clock);
    for (int s : states) state.onApplicationStateChanged(Qt::ApplicationState(s));
    QCOMPARE(ensured, checks);
    QCOMPARE(started, 0);
  }

  // The periodic check runs every 8 s, and stops with the shell.
  void checksEveryEightSeconds() {
    VirtualScheduler clock;
    int ensured = 0, started = 0;
    auto state = std::make_unique<MainShellState>(
        MainShellState::DaemonHooks{[&] { ++started; }, [&] { ++ensured; }}, clock);
    state->startPeriodicCheck();
    clock.advance(7999ms);
    QCOMPARE(ensured, 0);
    clock.advance(1ms);
    QCOMPARE(ensured, 1);
    // The clock goes from 8 s to 24 s, passing the ticks at 16 s and 24 s: 1 + 2 = 3.
    clock.advance(16s);
    QCOMPARE(ensured, 3);
    // Starting it again starts the period afresh, with one timer.
    clock.advance(4s);
    // The restart comes at 28 s. A leftover first timer would fire at 32 s, within the next 7 s,
    // and make the count 4 too early; the new one fires at 36 s.
    state->startPeriodicCheck();
    clock.advance(7s);
    QCOMPARE(ensured, 3);
    clock.advance(1s);
    QCOMPARE(ensured, 4);
    QCOMPARE(started, 0);
    // The destructor cancels the timer. Otherwise its callback would run on a destroyed shell.
    state.reset();
    clock.advance(60s);
    QCOMPARE(ensured, 4);
    QCOMPARE(clock.pendingTimers(), size_t(0));
  }

  // The stores start from the stored settings: the daemon manager adopts a
  // daemon that runs with them (no /shutdown, no child of its own), and
  // neither a missing libmpv nor a failed notification set-up stops the
  // start.
  void storesStartFromTheStoredSettings() {
    // Declared first, so destroyed last: the folder still exists while the stores, whose history
    // file lies beside the preference file, are torn down.
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("app.ini"));
    const QString downloads = dir.filePath(QStringLiteral("Incoming Files"));
    {
      PreferenceStore store(ini);
      SettingsNotifier settings(store);
      settings.setDownloadDir(downloads);
      settings.setReceiveConfirm(false);
      settings.setIntegrityCheckEnabled(true);
      settings.setCustomDeviceName(QStringLiteral("Desk"));
      settings.setConflictStrategy(QStringLiteral("skip"));
    }
    FakeDaemonProcess daemon(Json::object(), {
                                                 {"DROVEL_DOWNLOAD_DIR", downloads},
                                                 {"DROVEL_RECEIVE_CONFIRM", "false"},
                                                 {"DROVEL_FILE_HASH_ENABLE", "true"},
                                                 {"DROVEL_DEVICE_NAME", "Desk"},
                                                 {"DROVEL_CONFLICT_STRATEGY", "skip"},
                                                 {"DROVEL_TLS_ENABLE", "true"},
                                             });
    QVERIFY(daemon.start());

    AppStores::Options options;
    options.preferencesPath = ini;
    DaemonManagerConfig config;
    config.daemonPath = FakeDaemonProcess::scriptPath();
    config.portFile = dir.filePath(QStringLiteral("drovel-daemon.port"));
    config.logDir = dir.filePath(QStringLiteral("logs"));
    config.apiTokenFile = daemon.apiTokenFile();
    // Nothing in this test writes the port file, so the running daemon's port is handed over here.
    config.initialPort = daemon.port();
    options.daemon = config;
    options.notifications = std::make_unique<FailingNotifications>();
    options.videoLibrary = QStringLiteral("drovel-no-such-mpv");
    // Must precede the constructor, which initializes the video backend. QTest also fails the test
    // if the expected warning never arrives.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^video previews disabled: "));
    AppStores stores(std::move(options));

    QVERIFY(!stores.video().available());
    // The notifications wait for the first frame: nothing asked them yet.
    QVERIFY(!stores.notifications().initialized());
    QCOMPARE(stores.notifications().lastError(), QString());
    stores.startNotifications();
    // The set-up is not waited for, so the comparison is retried while events are processed.
    QTRY_COMPARE(stores.notifications().lastError(), QStringLiteral("no notification server here"));
    QVERIFY(stores.settings().loaded());
    QCOMPARE(stores.settings().downloadDir(), downloads);

    await(stores.daemonManager().start());
    QCOMPARE(stores.daemonManager().status(), DaemonManager::Status::Running);
    QCOMPARE(stores.daemonManager().port(), daemon.port());
    // No child means the manager launched no process and took over the running daemon.
    QVERIFY(!stores.daemonManager().child());
    QStringList asked;
    for (const Json& r : daemon.requests()) asked << QString::fromStdString(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    QVERIFY2(asked.contains("GET /config"), qPrintable(asked.join(", ")));
    QVERIFY2(!asked.contains("POST /shutdown"), qPrintable(asked.join(", ")));
    QCOMPARE(stores.daemonManager().apiToken(), daemon.apiToken());
    // Every request but /healthz carries the secret: the manager's, the
    // bridge's and the event stream's.
    await(stores.bridge().getSessions());
    // The requests are read afresh, so the bridge's getSessions is checked too. A missing header
    // reads as an empty string and fails the comparison.
    for (const Json& r : daemon.requests()) {
      if (r["path"] == "/healthz") continue;
      QCOMPARE(QString::fromStdString(r["headers"].value("Authorization", std::string())),
               "Bearer " + QString::fromLatin1(daemon.apiToken()));
    }

    // The bridge follows the manager's port.
    const DaemonHealth health = await(stores.bridge().pingHealth(30s));
    QVERIFY(health.startedAt > 0);
  }
};

// The Q_OBJECT class is defined in this source file, so moc's output has to be included after it.
DROVEL_TEST_MAIN(MainShellStateTest)
#include "app_test.moc"
