#pragma once
// A simulated loopback with daemons on it, in virtual time, for tests of
// the daemon manager, the watchdog and the bridge's time limits:
//  - FakeNet: an HttpClient whose requests reach the FakeDaemon listening
//    on the URL's port, or are refused; a silent daemon lets a request run
//    into its time limit. Every request is logged with its virtual time.
//  - FakeDaemon: answers /healthz, /config (built from the DROVEL_*
//    variables it was started with) and /shutdown (answer; 100 ms later it
//    stops answering; `stopDurationMs` after that its process ends with 0),
//    plus scripted answers per path; with a `token`, every other path
//    answers 401 unless the request carries it.
//  - FakeLauncher: a ProcessLauncher whose children become FakeDaemons
//    after `startupMs`, on DROVEL_DEBUG_PORT (or a free port when that one
//    is taken), writing the secret to `tokenFile` and the real port file
//    (port and process id) like the daemon does. Processes it did not start
//    (`others`) stand for daemons of earlier runs or other accounts.
#include <QHash>
#include <QPointer>
#include <QMap>
#include <QTemporaryDir>
#include <deque>
#include <functional>
#include <memory>

#include "bridge/process_launcher.h"
#include "utils/http_client.h"
#include "utils/json.h"
#include "utils/scheduler.h"

namespace drovel::app::testing {

class FakeNet;
class FakeChild;

struct FakeAnswer {
  int status = 200;
  QByteArray body;
  bool silent = false;  // never answer: the request runs into its limit
  bool refuse = false;  // connection refused
};

class FakeDaemon {
 public:
  FakeDaemon(FakeNet& net, VirtualScheduler& scheduler, int port, Json config);
  ~FakeDaemon();

  int port() const { return m_port; }
  Json config;
  QByteArray token;  // "" = every request is taken
  qint64 startedAt;
  bool ignoreShutdown = false;
  qint64 stopDurationMs = 0;
  // The next N /healthz requests get no answer.
  int missHealthz = 0;
  // Every request gets no answer while set.
  bool hung = false;
  // Answers per path ("/x") or method and path ("POST /x"), used in order,
  // the last one repeating.
  QHash<QString, std::deque<FakeAnswer>> routes;
  QPointer<FakeChild> child;

  bool answering() const { return m_answering; }
  // Stops answering at once and ends the process with `code`.
  void exit(int code);
  FakeAnswer handle(const HttpRequest& req);

 private:
  FakeNet& m_net;
  VirtualScheduler& m_scheduler;
  int m_port;
  bool m_answering = true;
  bool m_shuttingDown = false;
};

class FakeNet : public HttpClient {
 public:
  explicit FakeNet(VirtualScheduler& scheduler) : m_scheduler(scheduler) {}

  struct Entry {
    qint64 atMs;
    QByteArray method;
    int port;
    QString path;
    QString query;
    QByteArray body;
    QByteArray contentType;
    qint64 timeoutMs;
    QByteArray bearer;
  };

  QCoro::Task<HttpResponse> send(HttpRequest request) override;

  void listen(int port, FakeDaemon* d) { m_daemons.insert(port, d); }
  void close(int port, FakeDaemon* d) {
    if (m_daemons.value(port) == d) m_daemons.remove(port);
  }
  FakeDaemon* at(int port) const { return m_daemons.value(port); }
  bool busy(int port) const { return m_daemons.contains(port); }

  QList<Entry> log;
  QList<Entry> requestsTo(const QString& path) const;
  qint64 latencyMs = 1;

 private:
  VirtualScheduler& m_scheduler;
  QHash<int, FakeDaemon*> m_daemons;
};

// What a test can still see of a child after the manager has released it.
struct ChildRecord {
  qint64 pid = 0;
  std::optional<int> exitCode;
  int killCount = 0;
  qint64 exitedAtMs = -1;
  bool running() const { return !exitCode; }
};

class FakeChild : public ChildProcess {
  Q_OBJECT
 public:
  FakeChild(VirtualScheduler& scheduler, std::shared_ptr<ChildRecord> record)
      : m_scheduler(scheduler), m_record(std::move(record)) {}
  bool isRunning() const override { return m_record->running(); }
  qint64 pid() const override { return m_record->pid; }
  std::optional<int> exitCode() const override { return m_record->exitCode; }
  void kill() override;
  // The process ends with `code` (reported on the next turn, as QProcess).
  void finish(int code);

  std::function<void()> onKill;  // the daemon dies with its process

 private:
  VirtualScheduler& m_scheduler;
  std::shared_ptr<ChildRecord> m_record;
};

struct ChildPlan {
  qint64 startupMs = 300;   // until the port is bound and written
  bool neverAnswers = false;
  qint64 exitAtMs = -1;     // the process ends by itself then (from spawn)
  int exitCode = 1;
  qint64 stopDurationMs = 0;
  bool ignoreShutdown = false;
};

// A process the launcher did not start: its program, whether it is this
// user's, and the daemon it runs (which ends with it).
struct OtherProcess {
  QString program;
  bool ownUser = true;
  FakeDaemon* daemon = nullptr;
  bool stopsOnTerm = true;  // false: only SIGKILL ends it
  int terms = 0, kills = 0;
};

class FakeLauncher : public ProcessLauncher {
 public:
  FakeLauncher(FakeNet& net, VirtualScheduler& scheduler) : m_net(net), m_scheduler(scheduler) {}
  ~FakeLauncher() override;

  std::unique_ptr<ChildProcess> start(const LaunchSpec& spec, QString* error) override;
  // Its own children are the program of their launch, this user's; then
  // `others`.
  bool isOwnProcess(qint64 pid, const QString& program) const override;
  bool terminate(qint64 pid, bool force) override;

  QString tokenFile;  // where children write their secret; "" = nowhere
  QHash<qint64, OtherProcess> others;

  // Plans for the next children, in order; the default plan afterwards.
  std::deque<ChildPlan> plans;
  QString failWith;  // the next start fails with this text
  QList<LaunchSpec> launches;
  QList<qint64> launchedAtMs;  // virtual monotonic time of each launch
  QList<std::shared_ptr<ChildRecord>> children;
  QList<FakeDaemon*> daemons;  // the daemons the children became

 private:
  FakeNet& m_net;
  VirtualScheduler& m_scheduler;
  std::vector<std::unique_ptr<FakeDaemon>> m_owned;
  qint64 m_nextPid = 1000;
  int m_nextEphemeral = 45000;
};

// /config as the daemon reports it for a launch environment.
Json configFromEnv(const QList<std::pair<QString, QString>>& env);
QString envValue(const LaunchSpec& spec, const QString& name);

}  // namespace drovel::app::testing
