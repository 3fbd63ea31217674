// The daemon manager in virtual time against simulated daemons: adopting,
// replacing, spawning, the port file, error texts, restarts, the queue,
// and shutting down without cutting the daemon's own stop short.
#include <QSignalSpy>
#include <QtTest>

#include "testsupport/test_main.h"
#include "bridge/daemon_files.h"
#include "testsupport/manager_world.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace std::chrono_literals;
using Status = DaemonManager::Status;

namespace {

// Turns the enum into words so that failed comparisons print readable text and a run of status
// changes can be checked as one string list. The "?" is reached just for a value outside the four
// enumerators.
QString statusName(Status s) {
  switch (s) {
    case Status::Stopped: return "stopped";
    case Status::Starting: return "starting";
    case Status::Running: return "running";
    case Status::Error: return "error";
  }
  return "?";
}

// Flattens the extra environment into KEY=value strings in the order startImpl appended them.
// Tests rely on that order: entry 0 is DROVEL_DEBUG_PORT, and a whole list can be compared at
// once.
QStringList envList(const LaunchSpec& spec) {
  QStringList out;
  for (const auto& [k, v] : spec.extraEnv) out << k + "=" + v;
  return out;
}

}  // namespace

// The slots drive the manager's coroutines to their end with w.run, whose result is used as the
// virtual milliseconds the operation took; a negative result counts as failure. Most outcomes are
// read from what the simulated launcher and network recorded, not just from the final status,
// since a replaced daemon and an adopted one both end in "running".
class DaemonManagerTest : public QObject {
  Q_OBJECT
 private slots:
  // The probe of "/config" yields Matches, so startImpl sets Running and returns before it reaches
  // any shutdown or launch. An adopted daemon is not a child of the manager, which is why child()
  // stays null.
  void adoptsAMatchingDaemon() {
    ManagerWorld w;
    w.addDaemon(53319, w.wantedConfig());
    QVERIFY(w.run(w.mgr().start()) >= 0);
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("running"));
    QCOMPARE(w.mgr().port(), 53319);
    QCOMPARE(w.launcher.launches.size(), 0);
    QCOMPARE(w.net.requestsTo("/shutdown").size(), 0);
    QVERIFY(!w.mgr().child());
  }

  // Each row alters one key of an otherwise matching configuration, so the verdict depends on that
  // key alone. The "absent" rows pin down the default that probeConfig puts in place of a missing
  // or null value.
  void comparison_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("value");  // JSON, or empty to remove the key
    QTest::addColumn<QString>("wantedName");
    QTest::addColumn<bool>("adopted");
    // Folders are compared as plain strings, with no folding of case and no clean-up of the path,
    // so "/data/in/" does not equal "/data/in" and leads to a replacement.
    QTest::newRow("folder differs in case") << "downloadDir" << QByteArray(R"("/Data/In")") << "" << false;
    QTest::newRow("folder with trailing slash") << "downloadDir" << QByteArray(R"("/data/in/")") << "" << false;
    QTest::newRow("confirmation off") << "receiveConfirm" << QByteArray("false") << "" << false;
    // A missing receiveConfirm reads as false while the wanted value is true, so this differs. A
    // missing integrityCheckEnabled also reads as false, but there false is what is wanted, so
    // that row is adopted.
    QTest::newRow("confirmation absent") << "receiveConfirm" << QByteArray() << "" << false;
    QTest::newRow("no encryption") << "tlsEncryptionEnabled" << QByteArray("false") << "" << false;
    // Encryption has no default: the key must be present, boolean and true.
    QTest::newRow("encryption absent") << "tlsEncryptionEnabled" << QByteArray() << "" << false;
    QTest::newRow("integrity on") << "integrityCheckEnabled" << QByteArray("true") << "" << false;
    QTest::newRow("integrity absent") << "integrityCheckEnabled" << QByteArray() << "" << true;
    // With an empty wanted name probeConfig skips the name altogether. With a wanted one the
    // reported name is trimmed first, so " Desk " equals "Desk".
    QTest::newRow("any name without a wanted one") << "deviceName" << QByteArray(R"("Laptop")") << "" << true;
    QTest::newRow("wanted name, trimmed") << "deviceName" << QByteArray(R"(" Desk ")") << "Desk" << true;
    QTest::newRow("wanted name differs") << "deviceName" << QByteArray(R"("Laptop")") << "Desk" << false;
    QTest::newRow("other conflict strategy") << "conflictStrategy" << QByteArray(R"("skip")") << "" << false;
    // effectiveStrategy trims and lowers the text, then maps whatever is neither "skip" nor
    // "overwrite" to "rename". " Rename " and "newest" therefore both compare equal to the wanted
    // "rename".
    QTest::newRow("strategy as the daemon reads it") << "conflictStrategy" << QByteArray(R"(" Rename ")") << "" << true;
    QTest::newRow("strategy absent means rename") << "conflictStrategy" << QByteArray() << "" << true;
    QTest::newRow("unknown strategy means rename") << "conflictStrategy" << QByteArray(R"("newest")") << "" << true;
  }

  void comparison() {
    QFETCH(QString, key);
    QFETCH(QByteArray, value);
    QFETCH(QString, wantedName);
    QFETCH(bool, adopted);
    ManagerWorld w;
    // The manager copies its settings in its constructor, so the name has to be in place before
    // w.mgr() is used.
    w.settings.customDeviceName = wantedName;
    Json cfg = w.wantedConfig();
    // The empty value marks a key to remove. Other values are parsed as JSON, so that false
    // arrives as a boolean and not as the text "false", which boolOf would treat differently.
    if (value.isEmpty()) {
      cfg.erase(key.toStdString());
    } else {
      cfg[key.toStdString()] = parseJson(value);
    }
    FakeDaemon* old = w.addDaemon(53319, cfg);
    QVERIFY(w.run(w.mgr().start()) >= 0);
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("running"));
    QCOMPARE(w.launcher.launches.size(), adopted ? 0 : 1);
    // A daemon that differs but accepts the secret is asked to stop through "/shutdown" exactly
    // once, before its replacement is launched.
    QCOMPARE(w.net.requestsTo("/shutdown").size(), adopted ? 0 : 1);
    QCOMPARE(old->answering(), adopted);
  }

  // A daemon left running with the stored strategy is adopted at the next
  // start, and the shell's restart with that strategy changes nothing.
  void storedStrategyIsKept() {
    ManagerWorld w;
    w.settings.conflictStrategy = "skip";
    w.addDaemon(53319, w.wantedConfig());
    QVERIFY(w.run(w.mgr().start()) >= 0);
    DaemonManager::RestartArgs args;
    // restartImpl compares the stored text itself, not the effective strategy. "skip" equals the
    // value given at construction and the status is Running, so neither stopImpl nor startImpl
    // runs.
    args.conflictStrategy = "skip";
    QVERIFY(w.run(w.mgr().restart(args)) >= 0);
    QCOMPARE(w.launcher.launches.size(), 0);
    QCOMPARE(w.net.requestsTo("/shutdown").size(), 0);
  }

  void spawnsWithItsSettings() {
    ManagerWorld w;
    // The constructor trims this, which is why the environment below holds "Desk" without blanks.
    w.settings.customDeviceName = "  Desk ";
    w.settings.conflictStrategy = "overwrite";
    w.settings.integrityCheckEnabled = true;
    w.settings.receiveConfirm = false;
    // syncPortFromFile takes over 41999 although nothing answers, and that port is then handed to
    // the child as its preferred one. The file has no second line, so there is no process id for
    // endSilentDaemon to act on.
    w.writePortFile("41999");  // stale: nothing answers there
    QVERIFY(w.run(w.mgr().start()) >= 0);
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("running"));
    QCOMPARE(w.launcher.launches.size(), 1);
    const LaunchSpec& spec = w.launcher.launches[0];
    QCOMPARE(spec.program, w.config.daemonPath);
    QVERIFY(spec.arguments.isEmpty());
    QCOMPARE(spec.logFile, w.config.logDir + "/drovel-daemon.log");
    QCOMPARE(envList(spec), (QStringList{"DROVEL_DEBUG_PORT=41999", "DROVEL_PORT_FILE=" + w.config.portFile,
                                         "DROVEL_DOWNLOAD_DIR=/data/in", "DROVEL_DEVICE_NAME=Desk",
                                         "DROVEL_RECEIVE_CONFIRM=false", "DROVEL_TLS_ENABLE=true",
                                         "DROVEL_FILE_HASH_ENABLE=true", "DROVEL_CONFLICT_STRATEGY=overwrite"}));
    QVERIFY(w.mgr().child() && w.mgr().child()->isRunning());
    // startImpl deletes the port file before the launch, so what is read here was written by the
    // new daemon and is not the stale content from above.
    QCOMPARE(daemon_files::readPortFile(w.config.portFile), std::optional<int>(41999));
  }

  void noNameIsPassedWithoutOne() {
    ManagerWorld w;
    QVERIFY(w.run(w.mgr().start()) >= 0);
    // An empty name leaves the variable out instead of passing it with an empty value.
    QVERIFY(!envList(w.launcher.launches[0]).join(u' ').contains("DROVEL_DEVICE_NAME"));
    QCOMPARE(envList(w.launcher.launches[0])[0], QStringLiteral("DROVEL_DEBUG_PORT=53319"));
  }

  void spawnedDaemonOnAnotherPort() {
    ManagerWorld w;
    // Something that does not speak HTTP holds the preferred port: the new
    // daemon falls back to another one and the port file says which.
    w.addDaemon(53319, Json::object())->hung = true;
    // The port changes once, when checkAlreadyRunning reads the port file of the new daemon.
    // setPort ignores a value equal to the current one, so the repeated reads while waiting emit
    // nothing more.
    QSignalSpy port(&w.mgr(), &DaemonManager::portChanged);
    QVERIFY(w.run(w.mgr().start()) >= 0);
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("running"));
    QVERIFY(w.mgr().port() != 53319);
    QCOMPARE(port.count(), 1);
    QCOMPARE(w.launcher.daemons[0]->port(), w.mgr().port());
  }

  // A daemon that an earlier run left on another port is found through the
  // port file instead of being left behind beside a second one.
  void startReadsThePortFileFirst_data() {
    QTest::addColumn<bool>("matching");
    QTest::newRow("matching: adopted") << true;
    QTest::newRow("differing: replaced there") << false;
  }

  void startReadsThePortFileFirst() {
    QFETCH(bool, matching);
    ManagerWorld w;
    Json cfg = w.wantedConfig();
    if (!matching) cfg["downloadDir"] = "/elsewhere";
    FakeDaemon* old = w.addDaemon(41000, cfg);
    // The manager starts out with its configured initial port; reading this file moves it to 41000
    // before the first request goes out.
    w.writePortFile("41000\n");
    QVERIFY(w.run(w.mgr().start()) >= 0);
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("running"));
    QCOMPARE(w.mgr().port(), 41000);
    QCOMPARE(w.launcher.launches.size(), matching ? 0 : 1);
    QCOMPARE(old->answering(), matching);
    if (!matching) {
      // The shutdown request goes to the port from the file, and since m_port is not reset
      // afterwards the replacement is asked to take that same port.
      QCOMPARE(w.net.requestsTo("/shutdown").at(0).port, 41000);
      QCOMPARE(envList(w.launcher.launches[0])[0], QStringLiteral("DROVEL_DEBUG_PORT=41000"));
    }
  }

  // A daemon answers on both ports, so a wrong choice would still end in "running"; the expected
  // port tells them apart. Content that gives no valid port leaves the manager on 53319. The
  // values 0 and 65536 lie just outside the range 1 to 65535.
  void portFileOnHealthCheck_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("port");
    QTest::newRow("blanks and line end") << QByteArray(" 41000 \n") << 41000;
    QTest::newRow("zero") << QByteArray("0") << 53319;
    QTest::newRow("65536") << QByteArray("65536") << 53319;
    QTest::newRow("letters") << QByteArray("abc") << 53319;
    QTest::newRow("empty") << QByteArray("") << 53319;
  }

  void portFileOnHealthCheck() {
    QFETCH(QByteArray, content);
    QFETCH(int, port);
    ManagerWorld w;
    w.addDaemon(53319, w.wantedConfig());
    w.addDaemon(41000, w.wantedConfig());
    w.writePortFile(content);
    QVERIFY(w.run(w.mgr().ensureRunning()) >= 0);
    QCOMPARE(w.mgr().port(), port);
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("running"));
    // When the health check is answered, ensureRunningImpl sends nothing further, so the last
    // logged request is the check itself and shows which port was asked.
    QCOMPARE(w.net.log.last().port, port);
  }

  void errorTexts_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("maxMs");  // the start ends within this
    // The text comes from durationText: 10000 ms are 10000000 microseconds, giving 0 hours, 00
    // minutes, 10 seconds and 000000 as the fraction. The bound of 13000 leaves room because the
    // 10 s limit is tested only at the top of the loop: a round begun just before it may still
    // spend 2 s on a request and 0.5 s asleep, about 12500 in total.
    QTest::newRow("never answers") << "silent" << "TimeoutException: Daemon not ready within 0:00:10.000000" << 13000;
    // onChildExited clears m_child and sets the error; the waiting loop notices at its next round
    // and returns, well before the 10 s limit.
    QTest::newRow("exits while starting") << "exits" << "Daemon exited (code 1)" << 3000;
    // Both "not found" rows fail the check for an executable file, ahead of the launch. The %1 is
    // filled in by the test, as the path is known only once the world exists.
    QTest::newRow("missing program") << "missing" << "Daemon not found: %1" << 100;
    QTest::newRow("not executable") << "plain" << "Daemon not found: %1" << 100;
    QTest::newRow("spawn refused") << "refused" << "execve: Permission denied" << 100;
  }

  void errorTexts() {
    QFETCH(QString, situation);
    QFETCH(QString, error);
    QFETCH(int, maxMs);
    ManagerWorld w;
    if (situation == "silent") w.launcher.plans.push_back(ChildPlan{300, true});
    if (situation == "exits") w.launcher.plans.push_back(ChildPlan{5000, false, 2000, 1});
    if (situation == "missing") w.config.daemonPath = w.dir.filePath("bin/nothing");
    // The file stays in place but loses its execute permission, so existence alone is shown not to
    // be enough.
    if (situation == "plain") {
      QFile f(w.config.daemonPath);
      f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    if (situation == "refused") w.launcher.failWith = "execve: Permission denied";
    QSignalSpy changed(&w.mgr(), &DaemonManager::changed);
    const qint64 took = w.run(w.mgr().start());
    QVERIFY(took >= 0 && took <= maxMs);
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("error"));
    QCOMPARE(w.mgr().lastErrorText(), error.contains("%1") ? error.arg(w.config.daemonPath) : error);
    // At least Starting and Error are announced. The count is not exact because a child that exits
    // while starting causes one more: onChildExited emits, then startImpl emits again as it
    // leaves.
    QVERIFY(changed.count() >= 2);
    // Running out of time only sets the error. The manager keeps its pointer to the child, so a
    // later health check can still adopt it if it answers or stop it before launching another.
    if (situation == "silent") {
      QVERIFY(took >= 10000);
      // The child is left alone.
      QVERIFY(w.launcher.children[0]->running());
      QCOMPARE(w.launcher.children[0]->killCount, 0);
    }
  }

  void exitAfterStart() {
    ManagerWorld w;
    QVERIFY(w.run(w.mgr().start()) >= 0);
    QSignalSpy changed(&w.mgr(), &DaemonManager::changed);
    w.launcher.daemons[0]->exit(3);
    w.scheduler.runDue();
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("error"));
    QCOMPARE(w.mgr().lastErrorText(), QStringLiteral("Daemon exited (code 3)"));
    // onChildExited accepts the exit because it concerns the current child and no stop is under
    // way. It clears m_child and calls setStatus once.
    QCOMPARE(changed.count(), 1);
    QVERIFY(!w.mgr().child());
    // The next health check starts it again.
    QVERIFY(w.run(w.mgr().ensureRunning()) >= 0);
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("running"));
    QCOMPARE(w.launcher.launches.size(), 2);
  }

  void healthCheckAfterRecovery() {
    ManagerWorld w;
    w.launcher.failWith = "no memory";
    QVERIFY(w.run(w.mgr().start()) >= 0);
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("error"));
    // Someone started one meanwhile: the check picks it up without a start.
    w.addDaemon(53319, w.wantedConfig());
    QVERIFY(w.run(w.mgr().ensureRunning()) >= 0);
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("running"));
    // The status was Error, so ensureRunningImpl sets Running with no error text, which also wipes
    // the message of the failed start.
    QCOMPARE(w.mgr().lastErrorText(), QString());
    // The one launch is the refused attempt, which the launcher records as well; the health check
    // added none.
    QCOMPARE(w.launcher.launches.size(), 1);
  }

  // A restart acts when a value differs or when the status is not Running. That is why unchanged
  // values launch nothing after a good start but launch once after a failed one. Asking for
  // encryption off counts as a difference by itself.
  void restarts_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("startFails");
    QTest::addColumn<int>("launches");  // after the first start
    QTest::newRow("same values while running") << "none" << false << 0;
    QTest::newRow("same name after trimming") << "name blanks" << false << 0;
    QTest::newRow("same values after an error") << "none" << true << 1;
    QTest::newRow("other folder") << "folder" << false << 1;
    QTest::newRow("other strategy") << "strategy" << false << 1;
    QTest::newRow("encryption off") << "tls" << false << 1;
    QTest::newRow("integrity") << "integrity" << false << 1;
  }

  void restarts() {
    QFETCH(QString, change);
    QFETCH(bool, startFails);
    QFETCH(int, launches);
    ManagerWorld w;
    w.settings.customDeviceName = "Desk";
    if (startFails) w.launcher.failWith = "boom";
    QVERIFY(w.run(w.mgr().start()) >= 0);
    // A refused first start is already in the list, so the rows count launches from here on.
    const int before = w.launcher.launches.size();
    DaemonManager::RestartArgs args;
    if (change == "name blanks") args.customDeviceName = " Desk ";
    if (change == "folder") args.downloadDir = "/data/other";
    if (change == "strategy") args.conflictStrategy = "skip";
    if (change == "tls") args.tlsEncryptionEnabled = false;
    if (change == "integrity") args.integrityCheckEnabled = true;
    QVERIFY(w.run(w.mgr().restart(args)) >= 0);
    QCOMPARE(w.launcher.launches.size() - before, launches);
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("running"));
    // After a failed start there was no first child, and children[0] would be the new, running
    // one. Exit code 0 shows that the old child ended on request; a killed one reports -9.
    if (launches && !startFails) {
      QCOMPARE(w.net.requestsTo("/shutdown").size(), 1);
      QVERIFY(!w.launcher.children[0]->running());
      QCOMPARE(w.launcher.children[0]->exitCode, std::optional<int>(0));
    }
    // restartImpl stores the new values before it calls startImpl, which builds the environment
    // from the members.
    if (change == "folder") {
      QVERIFY(envList(w.launcher.launches.last()).contains("DROVEL_DOWNLOAD_DIR=/data/other"));
    }
  }

  void operationsRunInOrder() {
    ManagerWorld w;
    w.launcher.failWith = "boom";
    QStringList seen;
    connect(&w.mgr(), &DaemonManager::changed, [&] { seen << statusName(w.mgr().status()); });
    // Queued at once; each waits for the one before, failed or not.
    auto a = w.mgr().start();
    // The place in the queue is taken when the method is called, so the order of these lines is
    // the order of execution, even though the first start is still to finish.
    auto b = w.mgr().ensureRunning();
    auto c = w.mgr().stop();
    auto d = w.mgr().start();
    // Being last in the queue, this one completes after the four before it. It finds a daemon that
    // answers and a Running status without error, so it emits nothing and the list ends with d.
    QVERIFY(w.run(w.mgr().ensureRunning()) >= 0);
    QCOMPARE(seen, (QStringList{"starting", "error",               // a: spawn refused
                                "stopped", "starting", "running",  // b: nothing answers, so it starts
                                "stopped",                         // c
                                "starting", "running",             // d
                                }));
    // The launches are the refused one of a, then those of b and d.
    QCOMPARE(w.launcher.launches.size(), 3);
  }

  // A health check that gets no answer stops the manager's own child
  // before it spawns another: no orphan, no second daemon.
  void healthCheckStopsItsOwnChildFirst_data() {
    QTest::addColumn<bool>("hung");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("missed one check, stops on request") << false << 0;
    // A hung daemon answers nothing, so waitUntilGone takes it for gone at once. The process still
    // runs, however, and stopImpl kills it after waiting 5 s for its exit.
    QTest::newRow("hung, killed") << true << -9;
  }

  void healthCheckStopsItsOwnChildFirst() {
    QFETCH(bool, hung);
    QFETCH(int, exitCode);
    ManagerWorld w;
    QVERIFY(w.run(w.mgr().start()) >= 0);
    FakeDaemon* first = w.launcher.daemons[0];
    if (hung) {
      first->hung = true;
    } else {
      // Only one health check is missed; the "/shutdown" that follows is accepted, so the child
      // ends by itself with code 0.
      first->missHealthz = 1;
    }
    QVERIFY(w.run(w.mgr().ensureRunning()) >= 0);
    QCOMPARE(w.launcher.launches.size(), 2);
    const auto old = w.launcher.children[0];
    QVERIFY(!old->running());
    QCOMPARE(old->exitCode, std::optional<int>(exitCode));
    // The times are compared because the final state would look the same if both processes had
    // overlapped for a while.
    QVERIFY(old->exitedAtMs <= w.launcher.launchedAtMs[1]);
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("running"));
    QCOMPARE(w.mgr().child()->pid(), w.launcher.children[1]->pid);
    QVERIFY(w.launcher.children[1]->running());
  }

  // An adopted daemon that hangs (stopped with SIGSTOP) is ended through
  // the process id of the port file before another is spawned: afterwards
  // exactly one daemon runs, on the port the manager follows, instead of a
  // second one on a fallback port beside the hung one.
  void hungAdoptedDaemonIsEndedFirst_data() {
    QTest::addColumn<bool>("deafToTerm");
    QTest::addColumn<int>("kills");
    QTest::addColumn<int>("minMs");
    QTest::newRow("ends on SIGTERM") << false << 0 << 0;
    QTest::newRow("stays stopped: killed after 5 s") << true << 1 << 5000;
  }

  void hungAdoptedDaemonIsEndedFirst() {
    QFETCH(bool, deafToTerm);
    QFETCH(int, kills);
    QFETCH(int, minMs);
    ManagerWorld w;
    FakeDaemon* old = w.addDaemon(53319, w.wantedConfig());
    const qint64 pid = w.launcher.others.begin().key();
    // The second line is the process id. It is the manager's sole handle on an adopted daemon, for
    // which it holds no child object.
    w.writePortFile("53319\n" + QByteArray::number(pid));
    QVERIFY(w.run(w.mgr().start()) >= 0);
    QCOMPARE(w.launcher.launches.size(), 0);  // adopted
    QSignalSpy ports(&w.mgr(), &DaemonManager::portChanged);

    old->hung = true;
    w.launcher.others[pid].stopsOnTerm = !deafToTerm;
    // QtTest fails a test whose announced message never appears, so this also checks that
    // endSilentDaemon gave its warning.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("does not answer as it should; ending its process"));
    // There is no child to stop, so ensureRunningImpl goes on to startImpl. Its probe gets no
    // answer either, which yields Running::None and leads to endSilentDaemon.
    const qint64 took = w.run(w.mgr().ensureRunning());
    QVERIFY2(took >= minMs, qPrintable(QString::number(took)));
    QCOMPARE(w.launcher.others[pid].terms, 1);
    QCOMPARE(w.launcher.others[pid].kills, kills);
    QVERIFY(!old->answering());
    QCOMPARE(w.launcher.launches.size(), 1);
    QCOMPARE(w.launcher.daemons.at(0)->port(), 53319);
    QCOMPARE(w.mgr().port(), 53319);
    // The old process is gone before the launch, so 53319 is free again, the new daemon takes it
    // and no port change is announced.
    QCOMPARE(ports.size(), 0);
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("running"));
    QCOMPARE(w.mgr().apiToken(), w.launcher.daemons.at(0)->token);
  }

  // A port file of a daemon that has ended (or an id that another program
  // took over) ends nothing.
  void staleProcessIdEndsNothing() {
    ManagerWorld w;
    w.writePortFile("53319\n777");
    // The id exists but runs another program than the daemon's executable, so isOwnProcess denies
    // it and endSilentDaemon returns without a signal or a warning.
    w.launcher.others.insert(777, OtherProcess{QStringLiteral("bash"), true, nullptr});
    QVERIFY(w.run(w.mgr().start()) >= 0);
    QCOMPARE(w.launcher.others[777].terms, 0);
    QCOMPARE(w.launcher.launches.size(), 1);
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("running"));
  }

  // Once the daemon stops answering it still finishes its own stop; the
  // manager waits for its exit before it kills it.
  void stopWaitsForTheChild_data() {
    QTest::addColumn<int>("stopDurationMs");
    QTest::addColumn<bool>("ignoresShutdown");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("minMs");
    QTest::addColumn<int>("maxMs");
    QTest::newRow("quick stop") << 0 << false << 0 << 0 << 1000;
    // 3 s lie within the 5 s that stopImpl grants for the exit, so the child finishes by itself.
    QTest::newRow("stop takes 3 s") << 3000 << false << 0 << 3000 << 4500;
    QTest::newRow("stop takes 20 s: killed after 5 s") << 20000 << false << -9 << 5000 << 7000;
    // Here the daemon goes on answering, so the kill comes from shutdownRunningDaemon after its 5
    // s limit, followed by up to 3 s more of waiting: at most about 8000, below the bound of 9000.
    // In the row above, the daemon falls silent and stopImpl does the killing.
    QTest::newRow("ignores /shutdown: killed") << 0 << true << -9 << 5000 << 9000;
  }

  void stopWaitsForTheChild() {
    // (The child's exit during the stop is expected: no "error" on the way.)
    QFETCH(int, stopDurationMs);
    QFETCH(bool, ignoresShutdown);
    QFETCH(int, exitCode);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);
    ManagerWorld w;
    ChildPlan plan;
    plan.stopDurationMs = stopDurationMs;
    plan.ignoreShutdown = ignoresShutdown;
    w.launcher.plans.push_back(plan);
    QVERIFY(w.run(w.mgr().start()) >= 0);
    QStringList seen;
    // Connected after the start, so the list holds only what the stop announces.
    connect(&w.mgr(), &DaemonManager::changed, [&] { seen << statusName(w.mgr().status()); });
    const qint64 took = w.run(w.mgr().stop());
    QCOMPARE(seen, QStringList{"stopped"});
    QVERIFY2(took >= minMs && took <= maxMs, qPrintable(QString::number(took)));
    const auto child = w.launcher.children[0];
    QCOMPARE(child->exitCode, std::optional<int>(exitCode));
    QCOMPARE(child->killCount > 0, exitCode == -9);
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("stopped"));
    QCOMPARE(w.mgr().lastErrorText(), QString());
    QVERIFY(!w.mgr().child());
  }

  void foreignDaemonIsNeverKilled() {
    ManagerWorld w;
    Json cfg = w.wantedConfig();
    // The folder differs but the secret is accepted, so this takes the "/shutdown" path and not
    // the one through the process id. The request is ignored, m_child is null and nothing is
    // killed; after both waits the manager launches its own daemon beside it.
    cfg["downloadDir"] = "/other";
    FakeDaemon* foreign = w.addDaemon(53319, cfg);
    foreign->ignoreShutdown = true;
    QVERIFY(w.run(w.mgr().start()) >= 0);
    QVERIFY(foreign->answering());
    QCOMPARE(w.launcher.launches.size(), 1);
    QCOMPARE(w.net.requestsTo("/shutdown").size(), 1);
  }

  // Every request but /healthz carries the daemon's secret: the adopted
  // one's, then the spawned one's.
  void requestsCarryTheSecret() {
    ManagerWorld w;
    Json cfg = w.wantedConfig();
    cfg["downloadDir"] = "/other";
    FakeDaemon* old = w.addDaemon(53319, cfg);
    QVERIFY(w.run(w.mgr().start()) >= 0);
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("running"));
    QCOMPARE(w.net.requestsTo("/config").at(0).bearer, old->token);
    QCOMPARE(w.net.requestsTo("/shutdown").at(0).bearer, old->token);
    QVERIFY(!old->answering());
    FakeDaemon* spawned = w.launcher.daemons.at(0);
    // startImpl reads the secret again once the new daemon answers, so the old daemon's value is
    // replaced before Running is announced.
    QCOMPARE(w.mgr().apiToken(), spawned->token);
    QVERIFY(!spawned->token.isEmpty() && spawned->token != old->token);
    QVERIFY(w.run(w.mgr().stop()) >= 0);
    QCOMPARE(w.net.requestsTo("/shutdown").last().bearer, spawned->token);
    for (const auto& e : w.net.log) {
      if (e.path == "/healthz") QVERIFY(e.bearer.isEmpty() || e.bearer == spawned->token || e.bearer == old->token);
    }
  }

  // A daemon that answers but whose secret this app cannot read (or that
  // refuses it) is foreign: stopped through its process id only when that
  // process is the daemon's program run by this user, replaced either way.
  void foreignDaemon_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("terms");
    QTest::addColumn<int>("kills");
    QTest::addColumn<bool>("stillAnswers");
    QTest::newRow("this user's: stopped, replaced") << "own" << 1 << 0 << false;
    // The two ways to be foreign: above, no secret can be read and the daemon merely answers
    // "/healthz"; here a secret is read and sent, but "/config" refuses it with 401.
    QTest::newRow("this user's, stale secret on file: stopped") << "stale" << 1 << 0 << false;
    QTest::newRow("this user's, deaf to SIGTERM: killed") << "deaf" << 1 << 1 << false;
    QTest::newRow("another account's: left alone") << "other user" << 0 << 0 << true;
    QTest::newRow("the id runs another program: left alone") << "other program" << 0 << 0 << true;
    QTest::newRow("no process id in the port file: left alone") << "no pid" << 0 << 0 << true;
  }

  void foreignDaemon() {
    QFETCH(QString, kind);
    QFETCH(int, terms);
    QFETCH(int, kills);
    QFETCH(bool, stillAnswers);
    ManagerWorld w;
    FakeDaemon* foreign = w.addForeignDaemon(53319, w.wantedConfig(), 4242, kind != "other user");
    if (kind == "stale") {
      QDir().mkpath(QFileInfo(w.config.apiTokenFile).absolutePath());
      QFile t(w.config.apiTokenFile);
      QVERIFY(t.open(QIODevice::WriteOnly));
      t.write("secret-of-an-earlier-start");
    }
    if (kind == "deaf") w.launcher.others[4242].stopsOnTerm = false;
    if (kind == "other program") w.launcher.others[4242].program = "bash";
    // Rewrites the port file without its second line, so the manager has no id to look up.
    if (kind == "no pid") w.writePortFile("53319");
    // The warning belongs to the branch that gives up on stopping the daemon, so it is expected in
    // just the rows where the daemon goes on answering.
    if (stillAnswers) QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot use and cannot stop"));
    QVERIFY(w.run(w.mgr().start()) >= 0);
    const OtherProcess& p = w.launcher.others[4242];
    QCOMPARE(p.terms, terms);
    QCOMPARE(p.kills, kills);
    QCOMPARE(foreign->answering(), stillAnswers);
    QCOMPARE(w.net.requestsTo("/shutdown").size(), 0);  // it would not take the request
    // Replaced: a daemon of this app's own runs, on another port when the
    // foreign one keeps 53319.
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("running"));
    QCOMPARE(w.launcher.launches.size(), 1);
    QCOMPARE(w.mgr().port() != 53319, stillAnswers);
    QCOMPARE(w.mgr().apiToken(), w.launcher.daemons.at(0)->token);
  }

  // A spawned daemon that answers without a readable secret is of no use.
  void spawnedWithoutSecret() {
    ManagerWorld w;
    // The launched daemon then leaves no secret where the manager looks. It does answer the health
    // check, so the wait ends as ready, and the failed read turns that into an error.
    w.launcher.tokenFile.clear();
    QVERIFY(w.run(w.mgr().start()) >= 0);
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("error"));
    QCOMPARE(w.mgr().lastErrorText(), "Daemon API token unreadable: " + w.config.apiTokenFile);
  }

  // A daemon that started again under the manager's eyes has a new secret:
  // the next health check takes it up.
  void healthCheckTakesUpANewSecret() {
    ManagerWorld w;
    FakeDaemon* first = w.addDaemon(53319, w.wantedConfig());
    QVERIFY(w.run(w.mgr().start()) >= 0);
    QCOMPARE(w.mgr().apiToken(), first->token);
    first->exit(0);
    FakeDaemon* again = w.addDaemon(53319, w.wantedConfig());
    // The adopted daemon's exit raised no signal here, so the status is still Running. The check
    // reads the secret file before it sends its request, and that alone brings in the new value.
    QVERIFY(w.run(w.mgr().ensureRunning()) >= 0);
    QCOMPARE(w.mgr().apiToken(), again->token);
    QCOMPARE(w.launcher.launches.size(), 0);
  }

  void disposeStopsAndForgetsListeners() {
    ManagerWorld w;
    QVERIFY(w.run(w.mgr().start()) >= 0);
    int calls = 0;
    connect(&w.mgr(), &DaemonManager::changed, [&] { ++calls; });
    w.mgr().dispose();
    // dispose does not wait for the stop it queues, so time has to move on for it to finish. The
    // final setStatus still emits changed, but the listener was disconnected, hence no calls.
    w.scheduler.advance(10s);
    QCOMPARE(calls, 0);
    QCOMPARE(statusName(w.mgr().status()), QStringLiteral("stopped"));
    QVERIFY(!w.launcher.children[0]->running());
  }
};

// The class declares Q_OBJECT inside a .cpp file, so the generated moc code has to be included
// after it for the slots to be found and linked.
DROVEL_TEST_GUILESS_MAIN(DaemonManagerTest)
#include "daemon_manager_test.moc"
