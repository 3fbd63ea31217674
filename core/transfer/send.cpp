// Send sessions: the batch send (one manifest) and the streamed send
// (manifest segments read from a queue while the caller still scans).
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include "common/env.h"
#include "common/hostport.h"
#include "transfer/sendsession.h"

namespace drovel::transfer {

using common::ErrorKind;
using namespace protocol;

namespace {

// The message of a retry event, for example "class=timeout err=i/o timeout".
std::string RetryMessage(const std::string& cls, const Error& err) { return "class=" + cls + " err=" + err.message(); }

// The last "file" entry of a segment's plans: the one after which the
// connection is flushed (plans.size() when there is none).
size_t LastFileIndex(const std::vector<SendPlan>& plans) {
  // Counts down from size() and looks at i - 1, so the unsigned index cannot wrap below zero when
  // there are no plans. The kinds file, file, directory give 1.
  for (size_t i = plans.size(); i > 0; --i) {
    if (plans[i - 1].meta.kind == "file") return i - 1;
  }
  return plans.size();
}

}  // namespace

// A given id is used as it stands, untrimmed; a blank one counts as none. The atomic counter gives
// concurrent sends different numbers.
std::string Engine::settleSessionID(const std::string& session_id) {
  if (!common::TrimSpace(session_id).empty()) return session_id;
  return "tx-" + std::to_string(txCounter_.fetch_add(1) + 1);
}

// Waits until fewer than sessionConcurrency sends hold a slot or the context ends. An OK return
// must be matched by one releaseSessionSlot(), which Send leaves to a guard.
Error Engine::takeSessionSlot(const Context& ctx) {
  // The condition wait does not watch the context, so its end has to wake the waiters. Taking
  // slotMu in the callback keeps the wake-up from falling between a waiter's test of ctx.Done()
  // and its sleep.
  auto reg = ctx.OnCancel([this] {
    common::MutexLock l(admission_.slotMu);
    admission_.slotCv.NotifyAll();
  });
  common::MutexLock l(admission_.slotMu);
  while (admission_.slotsUsed >= knobs_.sessionConcurrency && !ctx.Done()) admission_.slotCv.Wait(admission_.slotMu);
  // A context that has ended wins over a slot that has just come free, so no session starts for a
  // caller that gave up.
  if (admission_.slotsUsed >= knobs_.sessionConcurrency || ctx.Done()) {
    Error e = ctx.Err();
    // The fallback keeps this path an error even if ctx.Err() reads as OK; the caller would
    // otherwise run, and later give back, a slot it does not hold.
    return !e.ok() ? e : Error("session slot: context ended", ErrorKind::kCancelled);
  }
  ++admission_.slotsUsed;
  return Error();
}

void Engine::releaseSessionSlot() {
  {
    common::MutexLock l(admission_.slotMu);
    --admission_.slotsUsed;
  }
  // One slot came free, so waking one waiter is enough.
  admission_.slotCv.NotifyOne();
}

// The one entry point: a session slot, a settled id, then the batch or the
// streamed form.

Error Engine::Send(const Context& ctx, const std::string& addr, SendOptions opts) {
  const auto keep = shared_from_this();  // the owner may delete the Manager meanwhile
  if (auto e = takeSessionSlot(ctx); !e.ok()) return e;
  // Declared after `keep` and so destroyed before it: the slot goes back while the engine is still
  // held, whichever way the send returns.
  struct Slot {
    Engine* m;
    ~Slot() { m->releaseSessionSlot(); }
  } slot{this};
  const std::string id = settleSessionID(opts.sessionId);
  return opts.stream != nullptr ? sendStream(ctx, id, addr, opts) : sendBatch(ctx, id, addr, opts);
}

// Shared steps.

Error Engine::connectSession(SendSession& s) {
  // Also used to reconnect, so the session's old connection is closed before the new dial.
  s.Close();
  DialOptions opts;
  opts.expectIds = s.expectIds;
  auto pc = connectTransportWithPeer(s.ctx, s.addr, opts);
  if (!pc.ok()) return pc.error();
  s.pc.emplace(std::move(*pc));
  // The receiver may pause, resume or cancel this session from its side;
  // only it may.
  if (s.control) {
    // Set again after each dial, from the connection just made. The host stays empty when the
    // remote address does not split into host and port.
    ConnPeer owner;
    if (auto hp = common::SplitHostPort(s.pc->conn->RemoteAddr()); hp.ok()) owner.host = hp->first;
    owner.claimedId = s.pc->peer.deviceId;
    owner.provenId = s.pc->provenId;
    s.control->SetOwner(owner);
  }
  return Error();
}

// Asks the receiver how much of each larger file it has and stores the answer in meta.offset, so
// it must run before the metas are copied into a manifest. With a threshold of 1048576, a file of
// exactly that size is not asked about; one byte more and it is.
void Engine::resumeStep(SendSession& s, std::vector<SendPlan>& plans, bool streamed) {
  if (!s.pc->profile.supportsResumeQuery) return;
  const int64_t threshold = transferProfileSettings(s.profile).second;
  for (auto& p : plans) {
    if (p.meta.kind != "file" || p.meta.size <= threshold) continue;
    refreshWriteDeadline(*s.pc->conn);
    auto off = negotiateResumeClient(*s.pc->transport, knobs_.idleTimeout, p.meta.name, p.meta.relativePath,
                                     p.meta.size, p.sum);
    if (!off.ok()) {
      log_.Warn(
          streamed ? "resume negotiation failed, sending from start" : "[RESUME_SEND] manifest negotiation failed",
          {{"file", p.item.path}, {"err", off.error()}});
      // Drops the remaining queries but does not fail the send: offsets agreed so far stay, and
      // the other files keep the offset they were planned with.
      return;
    }
    // An offset beyond the file's size is ignored; one equal to it is taken. Bytes the receiver
    // already has count as sent.
    if (*off > 0 && *off <= p.meta.size) {
      p.meta.offset = *off;
      s.sent += *off;
      // Before the session has started, publishSessionStarted reports these bytes; later segments
      // need an event of their own.
      if (streamed && s.started) {
        Event e = s.Ev(events::kSessionProgress);
        e.sentBytes = s.sent;
        e.totalBytes = s.Total();
        publish(std::move(e));
      }
    }
  }
}

Error Engine::negotiateSegment(SendSession& s, const std::vector<FileMetadata>& files) {
  // Reports the wait for the peer's answer. A streamed session adds the bytes sent, since earlier
  // segments may have gone already.
  auto pending = [&] {
    Event e = s.Ev(events::kSessionAwaitingConfirm);
    e.message = "waiting for peer confirmation";
    e.totalBytes = s.Total();
    if (s.streamed) e.sentBytes = s.sent;
    publish(std::move(e));
  };
  refreshWriteDeadline(*s.pc->conn);
  return negotiateSendRequest(*s.pc->transport, pending, s.id, TaskIDForSession(s.id), files, deviceId_,
                              SelfDeviceName(), platform_);
}

void Engine::publishSessionStarted(const SendSession& s) {
  Event e = s.Ev(events::kSessionStarted);
  e.message = "transfer session started";
  e.totalBytes = s.Total();
  publish(std::move(e));
  // Progress follows at once because resumed bytes may already count: with 300 of 1000 bytes
  // resumed, listeners see 300 before a file is sent.
  Event p = s.Ev(events::kSessionProgress);
  p.sentBytes = s.sent;
  p.totalBytes = s.Total();
  publish(std::move(p));
}

// Sends one file and publishes its completion. A failure is returned without a failure event,
// because the caller may still retry. Files of at most `tiny` bytes get no started event, which
// keeps the event count down for many small files.
Error Engine::sendPlanFile(SendSession& s, const SendPlan& p, int64_t tiny, std::string* cancelled, bool last) {
  // Keeps the name of the file the receiver gave up on, which may be an earlier one than the file
  // being sent.
  auto heed = [cancelled](Verdict v) {
    if (v.lostFile && cancelled != nullptr) *cancelled = v.name;
    return v.err;
  };
  Error err;
  // The receiver writes only when it gave up on a file; heed it before
  // streaming more.
  if (s.pc->conn->ReadReady()) err = heed(peerVerdict(s, Error()));
  if (err.ok()) {
    if (p.meta.size > tiny) {
      Event e = s.Ev(events::kFileStarted);
      e.filePath = p.item.path;
      e.totalBytes = p.meta.size;
      publish(std::move(e));
    }
    FileSendContext fc{s.id, &p, s.total, s.progress, s.profile, last};
    err = sendFileChunks(s.ctx, *s.pc->conn, *s.pc->transport, s.control.get(), &s.sent, fc);
    // A failed write may just be the effect of the receiver closing, so peerVerdict can put the
    // receiver's reason in place of the plain error.
    if (!err.ok()) err = heed(peerVerdict(s, err));
  }
  if (!err.ok()) return err;
  Event e = s.Ev(events::kFileCompleted);
  e.filePath = p.item.path;
  // A resumed file is reported with its full size, not with the bytes that went over this
  // connection.
  e.sentBytes = p.meta.size;
  e.totalBytes = p.meta.size;
  publish(std::move(e));
  return Error();
}

void Engine::publishFileFailed(const SendSession& s, const std::vector<SendPlan>& plans, size_t upto,
                               const std::string& cancelled, const Error& err) {
  std::string path = plans[upto].item.path;
  // `upto` must be a valid index. If the receiver named an earlier file, that one is reported: for
  // a, b, c with `upto` 2 and "b" cancelled, the path is b's. Names may repeat across directories;
  // the last match wins.
  for (size_t j = 0; !cancelled.empty() && j <= upto; ++j) {
    if (plans[j].meta.name == cancelled) path = plans[j].item.path;
  }
  Event e = s.Ev(events::kFileFailed);
  e.filePath = path;
  e.message = err.message();
  publish(std::move(e));
}

// Batch send.

Error Engine::sendBatch(const Context& ctx, const std::string& session_id, const std::string& addr,
                        const SendOptions& opts) {
  const std::vector<SendItem>& items = opts.items;
  const std::string& profile = opts.profile;
  SendSession s;
  s.ctx = ctx;
  s.id = session_id;
  s.addr = addr;
  s.profile = profile;
  s.expectIds = opts.expectDeviceIds;
  s.sent = opts.startOffset;
  s.progress = opts.progress;
  // Both flags stay false for failures that come before s.total is set.
  auto failed = [&](const Error& e, bool with_total, bool with_sent) {
    return failSendSession(s, e, with_total, with_sent);
  };
  // All items are planned, and hashed if enabled, before the dial, so an unreadable item fails the
  // send without troubling the peer and the total is known from the start.
  auto built = buildSendPlansWithProfile(items, FileHashEnabled(), profile);
  if (!built.ok()) return failed(built.error(), false, false);
  std::vector<SendPlan> plans = std::move(built->first);
  const int64_t total = built->second;
  if (plans.empty()) return failed(Error("no files to send", ErrorKind::kPermanent), false, false);
  s.total = [total] { return total; };

  // Registered before the dial because connectSession tells the control who its owner is.
  s.control = registerSessionControl(s.id);
  SendSessionGuard guard{this, &s};

  if (auto e = connectSession(s); !e.ok()) return failed(e, true, false);
  resumeStep(s, plans, false);
  // Copied after resumeStep so that the manifest carries the agreed offsets. A second attempt
  // below sends the same list without asking for offsets again.
  std::vector<FileMetadata> files;
  files.reserve(plans.size());
  for (const auto& p : plans) files.push_back(p.meta);
  Error neg = negotiateSegment(s, files);
  if (!neg.ok()) {
    // The batch form retries the negotiation once, on a new connection, however large kMaxRetries
    // is. Once files flow, an error ends the session.
    auto [retry, cls] = shouldRetry(neg, kMaxRetries > 0);
    if (retry) {
      Event r = s.Ev(events::kRetry);
      r.attempt = 1;
      r.message = RetryMessage(cls, neg);
      publish(std::move(r));
      if (auto e = connectSession(s); !e.ok()) return failed(e, true, false);
      neg = negotiateSegment(s, files);
    }
    if (!neg.ok()) return failed(neg, true, false);
  }
  publishSessionStarted(s);
  const int64_t tiny = TinyFileEventThreshold(profile);
  const size_t last = LastFileIndex(plans);
  for (size_t i = 0; i < plans.size(); ++i) {
    // Directories and links have no content to stream; their manifest entries are all that is
    // sent.
    if (plans[i].meta.kind != "file") continue;
    std::string cancelled;
    if (Error err = sendPlanFile(s, plans[i], tiny, &cancelled, i == last); !err.ok()) {
      publishFileFailed(s, plans, i, cancelled, err);
      return failed(err, true, true);
    }
  }
  return finishSession(s);
}

// Streamed send.

Error Engine::sendSegment(SendSession& s, std::vector<SendPlan> plans) {
  // Done once per segment, not per reconnect. The offsets agreed here also serve later attempts,
  // so a failed file starts again from the same place.
  resumeStep(s, plans, true);
  const int64_t tiny = TinyFileEventThreshold(s.profile);
  // The first plan of the coming manifest. If file 6 of plans 0 to 9 fails and is retried, the
  // next manifest lists 6 to 9. `retries` counts failures since the last file that went through.
  size_t next = 0;
  int retries = 0;
  while (next < plans.size()) {
    std::vector<FileMetadata> files;
    files.reserve(plans.size() - next);
    for (size_t i = next; i < plans.size(); ++i) files.push_back(plans[i].meta);
    if (Error neg = negotiateSegment(s, files); !neg.ok()) {
      // The receiver may have dropped a file of the last segment after its
      // final byte and closed: its reason, not the closed pipe.
      if (s.started) {
        const Verdict v = peerVerdict(s, neg);
        neg = v.err;
        // The lost file lies before `next`, so sending this manifest again could not bring it
        // back; the session ends instead.
        if (v.lostFile) {
          publishLostFile(s, v.name, neg);
          return neg;
        }
      }
      auto [retry, cls] = shouldRetry(neg, true);
      if (retries >= kMaxRetries || !retry) return neg;
      ++retries;
      Event r = s.Ev(events::kRetry);
      r.attempt = retries;
      r.message = RetryMessage(cls, neg);
      publish(std::move(r));
      if (auto e = connectSession(s); !e.ok()) return e;
      // `next` is unchanged, so the same entries are offered again on the new connection.
      continue;
    }
    if (!s.started) {
      s.started = true;
      publishSessionStarted(s);
    }
    size_t failed_at = plans.size();
    int64_t before = s.sent;
    Error err;
    std::string cancelled;
    const size_t last = LastFileIndex(plans);
    for (size_t i = next; i < plans.size(); ++i) {
      if (plans[i].meta.kind != "file") continue;
      before = s.sent;
      err = sendPlanFile(s, plans[i], tiny, &cancelled, i == last);
      if (!err.ok()) {
        failed_at = i;
        break;
      }
      // A delivered file clears the count: kMaxRetries limits failures without progress, not
      // failures in the whole segment.
      retries = 0;
    }
    if (err.ok()) break;
    auto [retry, cls] = shouldRetry(err, true);
    if (retries >= kMaxRetries || !retry) {
      // Published for the final failure; an attempt that will be repeated shows up as a retry
      // event instead.
      publishFileFailed(s, plans, failed_at, cancelled, err);
      return err;
    }
    // Takes back what the failed attempt counted. With 700 bytes sent before the file and 200 of
    // it gone, the count falls from 900 to 700, and listeners are told before the retry.
    s.sent = before;
    {
      Event p = s.Ev(events::kSessionProgress);
      p.sentBytes = s.sent;
      p.totalBytes = s.Total();
      publish(std::move(p));
    }
    ++retries;
    Event r = s.Ev(events::kRetry);
    r.filePath = plans[failed_at].item.path;
    r.attempt = retries;
    r.message = RetryMessage(cls, err);
    publish(std::move(r));
    if (auto e = connectSession(s); !e.ok()) return e;
    // Files before this one arrived and are left out of the next manifest.
    next = failed_at;
  }
  return Error();
}

namespace {

// The segments of a streamed send, read from the caller's queue and
// planned (their files hashed) on a helper thread one segment ahead of the
// sending: the next segment's digests are made while the current one's
// files go. Without a helper thread each segment is planned when asked for.
class SegmentPlanner {
 public:
  SegmentPlanner(SendItemQueue& items, const Context& ctx, bool hash, std::string profile)
      : items_(items), hash_(hash), profile_(std::move(profile)) {
    // A context of its own lets the destructor stop the planning without ending the caller's
    // context.
    std::tie(ctx_, cancel_) = Context::WithCancel(ctx);
    // The first segment has its own limit, by default 128 items against 1024 later for "stable",
    // so that sending starts early in a long scan.
    limit_ = initialManifestSegmentSize(profile_);
    full_ = manifestSegmentSize(profile_);
    try {
      // Started last, when all that run() reads is set. If no thread can be had, thread_ stays
      // unjoinable and Next() plans on the caller's thread.
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  // Cancelling ends a wait for items or a running hash; stop_ ends a wait for the sender. The join
  // has to come before the members go, since run() uses them.
  ~SegmentPlanner() {
    cancel_();
    {
      common::MutexLock l(mu_);
      stop_ = true;
    }
    cv_.NotifyAll();
    if (thread_.joinable()) thread_.join();
  }
  SegmentPlanner(const SegmentPlanner&) = delete;
  SegmentPlanner& operator=(const SegmentPlanner&) = delete;

  // The next segment's plans; none at the end of the items; the planning's
  // error (or the context's, when it ended while waiting for items).
  Result<std::vector<SendPlan>> Next() {
    // Once an empty segment or an error was returned, Next() must not be called again: the helper
    // thread has ended and the wait below would not finish.
    if (!thread_.joinable()) return planOne();
    common::MutexLock l(mu_);
    while (!ready_.has_value()) cv_.Wait(mu_);
    Result<std::vector<SendPlan>> out = std::move(*ready_);
    // Moving the value out leaves the optional engaged; this reset is what tells run() that the
    // place is free.
    ready_.reset();
    cv_.NotifyAll();
    return out;
  }
  // Whether any item arrived.
  bool Any() const { return any_.load(); }

 private:
  // Gathers up to limit_ items, waiting for each, and plans them together. An empty result marks
  // the end of the queue.
  Result<std::vector<SendPlan>> planOne() {
    std::vector<SendItem> pending;
    while (static_cast<int64_t>(pending.size()) < limit_) {
      auto item = items_.Take(ctx_);
      if (!item) {
        // Take gives nothing both at the end of the queue and when the context ends; in the second
        // case the items gathered so far are dropped.
        if (ctx_.Done()) return ctx_.Err();
        break;
      }
      any_.store(true);
      pending.push_back(std::move(*item));
    }
    limit_ = full_;
    if (pending.empty()) return std::vector<SendPlan>{};
    auto built = buildSendPlansWithProfile(pending, hash_, profile_, &ctx_);
    if (!built.ok()) return built.error();
    return std::move(built->first);
  }
  // One segment ahead, no more: the next one is planned only once the
  // sender took the one before it, so at most two are held.
  void run() {
    for (;;) {
      // Planned without the lock, so that neither Next() nor the destructor has to wait for mu_
      // while files are hashed.
      auto seg = planOne();
      // Worked out here because `seg` is moved from below.
      const bool last = !seg.ok() || seg->empty();
      common::MutexLock l(mu_);
      if (stop_) return;
      ready_ = std::move(seg);
      cv_.NotifyAll();
      // The end or the error stays in ready_ for Next() to collect; there is nothing more to plan.
      if (last) return;
      while (!stop_ && ready_.has_value()) cv_.Wait(mu_);
      if (stop_) return;
    }
  }

  SendItemQueue& items_;
  const bool hash_;
  const std::string profile_;
  Context ctx_;
  common::CancelFunc cancel_;
  int64_t limit_ = 0, full_ = 0;  // the planning thread's
  // Set by the planning thread and read by the sender without mu_, hence atomic.
  std::atomic<bool> any_{false};
  common::Mutex mu_;
  common::CondVar cv_;  // a segment is ready, was taken, or the planner stops
  std::optional<Result<std::vector<SendPlan>>> ready_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

// Connects first, then sends segment after segment over the session while the caller still fills
// the queue. `opts.stream` must be set and outlive the call, since the planner holds a reference
// to it.
Error Engine::sendStream(const Context& ctx, const std::string& session_id, const std::string& addr,
                         const SendOptions& opts) {
  SendItemQueue& items = *opts.stream;
  const std::string& profile = opts.profile;
  SendSession s;
  s.ctx = ctx;
  s.id = session_id;
  s.addr = addr;
  s.profile = profile;
  s.expectIds = opts.expectDeviceIds;
  s.sent = opts.startOffset;
  // Asked anew for each event, as the total may grow while the scan runs.
  s.total = opts.total;
  s.progress = opts.progress;
  s.streamed = true;
  auto failed = [&](const Error& e, bool with_total, bool with_sent) {
    return failSendSession(s, e, with_total, with_sent);
  };
  s.control = registerSessionControl(s.id);
  SendSessionGuard guard{this, &s};

  if (auto e = connectSession(s); !e.ok()) return failed(e, true, false);
  // Made after the connection, so a failed dial takes no items from the queue. As the last local
  // with a thread, it is joined before the session is torn down.
  SegmentPlanner planner(items, ctx, FileHashEnabled(), profile);
  for (;;) {
    auto plans = planner.Next();
    // The caller's context error is preferred to whatever error its end caused in the planning.
    if (!plans.ok()) return failed(ctx.Done() ? ctx.Err() : plans.error(), true, true);
    if (plans->empty()) break;
    if (auto e = sendSegment(s, std::move(*plans)); !e.ok()) return failed(e, true, true);
  }
  // That the queue was empty shows only at its end, after the connection was made; it is the same
  // error as in the batch form.
  if (!planner.Any()) return failed(Error("no files to send", ErrorKind::kPermanent), false, false);
  return finishSession(s);
}

}  // namespace drovel::transfer
