/*
 * Turns a list of network interfaces into one address to advertise, and a peer's list of addresses
 * into one to dial. SelectBestLocalAddresses drives the first path: it reads the cached interface
 * list, learns the outgoing route of each family from a connected UDP socket, then hands both to
 * SelectFromInterfaces, which filters, scores, sorts and chooses. An unset selectedListenAddrs
 * marks a fallback result, and the caller then fills in an address found by UDP. ParseIP folds
 * IPv4-mapped text into IPv4, and the class tests and comparisons below rely on that. The only
 * state shared between calls is the interface cache, guarded by its mutex.
 */
#include "netaddr/netaddr.h"

#include "common/jsonfields.h"
#include "common/sync.h"
#include "common/sys_net.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

namespace drovel::netaddr {
namespace {

// Public resolvers the route detection "connects" to. Connecting a UDP
// socket sends nothing; it only makes the kernel pick the outgoing route.
constexpr const char* kRouteProbeV4 = "1.1.1.1";
constexpr const char* kFallbackProbeV4 = "8.8.8.8";
constexpr const char* kRouteProbeV6 = "2001:4860:4860::8888";
constexpr uint16_t kDnsPort = 53;

// Changes ASCII letters only, so the result does not depend on the locale and bytes of non-ASCII
// interface names pass through untouched.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
bool Contains(const std::string& s, const char* p) { return s.find(p) != std::string::npos; }

std::string IPText(const ParsedIP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.v4) {
    inet_ntop(AF_INET, ip.bytes, buf, sizeof(buf));
  } else {
    inet_ntop(AF_INET6, ip.bytes, buf, sizeof(buf));
  }
  return buf;
}

// Only the first 4 bytes carry an IPv4 address, so the length compared depends on the family.
// Different families never match.
bool SameIP(const ParsedIP& a, const ParsedIP& b) {
  if (a.v4 != b.v4) return false;
  return std::memcmp(a.bytes, b.bytes, a.v4 ? 4 : 16) == 0;
}

bool InPrefix(const ParsedIP& net, int prefix_len, const ParsedIP& ip) {
  if (net.v4 != ip.v4) return false;
  int bits = net.v4 ? 32 : 128;
  if (prefix_len < 0 || prefix_len > bits) return false;
  for (int i = 0; i < prefix_len; i++) {
    // For i = 9 this gives byte 1 and bit 6, the second highest bit of the second byte.
    int byte = i / 8, bit = 7 - (i % 8);
    if (((net.bytes[byte] >> bit) & 1) != ((ip.bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool IsMulticast(const ParsedIP& ip) { return ip.v4 ? (ip.bytes[0] & 0xf0) == 0xe0 : ip.bytes[0] == 0xff; }
bool IsUnspecified(const ParsedIP& ip) {
  for (int i = 0; i < (ip.v4 ? 4 : 16); i++) {
    if (ip.bytes[i] != 0) return false;
  }
  return true;
}
// The low nibble of the second IPv6 byte is the multicast scope, where 2 means link-local. The
// high nibble holds flags and is masked out, so ff02:: and ff12:: both count.
bool IsLinkLocalMulticast(const ParsedIP& ip) {
  if (ip.v4) return ip.bytes[0] == 224 && ip.bytes[1] == 0 && ip.bytes[2] == 0;
  return ip.bytes[0] == 0xff && (ip.bytes[1] & 0x0f) == 0x02;
}

// Builds a selection with exactly one IPv4 candidate and leaves selectedListenAddrs unset.
// SelectBestLocalAddresses depends on both: it tests the unset field and then writes to the front
// candidate. The score is a fixed value, not a result of scoreAddress, so the candidate's reason
// stays empty.
AddressSelection Fallback(const std::string& reason, const std::string& udp_ip) {
  AddressSelection s;
  s.selectedAdvertiseAddr = udp_ip;
  s.selectionReason = reason;
  AddressCandidate c;
  c.interfaceName = "udp-detect";
  c.ip = udp_ip;
  c.family = "v4";
  c.networkType = "wifi";
  c.score = 100;
  s.candidatesV4.push_back(c);
  return s;
}

// Local address of a UDP socket of `af` connected to ip:port.
common::Result<std::string> ConnectedLocalAddr(int af, const char* ip, uint16_t port) {
  namespace net = common::net;
  net::Socket sock;
  if (int err = net::Open(af, SOCK_DGRAM, 0, sock)) return net::SysError("dial udp", err);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (af == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &sa->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  // Connecting a UDP socket sends nothing; it only picks the route.
  if (int err = net::Connect(sock.get(), reinterpret_cast<sockaddr*>(&ss), len)) {
    return net::SysError("dial udp", err);
  }
  sockaddr_storage local{};
  socklen_t llen = 0;
  if (int err = net::LocalAddress(sock.get(), local, llen)) return net::SysError("getsockname", err);
  char buf[INET6_ADDRSTRLEN] = {};
  // The family is read from the address the system reported, not from `af`, so the cast always
  // fits the structure that was filled in.
  if (local.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, buf, sizeof(buf));
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, buf, sizeof(buf));
  }
  // An IPv4-mapped local address reads as IPv4.
  if (auto p = ParseIP(buf)) return IPText(*p);
  return std::string(buf);
}

}  // namespace

// ---- JSON ------------------------------------------------------------------

namespace {
// networkType is the one key left out when empty; the others are written even when their value is
// empty, as the reason of a fallback candidate is.
const auto kAddressCandidateJson = common::JsonRecord("AddressCandidate",
    common::Field<&AddressCandidate::interfaceName>("interfaceName"),
    common::Field<&AddressCandidate::ip>("ip"),
    common::Field<&AddressCandidate::family>("family"),
    common::Field<&AddressCandidate::networkType>("networkType", common::kOmitEmpty),
    common::Field<&AddressCandidate::score>("score"),
    common::Field<&AddressCandidate::reason>("reason"));
}  // namespace

common::Json AddressCandidate::ToJson() const { return common::EncodeRecord(kAddressCandidateJson, *this); }

common::Json AddressSelection::ToJson() const {
  common::Json j = common::Json::object();
  j["selectedListenAddrs"] = common::StrListJson(selectedListenAddrs);
  j["selectedAdvertiseAddr"] = selectedAdvertiseAddr;
  j["selectionReason"] = selectionReason;
  // Starting from array values makes an empty candidate list encode as [] and not as null.
  common::Json v4 = common::Json::array(), v6 = common::Json::array();
  for (const auto& c : candidatesV4) v4.push_back(c.ToJson());
  for (const auto& c : candidatesV6) v6.push_back(c.ToJson());
  j["candidatesV4"] = v4;
  j["candidatesV6"] = v6;
  return j;
}

// ---- address classes -------------------------------------------------------

std::optional<ParsedIP> ParseIP(const std::string& text) {
  ParsedIP ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes) == 1) {
    ip.v4 = true;
    return ip;
  }
  // IPv6 is parsed into a separate buffer because a mapped address must end up with its last 4
  // bytes at the front of ip.bytes, where every IPv4 check looks.
  uint8_t b[16];
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) return std::nullopt;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) {
    ip.v4 = true;
    std::memcpy(ip.bytes, b + 12, 4);
    return ip;
  }
  std::memcpy(ip.bytes, b, 16);
  return ip;
}

std::string SourceGroup(const std::string& ip) {
  auto p = ParseIP(ip);
  if (!p) return ip;
  char buf[64];
  if (p->v4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p->bytes[0], p->bytes[1], p->bytes[2], p->bytes[3]);
  } else {
    // Each byte pair forms one 16-bit group: 0x20 and 0x01 give 2001. Zero groups are written out
    // and not compressed, so every address of a /64 yields the same string; "fd00:231::10" becomes
    // "fd00:231:0:0::/64".
    std::snprintf(buf, sizeof buf, "%x:%x:%x:%x::/64", (p->bytes[0] << 8) | p->bytes[1],
                  (p->bytes[2] << 8) | p->bytes[3], (p->bytes[4] << 8) | p->bytes[5], (p->bytes[6] << 8) | p->bytes[7]);
  }
  return buf;
}

// The whole of 127/8 counts for IPv4, but only ::1 for IPv6.
bool IsLoopback(const ParsedIP& ip) {
  if (ip.v4) return ip.bytes[0] == 127;
  for (int i = 0; i < 15; i++) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[15] == 1;
}

bool IsLinkLocalUnicast(const ParsedIP& ip) {
  if (ip.v4) return ip.bytes[0] == 169 && ip.bytes[1] == 254;
  // The prefix is 10 bits long, so only the top two bits of the second byte are tested: fe80
  // through febf match.
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

bool IsUniqueLocal(const ParsedIP& ip) { return !ip.v4 && (ip.bytes[0] & 0xfe) == 0xfc; }

// Private IPv4 and unique-local IPv6 addresses pass this test. Callers that want addresses of
// public scope must also check IsUniqueLocal, as the advertise and peer functions do.
bool IsGlobalUnicast(const ParsedIP& ip) {
  if (ip.v4 && ip.bytes[0] == 255 && ip.bytes[1] == 255 && ip.bytes[2] == 255 && ip.bytes[3] == 255) return false;
  return !IsUnspecified(ip) && !IsLoopback(ip) && !IsMulticast(ip) && !IsLinkLocalUnicast(ip);
}

bool IsPrivateIPv4(const std::string& text) {
  auto ip = ParseIP(text);
  if (!ip || !ip->v4) return false;
  const uint8_t* b = ip->bytes;
  // Masking the second byte with 0xf0 accepts 16 to 31 after 172: 31 is 0x1f and gives 16, while
  // 32 is 0x20 and is rejected.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool isCarrierGradeNAT(const std::string& text) {
  auto ip = ParseIP(text);
  return ip && ip->v4 && ip->bytes[0] == 100 && ip->bytes[1] >= 64 && ip->bytes[1] <= 127;
}

// ---- scoring ---------------------------------------------------------------

std::string classifyNetworkType(const NetworkInterface& iface) {
  // The first matching group wins, so the order of the tests is part of the result. Virtual and
  // VPN names are tested before the physical kinds: "wlan-vpn" is "vpn", and "vEthernet (WSL)" is
  // "virtual" through its "veth" start.
  std::string n = Lower(iface.name);
  if (Contains(n, "docker") || StartsWith(n, "veth") || StartsWith(n, "br-") || Contains(n, "vmnet") ||
      Contains(n, "virbr") || Contains(n, "cni") || Contains(n, "podman")) {
    return "virtual";
  }
  if (StartsWith(n, "utun") || StartsWith(n, "tun") || StartsWith(n, "tap") || Contains(n, "tailscale") ||
      StartsWith(n, "wg") || Contains(n, "vpn") || StartsWith(n, "zt") || StartsWith(n, "ppp")) {
    return "vpn";
  }
  if (StartsWith(n, "wl") || Contains(n, "wifi") || Contains(n, "wlan") || Contains(n, "airport")) return "wifi";
  if (Contains(n, "rmnet") || Contains(n, "wwan") || Contains(n, "pdp_ip")) return "cellular";
  if (StartsWith(n, "eth") || StartsWith(n, "en")) return "ethernet";
  return "unknown";
}

ScoreResult scoreAddress(const NetworkInterface& iface, int prefix_len, const std::string& ip_text,
                         const RoutePreference& route) {
  int score = 0;
  std::vector<std::string> tags;
  auto add = [&](int pts, const char* tag) {
    score += pts;
    if (tag) tags.emplace_back(tag);
  };
  if (iface.up) add(40, "iface_up");
  if (iface.running) add(20, "iface_running");
  // No tag is recorded for this term, so it shows only in the number. It outweighs the up, running
  // and private terms together: 40 + 20 + 30 - 100 = -10.
  if (iface.loopback) add(-100, nullptr);
  std::string n = Lower(iface.name);
  // These names are also "virtual" to classifyNetworkType, so they lose 50 points in all, 30 here
  // and 20 below. A name such as "virbr0" loses only the 20.
  if (Contains(n, "docker") || StartsWith(n, "veth") || Contains(n, "vmnet") || StartsWith(n, "br-")) {
    add(-30, "virtual_iface_penalty");
  }
  std::string type = classifyNetworkType(iface);
  if (type == "vpn") add(-20, "vpn_penalty");
  else if (type == "wifi") add(15, "wifi_preferred");
  else if (type == "virtual") add(-20, "virtual_network_penalty");
  else if (type == "cellular") add(8, "cellular_ok");
  else if (type == "ethernet") add(18, "ethernet_preferred");

  auto ip = ParseIP(ip_text);
  // Text that does not parse gets no address term, but the interface terms still count. The same
  // holds for 169.254/16, which none of the IPv4 branches accepts.
  if (ip) {
    if (ip->v4) {
      // IsGlobalUnicast also accepts private and carrier-grade ranges, so the narrower tests must
      // come first. The IPv6 branches are ordered this way for unique-local addresses.
      if (IsPrivateIPv4(ip_text)) add(30, "private_v4");
      else if (isCarrierGradeNAT(ip_text)) add(24, "cgnat_v4");
      else if (IsGlobalUnicast(*ip)) add(12, "enterprise_or_public_v4");
    } else {
      if (IsLinkLocalUnicast(*ip)) add(8, "link_local_v6_fallback");
      else if (IsUniqueLocal(*ip)) add(26, "ula_v6");
      else if (IsGlobalUnicast(*ip)) add(28, "global_v6");
    }
  }
  // An empty name means the route's interface is not known, so it must not match anything. The
  // comparison is exact, including case.
  if (!route.interfaceName.empty() && route.interfaceName == iface.name) add(35, "default_route_iface");
  auto rip = route.localIp.empty() ? std::nullopt : ParseIP(route.localIp);
  if (rip && ip && SameIP(*rip, *ip)) add(30, "default_route_addr");
  // Asks whether the route's local address lies in this address's subnet. The route's own address
  // earns both this term and the one above; another address in the same subnet earns only this
  // one.
  if (rip && ip && prefix_len >= 0 && InPrefix(*ip, prefix_len, *rip)) add(20, "same_subnet_default_route");

  ScoreResult r;
  r.score = score;
  if (score > 0) {
    for (size_t i = 0; i < tags.size(); i++) {
      if (i) r.reason += ",";
      r.reason += tags[i];
    }
  }
  return r;
}

// Decides what may be advertised ahead of a higher score. Cellular and unknown types are allowed,
// and a link-local address is refused only for IPv6.
bool isPreferredDiscoveryCandidate(const AddressCandidate& c) {
  if (c.networkType == "vpn" || c.networkType == "virtual") return false;
  if (c.family == "v6") {
    auto ip = ParseIP(c.ip);
    if (ip && !ip->v4 && IsLinkLocalUnicast(*ip)) return false;
  }
  return true;
}

AdvertiseChoice chooseAdvertiseCandidate(const std::vector<AddressCandidate>& v4,
                                         const std::vector<AddressCandidate>& v6) {
  for (const auto& c : v4) {
    if (isPreferredDiscoveryCandidate(c)) return {c.ip, "selected preferred IPv4 LAN candidate"};
  }
  for (const auto& c : v6) {
    if (isPreferredDiscoveryCandidate(c)) return {c.ip, "selected preferred IPv6 LAN candidate"};
  }
  if (!v4.empty()) return {v4.front().ip, "selected highest score IPv4 fallback candidate"};
  if (!v6.empty()) return {v6.front().ip, "selected highest score IPv6 fallback candidate"};
  // Reached only when both lists are empty. SelectFromInterfaces returns its fallback before that
  // can happen.
  return {"", "selected highest score IPv6 fallback candidate"};
}

AddressSelection SelectFromInterfaces(const common::Result<std::vector<NetworkInterface>>& ifaces,
                                      const RoutePreference& route_v4, const RoutePreference& route_v6,
                                      const std::string& udp_detected_ip) {
  if (!ifaces.ok() || ifaces->empty()) {
    return Fallback("fallback: interface list unavailable, used UDP dial", udp_detected_ip);
  }
  std::vector<AddressCandidate> v4, v6;
  for (const auto& iface : *ifaces) {
    if (!iface.up) continue;
    for (const auto& a : iface.addrs) {
      auto ip = ParseIP(a.ip);
      if (!ip || IsLoopback(*ip)) continue;
      const RoutePreference& route = ip->v4 ? route_v4 : route_v6;
      // A prefix length of 0 is passed as unknown. Taken as a real length it would match any route
      // address of the family and add the same-subnet points to every candidate.
      ScoreResult s = scoreAddress(iface, a.prefixLen > 0 ? a.prefixLen : -1, a.ip, route);
      // Keeps the rule that every candidate taken from an interface has a score above 0, and
      // therefore a non-empty reason.
      if (s.score <= 0) continue;
      AddressCandidate c;
      c.interfaceName = iface.name;
      c.ip = IPText(*ip);
      c.family = ip->v4 ? "v4" : "v6";
      c.networkType = classifyNetworkType(iface);
      c.score = s.score;
      c.reason = s.reason;
      (ip->v4 ? v4 : v6).push_back(std::move(c));
    }
  }
  if (v4.empty() && v6.empty()) {
    return Fallback("fallback: no usable addresses from interfaces, used UDP dial", udp_detected_ip);
  }
  auto order = [](const AddressCandidate& a, const AddressCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.interfaceName != b.interfaceName) return a.interfaceName < b.interfaceName;
    return a.ip < b.ip;
  };
  std::stable_sort(v4.begin(), v4.end(), order);
  std::stable_sort(v6.begin(), v6.end(), order);
  AddressSelection s;
  // Setting this field is what marks the selection as a normal one.
  s.selectedListenAddrs = std::vector<std::string>{"0.0.0.0", "::"};
  // The choice must be made before the lists are moved into the result; it holds its own strings,
  // so the moves do not affect it.
  AdvertiseChoice choice = chooseAdvertiseCandidate(v4, v6);
  s.selectedAdvertiseAddr = choice.address;
  s.selectionReason = choice.reason;
  s.candidatesV4 = std::move(v4);
  s.candidatesV6 = std::move(v6);
  return s;
}

std::vector<std::string> GlobalAdvertiseAddressesFrom(const std::vector<NetworkInterface>& ifaces) {
  std::vector<std::string> v4, v6;
  for (const auto& iface : ifaces) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& a : iface.addrs) {
      auto ip = ParseIP(a.ip);
      if (!ip || IsUnspecified(*ip) || IsLoopback(*ip) || IsLinkLocalUnicast(*ip) || IsLinkLocalMulticast(*ip)) {
        continue;
      }
      if (ip->v4) {
        v4.push_back(IPText(*ip));
      } else if (IsGlobalUnicast(*ip) && !IsUniqueLocal(*ip)) {
        v6.push_back(IPText(*ip));
      }
    }
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  // IPv6 goes out first whatever the interface order was. One set covers both lists, and the first
  // occurrence keeps its place, so an address held by two interfaces appears once.
  for (auto* list : {&v6, &v4}) {
    for (auto& t : *list) {
      if (seen.insert(t).second) out.push_back(t);
    }
  }
  return out;
}

bool HasGlobalIPv6From(const std::vector<std::string>& addrs) {
  for (const auto& t : addrs) {
    auto ip = ParseIP(t);
    if (ip && !ip->v4 && IsGlobalUnicast(*ip) && !IsUniqueLocal(*ip)) return true;
  }
  return false;
}

// Returns the entry as the peer wrote it, not in normalised form. Entries that do not parse are
// skipped.
std::string PickBestPeerAddressFrom(const std::vector<std::string>& addresses, const std::string& fallback,
                                    bool host_has_global_v6) {
  // Without a global IPv6 address of its own, this host is not expected to reach the peer's, so
  // the IPv6 entries are passed over entirely.
  if (host_has_global_v6) {
    for (const auto& t : addresses) {
      auto ip = ParseIP(t);
      if (ip && !ip->v4 && IsGlobalUnicast(*ip) && !IsUniqueLocal(*ip)) return t;
    }
  }
  for (const auto& t : addresses) {
    auto ip = ParseIP(t);
    if (ip && ip->v4) return t;
  }
  return fallback;
}

// ---- platform-backed -------------------------------------------------------

namespace {
// Holds the outcome of the last enumeration. `have` tells an empty cache from a filled one, `last`
// is the time of the last attempt whether or not it succeeded, and `permanent`, once set, is never
// cleared.
struct InterfaceCache {
  common::Mutex mu;
  bool have GUARDED_BY(mu) = false;
  std::chrono::steady_clock::time_point last GUARDED_BY(mu);
  std::vector<NetworkInterface> list GUARDED_BY(mu);
  common::Error err GUARDED_BY(mu);
  bool permanent GUARDED_BY(mu) = false;
};
InterfaceCache& Cache() {
  static InterfaceCache* c = new InterfaceCache();  // never destroyed: used by late tasks
  return *c;
}
}  // namespace

common::Result<std::vector<NetworkInterface>> CachedInterfaces() {
  auto& c = Cache();
  // The lock is held during the enumeration too, so callers that arrive together wait and share
  // one result instead of each querying the system.
  common::MutexLock lock(c.mu);
  if (c.permanent) return c.err;
  auto now = std::chrono::steady_clock::now();
  // Failures are kept for the interval as well. The error is tested before the list because a
  // failed refresh leaves the earlier list in place.
  if (c.have && now - c.last < std::chrono::seconds(10)) {
    if (!c.err.ok()) return c.err;
    return c.list;
  }
  auto res = common::platform::Interfaces();
  c.have = true;
  c.last = now;
  if (!res.ok()) {
    c.err = res.error();
    // Only a refusal by the system is final; any other failure (a short
    // memory or socket shortage) is tried again after the cache interval,
    // so one hiccup does not pin the daemon to the fallback for good.
    std::string text = Lower(c.err.message());
    if (Contains(text, "permission denied") || Contains(text, "operation not permitted")) c.permanent = true;
    return c.err;
  }
  c.list = std::move(res.value());
  // Clearing the error is required: a later hit within the interval checks it first and would
  // report the old failure instead of the new list.
  c.err = common::Error();
  return c.list;
}

common::Result<RouteResult> detectRoutePreference(const std::string& family, const std::string& remote) {
  // remote: "ip:port" or "[ip]:port".
  std::string host = remote, port = "53";
  // Brackets separate an IPv6 address from its port. Without them, text is split only if it holds
  // exactly one colon, so a bare IPv6 address is taken whole and keeps port 53.
  if (!remote.empty() && remote.front() == '[') {
    auto close = remote.find(']');
    host = remote.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < remote.size() && remote[close + 1] == ':') port = remote.substr(close + 2);
  } else if (auto colon = remote.rfind(':'); colon != std::string::npos && remote.find(':') == colon) {
    host = remote.substr(0, colon);
    port = remote.substr(colon + 1);
  }
  int af = family == "udp6" ? AF_INET6 : AF_INET;
  auto local = ConnectedLocalAddr(af, host.c_str(), static_cast<uint16_t>(std::atoi(port.c_str())));
  if (!local.ok()) return local.error();
  RouteResult r;
  r.localIp = *local;
  auto lip = ParseIP(r.localIp);
  r.family = (lip && lip->v4) ? "v4" : "v6";
  auto ifaces = CachedInterfaces();
  if (!ifaces.ok()) {
    // The local address is still useful without the list, since scoring and subnet matching use it
    // on their own, so this counts as a success.
    r.interfaceName = "unknown";
    return r;
  }
  for (const auto& iface : *ifaces) {
    for (const auto& a : iface.addrs) {
      auto ip = ParseIP(a.ip);
      if (ip && lip && SameIP(*ip, *lip)) {
        r.interfaceName = iface.name;
        return r;
      }
    }
  }
  // The route was found but no listed interface holds its address. The empty name then earns no
  // interface points in scoreAddress.
  return r;
}

std::string detectLocalIPViaUDP() {
  auto local = ConnectedLocalAddr(AF_INET, kFallbackProbeV4, kDnsPort);
  if (!local.ok()) return "127.0.0.1";
  auto ip = ParseIP(*local);
  if (!ip || IsLoopback(*ip) || IsUnspecified(*ip)) return "127.0.0.1";
  return *local;
}

AddressSelection SelectBestLocalAddresses() {
  auto ifaces = CachedInterfaces();
  RoutePreference r4, r6;
  // Route detection is skipped when SelectFromInterfaces will fall back anyway. A failed detection
  // for one family leaves its preference empty, which only removes the route terms for that
  // family.
  if (ifaces.ok() && !ifaces->empty()) {
    if (auto r = detectRoutePreference("udp4", std::string(kRouteProbeV4) + ":53"); r.ok()) {
      r4 = {r->interfaceName, r->localIp};
    }
    if (auto r = detectRoutePreference("udp6", "[" + std::string(kRouteProbeV6) + "]:53"); r.ok()) {
      r6 = {r->interfaceName, r->localIp};
    }
  }
  // The UDP address is passed empty and looked up below only if a fallback happened, which spares
  // a socket in the normal case.
  AddressSelection s = SelectFromInterfaces(ifaces, r4, r6, "");
  if (!s.selectedListenAddrs) {
    std::string ip = detectLocalIPViaUDP();
    s.selectedAdvertiseAddr = ip;
    // The front element exists because Fallback adds one. The candidate and the advertised address
    // must be set together to stay equal.
    s.candidatesV4.front().ip = ip;
  }
  return s;
}

std::vector<std::string> GlobalAdvertiseAddresses() {
  // Reads the system directly, so a change shows at once and a refusal remembered by the cache has
  // no influence here.
  auto res = common::platform::Interfaces();
  if (!res.ok()) return {};
  return GlobalAdvertiseAddressesFrom(*res);
}

bool HasGlobalIPv6() { return HasGlobalIPv6From(GlobalAdvertiseAddresses()); }

std::string PickBestPeerAddress(const std::vector<std::string>& addresses, const std::string& fallback) {
  // Returning early avoids enumerating the interfaces when there is nothing to choose from.
  if (addresses.empty()) return fallback;
  return PickBestPeerAddressFrom(addresses, fallback, HasGlobalIPv6());
}

}  // namespace drovel::netaddr
