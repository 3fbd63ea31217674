/*
 * Checks discovery from its wire format up to the Service object. Announcements and status records
 * are compared as exact JSON text, which pins key order, omitted keys and error wording. The
 * goodbye table is driven with made-up clock times, so its window is tested without sleeping. The
 * Service tests never call Start; they cover what must work on an idle object, such as peer lists,
 * diagnostics, one-off probes and repeated stops.
 */
#include "discovery/discovery.h"

#include <gtest/gtest.h>

#include "common/testing.h"

namespace drovel::discovery {
namespace {

// With nothing set, addresses, probe, nonce and goodbye vanish from the text, but capabilities
// stays as null. The second half sets the optional keys and checks where they land.
TEST(Announcement, EncodesInDeclaredOrderAndOmitsEmptyFlags) {
  Announcement a;
  a.deviceId = "id1";
  a.deviceName = "Desk";
  a.ip = "10.0.0.2";
  a.port = 53317;
  a.connectCode = "ABCDEF";
  a.protocolVersion = "1.0";
  a.platform = "linux";
  a.timestamp = 1700000000000;
  EXPECT_EQ(EncodeAnnouncement(a),
            R"({"deviceId":"id1","deviceName":"Desk","ip":"10.0.0.2","port":53317,"connectCode":"ABCDEF",)"
            R"("protocolVersion":"1.0","platform":"linux","capabilities":null,"timestamp":1700000000000})");
  a.addresses = {"10.0.0.2", "2001:db8::2"};
  a.probe = true;
  a.nonce = "1-2";
  a.goodbye = true;
  std::string enc = EncodeAnnouncement(a);
  EXPECT_NE(enc.find(R"("ip":"10.0.0.2","addresses":["10.0.0.2","2001:db8::2"],"port")"), std::string::npos);
  EXPECT_NE(enc.find(R"("timestamp":1700000000000,"probe":true,"nonce":"1-2","goodbye":true})"), std::string::npos);

  auto back = DecodeAnnouncement(enc);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->deviceId, "id1");
  EXPECT_EQ(back->addresses, a.addresses);
  EXPECT_EQ(back->port, 53317);
  // The null written for capabilities comes back as no value, which is distinct from an empty
  // list.
  EXPECT_FALSE(back->capabilities.has_value());
  EXPECT_TRUE(back->probe && back->goodbye);
  EXPECT_EQ(back->nonce, "1-2");
}

// Keys match regardless of case, unknown ones are skipped and missing ones keep their defaults. A
// successful decode therefore does not mean that deviceId is set.
TEST(Announcement, DecodesLenientKeys) {
  auto a = DecodeAnnouncement(R"({"DEVICEID":"x","Port":7,"unknown":[1,2],"capabilities":["a"]})");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->deviceId, "x");
  EXPECT_EQ(a->port, 7);
  ASSERT_TRUE(a->capabilities.has_value());
  EXPECT_EQ(*a->capabilities, std::vector<std::string>{"a"});
  auto empty = DecodeAnnouncement("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->deviceId, "");
  EXPECT_EQ(empty->port, 0);
}

TEST(Announcement, EveryKeyBothWays) {
  // The sample gives every key a non-empty value, since an empty optional one would be left out on
  // encoding and could not survive the round trip through the lambda.
  testsupport::ExpectJsonRecordRules(
      "Announcement",
      R"({"deviceId":"id1","deviceName":"Desk","ip":"10.0.0.2","addresses":["10.0.0.2","2001:db8::2"],)"
      R"("port":53317,"connectCode":"ABCDEF","protocolVersion":"1.0","platform":"linux","capabilities":["tls"],)"
      R"("timestamp":1700000000000,"probe":true,"nonce":"1-2","goodbye":true})",
      [](const common::Json& j) -> common::Result<common::Json> {
        auto a = DecodeAnnouncement(common::EncodeJson(j));
        if (!a.ok()) return a.error();
        return common::ParseJson(EncodeAnnouncement(*a));
      });
  auto bad = DecodeAnnouncement(R"({"port":1.5})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal number 1.5 into field Announcement.port of type int64");
}

TEST(StrategyStatus, KeysInOrderAndEmptyTextsLeftOut) {
  StrategyStatus s;
  // An unset time is still written, as year 1, while empty texts are dropped.
  EXPECT_EQ(common::EncodeJson(s.ToJson()),
            R"({"bound":false,"lastSendAt":"0001-01-01T00:00:00Z","lastRecvAt":"0001-01-01T00:00:00Z"})");
  s.bound = true;
  s.lastError = "bind: in use";
  s.lastSendAt = common::Time::FromUnixMilli(1700000000000);
  // 500 ms past the whole second prints as ".5Z": trailing zeros of the fraction are cut.
  s.lastRecvAt = common::Time::FromUnixMilli(1700000000500);
  s.lastRecvInterface = "eth0";
  s.lastSendError = "sendto: unreachable";
  EXPECT_EQ(common::EncodeJson(s.ToJson()),
            R"({"bound":true,"lastError":"bind: in use","lastSendAt":"2023-11-14T22:13:20Z",)"
            R"("lastRecvAt":"2023-11-14T22:13:20.5Z","lastRecvInterface":"eth0","lastSendError":"sendto: unreachable"})");
}

TEST(Announcement, RejectsBadDatagrams) {
  // Well-formed JSON that is 15 bytes over kMaxDatagram (13 before the letters, 2 after), so only
  // the size limit can refuse it.
  std::string huge = R"({"deviceId":")" + std::string(kMaxDatagram, 'a') + R"("})";
  // Unclosed brackets, one level per byte: a parser that recursed without a depth limit could
  // exhaust its stack here.
  std::string deep(kMaxDatagram, '[');
  // Covers top-level values other than an object, wrong types that must not be converted (the text
  // "53317" for a port, 1 for a flag), trailing data and a cut-off object.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      "null",
      "42",
      R"("text")",
      R"({"port":"53317"})",
      R"({"port":1.5})",
      R"({"port":true})",
      R"({"deviceId":5})",
      R"({"addresses":"10.0.0.1"})",
      R"({"addresses":[1]})",
      R"({"capabilities":{}})",
      R"({"probe":"true"})",
      R"({"goodbye":1})",
      R"({"timestamp":"now"})",
      R"({"deviceId":"a"} {"deviceId":"b"})",
      R"({"deviceId":"a")",
      huge,
      deep,
  };
  for (const auto& c : cases) {
    auto r = DecodeAnnouncement(c);
    EXPECT_FALSE(r.ok()) << c.substr(0, 60);
  }
}

TEST(Goodbyes, DropOnlyEarlierCopiesOfTheSameSenderForAWhile) {
  Goodbyes g;
  const auto t0 = Goodbyes::Clock::time_point{} + std::chrono::hours(1);
  g.Note("dev-b", "10.0.0.2", 5000, t0);
  const auto soon = t0 + std::chrono::milliseconds(300);
  struct Case {
    const char* id;
    const char* from;
    int64_t timestamp;
    Goodbyes::Clock::time_point at;
    bool late;
  } cases[] = {
      {"dev-b", "10.0.0.2", 4990, soon, true},    // the cycle before the goodbye
      {"dev-b", "10.0.0.2", 5000, soon, true},    // written in the same millisecond
      {"dev-b", "10.0.0.2", 5001, soon, false},   // restarted: a later clock
      {"dev-b", "10.0.0.9", 4990, soon, false},   // another sender naming it
      {"dev-c", "10.0.0.2", 4990, soon, false},   // another device
      {"dev-b", "10.0.0.2", 4990, t0 + Goodbyes::kWindow + std::chrono::milliseconds(1), false},  // clock stepped back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(g.IsLateCopy(c.id, c.from, c.timestamp, c.at), c.late) << c.id << " " << c.from << " " << c.timestamp;
  }
  // A flood of goodbyes keeps a bounded table; the newest stay.
  const size_t n = 2 * Goodbyes::kMaxKept;
  // The 512 notes lie a microsecond apart, well inside the window, so none expires and only the
  // size cap of 256 removes any. flood-256 to flood-511 remain.
  for (size_t i = 0; i < n; i++) g.Note("flood-" + std::to_string(i), "10.0.0.7", 1, soon + std::chrono::microseconds(i));
  const auto end = soon + std::chrono::microseconds(n);
  EXPECT_TRUE(g.IsLateCopy("flood-" + std::to_string(n - 1), "10.0.0.7", 1, end));
  EXPECT_FALSE(g.IsLateCopy("flood-0", "10.0.0.7", 1, end));
}

// A port is cut off after a single colon or a closing bracket; bare IPv6 text keeps all its
// colons.
TEST(ProbeTargets, Normalise) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" 10.0.0.5:53317 ", "10.0.0.5"}, {"[fe80::1]", "fe80::1"}, {"[fe80::1]:9", "fe80::1"},
      {"fe80::1", "fe80::1"},           {"host.lan", "host.lan"}, {"host.lan:80", "host.lan"},
      {"  ", ""},                       {"[ 10.0.0.1 ]", "10.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeProbeTarget(c.in), c.want) << c.in;
  EXPECT_EQ(normalizeProbeTargets({"10.0.0.5:53317", "[fe80::1]", "10.0.0.5", " "}),
            (std::vector<std::string>{"10.0.0.5", "fe80::1"}));
}

// The value is compared as it stands, with no trimming and no general case folding.
TEST(MDNSSwitch, OnlyExactWordsDisable) {
  for (const char* v : {"1", "true", "TRUE"}) EXPECT_TRUE(MDNSDisabledValue(v)) << v;
  for (const char* v : {"True", "yes", "0", "", " 1", "true "}) EXPECT_FALSE(MDNSDisabledValue(v)) << v;
}


TEST(Service, TargetListsAndFreshDiagnostics) {
  auto svc = NewService(logger::Logger(), Announcement{}, 1, "255.255.255.255", std::chrono::seconds(3));
  Diagnostics d = svc->GetDiagnostics();
  ASSERT_EQ(d.strategies.size(), 3u);
  // All three paths have an entry before Start, so a reader of the diagnostics can rely on the
  // keys.
  for (const char* p : {kPathKnownPeers, kPathManual, kPathMDNS}) {
    ASSERT_TRUE(d.strategies.count(p)) << p;
    EXPECT_FALSE(d.strategies[p].bound);
    EXPECT_EQ(d.strategies[p].lastError, "");
  }
  EXPECT_TRUE(d.ToJson()["selectedListenAddrs"].is_null());

  svc->SetKnownPeers({"10.0.0.5:53317", "[fe80::1]", "10.0.0.5"});
  EXPECT_EQ(svc->KnownPeers(), (std::vector<std::string>{"10.0.0.5", "fe80::1"}));
  svc->AddKnownPeer("10.0.0.5:53317");
  svc->AddKnownPeer("10.0.0.5:53317");
  EXPECT_EQ(svc->KnownPeers().size(), 3u);

  // Manual targets are probed once (to loopback here) and the list empties.
  EXPECT_TRUE(svc->ProbeTargets({"127.0.0.1", "127.0.0.1:9"}).ok());
  EXPECT_TRUE(svc->ManualPeers().empty());
  d = svc->GetDiagnostics();
  // Sending is recorded although the path was never bound, because a manual probe needs no started
  // service.
  EXPECT_FALSE(d.strategies[kPathManual].lastSendAt.IsZero());
  EXPECT_FALSE(d.strategies[kPathManual].bound);
  // A blank list with nothing pending is no error and sends nothing.
  EXPECT_TRUE(svc->ProbeTargets({" "}).ok());

  svc->SetAnnouncementDeviceName("  Desk  ");
  EXPECT_EQ(svc->AnnouncementDeviceName(), "Desk");
  svc->Stop();  // not started: nothing happens
  svc->Stop();
}

// Each call is allowed 20 s, so even one that waited for a reply would break the 10 s bound.
// Unlike ProbeTargets, a host name or an address with a port is refused.
TEST(Service, ProbeUnicastRejectsNonAddressesAtOnce) {
  auto svc = NewService(logger::Logger(), Announcement{}, 1, "255.255.255.255", std::chrono::seconds(3));
  auto t0 = std::chrono::steady_clock::now();
  for (const char* ip : {"", "   ", "localhost", "10.0.0.1:53318"}) {
    EXPECT_FALSE(svc->ProbeUnicast(ip, std::chrono::seconds(20))) << ip;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
}  // namespace drovel::discovery
