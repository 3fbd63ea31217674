/*
 * Builds the running daemon around a core service, stops it again, and supplies the helpers its
 * routes share. Run reads configuration and options and calls Start, which makes the real core and
 * hands it to StartWithCore; that function fills the Impl in steps whose order matters, with the
 * receive handler set before the core starts, secret and routes ready before the server binds, and
 * the serve thread last. Stopping goes through StopAll, which does its work once under a mutex.
 * Routes reach the Impl through a weak pointer locked for each request, so a request still running
 * keeps that state alive.
 */
#include "daemonhost/host.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "common/env.h"
#include "common/files.h"
#include "common/sys_os.h"
#include "common/sys_proc.h"
#include "common/times.h"
#include "daemonhost/host_impl.h"
#include "daemonhost/upload.h"
#include "service/service.h"

namespace drovel::daemonhost {

using common::Context;
using common::ErrorKind;
using common::ObjectReader;

// ---------------------------------------------------------------- options

int64_t envInt(const char* name, int64_t def) {
  auto v = common::GetEnv(name);
  if (!v || v->empty()) return def;
  auto n = common::ParseStrictInt(*v);
  return n ? *n : def;
}

bool envBool(const char* name, bool def) { return common::HostBoolEnv(name, def); }

Options DefaultOptions() {
  Options o;
  // The range is not checked here: 70000 passes through, and StartWithCore falls back to a port of
  // the system's choice when Bind refuses it.
  o.debugPort = envInt("DROVEL_DEBUG_PORT", 53319);
  o.receiveConfirmEnabled = envBool("DROVEL_RECEIVE_CONFIRM", false);
  o.tlsEncryptionEnabled = envBool("DROVEL_TLS_ENABLE", true);
  o.integrityCheckEnabled = envBool("DROVEL_FILE_HASH_ENABLE", false);
  return o;
}

// ------------------------------------------------------------------- Impl

RuntimeHost::Impl::~Impl() {
  (void)StopAll();  // a destructor has nobody to tell; Stop's callers get its error
  // Destroying a joinable std::thread ends the process through std::terminate, and a thread that
  // joins itself gets an exception, so exactly one of join and detach has to happen here.
  if (shutdownThread.joinable()) {
    // The shut-down task holds the host; when it is the one letting go
    // last, this runs on it.
    if (shutdownThread.get_id() == std::this_thread::get_id()) {
      shutdownThread.detach();
    } else {
      shutdownThread.join();
    }
  }
}

Error RuntimeHost::Impl::StopAll() {
  // Held for the whole stop, so that a second caller blocks until the first is done and then
  // leaves through the flag.
  std::lock_guard lock(stopMu);
  if (stopped) return Error();
  stopped = true;
  Error first;
  // runTransferLog waits with a context that never ends, so the join of logThread below depends on
  // the subscription ending first. The hub stops before the server closes because open event
  // streams run until their hub ends.
  if (logSub.unsubscribe) logSub.unsubscribe();
  if (events) events->Stop();
  if (confirm) confirm->Close();
  if (server) server->Close();
  if (serveThread.joinable()) serveThread.join();
  if (core) {
    Error err = core->Stop();
    if (first.ok() && !err.ok()) first = err;
  }
  // The watchers must be told to end before they are waited for; otherwise the wait would just use
  // up its whole bound.
  cancelWatch();
  if (!watchers.Wait(tuning.stopWait)) {
    log.Warn("upload watchers still running at stop; they keep the host until they end",
             {{"running", static_cast<int64_t>(watchers.Running())}});
  }
  if (logThread.joinable()) logThread.join();
  return first;
}

void RuntimeHost::Impl::exitProcess(int code) {
  if (tuning.exitProcess) {
    tuning.exitProcess(code);
    return;
  }
  // _Exit runs no exit handlers or static destructors, so buffered log lines have to be flushed by
  // hand.
  log.Flush();
  std::_Exit(code);
}

bool RuntimeHost::Impl::decode(Exchange& ex, const char* type, const std::string& fixed,
                               const std::function<void(ObjectReader&)>& fields) {
  auto body = ex.Body();
  if (!body.ok()) {
    // The message text alone tells an oversized body from other read errors: rewording it in the
    // HTTP layer would turn the 413 into a 400.
    ex.WriteError(body.error().message() == "request body too large" ? 413 : 400, body.error().message());
    return false;
  }
  auto doc = common::ParseFirstJsonValue(*body);
  if (!doc.ok()) {
    ex.WriteError(400, fixed.empty() ? doc.error().message() : fixed);
    return false;
  }
  ObjectReader r(*doc, type);
  fields(r);
  // Checked once, after `fields` has read everything, so its targets may be partly filled when
  // this returns false. Callers must use them only on true; the error answer has been written by
  // then.
  if (!r.ok()) {
    ex.WriteError(400, fixed.empty() ? r.error().message() : fixed);
    return false;
  }
  return true;
}

void RuntimeHost::Impl::runTransferLog(std::shared_ptr<transfer::EventQueue> q) {
  // Taken in batches, shared: every event of every file passes here.
  std::vector<transfer::EventQueue::Item> batch;
  const common::Context forever = common::Context::Background();
  while (q->TakeBatch(batch, 256, forever)) {
    for (const auto& ev : batch) logTransferEvent(*ev);
    batch.clear();
  }
}

// Only retries and failures are logged; progress, starts and completions fall through without a
// line.
void RuntimeHost::Impl::logTransferEvent(const transfer::Event& e) {
  if (e.type == transfer::events::kRetry) {
    log.Info("transfer retry", {{"direction", e.direction},
                                {"sessionId", e.sessionId},
                                {"file", e.filePath},
                                {"attempt", e.attempt},
                                {"detail", e.message}});
  } else if (e.type == transfer::events::kFileFailed) {
    log.Warn("transfer file failed",
             {{"direction", e.direction}, {"sessionId", e.sessionId}, {"file", e.filePath}, {"reason", e.message}});
  } else if (e.type == transfer::events::kSessionFailed) {
    log.Warn("transfer session failed", {{"direction", e.direction},
                                         {"sessionId", e.sessionId},
                                         {"sentBytes", e.sentBytes},
                                         {"totalBytes", e.totalBytes},
                                         {"reason", e.message}});
  }
}

void RuntimeHost::Impl::registerRoutes() {
  // Copies the `auth` pointer as it is now, so this must run after StartWithCore has set it. The
  // route table gets a weak pointer because the router is a member of the Impl, and a strong one
  // would keep the Impl alive for good.
  router.SetGuard([auth = auth](Exchange& ex) { return auth->Admit(ex); });
  RouteTable r(router, weak_from_this());
  registerHostRoutes(r);
  registerConfigRoutes(r);
  registerSendRoutes(r);
  registerSessionRoutes(r);
  registerReceiveRoutes(r);
  registerPeerRoutes(r);
  registerFileRoutes(r);
  registerArchiveRoutes(r);
}

void RouteTable::Handle(const std::string& path, Method method, Fn fn) {
  router_.Handle(path, method, [host = host_, fn = std::move(fn)](Exchange& ex) {
    // The local strong pointer spans the whole call. If the host was let go meanwhile, its release
    // at the end may run ~Impl on this connection thread.
    const std::shared_ptr<RuntimeHost::Impl> h = host.lock();
    if (!h) return ex.WriteError(503, "shutting down");
    fn(*h, ex);
  });
}

common::Json okJson() {
  Json j = Json::object();
  j["ok"] = true;
  return j;
}

// ------------------------------------------------------------ RuntimeHost

RuntimeHost::RuntimeHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RuntimeHost::~RuntimeHost() {
  // Stopping cannot be left to ~Impl: a running request or upload watcher may hold the Impl well
  // past this point.
  if (impl_) (void)impl_->StopAll();  // see ~Impl
}
Error RuntimeHost::Stop() { return impl_ ? impl_->StopAll() : Error(); }
std::string RuntimeHost::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->debugPort); }
void RuntimeHost::ForceCloseServer() {
  if (impl_ && impl_->server) impl_->server->Close();
}
int64_t RuntimeHost::debugPort() const { return impl_->debugPort; }
size_t RuntimeHost::EventStreams() const { return impl_ && impl_->events ? impl_->events->Clients() : 0; }

// ------------------------------------------------------------------ Start

common::Result<std::unique_ptr<RuntimeHost>> Start(std::optional<logger::Logger> log_in, Options opts,
                                                   config::Config cfg, Tuning tuning) {
  config::MigrateLegacyFile(cfg.deviceIdPath, {".drovel/device_id"});
  config::MigrateLegacyFile(cfg.sessionStorePath, {"sessions.json"});
  config::MigrateLegacyFile(cfg.deviceStorePath, {"devices.json"});
  logger::Logger log = log_in ? *log_in : logger::Logger();
  auto svc = service::NewService(log, cfg);
  if (!svc.ok()) return svc.error();
  return StartWithCore(log, opts, cfg, std::move(svc).value(), std::move(tuning));
}

common::Result<std::unique_ptr<RuntimeHost>> StartWithCore(std::optional<logger::Logger> log_in, Options opts,
                                                           config::Config cfg, std::shared_ptr<HostCore> core,
                                                           Tuning tuning) {
  auto impl = std::make_shared<RuntimeHost::Impl>();
  // The threads below capture this reference; moving `impl` into the RuntimeHost at the end leaves
  // the object where it is. An early return drops the sole owner, so ~Impl undoes the steps done
  // so far.
  RuntimeHost::Impl& h = *impl;
  h.log = log_in ? *log_in : logger::Logger();
  h.opts = opts;
  h.cfg = cfg;
  h.tuning = std::move(tuning);
  // StopAll calls cancelWatch without a check, also after a failed start, so it is set before the
  // first step that can fail.
  auto [wctx, wcancel] = Context::WithCancel(Context::Background());
  h.watchCtx = wctx;
  h.cancelWatch = wcancel;

  std::string trusted_path = h.tuning.trustedReceivePath;
  if (trusted_path.empty()) {
    trusted_path = config::ResolveAppDataPath("trusted_receive_devices.json");
    config::MigrateLegacyFile(trusted_path, {".drovel/trusted_receive_devices.json"});
  }
  h.confirm = std::make_shared<ReceiveConfirm>(trusted_path, opts.receiveConfirmEnabled, h.tuning.confirmWait, h.log);
  h.integrity = opts.integrityCheckEnabled;
  h.core = std::move(core);
  // A plain pointer for callbacks that must not outlive the core. The hub and the archive routes
  // hold it too, and as members declared after `core` they are destroyed before it.
  HostCore* c = h.core.get();
  h.confirm->LoadAndReconcile([c](const std::string& id) { return c->IsTrustedDevice(id); });
  h.core->SetReceiveRequestHandler(
      [confirm = h.confirm](const transfer::SendRequest& req, const std::function<void()>& pending) {
        return confirm->Handle(req, pending);
      });

  if (Error err = h.core->Start(); !err.ok()) return err;

  h.logSub = h.core->SubscribeTransferEvents(256);
  // Its task drains the bus at once; the capacity only absorbs a stall.
  EventHub::Limits hub_limits;
  hub_limits.maxClients = h.tuning.maxEventStreams;
  hub_limits.clientBudget.bytes = h.tuning.eventClientBudget;
  hub_limits.clientBudget.grace = h.tuning.eventClientGrace;
  h.events = std::make_unique<EventHub>([c] { return c->SubscribeTransferEvents(4096); }, hub_limits);
  if (h.logSub.events) {
    h.logThread = std::thread([&h, q = h.logSub.events] { h.runTransferLog(q); });
  }

  service::SelfInfo self;
  // A failure here is not fatal: `self` keeps its defaults, and the log line and upload tag are
  // made from those.
  if (auto s = h.core->GetSelfInfo(); s.ok()) self = *s;
  h.log.Info("daemon started", {{"lanIP", self.IP},
                                {"transferAddr", self.IP + ":" + std::to_string(self.Port)},
                                {"connectCode", self.ConnectCode}});

  // Whatever an earlier run of this daemon was staging died with it.
  h.uploadTag = uploadRunTag(self.DeviceID);
  if (int n = sweepStaleUploads(h.tempRoot(), h.uploadTag, std::chrono::hours(24)); n > 0) {
    h.log.Info("stale upload folders removed", {{"count", static_cast<int64_t>(n)}});
  }

  // A new secret at every start, in place before anything can be asked.
  auto secret = NewApiSecret();
  if (!secret.ok()) return secret.error().Wrap("make api token");
  // A second, independent value: the first goes into the token file, while this one is only kept
  // in memory.
  auto page_key = NewApiSecret();
  if (!page_key.ok()) return page_key.error().Wrap("make api token");
  const std::string token_file =
      h.tuning.apiTokenFile.empty() ? config::ResolveAppDataPath(kApiTokenFileName) : h.tuning.apiTokenFile;
  // Unlike the port file below, a failed write ends the start, since clients learn the secret from
  // this file.
  if (Error err = WriteSecretFile(token_file, *secret); !err.ok()) return err.Wrap("write api token");
  h.auth = std::make_shared<const ApiAuth>(std::move(*secret), std::move(*page_key));

  h.startMs = common::NowUnixMilli();
  // The job threads publish through the core: ArchiveRoutes waits for them
  // when it goes, and it goes before the core (see host_impl.h).
  h.archive = std::make_unique<extract::ArchiveRoutes>(h.cfg.downloadDir, [c](const extract::ProgressEvent& p) {
    transfer::Event e;
    e.type = p.type;
    e.direction = p.direction;
    e.fileCount = p.fileCount;
    e.message = p.message;
    c->EmitTransferEvent(std::move(e));
  });
  h.registerRoutes();

  ServerLimits limits;
  limits.maxConnections = h.tuning.maxConnections;
  limits.reservedConnections = h.tuning.reservedConnections;
  limits.headerTimeout = h.tuning.headerTimeout;
  // Keeps the reserved slots' deadline from exceeding the ordinary one when a tuning shortens
  // headerTimeout.
  limits.reservedHeaderTimeout = std::min(h.tuning.headerTimeout, limits.reservedHeaderTimeout);
  limits.maxJsonBody = h.tuning.maxJsonBody;
  limits.stopWait = h.tuning.stopWait;
  h.server = std::make_unique<HttpServer>(h.router, h.log, limits);
  if (Error err = h.server->Bind(opts.debugPort); !err.ok()) {
    h.log.Warn("preferred debug port busy, falling back to ephemeral", {{"preferred", opts.debugPort}, {"err", err}});
    // Port 0 lets the system choose, so only this second failure is fatal; BoundPort then gives
    // the real number.
    if (Error err2 = h.server->Bind(0); !err2.ok()) return err2.Wrap("bind debug api");
  }
  h.debugPort = h.server->BoundPort();

  // A tuning value that is set but empty means no port file at all, without a look at the
  // environment.
  const std::string port_file =
      h.tuning.portFile ? *h.tuning.portFile : std::string(common::TrimSpace(common::EnvString("DROVEL_PORT_FILE")));
  if (!port_file.empty()) {
    // The port, then this process's id on a second line: a client that
    // cannot get in (it lacks the secret) can still tell which process to
    // stop.
    const std::string content = std::to_string(h.debugPort) + "\n" + std::to_string(common::os::ProcessId());
    if (Error err = common::WriteFile(port_file, content, common::kFileMode); !err.ok()) {
      h.log.Warn("write port file failed", {{"path", port_file}, {"err", err}});
    }
  }

  // Capturing `h` by reference holds because StopAll closes the server and joins this thread
  // before the Impl can be destroyed.
  h.serveThread = std::thread([&h] {
    h.log.Info("api listening", {{"port", h.debugPort}});
    if (!h.server->Serve()) h.log.Error("debug api stopped", {{"err", "listener closed unexpectedly"}});
  });
  return std::make_unique<RuntimeHost>(std::move(impl));
}

// -------------------------------------------------------------------- Run

void BlockStopSignals() { common::proc::BlockStopSignals(); }

void Run() {
  config::Config cfg = config::Default();
  cfg.ApplyEnv();
  logger::Logger log;
  logger::SetDefault(log);
  const Options opts = DefaultOptions();
  auto host = Start(log, opts, cfg);
  if (!host.ok()) {
    log.Error("start failed", {{"err", host.error()}});
    log.Flush();
    std::_Exit(1);
  }
  const std::string signal = common::proc::WaitStopSignal();
  log.Info("signal received, stopping", {{"signal", signal}});
  // A failed stop is only logged; the exit code stays 0.
  if (Error err = (*host)->Stop(); !err.ok()) log.Warn("stop failed", {{"err", err}});
  log.Flush();
  // No static destructor may run under a thread that is still alive.
  std::_Exit(0);
}

}  // namespace drovel::daemonhost
