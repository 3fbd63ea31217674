/*
 * Builds the network part of a diagnostics report from an advertised address, its candidates, an
 * interface list and a firewall answer. InspectSelectedNetworkFrom matches the address to a
 * candidate, then uses that candidate's interface name to find the subnet and its network type to
 * judge the VPN, so these steps must keep their order. The platform-backed calls supply the cached
 * interface list and add a fresh netsh result afterwards. A failed list or query is not reported
 * upwards; it leaves the fields that depend on it empty or at their defaults.
 */
#include "netaddr/netinspect.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/env.h"
#include "common/jsonfields.h"
#include "common/platform.h"
#include "common/sys_net.h"
#include "common/sys_os.h"
#include "common/sys_proc.h"

namespace drovel::netaddr {
namespace {

// Both texts go into vpnReasons and from there into the JSON as they stand. The table test
// compares them character for character, so a new wording must be changed there too.
constexpr const char* kReasonDefaultPath = "当前默认网络路径经过 VPN";
constexpr const char* kReasonActiveInterface = "检测到活跃的 VPN 网络接口";

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
bool Contains(const std::string& s, const char* p) { return s.find(p) != std::string::npos; }
bool EndsWith(std::string_view s, std::string_view p) {
  // The size test must come first: with a shorter s the subtraction would wrap around and substr
  // would throw std::out_of_range.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string IPText(const ParsedIP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes, buf, sizeof(buf));
  return buf;
}

bool SameIP(const ParsedIP& a, const ParsedIP& b) {
  return a.v4 == b.v4 && std::memcmp(a.bytes, b.bytes, a.v4 ? 4 : 16) == 0;
}

// The mask of `prefix_len` bits over an address of the given family,
// written as an address; nullopt when the length does not fit the family.
std::optional<std::string> MaskText(bool v4, int prefix_len) {
  const int bits = v4 ? 32 : 128;
  if (prefix_len < 0 || prefix_len > bits) return std::nullopt;
  ParsedIP mask;
  mask.v4 = v4;
  // Sets bits from the most significant end: for length 10, i 0 to 7 fill byte 0 with 255, and i 8
  // and 9 put 0x80 and 0x40 in byte 1, giving 255.192.0.0. A length of 0 sets nothing. The OR
  // relies on the mask bytes starting at zero.
  for (int i = 0; i < prefix_len; i++) mask.bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return IPText(mask);
}

// Output cap for the firewall query: its real answer is a few hundred bytes.
constexpr size_t kMaxNetshOutput = 64 * 1024;
// How long the firewall query may take before it is abandoned.
constexpr unsigned kNetshTimeoutMs = 5000;

// Runs "netsh advfirewall show allprofiles state" from the system folder
// (never through PATH) and returns its standard output decoded from the
// console's code page to UTF-8; nullopt when it cannot be started, runs past
// the time-out (it is then killed) or ends with a non-zero status. Systems
// without netsh (everything but Windows) give nullopt.
std::optional<std::string> RunNetshFirewallQuery() {
  auto netsh = common::platform::SystemProgram("netsh.exe");
  if (!netsh) return std::nullopt;
  common::proc::SpawnOptions opts;
  opts.args = {*netsh, "advfirewall", "show", "allprofiles", "state"};
  auto run = common::proc::Run(opts, std::chrono::milliseconds(kNetshTimeoutMs), kMaxNetshOutput);
  // ok() must be tested before run is dereferenced. A non-zero exit counts as no answer, so the
  // output of a failed command is never parsed as a firewall state.
  if (!run.ok() || run->timedOut || run->code != 0) return std::nullopt;
  return common::os::ConsoleTextToUtf8(run->out);
}

}  // namespace

// ---- JSON ------------------------------------------------------------------

namespace {
const auto kSystemRestrictionJson = common::JsonRecord("SystemRestriction",
    common::Field<&SystemRestriction::name>("name"),
    common::Field<&SystemRestriction::state>("state"),
    common::Field<&SystemRestriction::detail>("detail", common::kOmitEmpty));
}  // namespace

common::Json SystemRestriction::ToJson() const { return common::EncodeRecord(kSystemRestrictionJson, *this); }

// Keys come out in the order they are assigned here, and the tests compare the whole text, so
// moving a statement changes the report. The flags and the score are written even when false or
// zero.
common::Json NetworkSnapshot::ToJson() const {
  common::Json j = common::Json::object();
  j["currentIp"] = currentIp;
  common::PutOmitEmpty(j, "ipv6Address", ipv6Address);
  common::PutOmitEmpty(j, "interfaceName", interfaceName);
  common::PutOmitEmpty(j, "subnetMask", subnetMask);
  common::PutOmitEmpty(j, "defaultGateway", defaultGateway);
  common::PutOmitEmpty(j, "networkSegment", networkSegment);
  common::PutOmitEmpty(j, "networkType", networkType);
  common::PutOmitEmpty(j, "wifiSsid", wifiSsid);
  j["isCgnat"] = isCgnat;
  j["vpnConnected"] = vpnConnected;
  j["vpnSuspected"] = vpnSuspected;
  j["vpnAffectsCurrent"] = vpnAffectsCurrent;
  j["vpnScore"] = vpnScore;
  if (!vpnReasons.empty()) j["vpnReasons"] = vpnReasons;
  if (!vpnProviders.empty()) j["vpnProviders"] = vpnProviders;
  if (!systemRestrictions.empty()) {
    common::Json list = common::Json::array();
    for (const auto& r : systemRestrictions) list.push_back(r.ToJson());
    j["systemRestrictions"] = list;
  }
  return j;
}

// ---- pure steps ------------------------------------------------------------

std::string classifyVPNProvider(const std::string& n) {
  // The first matching row wins, so the order is part of the result: "wgwarp" is Cloudflare WARP
  // although it also starts with "wg". "zt" and "wg" count only as prefixes, which keeps "nowg"
  // from matching.
  if (Contains(n, "tailscale")) return "Tailscale";
  if (Contains(n, "warp")) return "Cloudflare WARP";
  if (Contains(n, "zerotier") || StartsWith(n, "zt")) return "ZeroTier";
  if (Contains(n, "wireguard") || StartsWith(n, "wg")) return "WireGuard";
  if (Contains(n, "openvpn")) return "OpenVPN";
  if (Contains(n, "anyconnect") || Contains(n, "cisco")) return "Cisco AnyConnect";
  if (Contains(n, "globalprotect")) return "GlobalProtect";
  if (Contains(n, "forti")) return "FortiClient";
  if (Contains(n, "zscaler")) return "Zscaler";
  if (Contains(n, "clash")) return "Clash";
  if (Contains(n, "shadowrocket")) return "Shadowrocket";
  if (Contains(n, "v2ray")) return "V2Ray";
  // The general word has to stay last, since "openvpn" and "clash-vpn" contain it too and would
  // lose their product name.
  if (Contains(n, "vpn")) return "VPN";
  return "";
}

bool isExcludedNonVPNInterface(const std::string& n) {
  for (const char* p : {"docker", "veth", "vmnet", "vboxnet", "bridge", "lo", "awdl", "llw"}) {
    if (StartsWith(n, p)) return true;
  }
  return false;
}

bool interfaceLooksActiveVPN(const NetworkInterface& iface) {
  for (const auto& a : iface.addrs) {
    auto ip = ParseIP(a.ip);
    if (ip && !IsLoopback(*ip)) return true;
  }
  return false;
}

VPNStatus detectVPNStatusFrom(const std::string& network_type,
                              const common::Result<std::vector<NetworkInterface>>& ifaces) {
  VPNStatus st;
  const bool default_path = common::ToLowerAscii(network_type) == "vpn";
  // Without an interface list only the network type can speak: providers stay empty, and the score
  // stays 0 even when connected is set.
  if (!ifaces.ok()) {
    if (default_path) {
      st.connected = true;
      st.affectsCurrent = true;
      st.reasons.push_back(kReasonDefaultPath);
    }
    return st;
  }
  std::set<std::string> providers;
  bool active = false;
  for (const auto& iface : *ifaces) {
    if (!iface.up) continue;
    const std::string name = common::ToLowerAscii(iface.name);
    // Runs before the classification because such names can contain a product word: "vethwarp"
    // would otherwise be listed as Cloudflare WARP.
    if (isExcludedNonVPNInterface(name)) continue;
    const std::string provider = classifyVPNProvider(name);
    if (provider.empty()) continue;
    providers.insert(provider);
    // Proxy tools bring up tunnel interfaces without carrying the LAN path,
    // so they are listed but never count as an active VPN.
    if (provider == "Clash" || provider == "V2Ray" || provider == "Shadowrocket") continue;
    if (interfaceLooksActiveVPN(iface)) active = true;
  }
  st.providers.assign(providers.begin(), providers.end());  // std::set: ascending byte order
  if (default_path) {
    st.reasons.push_back(kReasonDefaultPath);
    st.score += 5;
  }
  if (active) {
    st.reasons.push_back(kReasonActiveInterface);
    st.score += 2;
  }
  // The default path decides by itself, so suspected stays false there. An active interface alone
  // scores 2 and gives suspected; both together score 7.
  if (default_path) {
    st.connected = true;
    st.affectsCurrent = true;
  } else if (st.score >= 4) {
    st.connected = true;
  } else if (st.score >= 2) {
    st.suspected = true;
  }
  return st;
}

SystemRestriction firewallFromNetshOutput(const std::string& output) {
  SystemRestriction r;
  // Set whatever the output holds, because an empty name is how the callers recognise that there
  // was no answer.
  r.name = "Windows Firewall";
  r.state = "ok";
  r.detail = std::string(common::TrimSpace(output));
  const std::string lower = common::ToLowerAscii(output);
  size_t start = 0;
  // The bound includes size(): text ending in a newline gives one last empty line, then start
  // becomes size() + 1 and the loop ends. Empty output takes one pass and stays "ok".
  while (start <= lower.size()) {
    size_t end = lower.find('\n', start);
    if (end == std::string::npos) end = lower.size();
    // Trimming drops the carriage return of a CRLF ending, which would otherwise hide the final
    // "on".
    std::string_view line = common::TrimSpace(std::string_view(lower).substr(start, end - start));
    if (line.substr(0, 5) == "state" && EndsWith(line, "on")) {
      r.state = "warn";
      break;
    }
    start = end + 1;
  }
  return r;
}

NetworkSnapshot InspectSelectedNetworkFrom(const std::string& advertise,
                                           const std::vector<AddressCandidate>& candidates_v4,
                                           const std::vector<AddressCandidate>& candidates_v6,
                                           const common::Result<std::vector<NetworkInterface>>& ifaces,
                                           const SystemRestriction& firewall) {
  NetworkSnapshot s;
  s.currentIp = advertise;

  for (const auto& c : candidates_v6) {
    auto ip = ParseIP(c.ip);
    if (ip && !ip->v4 && IsGlobalUnicast(*ip) && !IsUniqueLocal(*ip) && !IsLinkLocalUnicast(*ip)) {
      s.ipv6Address = c.ip;
      break;
    }
  }

  s.isCgnat = isCarrierGradeNAT(advertise);

  bool found = false;
  for (const auto* list : {&candidates_v4, &candidates_v6}) {
    for (const auto& c : *list) {
      // Compared as text, so another spelling of the same address does not match. With no match
      // the interface name and type stay empty, which skips the subnet lookup and rules out the
      // default-path verdict below.
      if (c.ip == advertise) {
        s.interfaceName = c.interfaceName;
        s.networkType = c.networkType;
        found = true;
        break;
      }
    }
    if (found) break;
  }

  const auto adv = ParseIP(advertise);
  if (!s.interfaceName.empty() && ifaces.ok() && adv) {
    for (const auto& iface : *ifaces) {
      if (iface.name != s.interfaceName) continue;
      for (const auto& a : iface.addrs) {
        auto ip = ParseIP(a.ip);
        // Here the parsed bytes are compared, so "2001:db8:0:0::5" in the list matches an
        // advertised "2001:db8::5".
        if (!ip || !SameIP(*ip, *adv)) continue;
        auto mask = MaskText(ip->v4, a.prefixLen);
        if (!mask) continue;  // no usable subnet on this entry
        s.subnetMask = *mask;
        s.networkSegment = IPText(*ip) + "/" + std::to_string(a.prefixLen);
        break;
      }
      break;  // only the first interface of that name
    }
  }

  VPNStatus vpn = detectVPNStatusFrom(s.networkType, ifaces);
  s.vpnConnected = vpn.connected;
  s.vpnSuspected = vpn.suspected;
  s.vpnAffectsCurrent = vpn.affectsCurrent;
  s.vpnScore = vpn.score;
  s.vpnReasons = std::move(vpn.reasons);
  s.vpnProviders = std::move(vpn.providers);

  if (!firewall.name.empty()) s.systemRestrictions.push_back(firewall);
  return s;
}

// ---- platform-backed -------------------------------------------------------

SystemRestriction detectWindowsFirewall() {
  auto out = RunNetshFirewallQuery();
  if (!out) return {};
  return firewallFromNetshOutput(*out);
}

void applyPlatformNetworkEnhancements(NetworkSnapshot& snapshot) {
  // Clearing first makes a repeated call replace the entry instead of adding a second one.
  snapshot.systemRestrictions.clear();
  SystemRestriction fw = detectWindowsFirewall();
  if (!fw.name.empty()) snapshot.systemRestrictions.push_back(std::move(fw));
}

VPNStatus detectVPNStatus(const std::string& /*interface_name*/, const std::string& network_type) {
  return detectVPNStatusFrom(network_type, CachedInterfaces());
}

NetworkSnapshot InspectSelectedNetwork(const std::optional<std::vector<std::string>>& /*listen_addrs*/,
                                       const std::string& advertise, const std::string& /*reason*/,
                                       const std::vector<AddressCandidate>& candidates_v4,
                                       const std::vector<AddressCandidate>& candidates_v6) {
  // The empty restriction has no name, so this step adds none; the next call fills the list from a
  // fresh query.
  NetworkSnapshot s = InspectSelectedNetworkFrom(advertise, candidates_v4, candidates_v6, CachedInterfaces(), {});
  applyPlatformNetworkEnhancements(s);
  return s;
}

NetworkSnapshot InspectSelectedNetwork(const AddressSelection& selection) {
  return InspectSelectedNetwork(selection.selectedListenAddrs, selection.selectedAdvertiseAddr,
                                selection.selectionReason, selection.candidatesV4, selection.candidatesV6);
}

}  // namespace drovel::netaddr
