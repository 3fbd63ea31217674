// Real child processes: argument vector, environment, output appended to
// the log, exit codes, kill, own session, and a child that outlives its
// ChildProcess object.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <unistd.h>

#include "testsupport/test_main.h"
#include "bridge/process_launcher.h"

using namespace drovel::app;

namespace {

// A file that cannot be opened reads as empty, which sessionOf() turns into -1.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Signal 0 delivers nothing; kill() only reports whether the process can be signalled.
bool alive(qint64 pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// The session id of a process, from /proc.
qint64 sessionOf(qint64 pid) {
  // The program name stands in parentheses and may itself hold blanks or a ")", so the split
  // starts after the last one. What follows is state, parent, group, session: index 3.
  const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
  const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
  return fields.size() > 3 ? fields[3].toLongLong() : -1;
}

}  // namespace

class ProcessLauncherTest : public QObject {
  Q_OBJECT
  QTemporaryDir m_dir;
  // Shared by the tests, which it can be because the launcher keeps no state between calls.
  QtProcessLauncher m_launcher;

 private slots:
  void outputEnvironmentAndExitCode() {
    const QString log = m_dir.filePath("daemon.log");
    QFile f(log);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // An earlier line in the log shows that the child's output is appended and does not replace
    // the file.
    f.write("earlier run\n");
    f.close();
    LaunchSpec spec;
    spec.program = "/bin/sh";
    spec.arguments = {"-c", "echo out; echo err >&2; echo \"$DROVEL_X|$HOME_IS_KEPT\"; pwd; exit 3"};
    spec.extraEnv = {{"DROVEL_X", "a b;c"}};
    spec.workingDir = m_dir.path();
    spec.logFile = log;
    // Must be set before start(), which copies the app's environment at that moment.
    qputenv("HOME_IS_KEPT", "yes");
    QString error;
    auto child = m_launcher.start(spec, &error);
    QVERIFY2(child, qPrintable(error));
    // The spy is in time even for a child that has already ended: the exit is only noticed once
    // the event loop runs, in wait().
    QSignalSpy exited(child.get(), &ChildProcess::exited);
    QVERIFY(exited.wait(30000));
    QCOMPARE(exited.at(0).at(0).toInt(), 3);
    QCOMPARE(child->exitCode(), std::optional<int>(3));
    QVERIFY(!child->isRunning());
    // One comparison covers it all: the old line kept, both streams in order, the extra variable
    // with its blank and semicolon intact, the inherited one, and the working directory. That is
    // compared in canonical form because the temporary folder may be reached through a symbolic
    // link.
    QCOMPARE(readFile(log), "earlier run\nout\nerr\na b;c|yes\n" + QFile::encodeName(QDir(m_dir.path()).canonicalPath()) + "\n");
  }

  void argumentsAreNotInterpreted() {
    const QString log = m_dir.filePath("args.log");
    LaunchSpec spec;
    spec.program = "/usr/bin/printf";
    // printf repeats its format for each further argument, so three arguments give three texts
    // each closed by "|". A shell would have split at the semicolon, run the touch and expanded
    // the star.
    spec.arguments = {"%s|", "a b;c", "$(touch x)", "*"};
    spec.logFile = log;
    QString error;
    auto child = m_launcher.start(spec, &error);
    QVERIFY(child);
    QSignalSpy exited(child.get(), &ChildProcess::exited);
    QVERIFY(exited.wait(30000));
    QCOMPARE(readFile(log), QByteArray("a b;c|$(touch x)|*|"));
  }

  void killAndSession() {
    LaunchSpec spec;
    spec.program = "/bin/sleep";
    spec.arguments = {"30"};
    spec.logFile = m_dir.filePath("sleep.log");
    QString error;
    auto child = m_launcher.start(spec, &error);
    QVERIFY(child);
    QVERIFY(child->isRunning());
    // Its own session: a hang-up or Ctrl-C for the app's terminal does not
    // reach the daemon.
    QCOMPARE(sessionOf(child->pid()), child->pid());
    // The child's session id equals its own process id, and this adds that it is not the test's
    // session.
    QVERIFY(sessionOf(child->pid()) != ::getsid(0));
    QSignalSpy exited(child.get(), &ChildProcess::exited);
    child->kill();
    QVERIFY(exited.wait(30000));
    // A death by signal is told from a normal exit by its sign: -9 here.
    QCOMPARE(exited.at(0).at(0).toInt(), -SIGKILL);
    child->kill();  // harmless once it has exited
  }

  void failedStart() {
    LaunchSpec spec;
    // No log file is set, so this also takes the branch that forwards the output; the failure
    // shows as nullptr plus QProcess's own text.
    spec.program = m_dir.filePath("no-such-program");
    QString error;
    QVERIFY(!m_launcher.start(spec, &error));
    QVERIFY(!error.isEmpty());
  }

  void outlivesItsObject() {
    LaunchSpec spec;
    spec.program = "/bin/sleep";
    spec.arguments = {"30"};
    spec.logFile = m_dir.filePath("outlive.log");
    QString error;
    auto child = m_launcher.start(spec, &error);
    QVERIFY(child);
    // Noted before the reset, since the id is then the only hold on the process, both for the
    // check and for ending it.
    const qint64 pid = child->pid();
    child.reset();
    // The event loop runs for 200 ms, which gives a child killed by the destructor time to vanish
    // before it is looked for.
    QTest::qWait(200);
    QVERIFY(alive(pid));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  // A process stopped with SIGSTOP (a hung daemon) still ends when asked:
  // SIGTERM alone would wait until it is continued.
  void terminateEndsAStoppedProcess() {
    LaunchSpec spec;
    spec.program = "/bin/sleep";
    spec.arguments = {"60"};
    spec.logFile = m_dir.filePath("stopped.log");
    QString error;
    auto child = m_launcher.start(spec, &error);
    QVERIFY(child);
    QSignalSpy exited(child.get(), &ChildProcess::exited);
    QVERIFY(::kill(static_cast<pid_t>(child->pid()), SIGSTOP) == 0);
    // Being stopped does not hide a process from /proc, so the check made before terminate() still
    // holds.
    QVERIFY(m_launcher.isOwnProcess(child->pid(), "sleep"));
    QVERIFY(m_launcher.terminate(child->pid(), false));
    // Runs the event loop while polling, so the ended child is also reaped; its /proc folder is
    // then gone, which the last check relies on.
    QTRY_COMPARE_WITH_TIMEOUT(exited.count(), 1, 30000);
    QCOMPARE(exited.at(0).at(0).toInt(), -SIGTERM);
    QVERIFY(!m_launcher.isOwnProcess(child->pid(), "sleep"));
  }
};

DROVEL_TEST_GUILESS_MAIN(ProcessLauncherTest)
#include "process_launcher_test.moc"
