// The core service's send operations and the send session driver.
//
// A send is classified once from its roots (send.h) and then runs one of
// three ways: a direct batch send, a plain-file stream fed by a feeder task,
// or a scanned send whose scanner task walks the roots in batches and feeds
// the engine's streamed send through a bounded queue while a ticker keeps
// the user interface's scan display alive.
//
// Two orderings matter here:
//  - A scan that fails part-way ends the send (its context is cancelled)
//    BEFORE the queue closes; a closed queue would otherwise let the engine
//    finish the part it got as a complete transfer.
//  - The session store is written only when a session's state changes; a
//    chunk that completes after the user paused (or after a final state)
//    never writes "transferring" over it (sendStateMu_ orders both).
#include "service/send.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "service/internals.h"
#include "common/env.h"
#include "common/files.h"
#include "common/hostport.h"
#include "common/paths.h"
#include "common/sys_fs.h"
#include "common/times.h"

namespace drovel::service {

using common::ErrorKind;

namespace {

// Milliseconds of a modification time in nanoseconds, rounded down also
// before 1970.
int64_t UnixMilliOf(int64_t mtime_ns) { return mtime_ns / 1000000 - (mtime_ns % 1000000 < 0 ? 1 : 0); }

// Starts a helper thread of one send; the driver joins it before it
// returns. nullopt when the system refuses a thread.
std::optional<std::thread> StartThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

Error ThreadRefused() { return Error("start send task: no thread available", ErrorKind::kTemporary); }

}  // namespace

// ---------------------------------------------------------------------------
// Pure pieces

bool isFastPlainRootPath(const std::string& path) {
  common::sysfs::Info st;
  if (common::sysfs::Lstat(path, st) != 0) return false;
  return st.kind == common::sysfs::Kind::kFile && !scan::mayNeedMediaCompanion(path);
}

SendClassification classifySendProfile(const std::vector<std::string>& paths) {
  bool all_plain = true;
  for (const auto& p : paths) {
    if (!isFastPlainRootPath(p)) {
      all_plain = false;
      break;
    }
  }
  if (!paths.empty() && paths.size() <= scan::kDirectSendMaxRoots && all_plain) {
    return {"fast", true, SendClass::kDirect};
  }
  if (!all_plain) return {"stable", false, SendClass::kScanned};
  return {"fast", false, SendClass::kPlainStream};
}

Result<std::pair<std::vector<transfer::SendItem>, int64_t>> buildPlainRootSendItems(
    const std::vector<std::string>& paths, const scan::SpecIndex& index) {
  std::vector<transfer::SendItem> items;
  int64_t total = 0;
  for (const auto& p : paths) {
    common::sysfs::Info st;
    if (const int err = common::sysfs::Lstat(p, st)) {
      if (err == ENOENT || err == ENOTDIR) continue;  // vanished since it was chosen
      return common::SysError("lstat", p, err);
    }
    if (st.kind != common::sysfs::Kind::kFile) continue;
    scan::SendEntry e;
    e.path = p;
    e.relativePath = scan::deriveRelativePath(p, false, p);
    e.size = st.size;
    e.modifiedAt = UnixMilliOf(st.mtimeNs);
    e.kind = "file";
    if (const scan::SendPathSpec* spec = scan::bestMatchingSendPathSpec(p, index)) scan::applySendPathSpec(e, *spec);
    total += e.size;
    items.push_back(toSendItem(std::move(e)));
  }
  return std::make_pair(std::move(items), total);
}

transfer::SendItem toSendItem(scan::SendEntry&& e) {
  transfer::SendItem it;
  it.path = std::move(e.path);
  it.relativePath = std::move(e.relativePath);
  it.size = e.size;
  it.modifiedAt = e.modifiedAt;
  it.media = std::move(e.media);
  it.kind = std::move(e.kind);
  it.mode = e.mode;
  it.linkTarget = std::move(e.linkTarget);
  it.xattrs = std::move(e.xattrs);
  it.acl = std::move(e.acl);
  return it;
}

size_t scanQueueSize(int64_t batch_size) {
  return static_cast<size_t>(std::clamp(batch_size, kScanQueueMin, kScanQueueMax));
}

std::string newSendSessionID() {
  static std::atomic<int64_t> last{0};
  const int64_t now = common::NowUnixNano();
  int64_t prev = last.load();
  for (;;) {
    const int64_t next = now > prev ? now : prev + 1;
    if (last.compare_exchange_weak(prev, next)) return std::to_string(next);
  }
}

// ---------------------------------------------------------------------------
// The driver

// How one send class ended: its error, and whether that error is the
// cancellation of the session's context by the user or the service (then
// the state is "cancelled", else "failed").
struct SendOutcome {
  Error err;
  bool cancelled = false;
};

struct SendDriver {
  Service& svc;
  std::string id, target;
  Context ctx;                // the session's cancellation context
  common::CancelFunc cancel;  // ends it

  transfer::ProgressCallback progress() {
    Service* s = &svc;
    return [s](const transfer::Progress& p) { s->reportSendProgress(p); };
  }

  // Writes a final state unless the session holds it already. A failure
  // leaves "cancelled" in place: a cancel (the peer's among them) is what
  // made the send fail.
  void setFinalState(State state) {
    std::lock_guard lock(svc.sendStateMu_);
    auto cur = svc.sessions_->Get(id);
    if (cur && (cur->Is(state) || (state == State::kFailed && cur->Is(State::kCancelled)))) return;
    svc.storeState(id, state);
  }

  static Result<Session> createOutboundSession(Service& svc, const std::string& target) {
    auto hp = common::SplitHostPort(target);
    if (!hp.ok()) return hp.error();
    auto port = common::ParseStrictInt(hp->second);
    if (!port) return Error("parse port \"" + hp->second + "\": invalid syntax", ErrorKind::kPermanent);
    Session s;
    s.sessionId = newSendSessionID();
    s.remoteIp = hp->first;
    s.remotePort = *port;
    s.state = std::string(session::StateText(State::kConnecting));
    return svc.sessions_->Create(std::move(s));
  }

  // ---- direct ----
  SendOutcome runDirect(const std::vector<std::string>& roots, const scan::SpecIndex& index) {
    auto entries = scan::expandSendPathsForSpecs(roots, index);
    if (!entries.ok()) return {entries.error()};
    if (entries->empty()) return {Error(kNoFilesToSend, ErrorKind::kPermanent)};
    scan::applySendPathSpecs(*entries, index);
    scan::orderSendEntries(*entries);
    std::vector<transfer::SendItem> items;
    items.reserve(entries->size());
    for (auto& e : *entries) items.push_back(toSendItem(std::move(e)));
    svc.log_.Info("sending session (direct)", {{"target", target}});
    transfer::SendOptions o;
    o.sessionId = id;
    o.expectDeviceIds = svc.targetDeviceIds(target);
    o.profile = std::string(transfer::kProfileFast);
    o.progress = progress();
    o.items = std::move(items);
    Error err = svc.transfer_->Send(ctx, target, std::move(o));
    return {err, !err.ok() && ctx.Done()};
  }

  // ---- plain-file stream ----
  SendOutcome runPlainStream(const std::vector<std::string>& roots, const scan::SpecIndex& index) {
    auto built = buildPlainRootSendItems(roots, index);
    if (!built.ok()) return {built.error()};
    // Named references, not a structured binding: the feeder lambda below
    // captures `items`, which clang 14 refuses for a binding.
    auto& items = built->first;
    const int64_t total = built->second;
    // Every root vanished since the send was classified: nothing reached
    // the peer, so this is no success.
    if (items.empty()) return {Error(kNoFilesToSend, ErrorKind::kPermanent)};

    const size_t n = items.size();
    transfer::SendItemQueue queue(std::min(n, kPlainStreamQueueMax));
    Context fctx = ctx;
    auto feeder = StartThread([&queue, &items, fctx] {
      for (auto& it : items) {
        if (!queue.Put(std::move(it), fctx)) break;
      }
      queue.Close();
    });
    if (!feeder) return {ThreadRefused()};

    svc.log_.Info("sending session (plain-file stream)", {{"target", target}, {"files", n}});
    const int64_t fixed = total;
    transfer::SendOptions o;
    o.sessionId = id;
    o.expectDeviceIds = svc.targetDeviceIds(target);
    o.profile = std::string(transfer::kProfileFast);
    o.progress = progress();
    o.stream = &queue;
    o.total = [fixed] { return fixed; };
    Error err = svc.transfer_->Send(ctx, target, std::move(o));
    const bool cancelled = !err.ok() && ctx.Done();
    cancel();  // the feeder stops at its next wait for room
    feeder->join();
    return {err, cancelled};
  }

  // ---- scanned ----
  struct ScanShared {
    std::atomic<int64_t> total{0}, files{0}, dirs{0};
    std::mutex lastMu;
    std::optional<std::chrono::steady_clock::time_point> last;
  };

  void publishScanProgress(ScanShared& sh, bool forced) {
    {
      std::lock_guard lock(sh.lastMu);
      const auto now = std::chrono::steady_clock::now();
      if (!forced && sh.last && now - *sh.last < kScanEventGap) return;
      sh.last = now;
    }
    publishScanEvent(sh, transfer::events::kSessionScanning, "scanning send manifest");
  }

  void publishScanEvent(ScanShared& sh, const char* type, const char* message) {
    transfer::Event e;
    e.type = type;
    e.direction = "send";
    e.sessionId = id;
    e.totalBytes = sh.total.load();
    e.fileCount = sh.files.load();
    e.dirCount = sh.dirs.load();
    e.message = message;
    svc.transfer_->EmitEvent(std::move(e));
  }

  SendOutcome runScanned(const std::vector<std::string>& roots, const scan::SpecIndex& index) {
    svc.advanceSendState(id, State::kScanning);
    ScanShared sh;
    const int64_t batch = scan::effectiveSendScanBatchSize(roots);
    transfer::SendItemQueue queue(scanQueueSize(batch));

    auto [done, done_cancel] = Context::WithCancel(Context::Background());
    auto ticker = StartThread([this, &sh, done = done] {
      while (!done.Wait(svc.opts_.scanTick)) publishScanProgress(sh, true);
    });
    if (!ticker) return {ThreadRefused()};
    struct TickerStop {
      common::CancelFunc stop;
      std::thread& t;
      ~TickerStop() {
        stop();
        t.join();
      }
    } ticker_stop{done_cancel, *ticker};

    // Whether the send has returned, and the scan failure that ended it
    // (recorded only while the send still ran, so it is the cause).
    std::mutex outcome_mu;
    bool send_returned = false;
    std::optional<Error> scan_failure;

    auto scanner = StartThread([&, this] {
      scan::SendScanProfile profile = scan::newSendScanProfile();
      bool was_light = false;
      scan::SendScanHooks hooks;
      hooks.observe = [&](const scan::SendEntry& e) -> Error {
        // A send that ended stops the walk here too, not only at a put.
        if (ctx.Done()) return Error("send scan stopped", ErrorKind::kCancelled);
        if (profile.lightweight && !was_light) {
          svc.log_.Info("many-small-files lightweight prep enabled", {{"sessionId", id},
                                                                      {"files", profile.files},
                                                                      {"dirs", profile.dirs},
                                                                      {"totalBytes", profile.totalBytes}});
        }
        was_light = profile.lightweight;
        if (e.kind == "file" || e.kind.empty()) {
          sh.files.fetch_add(1);
          sh.total.fetch_add(scan::estimatedTransferBytes(e));
        } else if (e.kind == "directory") {
          sh.dirs.fetch_add(1);
        }
        publishScanProgress(sh, false);
        return Error();
      };
      hooks.put = [&](scan::SendEntry&& e) { return queue.Put(toSendItem(std::move(e)), ctx); };
      hooks.finish = [&](const Error& err, bool stopped) {
        if (!err.ok()) {
          bool record = false;
          {
            std::lock_guard lock(outcome_mu);
            if (!send_returned && !ctx.Done()) {
              scan_failure = err;
              record = true;
            }
          }
          // Ends the send before the queue closes: the peer must see a
          // failed transfer, never a partial folder reported complete.
          if (record) cancel();
          return;
        }
        if (stopped) return;
        publishScanProgress(sh, true);
        publishScanEvent(sh, transfer::events::kSessionScanComplete, "scan complete");
      };
      hooks.close = [&] { queue.Close(); };
      // The scan's error has reached the send through hooks.finish.
      (void)scan::runSendScan(roots, index, batch, profile, hooks);
    });
    if (!scanner) return {ThreadRefused()};

    svc.log_.Info("sending session", {{"target", target}});
    ScanShared* shp = &sh;
    transfer::SendOptions o;
    o.sessionId = id;
    o.expectDeviceIds = svc.targetDeviceIds(target);
    o.progress = progress();
    o.stream = &queue;
    o.total = [shp] { return shp->total.load(); };
    Error err = svc.transfer_->Send(ctx, target, std::move(o));
    bool cancelled;
    {
      std::lock_guard lock(outcome_mu);
      send_returned = true;
      cancelled = !err.ok() && ctx.Done() && !scan_failure;
    }
    cancel();  // the scanner stops feeding a queue nobody reads any more
    scanner->join();
    if (scan_failure) return {*scan_failure, false};
    return {err, cancelled};
  }
};

Error Service::runSendSessionWithSpecs(const std::string& session_id, const std::string& target,
                                       const std::vector<std::string>& paths,
                                       const std::vector<scan::SendPathSpec>& specs) {
  return runSendSessionAs(classifySendProfile(paths).cls, session_id, target, paths, specs);
}

Error Service::runSendSessionAs(SendClass cls, const std::string& session_id, const std::string& target,
                                const std::vector<std::string>& paths,
                                const std::vector<scan::SendPathSpec>& specs) {
  advanceSendState(session_id, State::kConnecting);
  auto [ctx, cancel] = Context::WithCancel(currentContext());
  trackActiveSend(session_id, target, paths, [cancel = cancel] { cancel(); });
  struct Untrack {
    Service* s;
    const std::string& id;
    common::CancelFunc cancel;
    ~Untrack() {
      s->untrackActiveSend(id);
      cancel();
    }
  } untrack_guard{this, session_id, cancel};

  SendDriver d{*this, session_id, target, ctx, cancel};
  const scan::SpecIndex index = scan::buildSendPathSpecIndex(specs);
  SendOutcome out;
  switch (cls) {
    case SendClass::kDirect:
      out = d.runDirect(paths, index);
      break;
    case SendClass::kPlainStream:
      out = d.runPlainStream(paths, index);
      break;
    case SendClass::kScanned:
      out = d.runScanned(paths, index);
      break;
  }
  if (!out.err.ok()) {
    d.setFinalState(out.cancelled ? State::kCancelled : State::kFailed);
    return out.err;
  }
  d.setFinalState(State::kCompleted);
  if (auto hp = common::SplitHostPort(target); hp.ok()) registry_->MarkTransferSuccess(hp->first);
  return Error();
}

void Service::reportSendProgress(const transfer::Progress& progress) {
  advanceSendState(progress.sessionId, State::kTransferring);
}

bool Service::advanceSendState(const std::string& session_id, State state) {
  std::lock_guard lock(sendStateMu_);
  auto cur = sessions_->Get(session_id);
  if (!cur || cur->Is(state) || !session::StateIn(cur->state, kPreTransferStates)) return false;
  return storeState(session_id, state);
}

// ---------------------------------------------------------------------------
// Operations

Error Service::SendFiles(const std::string& target_in, const std::vector<std::string>& paths) {
  const std::string target = normalizeSendTarget(target_in, cfg_.transferPort);
  auto s = SendDriver::createOutboundSession(*this, target);
  if (!s.ok()) return s.error();
  return runSendSessionWithSpecs(s->sessionId, target, paths, {});
}

Result<Session> Service::startAsyncSend(const std::string& target_in, std::vector<std::string> roots,
                                        std::vector<scan::SendPathSpec> specs, const std::string& task_id_in) {
  const std::string target = normalizeSendTarget(target_in, cfg_.transferPort);
  auto s = SendDriver::createOutboundSession(*this, target);
  if (!s.ok()) return s.error();
  const std::string id = s->sessionId;
  const std::string task_id(common::TrimSpace(task_id_in));
  if (!task_id.empty()) transfer_->SetSessionTaskID(id, task_id);
  const bool started = goTask([id, target, roots = std::move(roots), specs = std::move(specs)](Service& svc) {
    Error e = svc.runSendSessionWithSpecs(id, target, roots, specs);
    if (!e.ok()) svc.log_.Warn("async send session failed", {{"sessionId", id}, {"err", e}});
    svc.transfer_->ClearSessionTaskID(id);
  });
  if (!started) {
    transfer_->ClearSessionTaskID(id);
    storeState(id, State::kFailed);
    return Error("start send task: refused", ErrorKind::kTemporary);
  }
  return *s;
}

Result<Session> Service::StartSendFilesWithTaskID(const std::string& target, const std::vector<std::string>& paths,
                                                  const std::string& task_id) {
  return startAsyncSend(target, paths, {}, task_id);
}

Result<Session> Service::StartSendPathsWithTaskID(const std::string& target,
                                                  const std::vector<scan::SendPathSpec>& specs,
                                                  const std::string& task_id) {
  std::vector<std::string> roots;
  for (const auto& sp : specs) {
    std::string p(common::TrimSpace(sp.path));
    if (!p.empty()) roots.push_back(std::move(p));
  }
  return startAsyncSend(target, std::move(roots), specs, task_id);
}

}  // namespace drovel::service
