#pragma once
// Child processes as a seam: the daemon manager starts the daemon through
// a ProcessLauncher, so tests can stand in a scripted child in virtual time.
//
// QtProcessLauncher starts the program by argument vector (never through a
// shell), with the app's environment plus the extra variables, and sends
// the child's standard output and error straight into the log file,
// appended. The child gets its own session (setsid), so it outlives the
// app and a Ctrl-C or hang-up meant for the app's terminal does not reach
// it. A ChildProcess is never torn down while its child runs: destroying
// the object leaves the process running (QProcess would kill it).
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <utility>

class QProcess;

namespace drovel::app {

struct LaunchSpec {
  QString program;  // an absolute path
  QStringList arguments;
  QList<std::pair<QString, QString>> extraEnv;  // added to, or replacing, the app's own
  QString workingDir;                           // empty: the app's own
  QString logFile;                              // empty: the app's own standard output/error
};

class ChildProcess : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual bool isRunning() const = 0;
  virtual qint64 pid() const = 0;
  // The exit code once it has exited; a death by a signal gives minus the
  // signal number.
  virtual std::optional<int> exitCode() const = 0;
  // Kills the child at once (SIGKILL); harmless when it has exited.
  virtual void kill() = 0;

 signals:
  void exited(int code);
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // The started child, or nullptr with `error` set to the process
  // facility's own text.
  virtual std::unique_ptr<ChildProcess> start(const LaunchSpec& spec, QString* error) = 0;

  // Whether process `pid` runs the program whose file name is `program`
  // (its executable's, not a name it gives itself) and belongs to the user
  // this app runs as: a process of another account, or another program
  // that took over the id, is never one to stop.
  virtual bool isOwnProcess(qint64 pid, const QString& program) const = 0;
  // Asks process `pid` to end (SIGTERM, and SIGCONT so a stopped process
  // acts on it), or ends it at once with `force`
  // (SIGKILL; on Windows both end it at once). False when it could not be
  // signalled.
  virtual bool terminate(qint64 pid, bool force) = 0;
};

class QtChildProcess : public ChildProcess {
  Q_OBJECT
 public:
  explicit QtChildProcess(QProcess* process);
  ~QtChildProcess() override;
  bool isRunning() const override;
  qint64 pid() const override;
  std::optional<int> exitCode() const override { return m_exitCode; }
  void kill() override;

 private:
  QProcess* m_process;
  qint64 m_pid;
  std::optional<int> m_exitCode;
};

// Linux reads /proc (the executable's link and the owner of the process's
// folder); Windows asks the process for its image name and its token's
// user.
class QtProcessLauncher : public ProcessLauncher {
 public:
  std::unique_ptr<ChildProcess> start(const LaunchSpec& spec, QString* error) override;
  bool isOwnProcess(qint64 pid, const QString& program) const override;
  bool terminate(qint64 pid, bool force) override;
};

}  // namespace drovel::app
