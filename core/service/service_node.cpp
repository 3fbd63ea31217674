// One core service with discovery, for the two-namespace test
// (service_netns_test.sh): starts the service, waits until discovery has put
// the other side (DROVEL_NS_PEER_IP) in the registry, sends it a text over
// the transfer port, waits for the other side's text, checks devices.json
// then runs the peer operations against the live peer (reachability check,
// connect by code, link token and link, refresh, the self-check report);
// finally side a moves to another address and side b must hear it there.
// Before all that, side a starts with UDP blocked by nft and reaches b by
// links: each leaves a trusted "scan:" placeholder, which b's real device
// replaces, keeping the trust, once the rule is gone.
// Prints one JSON line with what it saw; exit 0 on success.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "service/internals.h"
#include "common/env.h"
#include "common/files.h"
#include "connectcode/connectcode.h"
#include "protocol/conn.h"

using namespace drovel;
using namespace std::chrono_literals;

namespace {
int Fail(const std::string& why) {
  std::fprintf(stderr, "service_node: %s\n", why.c_str());
  return 1;
}

std::string Addr(const std::vector<service::CandidateTarget>& list) {
  std::string out;
  for (const auto& c : list) out += (out.empty() ? "" : ",") + c.ip + ":" + std::to_string(c.port);
  return out;
}

// The two sides meet through marker files in DROVEL_TEST_SYNC_DIR.
void Mark(const std::string& name) {
  (void)common::WriteFile(common::EnvString("DROVEL_TEST_SYNC_DIR") + "/" + name, "1", 0644);
}
bool AwaitMark(const std::string& name, std::chrono::seconds limit) {
  const std::string path = common::EnvString("DROVEL_TEST_SYNC_DIR") + "/" + name;
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    if (common::ReadFile(path).ok()) return true;
  }
  return false;
}

// All UDP into and out of this namespace: no announcement, probe or reply
// gets through, while TCP does. The rule dies with the namespace.
constexpr const char* kBlockUDP =
    "nft add table inet drovelsvc"
    " && nft add chain inet drovelsvc in '{ type filter hook input priority 0; policy accept; }'"
    " && nft add chain inet drovelsvc out '{ type filter hook output priority 0; policy accept; }'"
    " && nft add rule inet drovelsvc in meta l4proto udp drop"
    " && nft add rule inet drovelsvc out meta l4proto udp drop";
constexpr const char* kUnblockUDP = "nft delete table inet drovelsvc";

std::string DeviceText(const std::optional<device::Device>& d) {
  return d ? common::EncodeJson(d->ToJson(), -1) : "none";
}

// With UDP blocked (kBlockUDP in force) a link token and a direct link are
// answered by the TCP dial alone and leave a trusted placeholder, the only
// device listed; once announcements flow the peer's real device takes its
// place with the placeholder's trust. "" when all went as expected.
std::string PlaceholderChecks(service::Service& svc, const config::Config& cfg, const std::string& peer_ip) {
  const int64_t port = cfg.transferPort;
  const std::string id = device::ScanPlaceholderID(peer_ip, port);
  const std::string want = peer_ip + ":" + std::to_string(port);
  if (id != "scan:" + want) return "placeholder id " + id;
  // The links are answered by a dial: the peer's listener must be up, which
  // takes a while on a loaded machine (its TLS identity is made first).
  bool up = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !up && std::chrono::steady_clock::now() < end;) {
    auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), 2s);
    up = protocol::Conn::DialTCP(ctx, want, 4096, 4096).ok();
    cancel();
    if (!up) std::this_thread::sleep_for(200ms);
  }
  if (!up) return "the peer's transfer port never answered";
  std::optional<device::Device> placeholder;
  for (const std::string& link : {connectcode::EncodeLink(peer_ip, port), "drovel://" + want}) {
    // Each link must make the placeholder itself, not find the last one.
    if (placeholder) svc.Registry().Remove(id);
    auto c = svc.ConnectByCode(link);
    if (!c.ok()) return "blocked connect " + link + ": " + c.error().message();
    if (Addr(*c) != want) return "blocked connect " + link + " gave [" + Addr(*c) + "]";
    placeholder = svc.Registry().Get(id);
    if (!placeholder || !placeholder->trusted || placeholder->trustedAt.IsZero() || placeholder->ip != peer_ip ||
        placeholder->port != port || placeholder->deviceName != peer_ip) {
      return "placeholder after " + link + ": " + DeviceText(placeholder);
    }
    const auto listed = *svc.ListDevices();
    if (listed.size() != 1 || listed[0].deviceId != id) {
      return "device list after " + link + ": " + std::to_string(listed.size()) + " devices, first " +
             (listed.empty() ? std::string("none") : listed[0].deviceId);
    }
  }
  if (std::system(kUnblockUDP) != 0) return "could not remove the UDP rule";

  // The peer announces every 300 ms; the bound is generous for a loaded
  // machine.
  std::optional<device::Device> real;
  bool gone = false;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    real.reset();
    for (const auto& d : svc.Registry().List()) {
      if (d.ip == peer_ip && d.port == port && d.deviceId.rfind("scan:", 0) != 0 && !d.deviceId.empty()) real = d;
    }
    gone = !svc.Registry().Get(id);
    if (real && gone) break;
  }
  if (!real) return "the peer's device never came once UDP flowed";
  if (!gone) return "placeholder kept beside " + real->deviceId;
  if (!real->trusted || !real->trustedAt.Equal(placeholder->trustedAt)) {
    return "real device lost the placeholder's trust: " + DeviceText(real) + " placeholder " + DeviceText(placeholder);
  }
  const auto listed = *svc.ListDevices();
  if (listed.size() != 1 || listed[0].deviceId != real->deviceId || !listed[0].trusted) {
    return "device list after the announcements: " + std::to_string(listed.size()) + " devices";
  }
  return "";
}

// Peer operations against the live peer; "" when all went as expected.
std::string PeerChecks(service::Service& svc, const config::Config& cfg, const std::string& peer_ip,
                       const std::string& self_ip, const device::Device& peer) {
  const int64_t port = cfg.transferPort;
  const std::string own = svc.GetSelfInfo()->ConnectCode;

  // A healthy peer answers the discovery probe and the TCP dial.
  auto r = *svc.CheckPeerConnectivity(peer_ip, port);
  if (!r.udpOk || !r.tcpOk || !r.hint.empty() || !r.udpError.empty()) {
    return "peer-check healthy: " + common::EncodeJson(r.ToJson(), -1);
  }
  r = *svc.CheckPeerConnectivity(peer_ip, port + 1);
  if (!r.udpOk || r.tcpOk || r.hint != "TCP blocked, check firewall on target device") {
    return "peer-check closed port: " + common::EncodeJson(r.ToJson(), -1);
  }
  r = *svc.CheckPeerConnectivity(self_ip, port);
  if (!r.udpOk || !r.tcpOk) return "peer-check self: " + common::EncodeJson(r.ToJson(), -1);

  // Connect by code, link token and link.
  const std::string want = peer_ip + ":" + std::to_string(port);
  for (const std::string& input :
       {peer.connectCode, "drovel://" + peer.connectCode, connectcode::EncodeLink(peer_ip, port),
        "drovel://" + peer_ip + ":" + std::to_string(port) + "/" + peer.connectCode,
        "drovel://" + peer_ip + ":" + std::to_string(port)}) {
    auto c = svc.ConnectByCode(input);
    if (!c.ok()) return "connect " + input + ": " + c.error().message();
    if (Addr(*c) != want) return "connect " + input + " gave [" + Addr(*c) + "]";
  }
  auto stored = svc.Registry().Get(peer.deviceId);
  if (!stored || !stored->trusted) return "peer not trusted after connect by code";
  for (const std::string& input : {own, "drovel://" + own + "/"}) {
    auto c = svc.ConnectByCode(input);
    if (c.ok() || c.error().message() != "cannot connect to self") return "own code accepted: " + input;
  }
  // A code of an address where nobody is: an empty answer after about 4 s.
  const std::string nobody = peer_ip.substr(0, peer_ip.rfind('.')) + ".77";
  auto start = std::chrono::steady_clock::now();
  auto none = svc.ConnectByCode(connectcode::EncodeAny(nobody, port).text);
  auto took = std::chrono::steady_clock::now() - start;
  if (!none.ok() || !none->empty()) return "code of nobody answered";
  if (took < 1900ms || took > 15s) return "code of nobody took " + std::to_string(took.count() / 1000000) + " ms";
  if (svc.Registry().Get(device::ScanPlaceholderID(nobody, port))) return "a code made a placeholder";

  // Refresh: the second within 1.5 s does nothing.
  (void)svc.RefreshDiscovery();
  start = std::chrono::steady_clock::now();
  (void)svc.RefreshDiscovery();
  if (std::chrono::steady_clock::now() - start > 100ms) return "second refresh ran";
  bool listed = false;
  const auto devices = *svc.ListDevices();
  for (const auto& d : devices) listed = listed || (d.deviceId == peer.deviceId && d.status == "online");
  if (!listed) return "peer not listed online after refresh";

  // A refresh waits for its probes without the discovery lock: while it
  // probes a trusted device that never answers (about 2.5 s), a network
  // re-selection (the watcher's step, the report's first step) goes
  // through at once.
  svc.TrustDevice("ghost-device", "Ghost", nobody, port, "linux");
  std::this_thread::sleep_for(1600ms);  // past the refresh debounce
  std::atomic<bool> refreshed{false};
  std::thread refresher([&] {
    (void)svc.RefreshDiscovery();
    refreshed = true;
  });
  std::this_thread::sleep_for(300ms);
  svc.refreshNetworkSelection();
  const bool went_through = !refreshed.load();
  refresher.join();
  svc.Registry().Remove("ghost-device");
  if (!went_through) return "network re-selection waited for the refresh's probes";

  // The self-check of a healthy pair.
  auto rep = *svc.DiagnosticsReport(53319);
  const auto j = rep.ToJson();
  for (const char* check : {"debugApi", "discoveryLanAccess", "transferLanAccess", "transferPortStatus"}) {
    if (j["service"][check]["state"] != "ok") return std::string("report check ") + check + ": " + j.dump();
  }
  if (j["deviceDiscovery"]["selfTest"]["state"] != "ok" || j["deviceDiscovery"]["recentDeviceCount"] < 1 ||
      !j["suggestions"].is_null() || j["strategies"]["broadcastIPv4"]["bound"] != true ||
      j["selectedAdvertiseAddr"] != self_ip || j["network"]["currentIp"] != self_ip) {
    return "report: " + j.dump();
  }
  return "";
}
}  // namespace

int main() {
  const std::string peer_ip = common::EnvString("DROVEL_NS_PEER_IP");
  const std::string self_ip = common::EnvString("DROVEL_NS_SELF_IP");
  if (peer_ip.empty() || common::EnvString("DROVEL_APP_DATA_DIR").empty()) {
    return Fail("run inside a namespace pair with DROVEL_APP_DATA_DIR set");
  }
  config::Config cfg = config::Default();
  cfg.ApplyEnv();
  cfg.broadcastInterval = 300ms;
  cfg.downloadDir = common::EnvString("DROVEL_APP_DATA_DIR") + "/downloads";
  ::setenv("DROVEL_MDNS_DISABLED", "1", 1);

  const std::string side = common::EnvString("DROVEL_NS_SIDE");
  if (side == "a" && std::system(kBlockUDP) != 0) return Fail("could not block UDP with nft");

  auto built = service::NewService(logger::Logger(nullptr, logger::Level::kError), cfg);
  if (!built.ok()) return Fail("NewService: " + built.error().message());
  auto svc = std::move(*built);
  auto self = *svc->GetSelfInfo();
  if (self.IP != self_ip) return Fail("advertised " + self.IP + ", want " + self_ip);

  auto sub = svc->SubscribeTransferEvents(64);
  if (auto e = svc->Start(); !e.ok()) return Fail("Start: " + e.message());
  if (side == "a") {
    if (std::string e = PlaceholderChecks(*svc, cfg, peer_ip); !e.empty()) return Fail(e);
  }

  // Discovery fills the registry with the peer (side b waits through side
  // a's blocked start, about 10 s).
  std::optional<device::Device> peer;
  for (auto end = std::chrono::steady_clock::now() + 90s; !peer && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    const auto listed = *svc->ListDevices();
    for (const auto& d : listed) {
      if (d.ip == peer_ip) peer = d;
    }
  }
  if (!peer) return Fail("peer never discovered");
  if (peer->connectCode != connectcode::EncodeAny(peer_ip, cfg.transferPort).text) {
    return Fail("peer connect code " + peer->connectCode);
  }

  // A text to the peer over its transfer port; the peer may still be
  // starting its listener.
  common::Error sent("not sent");
  for (auto end = std::chrono::steady_clock::now() + 60s; !sent.ok() && std::chrono::steady_clock::now() < end;) {
    sent = svc->SendText(peer_ip, "hello from " + self.DeviceID);
    if (!sent.ok()) std::this_thread::sleep_for(100ms);
  }
  if (!sent.ok()) return Fail("SendText: " + sent.message());

  std::string got;
  for (auto end = std::chrono::steady_clock::now() + 60s; got.empty() && std::chrono::steady_clock::now() < end;) {
    auto ev = sub.events->TakeFor(100ms);
    if (ev && ev->type == "text_received") got = ev->message;
  }
  if (got != "hello from " + peer->deviceId) return Fail("text received: '" + got + "'");

  const std::string other = side == "a" ? "b" : "a";
  if (std::string e = PeerChecks(*svc, cfg, peer_ip, self_ip, *peer); !e.empty()) return Fail(e);
  Mark("checked-" + side);
  if (!AwaitMark("checked-" + other, 120s)) return Fail("the other side never finished its checks");

  // Side a moves to another address: the watcher re-selects, restarts
  // discovery under the new address and code, and side b hears it there.
  const std::string moved = self_ip.substr(0, self_ip.rfind('.')) + ".101";
  const std::string peer_moved = peer_ip.substr(0, peer_ip.rfind('.')) + ".101";
  const std::string iface = common::EnvString("DROVEL_NS_IFACE");
  if (side == "a") {
    // Removing a primary address removes its secondaries too unless they
    // are promoted; the default route through it goes as well.
    const std::string cmd = "sysctl -qw net.ipv4.conf." + iface + ".promote_secondaries=1 && ip addr add " + moved + "/24 dev " + iface + " && ip addr del " + self_ip + "/24 dev " +
                            iface + " && ip route replace default via " + peer_ip + " dev " + iface;
    if (std::system(cmd.c_str()) != 0) return Fail("could not move the address");
    service::SelfInfo now;
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      now = *svc->GetSelfInfo();
      if (now.IP == moved) break;
    }
    if (now.IP != moved) return Fail("watcher kept " + now.IP);
    if (now.ConnectCode != connectcode::EncodeAny(moved, cfg.transferPort).text) return Fail("code not renewed");
    if (!svc->Discovery()->Started() || svc->Discovery()->Template().ip != moved)
      return Fail("discovery not restarted");
    Mark("moved");
    if (!AwaitMark("seen-moved", 90s)) return Fail("the other side never saw the new address");
  } else {
    if (!AwaitMark("moved", 120s)) return Fail("the other side never moved");
    // a is trusted here: its announcements from the new address are held
    // until a TLS handshake from there shows its pinned certificate. That
    // proof (ConfirmPeerAddress) stands in for the handshake here.
    bool seen = false;
    for (auto end = std::chrono::steady_clock::now() + 60s; !seen && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      svc->ConfirmPeerAddress(peer->deviceId, peer_moved);
      auto d = svc->Registry().Get(peer->deviceId);
      seen = d && d->ip == peer_moved && d->connectCode == connectcode::EncodeAny(peer_moved, cfg.transferPort).text;
    }
    if (!seen) return Fail("peer never heard at " + peer_moved);
    Mark("seen-moved");
  }
  sub.unsubscribe();
  (void)svc->Stop();
  auto file = common::ReadFile(cfg.deviceStorePath);
  if (!file.ok() || file->find(peer->deviceId) == std::string::npos) return Fail("devices.json lacks the peer");
  if (file->find("\"scan:") != std::string::npos) return Fail("devices.json keeps a placeholder");
  std::printf("{\"self\":\"%s\",\"peer\":\"%s\",\"peerCode\":\"%s\"}\n", self.DeviceID.c_str(), peer->deviceId.c_str(),
              peer->connectCode.c_str());
  std::fflush(stdout);
  std::_Exit(0);  // no static destructor under a live task
}
