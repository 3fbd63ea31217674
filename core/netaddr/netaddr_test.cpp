/*
 * Checks the scoring, selection and address rules on made-up interface lists, so the results do
 * not depend on the machine that runs them. Iface builds an interface, which the tests pass to the
 * pure steps; expected scores are often written as sums that show which terms apply. Text reasons
 * are compared exactly, which means that renaming a tag or changing the order of the score terms
 * breaks tests here.
 */
#include "netaddr/netaddr.h"

#include <gtest/gtest.h>

namespace drovel::netaddr {
namespace {

using common::platform::InterfaceAddress;

// Defaults describe a healthy interface, up and running and not loopback, so a test spells out
// only what differs. An empty address list suits the tests that pass the address separately.
NetworkInterface Iface(std::string name, std::vector<std::pair<std::string, int>> addrs, bool up = true,
                       bool running = true, bool loopback = false) {
  NetworkInterface n;
  n.name = std::move(name);
  n.up = up;
  n.running = running;
  n.loopback = loopback;
  n.multicast = !loopback;
  for (auto& [ip, plen] : addrs) {
    InterfaceAddress a;
    a.ip = ip;
    a.prefixLen = plen;
    a.v6 = ip.find(':') != std::string::npos;
    n.addrs.push_back(a);
  }
  return n;
}

TEST(ClassifyNetworkType, ByName) {
  // Mixed-case names check that matching ignores case. "Wi-Fi" contains neither "wifi" nor "wlan",
  // so its hyphen leaves it "unknown".
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"docker0", "virtual"},     {"vEthernet (WSL)", "virtual"}, {"br-1234", "virtual"}, {"virbr0", "virtual"},
      {"cni0", "virtual"},        {"podman1", "virtual"},         {"tun0", "vpn"},        {"utun3", "vpn"},
      {"Tailscale", "vpn"},       {"wg0", "vpn"},                 {"ppp0", "vpn"},        {"zt0", "vpn"},
      {"wlan0", "wifi"},          {"wlp3s0", "wifi"},             {"WLAN", "wifi"},       {"Wi-Fi", "unknown"},
      {"rmnet_data0", "cellular"}, {"wwan0", "cellular"},         {"eth0", "ethernet"},   {"Ethernet", "ethernet"},
      {"enp0s31f6", "ethernet"},  {"dv0", "unknown"},             {"lo", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyNetworkType(Iface(c.name, {})), c.want) << c.name;
  }
}

TEST(ScoreAddress, Table) {
  // The route sits on "Ethernet", so the cases on "eth1" can share its subnet without earning the
  // interface or address points. Their two scores, 128 and 108, differ by the subnet term alone.
  RoutePreference route{"Ethernet", "192.168.1.20"};
  RoutePreference none;
  struct Case {
    NetworkInterface iface;
    std::string ip;
    int prefix;
    RoutePreference route;
    int score;
    std::string reason;
  } cases[] = {
      {Iface("Ethernet", {}), "192.168.1.20", 24, route, 193,
       "iface_up,iface_running,ethernet_preferred,private_v4,default_route_iface,default_route_addr,"
       "same_subnet_default_route"},
      {Iface("Tailscale", {}), "100.101.102.103", 32, none, 64, "iface_up,iface_running,vpn_penalty,cgnat_v4"},
      {Iface("vEthernet (WSL)", {}), "172.20.0.1", 20, none, 40 + 20 - 30 - 20 + 30,
       "iface_up,iface_running,virtual_iface_penalty,virtual_network_penalty,private_v4"},
      {Iface("eth0", {}), "8.8.4.4", 24, none, 40 + 20 + 18 + 12,
       "iface_up,iface_running,ethernet_preferred,enterprise_or_public_v4"},
      {Iface("eth0", {}), "169.254.3.4", 16, none, 78, "iface_up,iface_running,ethernet_preferred"},
      {Iface("wlan0", {}), "fe80::1", 64, none, 40 + 20 + 15 + 8,
       "iface_up,iface_running,wifi_preferred,link_local_v6_fallback"},
      {Iface("wlan0", {}), "fd00::5", 64, none, 40 + 20 + 15 + 26, "iface_up,iface_running,wifi_preferred,ula_v6"},
      {Iface("wwan0", {}), "2001:db8::5", 64, none, 40 + 20 + 8 + 28, "iface_up,iface_running,cellular_ok,global_v6"},
      // Same subnet as the default route's address but another interface.
      {Iface("eth1", {}), "192.168.1.30", 24, route, 40 + 20 + 18 + 30 + 20,
       "iface_up,iface_running,ethernet_preferred,private_v4,same_subnet_default_route"},
      // Unknown subnet: no subnet term.
      {Iface("eth1", {}), "192.168.1.30", -1, route, 108, "iface_up,iface_running,ethernet_preferred,private_v4"},
      // Loopback flag and down: score <= 0 gives no reason.
      {Iface("lo", {}, false, false, true), "10.0.0.1", 8, none, -70, ""},
  };
  // Score and reason are checked separately because the loopback penalty changes the number
  // without leaving a tag. In the last case 30 for the private address minus 100 gives -70, and
  // the reason is empty.
  for (const auto& c : cases) {
    ScoreResult r = scoreAddress(c.iface, c.prefix, c.ip, c.route);
    EXPECT_EQ(r.score, c.score) << c.iface.name << " " << c.ip;
    EXPECT_EQ(r.reason, c.reason) << c.iface.name << " " << c.ip;
  }
}

TEST(SelectFromInterfaces, PrefersLanOverHigherScoringVpn) {
  // Loopback and the interface that is down must vanish, which leaves three candidates. Tailscale
  // scores 40 + 20 - 20 + 24 = 64, the lowest of them.
  std::vector<NetworkInterface> list = {
      Iface("lo", {{"127.0.0.1", 8}, {"::1", 128}}, true, true, true),
      Iface("Tailscale", {{"100.101.102.103", 32}}),
      Iface("wlan0", {{"169.254.9.9", 16}}),  // 40+20+15 = 75, no address-class term
      Iface("tun1", {{"10.8.0.2", 24}}),      // 40+20-20+30 = 70
      Iface("down0", {{"192.168.5.5", 24}}, false),
  };
  // The detected address is a marker that must not show up in the result, since a normal selection
  // ignores it.
  AddressSelection s = SelectFromInterfaces(list, {}, {}, "unused");
  ASSERT_TRUE(s.selectedListenAddrs.has_value());
  EXPECT_EQ(*s.selectedListenAddrs, (std::vector<std::string>{"0.0.0.0", "::"}));
  // VPN addresses stay listed as candidates; they are only passed over when the advertised address
  // is chosen.
  ASSERT_EQ(s.candidatesV4.size(), 3u);
  EXPECT_EQ(s.candidatesV4[0].ip, "169.254.9.9");
  EXPECT_EQ(s.candidatesV4[1].ip, "10.8.0.2");
  EXPECT_EQ(s.candidatesV4[2].ip, "100.101.102.103");
  EXPECT_EQ(s.selectedAdvertiseAddr, "169.254.9.9");
  EXPECT_EQ(s.selectionReason, "selected preferred IPv4 LAN candidate");

  // Only VPN candidates: the highest one is advertised as a fallback.
  list = {Iface("tun1", {{"10.8.0.2", 24}}), Iface("Tailscale", {{"100.101.102.103", 32}})};
  s = SelectFromInterfaces(list, {}, {}, "unused");
  // No candidate is preferred here, so the score decides: 70 for the private address on "tun1"
  // against 64 for the carrier-grade one.
  EXPECT_EQ(s.selectedAdvertiseAddr, "10.8.0.2");
  EXPECT_EQ(s.selectionReason, "selected highest score IPv4 fallback candidate");

  // Only a VPN IPv4 and a ULA on a LAN: the IPv6 LAN address wins.
  list = {Iface("tun1", {{"10.8.0.2", 24}}), Iface("eth0", {{"fd00::7", 64}, {"fe80::7", 64}})};
  s = SelectFromInterfaces(list, {}, {}, "unused");
  // The VPN address is refused as preferred, so the search moves on to IPv6. There fd00::7 scores
  // 40 + 20 + 18 + 26 = 104 and sorts ahead of fe80::7 with 86.
  EXPECT_EQ(s.selectedAdvertiseAddr, "fd00::7");
  EXPECT_EQ(s.selectionReason, "selected preferred IPv6 LAN candidate");
  // The link-local address is kept in the list although it could not be preferred.
  ASSERT_EQ(s.candidatesV6.size(), 2u);

  // Only a link-local IPv6 on a LAN: not preferred, but the only one.
  list = {Iface("eth0", {{"fe80::7", 64}})};
  s = SelectFromInterfaces(list, {}, {}, "unused");
  EXPECT_EQ(s.selectedAdvertiseAddr, "fe80::7");
  EXPECT_EQ(s.selectionReason, "selected highest score IPv6 fallback candidate");
}

// All three addresses score 40 + 20 + 18 + 30 = 108, because the type is found without regard to
// case, so only the tie-breakers decide. Names do compare by case: "E" is a smaller byte than "e",
// which puts "Ethernet" first although it is listed second.
TEST(SelectFromInterfaces, TiesSortByInterfaceThenAddressBytes) {
  std::vector<NetworkInterface> list = {
      Iface("ethernet 2", {{"192.168.1.3", 24}}),
      Iface("Ethernet", {{"192.168.1.9", 24}, {"192.168.1.10", 24}}),
  };
  AddressSelection s = SelectFromInterfaces(list, {}, {}, "unused");
  ASSERT_EQ(s.candidatesV4.size(), 3u);
  EXPECT_EQ(s.candidatesV4[0].interfaceName, "Ethernet");
  EXPECT_EQ(s.candidatesV4[0].ip, "192.168.1.10");  // "1.10" < "1.9" byte-wise
  EXPECT_EQ(s.candidatesV4[1].ip, "192.168.1.9");
  EXPECT_EQ(s.candidatesV4[2].interfaceName, "ethernet 2");
}

TEST(SelectFromInterfaces, Fallbacks) {
  // A failed enumeration and an empty list must give the same reason, while a list holding only
  // loopback addresses gives the other one.
  struct Case {
    common::Result<std::vector<NetworkInterface>> list;
    std::string reason;
  } cases[] = {
      {common::Error("route ip+net: netlinkrib: operation not permitted"),
       "fallback: interface list unavailable, used UDP dial"},
      {std::vector<NetworkInterface>{}, "fallback: interface list unavailable, used UDP dial"},
      {std::vector<NetworkInterface>{Iface("lo", {{"127.0.0.1", 8}, {"::1", 128}}, true, true, true)},
       "fallback: no usable addresses from interfaces, used UDP dial"},
  };
  for (const auto& c : cases) {
    AddressSelection s = SelectFromInterfaces(c.list, {}, {}, "10.1.2.3");
    // SelectBestLocalAddresses recognises a fallback by this missing value, so it is checked for
    // every case.
    EXPECT_FALSE(s.selectedListenAddrs.has_value());
    EXPECT_EQ(s.selectionReason, c.reason);
    EXPECT_EQ(s.selectedAdvertiseAddr, "10.1.2.3");
    ASSERT_EQ(s.candidatesV4.size(), 1u);
    EXPECT_EQ(s.candidatesV4[0].interfaceName, "udp-detect");
    EXPECT_EQ(s.candidatesV4[0].networkType, "wifi");
    EXPECT_EQ(s.candidatesV4[0].score, 100);
    EXPECT_EQ(s.candidatesV4[0].reason, "");
    EXPECT_TRUE(s.candidatesV6.empty());
    // The missing list must reach the JSON as null, not as an empty array or a missing key.
    EXPECT_TRUE(s.ToJson()["selectedListenAddrs"].is_null());
  }
}

TEST(SelectionJson, KeyOrderAndOmittedNetworkType) {
  AddressSelection s =
      SelectFromInterfaces(std::vector<NetworkInterface>{Iface("eth0", {{"192.168.1.20", 24}})}, {}, {}, "");
  // Selection fills in a type for every candidate, so it is cleared by hand to show that the key
  // disappears from the output.
  s.candidatesV4[0].networkType.clear();
  // The comparison is made on the encoded text and not on parsed values, so it also fixes the
  // order of the keys.
  EXPECT_EQ(common::EncodeJson(s.ToJson()),
            R"({"selectedListenAddrs":["0.0.0.0","::"],"selectedAdvertiseAddr":"192.168.1.20",)"
            R"("selectionReason":"selected preferred IPv4 LAN candidate","candidatesV4":[{"interfaceName":"eth0",)"
            R"("ip":"192.168.1.20","family":"v4","score":108,"reason":"iface_up,iface_running,)"
            R"(ethernet_preferred,private_v4"}],"candidatesV6":[]})");
}

TEST(GlobalAdvertiseAddresses, OrderAndFilters) {
  std::vector<NetworkInterface> list = {
      Iface("lo", {{"127.0.0.1", 8}, {"::1", 128}}, true, true, true),
      Iface("eth0", {{"192.168.1.20", 24}, {"fe80::1", 64}, {"2001:db8::20", 64}, {"fd00::1", 64}}),
      Iface("eth1", {{"10.0.0.2", 8}, {"192.168.1.20", 24}, {"169.254.1.1", 16}, {"::ffff:10.9.9.9", 96}}),
      Iface("down0", {{"172.16.0.1", 12}}, false),
  };
  // The IPv6 address leads although it is listed after an IPv4 one, the repeated address keeps its
  // first place, and the mapped entry comes out as plain IPv4.
  EXPECT_EQ(GlobalAdvertiseAddressesFrom(list),
            (std::vector<std::string>{"2001:db8::20", "192.168.1.20", "10.0.0.2", "10.9.9.9"}));
  EXPECT_TRUE(HasGlobalIPv6From({"2001:db8::20"}));
  // The mapped address parses as IPv4, so its colons do not make it count as IPv6.
  EXPECT_FALSE(HasGlobalIPv6From({"fd00::1", "fe80::1", "192.168.1.1", "::ffff:1.2.3.4"}));
}

TEST(PickBestPeerAddress, Table) {
  // The link-local entry comes first to show that position alone does not win; it is skipped
  // whichever way the host flag is set.
  std::vector<std::string> peer = {"fe80::1", "2001:db8::5", "192.168.1.9"};
  EXPECT_EQ(PickBestPeerAddressFrom(peer, "fb", true), "2001:db8::5");
  EXPECT_EQ(PickBestPeerAddressFrom(peer, "fb", false), "192.168.1.9");
  EXPECT_EQ(PickBestPeerAddressFrom({}, "fb", true), "fb");
  // None of these qualifies: text with a zone does not parse, nor does the plain word, and the
  // last one is unique-local.
  EXPECT_EQ(PickBestPeerAddressFrom({"fe80::1%eth0", "nonsense", "fd00::1"}, "fb", true), "fb");
  // Entries are returned as written.
  EXPECT_EQ(PickBestPeerAddressFrom({"::ffff:10.0.0.1"}, "fb", false), "::ffff:10.0.0.1");
  // An empty list returns before the interfaces are enumerated, so even this platform-backed call
  // gives the same result everywhere.
  EXPECT_EQ(PickBestPeerAddress({}, "10.1.1.1"), "10.1.1.1");
}

TEST(AddressClasses, Table) {
  // The values sit at the edges of the ranges: 172.31 is the last private block after 172.16, and
  // 172.32 is just outside.
  EXPECT_TRUE(IsPrivateIPv4("10.1.2.3"));
  EXPECT_TRUE(IsPrivateIPv4("172.31.255.1"));
  EXPECT_FALSE(IsPrivateIPv4("172.32.0.1"));
  EXPECT_TRUE(IsPrivateIPv4("192.168.0.1"));
  EXPECT_TRUE(IsPrivateIPv4("::ffff:192.168.0.1"));
  EXPECT_FALSE(IsPrivateIPv4("fd00::1"));
  EXPECT_FALSE(IsPrivateIPv4("not an ip"));
  EXPECT_TRUE(isCarrierGradeNAT("100.64.0.1"));
  // Second bytes from 64 to 127 belong to the range, so 127 is the last accepted and 128 the first
  // refused.
  EXPECT_TRUE(isCarrierGradeNAT("100.127.255.255"));
  EXPECT_FALSE(isCarrierGradeNAT("100.128.0.1"));
  auto bcast = ParseIP("255.255.255.255");
  ASSERT_TRUE(bcast);
  // Broadcast is neither multicast nor link-local, so the explicit check in IsGlobalUnicast is
  // what rejects it.
  EXPECT_FALSE(IsGlobalUnicast(*bcast));
  EXPECT_FALSE(ParseIP("fe80::1%eth0"));
}

TEST(SourceGroup, Table) {
  // The two fd00:231 addresses differ only after the first 64 bits and must share a group, while
  // 2001:db8:1:2 and 2001:db8:1:3 differ within them and must not. Zoned and empty text do not
  // parse and come back unchanged.
  const struct {
    const char* ip;
    const char* group;
  } cases[] = {
      {"10.0.0.7", "10.0.0.7"},
      {"::ffff:10.0.0.7", "10.0.0.7"},
      {"fd00:231::10", "fd00:231:0:0::/64"},
      {"fd00:231::ffff:1:2:3", "fd00:231:0:0::/64"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceGroup(c.ip), c.group) << c.ip;
}

}  // namespace
}  // namespace drovel::netaddr
