// The core service's peer side and its self-check report, over loopback
// only: connect-code resolution, the device list, the trusted-device
// checker, network re-selection, the reachability check and the report.
// Nothing here starts discovery. A few services are built with discovery
// but never started: their unicast probes go to 127.0.0.1 only, where no
// discovery listener runs. The same operations between two live daemons
// run in two network namespaces (service_netns_test.sh).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "service/internals.h"
#include "service/service_testing.h"
#include "common/hostport.h"
#include "common/sys_net.h"
#include "common/sys_os.h"
#include "common/sys_testing.h"
#include "common/testing.h"
#include "connectcode/connectcode.h"

namespace drovel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadAll;

namespace net = common::net;

// A TCP port that nothing listens on (bound once, then released).
int ClosedPort() {
  net::Socket s;
  (void)net::Open(AF_INET, SOCK_STREAM, 0, s);
  // The port stays 0 from the zero initialisation, so the bind lets the system choose a free one.
  // Reading the bound address back is how the number becomes known.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)net::Bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  (void)net::LocalAddress(s.get(), bound, len);
  return net::AddrPort(reinterpret_cast<const sockaddr*>(&bound));
}

// Two calls with the same arguments give equal selections, since the listen addresses are fixed.
// The network tests rely on this: they start from one selection and alter a single field to see
// whether that field alone counts as a change.
netaddr::AddressSelection Selection(const std::string& ip, const std::string& reason = "test selection") {
  netaddr::AddressSelection s;
  s.selectedListenAddrs = std::vector<std::string>{"0.0.0.0", "::"};
  s.selectedAdvertiseAddr = ip;
  s.selectionReason = reason;
  return s;
}

// Builds a registry entry last seen `age` ago: an age of 20s gives a lastSeenAt 20 seconds before
// now. A device without an id is named after its IP, and trustedAt is set only for a trusted one.
device::Device Dev(const std::string& id, const std::string& ip, int64_t port, const std::string& code = "",
                   common::Duration age = 0s, bool trusted = false) {
  device::Device d;
  d.deviceId = id;
  d.deviceName = id.empty() ? ip : id;
  d.ip = ip;
  d.port = port;
  d.connectCode = code;
  d.lastSeenAt = common::Time::Now().Add(-age);
  // Each device starts online whatever its age, so an offline status found later was set by the
  // code under test.
  d.status = device::kStatusOnline;
  d.trusted = trusted;
  if (trusted) d.trustedAt = common::Time::Now();
  return d;
}

// Holds what the tests share: a temporary directory, a log kept in memory, and ownership of every
// service built. A test works with plain pointers to its services and never frees them; TearDown
// stops and releases them all.
class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random number together with the process id keeps test processes that run at the same
    // time out of each other's directories.
    root_ = (fs::temp_directory_path() / ("drovel-peers-" + std::to_string(rd()) + std::to_string(::getpid())))
                .string();
    fs::create_directories(root_);
    sink_ = std::make_shared<logger::MemorySink>();
  }
  void TearDown() override {
    // Services are stopped and released before the directory goes, because their stores live under
    // it. Stop is called on those that were never started too.
    for (auto& s : services_) (void)s->Stop();
    services_.clear();
    std::error_code ec;
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // fail the test.
    fs::remove_all(root_, ec);
  }

  // The paths follow from the root and the name alone, so a later call with the same name finds
  // the files of a service already built: tests read Cfg("a").deviceStorePath this way. The
  // discovery port, however, is chosen anew on each call.
  config::Config Cfg(const std::string& name) {
    config::Config c = testing::ConfigUnder(root_, name);
    c.discoveryPort = ClosedPort();  // probes of a never-started discovery go nowhere
    return c;
  }

  // The data directory is set through the environment, which the whole process shares, so it must
  // be set just before the service is created. The returned pointer is owned by services_ and
  // stays valid until TearDown, even as the vector grows, since only the shared pointers move. It
  // is null when creation failed, and the test is then already marked as failed.
  Service* Build(const std::string& name, config::Config c, bool with_discovery = false) {
    (void)common::os::SetEnv("DROVEL_APP_DATA_DIR", (root_ + "/" + name + "/data").c_str());
    ServiceOptions o;
    o.withoutDiscovery = !with_discovery;
    // Read here, once, so a test that wants another wait must change connectWait_ before it calls
    // Build.
    o.peerTimings.connectWait = connectWait_;
    o.peerTimings.connectPoll = 50ms;
    o.peerTimings.connectDialLimit = 1s;
    // A round of three probes with two pauses between them takes about 3 × 100 + 2 × 50 = 400 ms
    // with these values.
    o.peerTimings.trustedProbeWait = 100ms;
    o.peerTimings.trustedProbePause = 50ms;
    o.peerTimings.trustedTcpLimit = 1s;
    auto s = NewService(logger::Logger(sink_, logger::Level::kDebug), std::move(c), o);
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s.ok()) return nullptr;
    services_.push_back(std::move(*s));
    return services_.back().get();
  }
  Service* Build(const std::string& name, bool with_discovery = false) {
    return Build(name, Cfg(name), with_discovery);
  }

  // A started service (no discovery) whose transfer listener answers
  // handshakes on loopback; returns its port. Start binds the port after
  // making the TLS identity, which takes long on a loaded machine; the
  // bound is generous for a start that did not bind it itself.
  int StartPeer(const std::string& name) {
    Service* p = Build(name);
    EXPECT_TRUE(p->Start().ok());
    transfer::Manager& t = p->Transfer();
    EXPECT_TRUE(testsupport::Eventually([&] { return t.BoundPort() != 0; }, 30s));
    return t.BoundPort();
  }

  // Short, so that the tests of the wait end soon; the tests of answers
  // that must not wait make it long, far beyond their bound.
  common::Duration connectWait_ = 300ms;
  std::string root_;
  // Shared by all services of a test, so a message found here may come from any of them.
  std::shared_ptr<logger::MemorySink> sink_;
  // In the order they were built: right after StartPeer, the last entry is the peer it started.
  std::vector<std::shared_ptr<Service>> services_;
};

// ---------------------------------------------------------------------------
// Connect by code

TEST_F(PeersTest, ConnectCodeRefusalsAndInvalidInputs) {
  connectWait_ = 30s;
  Service* s = Build("a");
  // Gives the service an address without starting it. The first selection counts as a change,
  // hence true, and the service's own connect code then follows from that address.
  ASSERT_TRUE(s->networkWatchStep(Selection("192.168.1.5")));
  const std::string own = s->GetSelfInfo()->ConnectCode;
  ASSERT_EQ(own, connectcode::EncodeAny("192.168.1.5", 0).text);
  std::string lower = own;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  struct Case {
    std::string input, error;  // error: exact text, or prefix ending in ": "
  };
  // The first six rows are the service's own code in different spellings: letter case, outer
  // blanks, the scheme and surplus slashes must all be dropped before it is compared. An empty
  // host is refused even when a valid code follows it. Length is checked before characters, and
  // the character quoted in an error is the upper-cased one: "a2c3b4" is refused for "B".
  const std::vector<Case> cases = {
      {own, "cannot connect to self"},
      {lower, "cannot connect to self"},
      {" \t" + own + "\n", "cannot connect to self"},
      {"drovel://" + own, "cannot connect to self"},
      {"DROVEL://" + lower + "/", "cannot connect to self"},
      {"drovel:///" + own + "//", "cannot connect to self"},
      {"drovel://", "code must be exactly 6 chars"},
      {"drovel:///", "code must be exactly 6 chars"},
      {"drovel://:53317", "drovel URI missing host or port"},
      {"drovel://:53317/AC2D3E", "drovel URI missing host or port"},
      {"drovel://[]:53317", "drovel URI missing host or port"},
      {"drovel://127.0.0.1:99999999999999999999", "invalid port in drovel URI: "},
      // No port, or a port that is not all digits: not the direct form.
      {"drovel://192.168.1.20/AC2D3E", "code must be exactly 6 chars"},
      {"drovel://192.168.1.20:53x17", "code must be exactly 6 chars"},
      {"ABC", "code must be exactly 6 chars"},
      {"A2C3D4E", "code must be exactly 6 chars"},
      {"", "code must be exactly 6 chars"},
      {"A0CDEF", "invalid character in code: 0"},
      {"a2c3b4", "invalid character in code: B"},
      {"drovel://A2C3-4", "invalid character in code: -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: '" + c.input + "'");
    auto r = s->ConnectByCode(c.input);
    ASSERT_FALSE(r.ok());
    // The length test comes first because size() - 2 would wrap around for a shorter text and make
    // substr throw. A text ending in ": " is then compared only as the start of the message.
    if (c.error.size() >= 2 && c.error.substr(c.error.size() - 2) == ": ") {
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }

  // Valid in shape, but its range letter decodes to no address: an empty
  // answer without an error, and without waiting.
  const auto start = std::chrono::steady_clock::now();
  auto none = s->ConnectByCode("E2C3D4");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());
  // The bound lies far below the 30 s wait set above, so an answer that waited for a device to
  // appear would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// An empty result means the text is not a direct link, and ConnectByCode then reads it as a code.
// That is why an address without a port is not direct here and gives the six-character error in
// the test before. An empty host with a port does count as direct, so that ConnectByCode can
// refuse it with its own message.
TEST_F(PeersTest, ParseDirectLinkTable) {
  struct Case {
    std::string link;
    bool direct;
    std::string host, port, code;
  };
  // The code part loses its surrounding slashes, ends at a "?" and is upper-cased, but its length
  // is not checked: "/x?y#z" gives "X". An IPv6 host needs brackets in the link and comes back
  // without them. A blank in the host makes the link no direct link at all.
  const std::vector<Case> cases = {
      {"drovel://192.168.1.20:53317/AC2D3E", true, "192.168.1.20", "53317", "AC2D3E"},
      {"DROVEL://192.168.1.20:53317//ac2d3e//", true, "192.168.1.20", "53317", "AC2D3E"},
      {"drovel://192.168.1.20:53317", true, "192.168.1.20", "53317", ""},
      {"drovel://[fe80::1]:53317", true, "fe80::1", "53317", ""},
      {"drovel://[fe80::1]:53317/x?y#z", true, "fe80::1", "53317", "X"},
      {"drovel://:53317", true, "", "53317", ""},
      {"drovel://192.168.1.20/AC2D3E", false, "", "", ""},
      {"drovel://192.168.1.20:/AC2D3E", false, "", "", ""},
      {"drovel://192.168.1.20:5x/AC2D3E", false, "", "", ""},
      {"drovel://[fe80::1]/AC2D3E", false, "", "", ""},
      {"drovel://[fe80::1", false, "", "", ""},
      {"drovel://a b:1", false, "", "", ""},
      {"http://192.168.1.20:53317", false, "", "", ""},
      {"drovel://AC2D3E", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto l = parseDirectLink(c.link);
    ASSERT_EQ(l.has_value(), c.direct);
    // Rows that are not direct have no parts to compare, and an empty optional must not be
    // dereferenced.
    if (!l) continue;
    EXPECT_EQ(l->host, c.host);
    EXPECT_EQ(l->portText, c.port);
    EXPECT_EQ(l->code, c.code);
  }
}

// Codes, tokens and links that name a device the registry already hears
// from are answered at once, and that device becomes trusted.
TEST_F(PeersTest, AnnouncedDevicesAnswerAtOnceAndBecomeTrusted) {
  connectWait_ = 30s;
  Service* s = Build("a");
  ASSERT_TRUE(s->networkWatchStep(Selection("192.168.1.5")));
  const std::string code20 = connectcode::EncodeAny("192.168.1.20", 53317).text;
  const std::string token = connectcode::EncodeLink("100.64.0.9", 40000);

  struct Case {
    std::string name, input;
    device::Device dev;
    std::vector<std::string> want;  // address texts
  };
  const std::vector<Case> cases = {
      {"code in lower case", "  " + code20 + " ", Dev("peer20", "192.168.1.20", 53317, code20), {"192.168.1.20:53317"}},
      {"code behind drovel://", "drovel://" + code20 + "/", Dev("peer20", "192.168.1.20", 53317, code20),
       {"192.168.1.20:53317"}},
      {"direct form with the code", "drovel://192.168.1.99:1234/" + code20,
       Dev("peer20", "192.168.1.20", 53317, code20), {"192.168.1.20:53317"}},
      {"direct form, device at that address", "drovel://192.168.1.30:4000",
       Dev("peer30", "192.168.1.30", 4000, "A22222"), {"192.168.1.30:4000"}},
      {"direct form, IPv6", "drovel://[fe80::1]:53317", Dev("peer6", "fe80::1", 53317, ""), {"[fe80::1]:53317"}},
      {"link token", "drovel://" + token, Dev("peer100", "100.64.0.9", 40000, token), {"100.64.0.9:40000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first three rows use the same device id. Without the removal, trust won in one row could
    // still be there in the next and satisfy its last check.
    s->Registry().Remove(c.dev.deviceId);
    s->Registry().AddOrUpdate(c.dev);
    // The code test's input is lower-cased here to show case does not matter.
    std::string input = c.input;
    if (c.name == "code in lower case") {
      for (char& ch : input) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = s->ConnectByCode(input);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    std::vector<std::string> got;
    // JoinHostPort puts brackets around an IPv6 address, so the answer for fe80::1 must read
    // "[fe80::1]:53317".
    for (const auto& t : *r) got.push_back(common::JoinHostPort(t.ip, t.port));
    EXPECT_EQ(got, c.want);
    auto stored = s->Registry().Get(c.dev.deviceId);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->trusted);
  }
}

// A link to an address that only answers a TCP dial leaves a trusted
// placeholder device; nobody listening gives an empty answer and none.
TEST_F(PeersTest, LinksDialAndLeavePlaceholders) {
  const int port = StartPeer("b");
  Service* s = Build("a");
  const int closed = ClosedPort();

  struct Case {
    std::string name, input, placeholder;
    bool reachable;
  };
  const std::vector<Case> cases = {
      {"link token", connectcode::EncodeLink("127.0.0.1", port), "scan:127.0.0.1:" + std::to_string(port), true},
      {"direct form v4", "drovel://127.0.0.2:" + std::to_string(port), "scan:127.0.0.2:" + std::to_string(port),
       true},
      {"direct form v6", "drovel://[::1]:" + std::to_string(port), "scan:[::1]:" + std::to_string(port), true},
      {"link token, closed port", connectcode::EncodeLink("127.0.0.1", closed),
       "scan:127.0.0.1:" + std::to_string(closed), false},
      {"direct form, closed port", "drovel://127.0.0.1:" + std::to_string(closed),
       "scan:127.0.0.1:" + std::to_string(closed), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s->ConnectByCode(c.input);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto stored = s->Registry().Get(c.placeholder);
    if (!c.reachable) {
      EXPECT_TRUE(r->empty());
      EXPECT_FALSE(stored);
      continue;
    }
    ASSERT_EQ(r->size(), 1u);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->trusted);
    EXPECT_EQ(stored->ip, r->front().ip);
    EXPECT_EQ(stored->port, port);
    EXPECT_EQ(stored->deviceName, stored->ip);
  }
  // Stored on disk at once.
  EXPECT_NE(ReadAll(Cfg("a").deviceStorePath).find("scan:127.0.0.1:" + std::to_string(port)), std::string::npos);

  // The device announces itself at that address: only it is listed.
  auto before = *s->ListDevices();
  // One placeholder for each of the three reachable rows; the two rows with the closed port added
  // nothing.
  EXPECT_EQ(before.size(), 3u);
  device::Device real = Dev("real-b", "127.0.0.1", port, "");
  s->Registry().AddOrUpdate(real);
  const auto after = *s->ListDevices();
  for (const auto& d : after) {
    EXPECT_NE(d.deviceId, "scan:127.0.0.1:" + std::to_string(port));
  }
}

// ---------------------------------------------------------------------------
// Device list

TEST_F(PeersTest, DedupeDevicesTable) {
  struct Case {
    std::string name;
    std::vector<device::Device> in;
    std::vector<std::string> want;  // names
  };
  // Dev names a device after its id or IP, which would make duplicates look alike. A name of its
  // own shows which of them survived.
  auto named = [](device::Device d, const std::string& name) {
    d.deviceName = name;
    return d;
  };
  const std::vector<Case> cases = {
      {"placeholder hidden behind a real device at its address",
       {Dev("scan:192.168.1.20:53317", "192.168.1.20", 53317), Dev("real", "192.168.1.20", 53317)},
       {"real"}},
      {"placeholder kept when the real device is elsewhere",
       {Dev("scan:192.168.1.20:53317", "192.168.1.20", 53317), Dev("real", "192.168.1.21", 53317)},
       {"scan:192.168.1.20:53317", "real"}},
      {"IPv6 placeholder",
       {Dev("scan:[fe80::1]:53317", "fe80::1", 53317), Dev("real", "fe80::1", 53317)},
       {"real"}},
      {"same id twice: the first (newest) wins",
       {named(Dev("x", "10.0.0.1", 1), "new"), named(Dev(" x ", "10.0.0.2", 1), "old")},
       {"new"}},
      {"no id, same connect code: the first wins",
       {named(Dev("", "10.0.0.1", 1, "A22222"), "recent"), named(Dev("", "10.0.0.2", 1, "A22222"), "older")},
       {"recent"}},
      {"no id, no code: by address",
       {named(Dev("", "10.0.0.1", 1), "one"), named(Dev("", "10.0.0.1", 1), "dup"),
        named(Dev("", "10.0.0.1", 2), "other port")},
       {"one", "other port"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& d : dedupeDevices(c.in)) got.push_back(d.deviceName);
    EXPECT_EQ(got, c.want);
  }
}

// Four devices cover the cases: one just seen, its trusted placeholder, one last seen two minutes
// ago but trusted, and one equally old without trust. Trust keeps the third in the list and age
// drops the fourth. The placeholder would stay for its trust, so only the match of its address
// with "alive" hides it.
TEST_F(PeersTest, ListDevicesShowsAliveOrTrustedWithoutDuplicates) {
  Service* s = Build("a");
  s->Registry().AddOrUpdate(Dev("alive", "10.0.0.1", 53317));
  s->Registry().TrustDevice(Dev("scan:10.0.0.1:53317", "10.0.0.1", 53317, "", 60s, true));
  s->Registry().TrustDevice(Dev("old-trusted", "10.0.0.3", 53317, "", 120s, true));
  device::Device stale = Dev("stale", "10.0.0.4", 53317, "", 120s);
  s->Registry().AddOrUpdate(stale);
  std::vector<std::string> ids;
  const auto listed = *s->ListDevices();
  for (const auto& d : listed) ids.push_back(d.deviceId);
  EXPECT_EQ(ids, (std::vector<std::string>{"alive", "old-trusted"}));
}

// ---------------------------------------------------------------------------
// Trusted-device checker

TEST_F(PeersTest, TrustedCheckerMarksOfflineAndOnline) {
  const int port = StartPeer("b");
  // StartPeer returns only the port. The id must be read before the next Build, which would put
  // another service at the end of the vector.
  const std::string b_id = services_.back()->GetSelfInfo()->DeviceID;
  Service* s = Build("a", /*with_discovery=*/true);
  const int closed = ClosedPort();
  auto& reg = s->Registry();
  // An age of 20 s is past the 15 s time to live, so the checker probes this device; the 10 s
  // given to "recent" below is not.
  reg.TrustDevice(Dev("gone", "127.0.0.1", closed, "", 20s, true));
  reg.TrustDevice(Dev(b_id, "127.0.0.1", port, "", 20s, true));
  // Another device answers at this one's address: no sign of life of it.
  reg.TrustDevice(Dev("answered-by-another", "127.0.0.1", port, "", 20s, true));
  reg.TrustDevice(Dev("recent", "127.0.0.1", closed, "", 10s, true));
  const int closed2 = ClosedPort();
  // Without an id the registry files the device under its address, so the checks below look it up
  // with AddressKey. A separate closed port gives it an address that no other device here has.
  reg.TrustDevice(Dev("", "127.0.0.1", closed2, "", 20s, true));  // keyed by address
  reg.AddOrUpdate(Dev("untrusted", "127.0.0.1", closed));

  const auto recent_seen = reg.Get("recent")->lastSeenAt;
  const auto start = std::chrono::steady_clock::now();
  s->checkTrustedDevices();
  // 3 UDP probes with 2 pauses, then 2 refused dials: well under the
  // daemon's 16 s with the test's short waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);

  EXPECT_EQ(reg.Get("gone")->status, device::kStatusOffline);
  // Going offline must not cost a device its trust, or the user would have to connect to it again.
  EXPECT_TRUE(reg.Get("gone")->trusted);
  auto ok = reg.Get(b_id);
  EXPECT_EQ(ok->status, device::kStatusOnline);
  // It was stored as seen 20 s ago, so an age below 15 s proves that the check renewed it.
  EXPECT_LT(common::Time::Now().Sub(ok->lastSeenAt), 15s);
  EXPECT_EQ(reg.Get("answered-by-another")->status, device::kStatusOffline);
  // Seen 10 s ago (time to live 15 s): not probed, untouched.
  EXPECT_EQ(reg.Get("recent")->status, device::kStatusOnline);
  EXPECT_TRUE(reg.Get("recent")->lastSeenAt.Equal(recent_seen));
  ASSERT_TRUE(reg.Get(device::AddressKey("127.0.0.1", closed2)));
  EXPECT_EQ(reg.Get(device::AddressKey("127.0.0.1", closed2))->status, device::kStatusOffline);
  EXPECT_EQ(reg.Get("untrusted")->status, device::kStatusOnline);
  // The reachable one is a known peer of discovery now.
  auto known = s->Discovery()->KnownPeers();
  EXPECT_NE(std::find(known.begin(), known.end(), "127.0.0.1:" + std::to_string(port)), known.end());
}

// However many devices are listed, a refresh ends within its bound: the
// probes that do not start in time leave their devices as they were.
TEST_F(PeersTest, RefreshEndsInBoundedTime) {
  // A listener that never answers: every probe takes its whole time.
  net::Socket silent;
  // The system completes TCP connections for a listening socket even when nobody accepts them, so
  // each dial succeeds and the probe then waits in vain for an answer. The long queue has room for
  // all 201 devices.
  const int port = common::testing::LoopbackListener(silent, 1024);
  ASSERT_NE(port, 0);

  Service* s = Build("a", /*with_discovery=*/true);
  auto& reg = s->Registry();
  // It was seen a second before the 200 others, so a newest-first order alone would put it behind
  // them. It must be probed early because it is trusted.
  reg.TrustDevice(Dev("trusted", "127.0.0.1", port, "", 1s, true));
  for (int i = 0; i < 200; ++i) reg.AddOrUpdate(Dev("d" + std::to_string(i), "127.0.0.1", port));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->RefreshDiscovery().ok());
  const auto took = std::chrono::steady_clock::now() - start;
  size_t offline = 0;
  for (const auto& d : reg.List()) offline += d.status == device::kStatusOffline ? 1 : 0;
  // One probe is at most 2.5 s, so only those started in the first 1.5 s
  // ran (the trusted device among the first); a probe of every device
  // would take more than 15 s.
  EXPECT_LT(took, 10s);
  EXPECT_EQ(reg.Get("trusted")->status, device::kStatusOffline);
  // The lower limit shows that probes run side by side: one after another, at 2.5 s each, only one
  // could start within 1.5 s. The upper limit shows that many of the 201 devices were left as they
  // were.
  EXPECT_GE(offline, 32u);
  EXPECT_LT(offline, 150u);
}

// The device is as old and as unreachable as "gone" in the checker test, where it ends offline.
// Here it must stay online, because without discovery the checker leaves devices alone.
TEST_F(PeersTest, TrustedCheckerDoesNothingWithoutDiscovery) {
  Service* s = Build("a");
  s->Registry().TrustDevice(Dev("gone", "127.0.0.1", ClosedPort(), "", 20s, true));
  s->checkTrustedDevices();
  EXPECT_EQ(s->Registry().Get("gone")->status, device::kStatusOnline);
}

// ---------------------------------------------------------------------------
// Network re-selection

TEST_F(PeersTest, NetworkChangeReannouncesAndMarksEveryDeviceOffline) {
  Service* s = Build("a", /*with_discovery=*/true);
  // Sets the starting point that the first step below is compared with.
  ASSERT_TRUE(s->networkWatchStep(Selection("192.168.1.5")));
  auto& reg = s->Registry();
  reg.AddOrUpdate(Dev("p1", "192.168.1.20", 53317));
  reg.TrustDevice(Dev("p2", "192.168.1.21", 53317, "", 0s, true));
  (void)reg.SaveToFile(Cfg("a").deviceStorePath);

  struct Step {
    std::string name;
    netaddr::AddressSelection sel;
    bool changed;
  };
  auto no_listen = Selection("192.168.1.7", "other reason");
  no_listen.selectedListenAddrs = std::nullopt;
  auto candidates_only = Selection("192.168.1.7", "other reason");
  candidates_only.selectedListenAddrs = std::nullopt;
  candidates_only.candidatesV4.push_back({});
  // The order matters, as each step is compared with the one before it. "reason alone" keeps the
  // address of "new address", and "candidates are not compared" differs from the step before only
  // in its candidate list, so it must report no change.
  const std::vector<Step> steps = {
      {"same selection", Selection("192.168.1.5"), false},
      {"new address", Selection("192.168.1.7"), true},
      {"reason alone", Selection("192.168.1.7", "other reason"), true},
      {"listen addresses alone", no_listen, true},
      {"candidates are not compared", candidates_only, false},
      {"no address at all", Selection("", "other reason"), true},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    // Both devices are brought back online before each step. Otherwise the offline status left by
    // one step would hide whether the next one set it, and a step without a change could not be
    // told apart.
    reg.TouchLastSeen("p1");
    reg.TouchLastSeen("p2");
    EXPECT_EQ(s->networkWatchStep(st.sel), st.changed);
    const auto self = *s->GetSelfInfo();
    // This holds for steps without a change too, since they carry the address already in use. The
    // last step has no address, and the service's own IP must then become empty rather than keep
    // the old one.
    EXPECT_EQ(self.IP, st.sel.selectedAdvertiseAddr);
    EXPECT_EQ(self.ConnectCode, connectcode::EncodeAny(st.sel.selectedAdvertiseAddr, self.Port).text);
    // Discovery announces the new address and code (and is not started:
    // the service was never started).
    EXPECT_EQ(s->Discovery()->Template().ip, self.IP);
    EXPECT_EQ(s->Discovery()->Template().connectCode, self.ConnectCode);
    EXPECT_FALSE(s->Discovery()->Started());
    EXPECT_EQ(s->DiscoveryDiagnostics().selectionReason, st.sel.selectionReason);
    const char* want = st.changed ? device::kStatusOffline : device::kStatusOnline;
    EXPECT_EQ(reg.Get("p1")->status, want);
    EXPECT_EQ(reg.Get("p2")->status, want);
    if (st.changed) {
      // The store was saved with both devices online before the loop, so this word can only have
      // been written by a step that changed the selection.
      EXPECT_NE(ReadAll(Cfg("a").deviceStorePath).find("\"offline\""), std::string::npos);
    }
  }
  EXPECT_TRUE(sink_->Has("network selection changed"));
  EXPECT_TRUE(sink_->Has("192.168.1.7"));
}

// ---------------------------------------------------------------------------
// Reachability check

TEST_F(PeersTest, PeerCheckWithoutDiscovery) {
  const int port = StartPeer("b");
  Service* s = Build("a");
  const int closed = ClosedPort();

  // The two halves of the check are independent: UDP fails at once for want of discovery, with a
  // time of 0, and the TCP handshake is still tried.
  auto up = *s->CheckPeerConnectivity("127.0.0.1", port);
  EXPECT_FALSE(up.udpOk);
  EXPECT_EQ(up.udpMs, 0);
  EXPECT_EQ(up.udpError, "discovery not running");
  EXPECT_TRUE(up.tcpOk);
  EXPECT_EQ(up.tcpError, "");
  // The hint depends on both results. TCP alone working points to blocked UDP; with both failing,
  // as for the closed port below, the device counts as unreachable.
  EXPECT_EQ(up.hint, "UDP blocked, use QR code to connect");
  std::vector<std::string> keys;
  // Kept in a variable because items() only refers to the object: looping over a temporary would
  // read it after its end.
  const common::Json up_json = up.ToJson();
  for (auto& [k, v] : up_json.items()) keys.push_back(k);
  // The order of the keys is part of the check. An empty tcpError is left out, so the key appears
  // only in the failing case below.
  EXPECT_EQ(keys, (std::vector<std::string>{"ip", "port", "udpOk", "udpMs", "udpError", "tcpOk", "tcpMs", "hint"}));

  auto down = *s->CheckPeerConnectivity("127.0.0.1", closed);
  EXPECT_FALSE(down.tcpOk);
  EXPECT_FALSE(down.tcpError.empty());
  EXPECT_EQ(down.hint, "Device unreachable, check if on same network");
  keys.clear();
  const common::Json down_json = down.ToJson();
  for (auto& [k, v] : down_json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ip", "port", "udpOk", "udpMs", "udpError", "tcpOk", "tcpMs", "tcpError",
                                            "hint"}));
}

// ---------------------------------------------------------------------------
// Self-check report

TEST_F(PeersTest, SuggestionsTable) {
  // Sets all four states to "ok", so that a row which then spoils one of them shows the effect of
  // that fault alone.
  auto ok = [](ServiceDiagnostics s) {
    s.debugApi = {"ok", "debug API reachable"};
    s.discoveryLanAccess = {"ok", ""};
    s.transferLanAccess = {"ok", ""};
    s.transferPortStatus = {"ok", ""};
    return s;
  };
  // `unbound` keeps its default values, which count as not bound. This differs from a path missing
  // from the map, which says nothing about its listener.
  discovery::StrategyStatus bound, unbound;
  bound.bound = true;
  struct Case {
    std::string name;
    netaddr::NetworkSnapshot net;
    std::map<std::string, discovery::StrategyStatus> paths;
    ServiceDiagnostics svc;
    int64_t recent;
    std::vector<std::string> want;
  };
  netaddr::NetworkSnapshot plain, cgnat, vpn1, vpn2, vpn3;
  cgnat.isCgnat = true;
  vpn1.vpnConnected = true;
  vpn2.vpnSuspected = true;
  vpn3.vpnAffectsCurrent = true;
  ServiceDiagnostics healthy = ok({});
  ServiceDiagnostics port_warn = healthy, port_err = healthy, lan_warn = healthy, disc_warn = healthy;
  port_warn.transferPortStatus = {"warn", "listen tcp: bind: address already in use"};
  port_err.transferPortStatus = {"error", "listen tcp: bind: permission denied"};
  lan_warn.transferLanAccess = {"warn", "transfer port blocked on LAN while localhost works"};
  disc_warn.discoveryLanAccess = {"warn", "discovery port LAN reachability not verified"};
  // Suggestions come in the order they are first added, each once. In "nobody seen" the firewall
  // check follows same_lan; in "everything at once" the failed listeners have already asked for
  // it, so it stands earlier and is not repeated. Most rows have a recent count of 1, which keeps
  // the advice for an empty network out of their results.
  const std::vector<Case> cases = {
      {"healthy", plain, {{"broadcastIPv4", bound}, {"multicastIPv4", bound}}, healthy, 2, {}},
      {"missing paths never count as unbound", plain, {}, healthy, 1, {}},
      {"cgnat", cgnat, {}, healthy, 1, {"cgnat_network"}},
      {"vpn connected", vpn1, {}, healthy, 1, {"vpn_active"}},
      {"vpn suspected", vpn2, {}, healthy, 1, {"vpn_active"}},
      {"vpn on the path", vpn3, {}, healthy, 1, {"vpn_active"}},
      {"port in use", plain, {}, port_warn, 1, {"transfer_port_unhealthy"}},
      {"listener error", plain, {}, port_err, 1, {"transfer_port_unhealthy"}},
      {"transfer LAN warn", plain, {}, lan_warn, 1, {"check_firewall"}},
      {"discovery LAN warn", plain, {}, disc_warn, 1, {"check_firewall"}},
      {"IPv4 listener failed", plain, {{"broadcastIPv4", unbound}}, healthy, 1,
       {"check_firewall", "broadcast_restricted"}},
      {"multicast failed", plain, {{"multicastIPv4", unbound}}, healthy, 1,
       {"check_firewall", "multicast_restricted"}},
      {"nobody seen", plain, {}, healthy, 0, {"same_lan", "check_firewall", "no_device_response"}},
      {"everything at once", cgnat, {{"broadcastIPv4", unbound}, {"multicastIPv4", unbound}}, port_warn, 0,
       {"cgnat_network", "transfer_port_unhealthy", "check_firewall", "broadcast_restricted",
        "multicast_restricted", "same_lan", "no_device_response"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    discovery::Diagnostics diag;
    diag.strategies = c.paths;
    DeviceDiscoveryDiagnostics dd;
    dd.recentDeviceCount = c.recent;
    EXPECT_EQ(buildDiagnosticSuggestions(c.net, diag, c.svc, dd), c.want);
  }
}

// Covers the fallback: with no listed devices, the registry is counted, but only while a packet
// arrived within a time window. The window is 8 s for intervals of 0 and 3 s and grows to 22 s for
// 10 s, so the three services differ in their interval.
TEST_F(PeersTest, StableRecentDeviceCountTable) {
  auto cfg = Cfg("a");
  Service* s = Build("a", cfg);
  const std::string own = s->GetSelfInfo()->DeviceID;
  // The registry gets four entries, of which two count: the service's own device and the one whose
  // IP is blank are left out. The others were seen 60 s ago, which shows that the count looks at
  // the last packet and not at each device's age.
  s->Registry().AddOrUpdate(Dev(own, "10.0.0.9", 53317));
  s->Registry().AddOrUpdate(Dev("p1", "10.0.0.1", 53317, "", 60s));
  s->Registry().AddOrUpdate(Dev("p2", "10.0.0.2", 53317, "", 60s));
  s->Registry().AddOrUpdate(Dev("blank-ip", " ", 53317, "", 60s));

  auto cfg10 = Cfg("b");
  cfg10.broadcastInterval = 10s;
  Service* s10 = Build("b", cfg10);
  s10->Registry().AddOrUpdate(Dev("p1", "10.0.0.1", 53317, "", 60s));
  auto cfg0 = Cfg("c");
  cfg0.broadcastInterval = 0s;
  Service* s0 = Build("c", cfg0);
  s0->Registry().AddOrUpdate(Dev("p1", "10.0.0.1", 53317, "", 60s));

  // Without a value the packet time stays at its zero default, which stands for no packet ever
  // received.
  auto packet = [](std::optional<common::Duration> ago) {
    discovery::Diagnostics d;
    if (ago) d.lastPacketReceivedAt = common::Time::Now().Add(-*ago);
    return d;
  };
  struct Case {
    std::string name;
    Service* svc;
    std::vector<device::Device> listed;
    std::optional<common::Duration> ago;
    int64_t want;
  };
  // The first row has no packet at all and still gives 2: a list that is not empty is counted
  // directly and the window is not consulted.
  const std::vector<Case> cases = {
      {"listed devices count as they are", s, {Dev("x", "1.1.1.1", 1), Dev("y", "1.1.1.2", 1)}, std::nullopt, 2},
      {"no packet ever", s, {}, std::nullopt, 0},
      {"packet 5 s ago: registry minus own and blank IPs", s, {}, 5s, 2},
      {"packet 9 s ago, 3 s interval: outside the 8 s window", s, {}, 9s, 0},
      {"interval 10 s: window 22 s", s10, {}, 20s, 1},
      {"interval 10 s: 23 s is outside", s10, {}, 23s, 0},
      {"interval 0: window 8 s", s0, {}, 7s, 1},
      {"interval 0: 9 s is outside", s0, {}, 9s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.svc->stableRecentDeviceCount(c.listed, packet(c.ago)), c.want);
  }
}

// The report of a daemon whose transfer port another program holds.
TEST_F(PeersTest, ReportKeysAndTakenTransferPort) {
  // Another program listens on the transfer port (IPv4 and IPv6).
  net::Socket holder;
  ASSERT_EQ(net::Open(AF_INET6, SOCK_STREAM, 0, holder), 0);
  (void)net::SetIntOption(holder.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
  // With IPV6_V6ONLY off, the IPv6 wildcard address covers IPv4 as well, so the service finds the
  // port taken in both families. The port is left at 0 for the system to choose and is read back
  // below.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(net::Bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Binding alone may not be enough: Linux lets two sockets with SO_REUSEADDR share a port as long
  // as neither of them listens.
  ASSERT_EQ(net::Listen(holder.get(), 4), 0);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(net::LocalAddress(holder.get(), bound, len), 0);
  const int port = net::AddrPort(reinterpret_cast<const sockaddr*>(&bound));

  auto cfg = Cfg("a");
  cfg.transferPort = port;
  Service* s = Build("a", cfg);
  // A daemon that cannot bind its transfer port does not start (it could
  // not receive); the report still tells why.
  const Error started = s->Start();
  EXPECT_NE(started.message().find("address already in use"), std::string::npos) << started.message();
  // Made while the other listener still holds the port, which is released only afterwards. The
  // argument is the debug API's port and returns in debugApiUrl below.
  auto rep = *s->DiagnosticsReport(53319);
  holder.Close();

  const common::Json j = rep.ToJson();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"selectedListenAddrs", "selectedAdvertiseAddr", "selectionReason",
                                            "strategies", "network", "service", "deviceDiscovery", "suggestions"}));
  EXPECT_TRUE(j["selectedListenAddrs"].is_null());  // no discovery: nothing recorded
  EXPECT_TRUE(j["strategies"].is_object());
  const common::Json& svc = j["service"];
  keys.clear();
  for (auto& [k, v] : svc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"debugApiUrl", "transferAddr", "transferPort", "debugApi",
                                            "discoveryLanAccess", "transferLanAccess", "transferPortStatus"}));
  EXPECT_EQ(svc["debugApiUrl"], "http://127.0.0.1:53319/healthz");
  EXPECT_EQ(svc["transferAddr"], s->GetSelfInfo()->IP + ":" + std::to_string(port));
  EXPECT_EQ(svc["transferPort"], port);
  EXPECT_EQ(svc["debugApi"], (common::Json{{"state", "ok"}, {"detail", "debug API reachable"}}));
  // No discovery: the discovery port stays unverified.
  EXPECT_EQ(svc["discoveryLanAccess"],
            (common::Json{{"state", "warn"}, {"detail", "discovery port LAN reachability not verified"}}));
  EXPECT_EQ(svc["transferPortStatus"]["state"], "warn");
  EXPECT_NE(svc["transferPortStatus"]["detail"].get<std::string>().find("bind"), std::string::npos)
      << svc["transferPortStatus"]["detail"];
  const common::Json& dd = j["deviceDiscovery"];
  keys.clear();
  for (auto& [k, v] : dd.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"recentDeviceCount", "lastPacketAt", "selfTest"}));
  EXPECT_EQ(dd["recentDeviceCount"], 0);
  // The zero time in text form: no packet was ever received.
  EXPECT_EQ(dd["lastPacketAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(dd["selfTest"], (common::Json{{"state", "warn"}, {"detail", "local discovery self-check failed"}}));
  const auto& sug = rep.suggestions;
  // The unverified discovery port already asked for the firewall check, so
  // the empty device list adds only the other two codes.
  ASSERT_GE(sug.size(), 4u);
  // Gives the position of a code. One that is missing gets the size of the list, which is less
  // than no other position, so each comparison below also fails when its left-hand code is absent.
  auto at = [&sug](const char* code) { return std::find(sug.begin(), sug.end(), code) - sug.begin(); };
  EXPECT_LT(at("transfer_port_unhealthy"), at("check_firewall"));
  EXPECT_LT(at("check_firewall"), at("same_lan"));
  // Only the end of the list is compared exactly, because codes about the network of the machine
  // running the test, such as vpn_active, may come first. The size check above makes stepping back
  // two entries valid.
  EXPECT_EQ(std::vector<std::string>(sug.end() - 2, sug.end()),
            (std::vector<std::string>{"same_lan", "no_device_response"}));
}

}  // namespace
}  // namespace drovel::service
