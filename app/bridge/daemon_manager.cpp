#include "bridge/daemon_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "bridge/daemon_files.h"
#include "utils/json.h"

namespace drovel::app {

namespace {

// How the daemon reads DROVEL_CONFLICT_STRATEGY.
QString effectiveStrategy(const QString& s) {
  const QString t = s.trimmed().toLower();
  if (t == QLatin1String("skip") || t == QLatin1String("overwrite")) return t;
  return QStringLiteral("rename");
}

// A duration as hours:minutes:seconds with six decimals (0:00:10.000000).
QString durationText(std::chrono::milliseconds d) {
  const qint64 us = d.count() * 1000;
  const qint64 h = us / 3600000000LL;
  const qint64 m = (us / 60000000LL) % 60;
  const qint64 s = (us / 1000000LL) % 60;
  const qint64 frac = us % 1000000LL;
  return QStringLiteral("%1:%2:%3.%4")
      .arg(h)
      .arg(m, 2, 10, QLatin1Char('0'))
      .arg(s, 2, 10, QLatin1Char('0'))
      .arg(frac, 6, 10, QLatin1Char('0'));
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// No daemon answers; one runs with the wanted settings, or with others;
// one answers but refuses this app's secret (or it has none to give).
enum class Running { None, Matches, Differs, Foreign };

}  // namespace

DaemonManagerConfig DaemonManagerConfig::fromEnvironment() {
  DaemonManagerConfig c;
  c.daemonPath = daemon_files::findExecutable(qEnvironmentVariable("DROVEL_DAEMON_PATH"),
                                              QCoreApplication::applicationDirPath(), QDir::currentPath());
  c.portFile = daemon_files::defaultPortFilePath();
  c.logDir = daemon_files::defaultLogDir();
  c.apiTokenFile = daemon_files::defaultApiTokenPath();
  return c;
}

DaemonManager::DaemonManager(const DaemonSettings& settings, Scheduler& scheduler, HttpClient& http,
                             ProcessLauncher& launcher, DaemonManagerConfig config, QObject* parent)
    : QObject(parent),
      m_scheduler(scheduler),
      m_http(http),
      m_launcher(launcher),
      m_config(std::move(config)),
      m_port(m_config.initialPort),
      m_downloadDir(settings.downloadDir),
      m_deviceName(settings.customDeviceName.trimmed()),
      m_receiveConfirm(settings.receiveConfirm),
      m_integrityCheckEnabled(settings.integrityCheckEnabled),
      m_conflictStrategy(settings.conflictStrategy),
      m_tail(std::make_shared<AsyncGate>()) {
  if (m_config.apiTokenFile.isEmpty()) m_config.apiTokenFile = daemon_files::defaultApiTokenPath();
  m_tail->open();
}

DaemonManager::~DaemonManager() = default;

// ------------------------------------------------------------------ the queue

DaemonManager::Slot DaemonManager::enqueue() {
  Slot s{m_tail, std::make_shared<AsyncGate>()};
  m_tail = s.mine;
  return s;
}

QCoro::Task<void> DaemonManager::runSerialized(std::function<QCoro::Task<void>()> operation) {
  const Slot slot = enqueue();
  co_await slot.previous->wait();
  std::exception_ptr failure;
  try {
    co_await operation();
  } catch (...) {
    failure = std::current_exception();
  }
  slot.mine->open();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> DaemonManager::start() {
  return runSerialized([this] { return startImpl(); });
}

QCoro::Task<void> DaemonManager::ensureRunning() {
  return runSerialized([this] { return ensureRunningImpl(); });
}

QCoro::Task<void> DaemonManager::restart(RestartArgs args) {
  return runSerialized([this, args = std::move(args)] { return restartImpl(args); });
}

QCoro::Task<void> DaemonManager::stop() {
  return runSerialized([this] { return stopImpl(); });
}

void DaemonManager::dispose() {
  auto pending = stop();  // runs on; its completion is not awaited
  disconnect(this, &DaemonManager::changed, nullptr, nullptr);
  disconnect(this, &DaemonManager::portChanged, nullptr, nullptr);
}

// ------------------------------------------------------------------ state

void DaemonManager::setStatus(Status s, std::optional<QString> error) {
  m_status = s;
  m_lastError = std::move(error);
  emit changed();
}

void DaemonManager::setPort(int port) {
  if (port == m_port) return;
  m_port = port;
  emit portChanged(port);
}

void DaemonManager::syncPortFromFile() {
  if (const auto f = daemon_files::readPortFileInfo(m_config.portFile)) {
    setPort(f->port);
    m_daemonPid = f->pid;
  }
  // A daemon that started again has a new secret; a file that is gone for
  // a moment leaves the last one.
  if (const auto t = daemon_files::readApiToken(m_config.apiTokenFile)) m_token = *t;
}

bool DaemonManager::readApiToken() {
  m_token = daemon_files::readApiToken(m_config.apiTokenFile).value_or(QByteArray());
  return !m_token.isEmpty();
}

void DaemonManager::onChildExited(ChildProcess* child, int code) {
  if (child != m_child) return;
  m_child = nullptr;
  if (child == m_stopping) return;
  if (m_status == Status::Running || m_status == Status::Starting) {
    setStatus(Status::Error, QStringLiteral("Daemon exited (code %1)").arg(code));
  }
}

// ------------------------------------------------------------------ requests

QCoro::Task<bool> DaemonManager::checkAlreadyRunning() {
  syncPortFromFile();
  HttpRequest req;
  req.url = loopbackUrl(m_port, QStringLiteral("/healthz"));
  req.timeout = kRequestTimeout;
  const HttpResponse res = co_await m_http.send(std::move(req));
  co_return res.answered && res.status == 200;
}

// Whether a daemon answers "/config" on `port` with `token`, and whether it
// runs with the wanted settings.
static QCoro::Task<Running> probeConfig(HttpClient& http, int port, QByteArray token, QString downloadDir,
                                        QString deviceName, bool receiveConfirm, bool integrity, QString strategy) {
  HttpRequest req;
  req.url = loopbackUrl(port, QStringLiteral("/config"));
  req.bearer = token;
  req.timeout = DaemonManager::kRequestTimeout;
  const HttpResponse res = co_await http.send(std::move(req));
  if (res.answered && res.status == 401) co_return Running::Foreign;
  if (!res.answered || res.status != 200) co_return Running::None;
  Json cfg;
  try {
    cfg = parseJson(res.body);
  } catch (const JsonParseError&) {
    co_return Running::None;
  }
  if (!cfg.is_object()) co_return Running::None;
  auto boolOf = [&](const char* key, bool absent) {
    auto it = cfg.find(key);
    if (it == cfg.end() || it->is_null()) return absent;
    return it->is_boolean() ? it->get<bool>() : false;
  };
  auto textOf = [&](const char* key, const QString& absent) {
    auto it = cfg.find(key);
    if (it == cfg.end() || it->is_null()) return absent;
    return it->is_string() ? fromStd(it->get<std::string>()) : QString();
  };
  auto tls = cfg.find("tlsEncryptionEnabled");
  const bool matches = boolOf("receiveConfirm", false) == receiveConfirm &&
                       textOf("downloadDir", QString()) == downloadDir &&
                       (deviceName.isEmpty() || textOf("deviceName", QString()).trimmed() == deviceName) &&
                       tls != cfg.end() && tls->is_boolean() && tls->get<bool>() &&
                       boolOf("integrityCheckEnabled", false) == integrity &&
                       effectiveStrategy(textOf("conflictStrategy", QStringLiteral("rename"))) ==
                           effectiveStrategy(strategy);
  co_return matches ? Running::Matches : Running::Differs;
}

QCoro::Task<bool> DaemonManager::waitForChildExit(ChildProcess* child, std::chrono::milliseconds limit) {
  const qint64 began = m_scheduler.monotonicMs();
  while (child->isRunning()) {
    if (m_scheduler.monotonicMs() - began >= limit.count()) co_return false;
    co_await m_scheduler.sleep(kChildExitPoll, this);
  }
  co_return true;
}

// ------------------------------------------------------------------ procedures

QCoro::Task<void> DaemonManager::startImpl() {
  if (m_status == Status::Running) co_return;
  setStatus(Status::Starting, std::nullopt);

  // The port file names the port of a daemon started earlier, perhaps by
  // an earlier run of the app; ask that one first, with its secret.
  syncPortFromFile();
  Running running = Running::Foreign;
  if (readApiToken()) {
    running = co_await probeConfig(m_http, m_port, m_token, m_downloadDir, m_deviceName, m_receiveConfirm,
                                   m_integrityCheckEnabled, m_conflictStrategy);
  } else {
    // No secret to be had: a daemon that answers is not one to adopt.
    const bool answers = co_await checkAlreadyRunning();
    if (!answers) running = Running::None;
  }
  if (running == Running::Matches) {
    setStatus(Status::Running, std::nullopt);
    co_return;
  }
  if (running == Running::Differs) co_await shutdownRunningDaemon();
  if (running == Running::Foreign) co_await shutdownForeignDaemon();
  if (running == Running::None) co_await endSilentDaemon();

  if (!daemon_files::isExecutableFile(m_config.daemonPath)) {
    setStatus(Status::Error, QStringLiteral("Daemon not found: ") + m_config.daemonPath);
    co_return;
  }

  QFile::remove(m_config.portFile);
  const QString log = daemon_files::prepareLog(m_config.logDir);

  LaunchSpec spec;
  spec.program = QFileInfo(m_config.daemonPath).absoluteFilePath();
  spec.workingDir = m_config.workingDir;
  spec.logFile = log;
  spec.extraEnv = {
      {QStringLiteral("DROVEL_DEBUG_PORT"), QString::number(m_port)},
      {QStringLiteral("DROVEL_PORT_FILE"), m_config.portFile},
      {QStringLiteral("DROVEL_DOWNLOAD_DIR"), m_downloadDir},
  };
  if (!m_deviceName.isEmpty()) spec.extraEnv.append({QStringLiteral("DROVEL_DEVICE_NAME"), m_deviceName});
  spec.extraEnv.append({QStringLiteral("DROVEL_RECEIVE_CONFIRM"), QLatin1String(boolText(m_receiveConfirm))});
  spec.extraEnv.append({QStringLiteral("DROVEL_TLS_ENABLE"), QStringLiteral("true")});
  spec.extraEnv.append(
      {QStringLiteral("DROVEL_FILE_HASH_ENABLE"), QLatin1String(boolText(m_integrityCheckEnabled))});
  spec.extraEnv.append({QStringLiteral("DROVEL_CONFLICT_STRATEGY"), m_conflictStrategy});

  // Children known to have ended are released now, never while running.
  std::erase_if(m_children, [](const std::unique_ptr<ChildProcess>& c) { return !c->isRunning(); });

  QString error;
  std::unique_ptr<ChildProcess> spawned;
  try {
    spawned = m_launcher.start(spec, &error);
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  if (!spawned) {
    setStatus(Status::Error, error.isEmpty() ? QStringLiteral("Daemon could not be started") : error);
    co_return;
  }
  ChildProcess* child = spawned.get();
  m_children.push_back(std::move(spawned));
  m_child = child;
  connect(child, &ChildProcess::exited, this, [this, child](int code) { onChildExited(child, code); });

  const qint64 began = m_scheduler.monotonicMs();
  bool ready = false;
  while (m_scheduler.monotonicMs() - began < std::chrono::milliseconds(kReadyLimit).count()) {
    // Only the port file that the child wrote (it was deleted before the
    // spawn) says where it answers: a daemon that still holds the old port
    // is not the new one.
    const auto written = daemon_files::readPortFileInfo(m_config.portFile);
    bool answers = false;
    if (written && (!written->pid || *written->pid == child->pid())) answers = co_await checkAlreadyRunning();
    if (answers) {
      ready = true;
      break;
    }
    if (m_child != child) {
      // It exited; onChildExited has said how.
      emit changed();
      co_return;
    }
    co_await m_scheduler.sleep(kReadyPoll, this);
  }
  if (ready && !readApiToken()) {
    // The daemon writes it before it answers: without it nothing but
    // "/healthz" could be asked.
    setStatus(Status::Error, QStringLiteral("Daemon API token unreadable: ") + m_config.apiTokenFile);
  } else if (ready) {
    setStatus(Status::Running, std::nullopt);
  } else if (m_child != child) {
    emit changed();
  } else {
    setStatus(Status::Error, QStringLiteral("TimeoutException: Daemon not ready within ") + durationText(kReadyLimit));
  }
}

QCoro::Task<void> DaemonManager::ensureRunningImpl() {
  // (GCC 12 miscompiles a co_await inside an if condition: the result is
  // always taken first.)
  const bool answers = co_await checkAlreadyRunning();
  if (answers) {
    if (m_status != Status::Running || m_lastError) setStatus(Status::Running, std::nullopt);
    co_return;
  }
  // Our own child may still run and merely have missed this check: stop it
  // properly before another daemon is spawned beside it.
  if (m_child && m_child->isRunning()) co_await stopImpl();
  m_child = nullptr;
  setStatus(Status::Stopped, std::nullopt);
  co_await startImpl();
}

QCoro::Task<bool> DaemonManager::waitUntilGone(std::chrono::milliseconds limit) {
  const qint64 began = m_scheduler.monotonicMs();
  for (;;) {
    const bool answers = co_await checkAlreadyRunning();
    if (!answers) co_return true;
    if (m_scheduler.monotonicMs() - began >= limit.count()) co_return false;
    co_await m_scheduler.sleep(kShutdownPoll, this);
  }
}

QCoro::Task<void> DaemonManager::shutdownRunningDaemon() {
  HttpRequest req;
  req.method = "POST";
  req.url = loopbackUrl(m_port, QStringLiteral("/shutdown"));
  req.bearer = m_token;
  req.timeout = kRequestTimeout;
  co_await m_http.send(std::move(req));

  const bool gone = co_await waitUntilGone(kShutdownLimit);
  if (gone) co_return;
  // A daemon this manager did not spawn is never killed.
  if (m_child) m_child->kill();
  co_await waitUntilGone(kAfterKillLimit);
}

QCoro::Task<void> DaemonManager::shutdownForeignDaemon() {
  const std::optional<qint64> pid = m_daemonPid;
  const QString program = QFileInfo(m_config.daemonPath).fileName();
  if (!pid || !m_launcher.isOwnProcess(*pid, program)) {
    // Another account's daemon, or one that names no process: not ours to
    // stop. The new daemon takes another port.
    qWarning("a daemon answers on port %d that this app cannot use and cannot stop (process %lld)", m_port,
             static_cast<long long>(pid.value_or(0)));
    co_return;
  }
  m_launcher.terminate(*pid, false);
  const bool gone = co_await waitUntilGone(kShutdownLimit);
  if (gone) co_return;
  m_launcher.terminate(*pid, true);
  co_await waitUntilGone(kAfterKillLimit);
}

QCoro::Task<void> DaemonManager::endSilentDaemon() {
  const std::optional<qint64> pid = m_daemonPid;
  const QString program = QFileInfo(m_config.daemonPath).fileName();
  // A port file left by a daemon that has ended names no process of ours.
  if (!pid || !m_launcher.isOwnProcess(*pid, program)) co_return;
  qWarning("the daemon on port %d does not answer as it should; ending its process %lld before another starts", m_port,
           static_cast<long long>(*pid));
  m_launcher.terminate(*pid, false);
  const bool ended = co_await waitForProcessEnd(*pid, program, kShutdownLimit);
  if (ended) co_return;
  m_launcher.terminate(*pid, true);
  co_await waitForProcessEnd(*pid, program, kAfterKillLimit);
}

QCoro::Task<bool> DaemonManager::waitForProcessEnd(qint64 pid, QString program, std::chrono::milliseconds limit) {
  const qint64 began = m_scheduler.monotonicMs();
  while (m_launcher.isOwnProcess(pid, program)) {
    if (m_scheduler.monotonicMs() - began >= limit.count()) co_return false;
    co_await m_scheduler.sleep(kChildExitPoll, this);
  }
  co_return true;
}

QCoro::Task<void> DaemonManager::stopImpl() {
  ChildProcess* remembered = m_child;
  m_stopping = remembered;
  co_await shutdownRunningDaemon();
  if (remembered && remembered->isRunning()) {
    // The daemon stops answering before it has finished stopping (it
    // cancels its sends, says goodbye to its peers, saves its stores):
    // give it time to end on its own.
    const bool ended = co_await waitForChildExit(remembered, kChildExitLimit);
    if (!ended) {
      remembered->kill();
      co_await waitForChildExit(remembered, kChildExitLimit);
    }
  }
  if (m_child == remembered) m_child = nullptr;
  m_stopping = nullptr;
  setStatus(Status::Stopped, std::nullopt);
}

QCoro::Task<void> DaemonManager::restartImpl(RestartArgs args) {
  const QString dir = args.downloadDir.value_or(m_downloadDir);
  const QString name = args.customDeviceName.value_or(m_deviceName).trimmed();
  const bool receiveConfirm = args.receiveConfirm.value_or(m_receiveConfirm);
  const bool integrity = args.integrityCheckEnabled.value_or(m_integrityCheckEnabled);
  const QString strategy = args.conflictStrategy.value_or(m_conflictStrategy);
  const bool tls = args.tlsEncryptionEnabled.value_or(true);
  const bool differs = dir != m_downloadDir || name != m_deviceName || receiveConfirm != m_receiveConfirm || !tls ||
                       integrity != m_integrityCheckEnabled || strategy != m_conflictStrategy;
  m_downloadDir = dir;
  m_deviceName = name;
  m_receiveConfirm = receiveConfirm;
  m_integrityCheckEnabled = integrity;
  m_conflictStrategy = strategy;
  m_tlsEncryptionEnabled = tls;
  if (differs || m_status != Status::Running) {
    co_await stopImpl();
    co_await startImpl();
  }
}

}  // namespace drovel::app
