// Network inspection for the diagnostics page.
//
// Explains the network the daemon advertises on: the interface and subnet of
// the advertised address, carrier-grade NAT, whether a VPN carries the
// default path or is merely active beside it, which VPN products are
// present, and the restrictions the operating system places on traffic (the
// Windows firewall).
//
// The inspection is a pure function of its inputs (the selection, an
// interface list or its enumeration error, and the firewall answer): the
// *From variants take them explicitly so they can be checked on made-up
// lists. The argument-less forms read the process-wide interface cache
// (CachedInterfaces) and query the firewall afresh on every call. Every
// function may be called from any thread; several inspections may run at
// once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "netaddr/netaddr.h"

namespace drovel::netaddr {

// One restriction the operating system places on the daemon's traffic.
struct SystemRestriction {
  std::string name;
  std::string state;   // "ok" or "warn"
  std::string detail;  // omitted from JSON when empty

  // Keys "name", "state", "detail" in that order.
  common::Json ToJson() const;
};

// The network facts of the diagnostics report.
struct NetworkSnapshot {
  std::string currentIp;       // the advertised address
  std::string ipv6Address;     // best global IPv6 candidate
  std::string interfaceName;   // interface of the advertised address
  std::string subnetMask;      // e.g. "255.255.255.0"
  std::string defaultGateway;  // declared for the report's shape; never filled
  std::string networkSegment;  // e.g. "192.168.1.20/24"
  std::string networkType;     // classifyNetworkType of the advertised candidate
  std::string wifiSsid;        // declared for the report's shape; never filled
  bool isCgnat = false;
  bool vpnConnected = false;
  bool vpnSuspected = false;
  bool vpnAffectsCurrent = false;
  int vpnScore = 0;
  std::vector<std::string> vpnReasons;
  std::vector<std::string> vpnProviders;  // sorted
  std::vector<SystemRestriction> systemRestrictions;

  // Keys "currentIp", "ipv6Address", "interfaceName", "subnetMask",
  // "defaultGateway", "networkSegment", "networkType", "wifiSsid", "isCgnat",
  // "vpnConnected", "vpnSuspected", "vpnAffectsCurrent", "vpnScore",
  // "vpnReasons", "vpnProviders", "systemRestrictions" in that order; the
  // texts (except "currentIp") and the lists are omitted when empty.
  common::Json ToJson() const;
};

// The VPN judgement of detectVPNStatus.
struct VPNStatus {
  std::vector<std::string> providers;  // sorted, each once
  bool connected = false;
  bool suspected = false;
  bool affectsCurrent = false;
  int score = 0;
  std::vector<std::string> reasons;
};

// ---- platform-backed calls -------------------------------------------------

// Builds the snapshot of the given selection with the cached interface list
// and a fresh firewall query. The listen addresses and the reason do not
// influence the result. Never fails; blocks for the firewall query (bounded
// by a few seconds).
NetworkSnapshot InspectSelectedNetwork(const std::optional<std::vector<std::string>>& listen_addrs,
                                       const std::string& advertise, const std::string& reason,
                                       const std::vector<AddressCandidate>& candidates_v4,
                                       const std::vector<AddressCandidate>& candidates_v6);
NetworkSnapshot InspectSelectedNetwork(const AddressSelection& selection);

// The VPN judgement against the cached interface list. Only
// `network_type` influences the result; `interface_name` is accepted so
// callers can pass the snapshot's pair.
VPNStatus detectVPNStatus(const std::string& interface_name, const std::string& network_type);

// Sets `snapshot.systemRestrictions` from detectWindowsFirewall.
void applyPlatformNetworkEnhancements(NetworkSnapshot& snapshot);

// Asks Windows for the firewall state (netsh from the system folder, at most
// a few seconds). All fields empty when the query fails, and always on
// platforms without netsh.
SystemRestriction detectWindowsFirewall();

// ---- pure steps ------------------------------------------------------------

// The snapshot over a given interface list (or enumeration error) and
// firewall answer (an empty Name means no restriction is reported).
NetworkSnapshot InspectSelectedNetworkFrom(const std::string& advertise,
                                           const std::vector<AddressCandidate>& candidates_v4,
                                           const std::vector<AddressCandidate>& candidates_v6,
                                           const common::Result<std::vector<NetworkInterface>>& ifaces,
                                           const SystemRestriction& firewall);

// The VPN judgement over a given interface list (or enumeration error).
VPNStatus detectVPNStatusFrom(const std::string& network_type,
                              const common::Result<std::vector<NetworkInterface>>& ifaces);

// Product behind a lower-case interface name ("Tailscale", "WireGuard",
// ...), "" when none is recognised.
std::string classifyVPNProvider(const std::string& lower_name);
// True for names of container bridges, virtual machine links, loopback and
// Apple's wireless-direct links, which are never VPNs.
bool isExcludedNonVPNInterface(const std::string& lower_name);
// True when the interface holds a non-loopback address.
bool interfaceLooksActiveVPN(const NetworkInterface& iface);

// Reads the output of "netsh advfirewall show allprofiles state": "warn"
// when any profile's state line ends with "on", else "ok"; the detail is the
// output trimmed of white space.
SystemRestriction firewallFromNetshOutput(const std::string& output);

}  // namespace drovel::netaddr
