// The core service's side of peers: the device list, the discovery refresh,
// the network watcher, the trusted-device checker, trust, discovery's known
// peers, connect by code and the reachability check of one peer.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <thread>

#include "service/internals.h"
#include "common/env.h"
#include "common/jsonfields.h"
#include "common/hostport.h"
#include "connectcode/connectcode.h"
#include "transfer/reach.h"

namespace drovel::service {

using common::ErrorKind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRefreshSpacing = std::chrono::milliseconds(1500);
constexpr auto kRefreshUDPWait = std::chrono::seconds(1);
constexpr auto kRefreshTCPLimit = std::chrono::milliseconds(1500);
// A refresh ends within about this long however many devices are listed:
// probes start only while a whole probe (UDP, then TCP) still fits, trusted
// devices first, then the most recently seen; the rest keep their state
// until the next refresh.
constexpr auto kRefreshBound = std::chrono::seconds(4);
constexpr auto kPeerCheckUDPWait = std::chrono::seconds(3);
constexpr auto kPeerCheckTCPLimit = std::chrono::seconds(3);
// Probe tasks at once: a registry filled by outside datagrams must not
// start a thread per entry.
constexpr size_t kMaxProbeTasks = 32;

std::string Trimmed(std::string_view s) { return std::string(common::TrimSpace(s)); }

std::string AddressText(const std::string& ip, int64_t port) {
  return common::JoinHostPort(ip, port);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string TrimSlashes(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '/') ++b;
  while (e > b && s[e - 1] == '/') --e;
  return std::string(s.substr(b, e - b));
}

// The registry's key of a device: its id, else its address.
std::string RegistryKey(const device::Device& d) {
  return d.deviceId.empty() ? device::AddressKey(d.ip, d.port) : d.deviceId;
}

// Runs fn(i) for i in [0, n) on up to `limit` threads and joins them; no
// fn starts after `start_by`.
template <class F>
void ParallelFor(size_t n, size_t limit, F fn, Clock::time_point start_by = Clock::time_point::max()) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  const size_t count = std::min(n, limit);
  workers.reserve(count);
  for (size_t w = 0; w < count; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < n && Clock::now() <= start_by; i = next++) fn(i);
    });
  }
  for (auto& t : workers) t.join();
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---------------------------------------------------------------------------
// Device list

std::vector<device::Device> dedupeDevices(const std::vector<device::Device>& list) {
  std::set<std::string> real;
  for (const auto& d : list) {
    std::string id = Trimmed(d.deviceId);
    if (!id.empty() && id.rfind("scan:", 0) != 0) real.insert(AddressText(d.ip, d.port));
  }
  std::vector<device::Device> out;
  std::set<std::string> seen;
  for (const auto& d : list) {
    std::string id = Trimmed(d.deviceId);
    const std::string addr = AddressText(d.ip, d.port);
    if (id.rfind("scan:", 0) == 0 && real.count(addr)) continue;
    std::string key = id;
    if (key.empty()) key = Trimmed(d.connectCode);
    if (key.empty()) key = addr;
    if (!seen.insert(key).second) continue;
    out.push_back(d);
  }
  return out;
}

Result<std::vector<device::Device>> Service::ListDevices() {
  return dedupeDevices(registry_->ListAliveOrTrusted(cfg_.deviceTtl));
}

discovery::Diagnostics Service::DiscoveryDiagnostics() {
  return discovery_ ? discovery_->GetDiagnostics() : discovery::Diagnostics{};
}

void Service::syncKnownPeerTargets() {
  if (!discovery_ || !registry_) return;
  std::vector<std::string> ips;
  for (const auto& d : registry_->List()) {
    if (!common::TrimSpace(d.ip).empty()) ips.push_back(d.ip);
  }
  discovery_->SetKnownPeers(ips);
}

// ---------------------------------------------------------------------------
// Trust

void Service::TrustDevice(const std::string& device_id, const std::string& name, const std::string& ip,
                          int64_t port, const std::string& platform) {
  device::Device d;
  d.deviceId = device_id;
  d.deviceName = name;
  d.ip = ip;
  d.port = port;
  d.platform = platform;
  d.lastSeenAt = common::Time::Now();
  registry_->TrustDevice(std::move(d));
  flushRegistry();  // trust changes are saved at once
  if (discovery_ && !ip.empty()) discovery_->AddKnownPeer(AddressText(ip, port));
}

std::vector<std::string> Service::targetDeviceIds(const std::string& target) const {
  auto hp = common::SplitHostPort(target);
  if (!hp.ok()) return {};
  auto port = common::ParseStrictInt(hp->second);
  if (!port) return {};
  return registry_->IDsAt(hp->first, *port);
}

bool Service::IsTrustedDevice(const std::string& device_id) {
  auto d = registry_->Get(device_id);
  return d.has_value() && d->trusted;
}

void Service::UntrustDevice(const std::string& device_id) {
  registry_->UntrustDevice(device_id);
  flushRegistry();  // trust changes are saved at once
}

// ---------------------------------------------------------------------------
// Discovery refresh

bool Service::beginDiscoveryRefresh() {
  std::lock_guard lock(refreshMu_);
  const auto now = Clock::now();
  if (lastRefresh_ != Clock::time_point{} && now - lastRefresh_ < kRefreshSpacing) return false;
  lastRefresh_ = now;
  return true;
}

namespace {

// Whether a probe's answer is a sign of life of `d`: the peer that answered
// at d's address must give d's id (a placeholder or a device without an id
// takes any answer). Another device there says nothing about d.
bool AnsweredAs(const device::Device& d, const Result<transfer::PeerIdentity>& answer) {
  if (!answer.ok()) return false;
  if (d.deviceId.empty() || d.deviceId.rfind("scan:", 0) == 0) return true;
  return answer->deviceId == d.deviceId;
}

}  // namespace

void Service::probeListedDevice(const device::Device& d) {
  // Devices without an id live under their address in the registry; the
  // registry key reaches them too.
  const std::string key = RegistryKey(d);
  if (discovery_->ProbeUnicast(d.ip, kRefreshUDPWait)) {
    registry_->TouchLastSeen(key);
    return;
  }
  auto [ctx, cancel] = Context::WithTimeout(currentContext(), kRefreshTCPLimit);
  auto id = transfer_->ProbeTCPHealth(ctx, AddressText(d.ip, d.port), kRefreshTCPLimit);
  cancel();
  if (AnsweredAs(d, id)) registry_->TouchLastSeen(key);
  else
    registry_->MarkOffline(d.deviceId, d.ip, d.port);
}

Error Service::RefreshDiscovery() {
  if (!discovery_) return Error();
  if (!beginDiscoveryRefresh()) return Error();
  {
    // Serialised with a network re-selection, which stops and restarts
    // discovery; the probes below take seconds and run without the lock,
    // so the watcher and the self-check are never held up by them.
    std::lock_guard lock(discoveryMu_);
    syncKnownPeerTargets();
    // A path that failed is recorded in discovery's diagnostics; the unicast
    // probes below go on regardless.
    (void)discovery_->ProbeNow();
  }
  std::vector<device::Device> listed;
  for (auto& d : registry_->ListAliveOrTrusted(cfg_.deviceTtl)) {
    if (!common::TrimSpace(d.ip).empty()) listed.push_back(std::move(d));
  }
  // Newest first as listed; trusted devices ahead of the rest.
  std::stable_partition(listed.begin(), listed.end(), [](const device::Device& d) { return d.trusted; });
  const auto start_by = Clock::now() + kRefreshBound - kRefreshUDPWait - kRefreshTCPLimit;
  ParallelFor(listed.size(), kMaxProbeTasks, [&](size_t i) { probeListedDevice(listed[i]); }, start_by);
  persistRegistry();
  return Error();
}

// ---------------------------------------------------------------------------
// Network re-selection and the watcher

bool Service::refreshNetworkSelection() {
  std::lock_guard lock(discoveryMu_);
  return refreshNetworkSelectionLocked();
}

bool Service::refreshNetworkSelectionLocked(std::optional<netaddr::AddressSelection> given) {
  netaddr::AddressSelection sel = given ? std::move(*given) : netaddr::SelectBestLocalAddresses();
  std::string old_ip;
  {
    std::shared_lock lock(netMu_);
    old_ip = self_.IP;
    const bool same = sel.selectedAdvertiseAddr == self_.IP && sel.selectionReason == netChoice_.selectionReason &&
                      sel.selectedListenAddrs.value_or(std::vector<std::string>{}) ==
                          netChoice_.selectedListenAddrs.value_or(std::vector<std::string>{});
    if (same) return false;
  }
  if (discovery_) discovery_->Stop();
  std::string code;
  {
    std::unique_lock lock(netMu_);
    netChoice_ = sel;
    self_.IP = sel.selectedAdvertiseAddr;
    self_.ConnectCode = connectcode::EncodeAny(self_.IP, self_.Port).text;
    code = self_.ConnectCode;
  }
  if (discovery_) {
    discovery_->SetSelectionInfo(sel.selectedListenAddrs, sel.selectedAdvertiseAddr, sel.selectionReason);
    discovery_->SetAnnouncementIP(sel.selectedAdvertiseAddr);
    discovery_->SetAnnouncementCode(code);
    std::optional<Context> ctx;
    {
      std::lock_guard lock(ctxMu_);
      if (ctx_ && !stopped_) ctx = *ctx_;
    }
    if (ctx && !ctx->Done()) {
      // Start never fails; a failed broadcast is recorded per path in
      // discovery's diagnostics and the next cycle tries again.
      (void)discovery_->Start(*ctx);
      (void)discovery_->BroadcastNow();
    }
  }
  log_.Info("network selection changed",
            {{"oldIP", old_ip}, {"newIP", sel.selectedAdvertiseAddr}, {"reason", sel.selectionReason}});
  return true;
}

bool Service::networkWatchStep(std::optional<netaddr::AddressSelection> sel) {
  std::lock_guard lock(discoveryMu_);
  if (!refreshNetworkSelectionLocked(std::move(sel))) return false;
  registry_->MarkAllOffline();
  syncKnownPeerTargets();
  persistRegistry(true);
  return true;
}

void Service::runNetworkWatcher(Context ctx) {
  while (!ctx.Wait(opts_.peerTimings.networkWatchEvery)) networkWatchStep();
}

// ---------------------------------------------------------------------------
// Trusted-device checker

void Service::checkTrustedDevice(const device::Device& d) {
  const Context svc_ctx = currentContext();
  bool reachable = false;
  for (int i = 0; i < 3 && !reachable && !svc_ctx.Done(); ++i) {
    if (i > 0 && svc_ctx.Wait(opts_.peerTimings.trustedProbePause)) return;
    reachable = discovery_->ProbeUnicast(d.ip, opts_.peerTimings.trustedProbeWait);
  }
  for (int i = 0; i < 2 && !reachable && !svc_ctx.Done(); ++i) {
    auto [ctx, cancel] = Context::WithTimeout(svc_ctx, opts_.peerTimings.trustedTcpLimit);
    reachable = AnsweredAs(d, transfer_->ProbeTCPHealth(ctx, AddressText(d.ip, d.port),
                                                        opts_.peerTimings.trustedTcpLimit));
    cancel();
  }
  if (svc_ctx.Done()) return;
  const std::string key = RegistryKey(d);
  if (reachable) {
    registry_->TouchLastSeen(key);
    discovery_->AddKnownPeer(AddressText(d.ip, d.port));
  } else {
    registry_->MarkTrustedOffline(key);
  }
}

void Service::checkTrustedDevices() {
  if (!discovery_) return;
  const common::Time cutoff = common::Time::Now().Add(-cfg_.deviceTtl);
  std::vector<device::Device> due;
  for (auto& d : registry_->ListTrusted()) {
    // Seen at least a time to live ago (or never).
    if (!d.lastSeenAt.After(cutoff)) due.push_back(std::move(d));
  }
  ParallelFor(due.size(), kMaxProbeTasks, [&](size_t i) { checkTrustedDevice(due[i]); });
}

void Service::runTrustedDeviceChecker(Context ctx) {
  const auto every = opts_.peerTimings.trustedCheckEvery;
  auto next = Clock::now() + every;
  for (;;) {
    if (ctx.Wait(std::max(next - Clock::now(), Clock::duration::zero()))) return;
    checkTrustedDevices();
    // A tick that came during the pass is taken at once; ticks missed
    // meanwhile are not made up.
    next += every;
    const auto now = Clock::now();
    if (next < now) next += ((now - next) / every) * every;
  }
}

// ---------------------------------------------------------------------------
// Connect by code

std::optional<DirectLink> parseDirectLink(std::string_view link) {
  constexpr std::string_view kScheme = "drovel://";
  if (link.size() < kScheme.size() || !EqualFold(link.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view rest = link.substr(kScheme.size());
  for (char c : rest) {
    // Blanks and control characters never make a valid URI.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  DirectLink out;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.empty()) return std::nullopt;  // no port
    if (after.front() != ':') return std::nullopt;
    out.portText = std::string(after.substr(1));
  } else {
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(0, colon));
    out.portText = std::string(authority.substr(colon + 1));
    if (out.host.find_first_of("[]") != std::string::npos) return std::nullopt;
  }
  if (!AllDigits(out.portText)) return std::nullopt;  // not a URI at all
  if (out.portText.empty()) return std::nullopt;      // a URI, but no port
  out.code = Upper(TrimSlashes(path));
  return out;
}

std::vector<CandidateTarget> Service::candidatesForCode(const std::string& code) {
  std::vector<CandidateTarget> out;
  std::set<std::string> seen;
  for (const auto& d : registry_->ListAlive(cfg_.deviceTtl)) {
    if (!EqualFold(Trimmed(d.connectCode), code)) continue;
    if (!seen.insert(AddressText(d.ip, d.port)).second) continue;
    out.push_back({d.ip, d.port});
  }
  return out;
}

void Service::autoTrustByIP(const std::string& ip, int64_t port) {
  for (const auto& d : registry_->ListAlive(cfg_.deviceTtl)) {
    if (d.ip != ip || d.port != port || d.trusted) continue;
    registry_->TrustDevice(d);
    flushRegistry();  // trust changes are saved at once
    return;
  }
}

std::vector<CandidateTarget> Service::trustAndAnswer(std::vector<CandidateTarget> list) {
  for (const auto& c : list) autoTrustByIP(c.ip, c.port);
  syncKnownPeerTargets();
  return list;
}

void Service::storePlaceholder(const std::string& ip, int64_t port) {
  device::Device d;
  d.deviceId = device::ScanPlaceholderID(ip, port);
  d.deviceName = ip;
  d.ip = ip;
  d.port = port;
  d.lastSeenAt = common::Time::Now();
  registry_->TrustDevice(std::move(d));
  flushRegistry();  // trust changes are saved at once
}

namespace {

// Whether an alive device has exactly this IP and port.
bool AliveAt(const std::vector<device::Device>& alive, const std::string& ip, int64_t port) {
  for (const auto& d : alive) {
    if (d.ip == ip && d.port == port) return true;
  }
  return false;
}

}  // namespace

std::vector<CandidateTarget> Service::waitForTarget(const TargetWait& w) {
  if (discovery_) {
    discovery_->AddKnownPeer(w.target);
    // A path that failed is recorded in discovery's diagnostics; the wait
    // below also sees the peer by the dial.
    (void)discovery_->ProbeTargets({w.target});
  }
  const Context ctx = currentContext();
  const auto until = Clock::now() + opts_.peerTimings.connectWait;
  for (;;) {
    if (!w.code.empty()) {
      if (auto list = candidatesForCode(w.code); !list.empty()) {
        if (w.trustEachCandidate) return trustAndAnswer(std::move(list));
        autoTrustByIP(w.ip, w.port);
        syncKnownPeerTargets();
        return list;
      }
    }
    if (AliveAt(registry_->ListAlive(cfg_.deviceTtl), w.ip, w.port)) return trustAndAnswer({{w.ip, w.port}});
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) break;
    if (ctx.Wait(std::min<Clock::duration>(left, opts_.peerTimings.connectPoll))) return {};
  }
  if (!transfer::DialCheck(ctx, w.target, opts_.peerTimings.connectDialLimit).ok()) return {};
  if (w.placeholder) storePlaceholder(w.ip, w.port);
  if (discovery_) discovery_->AddKnownPeer(w.target);
  syncKnownPeerTargets();
  return {{w.ip, w.port}};
}

Result<std::vector<CandidateTarget>> Service::connectByDirectURI(const std::string& host,
                                                                 const std::string& port_text,
                                                                 const std::string& code) {
  if (host.empty() || port_text.empty()) {
    return Error("drovel URI missing host or port", ErrorKind::kPermanent);
  }
  auto port = common::ParseStrictInt(port_text);
  if (!port) {
    return Error("invalid port in drovel URI: parsing \"" + port_text + "\": value out of range",
                 ErrorKind::kPermanent);
  }
  // The target keeps the port as the link wrote it.
  return waitForTarget({host, *port, common::JoinHostPort(host, port_text), code, true, true});
}

Result<std::vector<CandidateTarget>> Service::ConnectByCode(const std::string& input) {
  std::string own;
  {
    std::shared_lock lock(netMu_);
    own = self_.ConnectCode;
  }
  // A device without a connect code (no IPv4 address) has nothing to match.
  auto is_own = [&own](const std::string& s) { return !own.empty() && EqualFold(s, own); };
  const Error self_err("cannot connect to self", ErrorKind::kPermanent);

  std::string text = Trimmed(input);
  if (is_own(text)) return self_err;
  if (text.size() >= 9 && EqualFold(std::string_view(text).substr(0, 9), "drovel://")) {
    std::string rest = TrimSlashes(std::string_view(text).substr(9));
    if (!rest.empty()) text = rest;
    if (is_own(text)) return self_err;
    if (auto link = parseDirectLink("drovel://" + text)) return connectByDirectURI(link->host, link->portText, link->code);
  }
  text = Upper(text);

  if (auto tok = connectcode::DecodeLink(text); tok.ok() && tok->port > 0) {
    // A token's code matches trust the token's own address.
    return waitForTarget({tok->ip, tok->port, AddressText(tok->ip, tok->port), text, false, true});
  }

  if (Error e = connectcode::Validate(text); !e.ok()) return e;
  if (auto list = candidatesForCode(text); !list.empty()) return trustAndAnswer(std::move(list));
  auto ip = connectcode::DecodeToIP(text);
  if (!ip.ok()) {
    syncKnownPeerTargets();
    return std::vector<CandidateTarget>{};
  }
  // A code is answered without a placeholder: only links make those.
  const int64_t port = cfg_.transferPort;
  return waitForTarget({*ip, port, AddressText(*ip, port), text, true, false});
}

// ---------------------------------------------------------------------------
// Reachability of one peer

Result<PeerCheckResult> Service::CheckPeerConnectivity(const std::string& ip, int64_t port) {
  PeerCheckResult r;
  r.ip = ip;
  r.port = port;
  const Context ctx = currentContext();
  if (discovery_) {
    const auto start = Clock::now();
    r.udpOk = discovery_->ProbePeer(ip, kPeerCheckUDPWait, ctx);
    r.udpMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (!r.udpOk) r.udpError = "no response";
  } else {
    r.udpError = "discovery not running";
  }
  const auto start = Clock::now();
  Error e = transfer::DialCheck(ctx, AddressText(ip, port), kPeerCheckTCPLimit);
  r.tcpMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  r.tcpOk = e.ok();
  if (!e.ok()) r.tcpError = e.message();
  if (r.udpOk && !r.tcpOk)
    r.hint = "TCP blocked, check firewall on target device";
  else if (!r.udpOk && r.tcpOk)
    r.hint = "UDP blocked, use QR code to connect";
  else if (!r.udpOk && !r.tcpOk)
    r.hint = "Device unreachable, check if on same network";
  return r;
}

namespace {
const auto kPeerCheckResultJson = common::JsonRecord("PeerCheckResult",
    common::Field<&PeerCheckResult::ip>("ip"),
    common::Field<&PeerCheckResult::port>("port"),
    common::Field<&PeerCheckResult::udpOk>("udpOk"),
    common::Field<&PeerCheckResult::udpMs>("udpMs"),
    common::Field<&PeerCheckResult::udpError>("udpError", common::kOmitEmpty),
    common::Field<&PeerCheckResult::tcpOk>("tcpOk"),
    common::Field<&PeerCheckResult::tcpMs>("tcpMs"),
    common::Field<&PeerCheckResult::tcpError>("tcpError", common::kOmitEmpty),
    common::Field<&PeerCheckResult::hint>("hint", common::kOmitEmpty));
}  // namespace

common::Json PeerCheckResult::ToJson() const { return common::EncodeRecord(kPeerCheckResultJson, *this); }

}  // namespace drovel::service
