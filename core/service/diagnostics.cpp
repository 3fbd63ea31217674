// The network self-check report: the address selection, the discovery
// paths, the network facts, live checks of the local API, the discovery port
// and the transfer port, the recently seen devices and suggestion codes.
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "service/internals.h"
#include "common/env.h"
#include "common/jsonfields.h"
#include "common/hostport.h"
#include "transfer/reach.h"

namespace drovel::service {

using Clock = std::chrono::steady_clock;

namespace {

// Handed to each of the four TCP and UDP probes in the report. They run one after another, so
// together they can take about 4 x 500 ms = 2 s.
constexpr auto kCheckLimit = std::chrono::milliseconds(500);

DiagnosticCheck Check(const char* state, const char* detail) { return {state, detail}; }

// True only for a path that is listed and not bound. A path missing from the map gives false, so a
// discovery path with no entry never leads to a suggestion.
bool PathUnbound(const discovery::Diagnostics& diag, const char* path) {
  auto it = diag.strategies.find(path);
  return it != diag.strategies.end() && !it->second.bound;
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON

namespace {
const auto kDiagnosticCheckJson = common::JsonRecord("DiagnosticCheck",
    common::Field<&DiagnosticCheck::state>("state"),
    common::Field<&DiagnosticCheck::detail>("detail", common::kOmitEmpty));
}  // namespace

common::Json DiagnosticCheck::ToJson() const { return common::EncodeRecord(kDiagnosticCheckJson, *this); }

common::Json ServiceDiagnostics::ToJson() const {
  common::Json j = common::Json::object();
  // The two texts vanish from the object when empty, while the port and the four checks below are
  // written in every case.
  common::PutOmitEmpty(j, "debugApiUrl", debugApiUrl);
  common::PutOmitEmpty(j, "transferAddr", transferAddr);
  j["transferPort"] = transferPort;
  j["debugApi"] = debugApi.ToJson();
  j["discoveryLanAccess"] = discoveryLanAccess.ToJson();
  j["transferLanAccess"] = transferLanAccess.ToJson();
  j["transferPortStatus"] = transferPortStatus.ToJson();
  return j;
}

common::Json DeviceDiscoveryDiagnostics::ToJson() const {
  common::Json j = common::Json::object();
  j["recentDeviceCount"] = recentDeviceCount;
  j["lastPacketAt"] = common::TimeJson(lastPacketAt);
  j["selfTest"] = selfTest.ToJson();
  return j;
}

common::Json DiagnosticsReport::ToJson() const {
  common::Json j = common::Json::object();
  // An unset list and an empty one both come out as null, so a reader never meets an empty array
  // under this key.
  if (selectedListenAddrs && !selectedListenAddrs->empty())
    j["selectedListenAddrs"] = *selectedListenAddrs;
  else j["selectedListenAddrs"] = nullptr;
  j["selectedAdvertiseAddr"] = selectedAdvertiseAddr;
  j["selectionReason"] = selectionReason;
  // With no paths this stays an empty object, unlike the two lists, which turn into null.
  common::Json paths = common::Json::object();
  for (const auto& [name, status] : strategies) paths[name] = status.ToJson();
  j["strategies"] = std::move(paths);
  j["network"] = network.ToJson();
  j["service"] = service.ToJson();
  j["deviceDiscovery"] = deviceDiscovery.ToJson();
  if (suggestions.empty())
    j["suggestions"] = nullptr;
  else
    j["suggestions"] = suggestions;
  return j;
}

// ---------------------------------------------------------------------------
// Pieces


std::vector<std::string> buildDiagnosticSuggestions(const netaddr::NetworkSnapshot& network,
                                                    const discovery::Diagnostics& diag,
                                                    const ServiceDiagnostics& service,
                                                    const DeviceDiscoveryDiagnostics& devices) {
  std::vector<std::string> out;
  // Keeps codes in the order of their first add and drops blanks and repeats. This lets several
  // rules below ask for the same code without checking each other.
  auto add = [&out](const std::string& code) {
    if (common::TrimSpace(code).empty()) return;
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
  };
  const bool bcast_unbound = PathUnbound(diag, discovery::kPathBroadcastV4);
  const bool mcast_unbound = PathUnbound(diag, discovery::kPathMulticastV4);
  if (network.isCgnat) add("cgnat_network");
  if (network.vpnAffectsCurrent || network.vpnConnected || network.vpnSuspected) add("vpn_active");
  // Covers "warn" (address in use) as well as "error" (not listening for another reason).
  if (service.transferPortStatus.state != "ok") add("transfer_port_unhealthy");
  // Both LAN checks start as "warn" and turn "ok" only after a successful LAN probe, so an empty
  // own address is enough to bring up this code.
  if (service.transferLanAccess.state == "warn" || service.discoveryLanAccess.state == "warn" || bcast_unbound ||
      mcast_unbound) {
    add("check_firewall");
  }
  if (bcast_unbound) add("broadcast_restricted");
  if (mcast_unbound) add("multicast_restricted");
  // If check_firewall was added above, it keeps its earlier place: the result is check_firewall,
  // same_lan, no_device_response. Otherwise it stands second, after same_lan.
  if (devices.recentDeviceCount == 0) {
    add("same_lan");
    add("check_firewall");
    add("no_device_response");
  }
  return out;
}

// Prefers the size of the shown list. When that list is empty but a packet came in recently, it
// counts registry entries instead, so a briefly empty list does not at once read as no devices.
int64_t Service::stableRecentDeviceCount(const std::vector<device::Device>& listed,
                                         const discovery::Diagnostics& diag) {
  if (!listed.empty()) return static_cast<int64_t>(listed.size());
  // A zero time means there is no packet to measure an age from, so the registry is not consulted.
  if (diag.lastPacketReceivedAt.IsZero()) return 0;
  common::Duration window = std::chrono::seconds(8);
  // The window spans two broadcast intervals plus 2 s, but at least 8 s: an interval of 5 s gives
  // 12 s, while one of 2 s gives 6 s and is raised to 8 s. A zero or negative interval leaves the
  // 8 s.
  if (cfg_.broadcastInterval > common::Duration::zero()) {
    window = std::max<common::Duration>(window, 2 * cfg_.broadcastInterval + std::chrono::seconds(2));
  }
  if (common::Time::Now().Sub(diag.lastPacketReceivedAt) > window) return 0;
  std::string own;
  {
    // The id is copied so that the lock is released before the registry is walked.
    std::shared_lock lock(netMu_);
    own = self_.DeviceID;
  }
  int64_t n = 0;
  for (const auto& d : registry_->List()) {
    // With an empty own id nothing is filtered here, so entries whose id is also empty are not
    // mistaken for this device.
    if (!own.empty() && d.deviceId == own) continue;
    if (common::TrimSpace(d.ip).empty()) continue;
    ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// The report

Result<service::DiagnosticsReport> Service::DiagnosticsReport(int64_t api_port) {
  // Has to come before the copies below, which would otherwise describe the previous selection.
  refreshNetworkSelection();

  netaddr::AddressSelection sel;
  std::string own_ip;
  {
    // One lock covers both copies, so no writer can change one between them. It ends before the
    // probes, which could otherwise hold up writers for their whole duration.
    std::shared_lock lock(netMu_);
    sel = netChoice_;
    own_ip = self_.IP;
  }
  // Taken before the probes run; the device count, the last packet time and the suggestions all
  // work from this one copy.
  const discovery::Diagnostics diag = DiscoveryDiagnostics();
  service::DiagnosticsReport rep;
  rep.network = netaddr::InspectSelectedNetwork(sel.selectedListenAddrs, sel.selectedAdvertiseAddr, sel.selectionReason,
                                                sel.candidatesV4, sel.candidatesV6);
  const transfer::ListenerStatus listener = transfer_->GetListenerStatus();
  const int64_t port = cfg_.transferPort;

  ServiceDiagnostics& s = rep.service;
  s.debugApiUrl = "http://127.0.0.1:" + std::to_string(api_port) + "/healthz";
  // Deliberately unbracketed, also for an IPv6 address.
  s.transferAddr = own_ip + ":" + std::to_string(port);
  s.transferPort = port;
  s.debugApi = Check("ok", "debug API reachable");
  // These two "warn" results are starting values. They remain when the matching localhost probe
  // fails, since a LAN result then says nothing about blocking.
  s.discoveryLanAccess = Check("warn", "discovery port LAN reachability not verified");
  s.transferLanAccess = Check("warn", "transfer port LAN reachability not verified");
  s.transferPortStatus = Check("ok", "transfer listener active");

  // Whether this daemon's own transfer port takes connections at `host`.
  auto tcp_open = [port](const std::string& host) {
    return transfer::DialCheck(Context::Background(), common::JoinHostPort(host, port), kCheckLimit).ok();
  };
  const bool tcp_local = tcp_open("127.0.0.1");
  // An empty own address counts as not reachable and skips the dial.
  const bool tcp_lan = !own_ip.empty() && tcp_open(own_ip);
  // Without a discovery object both UDP results are false and no probe is sent.
  const bool udp_local = discovery_ && discovery_->ProbeUnicast("127.0.0.1", kCheckLimit);
  const bool udp_lan = discovery_ && !own_ip.empty() && discovery_->ProbeUnicast(own_ip, kCheckLimit);

  // The localhost result decides first: only when it succeeds can a failed LAN probe be reported
  // as blocked on the LAN.
  if (udp_local) {
    s.discoveryLanAccess = udp_lan ? Check("ok", "discovery port LAN access reachable")
                                   : Check("warn", "discovery port blocked on LAN while localhost works");
  }
  if (tcp_local) {
    s.transferLanAccess = tcp_lan ? Check("ok", "transfer port LAN access reachable")
                                  : Check("warn", "transfer port blocked on LAN while localhost works");
  }
  // The listener's own status, not the TCP probes, decides this check. A blank last error leaves
  // the detail empty, and the JSON then omits it.
  if (!listener.listening) {
    s.transferPortStatus.state = listener.addressInUse ? "warn" : "error";
    s.transferPortStatus.detail = std::string(common::TrimSpace(listener.lastError));
  }

  const auto listed = *ListDevices();
  rep.deviceDiscovery.recentDeviceCount = stableRecentDeviceCount(listed, diag);
  rep.deviceDiscovery.lastPacketAt = diag.lastPacketReceivedAt;
  rep.deviceDiscovery.selfTest = udp_local ? Check("ok", "local discovery self-check succeeded")
                                           : Check("warn", "local discovery self-check failed");

  // Needs the network facts, the service checks and the device count filled in first, as the codes
  // are derived from them.
  rep.suggestions = buildDiagnosticSuggestions(rep.network, diag, rep.service, rep.deviceDiscovery);
  rep.selectedListenAddrs = diag.selectedListenAddrs;
  rep.selectedAdvertiseAddr = diag.selectedAdvertiseAddr;
  rep.selectionReason = diag.selectionReason;
  rep.strategies = diag.strategies;
  return rep;
}

}  // namespace drovel::service
