#pragma once
// DaemonManager finds drovel-daemon, adopts one that already runs with the
// wanted settings or replaces it, spawns it with its settings in DROVEL_*
// environment variables, learns its port from the port file, waits until it
// answers, restarts it when settings change, and stops it. Its `port` is
// the one every other request to the daemon uses.
//
// start, ensureRunning, restart and stop run one after another in one
// queue: each waits for every earlier one, whatever their outcome.
//
// The daemon it spawns outlives the app (its own session, output appended
// straight to the log file; see ProcessLauncher). Beyond the plain
// procedure:
//  - start reads the port file before asking "/config", so a daemon that
//    runs on another port than the last known one is adopted or shut down
//    instead of being left behind while a second one is spawned;
//  - the conflict strategy that "/config" reports is compared like the
//    other wanted settings (as the daemon reads it: "skip" or "overwrite",
//    trimmed, any case, else "rename"; absent counts as "rename");
//  - a health check that gets no answer stops the manager's own child
//    (if it still runs) before it starts a new one, and a start that gets
//    no answer ends the silent daemon the port file names (adopted or
//    spawned; only when that process runs the daemon's executable as this
//    user): asked with SIGTERM, killed after 5 s, so exactly one daemon
//    holds the ports afterwards;
//  - stop, once the daemon no longer answers, waits up to 5 s for its own
//    child to end its shut-down (stores, goodbye datagrams) before it kills
//    it;
//  - while waiting for a new daemon to answer, a child that has exited ends
//    the wait at once with "Daemon exited (code N)";
//  - the exit of a child that stop (or a restart) is ending is expected and
//    does not show as an error on its way to "stopped";
//  - every route of the daemon but "/healthz" wants the secret that the
//    daemon writes to its "api_token" at each start: the manager reads it
//    before it adopts a daemon and after it spawns one (and whenever it
//    reads the port file), and hands it to every other client through
//    apiToken(). A daemon that answers but whose secret cannot be read, or
//    that refuses it, is foreign: it is stopped through its process id
//    (the port file's second line) only when that process runs the
//    daemon's executable as this user, and replaced either way (a daemon
//    that cannot be stopped keeps its port; the new one takes another).
// One per process (AppStores, app.h), made from the stored settings with a
// QtHttpClient and a QtProcessLauncher of its own; destroying it never stops
// the daemon, which keeps running when the window closes. The shell calls
// start() after its first frame and ensureRunning() every 8 s and when the
// application becomes active again; an operation must not be left running
// when a manager is destroyed.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

#include "bridge/process_launcher.h"
#include "utils/async_gate.h"
#include "utils/http_client.h"
#include "utils/scheduler.h"

namespace drovel::app {

// The settings a daemon is started with (as DROVEL_* variables) and that
// one already running must have to be adopted; the app's stored settings
// give them. TLS is always on.
struct DaemonSettings {
  QString downloadDir;
  QString customDeviceName;
  bool receiveConfirm = true;
  bool integrityCheckEnabled = false;
  QString conflictStrategy = QStringLiteral("rename");
  bool operator==(const DaemonSettings&) const = default;
};

struct DaemonManagerConfig {
  QString daemonPath;  // the executable; see daemon_files::findExecutable
  QString portFile;
  QString logDir;
  QString workingDir;  // "" = the app's own
  // The daemon's API secret; "" = daemon_files::defaultApiTokenPath().
  QString apiTokenFile;
  int initialPort = 53319;

  // The executable search over DROVEL_DAEMON_PATH and the app's folders,
  // the port file and log folder of daemon_files.
  static DaemonManagerConfig fromEnvironment();
};

class DaemonManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(Status status READ status NOTIFY changed)
  Q_PROPERTY(QString lastError READ lastErrorText NOTIFY changed)
  Q_PROPERTY(int port READ port NOTIFY portChanged)

 public:
  enum class Status { Stopped, Starting, Running, Error };
  Q_ENUM(Status)

  struct RestartArgs {
    std::optional<QString> conflictStrategy;
    std::optional<QString> customDeviceName;
    std::optional<QString> downloadDir;
    std::optional<bool> integrityCheckEnabled;
    std::optional<bool> receiveConfirm;
    std::optional<bool> tlsEncryptionEnabled;
  };

  static constexpr std::chrono::seconds kRequestTimeout{2};
  static constexpr std::chrono::seconds kReadyLimit{10};
  static constexpr std::chrono::milliseconds kReadyPoll{500};
  static constexpr std::chrono::seconds kShutdownLimit{5};
  static constexpr std::chrono::seconds kAfterKillLimit{3};
  static constexpr std::chrono::milliseconds kShutdownPoll{200};
  static constexpr std::chrono::seconds kChildExitLimit{5};
  static constexpr std::chrono::milliseconds kChildExitPoll{100};

  // The wanted settings come from `settings`, the conflict strategy
  // included (so a daemon that runs with the stored strategy is adopted, not
  // replaced once with "rename" and again when the shell passes the stored
  // one); later values arrive only through restart(). The scheduler, client
  // and launcher must outlive the manager.
  DaemonManager(const DaemonSettings& settings, Scheduler& scheduler, HttpClient& http, ProcessLauncher& launcher,
                DaemonManagerConfig config = DaemonManagerConfig::fromEnvironment(), QObject* parent = nullptr);
  ~DaemonManager() override;

  QCoro::Task<void> start();
  QCoro::Task<void> ensureRunning();
  QCoro::Task<void> restart(RestartArgs args = {});
  QCoro::Task<void> stop();
  // Queues stop without waiting for it and drops every listener.
  void dispose();

  Status status() const { return m_status; }
  std::optional<QString> lastError() const { return m_lastError; }
  QString lastErrorText() const { return m_lastError.value_or(QString()); }
  int port() const { return m_port; }
  // The secret of the daemon on `port`, as last read; empty when none
  // could be read.
  QByteArray apiToken() const { return m_token; }
  const DaemonManagerConfig& config() const { return m_config; }

  // The child this manager spawned and believes to run, for tests and
  // diagnostics; nullptr when none.
  ChildProcess* child() const { return m_child; }

 signals:
  // status or lastError may have changed.
  void changed();
  void portChanged(int port);

 private:
  struct Slot {
    std::shared_ptr<AsyncGate> previous;
    std::shared_ptr<AsyncGate> mine;
  };
  Slot enqueue();
  // Runs `operation` once every operation queued before it has ended,
  // whatever their outcome; its own outcome is passed on.
  QCoro::Task<void> runSerialized(std::function<QCoro::Task<void>()> operation);

  QCoro::Task<void> startImpl();
  QCoro::Task<void> ensureRunningImpl();
  QCoro::Task<void> restartImpl(RestartArgs args);
  QCoro::Task<void> stopImpl();
  QCoro::Task<void> shutdownRunningDaemon();
  // Stops a daemon that answers but will not take this app's secret.
  QCoro::Task<void> shutdownForeignDaemon();
  // Ends the daemon process that the port file names when it is this
  // user's daemon but did not answer (stopped with SIGSTOP, or stuck): left
  // running it would keep the API and transfer ports, and a resumed one
  // would serve beside its replacement.
  QCoro::Task<void> endSilentDaemon();
  // Waits up to `limit` for process `pid` to be no daemon of this user's;
  // true then.
  QCoro::Task<bool> waitForProcessEnd(qint64 pid, QString program, std::chrono::milliseconds limit);
  // Waits up to `limit` for no daemon to answer on the port; true then.
  QCoro::Task<bool> waitUntilGone(std::chrono::milliseconds limit);
  // Reads the secret anew; true when there is one.
  bool readApiToken();
  QCoro::Task<bool> checkAlreadyRunning();
  QCoro::Task<bool> waitForChildExit(ChildProcess* child, std::chrono::milliseconds limit);
  void syncPortFromFile();
  void setPort(int port);
  void setStatus(Status s, std::optional<QString> error);
  void onChildExited(ChildProcess* child, int code);

  Scheduler& m_scheduler;
  HttpClient& m_http;
  ProcessLauncher& m_launcher;
  DaemonManagerConfig m_config;

  Status m_status = Status::Stopped;
  std::optional<QString> m_lastError;
  int m_port;
  std::optional<qint64> m_daemonPid;  // the port file's second line
  QByteArray m_token;

  QString m_downloadDir;
  QString m_deviceName;
  bool m_receiveConfirm;
  bool m_tlsEncryptionEnabled = true;
  bool m_integrityCheckEnabled;
  QString m_conflictStrategy;

  ChildProcess* m_child = nullptr;
  // The child that stop() is ending: its exit is expected, not an error.
  ChildProcess* m_stopping = nullptr;
  // Every child spawned and not yet known to have exited; a running one
  // is never destroyed (see QtChildProcess).
  std::vector<std::unique_ptr<ChildProcess>> m_children;
  std::shared_ptr<AsyncGate> m_tail;
};

}  // namespace drovel::app
