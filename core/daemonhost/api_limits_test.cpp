// What one local client can take of the daemon: the bytes waiting for an
// event stream, the number of streams, the reserved slots, the size of an
// upload and of a request's head, and the staging folders left behind.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

#include "common/sys_fs.h"
#include "common/testing.h"
#include "daemonhost/host_testing.h"
#include "daemonhost/upload.h"

namespace drovel::daemonhost {
namespace {

using namespace hosttest;
using namespace std::chrono_literals;
namespace net = common::net;

transfer::Event Text(size_t bytes) {
  transfer::Event e;
  e.type = transfer::events::kTextReceived;
  e.direction = "receive";
  e.sessionId = "text-1";
  // Control characters leave the JSON writer six times as long.
  e.message.assign(bytes, '\x01');
  return e;
}

// Reads until the end of the stream: true at the end, false when `limit`
// passed first.
bool ReadsToEnd(const net::Socket& fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<char> buf(1 << 16);
  while (std::chrono::steady_clock::now() < deadline) {
    const long n = ReadSome(fd, buf.data(), buf.size(), 200ms);
    if (n == 0) return true;
  }
  return false;
}

// A client that stops reading is let go once what waits for it stays over
// its budget past the grace, or past twice the budget while a write makes
// no progress; a client that keeps up gets every text meanwhile. Each text
// is sent once the reading client has the one before, so that client never
// holds more than one and nothing but the stalled one is judged, however
// slow the machine.
TEST(ApiLimits, StalledStreamOverItsBudgetIsLetGo) {
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
  } cases[] = {
      {"over the budget for longer than the grace", 5s},
      {"past twice the budget", 60s},
  };
  // 6 MiB each once encoded, against an 8 MiB budget: one fits, and six
  // are far past twice the budget even after the socket's buffers took
  // their share.
  constexpr int kTexts = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tuning t;
    t.eventClientBudget = 8u << 20;
    t.eventClientGrace = c.grace;
    Harness h({}, t);
    StalledStream slow(h);
    ASSERT_EQ(Count(slow.data, "\"type\":\"state\""), 1u);
    StreamReader good;
    std::atomic<bool> joined{false};
    std::atomic<size_t> texts{0};
    std::thread reader([&] {
      // Counted as the data comes: 36 MiB searched whole at every read
      // would take longer than the test.
      const std::string mark = "\"type\":\"text_received\"";
      size_t searched = 0;
      good.Read(h, [&](const std::string& d) {
        if (!joined && d.find("\"type\":\"state\"") != std::string::npos) joined = true;
        for (size_t p = d.find(mark, searched); p != std::string::npos; p = d.find(mark, p + 1)) ++texts;
        searched = d.size() >= mark.size() ? d.size() - mark.size() + 1 : 0;
        return texts.load() >= static_cast<size_t>(kTexts);
      }, 60000ms);
    });
    ASSERT_TRUE(testsupport::Eventually([&] { return joined.load(); }, 30000ms));
    ASSERT_EQ(h.host->EventStreams(), 2u);
    for (int i = 0; i < kTexts; ++i) {
      h.core->EmitTransferEvent(Text(1u << 20));
      if (!testsupport::Eventually([&] { return texts.load() > static_cast<size_t>(i); }, 30000ms)) break;
    }
    reader.join();
    EXPECT_EQ(Count(good.data, "\"type\":\"text_received\""), static_cast<size_t>(kTexts));
    EXPECT_TRUE(testsupport::Eventually([&] { return h.host->EventStreams() == 0; }, 30000ms))
        << "the stalled stream is still served";
    EXPECT_TRUE(ReadsToEnd(slow.fd, 30000ms)) << "its connection was not closed";
  }
}

// Streams past the cap end the one idle the longest; /healthz and new
// streams go on.
TEST(ApiLimits, StreamCapEndsTheIdlest) {
  Tuning t;
  t.maxEventStreams = 3;
  Harness h({}, t);
  std::vector<std::unique_ptr<StalledStream>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<StalledStream>(h));
    ASSERT_EQ(Count(streams.back()->data, "\"type\":\"state\""), 1u);
  }
  EXPECT_EQ(h.host->EventStreams(), 3u);
  streams.push_back(std::make_unique<StalledStream>(h));
  EXPECT_EQ(Count(streams.back()->data, "\"type\":\"state\""), 1u) << "the new stream is served";
  EXPECT_TRUE(ReadsToEnd(streams[0]->fd, 30000ms)) << "the oldest stream was not ended";
  EXPECT_EQ(h.host->EventStreams(), 3u);
  char c;
  EXPECT_EQ(ReadSome(streams[1]->fd, &c, 1, 300ms), -1) << "a younger stream was ended";
  EXPECT_EQ(h.client(/*anonymous=*/true).Get("/healthz")->status, 200);
}

// Beyond the ordinary slots, the reserved ones serve /healthz alone: idle
// streams cannot take them.
TEST(ApiLimits, ReservedSlotsServeHealthzAlone) {
  Tuning t;
  t.maxConnections = 2;
  t.reservedConnections = 1;
  Harness h({}, t);
  auto a = std::make_unique<StalledStream>(h);
  auto b = std::make_unique<StalledStream>(h);
  ASSERT_EQ(Count(a->data, "\"type\":\"state\"") + Count(b->data, "\"type\":\"state\""), 2u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n";
  const std::string events = RawRequest(h.port, "GET /events HTTP/1.1\r\n" + host + h.auth + "\r\n", 30000ms);
  EXPECT_EQ(Status(events), 503) << events;
  const std::string health = RawRequest(h.port, "GET /healthz HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(Status(health), 200) << health;
  a.reset();  // a slot comes free: a new stream is served
  EXPECT_TRUE(testsupport::Eventually([&] { return h.host->EventStreams() == 1; }, 30000ms));
  StalledStream c(h);
  EXPECT_EQ(Count(c.data, "\"type\":\"state\""), 1u);
}

// An upload that cannot be taken is refused before anything is staged,
// and its connection is closed rather than read to its end.
TEST(ApiLimits, UploadRefusedBeforeStaging) {
  Tuning t;
  t.maxUploadBytes = 1u << 20;
  t.maxUploadParts = 2;
  Harness h({}, t);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n" + h.auth;
  const std::string type = "Content-Type: multipart/form-data; boundary=B\r\n";
  auto part = [](const std::string& name, const std::string& file, const std::string& content) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
           (file.empty() ? "" : "; filename=\"" + file + "\"") + "\r\n\r\n" + content + "\r\n";
  };
  const std::string three_files = part("target", "", "10.0.0.2") + part("files", "a", "A") +
                                  part("files", "b", "B") + part("files", "c", "C") + "--B--\r\n";
  const std::string target_last = part("files", "a", "A") + part("target", "", "10.0.0.2") + "--B--\r\n";
  struct Case {
    const char* name;
    std::string request;
    int want;
    std::string body;
  } cases[] = {
      {"announced larger than allowed",
       "POST /send?target=10.0.0.2 HTTP/1.1\r\n" + host + type + "Content-Length: 2097152\r\n\r\n" +
           part("files", "big", "only the start"),
       413, "{\"error\":\"upload too large\"}\n"},
      {"announced far larger, nothing of it sent",
       "POST /tasks/send?target=10.0.0.2 HTTP/1.1\r\n" + host + type + "Content-Length: 1000000000000000000\r\n\r\n",
       413, "{\"error\":\"upload too large\"}\n"},
      {"more file parts than allowed",
       "POST /tasks/send HTTP/1.1\r\n" + host + type + "Content-Length: " + std::to_string(three_files.size()) +
           "\r\n\r\n" + three_files,
       413, "{\"error\":\"too many files in upload\"}\n"},
      {"files before the target",
       "POST /send HTTP/1.1\r\n" + host + type + "Content-Length: " + std::to_string(target_last.size()) +
           "\r\n\r\n" + target_last,
       400, "{\"error\":\"target is required\"}\n"},
      {"chunked past the limit",
       "POST /send?target=10.0.0.2 HTTP/1.1\r\n" + host + type + "Transfer-Encoding: chunked\r\n\r\n" + [&] {
         std::string body = part("files", "big", std::string((1u << 20) + 4096, 'z'));
         char size[32];
         std::snprintf(size, sizeof size, "%zx\r\n", body.size());
         return std::string(size) + body + "\r\n0\r\n\r\n";
       }(),
       413, "{\"error\":\"upload too large\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = RawRequest(h.port, c.request, 30000ms);
    EXPECT_EQ(Status(raw), c.want) << raw.substr(0, 300);
    EXPECT_EQ(Body(raw), c.body);
    EXPECT_NE(raw.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(h.dir / "tmp")) << "something was staged";
  }
  {
    std::lock_guard l(h.core->mu);
    EXPECT_TRUE(h.core->calls.empty());
  }
  // The free space is judged too, within the size allowed.
  Tuning roomy;
  roomy.maxUploadBytes = UINT64_MAX;
  Harness big({}, roomy);
  const std::string raw = RawRequest(big.port, "POST /tasks/send?target=10.0.0.2 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                   std::to_string(big.port) + "\r\n" + big.auth + type +
                                                   "Content-Length: 1000000000000000000\r\n\r\n");
  EXPECT_EQ(Status(raw), 507) << raw;
  EXPECT_EQ(Body(raw), "{\"error\":\"not enough free space for the upload\"}\n");
}

// A request line or head that never ends is cut off after a bounded number
// of bytes instead of being held in memory.
TEST(ApiLimits, EndlessRequestHeadIsCutOff) {
  Harness h;
  net::Socket s = DialLoopback(h.port);
  ASSERT_TRUE(s.valid());
  const std::string junk(1 << 16, 'A');
  size_t total = 0;
  bool failed = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (total < (size_t{256} << 20) && std::chrono::steady_clock::now() < deadline) {
    net::PollFd p{};
    p.fd = s.get();
    p.events = POLLOUT;
    if (net::Poll(&p, 1, 200) <= 0) continue;
    size_t sent = 0;
    if (net::Send(s.get(), junk.data(), junk.size(), sent) != 0) {
      failed = true;
      break;
    }
    total += sent;
  }
  EXPECT_TRUE(failed) << "the server kept reading";
  EXPECT_LT(total, size_t{64} << 20);
  EXPECT_EQ(h.client().Get("/config")->status, 200);
}

// Staging folders that an earlier run of this daemon left behind (killed
// while an upload was being sent) are removed at start, whatever their
// age; another daemon's recent ones are left alone.
TEST(ApiLimits, EarlierRunsStagingIsRemovedAtStart) {
  const fs::path root = MakeTemp("staging-");
  const std::string mine = uploadRunTag("dev-self");  // the fake core's device id
  const std::string other = uploadRunTag("someone-else");
  ASSERT_NE(mine, other);
  ASSERT_EQ(mine.size(), 16u);
  for (const std::string& name : {"drovel-upload-" + mine + "-aaaaaa", "drovel-form-" + mine + "-bbbbbb",
                                  "drovel-upload-" + other + "-cccccc", std::string("unrelated")}) {
    fs::create_directories(root / name / "sub");
    std::ofstream(root / name / "sub" / "f.bin") << std::string(1000, 'x');
  }
  Tuning t;
  t.tempDir = root.string();
  Harness h({}, t);
  EXPECT_FALSE(fs::exists(root / ("drovel-upload-" + mine + "-aaaaaa")));
  EXPECT_FALSE(fs::exists(root / ("drovel-form-" + mine + "-bbbbbb")));
  EXPECT_TRUE(fs::exists(root / ("drovel-upload-" + other + "-cccccc")));
  EXPECT_TRUE(fs::exists(root / "unrelated"));
  // And what this run stages carries its tag.
  auto res = h.client().Post("/tasks/send?target=10.0.0.2", httplib::MultipartFormDataItems{{"files", "A", "a", ""}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  bool tagged = false;
  for (const auto& e : fs::directory_iterator(root)) {
    tagged |= e.path().filename().string().rfind("drovel-upload-" + mine + "-", 0) == 0;
  }
  EXPECT_TRUE(tagged);
  h.host.reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace drovel::daemonhost
