// The manager with real processes and real HTTP, the scripted fake daemon
// standing in for drovel-daemon (it only listens on 127.0.0.1): spawn with
// the environment, the log, the port file, and a clean stop.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "testsupport/test_main.h"
#include "bridge/daemon_files.h"
#include "bridge/daemon_manager.h"
#include "testsupport/await.h"
#include "testsupport/fake_daemon_process.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace std::chrono_literals;

class DaemonManagerProcessTest : public QObject {
  Q_OBJECT
 private slots:
  void spawnAndStop() {
    QtScheduler scheduler;
    QtHttpClient client;
    QtProcessLauncher launcher;
    QTemporaryDir dir;
    qputenv("DROVEL_DAEMON_PATH", FakeDaemonProcess::scriptPath().toUtf8());
    DaemonManagerConfig config = DaemonManagerConfig::fromEnvironment();
    QCOMPARE(config.daemonPath, QFileInfo(FakeDaemonProcess::scriptPath()).canonicalFilePath());
    config.initialPort = freeLoopbackPort();
    DaemonSettings settings;
    settings.downloadDir = dir.filePath("in");
    settings.conflictStrategy = "skip";
    // Slow to stop: the manager must wait for it rather than kill it.
    const QString control = dir.filePath("control.json");
    QFile c(control);
    QVERIFY(c.open(QIODevice::WriteOnly));
    c.write(R"({"stopDuration": 1.5})");
    c.close();
    qputenv("DROVEL_FAKE_CONTROL", control.toUtf8());
    // The daemon's secret: written at its start, wanted on every route.
    qputenv("DROVEL_APP_DATA_DIR", dir.filePath("app").toUtf8());
    qputenv("DROVEL_FAKE_REQUIRE_TOKEN", "1");
    config.apiTokenFile = dir.filePath("app/api_token");

    DaemonManager m(settings, scheduler, client, launcher, config);
    await(m.start());
    QCOMPARE(m.status(), DaemonManager::Status::Running);
    QCOMPARE(m.port(), config.initialPort);
    QCOMPARE(daemon_files::readPortFile(config.portFile), std::optional<int>(config.initialPort));
    QVERIFY(m.child());
    QCOMPARE(daemon_files::readPortFileInfo(config.portFile)->pid, std::optional<qint64>(m.child()->pid()));
    QCOMPARE(m.apiToken(), daemon_files::readApiToken(config.apiTokenFile).value_or("none"));
    QFile log(config.logDir + "/drovel-daemon.log");
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll(), QByteArray("fake daemon listening on ") + QByteArray::number(config.initialPort) + "\n");

    // A second manager with the same settings adopts it.
    DaemonManager second(settings, scheduler, client, launcher, config);
    await(second.start());
    QCOMPARE(second.status(), DaemonManager::Status::Running);
    QVERIFY(!second.child());

    QSignalSpy exited(m.child(), &ChildProcess::exited);
    await(m.stop());
    QCOMPARE(m.status(), DaemonManager::Status::Stopped);
    QCOMPARE(exited.count(), 1);
    QCOMPARE(exited.at(0).at(0).toInt(), 0);
    qunsetenv("DROVEL_FAKE_CONTROL");
    qunsetenv("DROVEL_APP_DATA_DIR");
    qunsetenv("DROVEL_FAKE_REQUIRE_TOKEN");
  }
};

DROVEL_TEST_GUILESS_MAIN(DaemonManagerProcessTest)
#include "daemon_manager_process_test.moc"
