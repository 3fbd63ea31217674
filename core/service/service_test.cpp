// The core service object: construction, start order, persisted-session
// reconciliation, the device id file, SelfInfo, the registry callbacks and
// the session operations. No test here starts discovery: services that are
// started are built without it (discovery sockets open only in Start, so a
// service built with discovery but never started sends nothing). The full
// start with discovery runs between two network namespaces in
// service_netns_test.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "service/internals.h"
#include "service/service_testing.h"
#include "common/platform.h"
#include "common/env.h"
#include "common/files.h"
#include "common/sys_fs.h"
#include "common/sys_os.h"
#include "common/testing.h"
#include "connectcode/connectcode.h"

namespace drovel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadAll;
using testsupport::WriteAll;
using testsupport::Eventually;

#ifdef _WIN32
// Windows has no mode bits (a file reads back as 0644); the profile
// folder's access list keeps the application data private there.
constexpr unsigned kSecretFileMode = 0644;
#else
constexpr unsigned kSecretFileMode = 0600;
#endif

unsigned ModeOf(const std::string& path) {
  common::sysfs::Info st;
  (void)common::sysfs::Stat(path, st);
  return st.mode & 07777;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = (fs::temp_directory_path() / ("drovel-svc-" + std::to_string(rd()) + std::to_string(rd())))
                .string();
    fs::create_directories(root_);
    sink_ = std::make_shared<logger::MemorySink>();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A configuration whose files all live below <root>/<name>.
  config::Config Cfg(const std::string& name = "a") {
    return testing::ConfigUnder(root_, name);
  }

  // Builds a service; the transfer manager keeps its TLS files in
  // <root>/<name>/data.
  std::shared_ptr<Service> Build(config::Config c, bool with_discovery = false, const std::string& name = "a") {
    (void)common::os::SetEnv("DROVEL_APP_DATA_DIR", (root_ + "/" + name + "/data").c_str());
    ServiceOptions o;
    o.withoutDiscovery = !with_discovery;
    auto s = NewService(logger::Logger(sink_, logger::Level::kDebug), std::move(c), o);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  static discovery::DiscoveryEvent Announce(const std::string& id, const std::string& name, const std::string& ip,
                                            int64_t port = 53317) {
    discovery::DiscoveryEvent ev;
    ev.announcement.deviceId = id;
    ev.announcement.deviceName = name;
    ev.announcement.ip = ip;
    ev.announcement.port = port;
    ev.announcement.connectCode = "AB2CD3";
    ev.announcement.protocolVersion = "1.0";
    ev.announcement.platform = "windows";
    ev.announcement.capabilities = std::vector<std::string>{"tls"};
    ev.source = "broadcastIPv4";
    ev.family = "v4";
    ev.senderIp = ip;
    return ev;
  }

  std::string root_;
  std::shared_ptr<logger::MemorySink> sink_;
};

// ---------------------------------------------------------------------------
// Device id

TEST_F(ServiceTest, DeviceIdFileTable) {
  const std::regex hex32("^[0-9a-f]{32}$");
  struct Case {
    std::string name, configured;
    std::optional<std::string> file;  // content before; nullopt = absent
    std::string want;                  // "" = a new random id
    bool fileUntouched;
  };
  const std::vector<Case> cases = {
      {"configured wins, file neither read nor written", "  my-id \n", std::string("other"), "my-id", true},
      {"absent file gets a new id", "", std::nullopt, "", false},
      {"blank file is replaced", "", std::string(" \n\t "), "", false},
      {"existing content is the id, trimmed", "", std::string("  0123456789abcdef0123456789ABCDEF\n"),
       "0123456789abcdef0123456789ABCDEF", true},
      {"too short: moved aside, new id", "", std::string("0123abc"), "", false},
      {"not hexadecimal: moved aside, new id", "", std::string("0123456789abcdef0123456789abcdeg"), "", false},
      {"random bytes: moved aside, new id", "", std::string(4096, '\xa7') + std::string("\0\x01", 2), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root_ + "/" + std::to_string(&c - cases.data()) + "/sub/device_id";
    if (c.file) WriteAll(path, *c.file);
    auto id = resolveOrCreateDeviceID(c.configured, path, logger::Logger(sink_, logger::Level::kDebug));
    ASSERT_TRUE(id.ok()) << id.error().message();
    // Damaged content stays beside, under a ".corrupt-" name.
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
      if (e.path().filename().string().rfind("device_id.corrupt-", 0) == 0) aside.push_back(e.path().string());
    }
    const bool damaged = c.file && !common::TrimSpace(*c.file).empty() && c.want.empty();
    ASSERT_EQ(aside.size(), damaged ? 1u : 0u);
    if (damaged) {
      EXPECT_EQ(ReadAll(aside[0]), *c.file);
    }
    if (!c.want.empty()) {
      EXPECT_EQ(*id, c.want);
    } else {
      EXPECT_TRUE(std::regex_match(*id, hex32)) << *id;
    }
    if (c.fileUntouched) {
      if (c.file) EXPECT_EQ(ReadAll(path), *c.file);
      else EXPECT_FALSE(fs::exists(path));
    } else {
      EXPECT_EQ(ReadAll(path), *id);  // no line end
      EXPECT_EQ(ModeOf(path), kSecretFileMode);
      EXPECT_EQ(ModeOf(fs::path(path).parent_path().string()), 0755u);
      auto again = resolveOrCreateDeviceID("", path);  // a restart reads the same id
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*again, *id);
    }
  }

  // No path: a fresh id each time, nothing stored.
  auto a = resolveOrCreateDeviceID("", ""), b = resolveOrCreateDeviceID("", "");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(*a, hex32));
  EXPECT_NE(*a, *b);

  // A file that cannot be read for another reason than its absence stops
  // the start.
  const std::string dir_path = root_ + "/isdir/device_id";
  fs::create_directories(dir_path);
  EXPECT_FALSE(resolveOrCreateDeviceID("", dir_path).ok());
  config::Config c = Cfg("bad");
  c.deviceIdPath = dir_path;
  (void)common::os::SetEnv("DROVEL_APP_DATA_DIR", (root_ + "/bad").c_str());
  EXPECT_FALSE(NewService(logger::Logger(nullptr, logger::Level::kError), c, {true, {}, {}}).ok());
}

TEST_F(ServiceTest, IdentityIsStableAcrossRestartsAndSelfInfoKeys) {
  std::string first_id;
  {
    auto s = Build(Cfg(), /*with_discovery=*/true);
    ASSERT_TRUE(s);
    SelfInfo self = *s->GetSelfInfo();
    first_id = self.DeviceID;
    EXPECT_EQ(ReadAll(Cfg().deviceIdPath), first_id);
    EXPECT_EQ(ModeOf(Cfg().deviceIdPath), kSecretFileMode);
    EXPECT_EQ(self.Platform, "linux");
    EXPECT_EQ(self.Port, 0);
    EXPECT_EQ(self.ConnectCode, connectcode::EncodeAny(self.IP, self.Port).text);
    EXPECT_FALSE(self.DeviceName.empty());
    EXPECT_EQ(s->Transfer().SelfDeviceID(), first_id);

    // Capitalised keys, in this order, all present (even when empty).
    SelfInfo empty;
    std::vector<std::string> keys;
    const common::Json ej = empty.ToJson();
    for (auto& [k, v] : ej.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"DeviceID", "DeviceName", "Platform", "IP", "ConnectCode", "Port"}));
    EXPECT_EQ(common::EncodeJson(self.ToJson()),
              "{\"DeviceID\":\"" + self.DeviceID + "\",\"DeviceName\":" + common::Json(self.DeviceName).dump() +
                  ",\"Platform\":\"linux\",\"IP\":\"" + self.IP + "\",\"ConnectCode\":\"" + self.ConnectCode +
                  "\",\"Port\":0}");

    // The announcement template carries the transfer port and the identity.
    ASSERT_NE(s->Discovery(), nullptr);
    auto t = s->Discovery()->Template();
    EXPECT_EQ(t.deviceId, first_id);
    EXPECT_EQ(t.ip, self.IP);
    EXPECT_EQ(t.connectCode, self.ConnectCode);
    EXPECT_FALSE(s->Discovery()->Started());
  }
  auto again = Build(Cfg());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetSelfInfo()->DeviceID, first_id);
}

TEST_F(ServiceTest, BlankDeviceNameFallsBackToOwnChoice) {
  (void)common::os::UnsetEnv("DROVEL_DEVICE_NAME");
  (void)common::os::UnsetEnv("COMPUTERNAME");
  (void)common::os::UnsetEnv("DEVICE_NAME");
  (void)common::os::SetEnv("HOSTNAME", "  ");  // blank: passed over
  config::Config c = Cfg();
  c.deviceName = "";
  (void)common::os::SetEnv("DROVEL_DEVICE_NAME", "   ");  // blanks would otherwise win
  auto s = Build(c, /*with_discovery=*/true);
  (void)common::os::UnsetEnv("DROVEL_DEVICE_NAME");
  ASSERT_TRUE(s);
  // The computer's own name when it has one ("COMPUTERNAME", unset here, on
  // Windows; the host name elsewhere), else "Drovel".
  const std::string computer = common::platform::ComputerName().value_or("");
  const bool named = !common::TrimSpace(computer).empty();
  const std::string own = named ? computer : "Drovel";
  EXPECT_EQ(s->GetSelfInfo()->DeviceName, own);
  EXPECT_EQ(s->Transfer().SelfDeviceName(), own);

  s->SetDeviceName("  Office PC ");
  EXPECT_EQ(s->GetSelfInfo()->DeviceName, "Office PC");
  EXPECT_EQ(s->ConfigCopy().deviceName, "Office PC");
  EXPECT_EQ(s->Transfer().SelfDeviceName(), "Office PC");
  EXPECT_EQ(s->Discovery()->AnnouncementDeviceName(), "Office PC");

  (void)common::os::SetEnv("HOSTNAME", "box-7");
  s->SetDeviceName(" \t ");
  (void)common::os::UnsetEnv("HOSTNAME");
  const std::string fallback = named ? computer : "box-7";
  EXPECT_EQ(s->GetSelfInfo()->DeviceName, fallback);
  EXPECT_EQ(s->Transfer().SelfDeviceName(), fallback);
  EXPECT_EQ(s->Discovery()->AnnouncementDeviceName(), fallback);
}

// ---------------------------------------------------------------------------
// Lifecycle

TEST_F(ServiceTest, StartReconcilesSessionsThenRunsPumpHandlersAndListener) {
  config::Config c = Cfg();
  const std::map<std::string, std::string> before = {
      {"s-ready", "ready"},         {"s-paused", "paused"},       {"s-scanning", "scanning"},
      {"s-connecting", "connecting"}, {"s-handshaking", "handshaking"}, {"s-transferring", "transferring"},
      {"s-awaiting", "awaiting_confirm"}, {"s-init", "init"},       {"s-completed", "completed"},
      {"s-failed", "failed"},       {"s-cancelled", "cancelled"}, {"s-closed", "closed"},
      {"s-other", "something else"},
  };
  {
    auto store = session::Manager::NewPersistentManager(c.sessionStorePath);
    ASSERT_TRUE(store.ok());
    for (const auto& [id, st] : before) {
      session::Session s;
      s.sessionId = id;
      s.remoteIp = "10.0.0.9";
      s.state = st;
      ASSERT_TRUE((*store)->Create(s).ok());
    }
  }
  auto svc = Build(c);
  ASSERT_TRUE(svc);
  // Built: nothing is reconciled, nothing listens, no folder is made.
  EXPECT_EQ(svc->Sessions().Get("s-paused")->state, "paused");
  EXPECT_FALSE(fs::exists(c.downloadDir));
  EXPECT_EQ(svc->Transfer().BoundPort(), 0);

  ASSERT_TRUE(svc->Start().ok());
  EXPECT_TRUE(svc->Start().ok());  // a second call does nothing
  for (const auto& [id, st] : before) {
    const bool unfinished = st == "ready" || st == "paused" || st == "scanning" || st == "connecting" ||
                            st == "handshaking" || st == "transferring" || st == "awaiting_confirm";
    EXPECT_EQ(svc->Sessions().Get(id)->state, unfinished ? "failed" : st) << id;
  }
  // The store on disk says the same (a restart sees the reconciled states).
  EXPECT_NE(ReadAll(c.sessionStorePath).find("\"failed\""), std::string::npos);
  EXPECT_TRUE(fs::is_directory(c.downloadDir));
  ASSERT_TRUE(Eventually([&] { return svc->Transfer().BoundPort() != 0; }));
  EXPECT_EQ(sink_->Lines("core service starting").size(), 1u);

  // The pump stores "awaiting_confirm" for a send; other events change nothing.
  transfer::Event recv_ev;
  recv_ev.type = transfer::events::kSessionAwaitingConfirm;
  recv_ev.direction = "receive";
  recv_ev.sessionId = "s-completed";
  svc->EmitTransferEvent(recv_ev);
  transfer::Event send_ev = recv_ev;
  send_ev.direction = "send";
  send_ev.sessionId = "s-init";
  svc->EmitTransferEvent(send_ev);
  EXPECT_TRUE(
      Eventually([&] { return svc->Sessions().Get("s-init")->state == "awaiting_confirm"; }));
  EXPECT_EQ(svc->Sessions().Get("s-completed")->state, "completed");

  EXPECT_TRUE(svc->Stop().ok());
  EXPECT_TRUE(svc->Stop().ok());
  EXPECT_FALSE(svc->Start().ok());
}

TEST_F(ServiceTest, StartFailsWhenDownloadFolderCannotBeMade) {
  config::Config c = Cfg();
  WriteAll(root_ + "/a/blocker", "a file where a folder should be");
  c.downloadDir = root_ + "/a/blocker/downloads";
  auto svc = Build(c);
  ASSERT_TRUE(svc);
  EXPECT_FALSE(svc->Start().ok());
  // The listener is not started after the failure.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(svc->Transfer().BoundPort(), 0);
  EXPECT_FALSE(svc->Transfer().GetListenerStatus().listening);
}

TEST_F(ServiceTest, StopWithoutStartSavesTheRegistry) {
  config::Config c = Cfg();
  auto svc = Build(c, /*with_discovery=*/true);
  ASSERT_TRUE(svc);
  svc->CancelOnly();  // no effect before Start
  EXPECT_TRUE(svc->Stop().ok());
  EXPECT_EQ(ReadAll(c.deviceStorePath), "[]");
}

// Two services on loopback: texts both ways through the real transfer
// listener, the dialer's handshake merging into its registry, and a failed
// text marking its session failed.
TEST_F(ServiceTest, TextsOverLoopbackAndHandshakeMerge) {
  auto a = Build(Cfg("a"), false, "a");
  auto b = Build(Cfg("b"), false, "b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Start().ok());
  ASSERT_TRUE(b->Start().ok());  // installs B's handshake hook
  ASSERT_TRUE(Eventually([&] { return a->Transfer().BoundPort() != 0; }));
  const std::string a_addr = "127.0.0.1:" + std::to_string(a->Transfer().BoundPort());
  const std::string a_id = a->GetSelfInfo()->DeviceID;

  // B knew A from announcements and an earlier transfer.
  device::Device known;
  known.deviceId = a_id;
  known.deviceName = "old name";
  known.ip = "127.0.0.1";
  known.port = a->Transfer().BoundPort();
  known.connectCode = "XY2ZW3";
  known.protocolVersion = "1.0";
  known.capabilities = std::vector<std::string>{"tls"};
  known.lastTransferAt = common::Time::Parse("2024-05-01T10:00:00Z").value();
  b->Registry().AddOrUpdate(known);

  auto sub = a->SubscribeTransferEvents(16);
  ASSERT_TRUE(b->SendText(a_addr, "hello there").ok());
  std::optional<transfer::Event> got;
  for (int i = 0; i < 600 && !got; ++i) {
    auto ev = sub.events->TakeFor(100ms);
    if (ev && ev->type == transfer::events::kTextReceived) got = ev;
  }
  sub.unsubscribe();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message, "hello there");
  EXPECT_EQ(got->direction, "receive");
  EXPECT_EQ(got->sessionId.rfind("text-", 0), 0u);

  // B's text session is stored completed with A's address.
  auto sessions = *b->GetSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].state, "completed");
  EXPECT_EQ(sessions[0].remoteIp, "127.0.0.1");
  EXPECT_EQ(sessions[0].remotePort, a->Transfer().BoundPort());

  // The handshake refreshed A's record on B without wiping what B knew.
  auto rec = b->Registry().Get(a_id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->deviceName, a->GetSelfInfo()->DeviceName);
  EXPECT_EQ(rec->platform, "linux");
  EXPECT_EQ(rec->connectCode, "XY2ZW3");
  EXPECT_EQ(rec->protocolVersion, "1.0");
  EXPECT_EQ(rec->lastTransferAt.Format(), known.lastTransferAt.Format());
  EXPECT_EQ(rec->status, device::kStatusOnline);

  // A text to a port nobody listens on fails and its session says so.
  auto dead = Build(Cfg("c"), false, "c");
  ASSERT_TRUE(dead);
  dead->Start().ok();
  ASSERT_TRUE(Eventually([&] { return dead->Transfer().BoundPort() != 0; }));
  const std::string dead_addr = "127.0.0.1:" + std::to_string(dead->Transfer().BoundPort());
  dead.reset();  // stops and frees the port
  EXPECT_FALSE(b->SendText(dead_addr, "anyone?").ok());
  bool saw_failed = false;
  const auto after = *b->GetSessions();
  for (const auto& s : after) saw_failed |= s.state == "failed";
  EXPECT_TRUE(saw_failed);
}

// Texts from one peer come no faster than a person would send them: a
// burst of large ones is cut short with an answer the sender can show, and
// only the texts let in reach the event bus.
TEST_F(ServiceTest, TextsFromOnePeerAreRateLimited) {
  auto a = Build(Cfg("a"), false, "a");
  auto b = Build(Cfg("b"), false, "b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Start().ok());
  ASSERT_TRUE(b->Start().ok());
  ASSERT_TRUE(Eventually([&] { return a->Transfer().BoundPort() != 0; }));
  const std::string a_addr = "127.0.0.1:" + std::to_string(a->Transfer().BoundPort());
  auto sub = a->SubscribeTransferEvents(64);
  const std::string big(1u << 20, 'x');
  int sent = 0;
  std::string refused;
  for (int i = 0; i < 12 && refused.empty(); ++i) {
    const Error err = b->SendText(a_addr, big);
    if (!err.ok()) {
      refused = err.message();
    } else {
      ++sent;
    }
  }
  EXPECT_NE(refused.find("too many texts"), std::string::npos) << refused;
  EXPECT_GE(sent, 2);
  EXPECT_LE(sent, 5);
  // Every text let in arrives, however slow the machine; then a short
  // quiet spell shows that no refused one followed.
  int received = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (received < sent && std::chrono::steady_clock::now() < deadline) {
    if (auto ev = sub.events->TakeFor(500ms)) received += ev->type == transfer::events::kTextReceived;
  }
  while (auto ev = sub.events->TakeFor(500ms)) received += ev->type == transfer::events::kTextReceived;
  sub.unsubscribe();
  EXPECT_EQ(received, sent);
  // A short text still passes once a little time has gone by.
  EXPECT_TRUE(Eventually([&] { return b->SendText(a_addr, "later").ok(); }, 30000ms, 500ms));
}

// A connection task still blocked (in the receive-request hook) when the
// service's bounded teardown wait ends: the service is destroyed, the hook
// is released, and the task goes on through the service's hooks (manifest
// planning and the end of the session in the file writer) with nothing
// freed under it. Run under AddressSanitizer this shows no use after free.
TEST_F(ServiceTest, ConnectionTaskOutlivesTheService) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
  };
  auto gate = std::make_shared<Gate>();
  (void)common::os::SetEnv("DROVEL_APP_DATA_DIR", (root_ + "/a/data").c_str());
  ServiceOptions o;
  o.withoutDiscovery = true;
  o.teardownWait = 100ms;
  auto built = NewService(logger::Logger(sink_, logger::Level::kDebug), Cfg("a"), o);
  ASSERT_TRUE(built.ok());
  std::shared_ptr<Service> a = std::move(*built);
  a->SetReceiveRequestHandler([gate](const protocol::SendRequest&, const std::function<void()>&) {
    std::unique_lock l(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(l, [&] { return gate->released; });
    return protocol::SendResponse{true, ""};
  });
  ASSERT_TRUE(a->Start().ok());
  ASSERT_TRUE(Eventually([&] { return a->Transfer().BoundPort() != 0; }));
  const std::string a_addr = "127.0.0.1:" + std::to_string(a->Transfer().BoundPort());

  auto b = Build(Cfg("b"), false, "b");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Start().ok());
  WriteAll(root_ + "/src/dir/f.txt", "payload");
  auto started = b->StartSendFilesWithTaskID(a_addr, {root_ + "/src/dir"}, "");
  ASSERT_TRUE(started.ok());
  {
    std::unique_lock l(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(l, 60s, [&] { return gate->entered; }));
  }
  a.reset();  // waits 100 ms, then leaves the blocked task its state
  EXPECT_FALSE(sink_->Lines("transfer tasks still running after the shutdown wait").empty());
  {
    std::lock_guard l(gate->mu);
    gate->released = true;
  }
  gate->cv.notify_all();
  // The sender sees its send end; the receiving task has gone through the
  // dead service's hooks by then.
  EXPECT_TRUE(Eventually(
      [&] {
        auto s = b->Sessions().Get(started->sessionId);
        return s && (s->state == "failed" || s->state == "completed");
      },
      60000ms));
}

// ---------------------------------------------------------------------------
// Discovery callback

TEST_F(ServiceTest, DiscoveryCallbackMergesAndSavesOnlyOnChange) {
  config::Config c = Cfg();
  auto svc = Build(c, /*with_discovery=*/true);
  ASSERT_TRUE(svc);
  const std::string own = svc->GetSelfInfo()->DeviceID;

  // The own announcement changes nothing.
  svc->handleDeviceDiscovered(Announce(own, "me", "10.0.0.1"));
  EXPECT_TRUE(svc->Registry().List().empty());
  EXPECT_FALSE(fs::exists(c.deviceStorePath));

  // A peer the registry knew (trusted, with a past transfer) announces.
  device::Device prior;
  prior.deviceId = "peer-1";
  prior.deviceName = "Laptop";
  prior.ip = "10.0.0.2";
  prior.port = 53317;
  prior.lastTransferAt = common::Time::Parse("2024-05-01T10:00:00Z").value();
  svc->Registry().TrustDevice(prior);

  svc->handleDeviceDiscovered(Announce("peer-1", "Laptop", "10.0.0.2"));
  svc->flushRegistry();  // what the registry saver does within a second
  auto rec = svc->Registry().Get("peer-1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->connectCode, "AB2CD3");
  EXPECT_EQ(rec->platform, "windows");
  EXPECT_EQ(rec->protocolVersion, "1.0");
  ASSERT_TRUE(rec->capabilities);
  EXPECT_EQ(*rec->capabilities, std::vector<std::string>{"tls"});
  EXPECT_EQ(rec->discoverySource, "broadcastIPv4");
  EXPECT_EQ(rec->addressFamily, "v4");
  EXPECT_TRUE(rec->directReachable);
  EXPECT_TRUE(rec->trusted);
  EXPECT_EQ(rec->lastTransferAt.Format(), prior.lastTransferAt.Format());
  EXPECT_EQ(rec->status, device::kStatusOnline);
  ASSERT_TRUE(fs::exists(c.deviceStorePath));
  EXPECT_NE(ReadAll(c.deviceStorePath).find("\"lastTransferAt\": \"2024-05-01T10:00:00Z\""), std::string::npos);

  // The same announcement again only refreshes liveness: no rewrite.
  fs::remove(c.deviceStorePath);
  std::this_thread::sleep_for(5ms);
  svc->handleDeviceDiscovered(Announce("peer-1", "Laptop", "10.0.0.2"));
  svc->flushRegistry();
  EXPECT_FALSE(fs::exists(c.deviceStorePath));
  EXPECT_EQ(sink_->Lines("msg=\"device discovered\"").size(), 2u);
  auto levels = sink_->Lines("msg=\"device discovered\"");
  EXPECT_NE(levels[0].find("level=INFO"), std::string::npos);
  EXPECT_NE(levels[1].find("level=DEBUG"), std::string::npos);

  // A changed name is a change: logged at INFO and written.
  svc->handleDeviceDiscovered(Announce("peer-1", "Laptop 2", "10.0.0.2"));
  svc->flushRegistry();
  EXPECT_TRUE(fs::exists(c.deviceStorePath));
  levels = sink_->Lines("msg=\"device discovered\"");
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_NE(levels[2].find("level=INFO"), std::string::npos);
  EXPECT_NE(levels[2].find("changed=true"), std::string::npos);
  EXPECT_EQ(svc->Registry().Get("peer-1")->deviceName, "Laptop 2");

  // Stop writes the latest liveness stamps too.
  const std::string before_stop = ReadAll(c.deviceStorePath);
  svc->handleDeviceDiscovered(Announce("peer-1", "Laptop 2", "10.0.0.2"));
  svc->flushRegistry();
  EXPECT_EQ(ReadAll(c.deviceStorePath), before_stop);
  svc->Stop().ok();
  EXPECT_NE(ReadAll(c.deviceStorePath), before_stop);

  // An announcement without an id is kept under its address.
  svc->handleDeviceDiscovered(Announce("", "NoId", "fe80::7"));
  EXPECT_TRUE(svc->Registry().Get(device::AddressKey("fe80::7", 53317)));
}

// New ids from one source group come in at a bounded rate; devices already
// listed, and other sources, are not held up.
TEST_F(ServiceTest, NewDevicesFromOneSourceAreRateLimited) {
  config::Config c = Cfg();
  auto svc = Build(c, /*with_discovery=*/true);
  ASSERT_TRUE(svc);
  auto& in = *svc;
  const struct {
    const char* from;
    int count;
  } floods[] = {{"10.0.0.66", 100}, {"fd00:66::1", 50}, {"fd00:66::ffff", 50}};
  for (const auto& f : floods) {
    for (int i = 0; i < f.count; ++i) {
      auto ev = Announce(std::string("fake-") + f.from + "-" + std::to_string(i), "Fake", "10.1.0.1");
      ev.senderIp = f.from;
      in.handleDeviceDiscovered(ev);
    }
  }
  size_t fakes = 0;
  for (const auto& d : svc->Registry().List()) fakes += d.deviceId.rfind("fake-", 0) == 0 ? 1 : 0;
  // A burst from 10.0.0.66 and one from the IPv6 /64, give or take a token
  // refilled while the loop ran.
  EXPECT_GE(fakes, 2 * static_cast<size_t>(kNewDevicesBurst));
  EXPECT_LE(fakes, 2 * static_cast<size_t>(kNewDevicesBurst) + 2);
  EXPECT_EQ(sink_->Lines("too many new devices announced from one address").size(), 1u);
  // A listed device keeps being refreshed; another address is let in.
  auto again = Announce("fake-10.0.0.66-0", "Renamed", "10.1.0.1");
  again.senderIp = "10.0.0.66";
  in.handleDeviceDiscovered(again);
  EXPECT_EQ(svc->Registry().Get("fake-10.0.0.66-0")->deviceName, "Renamed");
  in.handleDeviceDiscovered(Announce("real", "Real", "10.0.0.7"));
  EXPECT_TRUE(svc->Registry().Get("real"));
}

// devices.json and sessions.json that cannot be written: memory keeps the
// change, and each file's failure is logged at WARN once per cause; a later
// save that works is quiet.
TEST_F(ServiceTest, FailedSavesAreLoggedOncePerCause) {
  const config::Config c = Cfg();
  auto svc = Build(c);
  ASSERT_TRUE(svc);
  auto& in = *svc;
  auto created = svc->CreateSession("10.0.0.2", 53317);
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE(svc->UpdateSessionState(created->sessionId, "transferring").ok());
  auto warnings = [&](const std::string& file) {
    size_t n = 0;
    for (const auto& l : sink_->Lines("msg=\"save failed\"")) n += l.find(file) != std::string::npos ? 1 : 0;
    return n;
  };

  // A file where the data folder was: nothing below it can be written.
  const std::string data = root_ + "/a/data";
  fs::remove_all(data);
  WriteAll(data, "blocked");
  in.handleDeviceDiscovered(Announce("peer-1", "Laptop", "10.0.0.2"));
  in.flushRegistry();
  in.handleDeviceDiscovered(Announce("peer-1", "Laptop 2", "10.0.0.2"));  // tried again: the same cause
  in.flushRegistry();
  EXPECT_EQ(warnings(c.deviceStorePath), 1u);
  EXPECT_EQ(in.Registry().Get("peer-1")->deviceName, "Laptop 2");
  // The peer's goodbye fails its session; the store cannot be saved either.
  auto bye = Announce("peer-1", "Laptop 2", "10.0.0.2");
  bye.announcement.goodbye = true;
  in.handleDeviceDiscovered(bye);
  in.flushRegistry();
  EXPECT_EQ(in.Sessions().Get(created->sessionId)->state, "failed");
  EXPECT_EQ(warnings(c.sessionStorePath), 1u);
  EXPECT_EQ(warnings(c.deviceStorePath), 1u);
  EXPECT_EQ(sink_->Lines("msg=\"save failed\"").size(), 2u);

  fs::remove(data);
  in.handleDeviceDiscovered(Announce("peer-1", "Laptop 3", "10.0.0.2"));
  in.flushRegistry();
  EXPECT_NE(ReadAll(c.deviceStorePath).find("Laptop 3"), std::string::npos);
  EXPECT_EQ(sink_->Lines("msg=\"save failed\"").size(), 2u);
}

TEST(SaveLog, OncePerCausePerFile) {
  auto sink = std::make_shared<logger::MemorySink>();
  SaveLog log(logger::Logger(sink, logger::Level::kDebug));
  const Error full("write a.json: no space left on device"), denied("write a.json: permission denied");
  struct Step {
    std::string file;
    Error err;
    size_t logged;  // "save failed" lines after the step
  };
  const std::vector<Step> steps = {
      {"a.json", full, 1},   {"a.json", full, 1},    {"b.json", full, 2},   {"a.json", denied, 3},
      {"a.json", denied, 3}, {"a.json", Error(), 3}, {"a.json", denied, 4}, {"b.json", full, 4},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    log.Report(steps[i].file, steps[i].err);
    EXPECT_EQ(sink->Lines("msg=\"save failed\"").size(), steps[i].logged) << "step " << i;
  }
  const auto lines = sink->Lines("msg=\"save failed\"");
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("file=a.json"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("no space left on device"), std::string::npos) << lines[0];
}

TEST_F(ServiceTest, GoodbyeFailsActiveSessionsWithThatPeer) {
  auto svc = Build(Cfg(), /*with_discovery=*/true);
  ASSERT_TRUE(svc);
  struct Row {
    std::string id, ip;
    int64_t port;
    std::string state, want;
  };
  const std::vector<Row> rows = {
      {"t1", "10.0.0.2", 53317, "transferring", "failed"},
      {"t2", " 10.0.0.2 ", 0, "awaiting_confirm", "failed"},  // unknown port matches
      {"t3", "10.0.0.2", 53317, "connecting", "failed"},
      {"t4", "10.0.0.2", 53317, "paused", "paused"},
      {"t5", "10.0.0.2", 53317, "init", "init"},
      {"t6", "10.0.0.2", 60000, "transferring", "transferring"},  // another port
      {"t7", "10.0.0.3", 53317, "transferring", "transferring"},  // another peer
  };
  for (const auto& r : rows) {
    session::Session s;
    s.sessionId = r.id;
    s.remoteIp = r.ip;
    s.remotePort = r.port;
    s.state = r.state;
    ASSERT_TRUE(svc->Sessions().Create(s).ok());
  }
  svc->handleDeviceDiscovered(Announce("peer-1", "Laptop", "10.0.0.2"));
  auto bye = Announce("peer-1", "Laptop", "10.0.0.2");
  bye.announcement.goodbye = true;
  svc->handleDeviceDiscovered(bye);
  svc->flushRegistry();
  for (const auto& r : rows) EXPECT_EQ(svc->Sessions().Get(r.id)->state, r.want) << r.id;
  EXPECT_EQ(svc->Registry().Get("peer-1")->status, device::kStatusOffline);
  EXPECT_EQ(sink_->Lines("device offline announced").size(), 1u);
  EXPECT_NE(ReadAll(Cfg().deviceStorePath).find("\"offline\""), std::string::npos);
}

TEST_F(ServiceTest, PeerDiscoveredMergesIdentity) {
  auto svc = Build(Cfg());
  ASSERT_TRUE(svc);
  svc->handleDeviceDiscovered(Announce("peer-1", "Laptop", "10.0.0.2"));
  device::Device t = *svc->Registry().Get("peer-1");
  t.lastTransferAt = common::Time::Parse("2024-05-01T10:00:00Z").value();
  svc->Registry().AddOrUpdate(t);

  // Same address: only the identity changes.
  svc->handlePeerDiscovered("10.0.0.2:53317", {"peer-1", "Laptop (renamed)", ""});
  auto rec = *svc->Registry().Get("peer-1");
  EXPECT_EQ(rec.deviceName, "Laptop (renamed)");
  EXPECT_EQ(rec.platform, "windows");  // not given: kept
  EXPECT_EQ(rec.connectCode, "AB2CD3");
  EXPECT_EQ(rec.lastTransferAt.Format(), "2024-05-01T10:00:00Z");
  ASSERT_TRUE(rec.capabilities);

  // Another address: the old address's code does not follow.
  svc->handlePeerDiscovered("[fd00::2]:53317", {"peer-1", "Laptop", "linux"});
  rec = *svc->Registry().Get("peer-1");
  EXPECT_EQ(rec.ip, "fd00::2");
  EXPECT_EQ(rec.connectCode, "");
  EXPECT_EQ(rec.platform, "linux");
  EXPECT_EQ(rec.lastTransferAt.Format(), "2024-05-01T10:00:00Z");

  // An address that does not split changes nothing; a bad port text is 0.
  const size_t n = svc->Registry().List().size();
  svc->handlePeerDiscovered("no-port-here", {"peer-9", "X", "linux"});
  EXPECT_EQ(svc->Registry().List().size(), n);
  svc->handlePeerDiscovered("10.0.0.9:http", {"peer-9", "X", "linux"});
  EXPECT_EQ(svc->Registry().Get("peer-9")->port, 0);
  // The handshake hook does not write devices.json.
  EXPECT_EQ(ReadAll(Cfg().deviceStorePath).find("peer-9"), std::string::npos);
}

// A trusted device follows a dial's answer from another address only when
// the answering certificate was its pinned one; a mere claim is held like an
// announcement.
TEST_F(ServiceTest, PeerDiscoveredMovesATrustedDeviceOnlyWhenCertified) {
  auto svc = Build(Cfg());
  ASSERT_TRUE(svc);
  svc->handleDeviceDiscovered(Announce("trusted-1", "Desk", "10.0.0.2"));
  svc->TrustDevice("trusted-1", "Desk", "10.0.0.2", 53317, "linux");
  struct Case {
    const char* addr;
    bool certified;
    const char* wantIp;
  };
  const Case cases[] = {
      {"10.0.0.66:53400", false, "10.0.0.2"},  // a lure claiming the id
      {"10.0.0.2:53317", false, "10.0.0.2"},   // its own address: nothing moves
      {"10.0.0.7:53317", true, "10.0.0.7"},    // its pinned certificate answered there
  };
  for (const auto& c : cases) {
    transfer::PeerIdentity id{"trusted-1", "Desk", "linux"};
    id.certified = c.certified;
    svc->handlePeerDiscovered(c.addr, id);
    auto rec = svc->Registry().Get("trusted-1");
    ASSERT_TRUE(rec) << c.addr;
    EXPECT_EQ(rec->ip, c.wantIp) << c.addr;
    EXPECT_TRUE(rec->trusted) << c.addr;
  }
  EXPECT_EQ(sink_->Lines("trusted device claimed by a peer at another address; kept until its certificate proves it")
                .size(),
            1u);
}

// ---------------------------------------------------------------------------
// Texts and session operations

TEST_F(ServiceTest, IncomingTextCutAtCharacterBoundary) {
  auto svc = Build(Cfg());
  ASSERT_TRUE(svc);
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  struct Case {
    std::string name, text;
    size_t wantLen;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"exactly the limit arrives whole", std::string(receive::kMaxTextBytes, 'a'), receive::kMaxTextBytes, false},
      {"one byte more is cut", std::string(receive::kMaxTextBytes + 1, 'a'), receive::kMaxTextBytes, true},
      {"a character across the limit is dropped whole", std::string(receive::kMaxTextBytes - 1, 'a') + euro,
       receive::kMaxTextBytes - 1, true},
  };
  auto sub = svc->SubscribeTransferEvents(8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t warns = sink_->Lines("too large, truncating").size();
    ASSERT_TRUE(svc->handleIncomingText(c.text).ok());
    auto ev = sub.events->TakeFor(30s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->type, "text_received");
    EXPECT_EQ(ev->message.size(), c.wantLen);
    EXPECT_EQ(ev->message, c.text.substr(0, c.wantLen));
    EXPECT_EQ(sink_->Lines("too large, truncating").size(), warns + (c.warned ? 1 : 0));
  }
  auto warn = sink_->Lines("too large, truncating");
  ASSERT_FALSE(warn.empty());
  EXPECT_NE(warn[0].find("length=" + std::to_string(receive::kMaxTextBytes + 1)), std::string::npos);
  sub.unsubscribe();
}

TEST_F(ServiceTest, SessionOperations) {
  auto svc = Build(Cfg());
  ASSERT_TRUE(svc);

  auto created = svc->CreateSession("10.0.0.5", 0);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->state, "init");
  EXPECT_EQ(created->remotePort, svc->ConfigCopy().transferPort);
  EXPECT_EQ(svc->CreateSession("10.0.0.5", 4000)->remotePort, 4000);

  EXPECT_EQ(svc->UpdateSessionState("nope", "paused").message(), "session not found");
  EXPECT_FALSE(svc->Sessions().Get("nope"));

  const std::string id = created->sessionId;
  for (const std::string st : {"ready", "some new state", "paused", "transferring"}) {
    ASSERT_TRUE(svc->UpdateSessionState(id, st).ok()) << st;
    EXPECT_EQ(svc->Sessions().Get(id)->state, st);
  }

  // A running send of this daemon: cancelling calls its cancel function and
  // tells the peer from a task of its own (here nobody listens, so the
  // failure is only logged).
  std::atomic<int> cancelled{0};
  svc->trackActiveSend(id, "127.0.0.1:1", {"/tmp/x"}, [&] { cancelled++; });
  ASSERT_TRUE(svc->UpdateSessionState(id, "cancelled").ok());
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_TRUE(Eventually([&] { return !sink_->Lines("send remote control failed").empty(); }));
  EXPECT_NE(sink_->Lines("send remote control failed")[0].find("type=transfer_cancel"), std::string::npos);
  svc->cancelAllActiveSends();
  EXPECT_EQ(cancelled.load(), 2);
  svc->untrackActiveSend(id);
  svc->cancelAllActiveSends();
  EXPECT_EQ(cancelled.load(), 2);

  // A session this daemon does not send (an incoming one): local only.
  const size_t logged = sink_->Lines("send remote control failed").size();
  auto other = svc->CreateSession("10.0.0.6", 0);
  ASSERT_TRUE(svc->UpdateSessionState(other->sessionId, "paused").ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink_->Lines("send remote control failed").size(), logged);

  // Pending: everything but completed, closed and cancelled.
  auto done = svc->CreateSession("10.0.0.7", 0);
  svc->UpdateSessionState(done->sessionId, "completed").ok();
  auto closed = svc->CreateSession("10.0.0.8", 0);
  svc->UpdateSessionState(closed->sessionId, "closed").ok();
  auto failed = svc->CreateSession("10.0.0.9", 0);
  svc->UpdateSessionState(failed->sessionId, "failed").ok();
  std::set<std::string> pending;
  const auto listed = *svc->ListPendingSessions();
  for (const auto& s : listed) pending.insert(s.state);
  EXPECT_EQ(pending, (std::set<std::string>{"init", "paused", "failed"}));
  EXPECT_EQ(svc->GetSessions()->size(), 6u);
}

TEST(NormalizeSendTarget, Table) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"10.0.0.2", "10.0.0.2:53317"},
           {"10.0.0.2:4000", "10.0.0.2:4000"},
           {"fe80::1", "[fe80::1]:53317"},
           {"[fe80::1]:9", "[fe80::1]:9"},
           {"host.lan", "host.lan:53317"},
       }) {
    EXPECT_EQ(normalizeSendTarget(c.in, 53317), c.want) << c.in;
  }
}

}  // namespace
}  // namespace drovel::service
