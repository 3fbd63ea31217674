
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "service/internals.h"
#include "common/env.h"
#include "common/files.h"
#include "common/hostport.h"
#include "common/paths.h"
#include "common/platform.h"
#include "common/sys_os.h"
#include "common/times.h"
#include "connectcode/connectcode.h"
#include "discovery/device_record.h"
#include "protocol/conn.h"
#include "receive/sweep.h"

namespace drovel::service {

using common::ErrorKind;
using common::Json;

namespace {

constexpr int kPumpQueue = 256;
constexpr auto kAnnounceLogEvery = std::chrono::seconds(60);
// Announcements of made-up devices must not grow the log table without end.
constexpr size_t kAnnounceSeenMax = 4096;
constexpr auto kRegistrySaveEvery = std::chrono::seconds(1);
constexpr auto kCleanupRequestLimit = std::chrono::seconds(10);
// Binding the transfer port while it is taken: this many tries, this far
// apart.
constexpr int kListenAttempts = 10;
constexpr auto kListenRetryWait = std::chrono::milliseconds(200);

std::string Trimmed(std::string_view s) { return std::string(common::TrimSpace(s)); }

// The lasting content of the registry: every record without its liveness
// stamps, keyed and ordered by its registry key, so that a fresh "last
// seen" or a new listing order alone is not a change worth a disk write.
std::string LastingView(const std::vector<device::Device>& list) {
  std::map<std::string, Json> by_key;
  for (const auto& d : list) {
    Json j = d.ToJson();
    j.erase("lastSeenAt");
    j.erase("lastHandshakeAt");
    by_key[d.deviceId.empty() ? device::AddressKey(d.ip, d.port) : d.deviceId] = std::move(j);
  }
  Json all = Json::object();
  for (auto& [k, v] : by_key) all[k] = std::move(v);
  return common::EncodeJson(all, -1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Identity helpers

Json SelfInfo::ToJson() const {
  Json j = Json::object();
  j["DeviceID"] = DeviceID;
  j["DeviceName"] = DeviceName;
  j["Platform"] = Platform;
  j["IP"] = IP;
  j["ConnectCode"] = ConnectCode;
  j["Port"] = Port;
  return j;
}

Result<std::string> randomDeviceID() {
  unsigned char buf[16];
  if (Error e = common::os::RandomBytes(buf, sizeof buf)) return e;
  static const char* kHex = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : buf) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xf]);
  }
  return id;
}

bool isDeviceIdText(std::string_view id) {
  if (id.size() != 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

Result<std::string> resolveOrCreateDeviceID(const std::string& configured, const std::string& path,
                                            const logger::Logger& log) {
  if (std::string id = Trimmed(configured); !id.empty()) return id;
  if (path.empty()) return randomDeviceID();
  auto data = common::ReadFile(path);
  if (data.ok()) {
    const std::string id = Trimmed(*data);
    if (isDeviceIdText(id)) return id;
    if (!id.empty()) {
      // Anything else (a damaged or planted file) would go out as this
      // device's identity: keep the bytes aside and make a fresh id.
      auto moved = common::MoveAsideCorrupt(path);
      log.Warn("device id file invalid, moved aside and a new id made",
               {{"path", path}, {"movedTo", moved.ok() ? *moved : std::string()},
                {"err", moved.ok() ? Error("not 32 hexadecimal characters", ErrorKind::kPermanent) : moved.error()}});
    }
  } else if (!data.error().Is(ErrorKind::kNotFound)) {
    return data.error();
  }
  auto id = randomDeviceID();
  if (!id.ok()) return id;
  if (std::string dir = common::Dir(path); dir != ".") {
    if (Error e = common::MkdirAll(dir, common::kDirMode); !e.ok()) return e;
  }
  // Written beside and renamed into place, so that a crash never leaves a
  // half-written id and an earlier blank file's looser mode is not kept.
  if (Error e = common::WriteFileAtomic(path, *id, common::kSecretMode, ".tmp"); !e.ok()) return e;
  return id;
}

std::string ownDefaultDeviceName() {
  if (auto v = common::platform::ComputerName(); v && !common::TrimSpace(*v).empty()) return *v;
  for (const char* name : {"HOSTNAME", "DEVICE_NAME"}) {
    if (auto v = common::GetEnv(name); v && !common::TrimSpace(*v).empty()) return *v;
  }
  return "Drovel";
}

std::string nonBlankDeviceName(const std::string& name) {
  return common::TrimSpace(name).empty() ? ownDefaultDeviceName() : name;
}

std::string normalizeSendTarget(const std::string& target, int64_t port) {
  if (common::SplitHostPort(target).ok()) return target;
  return common::JoinHostPort(target, port);
}

// ---------------------------------------------------------------------------
// Construction

ServiceInternals::ServiceInternals(logger::Logger log, config::Config cfg, ServiceOptions opts)
    : cfg_(std::move(cfg)), log_(std::move(log)), opts_(std::move(opts)), saveLog_(log_) {}

Result<std::unique_ptr<Service>> NewService(std::optional<logger::Logger> log_opt, config::Config cfg,
                                            ServiceOptions opts) {
  logger::Logger log = log_opt ? *log_opt : logger::Default();
  std::shared_ptr<ServiceInternals> svc(new ServiceInternals(log, std::move(cfg), opts));
  // Hooks of the components the service owns reach it through this weak
  // reference: a strong one would keep the service alive through its own
  // parts.
  const std::weak_ptr<ServiceInternals> weak = svc;
  config::Config& c = svc->cfg_;

  netaddr::AddressSelection sel = netaddr::SelectBestLocalAddresses();
  // An empty or blank name would go out empty in announcements and hellos;
  // the daemon's own choice stands in for it.
  c.deviceName = nonBlankDeviceName(device::ResolveDeviceName(c.deviceName));
  auto id = resolveOrCreateDeviceID(c.deviceId, c.deviceIdPath, log);
  if (!id.ok()) return id.error();
  c.deviceId = *id;
  std::string code = connectcode::EncodeAny(sel.selectedAdvertiseAddr, c.transferPort).text;

  svc->self_ = SelfInfo{c.deviceId, c.deviceName, c.platform, sel.selectedAdvertiseAddr, code, c.transferPort};

  svc->registry_ = std::make_unique<device::Registry>(device::Registry::kDefaultCap, c.deviceTtl);
  if (Error e = svc->registry_->LoadFromFile(c.deviceStorePath); !e.ok()) {
    if (e.Is(ErrorKind::kPermanent)) {
      // Undecodable: kept aside for inspection instead of being silently
      // overwritten by the next save.
      auto moved = common::MoveAsideCorrupt(c.deviceStorePath);
      log.Warn("store damaged, moved aside; starting empty",
               {{"path", c.deviceStorePath}, {"movedTo", moved.ok() ? *moved : std::string()}, {"err", e}});
    } else {
      log.Debug("load device cache failed", {{"err", e}});
    }
  }
  svc->notePersistedRegistry();

  if (!opts.withoutDiscovery) {
    discovery::Announcement a;
    a.deviceId = c.deviceId;
    a.deviceName = c.deviceName;
    a.ip = sel.selectedAdvertiseAddr;
    a.port = c.transferPort;
    a.connectCode = code;
    a.protocolVersion = c.protocolVersion;
    a.platform = c.platform;
    svc->discovery_ =
        discovery::NewService(log, std::move(a), c.discoveryPort, c.broadcastAddress, c.broadcastInterval);
    svc->discovery_->SetSelectionInfo(sel.selectedListenAddrs, sel.selectedAdvertiseAddr, sel.selectionReason);
    svc->discovery_->OnDeviceDiscovered([weak](const discovery::DiscoveryEvent& ev) {
      if (auto s = weak.lock()) s->handleDeviceDiscovered(ev);
    });
  }

  auto store = session::Manager::NewPersistentManager(c.sessionStorePath);
  if (!store.ok()) return store.error();
  svc->sessions_ = std::move(*store);
  if (const auto& aside = svc->sessions_->MovedAsideStore()) {
    log.Warn("store damaged, moved aside; starting empty",
             {{"path", c.sessionStorePath}, {"movedTo", aside->movedTo}, {"err", aside->cause}});
  }

  svc->transfer_ = transfer::Manager::NewManager(log, static_cast<int>(c.transferPort), opts.knobs);
  svc->transfer_->SetSelfIdentity(c.deviceId, c.deviceName, c.platform);
  // The receiver reads the download folder and strategy as they stand now.
  const std::string dl = c.downloadDir, strategy = c.conflictStrategy;
  // A trusted device follows a new address only once a handshake from it
  // showed the pinned certificate; announcements alone can be forged.
  svc->transfer_->SetPeerProvenHandler([weak](const std::string& device_id, const std::string& ip) {
    if (auto s = weak.lock()) s->ConfirmPeerAddress(device_id, ip);
  });

  svc->netChoice_ = std::move(sel);

  receive::Receiver::Options ro;
  ro.downloadDir = dl;
  ro.conflictStrategy = strategy;
  ro.smallFileThreshold = svc->transfer_->knobs().smallFileResumeThreshold;
  ro.taskIdFor = [weak](const std::string& sid) {
    auto s = weak.lock();
    return s ? s->transfer_->TaskIDForSession(sid) : std::string();
  };
  ro.emit = svc->transfer_->Publisher();
  ro.log = log;
  ro.sessionEnded = [weak](const std::string& sid) {
    if (auto s = weak.lock()) s->forgetReceive(sid);
  };
  svc->receiver_ = std::make_shared<receive::Receiver>(std::move(ro));
  svc->transfer_->SetReceiveSink(svc->receiver_);
  svc->transfer_->SetSessionControlHandler([weak](const std::string& sid, std::string_view type) {
    if (auto s = weak.lock()) s->handlePeerControl(sid, type);
  });

  svc->syncKnownPeerTargets();
  return std::unique_ptr<Service>(new Service(std::move(svc)));
}

// Nothing here waits: Teardown did, and whatever runs still holds what it
// uses.
ServiceInternals::~ServiceInternals() = default;

void ServiceInternals::Teardown() {
  (void)Stop();  // never fails
  tasks_.Close();
  // The tasks end promptly once the context is cancelled; one that does not
  // keeps the service alive until it ends.
  if (!tasks_.Wait(opts_.teardownWait)) {
    log_.Warn("core service tasks still running at teardown", {{"running", static_cast<int64_t>(tasks_.Running())}});
  }
  transfer_->Shutdown(opts_.teardownWait);
  if (discovery_) discovery_->Stop();
}

config::Config ServiceInternals::ConfigCopy() const {
  std::shared_lock lock(netMu_);
  return cfg_;
}

Context ServiceInternals::currentContext() const {
  std::lock_guard lock(ctxMu_);
  return ctx_ ? *ctx_ : Context::Background();
}

bool ServiceInternals::goTask(std::function<void(ServiceInternals&)> fn) {
  if (tasks_.Go([self = shared_from_this(), fn = std::move(fn)] { fn(*self); })) return true;
  log_.Warn("core service task refused");
  return false;
}

// ---------------------------------------------------------------------------
// Lifecycle

Error ServiceInternals::Start() {
  Context ctx;
  {
    std::lock_guard lock(ctxMu_);
    if (stopped_) return Error("core service stopped", ErrorKind::kPermanent);
    if (started_) return Error();
    auto [c, cancel] = Context::WithCancel(Context::Background());
    ctx_ = c;
    cancel_ = cancel;
    started_ = true;
    ctx = c;
  }

  reconcilePersistedSessions();

  transfer::Subscription sub = transfer_->SubscribeEvents(kPumpQueue);
  if (sub.events) goTask([ctx, sub](ServiceInternals& s) { s.pumpTransferEvents(ctx, sub); });

  SelfInfo self = *GetSelfInfo();
  log_.Info("core service starting", {{"deviceName", self.DeviceName},
                                      {"ip", self.IP},
                                      {"transferPort", cfg_.transferPort},
                                      {"discoveryPort", cfg_.discoveryPort},
                                      {"connectCode", self.ConnectCode}});

  // What receiving needs is in place before discovery tells anyone where to
  // find this device, and before the host answers for the daemon: a peer
  // that sends as soon as it lists the device must find the transfer port
  // listening. A daemon that cannot receive (no download folder, no
  // transfer port) does not start.
  const std::string dl = cfg_.downloadDir.empty() ? "downloads" : cfg_.downloadDir;
  if (Error e = common::MkdirAll(dl, common::kDirMode); !e.ok()) return e;
  if (Error e = openTransferListener(ctx); !e.ok()) return e;
  if (discovery_) {
    if (Error e = discovery_->Start(ctx); !e.ok()) return e;
  }
  goTask([ctx](ServiceInternals& s) { s.runNetworkWatcher(ctx); });
  goTask([ctx](ServiceInternals& s) { s.registry_->RunCleaner(ctx, s.cfg_.deviceTtl, s.cfg_.cleanupInterval); });
  goTask([ctx](ServiceInternals& s) { s.runRegistrySaver(ctx); });
  goTask([ctx](ServiceInternals& s) { s.runTrustedDeviceChecker(ctx); });
  goTask([ctx, dl](ServiceInternals& s) { receive::runOrphanPartSweeper(ctx, s.log_, dl); });
  goTask([ctx](ServiceInternals& s) { receive::runArchiveTmpSweeper(ctx, s.log_); });

  const std::weak_ptr<ServiceInternals> weak = weak_from_this();
  transfer_->SetPeerDiscoveredHandler([weak](const std::string& addr, const transfer::PeerIdentity& id) {
    if (auto s = weak.lock()) s->handlePeerDiscovered(addr, id);
  });
  transfer_->SetReceiveTextHandler([weak](const std::string& text) {
    auto s = weak.lock();
    return s ? s->handleIncomingText(text) : Error("core service stopped", ErrorKind::kTemporary);
  });
  goTask([ctx](ServiceInternals& s) { s.runTransferListener(ctx); });
  return Error();
}

Error ServiceInternals::Stop() {
  common::CancelFunc cancel;
  bool had = false;
  {
    std::lock_guard lock(ctxMu_);
    stopped_ = true;
    if (ctx_) {
      cancel = cancel_;
      had = true;
    }
  }
  if (had) cancel();
  cancelAllActiveSends();
  if (discovery_) discovery_->Stop();
  persistRegistry(true);
  return Error();
}

void ServiceInternals::CancelOnly() {
  common::CancelFunc cancel;
  {
    std::lock_guard lock(ctxMu_);
    if (!ctx_) return;
    cancel = cancel_;
  }
  cancel();
}

void ServiceInternals::reconcilePersistedSessions() {
  for (const auto& s : sessions_->List()) {
    if (session::StateIn(s.state, kUnfinishedAtStart)) {
      storeState(s.sessionId, State::kFailed);
    }
  }
}

void ServiceInternals::pumpTransferEvents(Context ctx, transfer::Subscription sub) {
  // Events are looked at where they wait (shared, never copied): this pump
  // sees every event of every file.
  std::vector<transfer::EventQueue::Item> batch;
  while (sub.events->TakeBatch(batch, 256, ctx)) {
    if (batch.empty() && ctx.Done()) break;
    for (const auto& ev : batch) {
      if (ev->direction == "send" && ev->type == transfer::events::kSessionAwaitingConfirm &&
          !common::TrimSpace(ev->sessionId).empty()) {
        // A late event must not take a paused, transferring or finished
        // session back to waiting.
        advanceSendState(ev->sessionId, State::kAwaitingConfirm);
      }
    }
    batch.clear();
  }
  sub.unsubscribe();
}

Error ServiceInternals::openTransferListener(const Context& ctx) {
  // A daemon being replaced may hold the port for a moment longer.
  Error e;
  for (int attempt = 1;; ++attempt) {
    e = transfer_->OpenListener();
    if (e.ok() || !transfer_->GetListenerStatus().addressInUse || attempt >= kListenAttempts) break;
    log_.Warn("transfer port bind attempt failed", {{"attempt", attempt}, {"err", e}});
    if (ctx.Wait(kListenRetryWait)) break;
  }
  return e;
}

void ServiceInternals::runTransferListener(Context ctx) {
  Error e = transfer_->Listen(ctx);
  if (!e.ok() && e.message().find("closed") == std::string::npos) {
    log_.Warn("transfer server stopped", {{"err", e}});
  }
}

// ---------------------------------------------------------------------------
// Identity

Result<SelfInfo> ServiceInternals::GetSelfInfo() {
  std::shared_lock lock(netMu_);
  return self_;
}

void ServiceInternals::SetDeviceName(const std::string& name) {
  const std::string n = nonBlankDeviceName(Trimmed(name));
  {
    std::unique_lock lock(netMu_);
    self_.DeviceName = n;
    cfg_.deviceName = n;
  }
  if (discovery_) discovery_->SetAnnouncementDeviceName(n);
  transfer_->SetSelfDeviceName(n);
}

void ServiceInternals::SetFileHashEnabled(bool on) { transfer_->SetFileHashEnabled(on); }

// ---------------------------------------------------------------------------
// Sessions

Result<std::vector<Session>> ServiceInternals::GetSessions() { return sessions_->List(); }

Result<std::vector<Session>> ServiceInternals::ListPendingSessions() {
  std::vector<Session> out;
  for (auto& s : sessions_->List()) {
    if (!session::StateIn(s.state, kNotPending)) out.push_back(std::move(s));
  }
  return out;
}

Result<Session> ServiceInternals::CreateSession(const std::string& ip, int64_t port) {
  Session s;
  s.sessionId = newSendSessionID();
  s.remoteIp = ip;
  s.remotePort = port == 0 ? cfg_.transferPort : port;
  s.state = std::string(session::StateText(State::kInit));
  return sessions_->Create(std::move(s));
}

Error ServiceInternals::UpdateSessionState(const std::string& session_id, const std::string& state) {
  if (!sessions_->Get(session_id)) {
    if (auto rx = transfer_->FindReceivingSession(session_id)) return updateReceiveState(*rx, state);
    return Error("session not found", ErrorKind::kNotFound);
  }
  // The engine knows only the exchanges running here; "session control not
  // found" for any other session is expected and changes nothing.
  if (session::StateIn(state, {State::kCancelled, State::kClosed, State::kFailed})) {
    cancelActiveSend(session_id);
    (void)transfer_->CancelSession(session_id, state);
    sendRemoteControl(session_id, "transfer_cancel", state);
  } else if (session::StateIn(state, {State::kPaused})) {
    (void)transfer_->PauseSession(session_id);
    sendRemoteControl(session_id, "transfer_pause", "paused by local controller");
  } else if (session::StateIn(state, {State::kTransferring, State::kReady})) {
    (void)transfer_->ResumeSession(session_id);
    sendRemoteControl(session_id, "transfer_resume", "resumed by local controller");
  }
  std::lock_guard lock(sendStateMu_);  // against a running send's own steps (send.cpp)
  // The caller gets the save's error; the next save of the store is logged
  // as usual.
  return sessions_->UpdateState(session_id, state);
}

Error ServiceInternals::SendText(const std::string& target_in, const std::string& text) {
  const std::string target = normalizeSendTarget(target_in, cfg_.transferPort);
  Session s;
  s.sessionId = newSendSessionID();
  if (auto hp = common::SplitHostPort(target); hp.ok()) {
    s.remoteIp = hp->first;
    s.remotePort = common::ParseStrictInt(hp->second).value_or(0);
  }
  s.state = std::string(session::StateText(State::kConnecting));
  auto created = sessions_->Create(s);
  if (!created.ok()) return created.error();
  Error e = transfer_->SendText(currentContext(), target, s.sessionId, text, targetDeviceIds(target));
  if (!e.ok()) {
    storeState(s.sessionId, State::kFailed);
    return e;
  }
  storeState(s.sessionId, State::kCompleted);
  return Error();
}

Error ServiceInternals::CleanupPeerTask(const std::string& target, const std::string& task_id) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCleanupRequestLimit);
  Error e = transfer_->SendCleanupRequest(ctx, normalizeSendTarget(target, cfg_.transferPort), task_id);
  cancel();
  return e;
}

void ServiceInternals::markReconnectSessionsForPeer(const std::string& ip_in, int64_t port) {
  const std::string ip = Trimmed(ip_in);
  if (ip.empty()) return;
  for (const auto& s : sessions_->List()) {
    if (Trimmed(s.remoteIp) != ip) continue;
    if (port != 0 && s.remotePort != 0 && s.remotePort != port) continue;
    if (session::StateIn(s.state, kActiveWithPeer)) {
      storeState(s.sessionId, State::kFailed);
    }
  }
}

// ---------------------------------------------------------------------------
// Events and trust

transfer::Subscription ServiceInternals::SubscribeTransferEvents(int size) { return transfer_->SubscribeEvents(size); }

void ServiceInternals::EmitTransferEvent(transfer::Event event) { transfer_->EmitEvent(std::move(event)); }

Error ServiceInternals::ResetTrustedPeer(const std::string& device_id) {
  return transfer_->ResetTrustedPeer(device_id);
}

bool ServiceInternals::PinPeerCertificate(const std::string& device_id, const std::string& fingerprint) {
  return transfer_->PinPeerCertificate(device_id, fingerprint);
}

void ServiceInternals::SetReceiveRequestHandler(transfer::ReceiveRequestHandler handler) {
  transfer_->SetReceiveRequestHandler(std::move(handler));
}

Error ServiceInternals::handleIncomingText(const std::string& text) {
  std::string kept = text;
  if (text.size() > receive::kMaxTextBytes) {
    log_.Warn("received text message too large, truncating", {{"length", text.size()}});
    // Cut at a character boundary so the event carries valid UTF-8.
    kept = receive::truncateReceivedText(text, receive::kMaxTextBytes);
  }
  log_.Info("received text message", {{"length", kept.size()}});
  transfer::Event e;
  e.type = transfer::events::kTextReceived;
  e.direction = "receive";
  e.sessionId = "text-" + std::to_string(common::NowUnixNano());
  e.message = std::move(kept);
  transfer_->EmitEvent(std::move(e));
  return Error();
}

// ---------------------------------------------------------------------------
// Registry callbacks

void ServiceInternals::handleDeviceDiscovered(const discovery::DiscoveryEvent& ev) {
  const discovery::Announcement& a = ev.announcement;
  if (!a.deviceId.empty() && a.deviceId == cfg_.deviceId) return;

  if (a.goodbye) {
    // Anyone can send a goodbye naming any device: only the device's own
    // address takes it away.
    if (!registry_->MarkOfflineFrom(a.deviceId, a.ip, a.port, ev.senderIp)) {
      log_.Debug("goodbye ignored: not from the device's address",
                 {{"deviceId", a.deviceId}, {"ip", a.ip}, {"from", ev.senderIp}});
      return;
    }
    log_.Info("device offline announced", {{"deviceId", a.deviceId},
                                           {"deviceName", a.deviceName},
                                           {"ip", a.ip},
                                           {"port", a.port},
                                           {"source", ev.source}});
    markReconnectSessionsForPeer(a.ip, a.port);
    persistRegistry();
    return;
  }

  const bool blank_id = common::TrimSpace(a.deviceId).empty();
  const std::string log_key = blank_id ? common::JoinHostPort(a.ip, a.port) : a.deviceId;
  const std::string reg_key = blank_id ? device::AddressKey(a.ip, a.port) : a.deviceId;
  const std::optional<device::Device> old = registry_->Get(reg_key);
  if (!old && !newDevices_.Allow(netaddr::SourceGroup(ev.senderIp))) {
    // A flood of made-up ids from one place: the devices it would add are
    // not listed, and the log says so now and then.
    if (newDevicesRefused_++ % 1000 == 0) {
      log_.Warn("too many new devices announced from one address; ignored",
                {{"from", ev.senderIp}, {"deviceId", a.deviceId}, {"refused", newDevicesRefused_.load()}});
    }
    return;
  }
  const bool changed =
      !old || old->ip != a.ip || old->port != a.port || old->deviceName != a.deviceName || old->platform != a.platform;

  bool long_ago = true;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(announceMu_);
    auto it = announceSeen_.find(log_key);
    if (it != announceSeen_.end()) long_ago = now - it->second >= kAnnounceLogEvery;
    if (it == announceSeen_.end() && announceSeen_.size() >= kAnnounceSeenMax) {
      std::erase_if(announceSeen_, [&](const auto& kv) { return now - kv.second >= kAnnounceLogEvery; });
      if (announceSeen_.size() >= kAnnounceSeenMax) announceSeen_.clear();
    }
    announceSeen_[log_key] = now;
  }
  log_.Log(changed || long_ago ? logger::Level::kInfo : logger::Level::kDebug, "device discovered",
           {{"deviceId", a.deviceId},
            {"deviceName", a.deviceName},
            {"ip", a.ip},
            {"port", a.port},
            {"platform", a.platform},
            {"source", ev.source},
            {"changed", changed}});

  device::Device d = discovery::DeviceFromAnnouncement(ev);
  d.directReachable = true;
  // An announcement does not speak of past transfers: keep what the
  // registry knew.
  if (old) d.lastTransferAt = old->lastTransferAt;
  const std::string claimed_ip = d.ip;
  switch (registry_->AddOrUpdateAnnounced(std::move(d))) {
    case device::Registry::Announced::kHeld:
      log_.Log(changed || long_ago ? logger::Level::kInfo : logger::Level::kDebug,
               "trusted device announced at another address; kept until a handshake proves it",
               {{"deviceId", a.deviceId}, {"ip", claimed_ip}, {"from", ev.senderIp}});
      return;
    case device::Registry::Announced::kDropped:
      return;
    case device::Registry::Announced::kStored:
      break;
  }
  persistRegistry();
}

void ServiceInternals::handlePeerDiscovered(const std::string& addr, const transfer::PeerIdentity& id) {
  auto hp = common::SplitHostPort(addr);
  if (!hp.ok()) return;
  device::Device d;
  d.deviceId = id.deviceId;
  d.deviceName = id.deviceName;
  d.platform = id.platform;
  d.ip = hp->first;
  d.port = common::ParseStrictInt(hp->second).value_or(0);
  d.lastSeenAt = common::Time::Now();
  // A handshake tells only who the peer is and where it answered; what the
  // registry learnt from its announcements and transfers stays.
  if (auto old = registry_->Get(id.deviceId)) {
    if (d.deviceName.empty()) d.deviceName = old->deviceName;
    if (d.platform.empty()) d.platform = old->platform;
    d.protocolVersion = old->protocolVersion;
    d.capabilities = old->capabilities;
    d.discoverySource = old->discoverySource;
    d.directReachable = old->directReachable;
    d.lastTransferAt = old->lastTransferAt;
    if (old->ip == d.ip) {
      // The code and family describe the address; keep them only for the
      // same one.
      d.connectCode = old->connectCode;
      d.addressFamily = old->addressFamily;
    }
  }
  if (id.certified) {
    registry_->AddOrUpdate(std::move(d));
    return;
  }
  // Any host that is dialled can claim any id in its answer: unless its
  // pinned certificate backs the claim, the answer counts no more than an
  // announcement, so a trusted device never moves to that address.
  if (registry_->AddOrUpdateAnnounced(std::move(d)) == device::Registry::Announced::kHeld) {
    log_.Info("trusted device claimed by a peer at another address; kept until its certificate proves it",
              {{"deviceId", id.deviceId}, {"addr", addr}});
  }
}

void ServiceInternals::notePersistedRegistry() {
  const auto list = registry_->List();
  const std::string bytes = device::Registry::Encode(list);
  auto on_disk = common::ReadFile(cfg_.deviceStorePath);
  std::lock_guard lock(persistMu_);
  if ((on_disk.ok() && *on_disk == bytes) || (!on_disk.ok() && list.empty())) {
    persistedBytes_ = on_disk.ok() ? bytes : "";
    persistedView_ = LastingView(list);
  }
}

void ServiceInternals::persistRegistry(bool always) {
  if (!always) {
    registryDirty_.store(true);
    return;
  }
  flushRegistry(true);
}

void ServiceInternals::runRegistrySaver(const Context& ctx) {
  while (!ctx.Wait(kRegistrySaveEvery)) {
    if (registryDirty_.exchange(false)) flushRegistry();
  }
}

void ServiceInternals::ConfirmPeerAddress(const std::string& device_id, const std::string& ip) {
  if (!registry_ || !registry_->ConfirmAddress(device_id, ip)) return;
  log_.Info("trusted device address confirmed", {{"deviceId", device_id}, {"ip", ip}});
  persistRegistry();
}

void ServiceInternals::flushRegistry(bool always) {
  if (always) registryDirty_.store(false);
  if (!registry_ || cfg_.deviceStorePath.empty()) return;
  std::lock_guard lock(persistMu_);
  const auto list = registry_->List();
  const std::string view = LastingView(list);
  std::string bytes;
  if (always) {
    bytes = device::Registry::Encode(list);
    if (bytes == persistedBytes_) return;
  } else if (view == persistedView_) {
    return;
  }
  const Error e = registry_->SaveToFile(cfg_.deviceStorePath);
  saveLog_.Report(cfg_.deviceStorePath, e);
  if (!e.ok()) return;
  persistedView_ = view;
  persistedBytes_ = bytes.empty() ? device::Registry::Encode(list) : bytes;
}

bool ServiceInternals::storeState(const std::string& session_id, State state) {
  const Error e = sessions_->UpdateState(session_id, state);
  if (e.Is(common::ErrorKind::kNotFound)) return false;
  saveLog_.Report(cfg_.sessionStorePath, e);
  return true;
}

// ---------------------------------------------------------------------------
// Running sends

void ServiceInternals::trackActiveSend(const std::string& session_id, const std::string& target,
                                       const std::vector<std::string>& paths, std::function<void()> cancel) {
  std::lock_guard lock(activeMu_);
  activeTx_[session_id] = std::move(cancel);
  activeDst_[session_id] = target;
  activePaths_[session_id] = paths;
}

void ServiceInternals::untrackActiveSend(const std::string& session_id) {
  std::lock_guard lock(activeMu_);
  activeTx_.erase(session_id);
  activeDst_.erase(session_id);
  activePaths_.erase(session_id);
}

void ServiceInternals::cancelActiveSend(const std::string& session_id) {
  std::function<void()> fn;
  {
    std::lock_guard lock(activeMu_);
    if (auto it = activeTx_.find(session_id); it != activeTx_.end()) fn = it->second;
  }
  if (fn) fn();
}

void ServiceInternals::cancelAllActiveSends() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(activeMu_);
    for (const auto& [id, fn] : activeTx_) {
      if (fn) fns.push_back(fn);
    }
  }
  for (auto& fn : fns) fn();
}

void ServiceInternals::sendRemoteControl(const std::string& session_id, const std::string& type,
                                         const std::string& reason) {
  std::string target;
  {
    std::lock_guard lock(activeMu_);
    if (auto it = activeDst_.find(session_id); it != activeDst_.end()) target = it->second;
  }
  if (common::TrimSpace(target).empty()) return;
  (void)sendControlTo(target, session_id, type, reason);
}

bool ServiceInternals::sendControlTo(const std::string& target, const std::string& session_id,
                                     const std::string& type, const std::string& reason,
                                     std::optional<common::Duration> limit,
                                     std::function<void(ServiceInternals&)> after) {
  Context ctx = currentContext();
  return goTask([ctx, target, session_id, type, reason, limit, after = std::move(after)](ServiceInternals& s) {
    auto [c, cancel] = limit ? Context::WithTimeout(ctx, *limit) : Context::WithCancel(ctx);
    Error e = s.transfer_->SendSessionControl(c, target, session_id, type, reason);
    cancel();
    if (!e.ok()) {
      s.log_.Debug("send remote control failed", {{"sessionId", session_id}, {"type", type}, {"err", e}});
    }
    if (after) after(s);
  });
}

}  // namespace drovel::service
