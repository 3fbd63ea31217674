#include "transfer/engine.h"

#include <algorithm>
#include <charconv>

#include "common/env.h"
#include "common/times.h"
#include "config/config.h"

namespace drovel::transfer {

using common::ErrorKind;
using common::Json;
using common::PutOmitEmpty;

namespace {
std::string Trim(std::string_view s) { return std::string(common::TrimSpace(s)); }
}  // namespace

std::vector<std::string> HelloFeatures(bool hash_enabled, bool tls_enabled) {
  std::vector<std::string> f = {"resume_query",   "retry_policy",    "concurrent",     "rate_limit",
                                "event_bus",      "chunk_ack",       "transfer_cancel", "transfer_pause",
                                "transfer_resume", "await_confirm_signal"};
  if (hash_enabled) f.emplace_back("hash");
  if (tls_enabled) f.emplace_back("tls_pinning");
  return f;
}

Json Event::ToJson() const {
  Json j = Json::object();
  j["type"] = type;
  PutOmitEmpty(j, "direction", direction);
  PutOmitEmpty(j, "sessionId", sessionId);
  PutOmitEmpty(j, "filePath", filePath);
  PutOmitEmpty(j, "finalPath", finalPath);
  PutOmitEmpty(j, "peerIp", peerIp);
  PutOmitEmpty(j, "peerDeviceId", peerDeviceId);
  PutOmitEmpty(j, "peerDeviceName", peerDeviceName);
  PutOmitEmpty(j, "intent", intent);
  PutOmitEmpty(j, "sentBytes", sentBytes);
  PutOmitEmpty(j, "totalBytes", totalBytes);
  PutOmitEmpty(j, "fileCount", fileCount);
  PutOmitEmpty(j, "dirCount", dirCount);
  PutOmitEmpty(j, "attempt", attempt);
  PutOmitEmpty(j, "message", message);
  j["occurredAt"] = occurredAt;
  return j;
}

void Event::AppendJson(std::string& out) const {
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
  auto num = [&](const char* k, int64_t v, bool always = false) {
    if (v == 0 && !always) return;
    key(k);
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
  num("occurredAt", occurredAt, true);
  out += '}';
}

Json ListenerStatus::ToJson() const {
  Json j = Json::object();
  j["listening"] = listening;
  PutOmitEmpty(j, "lastError", lastError);
  return j;
}

Engine::Engine(logger::Logger log, int port, Knobs knobs)
    : log_(std::move(log)), port_(port), knobs_(knobs) {}

std::shared_ptr<Engine> Engine::New(std::optional<logger::Logger> log, int port, std::optional<Knobs> knobs) {
  std::shared_ptr<Engine> m(new Engine(log ? *log : logger::Default(), port, knobs ? *knobs : Knobs::Read()));
  m->certPath_ = config::ResolveAppDataPath("tls_cert.pem");
  m->keyPath_ = config::ResolveAppDataPath("tls_key.pem");
  m->trustPath_ = config::ResolveAppDataPath("trusted_peers.json");
  config::MigrateLegacyFile(m->certPath_, {".drovel/tls_cert.pem"});
  config::MigrateLegacyFile(m->keyPath_, {".drovel/tls_key.pem"});
  config::MigrateLegacyFile(m->trustPath_, {".drovel/trusted_peers.json"});
  m->fileHash_.store(m->knobs_.fileHashEnable);
  m->loadTrustStore();
  return m;
}

// Runs when the last task that used the engine has let go of it; nothing
// here waits.
Engine::~Engine() {
  if (serverCtx_ != nullptr) SSL_CTX_free(serverCtx_);
  if (clientCtx_ != nullptr) SSL_CTX_free(clientCtx_);
}

bool Engine::CloseAndWaitTasks(std::chrono::steady_clock::duration bound) {
  connTasks_.Close();
  probeTasks_.Close();
  {
    // A port opened for a Listen that never came is given back.
    std::lock_guard l(openMu_);
    opened_.reset();
  }
  {
    // A waiting pin save happens now; later changes are written at once.
    std::lock_guard l(trustMu_);
    pinSaverClosed_ = true;
  }
  pinSaveCv_.notify_all();
  pinSaver_.Close();
  const auto until = std::chrono::steady_clock::now() + bound;
  auto left = [&until] {
    return std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  };
  const bool conns = connTasks_.Wait(bound);
  const bool probes = probeTasks_.Wait(left());
  (void)pinSaver_.Wait(left());
  (void)flushPins();
  return conns && probes;
}

void Engine::SetSelfIdentity(std::string_view device_id, std::string_view device_name,
                              std::string_view platform) {
  deviceId_ = Trim(device_id);
  platform_ = Trim(platform);
  SetSelfDeviceName(device_name);
}

void Engine::SetSelfDeviceName(std::string_view name) {
  std::lock_guard l(nameMu_);
  deviceName_ = Trim(name);
}

std::string Engine::SelfDeviceName() const {
  std::lock_guard l(nameMu_);
  return deviceName_;
}

void Engine::SetReceiveSink(std::shared_ptr<ReceiveSink> sink) {
  std::lock_guard l(sinkMu_);
  sink_ = std::move(sink);
}
std::shared_ptr<ReceiveSink> Engine::receiveSink() const {
  std::lock_guard l(sinkMu_);
  return sink_;
}
void Engine::SetReceiveRequestHandler(ReceiveRequestHandler h) { receiveRequestHandler_.Set(std::move(h)); }
void Engine::SetReceiveTextHandler(ReceiveTextHandler h) { receiveTextHandler_.Set(std::move(h)); }
void Engine::SetSessionControlHandler(SessionControlHandler h) { sessionControlHandler_.Set(std::move(h)); }
void Engine::SetPeerDiscoveredHandler(PeerDiscoveredHandler h) { peerDiscovered_.Set(std::move(h)); }
void Engine::SetPeerProvenHandler(PeerProvenHandler h) { peerProven_.Set(std::move(h)); }

void Engine::notifyPeerProven(const std::string& device_id, const std::string& ip) {
  if (device_id.empty() || ip.empty()) return;
  if (auto h = peerProven_.Get()) (*h)(device_id, ip);
}

void Engine::rememberTaskOwner(const std::string& task_id, const ConnPeer& owner) {
  const std::string id(common::TrimSpace(task_id));
  if (id.empty()) return;
  std::lock_guard l(taskOwnerMu_);
  taskOwners_[id] = {++taskOwnerAge_, owner};
  if (taskOwners_.size() > kMaxTaskOwners) {
    auto oldest = taskOwners_.begin();
    for (auto it = taskOwners_.begin(); it != taskOwners_.end(); ++it) {
      if (it->second.first < oldest->second.first) oldest = it;
    }
    taskOwners_.erase(oldest);
  }
}

std::optional<ConnPeer> Engine::taskOwner(const std::string& task_id) const {
  std::lock_guard l(taskOwnerMu_);
  auto it = taskOwners_.find(task_id);
  if (it == taskOwners_.end()) return std::nullopt;
  return it->second.second;
}

void Engine::notifyPeerDiscovered(const std::string& addr, const PeerIdentity& id) {
  if (id.deviceId.empty()) return;
  if (auto h = peerDiscovered_.Get()) (*h)(addr, id);
}

Subscription Engine::SubscribeEvents(int capacity) {
  if (capacity <= 0) capacity = 64;
  Subscription s;
  auto q = std::make_shared<EventQueue>(static_cast<size_t>(capacity));
  {
    std::unique_lock l(eventMu_);
    s.id = ++lastSub_;
    subscribers_[s.id] = q;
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
    std::unique_lock l(self->eventMu_);
    auto it = self->subscribers_.find(id);
    if (it == self->subscribers_.end()) return;
    it->second->Close();
    self->subscribers_.erase(it);
  };
  return s;
}

void Engine::publish(Event e) {
  e.occurredAt = common::NowUnixMilli();
  // One copy for every subscriber; a put wakes a reader only when it sleeps
  // (see EventQueue), so the publishing transfer task pays a lock per
  // subscriber and no system call.
  auto item = std::make_shared<const Event>(std::move(e));
  std::shared_lock l(eventMu_);
  for (auto& [id, q] : subscribers_) q->TryPut(item);
}

bool Engine::shouldPublishSessionProgress(const std::string& session_id, bool force) {
  if (force) return true;
  const auto now = common::Clock::now();
  std::lock_guard l(progressMu_);
  auto it = lastSessionProgress_.find(session_id);
  if (it != lastSessionProgress_.end() && now - it->second < knobs_.progressInterval) return false;
  lastSessionProgress_[session_id] = now;
  return true;
}

bool Engine::shouldPublishFileProgress(const std::string& session_id, const std::string& file_path,
                                        bool force) {
  if (force) return true;
  const auto now = common::Clock::now();
  const std::string key = session_id + "|" + file_path;
  std::lock_guard l(progressMu_);
  auto it = lastFileProgress_.find(key);
  if (it != lastFileProgress_.end() && now - it->second < knobs_.progressInterval) return false;
  lastFileProgress_[key] = now;
  return true;
}

bool Engine::shouldPublishFileLifecycle(int64_t size, std::string_view profile) const {
  return size > TinyFileEventThreshold(profile);
}

void Engine::clearProgressTracking(const std::string& session_id) {
  std::lock_guard l(progressMu_);
  lastSessionProgress_.erase(session_id);
  const std::string prefix = session_id + "|";
  for (auto it = lastFileProgress_.lower_bound(prefix);
       it != lastFileProgress_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    it = lastFileProgress_.erase(it);
  }
}

void Engine::refreshReadDeadline(Conn& c) const { c.SetReadDeadline(common::Clock::now() + knobs_.idleTimeout); }
void Engine::refreshWriteDeadline(Conn& c) const {
  c.SetWriteDeadline(common::Clock::now() + knobs_.idleTimeout);
}

// Session controls.

void SessionControl::SetOwner(const ConnPeer& owner) {
  std::lock_guard l(mu_);
  owner_ = owner;
}

ConnPeer SessionControl::Owner() const {
  std::lock_guard l(mu_);
  return owner_.value_or(ConnPeer{});
}

bool SessionControl::OwnedBy(const ConnPeer& requester) const {
  std::lock_guard l(mu_);
  if (!owner_ || owner_->host.empty() || owner_->host != requester.host) return false;
  if (!owner_->claimedId.empty() && owner_->claimedId != requester.claimedId) return false;
  if (!owner_->provenId.empty() && owner_->provenId != requester.provenId) return false;
  return true;
}

void SessionControl::Pause() {
  std::lock_guard l(mu_);
  paused_ = true;
}
void SessionControl::Resume() {
  std::lock_guard l(mu_);
  paused_ = false;
  changed_.notify_all();
}
void SessionControl::Cancel(std::string_view reason) {
  std::lock_guard l(mu_);
  cancelled_ = true;
  if (!common::TrimSpace(reason).empty()) reason_ = std::string(reason);
  changed_.notify_all();
}
bool SessionControl::Paused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return paused_;
}
bool SessionControl::Cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

Error SessionControl::Check() const {
  std::lock_guard l(mu_);
  return cancelErrorLocked();
}

Error SessionControl::cancelErrorLocked() const {
  if (!cancelled_) return Error();
  return Error(reason_.empty() ? "session cancelled" : reason_, ErrorKind::kCancelled);
}

Error SessionControl::Wait(const Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (cancelled_ || !paused_) return cancelErrorLocked();
  }
  // The callback takes the lock, so its wake-up cannot fall between the
  // check below and the wait.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard l(mu_);
    changed_.notify_all();
  });
  std::unique_lock l(mu_);
  changed_.wait(l, [&] { return cancelled_ || !paused_ || ctx.Done(); });
  if (cancelled_ || !paused_) return cancelErrorLocked();
  return ctx.Err();
}

std::shared_ptr<SessionControl> Engine::registerSessionControl(const std::string& session_id, bool receiving) {
  auto c = std::make_shared<SessionControl>(receiving);
  std::lock_guard l(controlMu_);
  controls_[session_id] = c;
  return c;
}
void Engine::unregisterSessionControl(const std::string& session_id) {
  std::lock_guard l(controlMu_);
  controls_.erase(session_id);
}
void Engine::unregisterSessionControlIf(const std::string& session_id,
                                        const std::shared_ptr<SessionControl>& control) {
  std::lock_guard l(controlMu_);
  auto it = controls_.find(session_id);
  if (it != controls_.end() && it->second == control) controls_.erase(it);
}
std::shared_ptr<SessionControl> Engine::lookupSessionControl(const std::string& session_id) const {
  std::lock_guard l(controlMu_);
  auto it = controls_.find(session_id);
  return it == controls_.end() ? nullptr : it->second;
}

namespace {
Error NotFound(const std::string& id) {
  return Error("session control not found: " + id, ErrorKind::kNotFound);
}
}  // namespace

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
ReceivingSession ReceivingOf(const std::string& id, const SessionControl& c) {
  const ConnPeer owner = c.Owner();
  return ReceivingSession{id, RequestPeer{owner.host, owner.claimedId}, c.Paused(), c.Cancelled()};
}
}  // namespace

std::optional<ReceivingSession> Engine::FindReceivingSession(const std::string& session_id) const {
  auto c = lookupSessionControl(session_id);
  if (!c || !c->Receiving()) return std::nullopt;
  return ReceivingOf(session_id, *c);
}

std::vector<ReceivingSession> Engine::ReceivingSessions() const {
  std::vector<std::pair<std::string, std::shared_ptr<SessionControl>>> found;
  {
    std::lock_guard l(controlMu_);
    for (const auto& [id, c] : controls_) {
      if (c->Receiving()) found.emplace_back(id, c);
    }
  }
  std::vector<ReceivingSession> out;
  out.reserve(found.size());
  for (const auto& [id, c] : found) out.push_back(ReceivingOf(id, *c));
  return out;
}

void Engine::SetSessionTaskID(std::string_view session_id, std::string_view task_id) {
  auto s = Trim(session_id), t = Trim(task_id);
  if (s.empty() || t.empty()) return;
  std::unique_lock l(taskIdMu_);
  taskIds_[s] = t;
}
void Engine::ClearSessionTaskID(std::string_view session_id) {
  auto s = Trim(session_id);
  if (s.empty()) return;
  std::unique_lock l(taskIdMu_);
  taskIds_.erase(s);
}
std::string Engine::TaskIDForSession(std::string_view session_id) const {
  auto s = Trim(session_id);
  if (s.empty()) return "";
  std::shared_lock l(taskIdMu_);
  auto it = taskIds_.find(s);
  return it == taskIds_.end() ? "" : it->second;
}

void Engine::setListenerStatus(bool listening, std::string err, bool addr_in_use) {
  std::unique_lock l(listenerMu_);
  listening_ = listening;
  listenError_ = std::move(err);
  listenAddrInUse_ = addr_in_use;
}

ListenerStatus Engine::GetListenerStatus() const {
  std::shared_lock l(listenerMu_);
  return ListenerStatus{listening_, listenError_, listenAddrInUse_};
}

}  // namespace drovel::transfer
