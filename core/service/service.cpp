// The core service's construction, lifecycle and identity, and what it
// hands to the transfer engine as it is (events, pins, the receive
// decision).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "service/internals.h"
#include "common/env.h"
#include "common/files.h"
#include "common/hostport.h"
#include "common/jsonfields.h"
#include "common/paths.h"
#include "common/platform.h"
#include "common/sys_os.h"
#include "common/times.h"
#include "connectcode/connectcode.h"
#include "receive/sweep.h"

namespace drovel::service {

using common::ErrorKind;
using common::Json;

namespace {

constexpr int kPumpQueue = 256;
// Binding the transfer port while it is taken: this many tries, this far
// apart.
constexpr int kListenAttempts = 10;
constexpr auto kListenRetryWait = std::chrono::milliseconds(200);

std::string Trimmed(std::string_view s) { return std::string(common::TrimSpace(s)); }

}  // namespace

// ---------------------------------------------------------------------------
// Identity helpers

namespace {
const auto kSelfInfoJson = common::JsonRecord("SelfInfo",
    common::Field<&SelfInfo::DeviceID>("DeviceID"),
    common::Field<&SelfInfo::DeviceName>("DeviceName"),
    common::Field<&SelfInfo::Platform>("Platform"),
    common::Field<&SelfInfo::IP>("IP"),
    common::Field<&SelfInfo::ConnectCode>("ConnectCode"),
    common::Field<&SelfInfo::Port>("Port"));
}  // namespace

Json SelfInfo::ToJson() const { return common::EncodeRecord(kSelfInfoJson, *this); }

Result<std::string> randomDeviceID() {
  unsigned char buf[16];
  if (Error e = common::os::RandomBytes(buf, sizeof buf); !e.ok()) return e;
  return common::HexLower(buf, sizeof buf);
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

Service::Service(logger::Logger log, config::Config cfg, ServiceOptions opts)
    : cfg_(std::move(cfg)), log_(std::move(log)), opts_(std::move(opts)), saveLog_(log_) {}

Result<std::shared_ptr<Service>> NewService(std::optional<logger::Logger> log_opt, config::Config cfg,
                                            ServiceOptions opts) {
  logger::Logger log = log_opt ? *log_opt : logger::Default();
  std::shared_ptr<Service> svc(new Service(log, std::move(cfg), opts));
  // Hooks of the components the service owns reach it through this weak
  // reference: a strong one would keep the service alive through its own
  // parts.
  const std::weak_ptr<Service> weak = svc;
  config::Config& c = svc->cfg_;

  netaddr::AddressSelection sel = netaddr::SelectBestLocalAddresses();
  // An empty or blank name would go out empty in announcements and hellos;
  // the daemon's own choice stands in for it.
  c.deviceName = nonBlankDeviceName(device::ResolveDeviceName(c.deviceName));
  auto id = resolveOrCreateDeviceID(c.deviceId, c.deviceIdPath, log);
  if (!id.ok()) return id.error();
  c.deviceId = *id;
  std::string code = connectcode::EncodeAny(sel.selectedAdvertiseAddr, c.transferPort).text;

  {
    common::WriterLock lock(svc->netMu_);
    svc->self_ = SelfInfo{c.deviceId, c.deviceName, c.platform, sel.selectedAdvertiseAddr, code, c.transferPort};
  }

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

  {
    common::WriterLock lock(svc->netMu_);
    svc->netChoice_ = std::move(sel);
  }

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

  // The owner's pointer: an alias of the service whose last copy tears it
  // down; the service's own tasks hold it through `svc` instead.
  struct Owner {
    std::shared_ptr<Service> svc;
    ~Owner() {
      if (svc) svc->Teardown();
    }
  };
  Service* raw = svc.get();
  auto owner = std::make_shared<Owner>();
  owner->svc = std::move(svc);
  return std::shared_ptr<Service>(std::move(owner), raw);
}

Service::~Service() = default;

void Service::Teardown() {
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

config::Config Service::ConfigCopy() const {
  common::ReaderLock lock(netMu_);
  return cfg_;
}

Context Service::currentContext() const {
  common::MutexLock lock(ctxMu_);
  return ctx_ ? *ctx_ : Context::Background();
}

bool Service::goTask(std::function<void(Service&)> fn) {
  if (tasks_.Go([self = shared_from_this(), fn = std::move(fn)] { fn(*self); })) return true;
  log_.Warn("core service task refused");
  return false;
}

// ---------------------------------------------------------------------------
// Lifecycle

Error Service::Start() {
  Context ctx;
  {
    common::MutexLock lock(ctxMu_);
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
  if (sub.events) goTask([ctx, sub](Service& s) { s.pumpTransferEvents(ctx, sub); });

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
  goTask([ctx](Service& s) { s.runNetworkWatcher(ctx); });
  goTask([ctx](Service& s) { s.registry_->RunCleaner(ctx, s.cfg_.deviceTtl, s.cfg_.cleanupInterval); });
  goTask([ctx](Service& s) { s.runRegistrySaver(ctx); });
  goTask([ctx](Service& s) { s.runTrustedDeviceChecker(ctx); });
  goTask([ctx, dl](Service& s) { receive::runOrphanPartSweeper(ctx, s.log_, dl); });
  goTask([ctx](Service& s) { receive::runArchiveTmpSweeper(ctx, s.log_); });

  const std::weak_ptr<Service> weak = weak_from_this();
  transfer_->SetPeerDiscoveredHandler([weak](const std::string& addr, const transfer::PeerIdentity& id) {
    if (auto s = weak.lock()) s->handlePeerDiscovered(addr, id);
  });
  transfer_->SetReceiveTextHandler([weak](const std::string& text) {
    auto s = weak.lock();
    return s ? s->handleIncomingText(text) : Error("core service stopped", ErrorKind::kTemporary);
  });
  goTask([ctx](Service& s) { s.runTransferListener(ctx); });
  return Error();
}

Error Service::Stop() {
  common::CancelFunc cancel;
  bool had = false;
  {
    common::MutexLock lock(ctxMu_);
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

void Service::CancelOnly() {
  common::CancelFunc cancel;
  {
    common::MutexLock lock(ctxMu_);
    if (!ctx_) return;
    cancel = cancel_;
  }
  cancel();
}

void Service::reconcilePersistedSessions() {
  for (const auto& s : sessions_->List()) {
    if (session::StateIn(s.state, kUnfinishedAtStart)) {
      storeState(s.sessionId, State::kFailed);
    }
  }
}

void Service::pumpTransferEvents(Context ctx, transfer::Subscription sub) {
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

Error Service::openTransferListener(const Context& ctx) {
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

void Service::runTransferListener(Context ctx) {
  Error e = transfer_->Listen(ctx);
  if (!e.ok() && e.message().find("closed") == std::string::npos) {
    log_.Warn("transfer server stopped", {{"err", e}});
  }
}

// ---------------------------------------------------------------------------
// Identity

Result<SelfInfo> Service::GetSelfInfo() {
  common::ReaderLock lock(netMu_);
  return self_;
}

void Service::SetDeviceName(const std::string& name) {
  const std::string n = nonBlankDeviceName(Trimmed(name));
  {
    common::WriterLock lock(netMu_);
    self_.DeviceName = n;
    cfg_.deviceName = n;
  }
  if (discovery_) discovery_->SetAnnouncementDeviceName(n);
  transfer_->SetSelfDeviceName(n);
}

void Service::SetFileHashEnabled(bool on) { transfer_->SetFileHashEnabled(on); }

// ---------------------------------------------------------------------------
// Events and trust

transfer::Subscription Service::SubscribeTransferEvents(int size) { return transfer_->SubscribeEvents(size); }

void Service::EmitTransferEvent(transfer::Event event) { transfer_->EmitEvent(std::move(event)); }

Error Service::ResetTrustedPeer(const std::string& device_id) {
  return transfer_->ResetTrustedPeer(device_id);
}

bool Service::PinPeerCertificate(const std::string& device_id, const std::string& fingerprint) {
  return transfer_->PinPeerCertificate(device_id, fingerprint);
}

void Service::SetReceiveRequestHandler(transfer::ReceiveRequestHandler handler) {
  transfer_->SetReceiveRequestHandler(std::move(handler));
}

Error Service::handleIncomingText(const std::string& text) {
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

}  // namespace drovel::service
