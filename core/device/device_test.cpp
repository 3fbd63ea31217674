#include "device/device.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "common/files.h"
#include "common/platform.h"
#include "common/testing.h"
#include "common/sys_os.h"
#include "common/sys_testing.h"

namespace drovel::device {
namespace {

using common::Time;
using namespace std::chrono_literals;

Device Peer(const std::string& id, const std::string& ip, int64_t port = 53317) {
  Device d;
  d.deviceId = id;
  d.deviceName = "peer-" + id;
  d.ip = ip;
  d.port = port;
  return d;
}

TEST(Registry, AnnouncementReplacesTrustedPlaceholder) {
  for (const std::string ip : {"192.168.1.9", "2001:db8::5"}) {
    Registry r;
    r.TrustDevice(Peer(ScanPlaceholderID(ip, 53317), ip));
    const auto placeholder = r.Get(ScanPlaceholderID(ip, 53317));
    ASSERT_TRUE(placeholder) << ip;
    r.AddOrUpdate(Peer("X", ip));
    EXPECT_FALSE(r.Get(ScanPlaceholderID(ip, 53317))) << ip;
    auto x = r.Get("X");
    ASSERT_TRUE(x);
    EXPECT_TRUE(x->trusted);
    EXPECT_TRUE(x->trustedAt.Equal(placeholder->trustedAt));
    EXPECT_EQ(x->status, kStatusOnline);
  }
  EXPECT_EQ(ScanPlaceholderID("2001:db8::5", 53317), "scan:[2001:db8::5]:53317");
}

TEST(Registry, UpdateWithoutIdLandsOnKnownDevice) {
  Registry r;
  Device x = Peer("X", "10.0.0.2");
  x.lastTransferAt = Time::Now();
  r.AddOrUpdate(x);
  r.AddOrUpdate(Peer("", "10.0.0.2"));
  auto list = r.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].deviceId, "");
  EXPECT_EQ(list[0].deviceName, "peer-");
  // Only trust survives a replacement.
  EXPECT_TRUE(list[0].lastTransferAt.IsZero());
  EXPECT_TRUE(r.Get("X"));
}

TEST(Registry, OfflineTransitions) {
  Registry r;
  r.AddOrUpdate(Peer("U", "10.0.0.3"));
  r.AddOrUpdate(Peer("T", "10.0.0.4"));
  r.TrustDevice(Peer("T", "10.0.0.4"));
  ASSERT_EQ(r.ListAlive(15s).size(), 2u);

  r.MarkOffline("  ", "10.0.0.3", 53317);  // blank id: found by address
  auto u = r.Get("U");
  EXPECT_EQ(u->status, kStatusOffline);
  EXPECT_EQ(u->lastSeenAt.Unix(), 0);
  EXPECT_EQ(r.ListAlive(15s).size(), 1u);

  const Time t_seen = r.Get("T")->lastSeenAt;
  r.MarkAllOffline();
  auto t = r.Get("T");
  EXPECT_EQ(t->status, kStatusOffline);
  EXPECT_TRUE(t->lastSeenAt.Equal(t_seen));
  auto listed = r.ListAliveOrTrusted(15s);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].deviceId, "T");

  r.AddOrUpdate(Peer("T", "10.0.0.4"));
  r.UntrustDevice("T");  // online: stays, untrusted
  EXPECT_FALSE(r.Get("T")->trusted);
  EXPECT_TRUE(r.Get("T")->trustedAt.IsZero());
  r.UntrustDevice("U");  // offline: forgotten
  EXPECT_FALSE(r.Get("U"));
}

TEST(Registry, StaleAndCutoff) {
  Registry r;
  Device old = Peer("old", "10.0.0.5");
  old.lastSeenAt = Time::Now().Add(-1h);
  r.AddOrUpdate(old);
  Device trusted_old = Peer("told", "10.0.0.6");
  trusted_old.lastSeenAt = Time::Now().Add(-1h);
  r.AddOrUpdate(trusted_old);
  r.TrustDevice(Peer("told", "10.0.0.6"));
  r.AddOrUpdate(Peer("new", "10.0.0.7"));
  r.MarkOfflineStale(15s);
  EXPECT_EQ(r.Get("old")->status, kStatusOffline);
  EXPECT_EQ(r.Get("told")->status, kStatusOnline);
  EXPECT_EQ(r.Get("new")->status, kStatusOnline);
  auto list = r.List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].deviceId, "new");
}

TEST(Registry, MarkTransferSuccessIgnoresCase) {
  Registry r;
  r.AddOrUpdate(Peer("A", "fe80::abcd"));
  r.MarkTransferSuccess("FE80::ABCD");
  auto a = r.Get("A");
  EXPECT_TRUE(a->directReachable);
  EXPECT_FALSE(a->lastTransferAt.IsZero());
  EXPECT_TRUE(a->lastTransferAt.Equal(a->lastSeenAt));
}

// Who a send to an address means: the ids listed there, placeholders and
// devices without an id left out, the address compared as the registry does.
TEST(Registry, IDsAtAnAddress) {
  Registry r;
  r.AddOrUpdate(Peer("A", "10.0.0.2"));
  r.AddOrUpdate(Peer("B", "10.0.0.2", 53400));
  r.AddOrUpdate(Peer("C", "fe80::abcd"));
  r.AddOrUpdate(Peer("", "10.0.0.9"));
  r.TrustDevice(Peer(ScanPlaceholderID("10.0.0.8", 53317), "10.0.0.8"));
  struct Case {
    std::string ip;
    int64_t port;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"10.0.0.2", 53317, {"A"}},          {"10.0.0.2", 53400, {"B"}}, {"[FE80::ABCD]", 53317, {"C"}},
      {"::ffff:10.0.0.2", 53317, {"A"}},   {"10.0.0.9", 53317, {}},    {"10.0.0.8", 53317, {}},
      {"10.0.0.3", 53317, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(r.IDsAt(c.ip, c.port), c.want) << c.ip << " " << c.port;
}

class StoreTest : public ::testing::Test {
 protected:
  common::testing::ScratchDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(StoreTest, RoundTripKeepsEveryField) {
  Registry r;
  Device d = Peer("abc", "192.168.1.9");
  d.capabilities = std::vector<std::string>{"tls", "hash"};
  d.discoverySource = "broadcastIPv4";
  d.addressFamily = "v4";
  d.lastSeenAt = Time::FromUnix(1700000000, 120000000, 7200);
  r.AddOrUpdate(d);
  r.TrustDevice(Peer("abc", "192.168.1.9"));
  r.AddOrUpdate(Peer("", "10.1.2.3", 4000));
  const std::string path = dir_ + "/sub/devices.json";
  ASSERT_TRUE(r.SaveToFile(path).ok());
  EXPECT_FALSE(common::PathExists(path + ".tmp"));

  Registry loaded;
  ASSERT_TRUE(loaded.LoadFromFile(path).ok());
  EXPECT_EQ(Registry::Encode(loaded.List()), common::ReadFile(path).value());
  auto abc = loaded.Get("abc");
  ASSERT_TRUE(abc);
  EXPECT_TRUE(abc->trusted);
  EXPECT_EQ(abc->lastSeenAt.Format(), "2023-11-15T00:13:20.12+02:00");
  EXPECT_TRUE(loaded.Get("10.1.2.3:4000"));
  // The address index is rebuilt: an id-less update finds "abc".
  loaded.AddOrUpdate(Peer("", "192.168.1.9"));
  EXPECT_EQ(loaded.List().size(), 2u);
}

TEST_F(StoreTest, EncodedForm) {
  Device d = Peer("", "10.0.0.1", 1);
  d.lastSeenAt = Time::FromUnix(0, 0, 0);
  d.status = kStatusOnline;
  EXPECT_EQ(common::EncodeJson(d.ToJson()),
            R"({"deviceId":"","deviceName":"peer-","ip":"10.0.0.1","port":1,"connectCode":"",)"
            R"("platform":"","protocolVersion":"","capabilities":null,)"
            R"("lastSeenAt":"1970-01-01T00:00:00Z","directReachable":false,)"
            R"("lastHandshakeAt":"0001-01-01T00:00:00Z","lastTransferAt":"0001-01-01T00:00:00Z",)"
            R"("status":"online","trustedAt":"0001-01-01T00:00:00Z"})");
  Registry empty;
  ASSERT_TRUE(empty.SaveToFile(dir_ + "/empty.json").ok());
  EXPECT_EQ(common::ReadFile(dir_ + "/empty.json").value(), "[]");
}

TEST(DeviceJson, EveryKeyBothWays) {
  testsupport::ExpectJsonRecordRules(
      "Device",
      R"({"deviceId":"d1","deviceName":"Desk","ip":"fe80::1","port":53317,"connectCode":"ABCDEF",)"
      R"("platform":"linux","protocolVersion":"1.0","capabilities":["tls","hash"],)"
      R"("lastSeenAt":"2024-05-01T10:00:00.5+02:00","discoverySource":"mdns","addressFamily":"v6",)"
      R"("directReachable":true,"lastHandshakeAt":"2024-05-01T10:00:00Z","lastTransferAt":"2024-05-01T10:00:01Z",)"
      R"("status":"online","trusted":true,"trustedAt":"2024-05-01T09:00:00Z"})",
      testsupport::RoundTripVia(&Device::FromJson));
  auto bad_time = Device::FromJson(common::Json::parse(R"({"trustedAt":"soon"})"));
  ASSERT_FALSE(bad_time.ok());
  EXPECT_EQ(bad_time.error().message(), R"(parsing time "soon" as RFC 3339: invalid time)");
}

TEST_F(StoreTest, LoadFailuresKeepTheRegistry) {
  Registry r;
  r.AddOrUpdate(Peer("keep", "10.0.0.9"));
  EXPECT_TRUE(r.LoadFromFile(dir_ + "/missing.json").ok());
  EXPECT_EQ(r.List().size(), 1u);
  struct Case { const char* content; };
  for (const char* bad : {R"({"deviceId":"x"})", "[{\"port\":\"1\"}]", "[1]", "not json", "[{}"}) {
    ASSERT_TRUE(common::WriteFile(dir_ + "/bad.json", bad).ok());
    EXPECT_FALSE(r.LoadFromFile(dir_ + "/bad.json").ok()) << bad;
    EXPECT_EQ(r.List().size(), 1u) << bad;
  }
  ASSERT_TRUE(common::WriteFile(dir_ + "/null.json", "null").ok());
  EXPECT_TRUE(r.LoadFromFile(dir_ + "/null.json").ok());
  EXPECT_TRUE(r.List().empty());
}

TEST_F(StoreTest, StaleOnlineRecordGoesOfflineOnFirstCleanerTick) {
  const std::string path = dir_ + "/devices.json";
  const std::string yesterday = Time::Now().Add(-24h).Format();
  ASSERT_TRUE(common::WriteFile(path, "[{\"deviceId\":\"y\",\"ip\":\"10.0.0.1\",\"port\":53317,"
                                      "\"status\":\"online\",\"lastSeenAt\":\"" +
                                          yesterday + "\"}]")
                  .ok());
  Registry r;
  ASSERT_TRUE(r.LoadFromFile(path).ok());
  EXPECT_EQ(r.Get("y")->status, kStatusOnline);
  EXPECT_TRUE(r.ListAlive(15s).empty());
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  std::thread cleaner([&, c = ctx] { r.RunCleaner(c, 15s, 20ms); });
  EXPECT_TRUE(testsupport::Eventually([&] { return r.Get("y")->status == kStatusOffline; }));
  cancel();
  cleaner.join();
}

TEST_F(StoreTest, SaveInWorkingDirectory) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  Registry r;
  EXPECT_TRUE(r.SaveToFile("devices.json").ok());
  std::filesystem::current_path(old);
  EXPECT_TRUE(common::PathExists(dir_ + "/devices.json"));
}

// Each source in its place. The computer's own name comes first after the
// daemon's own variable: "COMPUTERNAME" on Windows, and elsewhere the host
// name, since a daemon that a program started has no shell's HOSTNAME (it
// would otherwise be called "Drovel" on every Linux computer). The
// variables keep their order after it.
TEST(DeviceName, SourcesInOrder) {
  const char* vars[] = {"DROVEL_DEVICE_NAME", "COMPUTERNAME", "HOSTNAME", "DEVICE_NAME"};
  std::map<std::string, std::optional<std::string>> saved;
  using common::os::SetEnv;
  for (const char* v : vars) {
    saved[v] = common::os::GetEnv(v);
    (void)common::os::UnsetEnv(v);
  }
  const bool windows = std::string(common::platform::Name()) == "windows";
  const std::string host = common::platform::HostName().value_or("");
  if (!windows) {
    ASSERT_FALSE(host.empty()) << "this test needs a host name";
  }
  EXPECT_FALSE(ResolveDeviceName("").empty());  // the host name at the latest
  struct Step {
    const char* var;  // set before the step (nullptr: nothing)
    const char* value;
    std::string windows, other;  // the name on Windows and elsewhere
  };
  const std::vector<Step> steps = {
      {nullptr, nullptr, "Drovel", host},
      {"DEVICE_NAME", "dev", "dev", host},
      {"HOSTNAME", "host", "host", host},
      {"COMPUTERNAME", "PC", "PC", host},
      {"DROVEL_DEVICE_NAME", "   ", "   ", "   "},
  };
  for (const auto& st : steps) {
    if (st.var != nullptr) (void)SetEnv(st.var, st.value);
    EXPECT_EQ(ResolveDeviceName("Drovel"), windows ? st.windows : st.other) << (st.var ? st.var : "nothing set");
  }
  for (auto& [name, old] : saved) {
    if (old) {
      (void)SetEnv(name, *old);
    } else {
      (void)common::os::UnsetEnv(name);
    }
  }
}

// The registry stays at its cap whatever is announced; room is made from
// untrusted devices, offline ones first, then the one seen longest ago, but
// an announcement never pushes out a device seen within the time to live.
TEST(Registry, CapEvictsOfflineUntrustedFirst) {
  Registry r(4);
  Device trusted = Peer("T", "10.0.0.1");
  r.TrustDevice(trusted);
  Device old_online = Peer("old", "10.0.0.2");
  old_online.lastSeenAt = Time::Now().Add(-10min);
  r.AddOrUpdate(old_online);
  r.AddOrUpdate(Peer("new", "10.0.0.3"));
  r.AddOrUpdate(Peer("gone", "10.0.0.4"));
  r.MarkOffline("gone", "", 0);
  ASSERT_EQ(r.Size(), 4u);

  struct Step {
    std::string add;
    std::string evicted;  // "" = nothing (the registry had room or the add was dropped)
  };
  const std::vector<Step> steps = {
      {"a1", "gone"},  // offline before online, although seen more recently than "old"
      {"a2", "old"},   // then the one seen longest ago (beyond the time to live)
      {"a3", ""},      // everyone else is alive: the newcomer is dropped
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.add);
    if (!st.evicted.empty()) {
      EXPECT_TRUE(r.Get(st.evicted));
    }
    EXPECT_EQ(r.AddOrUpdateAnnounced(Peer(st.add, "10.0.1." + st.add.substr(1))),
              st.evicted.empty() ? Registry::Announced::kDropped : Registry::Announced::kStored);
    if (!st.evicted.empty()) {
      EXPECT_FALSE(r.Get(st.evicted));
    }
    EXPECT_EQ(r.Get(st.add).has_value(), !st.evicted.empty());
    EXPECT_EQ(r.Size(), 4u);
    EXPECT_TRUE(r.Get("T"));  // never the trusted one
    EXPECT_TRUE(r.Get("new"));
  }
  // An update of a listed device needs no room.
  EXPECT_EQ(r.AddOrUpdateAnnounced(Peer("a2", "10.0.1.2")), Registry::Announced::kStored);
  // A device that completed a handshake may push out the one seen longest ago.
  r.AddOrUpdate(Peer("a3", "10.0.1.3"));
  EXPECT_TRUE(r.Get("a3"));
  EXPECT_FALSE(r.Get("new"));
  EXPECT_TRUE(r.Get("a1") && r.Get("a2") && r.Get("T"));

  // Full of trusted devices: an untrusted newcomer is dropped, trust still
  // gets in.
  Registry full(2);
  full.TrustDevice(Peer("T1", "10.0.0.1"));
  full.TrustDevice(Peer("T2", "10.0.0.2"));
  EXPECT_EQ(full.AddOrUpdateAnnounced(Peer("U", "10.0.0.3")), Registry::Announced::kDropped);
  EXPECT_FALSE(full.Get("U"));
  full.TrustDevice(Peer("T3", "10.0.0.3"));
  EXPECT_EQ(full.Size(), 3u);
}

TEST(Registry, CapHoldsUnderAFloodAndOnLoad) {
  // The real device is seen before every made-up one, and long enough
  // within the time to live that the flood, however slow the machine,
  // ends before it expires.
  Registry r(64, 60s);
  r.TrustDevice(Peer("T", "10.0.0.1"));
  Device real = Peer("real", "10.9.9.9");
  real.lastSeenAt = Time::Now().Add(-14s);
  r.AddOrUpdateAnnounced(real);
  for (int i = 0; i < 20000; ++i) {
    // Made-up ids from made-up addresses: neither the devices nor the
    // address index may grow with them, and the real device, seen within
    // the time to live, stays.
    r.AddOrUpdateAnnounced(Peer("id-" + std::to_string(i), "10." + std::to_string(i / 65536 % 256) + "." +
                                                                  std::to_string(i / 256 % 256) + "." +
                                                                  std::to_string(i % 256)));
    ASSERT_LE(r.Size(), 64u);
  }
  EXPECT_TRUE(r.Get("T"));
  EXPECT_TRUE(r.Get("real"));
  EXPECT_TRUE(r.Get("id-61"));
  EXPECT_FALSE(r.Get("id-62"));
  EXPECT_FALSE(r.Get("id-19999"));

  // A file with more than the cap keeps the trusted and the newest.
  std::vector<Device> many;
  for (int i = 0; i < 100; ++i) {
    Device d = Peer("f" + std::to_string(i), "10.1.0." + std::to_string(i));
    d.status = kStatusOnline;
    d.lastSeenAt = Time::FromUnix(1700000000 + i);
    d.trusted = i == 0;
    many.push_back(d);
  }
  common::testing::ScratchDir tmp;
  const std::string path = tmp.path() + "/devices.json";
  ASSERT_TRUE(common::WriteFile(path, Registry::Encode(many)).ok());
  Registry loaded(10);
  ASSERT_TRUE(loaded.LoadFromFile(path).ok());
  EXPECT_EQ(loaded.Size(), 10u);
  EXPECT_TRUE(loaded.Get("f0"));   // trusted, oldest of all
  EXPECT_TRUE(loaded.Get("f99"));  // newest
  EXPECT_FALSE(loaded.Get("f1"));
}

// An announcement can claim any address: a trusted device stays where it
// is until a handshake from the new address proves it; untrusted devices
// follow their announcements.
TEST(Registry, TrustedAddressMovesOnlyWhenConfirmed) {
  Registry r;
  r.TrustDevice(Peer("T", "10.0.0.1"));
  r.AddOrUpdate(Peer("T", "10.0.0.1"));
  r.AddOrUpdate(Peer("U", "10.0.0.5"));

  Device spoof = Peer("T", "10.0.0.66");
  spoof.deviceName = "evil";
  EXPECT_EQ(r.AddOrUpdateAnnounced(spoof), Registry::Announced::kHeld);
  EXPECT_EQ(r.Get("T")->ip, "10.0.0.1");
  EXPECT_EQ(r.Get("T")->deviceName, "peer-T");
  EXPECT_EQ(r.AddOrUpdateAnnounced(Peer("T", "10.0.0.1", 60000)), Registry::Announced::kHeld);  // another port too
  EXPECT_EQ(r.Get("T")->port, 53317);

  // A proof from another address than the held one does not apply it.
  Device moved = Peer("T", "10.0.0.7");
  moved.deviceName = "moved";
  EXPECT_EQ(r.AddOrUpdateAnnounced(moved), Registry::Announced::kHeld);
  EXPECT_FALSE(r.ConfirmAddress("U", "10.0.0.7"));  // untrusted: nothing to confirm
  EXPECT_FALSE(r.ConfirmAddress("T", "10.0.0.1"));  // already there
  EXPECT_TRUE(r.ConfirmAddress("T", "10.0.0.7"));
  auto t = *r.Get("T");
  EXPECT_EQ(t.ip, "10.0.0.7");
  EXPECT_EQ(t.deviceName, "moved");
  EXPECT_TRUE(t.trusted);
  // The same address announced again is an ordinary update.
  EXPECT_EQ(r.AddOrUpdateAnnounced(Peer("T", "10.0.0.7")), Registry::Announced::kStored);
  // Proven without an announcement (it dialled us): the address moves, the
  // port stays.
  EXPECT_TRUE(r.ConfirmAddress("T", "fe80::9"));
  EXPECT_EQ(r.Get("T")->ip, "fe80::9");
  EXPECT_EQ(r.Get("T")->port, 53317);

  EXPECT_EQ(r.AddOrUpdateAnnounced(Peer("U", "10.0.0.6")), Registry::Announced::kStored);
  EXPECT_EQ(r.Get("U")->ip, "10.0.0.6");
}

TEST(Registry, GoodbyeCountsOnlyFromTheCurrentAddress) {
  Registry r;
  r.TrustDevice(Peer("T", "10.0.0.1"));
  r.AddOrUpdate(Peer("T", "10.0.0.1"));
  r.AddOrUpdate(Peer("U", "fe80::5"));
  r.AddOrUpdate(Peer("", "10.0.0.9"));
  struct Case {
    std::string id, ip, sender;
    std::string key;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"T", "10.0.0.1", "10.0.0.66", "T", false},  // spoofed source
      {"T", "10.0.0.1", "", "T", false},           // unknown source
      {"U", "fe80::5", "10.0.0.66", "U", false},
      {"", "10.0.0.9", "10.0.0.66", AddressKey("10.0.0.9", 53317), false},
      {"T", "10.0.0.66", "10.0.0.1", "T", true},  // the announced ip does not matter
      {"U", "fe80::5", "FE80::5%eth0", "U", true},
      {"", "10.0.0.9", "::ffff:10.0.0.9", AddressKey("10.0.0.9", 53317), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " from " + c.sender);
    EXPECT_EQ(r.MarkOfflineFrom(c.id, c.ip, 53317, c.sender), c.counts);
    EXPECT_EQ(r.Get(c.key)->status, c.counts ? kStatusOffline : kStatusOnline);
  }
}

}  // namespace
}  // namespace drovel::device
