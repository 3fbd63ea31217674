// Runs inside side a of a namespace pair (see run.py), never elsewhere: the
// real DaemonManager spawns, adopts, replaces and stops the real
// drovel-daemon, and every bridge operation is called once against it,
// with a peer daemon in side b. Every answer must decode.
#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include "bridge/daemon_files.h"
#include "bridge/daemon_manager.h"
#include "bridge/http_bridge.h"
#include "testsupport/await.h"
#include "testsupport/test_waits.h"
#include "utils/task_id.h"

using namespace drovel::app;
using drovel::app::testing::await;
using drovel::app::testing::outcome;
using namespace std::chrono_literals;

namespace {

// Signal 0 is never delivered; kill only reports whether the process exists and may be signalled.
// The test for pid > 0 matters because 0 and negative values address process groups. An exited
// child that was not yet reaped still counts as alive.
bool processAlive(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

// No answer and a status other than 200 both give a default Json, so a caller can compare with
// Json() to see that the daemon refused the request.
Json getConfig(QtHttpClient& client, int port, const QByteArray& token) {
  HttpRequest r;
  r.url = loopbackUrl(port, "/config");
  r.bearer = token;
  r.timeout = 5s;
  const HttpResponse res = await(client.send(r));
  return res.answered && res.status == 200 ? parseJson(res.body) : Json();
}

}  // namespace

// Qt Test runs the slots in the order they are declared, and they depend on it: spawns() makes the
// manager and bridge that the next slots use, restartReplacesItsChild() changes the daemon and
// m_settings, and anotherManagerReplacesADifferentDaemon() ends with no daemon running. Moving or
// skipping a slot changes what the later ones find.
class BridgeContract : public QObject {
  Q_OBJECT
  QtScheduler m_scheduler;
  // Members are destroyed in reverse order: the bridge, whose functions read m_manager, goes
  // before the manager, and the scheduler, client and launcher given to them go last. Keep this
  // order.
  QtHttpClient m_client;
  QtProcessLauncher m_launcher;
  QTemporaryDir m_dir;
  DaemonSettings m_settings;
  DaemonManagerConfig m_config;
  std::unique_ptr<DaemonManager> m_manager;
  std::unique_ptr<HttpBridge> m_bridge;
  QString m_peer;
  // The process id of the daemon from spawns(), kept because child() names another process after
  // the restart.
  qint64 m_firstPid = 0;

  // Managers made here share m_config, and so the port file and the token file. That is how a
  // second manager meets the daemon of the first; only the settings passed in can differ.
  std::unique_ptr<DaemonManager> makeManager(const DaemonSettings& s) {
    return std::make_unique<DaemonManager>(s, m_scheduler, m_client, m_launcher, m_config);
  }

 private slots:
  void initTestCase() {
    m_peer = qEnvironmentVariable("DROVEL_CONTRACT_PEER") + ":53317";
    QVERIFY(!qEnvironmentVariableIsEmpty("DROVEL_CONTRACT_PEER"));
    // This must come before fromEnvironment(), which takes the daemon's path from the environment.
    // The check below compares canonical paths, so a symbolic link in the variable does no harm.
    qputenv("DROVEL_DAEMON_PATH", qgetenv("DROVEL_CONTRACT_DAEMON"));
    m_config = DaemonManagerConfig::fromEnvironment();
    QCOMPARE(m_config.daemonPath, QFileInfo(qEnvironmentVariable("DROVEL_CONTRACT_DAEMON")).canonicalFilePath());
    QVERIFY(m_config.portFile.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR") + "/"));
    m_settings.downloadDir = m_dir.filePath("downloads");
    m_settings.receiveConfirm = false;
    m_settings.customDeviceName = "Contract A";
  }

  void spawns() {
    m_manager = makeManager(m_settings);
    await(m_manager->start());
    QCOMPARE(m_manager->status(), DaemonManager::Status::Running);
    QVERIFY(m_manager->child());
    m_firstPid = m_manager->child()->pid();
    QCOMPARE(m_manager->port(), 53319);
    QCOMPARE(daemon_files::readPortFile(m_config.portFile), std::optional<int>(53319));
    // The fallbacks given to value() below differ from the expected values, so a missing key fails
    // too: receiveConfirm falls back to true but must be false.
    const Json cfg = getConfig(m_client, 53319, m_manager->apiToken());
    QCOMPARE(cfg.value("downloadDir", ""), m_settings.downloadDir.toStdString());
    QCOMPARE(cfg.value("deviceName", ""), std::string("Contract A"));
    QCOMPARE(cfg.value("conflictStrategy", ""), std::string("rename"));
    QCOMPARE(cfg.value("receiveConfirm", true), false);
    QCOMPARE(cfg.value("tlsEncryptionEnabled", false), true);
    // The daemon's own output went straight into the log.
    QFile log(m_config.logDir + "/drovel-daemon.log");
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("level="));
    // The bridge gets functions, not values: after a restart the same bridge can ask the manager
    // for its current port and secret.
    m_bridge = std::make_unique<HttpBridge>(m_client, [this] { return m_manager->port(); }, m_scheduler);
    m_bridge->setApiToken([this] { return m_manager->apiToken(); });
    // Nothing without the secret.
    QCOMPARE(getConfig(m_client, 53319, QByteArray()), Json());
    QVERIFY(!m_manager->apiToken().isEmpty());
  }

  // With equal settings the second manager takes over the running daemon: it is Running but has no
  // child. When it goes out of scope the daemon must live on, because everyOperationOnce() still
  // talks to it through m_manager.
  void adoptsWithAnotherManager() {
    auto second = makeManager(m_settings);
    await(second->start());
    QCOMPARE(second->status(), DaemonManager::Status::Running);
    QVERIFY(!second->child());
    QVERIFY(processAlive(m_firstPid));
    await(second->ensureRunning());
    QCOMPARE(second->status(), DaemonManager::Status::Running);
  }

  void everyOperationOnce() {
    HttpBridge& b = *m_bridge;
    // outcome() gives the end of a call as text, "OK" or the exception's message, while await()
    // gives its value. That is why pingHealth is called twice.
    QCOMPARE(outcome(b.pingHealth()), QStringLiteral("OK"));
    QVERIFY(await(b.pingHealth()).startedAt > 0);
    QCOMPARE(outcome(b.getSessions()), QStringLiteral("OK"));
    const DiscoveryDiagnostics diag = await(b.getDiagnostics());
    QVERIFY(!diag.strategies.isEmpty());
    QCOMPARE(diag.service.debugApi.state, QStringLiteral("ok"));
    QCOMPARE(outcome(b.refreshDiscovery()), QStringLiteral("OK"));
    QCOMPARE(outcome(b.setDeviceName("Contract A2")), QStringLiteral("OK"));
    QCOMPARE(outcome(b.setIntegrityCheck(true)), QStringLiteral("OK"));
    QCOMPARE(outcome(b.setIntegrityCheck(false)), QStringLiteral("OK"));
    QCOMPARE(outcome(b.setReceiveConfirm(false)), QStringLiteral("OK"));

    const QStringList candidates = await(b.connectByCode("drovel://" + m_peer));
    QVERIFY2(candidates.contains(m_peer), qPrintable(candidates.join(',')));
    // The whole message is compared: method, path, status and the daemon's body with its closing
    // newline. A change of wording on either side shows up here.
    QCOMPARE(outcome(b.connectByCode("A!CDEF")),
             QStringLiteral("BridgeException: GET /resolve-code failed: 400\n{\"error\":\"invalid character in code: !\"}\n"));

    QCOMPARE(outcome(b.trustDevice("", "Peer", m_peer.section(':', 0, 0), "linux", 53317)), QStringLiteral("OK"));
    QCOMPARE(outcome(b.untrustDevice("nobody")), QStringLiteral("OK"));
    QCOMPARE(outcome(b.resetTrustedPeer("nobody")), QStringLiteral("OK"));
    QCOMPARE(outcome(b.sendText(m_peer, "hello from the contract")), QStringLiteral("OK"));

    // A send, its state change and the clean-up of its task on the peer.
    const QString file = m_dir.filePath("outbox/a.bin");
    QDir().mkpath(m_dir.filePath("outbox"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // 64 MiB gives the send enough work that the cancel below can reach it while it is still
    // running.
    f.write(QByteArray(64 * 1024 * 1024, 'x'));
    f.close();
    // The caller makes the task id, not the daemon, so the same id can be handed to
    // cleanupPeerTask afterwards.
    const QString taskId = newTaskId();
    const Session s = await(b.startSendFiles(m_peer, {SendItem::fromPath(file)}, taskId));
    QVERIFY(!s.sessionId.isEmpty());
    QCOMPARE(s.state, SessionState::Connecting);
    // The cancel races with the send itself, so a 500 is accepted as well as OK. Any other outcome
    // fails and is printed.
    const QString cancel = outcome(b.updateSessionState(s.sessionId, SessionState::Cancelled));
    QVERIFY2(cancel == "OK" || cancel.contains("failed: 500"), qPrintable(cancel));
    QCOMPARE(await(b.cleanupPeerTask(m_peer, taskId)), true);

    // A request the daemon no longer holds: accept says so, decline raises.
    QCOMPARE(await(b.acceptReceive("no-such-session", false)), false);
    QCOMPARE(outcome(b.declineReceive("no-such-session")),
             QStringLiteral("BridgeException: POST /receive/decline failed: 404\n{\"error\":\"no pending request\"}\n"));
    const QString missing = m_dir.filePath("no/such/file");
    // Only the start of the message is compared; the text after the status is left open.
    QVERIFY(outcome(b.openPath(missing)).startsWith("BridgeException: POST /fs/open failed: 500\n"));
    QVERIFY(outcome(b.revealPath(missing)).startsWith("BridgeException: POST /fs/reveal failed: 500\n"));

    // Archives in the download folder.
    QDir().mkpath(m_settings.downloadDir);
    const QString zip = m_settings.downloadDir + "/pack.zip";
    // execute() returns a negative number when python3 cannot start or crashes, so comparing with
    // 0 covers that as well as a failing script. The path travels as an argument and needs no
    // quoting inside the script.
    QCOMPARE(QProcess::execute("python3", {"-c",
                                           "import sys, zipfile\n"
                                           "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                           "    z.writestr('d/one.txt', 'one')\n"
                                           "    z.writestr('two.txt', 'two two')\n",
                                           zip}),
             0);
    const Json listing = await(b.listArchive(zip, ""));
    QCOMPARE(listing["count"], Json(2));
    QCOMPARE(listing["entries"][0]["name"], Json("d/one.txt"));
    const QString dest = m_settings.downloadDir + "/view/two.txt";
    const Json entry = await(b.extractArchiveEntry(zip, "two.txt", dest, m_settings.downloadDir + "/view", ""));
    QCOMPARE(entry["ok"], Json(true));
    // An entry that is not in the archive comes back as an answer with an error field, not as an
    // exception.
    QCOMPARE(await(b.extractArchiveEntry(zip, "three.txt", dest, m_settings.downloadDir + "/view", ""))["error"],
             Json("entry_not_found"));
    const Json whole = await(b.extractArchive(zip));
    QCOMPARE(whole["ok"], Json(true));
    QCOMPARE(whole["count"], Json(2));
    QCOMPARE(whole["outDir"], Json((m_settings.downloadDir + "/pack").toStdString()));
    // The extraction runs as a job, and one this small may be done before the next call. So the
    // status only has to hold a state, whichever it is, and cancelling must succeed either way.
    const QString job = await(b.startExtract(zip, ""));
    QVERIFY(job.startsWith("ex-"));
    QVERIFY(await(b.getExtractStatus(job)).contains("state"));
    QCOMPARE(outcome(b.cancelExtract(job)), QStringLiteral("OK"));
    QVERIFY(outcome(b.listArchive(m_dir.filePath("outside.zip"), "")).startsWith("BridgeException: POST /fs/archive/list failed: 400"));
  }

  void restartReplacesItsChild() {
    // The spy has to be attached before the restart, because afterwards child() returns the new
    // process and the exit of the old one would be missed.
    QSignalSpy exited(m_manager->child(), &ChildProcess::exited);
    DaemonManager::RestartArgs args;
    args.downloadDir = m_dir.filePath("downloads2");
    await(m_manager->restart(args));
    QCOMPARE(m_manager->status(), DaemonManager::Status::Running);
    // The old daemon stopped by itself (exit code 0), it was not killed.
    QCOMPARE(exited.count(), 1);
    QCOMPARE(exited.at(0).at(0).toInt(), 0);
    QVERIFY(!processAlive(m_firstPid));
    QVERIFY(m_manager->child() && m_manager->child()->pid() != m_firstPid);
    QCOMPARE(getConfig(m_client, m_manager->port(), m_manager->apiToken()).value("downloadDir", ""),
             args.downloadDir->toStdString());
    // Later managers start from m_settings, so it must match what the daemon now runs with. In the
    // next slot receiveConfirm is then the only setting that differs.
    m_settings.downloadDir = *args.downloadDir;
  }

  void anotherManagerReplacesADifferentDaemon() {
    const qint64 pid = m_manager->child()->pid();
    DaemonSettings other = m_settings;
    // This one difference decides the case: equal settings led to adoption above, a different
    // value makes the second manager replace the daemon with its own child.
    other.receiveConfirm = true;
    auto second = makeManager(other);
    await(second->start());
    QCOMPARE(second->status(), DaemonManager::Status::Running);
    QVERIFY(second->child());
    QCOMPARE(getConfig(m_client, second->port(), second->apiToken()).value("receiveConfirm", false), true);
    // The wait also runs the event loop, which this process needs to reap its child; until then
    // processAlive() still says true.
    QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), 30000);
    // The first manager learns that its child is gone.
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), DaemonManager::Status::Error, 30000);
    QCOMPARE(m_manager->lastErrorText(), QStringLiteral("Daemon exited (code 0)"));
    const qint64 newPid = second->child()->pid();
    await(second->stop());
    QCOMPARE(second->status(), DaemonManager::Status::Stopped);
    QVERIFY(!processAlive(newPid));
    HttpRequest r;
    r.url = loopbackUrl(second->port(), "/healthz");
    r.timeout = 2s;
    // The port must be silent. Even an error status would count as answered and fail, since it
    // would mean that something still listens there.
    QVERIFY(!await(m_client.send(r)).answered);
  }

  // A daemon whose secret cannot be read is foreign: a manager stops it
  // through the port file's process id, which /proc shows to be the
  // daemon's program run by this user, and starts its own.
  void foreignDaemonIsStoppedThroughItsProcessId() {
    auto first = makeManager(m_settings);
    await(first->start());
    QCOMPARE(first->status(), DaemonManager::Status::Running);
    const qint64 pid = first->child()->pid();
    QCOMPARE(daemon_files::readPortFileInfo(m_config.portFile)->pid, std::optional<qint64>(pid));
    // The id alone is not enough: the daemon's process passes under its own program name, but not
    // under another name, and process 1 does not pass as the daemon.
    QVERIFY(m_launcher.isOwnProcess(pid, QStringLiteral("drovel-daemon")));
    QVERIFY(!m_launcher.isOwnProcess(pid, QStringLiteral("bash")));
    QVERIFY(!m_launcher.isOwnProcess(1, QStringLiteral("drovel-daemon")));
    // The settings are equal, so the second manager would adopt this daemon if it could read the
    // secret. The file must therefore be gone before second->start().
    QVERIFY(QFile::remove(m_config.apiTokenFile));
    auto second = makeManager(m_settings);
    await(second->start());
    QCOMPARE(second->status(), DaemonManager::Status::Running);
    QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), 30000);
    QVERIFY(second->child() && second->child()->pid() != pid);
    QVERIFY(!second->apiToken().isEmpty());
    QCOMPARE(getConfig(m_client, second->port(), second->apiToken()).value("receiveConfirm", true), false);
    await(second->stop());
    QCOMPARE(second->status(), DaemonManager::Status::Stopped);
  }
};

QTEST_GUILESS_MAIN(BridgeContract)
#include "bridge_contract.moc"
