/*
 * Simulates daemons, their processes and the network between them in virtual time. A launch
 * schedules a child's startup; when that delay has passed the child gets a FakeDaemon, which
 * registers its port with the FakeNet, and send() looks it up there by the URL's port. Killing the
 * child takes its daemon off the port, and stopping the daemon ends the child, with the exit kept
 * in a ChildRecord that outlives the child. FakeNet holds bare pointers, so each daemon
 * unregisters itself before it goes.
 */
#include "testsupport/fake_world.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrlQuery>

namespace drovel::app::testing {

// ------------------------------------------------------------------ FakeDaemon

FakeDaemon::FakeDaemon(FakeNet& net, VirtualScheduler& scheduler, int port, Json cfg)
    : config(std::move(cfg)), startedAt(scheduler.nowMs()), m_net(net), m_scheduler(scheduler), m_port(port) {
  m_net.listen(port, this);
}

// close() removes the port only while it still maps to this daemon, so a late destructor cannot
// unregister a successor on the same port.
FakeDaemon::~FakeDaemon() { m_net.close(m_port, this); }

// Closing the port comes first, so by the time the child's exit is recorded new requests are
// refused. A null `child` is allowed and just leaves no process to end.
void FakeDaemon::exit(int code) {
  m_answering = false;
  m_net.close(m_port, this);
  if (child) child->finish(code);
}

FakeAnswer FakeDaemon::handle(const HttpRequest& req) {
  const QString path = req.url.path();
  // Scripted answers come before the token check and the built-in paths, so they also apply to
  // requests without the secret. "GET /config" is tried before "/config", and an empty queue
  // counts as no script.
  for (const QString& key : {QString::fromLatin1(req.method) + u' ' + path, path}) {
    auto it = routes.find(key);
    if (it != routes.end() && !it->empty()) {
      FakeAnswer a = it->front();
      // The last answer stays in the queue: with A and B scripted, the requests get A, B, B and so
      // on.
      if (it->size() > 1) it->pop_front();
      return a;
    }
  }
  if (!token.isEmpty() && path != QLatin1String("/healthz") && req.bearer != token) {
    return {401, "{\"error\":\"unauthorized\"}\n"};
  }
  if (path == QLatin1String("/healthz")) {
    if (missHealthz > 0) {
      --missHealthz;
      return FakeAnswer{0, {}, true};
    }
    Json j = Json::object();
    j["startedAt"] = startedAt;
    j["status"] = "ok";
    return {200, dumpJson(j) + '\n'};
  }
  if (path == QLatin1String("/config")) return {200, dumpJson(config) + '\n'};
  if (path == QLatin1String("/shutdown") && req.method == "POST") {
    // A repeated request gets the same answer but must not schedule a second stop. With
    // stopDurationMs = 500 the port closes 100 ms after the first request and the process ends at
    // 600 ms.
    if (!ignoreShutdown && !m_shuttingDown) {
      m_shuttingDown = true;
      m_scheduler.singleShot(milliseconds(100), nullptr, [this] {
        m_answering = false;
        m_net.close(m_port, this);
        m_scheduler.singleShot(milliseconds(stopDurationMs), nullptr, [this] {
          if (child && child->isRunning()) child->finish(0);
        });
      });
    }
    return {200, "{\"ok\":true}\n"};
  }
  if (path == QLatin1String("/sessions")) return {200, "[]\n"};
  return {200, "{\"ok\":true}\n"};
}

// ------------------------------------------------------------------ FakeNet

QList<FakeNet::Entry> FakeNet::requestsTo(const QString& path) const {
  QList<Entry> out;
  for (const Entry& e : log) {
    if (e.path == path) out.append(e);
  }
  return out;
}

QCoro::Task<HttpResponse> FakeNet::send(HttpRequest request) {
  // Logged before the latency and the lookup, so refused and timed-out requests appear too, with
  // the time they were sent.
  log.append(Entry{m_scheduler.monotonicMs(), request.method, request.url.port(), request.url.path(),
                   request.url.query(QUrl::FullyEncoded), request.body, request.contentType, request.timeout.count(),
                   request.bearer});
  if (latencyMs > 0) co_await m_scheduler.sleep(milliseconds(latencyMs));
  HttpResponse res;
  // Looked up after the latency, so a daemon that stopped while the request was on its way refuses
  // it.
  FakeDaemon* d = m_daemons.value(request.url.port());
  if (!d || !d->answering()) {
    res.error = QStringLiteral("Connection refused");
    co_return res;
  }
  // A hung daemon still holds its port, so its callers run into their time limit instead of being
  // refused, and its scripts are not used up.
  FakeAnswer a = d->hung ? FakeAnswer{0, {}, true} : d->handle(request);
  if (a.refuse) {
    res.error = QStringLiteral("Connection refused");
    co_return res;
  }
  if (a.silent) {
    if (request.timeout.count() <= 0) {
      // Never answered: this request simply never completes.
      co_await m_scheduler.sleep(milliseconds(24LL * 3600 * 1000));
    } else {
      // The limit is counted from here, on top of the latency: 1 ms latency and a 2000 ms limit
      // end the request after 2001 ms.
      co_await m_scheduler.sleep(request.timeout);
    }
    res.error = QStringLiteral("request timed out after %1 ms").arg(request.timeout.count());
    co_return res;
  }
  res.answered = true;
  res.status = a.status;
  res.body = a.body;
  co_return res;
}

// ------------------------------------------------------------------ FakeChild

void FakeChild::kill() {
  ++m_record->killCount;
  if (!isRunning()) return;
  if (onKill) onKill();
  finish(-9);
}

// The first exit code wins and later calls do nothing, so several paths may end the same child.
// The record changes at once, while the signal follows on a later turn.
void FakeChild::finish(int code) {
  if (m_record->exitCode) return;
  m_record->exitCode = code;
  m_record->exitedAtMs = m_scheduler.monotonicMs();
  // QProcess reports the exit from the event loop, not from inside kill().
  m_scheduler.singleShot(milliseconds(0), this, [this, code] { emit exited(code); });
}

// ------------------------------------------------------------------ FakeLauncher

QString envValue(const LaunchSpec& spec, const QString& name) {
  for (const auto& [k, v] : spec.extraEnv) {
    if (k == name) return v;
  }
  return {};
}

// An empty variable counts as unset and gets the default. Switches ignore case and surrounding
// blanks, so " Yes " is true, while an unknown word such as "maybe" gives the default.
Json configFromEnv(const QList<std::pair<QString, QString>>& env) {
  auto get = [&](const char* name) {
    for (const auto& [k, v] : env) {
      if (k == QLatin1String(name)) return v;
    }
    return QString();
  };
  auto hostBool = [&](const char* name, bool def) {
    const QString v = get(name).trimmed().toLower();
    if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
    if (v == "0" || v == "false" || v == "no" || v == "off") return false;
    return def;
  };
  Json j = Json::object();
  j["conflictStrategy"] = toStd(get("DROVEL_CONFLICT_STRATEGY").isEmpty() ? QStringLiteral("rename")
                                                                          : get("DROVEL_CONFLICT_STRATEGY"));
  j["debugPort"] = get("DROVEL_DEBUG_PORT").toInt();
  j["deviceName"] = toStd(get("DROVEL_DEVICE_NAME").isEmpty() ? QStringLiteral("Drovel") : get("DROVEL_DEVICE_NAME"));
  j["downloadDir"] = toStd(get("DROVEL_DOWNLOAD_DIR").isEmpty() ? QStringLiteral("downloads") : get("DROVEL_DOWNLOAD_DIR"));
  j["integrityCheckEnabled"] = hostBool("DROVEL_FILE_HASH_ENABLE", false);
  j["receiveConfirm"] = hostBool("DROVEL_RECEIVE_CONFIRM", false);
  j["tlsEncryptionEnabled"] = hostBool("DROVEL_TLS_ENABLE", true);
  return j;
}

FakeLauncher::~FakeLauncher() = default;

std::unique_ptr<ChildProcess> FakeLauncher::start(const LaunchSpec& spec, QString* error) {
  launches.append(spec);
  launchedAtMs.append(m_scheduler.monotonicMs());
  // A failed start is logged as a launch but uses up neither a plan nor a process id, and the text
  // is cleared so that the next start succeeds.
  if (!failWith.isEmpty()) {
    if (error) *error = failWith;
    failWith.clear();
    return nullptr;
  }
  ChildPlan plan;
  if (!plans.empty()) {
    plan = plans.front();
    plans.pop_front();
  }
  auto record = std::make_shared<ChildRecord>();
  record->pid = m_nextPid++;
  children.append(record);
  auto child = std::make_unique<FakeChild>(m_scheduler, record);
  FakeChild* c = child.get();
  const LaunchSpec s = spec;
  if (plan.exitAtMs >= 0) {
    m_scheduler.singleShot(milliseconds(plan.exitAtMs), c, [this, c, plan] {
      // finish() alone would leave the port open, so the daemon is stopped first; the finish()
      // below then changes nothing. With exitAtMs = 100 and startupMs = 300 there is no daemon
      // yet, and only that finish() ends the child.
      for (FakeDaemon* d : daemons) {
        if (d->child.data() == c && d->answering()) d->exit(plan.exitCode);
      }
      c->finish(plan.exitCode);
    });
  }
  m_scheduler.singleShot(milliseconds(plan.startupMs), c, [this, c, s, plan] {
    // A child that ended during startup must not bind a port or write its files.
    if (!c->isRunning()) return;
    int port = envValue(s, "DROVEL_DEBUG_PORT").toInt();
    // A missing or taken port is replaced by 45000, 45001 and so on. /config still reports the
    // requested number, so the port file is where the real one shows.
    if (port <= 0 || m_net.busy(port)) port = m_nextEphemeral++;
    auto d = std::make_unique<FakeDaemon>(m_net, m_scheduler, port, configFromEnv(s.extraEnv));
    d->child = c;
    d->hung = plan.neverAnswers;
    d->stopDurationMs = plan.stopDurationMs;
    d->ignoreShutdown = plan.ignoreShutdown;
    FakeDaemon* raw = d.get();
    c->onKill = [this, raw] {
      if (raw->answering()) {
        // Unlinked first because kill() finishes the child itself once this callback returns.
        raw->child = nullptr;
        raw->exit(-9);
      }
    };
    daemons.append(raw);
    m_owned.push_back(std::move(d));
    // The secret first, then the port file, as the daemon does.
    if (!tokenFile.isEmpty()) {
      raw->token = "secret-of-" + QByteArray::number(c->pid());
      QDir().mkpath(QFileInfo(tokenFile).absolutePath());
      QFile t(tokenFile);
      if (t.open(QIODevice::WriteOnly | QIODevice::Truncate)) t.write(raw->token);
    }
    const QString portFile = envValue(s, "DROVEL_PORT_FILE");
    if (!portFile.isEmpty()) {
      QFile f(portFile);
      if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        // The first child on a replacement port writes "45000", a newline and "1000".
        f.write(QByteArray::number(port) + '\n' + QByteArray::number(c->pid()));
      }
    }
  });
  return child;
}

bool FakeLauncher::isOwnProcess(qint64 pid, const QString& program) const {
  for (int i = 0; i < children.size(); ++i) {
    if (children[i]->pid == pid) {
      return children[i]->running() && QFileInfo(launches[i].program).fileName() == program;
    }
  }
  auto it = others.find(pid);
  // A process from `others` has no run state of its own: it counts as alive while its daemon
  // answers.
  return it != others.end() && it->ownUser && it->program == program && it->daemon && it->daemon->answering();
}

// Returns whether the process was found, not whether it ended. A child still starting up has no
// daemon and is not found among the children. Without `force` a child's daemon exits with 0 at
// once, whatever its ignoreShutdown and stopDurationMs say.
bool FakeLauncher::terminate(qint64 pid, bool force) {
  for (FakeDaemon* d : daemons) {
    if (d->child && d->child->pid() == pid) {
      if (force) {
        d->child->kill();
      } else {
        d->exit(0);
      }
      return true;
    }
  }
  auto it = others.find(pid);
  if (it == others.end() || !it->daemon) return false;
  // Counted even when the process ignores the request or has already stopped.
  ++(force ? it->kills : it->terms);
  if ((force || it->stopsOnTerm) && it->daemon->answering()) it->daemon->exit(force ? -9 : 0);
  return true;
}

}  // namespace drovel::app::testing
