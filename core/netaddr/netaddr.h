// Local address selection and the choice of a peer's address.
//
// The daemon listens on every interface but advertises one address (in its
// discovery announcements, its connect code and its identity). This package
// scores every local address, picks the one to advertise, lists the extra
// addresses an announcement carries, and picks which of a peer's announced
// addresses to dial.
//
// The scoring and choosing steps are pure functions of an interface list
// (the *From variants), so they can be checked on made-up lists; the
// argument-less calls feed them from the platform layer and the process-wide
// interface cache. Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/platform.h"

namespace drovel::netaddr {

using common::platform::NetworkInterface;

// One scored local address.
struct AddressCandidate {
  std::string interfaceName;
  std::string ip;           // usual text form, no zone
  std::string family;       // "v4" or "v6"
  std::string networkType;  // classifyNetworkType; omitted from JSON when empty
  int score = 0;            // > 0 in a selection
  std::string reason;       // tags of the score terms, joined with ","

  common::Json ToJson() const;
};

// The daemon's choice of local addresses.
struct AddressSelection {
  // {"0.0.0.0", "::"} after a normal selection; nullopt (JSON null) after a
  // fallback selection.
  std::optional<std::vector<std::string>> selectedListenAddrs;
  std::string selectedAdvertiseAddr;
  std::string selectionReason;
  std::vector<AddressCandidate> candidatesV4;  // best first
  std::vector<AddressCandidate> candidatesV6;  // best first

  // Keys "selectedListenAddrs", "selectedAdvertiseAddr", "selectionReason",
  // "candidatesV4", "candidatesV6" in that order.
  common::Json ToJson() const;
};

// The interface and local address of the default route of one family, as
// learnt from a connected UDP socket. Both empty when unknown.
struct RoutePreference {
  std::string interfaceName;  // "" when no interface holds the address
  std::string localIp;        // "" when the route could not be detected
};

// ---- platform-backed calls -------------------------------------------------

// The process-wide interface list, enumerated at most once per 10 s. A
// failed enumeration whose text says "permission denied" / "operation not
// permitted", or that returned nothing, is remembered for the life of the
// process. The returned list is shared; callers only read it.
common::Result<std::vector<NetworkInterface>> CachedInterfaces();

// Scores every address of the cached interface list and picks the one to
// advertise. Never fails: a missing list or no usable address gives the
// fallback selection (advertised address from detectLocalIPViaUDP).
AddressSelection SelectBestLocalAddresses();

// Opens a UDP socket of `family` ("udp4"/"udp6") connected to `remote`
// (an "ip:port" or "[ip]:port" text; no datagram is sent) and reports the
// default route's interface name and local address. Interface name
// "unknown" when the interface list is unavailable.
struct RouteResult {
  std::string interfaceName;
  std::string localIp;
  std::string family;  // "v4" or "v6"
};
common::Result<RouteResult> detectRoutePreference(const std::string& family, const std::string& remote);

// The local IPv4 address of the default route, "127.0.0.1" when none.
std::string detectLocalIPViaUDP();

// Addresses an announcement carries besides the advertised one: global IPv6
// (not unique-local) first, then every IPv4 address, from up non-loopback
// interfaces; enumerates afresh (no cache). Empty when enumeration fails.
std::vector<std::string> GlobalAdvertiseAddresses();
// True when this host has a global, non-unique-local IPv6 address.
bool HasGlobalIPv6();
// The peer address to dial: its first global non-ULA IPv6 address when this
// host has global IPv6, else its first IPv4 address, else `fallback`.
std::string PickBestPeerAddress(const std::vector<std::string>& addresses, const std::string& fallback);

// ---- pure steps ------------------------------------------------------------

// "virtual", "vpn", "wifi", "cellular", "ethernet" or "unknown" by name.
std::string classifyNetworkType(const NetworkInterface& iface);

struct ScoreResult {
  int score = 0;
  std::string reason;  // empty when score <= 0
};
// Scores `ip` (text) on `iface`; `prefix_len` < 0 means the subnet is not
// known. `route` is the default route of the address's family.
ScoreResult scoreAddress(const NetworkInterface& iface, int prefix_len, const std::string& ip,
                         const RoutePreference& route);

struct AdvertiseChoice {
  std::string address;
  std::string reason;
};
AdvertiseChoice chooseAdvertiseCandidate(const std::vector<AddressCandidate>& v4,
                                         const std::vector<AddressCandidate>& v6);
bool isPreferredDiscoveryCandidate(const AddressCandidate& c);

// The selection over a given interface list (or enumeration error), with
// the two default routes already detected and the UDP-detected address used
// by a fallback.
AddressSelection SelectFromInterfaces(const common::Result<std::vector<NetworkInterface>>& ifaces,
                                      const RoutePreference& route_v4, const RoutePreference& route_v6,
                                      const std::string& udp_detected_ip);

std::vector<std::string> GlobalAdvertiseAddressesFrom(const std::vector<NetworkInterface>& ifaces);
bool HasGlobalIPv6From(const std::vector<std::string>& advertise_addresses);
std::string PickBestPeerAddressFrom(const std::vector<std::string>& addresses, const std::string& fallback,
                                    bool host_has_global_v6);

// ---- address classes -------------------------------------------------------

// 10/8, 172.16/12, 192.168/16; false for anything else or non-addresses.
bool IsPrivateIPv4(const std::string& ip);
// 100.64.0.0/10.
bool isCarrierGradeNAT(const std::string& ip);

// A parsed address. IPv4-mapped IPv6 is reported as IPv4.
struct ParsedIP {
  bool v4 = false;
  uint8_t bytes[16] = {};  // v4: first 4 bytes
};
// Parses a literal without zone; nullopt for anything else.
std::optional<ParsedIP> ParseIP(const std::string& text);
// Global unicast: not unspecified, loopback, link-local, multicast or
// 255.255.255.255 (private and unique-local addresses count).
bool IsGlobalUnicast(const ParsedIP& ip);
bool IsLinkLocalUnicast(const ParsedIP& ip);
bool IsLoopback(const ParsedIP& ip);
bool IsUniqueLocal(const ParsedIP& ip);  // fc00::/7

// The group that per-source limits count a peer's address in: an IPv4
// address (also IPv4-mapped) is its own group; an IPv6 address belongs to
// its /64, written "<first four groups>::/64", since one host may hold a
// whole /64 and take a fresh address for every connection. Anything that is
// not an address is its own group, as given.
std::string SourceGroup(const std::string& ip);

}  // namespace drovel::netaddr
