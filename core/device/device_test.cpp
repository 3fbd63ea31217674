#include "device/device.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "common/files.h"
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

TEST(DeviceName, SourcesInOrder) {
  const char* vars[] = {"DROVEL_DEVICE_NAME", "COMPUTERNAME", "HOSTNAME", "DEVICE_NAME"};
  std::map<std::string, std::optional<std::string>> saved;
  using common::os::SetEnv;
  for (const char* v : vars) {
    saved[v] = common::os::GetEnv(v);
    (void)common::os::UnsetEnv(v);
  }
  EXPECT_EQ(ResolveDeviceName("Drovel"), "Drovel");
  EXPECT_FALSE(ResolveDeviceName("").empty());  // the host name
  (void)SetEnv("DEVICE_NAME", "dev");
  EXPECT_EQ(ResolveDeviceName("Drovel"), "dev");
  (void)SetEnv("HOSTNAME", "host");
  EXPECT_EQ(ResolveDeviceName("Drovel"), "host");
  (void)SetEnv("COMPUTERNAME", "PC");
  EXPECT_EQ(ResolveDeviceName("Drovel"), "PC");
  (void)SetEnv("DROVEL_DEVICE_NAME", "   ");
  EXPECT_EQ(ResolveDeviceName("Drovel"), "   ");
  for (auto& [name, old] : saved) {
    if (old) {
      (void)SetEnv(name, *old);
    } else {
      (void)common::os::UnsetEnv(name);
    }
  }
}

}  // namespace
}  // namespace drovel::device
