/*
 * Builds the transfer engine and holds the bookkeeping its transfers share: hooks, event
 * subscribers, progress throttling, session controls, task owners and listener status. The engine
 * lives behind a shared pointer, and dropping the last Manager pointer runs the bounded shutdown
 * before letting go of it. Events go through publish, which stamps each one and offers it to the
 * subscribers' queues. A session is registered under its id, side calls then look its control up
 * to pause, resume or cancel it, and the transfer meets those flags in Wait or Check. Each table
 * has its own lock, held briefly, and hooks are called with none held.
 */
#include "transfer/engine.h"

#include <algorithm>
#include <charconv>

#include "common/env.h"
#include "common/jsonfields.h"
#include "common/times.h"
#include "config/config.h"

namespace drovel::transfer {

using common::ErrorKind;
using common::Json;

namespace {
std::string Trim(std::string_view s) { return std::string(common::TrimSpace(s)); }
}  // namespace

// Ten names are given in every case; the last two depend on the flags, so with both on the list
// has twelve entries.
std::vector<std::string> HelloFeatures(bool hash_enabled, bool tls_enabled) {
  std::vector<std::string> f = {"resume_query",   "retry_policy",    "concurrent",     "rate_limit",
                                "event_bus",      "chunk_ack",       "transfer_cancel", "transfer_pause",
                                "transfer_resume", "await_confirm_signal"};
  if (hash_enabled) f.emplace_back("hash");
  if (tls_enabled) f.emplace_back("tls_pinning");
  return f;
}

namespace {
// AppendJson writes the same keys straight to text; a test holds the two alike.
const auto kEventJson = common::JsonRecord("Event",
    common::Field<&Event::type>("type"),
    common::Field<&Event::direction>("direction", common::kOmitEmpty),
    common::Field<&Event::sessionId>("sessionId", common::kOmitEmpty),
    common::Field<&Event::filePath>("filePath", common::kOmitEmpty),
    common::Field<&Event::finalPath>("finalPath", common::kOmitEmpty),
    common::Field<&Event::peerIp>("peerIp", common::kOmitEmpty),
    common::Field<&Event::peerDeviceId>("peerDeviceId", common::kOmitEmpty),
    common::Field<&Event::peerDeviceName>("peerDeviceName", common::kOmitEmpty),
    common::Field<&Event::intent>("intent", common::kOmitEmpty),
    common::Field<&Event::sentBytes>("sentBytes", common::kOmitEmpty),
    common::Field<&Event::totalBytes>("totalBytes", common::kOmitEmpty),
    common::Field<&Event::fileCount>("fileCount", common::kOmitEmpty),
    common::Field<&Event::dirCount>("dirCount", common::kOmitEmpty),
    common::Field<&Event::attempt>("attempt", common::kOmitEmpty),
    common::Field<&Event::message>("message", common::kOmitEmpty),
    common::Field<&Event::occurredAt>("occurredAt"));
}  // namespace

Json Event::ToJson() const { return common::EncodeRecord(kEventJson, *this); }

// Writes "type" first and without a comma, even when it is empty. Every later field can then begin
// with a comma, whichever of the fields before it were left out. A new field has to be added both
// here and in kEventJson.
void Event::AppendJson(std::string& out) const {
  // The key goes out unescaped, so it must be a plain name that needs no JSON escaping.
  auto key = [&out](const char* k) {
    out += ",\"";
    out += k;
    out += "\":";
  };
  auto str = [&](const char* k, const std::string& v) {
    if (v.empty()) return;
    key(k);
    common::AppendJsonString(out, v);
  };
  // A zero is left out unless `always` is set, as kOmitEmpty does in the record.
  auto num = [&](const char* k, int64_t v, bool always = false) {
    if (v == 0 && !always) return;
    key(k);
    // The longest int64_t, -9223372036854775808, takes 20 characters, so 24 bytes are enough and
    // to_chars cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  };
  out += "{\"type\":";
  common::AppendJsonString(out, type);
  str("direction", direction);
  str("sessionId", sessionId);
  str("filePath", filePath);
  str("finalPath", finalPath);
  str("peerIp", peerIp);
  str("peerDeviceId", peerDeviceId);
  str("peerDeviceName", peerDeviceName);
  str("intent", intent);
  num("sentBytes", sentBytes);
  num("totalBytes", totalBytes);
  num("fileCount", fileCount);
  num("dirCount", dirCount);
  num("attempt", attempt);
  str("message", message);
  // Written even when 0, since its field in the record has no kOmitEmpty.
  num("occurredAt", occurredAt, true);
  out += '}';
}

namespace {
// addressInUse is not part of the record's JSON.
const auto kListenerStatusJson = common::JsonRecord("ListenerStatus",
    common::Field<&ListenerStatus::listening>("listening"),
    common::Field<&ListenerStatus::lastError>("lastError", common::kOmitEmpty));
}  // namespace

Json ListenerStatus::ToJson() const { return common::EncodeRecord(kListenerStatusJson, *this); }

Engine::Engine(logger::Logger log, int port, Knobs knobs)
    : log_(std::move(log)), port_(port), knobs_(knobs) {}

// Knobs are read through Knobs::Read only when the caller gives none. The paths are set and the
// old files migrated before loadTrustStore runs, so the order of these steps matters.
std::shared_ptr<Engine> Engine::New(std::optional<logger::Logger> log, int port, std::optional<Knobs> knobs) {
  // The constructor is private, which rules out make_shared. The engine must be owned by a
  // shared_ptr from the start, because weak_from_this yields nothing usable without one.
  std::shared_ptr<Engine> m(new Engine(log ? *log : logger::Default(), port, knobs ? *knobs : Knobs::Read()));
  m->certPath_ = config::ResolveAppDataPath("tls_cert.pem");
  m->keyPath_ = config::ResolveAppDataPath("tls_key.pem");
  m->trustPath_ = config::ResolveAppDataPath("trusted_peers.json");
  config::MigrateLegacyFile(m->certPath_, {".drovel/tls_cert.pem"});
  config::MigrateLegacyFile(m->keyPath_, {".drovel/tls_key.pem"});
  config::MigrateLegacyFile(m->trustPath_, {".drovel/trusted_peers.json"});
  // The knob is only the starting value; SetFileHashEnabled changes fileHash_ later and leaves
  // knobs_ as it was.
  m->fileHash_.store(m->knobs_.fileHashEnable);
  m->loadTrustStore();
  return m;
}

// Runs when the last task that used the engine has let go of it; nothing
// here waits.
Engine::~Engine() {
  // The contexts are made when first needed, so either may still be null. No lock is needed here,
  // as nobody else holds the engine any more.
  if (trust_.serverCtx != nullptr) SSL_CTX_free(trust_.serverCtx);
  if (trust_.clientCtx != nullptr) SSL_CTX_free(trust_.clientCtx);
}

// The pointer returned has a reference count of its own, apart from the engine's. When it reaches
// zero the deleter shuts the engine down, so dropping the last Manager can block for up to about
// kDefaultShutdownWait. Tasks still running hold the engine's own count and keep it alive after
// that.
std::shared_ptr<Manager> Manager::NewManager(std::optional<logger::Logger> log, int port,
                                             std::optional<Knobs> knobs) {
  std::shared_ptr<Engine> engine = Engine::New(std::move(log), port, knobs);
  Manager* m = engine.get();
  return std::shared_ptr<Manager>(m, [engine = std::move(engine)](Manager*) mutable {
    (void)engine->Shutdown(kDefaultShutdownWait);
    // Let go explicitly: the deleter can live on for as long as a weak_ptr to the Manager exists,
    // and its captured pointer would keep the engine alive with it.
    engine.reset();
  });
}

// Only the first call does the work. The mutex is held through the wait, so a second caller blocks
// until the first is done, then gets the same answer; its own `bound` has no effect.
bool Engine::Shutdown(std::chrono::steady_clock::duration bound) {
  common::MutexLock lock(shutdownMu_);
  if (shutdown_) return *shutdown_;
  const bool done = closeAndWaitTasks(bound);
  if (!done) {
    log_.Warn("transfer tasks still running after the shutdown wait; they keep the engine until they end",
              {{"running", static_cast<int64_t>(RunningTasks())}});
  }
  shutdown_ = done;
  return done;
}

// Closes the task groups before waiting, so that no new task can prolong the wait. The pin saver
// is woken and waited for too, and flushPins then writes a change that is still pending.
bool Engine::closeAndWaitTasks(std::chrono::steady_clock::duration bound) {
  connTasks_.Close();
  probeTasks_.Close();
  {
    // A port opened for a Listen that never came is given back.
    common::MutexLock l(openMu_);
    opened_.reset();
  }
  {
    // A waiting pin save happens now; later changes are written at once.
    common::MutexLock l(trust_.mu);
    // Set under the lock and before the notify, so a saver that checks the flag under the same
    // lock cannot miss the wake-up.
    trust_.saverClosed = true;
  }
  trust_.saveCv.NotifyAll();
  trust_.saver.Close();
  // One deadline covers all three waits. With a bound of 5 s, connections that take 3 s leave the
  // probes 2 s, and the saver gets what remains after them.
  const auto until = std::chrono::steady_clock::now() + bound;
  auto left = [&until] {
    // Clamped at zero, since a wait that ran slightly over would otherwise pass on a negative
    // duration.
    return std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  };
  const bool conns = connTasks_.Wait(bound);
  const bool probes = probeTasks_.Wait(left());
  (void)trust_.saver.Wait(left());
  (void)flushPins();
  // Only connections and probes count; a slow pin saver or a failed flush does not change the
  // answer.
  return conns && probes;
}

void Engine::SetSelfIdentity(std::string_view device_id, std::string_view device_name,
                              std::string_view platform) {
  deviceId_ = Trim(device_id);
  platform_ = Trim(platform);
  SetSelfDeviceName(device_name);
}

void Engine::SetSelfDeviceName(std::string_view name) {
  common::MutexLock l(nameMu_);
  deviceName_ = Trim(name);
}

std::string Engine::SelfDeviceName() const {
  common::MutexLock l(nameMu_);
  return deviceName_;
}

void Engine::SetReceiveSink(std::shared_ptr<ReceiveSink> sink) {
  common::MutexLock l(sinkMu_);
  sink_ = std::move(sink);
}
// Hands out a shared pointer, so a caller's sink stays alive when SetReceiveSink replaces it in
// the middle of a transfer. Null when none is set.
std::shared_ptr<ReceiveSink> Engine::receiveSink() const {
  common::MutexLock l(sinkMu_);
  return sink_;
}
// An empty function clears the hook. Callers take a shared copy through Get and call it after the
// cell's lock is released, so a hook may replace itself, and a replaced one can still be finishing
// a call.
void Engine::SetReceiveRequestHandler(ReceiveRequestHandler h) { receiveRequestHandler_.Set(std::move(h)); }
void Engine::SetReceiveTextHandler(ReceiveTextHandler h) { receiveTextHandler_.Set(std::move(h)); }
void Engine::SetSessionControlHandler(SessionControlHandler h) { sessionControlHandler_.Set(std::move(h)); }
void Engine::SetPeerDiscoveredHandler(PeerDiscoveredHandler h) { peerDiscovered_.Set(std::move(h)); }
void Engine::SetPeerProvenHandler(PeerProvenHandler h) { peerProven_.Set(std::move(h)); }

void Engine::notifyPeerProven(const std::string& device_id, const std::string& ip) {
  if (device_id.empty() || ip.empty()) return;
  if (auto h = peerProven_.Get()) (*h)(device_id, ip);
}

// Remembering an id again replaces its owner and renews its age, so a task in use is not the next
// to be forgotten. Blank ids are ignored.
void Engine::rememberTaskOwner(const std::string& task_id, const ConnPeer& owner) {
  const std::string id(common::TrimSpace(task_id));
  if (id.empty()) return;
  common::MutexLock l(sessions_.ownerMu);
  sessions_.taskOwners[id] = {++sessions_.ownerAge, owner};
  // One call adds at most one entry, so removing one restores the limit: 4097 becomes 4096. The
  // entry just stored has the highest age and is never the one removed.
  if (sessions_.taskOwners.size() > kMaxTaskOwners) {
    auto oldest = sessions_.taskOwners.begin();
    for (auto it = sessions_.taskOwners.begin(); it != sessions_.taskOwners.end(); ++it) {
      if (it->second.first < oldest->second.first) oldest = it;
    }
    sessions_.taskOwners.erase(oldest);
  }
}

// Looks the id up exactly as given, while entries are stored under the trimmed id. Returns a copy,
// which stays valid after the entry is forgotten.
std::optional<ConnPeer> Engine::taskOwner(const std::string& task_id) const {
  common::MutexLock l(sessions_.ownerMu);
  auto it = sessions_.taskOwners.find(task_id);
  if (it == sessions_.taskOwners.end()) return std::nullopt;
  return it->second.second;
}

void Engine::notifyPeerDiscovered(const std::string& addr, const PeerIdentity& id) {
  if (id.deviceId.empty()) return;
  if (auto h = peerDiscovered_.Get()) (*h)(addr, id);
}

// A capacity of zero or less becomes 64. Ids count up from 1 and are not reused, so an old
// unsubscribe cannot hit a newer subscriber.
Subscription Engine::SubscribeEvents(int capacity) {
  if (capacity <= 0) capacity = 64;
  Subscription s;
  auto q = std::make_shared<EventQueue>(static_cast<size_t>(capacity));
  {
    common::WriterLock l(events_.mu);
    s.id = ++events_.lastId;
    events_.subscribers[s.id] = q;
  }
  s.events = q;
  const uint64_t id = s.id;
  // A subscriber may outlive the engine (an event stream still open at
  // shut-down); its queue stays readable and unsubscribing then only closes it.
  s.unsubscribe = [weak = weak_from_this(), q, id] {
    auto self = weak.lock();
    if (!self) {
      q->Close();
      return;
    }
    // Held alone, so no publish is going through the subscribers while the queue is closed and
    // removed.
    common::WriterLock l(self->events_.mu);
    auto it = self->events_.subscribers.find(id);
    // A second unsubscribe finds no entry and does nothing.
    if (it == self->events_.subscribers.end()) return;
    it->second->Close();
    self->events_.subscribers.erase(it);
  };
  return s;
}

// The sink holds the engine weakly: it does not keep it alive, and events sent after the engine is
// gone are dropped.
EventSink Engine::Publisher() const {
  return [weak = weak_from_this()](Event e) {
    if (auto engine = weak.lock()) engine->publish(std::move(e));
  };
}

// Overwrites any occurredAt the caller set; subscribers see the time of publishing.
void Engine::publish(Event e) const {
  e.occurredAt = common::NowUnixMilli();
  // One copy for every subscriber; a put wakes a reader only when it sleeps
  // (see EventQueue), so the publishing transfer task pays a lock per
  // subscriber and no system call.
  auto item = std::make_shared<const Event>(std::move(e));
  common::ReaderLock l(events_.mu);
  for (auto& [id, q] : events_.subscribers) q->TryPut(item);
}

// A forced event passes without being recorded, so it does not delay the next ordinary one. A
// refusal leaves the stored time alone: with an interval of 200 ms, calls at 0, 150 and 210 ms
// give yes, no, yes.
bool Engine::shouldPublishSessionProgress(const std::string& session_id, bool force) {
  if (force) return true;
  const auto now = common::Clock::now();
  common::MutexLock l(events_.progressMu);
  auto it = events_.lastSession.find(session_id);
  if (it != events_.lastSession.end() && now - it->second < knobs_.progressInterval) return false;
  events_.lastSession[session_id] = now;
  return true;
}

bool Engine::shouldPublishFileProgress(const std::string& session_id, const std::string& file_path,
                                        bool force) {
  if (force) return true;
  const auto now = common::Clock::now();
  // clearProgressTracking finds a session's files by this "<session>|" prefix, so the two must
  // keep the same form.
  const std::string key = session_id + "|" + file_path;
  common::MutexLock l(events_.progressMu);
  auto it = events_.lastFile.find(key);
  if (it != events_.lastFile.end() && now - it->second < knobs_.progressInterval) return false;
  events_.lastFile[key] = now;
  return true;
}

// A file exactly at the threshold still counts as tiny and gets no lifecycle events.
bool Engine::shouldPublishFileLifecycle(int64_t size, std::string_view profile) const {
  return size > TinyFileEventThreshold(profile);
}

// Without this the throttle tables would keep an entry for each session and file that ever
// reported progress.
void Engine::clearProgressTracking(const std::string& session_id) {
  common::MutexLock l(events_.progressMu);
  events_.lastSession.erase(session_id);
  const std::string prefix = session_id + "|";
  // The map is sorted, so the keys sharing the prefix lie side by side and the loop stops at the
  // first other one. The separator keeps sessions apart: "s1|" matches "s1|a.txt" but not
  // "s10|a.txt".
  for (auto it = events_.lastFile.lower_bound(prefix);
       it != events_.lastFile.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    it = events_.lastFile.erase(it);
  }
}

// Counted from now at each call, which makes it a limit on idle time and not on the length of a
// transfer.
void Engine::refreshReadDeadline(Conn& c) const { c.SetReadDeadline(common::Clock::now() + knobs_.idleTimeout); }
void Engine::refreshWriteDeadline(Conn& c) const {
  c.SetWriteDeadline(common::Clock::now() + knobs_.idleTimeout);
}

// Session controls.

void SessionControl::SetOwner(const ConnPeer& owner) {
  common::MutexLock l(mu_);
  owner_ = owner;
}

ConnPeer SessionControl::Owner() const {
  common::MutexLock l(mu_);
  return owner_.value_or(ConnPeer{});
}

// Without an owner, or with an owner whose host is empty, nobody qualifies. The owner's ids narrow
// the match only when known: an owner with a host and claimed id "A" but no proven id accepts a
// requester from that host claiming "A", whether or not that requester is proven.
bool SessionControl::OwnedBy(const ConnPeer& requester) const {
  common::MutexLock l(mu_);
  if (!owner_ || owner_->host.empty() || owner_->host != requester.host) return false;
  if (!owner_->claimedId.empty() && owner_->claimedId != requester.claimedId) return false;
  if (!owner_->provenId.empty() && owner_->provenId != requester.provenId) return false;
  return true;
}

// Wakes nobody, because waiters care only for a resume or a cancel; the transfer notices the pause
// at its next Wait.
void SessionControl::Pause() {
  common::MutexLock l(mu_);
  paused_ = true;
}
void SessionControl::Resume() {
  common::MutexLock l(mu_);
  paused_ = false;
  changed_.NotifyAll();
}
// Final: nothing clears cancelled_, so a later Resume does not revive the session. A blank reason
// keeps one given by an earlier cancel.
void SessionControl::Cancel(std::string_view reason) {
  common::MutexLock l(mu_);
  cancelled_ = true;
  if (!common::TrimSpace(reason).empty()) reason_ = std::string(reason);
  changed_.NotifyAll();
}
bool SessionControl::Paused() const {
  common::MutexLock lock(mu_);
  return paused_;
}
bool SessionControl::Cancelled() const {
  common::MutexLock lock(mu_);
  return cancelled_;
}

Error SessionControl::Check() const {
  common::MutexLock l(mu_);
  return cancelErrorLocked();
}

Error SessionControl::cancelErrorLocked() const {
  if (!cancelled_) return Error();
  return Error(reason_.empty() ? "session cancelled" : reason_, ErrorKind::kCancelled);
}

Error SessionControl::Wait(const Context& ctx) {
  {
    // The usual case, a session that is not paused, leaves here without registering a callback on
    // ctx.
    common::MutexLock l(mu_);
    if (cancelled_ || !paused_) return cancelErrorLocked();
  }
  // The callback takes the lock, so its wake-up cannot fall between the
  // check below and the wait.
  auto reg = ctx.OnCancel([this] {
    common::MutexLock l(mu_);
    changed_.NotifyAll();
  });
  // Declared after `reg`, so mu_ is released before the callback's registration goes away; the
  // callback itself needs mu_.
  common::MutexLock l(mu_);
  while (!cancelled_ && paused_ && !ctx.Done()) changed_.Wait(mu_);
  // Looked at before ctx, so a cancel or resume that arrives together with the end of ctx decides
  // the result.
  if (cancelled_ || !paused_) return cancelErrorLocked();
  return ctx.Err();
}

// Replaces a control already registered under the id. A task holding the old one keeps it, but
// pause, resume and cancel by id reach only the new one.
std::shared_ptr<SessionControl> Engine::registerSessionControl(const std::string& session_id, bool receiving) {
  auto c = std::make_shared<SessionControl>(receiving);
  common::MutexLock l(sessions_.mu);
  sessions_.controls[session_id] = c;
  return c;
}
void Engine::unregisterSessionControl(const std::string& session_id) {
  common::MutexLock l(sessions_.mu);
  sessions_.controls.erase(session_id);
}
void Engine::unregisterSessionControlIf(const std::string& session_id,
                                        const std::shared_ptr<SessionControl>& control) {
  common::MutexLock l(sessions_.mu);
  auto it = sessions_.controls.find(session_id);
  // Compared by pointer: an older exchange that ends late must not remove the control of the one
  // that took over its id.
  if (it != sessions_.controls.end() && it->second == control) sessions_.controls.erase(it);
}
// The shared pointer keeps the control usable even if the session is unregistered right after the
// lookup.
std::shared_ptr<SessionControl> Engine::lookupSessionControl(const std::string& session_id) const {
  common::MutexLock l(sessions_.mu);
  auto it = sessions_.controls.find(session_id);
  return it == sessions_.controls.end() ? nullptr : it->second;
}

namespace {
Error NotFound(const std::string& id) {
  return Error("session control not found: " + id, ErrorKind::kNotFound);
}
}  // namespace

// Acts on the control after the table's lock is released. Success means the flag was set, not that
// the transfer has already stopped.
Error Engine::PauseSession(const std::string& session_id) {
  auto c = lookupSessionControl(session_id);
  if (!c) return NotFound(session_id);
  c->Pause();
  return Error();
}
Error Engine::ResumeSession(const std::string& session_id) {
  auto c = lookupSessionControl(session_id);
  if (!c) return NotFound(session_id);
  c->Resume();
  return Error();
}
Error Engine::CancelSession(const std::string& session_id, std::string_view reason) {
  auto c = lookupSessionControl(session_id);
  if (!c) return NotFound(session_id);
  c->Cancel(reason);
  return Error();
}

namespace {
// Each getter locks the control separately, so the owner and the two flags may come from slightly
// different moments.
ReceivingSession ReceivingOf(const std::string& id, const SessionControl& c) {
  const ConnPeer owner = c.Owner();
  return ReceivingSession{id, RequestPeer{owner.host, owner.claimedId}, c.Paused(), c.Cancelled()};
}
}  // namespace

// The id of a send gives nullopt, just like an unknown id.
std::optional<ReceivingSession> Engine::FindReceivingSession(const std::string& session_id) const {
  auto c = lookupSessionControl(session_id);
  if (!c || !c->Receiving()) return std::nullopt;
  return ReceivingOf(session_id, *c);
}

std::vector<ReceivingSession> Engine::ReceivingSessions() const {
  // Collected first and read after the table's lock is released, so sessions_.mu is never held
  // while a control's own lock is taken. The result follows the map's order, by session id.
  std::vector<std::pair<std::string, std::shared_ptr<SessionControl>>> found;
  {
    common::MutexLock l(sessions_.mu);
    for (const auto& [id, c] : sessions_.controls) {
      if (c->Receiving()) found.emplace_back(id, c);
    }
  }
  std::vector<ReceivingSession> out;
  out.reserve(found.size());
  for (const auto& [id, c] : found) out.push_back(ReceivingOf(id, *c));
  return out;
}

// Ids are trimmed here, in ClearSessionTaskID and in TaskIDForSession, so the same session is
// found whatever blanks surround it. A blank id on either side is ignored, and a second call
// replaces the task id.
void Engine::SetSessionTaskID(std::string_view session_id, std::string_view task_id) {
  auto s = Trim(session_id), t = Trim(task_id);
  if (s.empty() || t.empty()) return;
  common::WriterLock l(sessions_.taskIdMu);
  sessions_.taskIds[s] = t;
}
void Engine::ClearSessionTaskID(std::string_view session_id) {
  auto s = Trim(session_id);
  if (s.empty()) return;
  common::WriterLock l(sessions_.taskIdMu);
  sessions_.taskIds.erase(s);
}
std::string Engine::TaskIDForSession(std::string_view session_id) const {
  auto s = Trim(session_id);
  if (s.empty()) return "";
  common::ReaderLock l(sessions_.taskIdMu);
  auto it = sessions_.taskIds.find(s);
  return it == sessions_.taskIds.end() ? "" : it->second;
}

// The three fields change under one lock, so GetListenerStatus never pairs a new state with an old
// error.
void Engine::setListenerStatus(bool listening, std::string err, bool addr_in_use) {
  common::WriterLock l(listenerMu_);
  listening_ = listening;
  listenError_ = std::move(err);
  listenAddrInUse_ = addr_in_use;
}

ListenerStatus Engine::GetListenerStatus() const {
  common::ReaderLock l(listenerMu_);
  return ListenerStatus{listening_, listenError_, listenAddrInUse_};
}

}  // namespace drovel::transfer
