// The network self-check report: the address selection, the discovery
// paths, the network facts, live checks of the local API, the discovery port
// and the transfer port, the recently seen devices and suggestion codes.
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "api/internals.h"
#include "common/env.h"
#include "common/hostport.h"
#include "protocol/conn.h"

namespace drovel::api {

using Clock = std::chrono::steady_clock;

namespace {

// Bounds each of the four live probes of the report. They run one after another, so together they
// add at most about 4 × 500 ms = 2 s.
constexpr auto kCheckLimit = std::chrono::milliseconds(500);

DiagnosticCheck Check(const char* state, const char* detail) { return {state, detail}; }

// True only for a path that has an entry with Bound false. A path missing from the map does not
// count as unbound, so an empty table raises no restriction codes.
bool PathUnbound(const discovery::Diagnostics& diag, const char* path) {
  auto it = diag.Strategies.find(path);
  return it != diag.Strategies.end() && !it->second.Bound;
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON

common::Json DiagnosticCheck::ToJson() const {
  common::Json j = common::Json::object();
  j["state"] = State;
  common::PutOmitEmpty(j, "detail", Detail);
  return j;
}

common::Json ServiceDiagnostics::ToJson() const {
  common::Json j = common::Json::object();
  common::PutOmitEmpty(j, "debugApiUrl", DebugAPIURL);
  common::PutOmitEmpty(j, "transferAddr", TransferAddr);
  // Written even when 0, unlike the two texts above, which vanish when empty.
  j["transferPort"] = TransferPort;
  j["debugApi"] = DebugAPI.ToJson();
  j["discoveryLanAccess"] = DiscoveryLANAccess.ToJson();
  j["transferLanAccess"] = TransferLANAccess.ToJson();
  j["transferPortStatus"] = TransferPortStatus.ToJson();
  return j;
}

common::Json DeviceDiscoveryDiagnostics::ToJson() const {
  common::Json j = common::Json::object();
  j["recentDeviceCount"] = RecentDeviceCount;
  j["lastPacketAt"] = common::TimeJson(LastPacketAt);
  j["selfTest"] = SelfTest.ToJson();
  return j;
}

common::Json DiagnosticsReport::ToJson() const {
  common::Json j = common::Json::object();
  // An unset list and an empty one both become null, so a reader of the JSON cannot tell them
  // apart.
  if (SelectedListenAddrs && !SelectedListenAddrs->empty()) j["selectedListenAddrs"] = *SelectedListenAddrs;
  else j["selectedListenAddrs"] = nullptr;
  j["selectedAdvertiseAddr"] = SelectedAdvertise;
  j["selectionReason"] = SelectionReason;
  // Starting from an object makes an empty table come out as {} and not null.
  common::Json paths = common::Json::object();
  for (const auto& [name, status] : Strategies) paths[name] = status.ToJson();
  j["strategies"] = std::move(paths);
  j["network"] = Network.ToJson();
  j["service"] = Service.ToJson();
  j["deviceDiscovery"] = DeviceDiscovery.ToJson();
  if (Suggestions.empty()) j["suggestions"] = nullptr;
  else j["suggestions"] = Suggestions;
  return j;
}

// ---------------------------------------------------------------------------
// Pieces

bool tcpDialOK(const std::string& host, int64_t port, common::Duration timeout) {
  auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), timeout);
  auto conn = protocol::Conn::DialTCP(ctx, common::JoinHostPort(host, port), 4096, 4096);
  // Has to follow the dial: cancelling earlier would end the attempt while it is still connecting.
  cancel();
  return conn.ok();
}


std::vector<std::string> buildDiagnosticSuggestions(const netaddr::NetworkSnapshot& network,
                                                    const discovery::Diagnostics& diag,
                                                    const ServiceDiagnostics& service,
                                                    const DeviceDiscoveryDiagnostics& devices) {
  std::vector<std::string> out;
  // A repeated code keeps its first position. With only the broadcast path unbound and no recent
  // device, the result is check_firewall, broadcast_restricted, same_lan, no_device_response; the
  // second check_firewall is dropped.
  auto add = [&out](const std::string& code) {
    if (common::TrimSpace(code).empty()) return;
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
  };
  const bool bcast_unbound = PathUnbound(diag, discovery::kPathBroadcastV4);
  const bool mcast_unbound = PathUnbound(diag, discovery::kPathMulticastV4);
  if (network.IsCGNAT) add("cgnat_network");
  if (network.VPNAffectsCurrent || network.VPNConnected || network.VPNSuspected) add("vpn_active");
  // Matches "warn" as well as "error", so a port that is merely in use also raises the code.
  if (service.TransferPortStatus.State != "ok") add("transfer_port_unhealthy");
  if (service.TransferLANAccess.State == "warn" || service.DiscoveryLANAccess.State == "warn" || bcast_unbound ||
      mcast_unbound) {
    add("check_firewall");
  }
  if (bcast_unbound) add("broadcast_restricted");
  if (mcast_unbound) add("multicast_restricted");
  if (devices.RecentDeviceCount == 0) {
    add("same_lan");
    add("check_firewall");
    add("no_device_response");
  }
  return out;
}

// Takes the size of the shown list when it has entries. Otherwise it falls back to counting
// registry devices, provided a discovery packet arrived recently enough, so the count does not
// drop to 0 the moment the list is briefly empty.
int64_t ServiceInternals::stableRecentDeviceCount(const std::vector<device::Device>& listed,
                                                  const discovery::Diagnostics& diag) {
  if (!listed.empty()) return static_cast<int64_t>(listed.size());
  if (diag.LastPacketReceivedAt.IsZero()) return 0;
  // The window is two broadcast intervals plus 2 s, but at least 8 s. An interval of 5 s gives 12
  // s; one of 2 s would give 6 s and stays at 8 s. A zero or negative interval also leaves 8 s.
  common::Duration window = std::chrono::seconds(8);
  if (cfg_.BroadcastInterval > common::Duration::zero()) {
    window = std::max<common::Duration>(window, 2 * cfg_.BroadcastInterval + std::chrono::seconds(2));
  }
  if (common::Time::Now().Sub(diag.LastPacketReceivedAt) > window) return 0;
  std::string own;
  {
    // The id is copied and the lock released before the registry is called, so netMu_ is not held
    // across another component.
    std::shared_lock lock(netMu_);
    own = self_.DeviceID;
  }
  int64_t n = 0;
  for (const auto& d : registry_->List()) {
    // With an empty own id nothing is excluded as self.
    if (!own.empty() && d.DeviceID == own) continue;
    if (common::TrimSpace(d.IP).empty()) continue;
    ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// The report

api::DiagnosticsReport ServiceInternals::DiagnosticsReport(int64_t api_port) {
  // Runs before the copies below so that they show the current network, and outside netMu_, which
  // the re-selection takes itself.
  refreshNetworkSelection();

  netaddr::AddressSelection sel;
  std::string own_ip;
  {
    // Both values are copied under one lock, so the selection and the own address belong together.
    std::shared_lock lock(netMu_);
    sel = netChoice_;
    own_ip = self_.IP;
  }
  const discovery::Diagnostics diag = DiscoveryDiagnostics();
  api::DiagnosticsReport rep;
  rep.Network = netaddr::InspectSelectedNetwork(sel.SelectedListenAddrs, sel.SelectedAdvertise, sel.SelectionReason,
                                                sel.CandidatesV4, sel.CandidatesV6);
  const transfer::ListenerStatus listener = transfer_->GetListenerStatus();
  const int64_t port = cfg_.TransferPort;

  ServiceDiagnostics& s = rep.Service;
  s.DebugAPIURL = "http://127.0.0.1:" + std::to_string(api_port) + "/healthz";
  // Deliberately unbracketed, also for an IPv6 address.
  s.TransferAddr = own_ip + ":" + std::to_string(port);
  s.TransferPort = port;
  s.DebugAPI = Check("ok", "debug API reachable");
  // These two "warn" values are starting points. They survive when the loopback probe fails, which
  // keeps "not verified" distinct from "blocked on LAN".
  s.DiscoveryLANAccess = Check("warn", "discovery port LAN reachability not verified");
  s.TransferLANAccess = Check("warn", "transfer port LAN reachability not verified");
  s.TransferPortStatus = Check("ok", "transfer listener active");

  const bool tcp_local = tcpDialOK("127.0.0.1", port, kCheckLimit);
  // An empty own address skips the LAN probe and counts as not reachable.
  const bool tcp_lan = !own_ip.empty() && tcpDialOK(own_ip, port, kCheckLimit);
  // discovery_ is null when the service was built without discovery; both UDP results are then
  // false.
  const bool udp_local = discovery_ && discovery_->ProbeUnicast("127.0.0.1", kCheckLimit);
  const bool udp_lan = discovery_ && !own_ip.empty() && discovery_->ProbeUnicast(own_ip, kCheckLimit);

  // The LAN result is judged only once loopback answers. With udp_local true and udp_lan false the
  // detail says blocked; with udp_local false the starting value stays, whatever udp_lan is.
  if (udp_local) {
    s.DiscoveryLANAccess = udp_lan ? Check("ok", "discovery port LAN access reachable")
                                   : Check("warn", "discovery port blocked on LAN while localhost works");
  }
  if (tcp_local) {
    s.TransferLANAccess = tcp_lan ? Check("ok", "transfer port LAN access reachable")
                                  : Check("warn", "transfer port blocked on LAN while localhost works");
  }
  // Overrides the "ok" set above. An occupied address is a "warn", any other reason for not
  // listening an "error"; a blank LastError leaves the detail out of the JSON.
  if (!listener.Listening) {
    s.TransferPortStatus.State = listener.AddressInUse ? "warn" : "error";
    s.TransferPortStatus.Detail = std::string(common::TrimSpace(listener.LastError));
  }

  const auto listed = *ListDevices();
  rep.DeviceDiscovery.RecentDeviceCount = stableRecentDeviceCount(listed, diag);
  rep.DeviceDiscovery.LastPacketAt = diag.LastPacketReceivedAt;
  // Depends on the loopback probe alone, so it can be "ok" while LAN access is "warn".
  rep.DeviceDiscovery.SelfTest = udp_local ? Check("ok", "local discovery self-check succeeded")
                                           : Check("warn", "local discovery self-check failed");

  // Must come after the network, service and device parts are filled, because the codes are
  // derived from them. Run earlier, the empty port state would differ from "ok" and the device
  // count would still be 0, giving false suggestions.
  rep.Suggestions = buildDiagnosticSuggestions(rep.Network, diag, rep.Service, rep.DeviceDiscovery);
  // The selection shown comes from the discovery snapshot taken above, while the copy in `sel`
  // served only the network inspection.
  rep.SelectedListenAddrs = diag.SelectedListenAddrs;
  rep.SelectedAdvertise = diag.SelectedAdvertise;
  rep.SelectionReason = diag.SelectionReason;
  rep.Strategies = diag.Strategies;
  return rep;
}

}  // namespace drovel::api
