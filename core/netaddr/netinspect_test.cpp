/*
 * Checks the network inspection at three levels: the name and netsh text rules alone, the VPN
 * verdict over made-up interface lists, and the whole snapshot as exact JSON. Iface and Cand build
 * the inputs, so most tests need neither a real network nor a firewall. Each table loops over its
 * rows and attaches the row's name to a failure. The last test goes through the platform-backed
 * calls instead and therefore expects only what holds on the host it runs on.
 */
#include "netaddr/netinspect.h"

#include <gtest/gtest.h>

#include "common/env.h"

namespace drovel::netaddr {
namespace {

using common::platform::InterfaceAddress;
using Ifaces = common::Result<std::vector<NetworkInterface>>;

// The inspection reads only the name, the up flag, and each address's text and prefix length;
// running and v6 are filled to keep the record consistent. The address is not validated, so a row
// can pass "bogus" to reach the parse failure path.
NetworkInterface Iface(std::string name, std::vector<std::pair<std::string, int>> addrs, bool up = true) {
  NetworkInterface n;
  n.name = std::move(name);
  n.up = up;
  n.running = up;
  for (auto& [ip, plen] : addrs) {
    InterfaceAddress a;
    a.ip = ip;
    a.prefixLen = plen;
    a.v6 = ip.find(':') != std::string::npos;
    n.addrs.push_back(a);
  }
  return n;
}

AddressCandidate Cand(std::string iface, std::string ip, std::string type) {
  AddressCandidate c;
  c.interfaceName = std::move(iface);
  c.ip = std::move(ip);
  // Looks at c.ip because ip was moved from on the line before and no longer has a dependable
  // value.
  c.family = c.ip.find(':') != std::string::npos ? "v6" : "v4";
  c.networkType = std::move(type);
  // The same score for all candidates: the inspection does not read it, and only the order within
  // the lists decides which match wins.
  c.score = 100;
  return c;
}

const SystemRestriction kNoFirewall;

// The whole inspection over made-up selections and interface lists, checked
// on the exact JSON the diagnostics report serves.
TEST(InspectSelectedNetwork, SnapshotJsonTable) {
  // Shared by the plain LAN rows. None of its names or addresses points to a VPN, so a score in a
  // row built on it comes from that row's additions.
  const std::vector<NetworkInterface> lan = {
      Iface("lo", {{"127.0.0.1", 8}, {"::1", 128}}),
      Iface("Ethernet", {{"192.168.1.20", 24}, {"fe80::1c", 64}}),
  };
  struct Case {
    const char* name;
    std::string advertise;
    std::vector<AddressCandidate> v4, v6;
    Ifaces ifaces;
    SystemRestriction firewall;
    // The scores follow from 5 for the default path and 2 for an active product interface: wg0
    // with type "vpn" gets 7, utun3 with that type gets 5 because its name matches no product, and
    // Tailscale beside the LAN gets 2. With an enumeration error the score is 0 even though the
    // VPN counts as connected.
    std::string want;
  } cases[] = {
      {"plain LAN",
       "192.168.1.20",
       {Cand("Ethernet", "192.168.1.20", "ethernet")},
       {},
       lan,
       kNoFirewall,
       R"({"currentIp":"192.168.1.20","interfaceName":"Ethernet","subnetMask":"255.255.255.0",)"
       R"("networkSegment":"192.168.1.20/24","networkType":"ethernet","isCgnat":false,"vpnConnected":false,)"
       R"("vpnSuspected":false,"vpnAffectsCurrent":false,"vpnScore":0})"},
      {"carrier-grade NAT address",
       "100.72.1.5",
       {Cand("wwan0", "100.72.1.5", "cellular")},
       {},
       std::vector<NetworkInterface>{Iface("wwan0", {{"100.72.1.5", 10}})},
       kNoFirewall,
       R"({"currentIp":"100.72.1.5","interfaceName":"wwan0","subnetMask":"255.192.0.0",)"
       R"("networkSegment":"100.72.1.5/10","networkType":"cellular","isCgnat":true,"vpnConnected":false,)"
       R"("vpnSuspected":false,"vpnAffectsCurrent":false,"vpnScore":0})"},
      {"100.128.0.1 is outside 100.64/10",
       "100.128.0.1",
       {},
       {},
       lan,
       kNoFirewall,
       R"({"currentIp":"100.128.0.1","isCgnat":false,"vpnConnected":false,"vpnSuspected":false,)"
       R"("vpnAffectsCurrent":false,"vpnScore":0})"},
      {"default path through WireGuard",
       "10.8.0.2",
       {Cand("wg0", "10.8.0.2", "vpn")},
       {},
       std::vector<NetworkInterface>{Iface("eth0", {{"192.168.1.20", 24}}), Iface("wg0", {{"10.8.0.2", 24}})},
       kNoFirewall,
       R"({"currentIp":"10.8.0.2","interfaceName":"wg0","subnetMask":"255.255.255.0",)"
       R"("networkSegment":"10.8.0.2/24","networkType":"vpn","isCgnat":false,"vpnConnected":true,)"
       R"("vpnSuspected":false,"vpnAffectsCurrent":true,"vpnScore":7,)"
       R"("vpnReasons":["当前默认网络路径经过 VPN","检测到活跃的 VPN 网络接口"],"vpnProviders":["WireGuard"]})"},
      {"Tailscale beside the LAN",
       "192.168.1.20",
       {Cand("Ethernet", "192.168.1.20", "ethernet"), Cand("Tailscale", "100.101.102.103", "vpn")},
       {},
       std::vector<NetworkInterface>{lan[0], lan[1], Iface("Tailscale", {{"100.101.102.103", 32}})},
       kNoFirewall,
       R"({"currentIp":"192.168.1.20","interfaceName":"Ethernet","subnetMask":"255.255.255.0",)"
       R"("networkSegment":"192.168.1.20/24","networkType":"ethernet","isCgnat":false,"vpnConnected":false,)"
       R"("vpnSuspected":true,"vpnAffectsCurrent":false,"vpnScore":2,)"
       R"("vpnReasons":["检测到活跃的 VPN 网络接口"],"vpnProviders":["Tailscale"]})"},
      {"tun0, utun3 and ppp0 name no product: not counted",
       "192.168.1.20",
       {Cand("Ethernet", "192.168.1.20", "ethernet")},
       {},
       std::vector<NetworkInterface>{lan[1], Iface("tun0", {{"10.9.0.2", 24}}), Iface("utun3", {{"fd7a::3", 64}}),
                                     Iface("ppp0", {{"10.64.1.1", 32}})},
       kNoFirewall,
       R"({"currentIp":"192.168.1.20","interfaceName":"Ethernet","subnetMask":"255.255.255.0",)"
       R"("networkSegment":"192.168.1.20/24","networkType":"ethernet","isCgnat":false,"vpnConnected":false,)"
       R"("vpnSuspected":false,"vpnAffectsCurrent":false,"vpnScore":0})"},
      {"advertised on utun3: the network type alone marks the default path",
       "10.9.0.2",
       {Cand("utun3", "10.9.0.2", "vpn")},
       {},
       std::vector<NetworkInterface>{Iface("utun3", {{"10.9.0.2", 32}})},
       kNoFirewall,
       R"({"currentIp":"10.9.0.2","interfaceName":"utun3","subnetMask":"255.255.255.255",)"
       R"("networkSegment":"10.9.0.2/32","networkType":"vpn","isCgnat":false,"vpnConnected":true,)"
       R"("vpnSuspected":false,"vpnAffectsCurrent":true,"vpnScore":5,"vpnReasons":["当前默认网络路径经过 VPN"]})"},
      {"proxy tools are listed, never suspected",
       "192.168.1.20",
       {Cand("Ethernet", "192.168.1.20", "ethernet")},
       {},
       std::vector<NetworkInterface>{lan[1], Iface("clash0", {{"198.18.0.1", 16}}),
                                     Iface("v2ray-tun", {{"172.19.0.1", 30}})},
       kNoFirewall,
       R"({"currentIp":"192.168.1.20","interfaceName":"Ethernet","subnetMask":"255.255.255.0",)"
       R"("networkSegment":"192.168.1.20/24","networkType":"ethernet","isCgnat":false,"vpnConnected":false,)"
       R"("vpnSuspected":false,"vpnAffectsCurrent":false,"vpnScore":0,"vpnProviders":["Clash","V2Ray"]})"},
      {"interface list unavailable, default path through a VPN",
       "10.8.0.2",
       {Cand("wg0", "10.8.0.2", "VPN")},
       {},
       common::Error("getifaddrs: operation not permitted", common::ErrorKind::kIO),
       kNoFirewall,
       R"({"currentIp":"10.8.0.2","interfaceName":"wg0","networkType":"VPN","isCgnat":false,"vpnConnected":true,)"
       R"("vpnSuspected":false,"vpnAffectsCurrent":true,"vpnScore":0,"vpnReasons":["当前默认网络路径经过 VPN"]})"},
      {"interface list unavailable, LAN",
       "192.168.1.20",
       {Cand("Ethernet", "192.168.1.20", "ethernet")},
       {},
       common::Error("getifaddrs: out of memory", common::ErrorKind::kIO),
       kNoFirewall,
       R"({"currentIp":"192.168.1.20","interfaceName":"Ethernet","networkType":"ethernet","isCgnat":false,)"
       R"("vpnConnected":false,"vpnSuspected":false,"vpnAffectsCurrent":false,"vpnScore":0})"},
      {"fallback selection: udp-detect names no interface",
       "192.168.7.7",
       {Cand("udp-detect", "192.168.7.7", "wifi")},
       {},
       lan,
       kNoFirewall,
       R"({"currentIp":"192.168.7.7","interfaceName":"udp-detect","networkType":"wifi","isCgnat":false,)"
       R"("vpnConnected":false,"vpnSuspected":false,"vpnAffectsCurrent":false,"vpnScore":0})"},
      {"IPv6 advertised; best global IPv6 skips link-local and unique-local",
       "2001:db8::5",
       {},
       {Cand("eth0", "fe80::5", "ethernet"), Cand("eth0", "fd00::5", "ethernet"),
        Cand("eth0", "::ffff:192.168.1.9", "ethernet"), Cand("eth0", "2001:db8::5", "ethernet"),
        Cand("eth0", "2001:db8::6", "ethernet")},
       std::vector<NetworkInterface>{Iface("eth0", {{"192.168.1.9", 24}, {"2001:db8:0:0::5", 64}})},
       kNoFirewall,
       R"({"currentIp":"2001:db8::5","ipv6Address":"2001:db8::5","interfaceName":"eth0",)"
       R"("subnetMask":"ffff:ffff:ffff:ffff::","networkSegment":"2001:db8::5/64","networkType":"ethernet",)"
       R"("isCgnat":false,"vpnConnected":false,"vpnSuspected":false,"vpnAffectsCurrent":false,"vpnScore":0})"},
      {"candidate text must match exactly; first interface of the name only",
       "192.168.1.20",
       {Cand("eth0", "192.168.001.020", "ethernet"), Cand("eth1", "192.168.1.20", "ethernet"),
        Cand("eth2", "192.168.1.20", "wifi")},
       {},
       std::vector<NetworkInterface>{Iface("eth1", {{"10.0.0.1", 8}}), Iface("eth1", {{"192.168.1.20", 24}})},
       kNoFirewall,
       R"({"currentIp":"192.168.1.20","interfaceName":"eth1","networkType":"ethernet","isCgnat":false,)"
       R"("vpnConnected":false,"vpnSuspected":false,"vpnAffectsCurrent":false,"vpnScore":0})"},
      {"firewall restriction",
       "192.168.1.20",
       {},
       {},
       lan,
       SystemRestriction{"Windows Firewall", "warn", "Domain Profile Settings:\nState ON"},
       R"({"currentIp":"192.168.1.20","isCgnat":false,"vpnConnected":false,"vpnSuspected":false,)"
       R"("vpnAffectsCurrent":false,"vpnScore":0,"systemRestrictions":[{"name":"Windows Firewall",)"
       R"("state":"warn","detail":"Domain Profile Settings:\nState ON"}]})"},
  };
  for (const auto& c : cases) {
    NetworkSnapshot s = InspectSelectedNetworkFrom(c.advertise, c.v4, c.v6, c.ifaces, c.firewall);
    // Comparing the encoded text rather than single fields also catches a wrong key order and a
    // key that should have been omitted.
    EXPECT_EQ(common::EncodeJson(s.ToJson()), c.want) << c.name;
  }
}

// Filled gateway and SSID fields would still be written in their places;
// the inspection itself never fills them (checked above).
TEST(NetworkSnapshotJson, KeyOrderWithEveryField) {
  NetworkSnapshot s;
  // Each text field gets its own letter, so two keys with swapped values would show up in the
  // comparison.
  s.currentIp = "a";
  s.ipv6Address = "b";
  s.interfaceName = "c";
  s.subnetMask = "d";
  s.defaultGateway = "e";
  s.networkSegment = "f";
  s.networkType = "g";
  s.wifiSsid = "h";
  // A value other than the default 0 shows that the score is copied from the field.
  s.vpnScore = -1;
  s.vpnReasons = {"r"};
  s.vpnProviders = {"p"};
  // The empty detail must vanish from the nested object, while the list itself is written because
  // it has an entry.
  s.systemRestrictions = {SystemRestriction{"n", "ok", ""}};
  EXPECT_EQ(common::EncodeJson(s.ToJson()),
            R"({"currentIp":"a","ipv6Address":"b","interfaceName":"c","subnetMask":"d","defaultGateway":"e",)"
            R"("networkSegment":"f","networkType":"g","wifiSsid":"h","isCgnat":false,"vpnConnected":false,)"
            R"("vpnSuspected":false,"vpnAffectsCurrent":false,"vpnScore":-1,"vpnReasons":["r"],"vpnProviders":["p"],)"
            R"("systemRestrictions":[{"name":"n","state":"ok"}]})");
  // An empty advertised address still writes "currentIp".
  EXPECT_EQ(common::EncodeJson(NetworkSnapshot{}.ToJson()),
            R"({"currentIp":"","isCgnat":false,"vpnConnected":false,"vpnSuspected":false,)"
            R"("vpnAffectsCurrent":false,"vpnScore":0})");
}

TEST(DetectVPNStatus, InterfaceTable) {
  struct Case {
    const char* name;
    std::string type;
    // Down interfaces are dropped before they are named, so the down OpenVPN adapter is not even
    // listed, while the same adapter up without an address is listed but adds no score. An address
    // that is loopback or cannot be parsed has the same effect as no address.
    std::vector<NetworkInterface> ifaces;
    // In the row of several products both wg0 and tailscale0 hold usable addresses, yet the score
    // is 2 and there is one reason: activity is a single flag and is not added up per interface.
    int score;
    bool connected, suspected, affects;
    // Twelve interfaces in that row give ten names, since wg0 and wg1 share one product and
    // "ZeroTier One" and "zt5u4y" another. The order is by bytes, so "ZeroTier" comes before
    // "Zscaler" and the capitals of "VPN" fall between "Tailscale" and "WireGuard".
    std::vector<std::string> providers;
    // Only the number of reasons is checked here; their wording is fixed by the JSON table.
    size_t reasons;
  } cases[] = {
      {"down OpenVPN adapter contributes nothing", "ethernet",
       {Iface("OpenVPN TAP-Windows6", {{"10.8.0.6", 24}}, false)}, 0, false, false, false, {}, 0},
      {"up OpenVPN adapter without an address is only listed", "ethernet", {Iface("OpenVPN TAP-Windows6", {})}, 0,
       false, false, false, {"OpenVPN"}, 0},
      {"loopback-only address is not active", "ethernet", {Iface("wg0", {{"127.0.0.2", 8}, {"::1", 128}})}, 0, false,
       false, false, {"WireGuard"}, 0},
      {"unparsable address is not active", "ethernet", {Iface("wg0", {{"bogus", 24}})}, 0, false, false, false,
       {"WireGuard"}, 0},
      {"excluded names never count", "ethernet",
       {Iface("docker-wg", {{"172.17.0.1", 16}}), Iface("vethwarp", {{"10.1.1.1", 24}}),
        Iface("bridge-tailscale", {{"10.2.2.2", 24}}), Iface("lo-vpn", {{"10.3.3.3", 24}}),
        Iface("vboxnet0vpn", {{"10.4.4.4", 24}}), Iface("vmnet8vpn", {{"10.5.5.5", 24}}),
        Iface("awdl0vpn", {{"fe80::1", 64}}), Iface("llw0vpn", {{"fe80::2", 64}})},
       0, false, false, false, {}, 0},
      {"several products sorted, each once", "wifi",
       {Iface("wg1", {}), Iface("wg0", {{"10.8.0.2", 24}}), Iface("tailscale0", {{"100.64.0.7", 32}}),
        Iface("ZeroTier One", {}), Iface("zt5u4y", {}), Iface("Cloudflare WARP", {}), Iface("GlobalProtect", {}),
        Iface("Zscaler", {}), Iface("FortiClient", {}), Iface("Cisco AnyConnect", {}), Iface("shadowrocket", {}),
        Iface("MyVPN", {})},
       2, false, true, false,
       {"Cisco AnyConnect", "Cloudflare WARP", "FortiClient", "GlobalProtect", "Shadowrocket", "Tailscale", "VPN",
        "WireGuard", "ZeroTier", "Zscaler"},
       1},
      {"network type compared without case", "VpN", {}, 5, true, false, true, {}, 1},
  };
  for (const auto& c : cases) {
    VPNStatus st = detectVPNStatusFrom(c.type, c.ifaces);
    EXPECT_EQ(st.score, c.score) << c.name;
    EXPECT_EQ(st.connected, c.connected) << c.name;
    EXPECT_EQ(st.suspected, c.suspected) << c.name;
    EXPECT_EQ(st.affectsCurrent, c.affects) << c.name;
    EXPECT_EQ(st.providers, c.providers) << c.name;
    EXPECT_EQ(st.reasons.size(), c.reasons) << c.name;
  }
}

TEST(ClassifyVPNProvider, FirstMatchingRowWins) {
  struct Case {
    // Written in lower case, as the classifier does no folding itself; detectVPNStatusFrom lowers
    // the name before the call. Several names fit two rows to pin their order: "ztwg" is ZeroTier
    // and not WireGuard, and "fortinet ssl vpn" is FortiClient and not the general "VPN".
    const char* name;
    const char* want;
  } cases[] = {
      {"tailscale0", "Tailscale"},
      {"warp-tailscale", "Tailscale"},
      {"cloudflarewarp", "Cloudflare WARP"},
      {"wgwarp", "Cloudflare WARP"},
      {"zerotier one", "ZeroTier"},
      {"ztwg", "ZeroTier"},
      {"my-zt0", ""},
      {"wg0", "WireGuard"},
      {"wireguard tunnel", "WireGuard"},
      {"nowg", ""},
      {"openvpn tap-windows6", "OpenVPN"},
      {"openvpn data channel offload", "OpenVPN"},
      {"cisco anyconnect secure mobility", "Cisco AnyConnect"},
      {"anyconnect", "Cisco AnyConnect"},
      {"panglobalprotect", "GlobalProtect"},
      {"fortinet ssl vpn", "FortiClient"},
      {"zscaler network adapter", "Zscaler"},
      {"clash-vpn", "Clash"},
      {"shadowrocket", "Shadowrocket"},
      {"v2raytun", "V2Ray"},
      {"myvpn", "VPN"},
      {"tun0", ""},
      {"utun3", ""},
      {"ppp0", ""},
      {"eth0", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyVPNProvider(c.name), c.want) << c.name;
}

TEST(IsExcludedNonVPNInterface, Prefixes) {
  for (const char* n : {"docker0", "veth1a2b", "vmnet8", "vboxnet0", "bridge100", "lo", "lo0", "awdl0", "llw0"}) {
    EXPECT_TRUE(isExcludedNonVPNInterface(n)) << n;
  }
  // "mydocker" shows that the words count only at the start of a name. utun3 is not excluded
  // either; it drops out later because it matches no product.
  for (const char* n : {"wg0", "mydocker", "eth0", "utun3", "tailscale0", ""}) {
    EXPECT_FALSE(isExcludedNonVPNInterface(n)) << n;
  }
}

TEST(FirewallFromNetshOutput, Table) {
  // The first profile is on and the second off, so one "on" is enough and a later "off" does not
  // undo it. The CRLF endings matter: each line keeps its carriage return until it is trimmed.
  const std::string on =
      "\r\nDomain Profile Settings: \r\n----------------------------------------------------------------------\r\n"
      "State                                 ON\r\n\r\nPrivate Profile Settings: \r\n"
      "----------------------------------------------------------------------\r\n"
      "State                                 OFF\r\n\r\nOk.\r\n\r\n";
  const std::string off =
      "\r\nDomain Profile Settings: \r\n----------------------------------------------------------------------\r\n"
      "State                                 OFF\r\n\r\nPublic Profile Settings: \r\n"
      "----------------------------------------------------------------------\r\n"
      "State                                 OFF\r\n\r\nOk.\r\n";
  // "Status" shares only "stat" with the expected word: its first five letters are "statu", so the
  // line is not read as a state line and the result stays "ok". The detail still carries the text.
  const std::string german =
      "Domänenprofil-Einstellungen:\r\n-------------------\r\nStatus                                EIN\r\nOK.\r\n";
  struct Case {
    const char* name;
    std::string output;
    std::string state;
  } cases[] = {
      {"one profile on", on, "warn"},
      {"every profile off", off, "ok"},
      {"other language", german, "ok"},
      {"tabs and lower case", "\tstate\ton\t\n", "warn"},
      {"state word inside a line does not count", "Firewall state ON\n", "ok"},
      {"empty output", "", "ok"},
  };
  for (const auto& c : cases) {
    SystemRestriction r = firewallFromNetshOutput(c.output);
    EXPECT_EQ(r.name, "Windows Firewall") << c.name;
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_EQ(r.detail, std::string(common::TrimSpace(c.output))) << c.name;
  }
  // The detail keeps the output's own case and inner layout.
  EXPECT_EQ(firewallFromNetshOutput(on).detail.substr(0, 24), "Domain Profile Settings:");
  EXPECT_EQ(firewallFromNetshOutput(on).detail.substr(firewallFromNetshOutput(on).detail.size() - 3), "Ok.");
}

// The platform-backed calls on this host: on Linux no netsh, so no
// restriction; on Windows netsh from the system folder answers, whatever the
// state. The loopback interface's subnet comes from the real interface list.
TEST(InspectSelectedNetwork, ThisHost) {
  SystemRestriction fw = detectWindowsFirewall();
#ifdef _WIN32
  // The query may fail on a Windows host as well, so an empty name is accepted and the fields are
  // checked only when there was an answer.
  if (!fw.name.empty()) {
    EXPECT_EQ(fw.name, "Windows Firewall");
    EXPECT_TRUE(fw.state == "ok" || fw.state == "warn") << fw.state;
  }
#else
  EXPECT_TRUE(fw.name.empty());
  EXPECT_TRUE(fw.state.empty());
  EXPECT_TRUE(fw.detail.empty());
#endif

  auto ifaces = CachedInterfaces();
  // Has to stop the test, because the loop below dereferences the result.
  ASSERT_TRUE(ifaces.ok()) << ifaces.error().message();
  std::string lo;
  for (const auto& i : *ifaces) {
    if (i.loopback) lo = i.name;
  }
  // An empty name would make the inspection skip the subnet lookup, and the checks below would
  // then fail for a misleading reason.
  ASSERT_FALSE(lo.empty());

  AddressSelection sel;
  sel.selectedListenAddrs = std::vector<std::string>{"0.0.0.0", "::"};
  sel.selectedAdvertiseAddr = "127.0.0.1";
  sel.selectionReason = "selected preferred IPv4 LAN candidate";
  sel.candidatesV4 = {Cand(lo, "127.0.0.1", "unknown")};
  common::Json j = InspectSelectedNetwork(sel).ToJson();
  EXPECT_EQ(j.value("interfaceName", ""), lo);
  // The mask is worked out from the prefix length the host reports: 8 bits fill the first byte and
  // give 255.0.0.0.
  EXPECT_EQ(j.value("subnetMask", ""), "255.0.0.0");
  EXPECT_EQ(j.value("networkSegment", ""), "127.0.0.1/8");
  // The inspection runs its own firewall query, separate from the one at the top of the test, so
  // both must agree on whether there is an answer.
  EXPECT_EQ(j.contains("systemRestrictions"), !fw.name.empty());
  EXPECT_FALSE(j.contains("defaultGateway"));
  EXPECT_FALSE(j.contains("wifiSsid"));
  EXPECT_EQ(j.value("vpnScore", -1), 0);  // the loopback name is never a VPN
}

}  // namespace
}  // namespace drovel::netaddr
