// The host's HTTP layer over real loopback sockets, with a small fake of
// our own HostCore interface behind it (host_testing.h).
#include "daemonhost/host.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/files.h"
#include "common/platform.h"
#include "common/sys_fs.h"
#include "common/sys_net.h"
#include "common/sys_os.h"
#include "common/testing.h"
#include "common/times.h"
#include "transfer/events.h"
#include "daemonhost/confirm.h"
#include "daemonhost/http.h"
#include "daemonhost/requestline.h"
#include "daemonhost/upload.h"
#include "daemonhost/host_testing.h"

namespace drovel::daemonhost {
namespace {

using namespace hosttest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace net = common::net;

// Changes the real environment of the test process, which DefaultOptions reads anew at each call.
// The variables are unset at the end so that tests running later see the defaults.
TEST(HostOptions, EnvRules) {
  struct Case {
    const char* value;
    int64_t wantPort;
  } ports[] = {{nullptr, 53319}, {"", 53319}, {"abc", 53319}, {" 80", 53319}, {"0", 0}, {"-1", -1}, {"+70000", 70000}};
  for (const auto& c : ports) {
    // A null value stands for an unset variable, which has to give the same port as an empty one.
    if (c.value) (void)common::os::SetEnv("DROVEL_DEBUG_PORT", c.value);
    else (void)common::os::UnsetEnv("DROVEL_DEBUG_PORT");
    // 0, -1 and +70000 come through as numbers because only the form is judged, not the range; "
    // 80" fails on its leading blank and yields 53319.
    EXPECT_EQ(DefaultOptions().debugPort, c.wantPort) << (c.value ? c.value : "unset");
  }
  (void)common::os::UnsetEnv("DROVEL_DEBUG_PORT");
  struct BoolCase {
    const char* value;
    bool want;
  } bools[] = {{"YES", true}, {" true", false}, {"2", false}, {"on", true}, {"off", false}};
  for (const auto& c : bools) {
    (void)common::os::SetEnv("DROVEL_RECEIVE_CONFIRM", c.value);
    // The default here is false, so " true" and "2" cannot show whether they were rejected or read
    // as false; the TLS variable below, with its default of true, can.
    EXPECT_EQ(DefaultOptions().receiveConfirmEnabled, c.want) << c.value;
  }
  (void)common::os::UnsetEnv("DROVEL_RECEIVE_CONFIRM");
  (void)common::os::SetEnv("DROVEL_TLS_ENABLE", "off");
  // "off" must really be read as false, as the default would give true.
  EXPECT_FALSE(DefaultOptions().tlsEncryptionEnabled);
  (void)common::os::SetEnv("DROVEL_TLS_ENABLE", "bogus");
  // An unknown word falls back to the default instead of counting as false.
  EXPECT_TRUE(DefaultOptions().tlsEncryptionEnabled);
  (void)common::os::UnsetEnv("DROVEL_TLS_ENABLE");
}

TEST(HostSecurity, HostAndOriginRules) {
  // The second argument is the server's own port. It must appear in the host text, so a right
  // address with port 5001, or with no port, is refused.
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1:5000", 5000));
  EXPECT_TRUE(IsLoopbackHost("LOCALHOST:5000", 5000));
  EXPECT_TRUE(IsLoopbackHost("[::1]:5000", 5000));
  EXPECT_FALSE(IsLoopbackHost("127.0.0.1:5001", 5000));
  EXPECT_FALSE(IsLoopbackHost("127.0.0.1", 5000));
  EXPECT_FALSE(IsLoopbackHost("evil.example:5000", 5000));
  // Starts with the loopback address but is another name, so a mere prefix comparison would let it
  // through.
  EXPECT_FALSE(IsLoopbackHost("127.0.0.1.evil.example:5000", 5000));
  EXPECT_TRUE(IsOwnOrigin("http://127.0.0.1:5000", 5000));
  // The scheme counts as well: the local API speaks plain http, so an https origin is a different
  // one.
  EXPECT_FALSE(IsOwnOrigin("https://127.0.0.1:5000", 5000));
  // Browsers send the word "null" for pages without a usable origin, such as sandboxed frames.
  EXPECT_FALSE(IsOwnOrigin("null", 5000));
  EXPECT_FALSE(IsOwnOrigin("http://evil.example:5000", 5000));
}

// The checker sees the bytes received so far, perhaps only part of a line. "GET /healthz" without
// a line end stays incomplete, since the next byte could still make it another path, just as
// /eventsX is not /events.
TEST(HostSecurity, ReservedRequestLineTable) {
  struct Case {
    std::string head;
    ReservedLine want;
  } cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n", ReservedLine::kAllowed},
      {"GET /healthz?x=1 HTTP/1.1\r\n", ReservedLine::kAllowed},
      {"GET /events HTTP/1.1\r\n", ReservedLine::kRefused},  // streams take ordinary slots
      {"GET /healthz\n", ReservedLine::kAllowed},
      {"GET /healthz", ReservedLine::kIncomplete},
      {"", ReservedLine::kIncomplete},
      {"GET /config HTTP/1.1\r\n", ReservedLine::kRefused},
      {"GET /healthz/ HTTP/1.1\r\n", ReservedLine::kRefused},
      {"GET /eventsX HTTP/1.1\r\n", ReservedLine::kRefused},
      {"GET\r\n", ReservedLine::kRefused},
      {std::string(64, 'A'), ReservedLine::kRefused},  // no end within the limit
  };
  // The limit is 64 bytes. The row of 64 letters reaches it without a line end and is refused
  // rather than waited for; shorter heads without one are incomplete.
  for (const auto& c : cases) EXPECT_EQ(CheckReservedRequestLine(c.head, 64), c.want) << c.head;
}

// Uses raw sockets because an HTTP client library fills in a Host header by itself, and one row
// needs it absent.
TEST(HostHttp, HostAndOriginRefusedOverTheWire) {
  Harness h;
  const std::string p = std::to_string(h.port);
  struct Case {
    std::string headers;
    int want;
  } cases[] = {
      {"Host: 127.0.0.1:" + p + "\r\n", 200},
      {"Host: localhost:" + p + "\r\n", 200},
      {"Host: evil.example:" + p + "\r\n", 403},
      {"Host: 127.0.0.1:1\r\n", 403},
      {"", 403},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n", 200},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: null\r\n", 403},
  };
  for (const auto& c : cases) {
    // h.auth goes with each request, so that a 403 comes from the Host or Origin rule and not from
    // a missing secret.
    const std::string raw =
        RawRequest(h.port, "GET /config HTTP/1.1\r\n" + c.headers + h.auth + "Connection: close\r\n\r\n");
    EXPECT_EQ(Status(raw), c.want) << c.headers;
    if (c.want == 403) {
      // The same short body for each refusal: it does not tell the caller which rule was broken.
      EXPECT_EQ(Body(raw), "{\"error\":\"forbidden\"}\n");
    }
  }
}

// Requests that two readers could read two ways, and requests that a web
// page made: the browser's Sec-Fetch-Site tells them even where it leaves
// Origin out (an <img> or a plain navigation).
TEST(HostHttp, RequestHeaderRulesTable) {
  Harness h;
  // Ends after its last header without the empty line, so that a row can append more headers; the
  // loop below completes the request.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n" + h.auth;
  struct Case {
    std::string name, request;
    int want;
    std::string body;  // "" = not checked
  } cases[] = {
      {"plain", "GET /config HTTP/1.1\r\n" + host, 200, ""},
      {"two Host headers", "GET /config HTTP/1.1\r\n" + host + "Host: evil.example\r\n", 400,
       "{\"error\":\"duplicate Host header\"}\n"},
      {"two Host headers, both loopback", "GET /config HTTP/1.1\r\n" + host + host, 400, ""},
      {"NUL in the path", "GET /config%00/x HTTP/1.1\r\n" + host, 400, "{\"error\":\"invalid path\"}\n"},
      {"NUL in an unknown path", "GET /%00 HTTP/1.1\r\n" + host, 400, ""},
      {"page on another site", "GET /config HTTP/1.1\r\n" + host + "Sec-Fetch-Site: cross-site\r\n", 403,
       "{\"error\":\"forbidden\"}\n"},
      {"page on the same site", "GET /config HTTP/1.1\r\n" + host + "Sec-Fetch-Site: same-site\r\n", 403, ""},
      {"img probing a peer", "GET /diagnostics/peer-check?ip=127.0.0.1&port=9 HTTP/1.1\r\n" + host +
       "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n", 403, ""},
      {"own page", "GET /config HTTP/1.1\r\n" + host + "Sec-Fetch-Site: same-origin\r\n", 200, ""},
      {"typed into the address bar", "GET /config HTTP/1.1\r\n" + host + "Sec-Fetch-Site: None\r\n", 200, ""},
      {"open with a NUL", "POST /fs/open HTTP/1.1\r\n" + host + "Content-Length: 23\r\n\r\n{\"path\":\"/tmp\\u0000/x\"}",
       400, "{\"error\":\"invalid path\"}\n"},
      {"send with a NUL", "POST /tasks/send-local HTTP/1.1\r\n" + host +
       "Content-Length: 45\r\n\r\n{\"target\":\"10.0.0.2\",\"paths\":[\"/etc\\u0000x\"]}", 400,
       "{\"error\":\"invalid path\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string req = c.request;
    // A row without an empty line gets the closing header and the empty line appended. In a row
    // with a body, the position found plus 2 lies just after the last header's line end, so the
    // new header still lands before the empty line.
    if (req.find("\r\n\r\n") == std::string::npos) req += "Connection: close\r\n\r\n";
    else req.insert(req.find("\r\n\r\n") + 2, "Connection: close\r\n");
    const std::string raw = RawRequest(h.port, req);
    // Leaving Sec-Fetch-Site out is accepted, as the plain row shows, while the value "None"
    // passes in spite of its capital letter.
    EXPECT_EQ(Status(raw), c.want) << raw;
    if (!c.body.empty()) {
      EXPECT_EQ(Body(raw), c.body);
    }
  }
  // Blanks around the value are ignored.
  EXPECT_TRUE(FetchSiteAllowed(" same-origin "));
  // A header that is present but empty is refused, unlike one that is absent.
  EXPECT_FALSE(FetchSiteAllowed(""));
}

// Clients that drip their headers hold every ordinary slot: each is cut at
// the header deadline, and /healthz still answers at once on a reserved
// slot (anything else there gets 503).
TEST(HostHttp, SlowHeadersCannotStarveHealthz) {
  Options o;
  Tuning t;
  // Two ordinary slots, which the two slow clients below fill completely, and one reserved slot
  // beyond them.
  t.maxConnections = 2;
  t.reservedConnections = 1;
  // Long enough that the slots are seen held well before the cut on a
  // loaded machine.
  t.headerTimeout = 20000ms;
  Harness h(o, t);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n" + h.auth;
  // Taken before the clients connect, so the time measured at the end cannot be shorter than the
  // server's own header deadline.
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<net::Socket> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(DialLoopback(h.port));
    EXPECT_TRUE(slow.back().valid());
    // The header line is never finished, so the server keeps reading headers until its deadline.
    SendAll(slow.back(), "GET /config HTTP/1.1\r\nX-Slow: ");
  }
  std::atomic<bool> stop{false};
  // One byte every 100 ms each: every read arrives well within any per-read
  // time-out.
  std::thread dripper([&] {
    while (!stop) {
      for (const auto& fd : slow) {
        size_t sent = 0;
        (void)net::Send(fd.get(), "a", 1, sent);
      }
      // Far shorter than the deadline: a limit that started again with each byte would never cut
      // these clients.
      std::this_thread::sleep_for(100ms);
    }
  });
  const std::string close = "Connection: close\r\n\r\n";
  // Once both ordinary slots are held, another route lands on the reserved
  // slot and is turned away at once...
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return Status(RawRequest(h.port, "GET /config HTTP/1.1\r\n" + host + close)) == 503; }, 12000ms));
  // ... while /healthz is answered there, not once a slot frees at the cut.
  const std::string healthz = RawRequest(h.port, "GET /healthz HTTP/1.1\r\n" + host + close);
  // The checks here are EXPECT, not ASSERT: leaving the test while `dripper` is still joinable
  // would end the process through std::terminate.
  EXPECT_EQ(Status(healthz), 200) << healthz;
  // The slow clients hold their slots for 20 s, so an answer within 16 s of the start cannot have
  // waited for an ordinary slot.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 16000ms);

  // Every dripping client is cut at the deadline, although it never paused.
  for (const auto& fd : slow) {
    const std::string got = ReadToEnd(fd, 60000ms);
    // A client that is cut gets a 400 answer, not just a closed connection.
    EXPECT_EQ(Status(got), 400) << got;
  }
  const auto cut_after = std::chrono::steady_clock::now() - t0;
  // The deadline is 20 s; half a second is allowed for timer differences below it and much more
  // above it for a loaded machine.
  EXPECT_GE(cut_after, 19500ms);
  EXPECT_LT(cut_after, 40000ms);
  stop = true;
  // The thread sends on the sockets in `slow`, so it has to end before they are closed.
  dripper.join();
  slow.clear();
  // Free slots again: ordinary requests are served.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return Status(RawRequest(h.port, "GET /config HTTP/1.1\r\n" + host + close)) == 200; }));
}

TEST(HostHttp, PathAndMethodTable) {
  Harness h;
  auto c = h.client();
  // Pins which routes look at the method: /healthz takes POST and /receive/pending takes PUT,
  // while others answer 405. "/healthz/" is not the health route: GET gets the page and POST a
  // 405.
  struct Case {
    const char* method;
    const char* path;
    int want;
    const char* bodyPrefix;
  } cases[] = {
      {"GET", "/healthz", 200, "{\"startedAt\":"},
      {"POST", "/healthz", 200, "{\"startedAt\":"},
      {"GET", "/healthz/", 200, "<!DOCTYPE html>"},
      {"POST", "/healthz/", 405, "{\"error\":\"method not allowed\"}\n"},
      {"GET", "/state", 200, "<!DOCTYPE html>"},
      {"GET", "/", 200, "<!DOCTYPE html>"},
      {"POST", "/", 405, "{\"error\":\"method not allowed\"}\n"},
      {"GET", "/shutdown", 405, "{\"error\":\"method not allowed\"}\n"},
      {"POST", "/events", 405, "{\"error\":\"method not allowed\"}\n"},
      {"GET", "/config/receive-confirm", 405, "{\"error\":\"method not allowed\"}\n"},
      {"POST", "/config/trusted-receive", 405, "{\"error\":\"method not allowed\"}\n"},
      {"GET", "/tasks/state", 405, "{\"error\":\"method not allowed\"}\n"},
      {"DELETE", "/fs/extract", 405, "{\"error\":\"method not allowed\"}\n"},
      {"PUT", "/receive/pending", 200, "[]\n"},
      {"GET", "/sessions?x=1", 200, "[]\n"},
      {"GET", "/discovery/diagnostics", 500, "{\"error\":\"not implemented\"}\n"},
  };
  for (const auto& t : cases) {
    // The request is built by hand because the table needs arbitrary methods, not just those with
    // a helper of their own.
    httplib::Request req;
    req.method = t.method;
    req.path = t.path;
    auto res = c.send(req);
    ASSERT_TRUE(res) << t.method << " " << t.path;
    EXPECT_EQ(res->status, t.want) << t.method << " " << t.path;
    // rfind with start 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(res->body.rfind(t.bodyPrefix, 0), 0u) << t.method << " " << t.path << ": " << res->body;
  }
}

TEST(HostHttp, ExactJsonOfRoutes) {
  // An absolute path that does not exist, in this platform's form.
  const std::string missing = common::platform::Name() == std::string("windows") ? "C:/no/such/file" : "/no/such/file";
  Options opts;
  // Port 0 makes the server take a free port. The /config row expects 0, because the route reports
  // the preferred port rather than the bound one.
  opts.debugPort = 0;
  // Differs from the default of true, so the row shows that /config passes the option on.
  opts.tlsEncryptionEnabled = false;
  Harness h(opts);
  auto c = h.client();
  // The rows run in order against one host, so what one row switches on stays on: the first sees
  // both flags false, and the check after the loop sees them true.
  struct Case {
    const char* method;
    const char* path;
    // Held as a string so that rows can build texts at the limit: 1048576 characters are accepted
    // and 1048577 are refused.
    std::string body;
    int want;
    std::string wantBody;
  } cases[] = {
      {"GET", "/config", "", 200,
       "{\"conflictStrategy\":\"rename\",\"debugPort\":0,\"deviceName\":\"Drovel\",\"downloadDir\":" + Json((h.dir / "downloads").string()).dump() +
           ",\"integrityCheckEnabled\":false,\"receiveConfirm\":false,\"tlsEncryptionEnabled\":false}\n"},
      {"GET", "/self", "", 200,
       "{\"DeviceID\":\"dev-self\",\"DeviceName\":\"Self \\u003cb\\u003e\",\"Platform\":\"linux\",\"IP\":\"10.0.0.1\","
       "\"ConnectCode\":\"ABCDEF\",\"Port\":53317}\n"},
      {"POST", "/config/integrity-check", "{\"ENABLED\":true}", 200, "{\"integrityCheck\":true,\"ok\":true}\n"},
      {"POST", "/config/integrity-check", "", 400, ""},
      {"POST", "/config/device-name", "{\"deviceName\":\"  Box  \"} trailing", 200, "{\"deviceName\":\"Box\",\"ok\":true}\n"},
      {"POST", "/config/receive-confirm", "{\"enabled\":\"yes\"}", 400, ""},
      {"POST", "/config/receive-confirm", "{\"enabled\":true}", 200, "{\"ok\":true,\"receiveConfirm\":true}\n"},
      {"GET", "/config/trusted-receive", "", 200, "{\"count\":0,\"devices\":{}}\n"},
      {"POST", "/send-text", "{\"target\":\"\",\"text\":\"x\"}", 400, "{\"error\":\"target and text are required\"}\n"},
      {"POST", "/send-text", "nope", 400, "{\"error\":\"invalid json\"}\n"},
      {"POST", "/send-text", "{\"target\":\"10.0.0.2\",\"text\":\"   \"}", 200, "{\"ok\":true,\"target\":\"10.0.0.2\"}\n"},
      {"POST", "/send-text", "{\"target\":\"t\",\"text\":\"" + std::string(1048576, 'a') + "\"}", 200,
       "{\"ok\":true,\"target\":\"t\"}\n"},
      {"POST", "/send-text", "{\"target\":\"t\",\"text\":\"" + std::string(1048577, 'a') + "\"}", 400,
       "{\"error\":\"text exceeds maximum size\"}\n"},
      {"GET", "/resolve-code?code=%20%20", "", 400, "{\"error\":\"code is required\"}\n"},
      {"GET", "/resolve-code?code=SELF00", "", 400, "{\"error\":\"cannot connect to self\"}\n"},
      {"GET", "/resolve-code?code=ABC123", "", 200,
       "{\"candidates\":[\"10.0.0.2:53317\",\"[fd00::2]:53317\"],\"ok\":true}\n"},
      {"POST", "/tasks/send-local",
       "{\"target\":\" 10.0.0.2 \",\"items\":[{\"path\":\"  \"}],\"paths\":[\"\",\"  a.txt \"]}", 200,
       "{\"count\":1,\"ok\":true,\"sessionId\":\"s-1\",\"target\":\"10.0.0.2\"}\n"},
      {"POST", "/tasks/send-local", "{\"target\":\"  \",\"paths\":[\"a\"]}", 400, "{\"error\":\"target is required\"}\n"},
      {"POST", "/tasks/send-local", "{\"target\":\"t\",\"paths\":[\" \"]}", 400, "{\"error\":\"paths are required\"}\n"},
      {"POST", "/tasks/send-local",
       "{\"target\":\"t\",\"taskId\":\" k \",\"items\":[{\"path\":\" /p \",\"source\":\"cam\"}],\"paths\":[\"x\",\"y\"]}",
       200, "{\"count\":1,\"ok\":true,\"sessionId\":\"p-1\",\"target\":\"t\"}\n"},
      {"POST", "/tasks/state", "{\"sessionId\":\"nope\",\"state\":\"paused\"}", 500,
       "{\"error\":\"session not found\"}\n"},
      {"POST", "/tasks/state", "{\"sessionId\":\"known\"}", 400, "{\"error\":\"sessionId and state are required\"}\n"},
      {"POST", "/tasks/state", "{\"sessionId\":\"known\",\"state\":\"paused\"}", 200, "{\"ok\":true}\n"},
      {"POST", "/tasks/cleanup-peer", "{\"target\":\"t\",\"taskId\":\" \"}", 400,
       "{\"error\":\"target and taskId are required\"}\n"},
      {"POST", "/tasks/cleanup-peer", "{\"target\":\"t\",\"taskId\":\"k\"}", 200,
       "{\"error\":\"dial timeout\",\"ok\":false}\n"},
      {"POST", "/trust/reset-peer", "{\"deviceId\":\"  \"}", 400, "{\"error\":\"deviceId is required\"}\n"},
      {"POST", "/trust/reset-peer", "[", 400, "{\"error\":\"invalid json\"}\n"},
      {"POST", "/device/trust", "{}", 400, "{\"error\":\"deviceId or ip required\"}\n"},
      {"POST", "/device/trust", "{\"ip\":\"10.0.0.9\"}", 200, "{\"ok\":true}\n"},
      {"GET", "/diagnostics/peer-check", "", 400, "{\"error\":\"ip required\"}\n"},
      {"GET", "/diagnostics/peer-check?ip=10.0.0.3&port=-4", "", 200,
       "{\"ip\":\"10.0.0.3\",\"port\":53317,\"udpOk\":false,\"udpMs\":0,\"tcpOk\":false,\"tcpMs\":0}\n"},
      {"GET", "/diagnostics/peer-check?ip=10.0.0.3&port=9000", "", 200,
       "{\"ip\":\"10.0.0.3\",\"port\":9000,\"udpOk\":false,\"udpMs\":0,\"tcpOk\":false,\"tcpMs\":0}\n"},
      {"POST", "/tasks/start", "{\"remoteIp\":\"\"}", 400, "{\"error\":\"remoteIp is required\"}\n"},
      {"POST", "/receive/accept", "{\"sessionId\":\"zz\"}", 404, "{\"error\":\"no pending request\"}\n"},
      {"POST", "/receive/decline", "{}", 404, "{\"error\":\"no pending request\"}\n"},
      {"POST", "/fs/open", "{\"path\":\"  \"}", 400, "{\"error\":\"path is required\"}\n"},
      {"POST", "/fs/reveal", "x", 400, "{\"error\":\"invalid json\"}\n"},
      {"POST", "/fs/open", "{\"path\":\"" + missing + " & rm\"}", 500,
       "{\"error\":\"stat " + missing + " \\u0026 rm: no such file or directory\"}\n"},
      {"POST", "/fs/extract/status", "{\"jobId\":\"nope\"}", 404, "{\"error\":\"job not found\"}\n"},
      {"POST", "/fs/archive/list", "{\"path\":\"x.doc\"}", 400, "{\"error\":\"unsupported archive format\"}\n"},
  };
  for (const auto& t : cases) {
    httplib::Request req;
    req.method = t.method;
    req.path = t.path;
    req.body = t.body;
    // Deliberately not a JSON type: the routes read the body as JSON whatever the header says.
    if (!t.body.empty()) req.set_header("Content-Type", "text/plain");
    auto res = c.send(req);
    ASSERT_TRUE(res) << t.path;
    EXPECT_EQ(res->status, t.want) << t.method << " " << t.path << " " << t.body.substr(0, 80);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << t.path;
    if (!t.wantBody.empty()) {
      EXPECT_EQ(res->body, t.wantBody) << t.method << " " << t.path;
    }
    // Also covers the rows without an exact body, whose error text comes from the JSON reader.
    if (res->status == 400) {
      EXPECT_EQ(res->body.rfind("{\"error\":", 0), 0u) << res->body;
    }
  }
  // The fake core records its calls as text, which shows what the routes passed on after reading
  // the request.
  EXPECT_TRUE(h.core->called("hash:on"));
  // The core got the name with its blanks, although the answer shows it trimmed to "Box".
  EXPECT_TRUE(h.core->called("name:  Box  "));
  // That request had one item and two paths. The items win, so the count is 1 and x and y are
  // dropped; the task id and the path arrive trimmed.
  EXPECT_TRUE(h.core->called("startpaths:t|k|1|/p|cam"));
  // Of the two paths "" and "  a.txt ", the blank one is dropped before counting, which leaves 1.
  EXPECT_TRUE(h.core->called("startfiles:10.0.0.2||1"));
  EXPECT_TRUE(h.core->called("trust:||10.0.0.9|0|"));
  // The flags are reported by /config afterwards.
  auto res = c.Get("/config");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("\"integrityCheckEnabled\":true"), std::string::npos);
  EXPECT_NE(res->body.find("\"receiveConfirm\":true"), std::string::npos);
}

// The one route open without the secret says nothing but that a daemon
// is up and since when.
TEST(HostHttp, HealthzTellsOnlyStatusAndStart) {
  Harness h;
  auto res = h.client(/*anonymous=*/true).Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto j = common::ParseJson(res->body);
  ASSERT_TRUE(j.ok());
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // Compares the whole list of keys, so a field added to this open route fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"startedAt", "status"}));
  EXPECT_GT((*j)["startedAt"].get<int64_t>(), 0);
  EXPECT_EQ((*j)["status"], "ok");
  EXPECT_EQ(res->body.back(), '\n');
}

// A Content-Length that is not a plain decimal number is refused with 400
// for every method, before any route runs; a valid one is served as before.
TEST(HostHttp, ContentLengthIsParsedStrictly) {
  // Only digits are allowed: signs, blanks, exponents and hex forms give no value, while leading
  // zeros do no harm. The largest 64-bit number is accepted, and the next one is refused instead
  // of wrapping round to 0.
  struct ParseCase {
    const char* text;
    std::optional<uint64_t> want;
  } parses[] = {
      {"0", 0},
      {"17", 17},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"1e3", std::nullopt},
      {"12 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : parses) EXPECT_EQ(ParseContentLength(c.text), c.want) << "\"" << c.text << "\"";

  Tuning t;
  // Small enough that the declared length of 4096 below goes over it.
  t.maxJsonBody = 1024;
  Harness h({}, t);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n" + h.auth;
  // The row with length 4096 sends no body at all: the 413 rests on the header alone. The /healthz
  // row shows that the check also covers the route that needs no secret.
  struct Case {
    std::string request;
    int want;
    std::string body;
  } cases[] = {
      {"GET /healthz HTTP/1.1\r\n" + host + "Content-Length: abc\r\nConnection: close\r\n\r\n", 400,
       "{\"error\":\"invalid Content-Length\"}\n"},
      {"GET /sessions HTTP/1.1\r\n" + host + "Content-Length: -4\r\nConnection: close\r\n\r\n", 400,
       "{\"error\":\"invalid Content-Length\"}\n"},
      {"GET /sessions HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\nConnection: close\r\n\r\n",
       400, "{\"error\":\"invalid Content-Length\"}\n"},
      {"POST /send-text HTTP/1.1\r\n" + host + "Content-Length: 1e2\r\nConnection: close\r\n\r\n{}", 400,
       "{\"error\":\"invalid Content-Length\"}\n"},
      {"GET /sessions HTTP/1.1\r\n" + host + "Content-Length: 4096\r\nConnection: close\r\n\r\n", 413,
       "{\"error\":\"request body too large\"}\n"},
      {"GET /sessions HTTP/1.1\r\n" + host + "Content-Length: 0\r\nConnection: close\r\n\r\n", 200, "[]\n"},
  };
  for (const auto& c : cases) {
    const std::string raw = RawRequest(h.port, c.request);
    EXPECT_EQ(Status(raw), c.want) << c.request;
    EXPECT_EQ(Body(raw), c.body) << c.request;
    // httplib puts a header of this name into the answer when a handler throws, so its absence
    // shows that the 400 was chosen and not the result of an exception.
    EXPECT_EQ(raw.find("EXCEPTION_WHAT"), std::string::npos) << raw;
  }
  // The refusals before this must not have harmed the server.
  auto ok = h.client().Get("/healthz");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// A request still running (here held inside the core) when the host's
// bounded stop wait ends: the host is destroyed, the request is released,
// and its handler goes on with the host's state (the core, the JSON
// writer) with nothing freed under it. Run under AddressSanitizer this
// shows no use after free.
TEST(HostHttp, RequestOutlivesTheHost) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
  };
  // Shared, because the hook inside the core keeps its own copy, and the core here lives on after
  // the host object is gone.
  auto gate = std::make_shared<Gate>();
  Tuning t;
  // Keeps the destruction below short, since the held request cannot end by itself within any
  // bound.
  t.stopWait = 100ms;
  Harness h({}, t, [gate](FakeCore& core) {
    core.onSendText = [gate] {
      std::unique_lock l(gate->mu);
      gate->entered = true;
      gate->cv.notify_all();
      // Waiting gives up the mutex, so the test can see `entered` and later set `released`.
      gate->cv.wait(l, [&] { return gate->released; });
    };
  });
  const std::string body = "{\"target\":\"10.0.0.2\",\"text\":\"hi\"}";
  const std::string request = "POST /send-text HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) + "\r\n" +
                              h.auth + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  std::string answer;
  // Runs on its own thread because the answer cannot come before the gate opens; 60 s leaves room
  // for a slow machine.
  std::thread client([&] { answer = RawRequest(h.port, request, 60000ms); });
  {
    std::unique_lock l(gate->mu);
    // The host may go only once the handler is inside the core; a request that came too late would
    // be turned away instead.
    ASSERT_TRUE(gate->cv.wait_for(l, 60s, [&] { return gate->entered; }));
  }
  h.host.reset();  // waits 100 ms for the request, then lets it keep the host
  {
    std::lock_guard l(gate->mu);
    // Set under the mutex, so the handler cannot miss the change between testing the flag and
    // going to sleep.
    gate->released = true;
  }
  gate->cv.notify_all();
  client.join();
  // The answer was written after the RuntimeHost was destroyed; the handler's own reference kept
  // the state behind it.
  EXPECT_EQ(Status(answer), 200) << answer;
  EXPECT_EQ(Body(answer), "{\"ok\":true,\"target\":\"10.0.0.2\"}\n");
}

TEST(HostHttp, BodyCapAnswers413AndServerStaysUp) {
  Tuning t;
  t.maxJsonBody = 1024;
  Harness h({}, t);
  auto c = h.client();
  // Blanks followed by {} form valid JSON of 4098 bytes, so only the size can be the reason for
  // the refusal.
  auto res = c.Post("/send-text", std::string(4096, ' ') + "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, "{\"error\":\"request body too large\"}\n");
  // Uses a new client, so the check does not depend on how the refused connection was left.
  auto ok = h.client().Get("/healthz");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(HostHttp, PortFileAndFallbackWhenPreferredPortIsTaken) {
  // A blocker holds a port; the host must not share it.
  net::Socket blocker;
  // Each socket step is an ASSERT, because without a port that is truly taken the test would prove
  // nothing.
  ASSERT_EQ(net::Open(AF_INET, SOCK_STREAM, 0, blocker), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address structure was zeroed, so its port is 0 and the system picks a free one, read back
  // below.
  ASSERT_EQ(net::Bind(blocker.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(net::Listen(blocker.get(), 1), 0);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(net::LocalAddress(blocker.get(), bound, len), 0);
  const int busy = net::AddrPort(reinterpret_cast<const sockaddr*>(&bound));

  Options opts;
  opts.debugPort = busy;
  Harness h(opts);
  ASSERT_NE(h.port, 0);
  // The start must succeed on another port instead of failing or sharing this one.
  EXPECT_NE(h.port, busy);
  std::string content;
  {
    std::ifstream f(h.dir / "port");
    content.assign(std::istreambuf_iterator<char>(f), {});
  }
  // The port, then the daemon's process id for a client that must stop
  // it without the secret.
  EXPECT_EQ(content, std::to_string(h.port) + "\n" + std::to_string(common::os::ProcessId()));
  auto res = h.client().Get("/config");
  ASSERT_TRUE(res);
  // /config goes on showing the port that was asked for; the bound one is found in the port file.
  EXPECT_NE(res->body.find("\"debugPort\":" + std::to_string(busy)), std::string::npos);
  blocker.Close();

  // Out-of-range preferred ports fall back too.
  Options bad;
  // Above 65535, so no bind can succeed, and the same fallback has to take over.
  bad.debugPort = 70000;
  Harness h2(bad);
  EXPECT_GT(h2.port, 0);
}

TEST(HostHttp, PortFileWriteFailureDoesNotStopStart) {
  Tuning t;
  // The folder does not exist, so the write fails. The start only logs that, unlike a failure to
  // write the secret.
  t.portFile = "/nonexistent-dir/sub/port";
  Harness h({}, t);
  ASSERT_TRUE(h.host);
  EXPECT_EQ(h.client().Get("/healthz")->status, 200);
}

TEST(HostEvents, SnapshotThenEventsInOrderNoWildcardOrigin) {
  Tuning t;
  // Short enough for ticks to pass while the stream is open.
  t.snapshotInterval = 100ms;
  Harness h({}, t);
  StreamReader r;
  std::atomic<bool> subscribed{false};
  std::thread emitter([&] {
    // The stream has joined once its first snapshot was sent; then publish.
    for (int i = 0; i < 3000 && !subscribed; ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 3; ++i) {
      transfer::Event e;
      e.type = "session_progress";
      e.sessionId = "s<" + std::to_string(i);
      e.sentBytes = i;
      h.core->EmitTransferEvent(e);
    }
  });
  // The callback gets the data read so far and ends the reading by returning true. It runs on this
  // thread and releases the emitter once the first snapshot is in.
  r.Read(
      h,
      [&](const std::string& d) {
        if (d.find("\"type\":\"state\"") != std::string::npos) subscribed = true;
        return Count(d, "transfer_event") >= 3;
      },
      30000ms);
  emitter.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["Content-Type"], "text/event-stream");
  EXPECT_EQ(r.headers["Cache-Control"], "no-cache");
  // A header that opened the stream to other origins would let foreign pages read it.
  EXPECT_EQ(r.headers.count("Access-Control-Allow-Origin"), 0u);
  const std::string first =
      "data: {\"devices\":[],\"pending\":null,\"self\":{\"DeviceID\":\"dev-self\",\"DeviceName\":\"Self "
      "\\u003cb\\u003e\",\"Platform\":\"linux\",\"IP\":\"10.0.0.1\",\"ConnectCode\":\"ABCDEF\",\"Port\":53317},"
      "\"sessions\":[],\"type\":\"state\"}\n\n";
  // The stream must begin with exactly this text, so no event may come before the first snapshot.
  ASSERT_EQ(r.data.rfind(first, 0), 0u) << r.data.substr(0, 400);
  // Nothing changed: no second snapshot despite several ticks.
  EXPECT_EQ(Count(r.data, "\"type\":\"state\""), 1u);
  const size_t a = r.data.find("s\\u003c0"), b = r.data.find("s\\u003c1"), c = r.data.find("s\\u003c2");
  // Only the last id needs this check: npos is the largest value of its type, so a missing first
  // or second id fails the comparisons below.
  ASSERT_NE(c, std::string::npos) << r.data;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(r.data.find("data: {\"event\":{\"type\":\"session_progress\""), std::string::npos);
}

TEST(HostEvents, ChangedStateIsSentOnTick) {
  Tuning t;
  t.snapshotInterval = 100ms;
  Harness h({}, t);
  std::atomic<bool> subscribed{false};
  std::thread changer([&] {
    // The change comes after the first snapshot, so only a tick can send it.
    for (int i = 0; i < 3000 && !subscribed; ++i) std::this_thread::sleep_for(10ms);
    // The host's threads read the fake core's session list too, so it is changed under the core's
    // mutex.
    std::lock_guard l(h.core->mu);
    session::Session s;
    s.sessionId = "new-session";
    s.state = "transferring";
    h.core->sessions.push_back(s);
  });
  StreamReader r;
  r.Read(
      h,
      [&](const std::string& d) {
        if (d.find("\"type\":\"state\"") != std::string::npos) subscribed = true;
        return d.find("new-session") != std::string::npos;
      },
      30000ms);
  changer.join();
  // One snapshot at the join and one for the change: ticks that find the state unchanged add none.
  EXPECT_EQ(Count(r.data, "\"type\":\"state\""), 2u);
}

TEST(HostEvents, StopWithOpenStreamsIsBounded) {
  Tuning t;
  t.stopWait = 1000ms;
  auto h = std::make_unique<Harness>(Options{}, t);
  std::vector<std::thread> clients;
  std::atomic<int> opened{0}, ended{0};
  for (int i = 0; i < 3; ++i) {
    // The harness is captured as a plain pointer, which holds because the threads are joined
    // before it is destroyed.
    clients.emplace_back([&, harness = h.get()] {
      StreamReader r;
      bool seen = false;
      r.Read(
          *harness,
          [&](const std::string& d) {
            // The callback runs again as data grows and the first snapshot stays in it, so `seen`
            // makes each stream count once.
            if (!seen && d.find("\"type\":\"state\"") != std::string::npos) {
              seen = true;
              ++opened;
            }
            // Never asks to stop, so a stream ends only when the host ends it or its 30 s are
            // over.
            return false;
          },
          30000ms);
      ++ended;
    });
  }
  // Stopping earlier could meet streams that have not joined yet, and their end would prove
  // nothing.
  EXPECT_TRUE(testsupport::Eventually([&] { return opened.load() == 3; }));
  // /healthz is served while three streams are open.
  EXPECT_EQ(h->client().Get("/healthz")->status, 200);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(h->host->Stop().ok());
  EXPECT_TRUE(h->host->Stop().ok());  // a second call does nothing
  // Bounded by the stop wait, not by the clients' 30 s.
  const auto took = std::chrono::steady_clock::now() - t0;
  // Generous for a loaded machine, yet only half the clients' own limit, so it shows that the
  // clients were not waited out.
  EXPECT_LT(took, 15s);
  for (auto& c : clients) c.join();
  EXPECT_EQ(ended.load(), 3);
}

// A slow reader loses progress, never the end of a file or a session, and
// what it gets stays in order.
TEST(HostEvents, SlowClientGetsEveryEndWhileProgressIsDropped) {
  Harness h;
  StalledStream slow(h);
  ASSERT_EQ(Count(slow.data, "\"type\":\"state\""), 1u);
  // 300 files with 60 progress events each make 18000 events of over 2000 bytes, about 36 MB: far
  // more than the default budget of 4 MiB for one client.
  constexpr int kFiles = 300, kProgressPerFile = 60;
  const std::string filler(2000, 'p');  // fills the socket's buffers quickly
  auto ev = [](const char* type, const std::string& file) {
    transfer::Event e;
    e.type = type;
    e.direction = "receive";
    e.sessionId = "rx";
    e.filePath = file;
    return e;
  };
  for (int i = 0; i < kFiles; ++i) {
    const std::string file = "f" + std::to_string(i);
    for (int k = 0; k < kProgressPerFile; ++k) {
      transfer::Event p = ev(transfer::events::kFileProgress, file);
      p.sentBytes = k;
      p.message = filler;
      h.core->EmitTransferEvent(p);
    }
    // Follows its file's progress, so it is published while the client is already far behind.
    h.core->EmitTransferEvent(ev(transfer::events::kFileCompleted, file));
  }
  h.core->EmitTransferEvent(ev(transfer::events::kSessionCompleted, ""));
  // The client reads on only from here, after all events were published; 60 s leave time to drain
  // what was kept.
  slow.ReadUntil("\"type\":\"session_completed\"", 1, 60000ms);

  // Ends just before the file's number, so the text behind a match starts with the digits of the
  // name.
  const std::string mark = "\"type\":\"file_completed\",\"direction\":\"receive\",\"sessionId\":\"rx\",\"filePath\":\"f";
  std::vector<int> order;
  for (size_t p = slow.data.find(mark); p != std::string::npos; p = slow.data.find(mark, p + 1)) {
    // stoi stops at the first character that is no digit: for "f12" the six characters start with
    // 12 and the closing quote, which gives 12.
    order.push_back(std::stoi(slow.data.substr(p + mark.size(), 6)));
  }
  std::vector<int> want(kFiles);
  for (int i = 0; i < kFiles; ++i) want[static_cast<size_t>(i)] = i;
  // The numbers 0 to 299, in order and without gap or repeat, show that no file's end was dropped,
  // doubled or moved.
  EXPECT_EQ(order, want);
  EXPECT_EQ(Count(slow.data, "\"type\":\"session_completed\""), 1u);
  // The session's end must come after the last file's end, as it was published.
  EXPECT_GT(slow.data.rfind("\"type\":\"session_completed\""), slow.data.rfind(mark));
  const size_t progress = Count(slow.data, "\"type\":\"file_progress\"");
  // Fewer than 9000 of the 18000 may arrive; without dropping, all of them would.
  EXPECT_LT(progress, static_cast<size_t>(kFiles * kProgressPerFile) / 2) << "progress was not dropped";
  // The stream goes on: a later event still arrives.
  h.core->EmitTransferEvent(ev(transfer::events::kSessionStarted, ""));
  slow.ReadUntil("\"type\":\"session_started\"", 1, 30000ms);
  EXPECT_EQ(Count(slow.data, "\"type\":\"session_started\""), 1u);
}

// Receive sessions are not in the session store; the snapshot lists them
// from their events, running and ended, beside the sends. A running one
// shows the core's pause or cancel at once; an ended one keeps its end.
TEST(HostEvents, SnapshotListsReceiveSessions) {
  Harness h;
  {
    std::lock_guard l(h.core->mu);
    // The fake's answer to what the core holds for a receive session. r-1 is listed as paused on
    // purpose, although its events complete it: an ended session must not take that state.
    h.core->receiveStates = {{"r-2", "paused"}, {"r-1", "paused"}, {"r-5", "cancelled"}};
    session::Session s;
    s.sessionId = "send-1";
    s.state = "completed";
    s.createdAt = common::Time::FromUnixMilli(10);  // the fake core stamps events at 42 ms
    s.updatedAt = s.createdAt;
    h.core->sessions.push_back(s);
  }
  // The direction has a default because all but one of the events below are receives.
  auto ev = [](const char* type, const std::string& sid, const std::string& direction = "receive") {
    transfer::Event e;
    e.type = type;
    e.direction = direction;
    e.sessionId = sid;
    e.peerIp = "10.0.0.9";
    e.peerDeviceId = "peer-1";
    e.peerDeviceName = "Peer";
    return e;
  };
  namespace evt = transfer::events;
  h.core->EmitTransferEvent(ev(evt::kSessionStarted, "r-1"));
  h.core->EmitTransferEvent(ev(evt::kFileCompleted, "r-1"));
  h.core->EmitTransferEvent(ev(evt::kSessionCompleted, "r-1"));
  h.core->EmitTransferEvent(ev(evt::kSessionStarted, "r-2"));
  h.core->EmitTransferEvent(ev(evt::kSessionStarted, "r-3"));
  transfer::Event cancelled = ev(evt::kSessionFailed, "r-3");
  // The record's state follows from this text: this failure is expected as "cancelled", and the
  // lost connection below as "failed".
  cancelled.message = "transfer cancelled by sender";
  h.core->EmitTransferEvent(cancelled);
  transfer::Event lost = ev(evt::kSessionFailed, "r-4");  // refused before it started
  lost.message = "connection lost before transfer complete";
  h.core->EmitTransferEvent(lost);
  // Must not appear: the store does not hold it, so a seventh record would fail the count below.
  h.core->EmitTransferEvent(ev(evt::kSessionStarted, "s-9", "send"));  // sends come from the store
  // r-5 never had a start event, so progress alone has to be enough to create its record.
  h.core->EmitTransferEvent(ev(evt::kSessionProgress, "r-5"));

  Json sessions;
  // The events may reach the hub later than they were published, so each attempt opens a new
  // stream and reads its first snapshot, for at least 30 s in all before giving up.
  for (int attempt = 0; attempt < 600; ++attempt) {
    StreamReader r;
    r.Read(h, [](const std::string& d) { return d.find("\n\n") != std::string::npos; }, 30000ms);
    const size_t at = r.data.find("data: ");
    ASSERT_NE(at, std::string::npos);
    // "data: " has 6 characters: the JSON starts after them and ends at the first blank line, so
    // both offsets are taken off the length.
    auto snap = common::ParseJson(r.data.substr(at + 6, r.data.find("\n\n") - at - 6));
    ASSERT_TRUE(snap.ok());
    sessions = (*snap)["sessions"];
    if (sessions.size() >= 6) break;
    std::this_thread::sleep_for(50ms);
  }
  std::map<std::string, Json> by_id;
  for (const auto& s : sessions) by_id[s["sessionId"].get<std::string>()] = s;
  // Five receive sessions and send-1. The loop above stops at 6 or more, so an extra record shows
  // up here.
  ASSERT_EQ(by_id.size(), 6u) << sessions.dump();
  EXPECT_EQ(by_id["send-1"]["state"], "completed");
  EXPECT_EQ(by_id["r-1"]["state"], "completed");
  EXPECT_EQ(by_id["r-2"]["state"], "paused");
  // The core's state is enough to show a cancel although no failure event came.
  EXPECT_EQ(by_id["r-5"]["state"], "cancelled");
  EXPECT_EQ(by_id["r-3"]["state"], "cancelled");
  EXPECT_EQ(by_id["r-4"]["state"], "failed");
  EXPECT_EQ(by_id["r-1"]["remoteIp"], "10.0.0.9");
  EXPECT_EQ(by_id["r-1"]["remoteDeviceId"], "peer-1");
  // The same record as a send's, newest first.
  std::vector<std::string> keys;
  for (const auto& [k, v] : by_id["r-1"].items()) keys.push_back(k);
  std::vector<std::string> send_keys;
  for (const auto& [k, v] : by_id["send-1"].items()) send_keys.push_back(k);
  // Compares names and order of the fields, so a client can read both kinds of session in the same
  // way.
  EXPECT_EQ(keys, send_keys);
  // send-1 was created at 10 ms and the receive events are stamped 42 ms, so it is the oldest and
  // comes last.
  EXPECT_EQ(sessions.back()["sessionId"], "send-1");
}

TEST(HostShutdown, AnswersThenEndsTheProcess) {
  Harness h;
  auto res = h.client().Post("/shutdown");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"ok\":true}\n");
  // exitCode stays negative until the harness's exit hook is called, which records the code
  // instead of ending the test process. The wait is needed because the answer is sent before the
  // shut-down.
  for (int i = 0; i < 3000 && h.exitCode < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(h.exitCode.load(), 0);
}

// ------------------------------------------------------ receive confirmation

transfer::SendRequest Req(const std::string& session, const std::string& device) {
  transfer::SendRequest r;
  r.sessionId = session;
  r.remoteDeviceId = device;
  r.remoteDeviceName = "Peer";
  r.remotePlatform = "linux";
  protocol::FileMetadata f;
  f.name = "a.txt";
  f.size = 3;
  r.files.push_back(f);
  return r;
}

TEST(HostConfirm, OffAcceptsAtOnce) {
  Harness h;
  // Calls the handler that the host installed in the core, as the transfer engine would. With
  // confirmation off it returns at once, so no second thread is needed.
  auto resp = h.core->handler(Req("1", "d"), nullptr);
  EXPECT_TRUE(resp.accepted);
  EXPECT_EQ(h.client().Get("/receive/pending")->body, "[]\n");
}

TEST(HostConfirm, AcceptWithTrustThenNextSessionPasses) {
  Options o;
  o.receiveConfirmEnabled = true;
  Harness h(o);
  std::atomic<bool> pending_called{false};
  auto first = Req("s1", "peer-1");
  first.remoteCertFingerprint = "fp-of-this-connection";
  // The handler blocks until the user answers, so it runs on its own thread while this one plays
  // the user.
  auto fut = std::async(std::launch::async, [&] { return h.core->handler(first, [&] { pending_called = true; }); });
  std::string listed;
  for (int i = 0; i < 3000; ++i) {
    listed = h.client().Get("/receive/pending")->body;
    // The request is listed some time after the thread starts, so the list is polled, for about 30
    // s at most.
    if (listed != "[]\n") break;
    std::this_thread::sleep_for(10ms);
  }
  // By the time the request can be seen in the list, the callback must have run.
  EXPECT_TRUE(pending_called);
  EXPECT_EQ(listed,
            "[{\"entryCount\":1,\"fileCount\":1,\"files\":[{\"name\":\"a.txt\",\"size\":3,\"mimeType\":\"\","
            "\"relativePath\":\"\",\"modifiedAt\":0}],\"remoteDeviceId\":\"peer-1\",\"remoteDeviceName\":\"Peer\","
            "\"remotePlatform\":\"linux\",\"sessionId\":\"s1\",\"totalBytes\":3}]\n");
  // Answers the waiting request and also puts its sender on the trusted list, which the checks
  // below follow into the core, the route and the file.
  auto res = h.client().Post("/receive/accept", "{\"sessionId\":\"s1\",\"trustDevice\":true}", "application/json");
  EXPECT_EQ(res->status, 200);
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(fut.get().accepted);
  EXPECT_TRUE(h.core->called("trust:peer-1|Peer||0|linux"));
  // The certificate of the accepted request becomes the device's pin.
  EXPECT_TRUE(h.core->called("pin:peer-1|fp-of-this-connection"));
  EXPECT_EQ(h.client().Get("/config/trusted-receive")->body, "{\"count\":1,\"devices\":{\"peer-1\":\"Peer\"}}\n");
  // The file: two-space indent, no final line feed, 0600.
  const std::string path = (h.dir / "app" / "trusted_receive_devices.json").string();
  EXPECT_EQ(*common::ReadFile(path), "{\n  \"devices\": {\n    \"peer-1\": \"Peer\"\n  }\n}");
  common::sysfs::Info st;
  ASSERT_EQ(common::sysfs::Stat(path, st), 0);
  // The mask keeps only the permission bits, as the mode also holds the file type.
  EXPECT_EQ(st.mode & 0777, kSecretFileMode);
  // Another session from the same sender passes without asking, once its
  // certificate proved its id.
  auto proven = Req("s2", "peer-1");
  proven.remoteDeviceProven = true;
  // No thread is needed here: a trusted and proven sender is accepted without waiting.
  EXPECT_TRUE(h.core->handler(proven, nullptr).accepted);
  // A sender that only claims the id is asked.
  auto claimed = std::async(std::launch::async, [&] { return h.core->handler(Req("s3", "peer-1"), nullptr); });
  for (int i = 0; i < 3000 && h.client().Get("/receive/pending")->body == "[]\n"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(h.client().Post("/receive/decline", "{\"sessionId\":\"s3\"}", "application/json")->status, 200);
  ASSERT_EQ(claimed.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(claimed.get().accepted);
  // Untrust removes it again.
  EXPECT_EQ(h.client().Post("/device/untrust", "{\"deviceId\":\"peer-1\"}", "application/json")->status, 200);
  EXPECT_TRUE(h.core->called("untrust:peer-1"));
  // An emptied list is saved as an empty object; the file is not removed.
  EXPECT_EQ(*common::ReadFile(path), "{\n  \"devices\": {}\n}");
}

// A yes answers one request: a later request that reuses the session id,
// from the same device or another one, is asked again.
TEST(HostConfirm, ApprovalIsNotReplayed) {
  Options o;
  o.receiveConfirmEnabled = true;
  Harness h(o);
  // Sends one request, waits until it is listed, answers it through `route` and returns the
  // handler's verdict. A request that passed without being asked about would never be listed and
  // would fail here.
  auto ask_and = [&](const transfer::SendRequest& req, const char* route) {
    auto fut = std::async(std::launch::async, [&] { return h.core->handler(req, nullptr); });
    bool listed = false;
    for (int i = 0; i < 3000 && !listed; ++i) {
      // Looks for the session id and not just for a list that is not empty, so another request
      // cannot be taken for this one.
      listed = h.client().Get("/receive/pending")->body.find("\"sessionId\":\"" + req.sessionId + "\"") !=
               std::string::npos;
      if (!listed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(listed) << req.remoteDeviceId;
    EXPECT_EQ(h.client().Post(route, "{\"sessionId\":\"" + req.sessionId + "\"}", "application/json")->status, 200);
    EXPECT_EQ(fut.wait_for(30s), std::future_status::ready);
    return fut.get();
  };
  // The one approval; the rows below reuse its session id "once".
  EXPECT_TRUE(ask_and(Req("once", "peer-1"), "/receive/accept").accepted);
  const struct {
    const char* what;
    transfer::SendRequest req;
  } replays[] = {
      {"same device", Req("once", "peer-1")},
      {"another device", Req("once", "other-device")},
      {"proven device, not trusted", [] {
         // Built in place because the row needs one more field than Req sets. Proof of identity
         // without trust must not be enough to pass.
         auto r = Req("once", "peer-2");
         r.remoteDeviceProven = true;
         return r;
       }()},
  };
  for (const auto& c : replays) {
    // Answering no makes a replay visible: had the earlier yes been kept, the result would be
    // accepted.
    auto resp = ask_and(c.req, "/receive/decline");
    EXPECT_FALSE(resp.accepted) << c.what;
    EXPECT_EQ(resp.reason, "declined by user") << c.what;
  }
}

TEST(HostConfirm, DeclineAndTimeoutReasons) {
  Options o;
  o.receiveConfirmEnabled = true;
  {  // the usual wait: the answer comes long before it ends
    Harness h(o);
    auto declined = std::async(std::launch::async, [&] { return h.core->handler(Req("d1", "x"), nullptr); });
    int status = 0;
    for (int i = 0; i < 3000 && status != 200; ++i) {
      // Until the handler has registered the request, the route finds nothing and answers 404, so
      // the decline is repeated until it gets 200.
      status = h.client().Post("/receive/decline", "{\"sessionId\":\"d1\"}", "application/json")->status;
      if (status != 200) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(status, 200);
    auto d = declined.get();
    EXPECT_FALSE(d.accepted);
    EXPECT_EQ(d.reason, "declined by user");
  }

  Tuning t;
  // Shortened so that the expiry can be waited for directly on this thread.
  t.confirmWait = 300ms;
  Harness h(o, t);
  auto expired = h.core->handler(Req("t1", "x"), nullptr);
  EXPECT_FALSE(expired.accepted);
  // A fixed text: it does not follow the 300 ms set above.
  EXPECT_EQ(expired.reason, "peer did not confirm within 60 seconds");
  // Too late: nothing is pending any more.
  EXPECT_EQ(h.client().Post("/receive/accept", "{\"sessionId\":\"t1\"}", "application/json")->status, 404);
  EXPECT_EQ(h.client().Get("/receive/pending")->body, "[]\n");
}

TEST(HostConfirm, ReplacedRequestKeepsTheNewerOne) {
  // The newer request comes halfway through the older one's wait: each
  // step below has half the wait to spare on a loaded machine.
  constexpr auto kWait = 6s;
  // Used directly, without a host around it. Nothing can be loaded from this path, so the list
  // starts empty, and the requests below carry no device id.
  ReceiveConfirm rc("/nonexistent/trusted.json", true, kWait, logger::Logger(nullptr, logger::Level::kError));
  auto older = std::async(std::launch::async, [&] { return rc.Handle(Req("same", ""), nullptr); });
  for (int i = 0; i < 3000 && rc.PendingJson().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rc.PendingJson().size(), 1u);
  // The older request runs from 0 to 6 s and the newer from 3 to 9 s, so the accept below has the
  // time between 6 and 9 s.
  std::this_thread::sleep_for(kWait / 2);
  auto newer = std::async(std::launch::async, [&] { return rc.Handle(Req("same", ""), nullptr); });
  // The older one times out first and must not take the newer entry along.
  EXPECT_FALSE(older.get().accepted);
  auto listed = rc.PendingJson();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(rc.Accept("same", false).found);
  EXPECT_TRUE(newer.get().accepted);
  // A second answer for the same request finds nothing to change.
  EXPECT_FALSE(rc.Decline("same"));
}

// A large manifest is listed as a summary; its whole list comes page by
// page, every entry once and in order.
TEST(HostConfirm, LargeManifestIsSummarisedAndPaged) {
  Options o;
  o.receiveConfirmEnabled = true;
  Harness h(o);
  transfer::SendRequest big = Req("big", "peer-1");
  big.files.clear();
  for (int i = 0; i < 5000; ++i) {
    protocol::FileMetadata f;
    f.name = "f" + std::to_string(i);
    f.relativePath = "top/" + f.name;
    // Each tenth entry is an empty folder: 500 folders and 4500 files of 2 bytes, which gives the
    // 9000 bytes expected below.
    f.size = i % 10 == 0 ? 0 : 2;
    f.kind = i % 10 == 0 ? "DIRECTORY" : "file";
    big.files.push_back(f);
  }
  auto fut = std::async(std::launch::async, [&] { return h.core->handler(big, nullptr); });
  std::string listed;
  for (int i = 0; i < 3000 && (listed = h.client().Get("/receive/pending")->body) == "[]\n"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto doc = common::ParseJson(listed);
  ASSERT_TRUE(doc.ok() && doc->size() == 1u) << listed;
  const auto& item = (*doc)[0];
  // Folders count as entries but not as files.
  EXPECT_EQ(item["entryCount"], 5000);
  EXPECT_EQ(item["fileCount"], 4500);
  EXPECT_EQ(item["totalBytes"], 9000);
  ASSERT_EQ(item["files"].size(), kPendingSummaryEntries);
  // Index 31 relies on the summary holding at least 32 entries.
  EXPECT_EQ(item["files"][31]["name"], "f31");
  // Shows that the size of the answer is bounded by the summary and not by the 5000 entries.
  EXPECT_LT(listed.size(), 8u * 1024);

  std::vector<std::string> names;
  // Moves on by the number of entries received, not by the limit asked for, so a page shorter than
  // 700 neither skips nor repeats anything.
  for (size_t offset = 0; offset < 5000;) {
    auto res = h.client().Get("/receive/pending/files?sessionId=big&limit=700&offset=" + std::to_string(offset));
    ASSERT_EQ(res->status, 200) << res->body;
    auto page = common::ParseJson(res->body);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ((*page)["total"], 5000);
    EXPECT_EQ((*page)["offset"], offset);
    // An empty page would leave the offset where it is and make this loop endless, so the test
    // stops here.
    ASSERT_FALSE((*page)["files"].empty());
    for (const auto& f : (*page)["files"]) names.push_back(f["name"]);
    offset += (*page)["files"].size();
  }
  ASSERT_EQ(names.size(), 5000u);
  for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(names[i], "f" + std::to_string(i));
  // An offset equal to the total is not an error: it gives an empty page that still names the
  // total.
  EXPECT_EQ(h.client().Get("/receive/pending/files?sessionId=big&offset=5000")->body,
            "{\"files\":[],\"offset\":5000,\"sessionId\":\"big\",\"total\":5000}\n");

  const struct {
    std::string query;
    int status;
    std::string body;
  } refusals[] = {
      {"", 400, "{\"error\":\"sessionId is required\"}\n"},
      {"?sessionId=big&offset=-1", 400, "{\"error\":\"invalid offset or limit\"}\n"},
      {"?sessionId=big&limit=0", 400, "{\"error\":\"invalid offset or limit\"}\n"},
      {"?sessionId=big&limit=x", 400, "{\"error\":\"invalid offset or limit\"}\n"},
      {"?sessionId=other", 404, "{\"error\":\"no pending request\"}\n"},
  };
  for (const auto& c : refusals) {
    auto res = h.client().Get("/receive/pending/files" + c.query);
    EXPECT_EQ(res->status, c.status) << c.query;
    EXPECT_EQ(res->body, c.body) << c.query;
  }
  EXPECT_EQ(h.client().Post("/receive/decline", "{\"sessionId\":\"big\"}", "application/json")->status, 200);
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(fut.get().accepted);
  // The manifest goes with its request: once that is answered, its pages are gone too.
  EXPECT_EQ(h.client().Get("/receive/pending/files?sessionId=big")->status, 404);
}

// A trusted list that cannot be saved stays in memory; the failure is
// logged once per cause, again when the cause changes or after a save that
// worked.
TEST(HostConfirm, FailedSavesAreLoggedOncePerCause) {
  const fs::path dir = MakeTemp("hostsave-");
  const fs::path folder = dir / "app";
  // A plain file in the place of the parent folder makes saving fail on all platforms, without
  // depending on permissions.
  ASSERT_TRUE(common::WriteFile(folder.string(), "a file where the folder should be").ok());
  const std::string path = (folder / "trusted_receive_devices.json").string();
  auto sink = std::make_shared<logger::MemorySink>();
  ReceiveConfirm rc(path, true, 60s, logger::Logger(sink, logger::Level::kDebug));
  // Runs one whole request: the handler waits on its own thread until this one has accepted it and
  // trusted the device.
  auto trust = [&](const std::string& session, const std::string& device) {
    auto answer = std::async(std::launch::async, [&rc, r = Req(session, device)] { return rc.Handle(r, nullptr); });
    for (int i = 0; i < 3000 && rc.PendingJson().empty(); ++i) std::this_thread::sleep_for(10ms);
    // Reported as trusted although the save failed, because the list in memory is what counts.
    EXPECT_TRUE(rc.Accept(session, true).trusted);
    EXPECT_TRUE(answer.get().accepted);
  };
  auto warnings = [&] { return sink->Lines("msg=\"save failed\"").size(); };

  trust("s1", "dev-1");
  EXPECT_EQ(warnings(), 1u);
  trust("s2", "dev-2");  // the same cause: quiet
  rc.Untrust("dev-2");
  EXPECT_EQ(warnings(), 1u);
  // dev-1 and dev-2 were added and dev-2 was removed again, which leaves one.
  EXPECT_EQ(rc.TrustedCopy().size(), 1u);  // memory keeps the list
  const auto line = sink->Lines("msg=\"save failed\"")[0];
  EXPECT_NE(line.find("level=WARN"), std::string::npos) << line;
  EXPECT_NE(line.find(path), std::string::npos) << line;

  // Takes the obstacle away, so the next save can create the folder and write the file.
  fs::remove(folder);
  trust("s3", "dev-3");  // saved
  EXPECT_EQ(warnings(), 1u);
  // dev-1 is in the file too, although its own save had failed: a save writes the whole list from
  // memory.
  EXPECT_EQ(loadTrustedReceiveDevices(path).size(), 2u);
  // The folder now holds the saved list, so it has to be removed with its contents before a file
  // can block its place again.
  fs::remove_all(folder);
  ASSERT_TRUE(common::WriteFile(folder.string(), "blocked again").ok());
  rc.Untrust("dev-3");  // the cause comes back after a success: logged again
  EXPECT_EQ(warnings(), 2u);
  fs::remove_all(dir);
}

TEST(HostConfirm, ReconcileAtStartDropsUntrusted) {
  const fs::path dir = MakeTemp("hostrec-");
  const std::string path = (dir / "trusted_receive_devices.json").string();
  ASSERT_TRUE(common::WriteFile(path, "{\"devices\":{\"keep\":\"K\",\"gone\":\"G\"}}").ok());
  Options o;
  Tuning t;
  t.trustedReceivePath = path;
  {
    // The function prepares the fake core before the host starts, since the list is compared with
    // the core's trust during the start. "gone" is not trusted there and has to drop out.
    Harness h(o, t, [](FakeCore& c) { c.trustedIds["keep"] = true; });
    EXPECT_EQ(h.client().Get("/config/trusted-receive")->body, "{\"count\":1,\"devices\":{\"keep\":\"K\"}}\n");
  }
  // The file was rewritten as well, so a dropped device does not come back at the next start.
  EXPECT_EQ(*common::ReadFile(path), "{\n  \"devices\": {\n    \"keep\": \"K\"\n  }\n}");
  // Malformed file: empty list, nothing written.
  ASSERT_TRUE(common::WriteFile(path, "{\"devices\":[1]}").ok());
  // "devices" is an array here instead of an object, which makes the whole file count as unusable.
  EXPECT_TRUE(loadTrustedReceiveDevices(path).empty());
  fs::remove_all(dir);
}

// --------------------------------------------------------------- uploads

TEST(HostUpload, PureRules) {
  struct Case {
    const char* in;
    // Used only when no name is left: "" with index 3 becomes upload-3.bin. Otherwise leading
    // slashes go, and ".." cannot climb above the root, so a/../../b ends as b.
    int index;
    const char* want;
  } cases[] = {{"../x", 0, "x"},       {"/x", 0, "x"},          {"\\x", 0, "x"},   {"..\\..\\x", 0, "x"},
               {"", 3, "upload-3.bin"}, {".", 0, "upload-0.bin"}, {"..", 1, "upload-1.bin"},
               {"a/./b//c", 0, "a/b/c"}, {"a/../../b", 0, "b"}};
  for (const auto& c : cases) EXPECT_EQ(normalizedUploadRelativePath(c.in, c.index), c.want) << c.in;
  // The token stands between the prefix and the next double underscore, here t1. An empty token, a
  // missing end or a missing prefix gives an empty string.
  EXPECT_EQ(uploadedFileToken("__drovel__t1__a.jpg"), "t1");
  EXPECT_EQ(uploadedFileToken("  __drovel__t1__a.jpg  "), "t1");
  EXPECT_EQ(uploadedFileToken("__drovel____a.jpg"), "");
  EXPECT_EQ(uploadedFileToken("__drovel__abc"), "");
  EXPECT_EQ(uploadedFileToken("a.jpg"), "");
  // Both kinds of slash separate folders on any platform, and only the last part of the name is
  // kept.
  EXPECT_EQ(uploadPartFileName("C:\\Users\\me\\a.jpg"), "a.jpg");
  EXPECT_EQ(uploadPartFileName("../../etc/passwd"), "passwd");

  // Blank text and a JSON null both mean that no manifest was sent, which is not an error.
  EXPECT_TRUE(parseUploadManifest("   ")->empty());
  EXPECT_TRUE(parseUploadManifest("null")->empty());
  // An object is valid JSON but not a list of rows, so it is refused.
  auto obj = parseUploadManifest("{}");
  ASSERT_FALSE(obj.ok());
  EXPECT_EQ(obj.error().message().rfind("invalid manifest: ", 0), 0u);
  // One wrong type in one row spoils the whole manifest.
  auto bad = parseUploadManifest("[{\"modifiedAt\":\"5\"}]");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("invalid manifest: ", 0), 0u);
  auto m = parseUploadManifest("[{\"RelativePath\":\"..\\\\p\\\\a.jpg\",\"uploadToken\":\" t \",\"kind\":\"file\"}]");
  ASSERT_TRUE(m.ok());
  // The key is the cleaned path: ..\p\a.jpg loses its leading "..", gets forward slashes and
  // becomes p/a.jpg. The field name was found in spite of its capital R.
  ASSERT_EQ(m->count("p/a.jpg"), 1u);
  EXPECT_EQ(m->at("p/a.jpg").uploadToken, "t");
}

TEST(HostUpload, SendStagesManifestTokensTextAndCleansUp) {
  Harness h;
  // Token t1 sends the first part to photos/a.jpg. The kind of the t2 row is "File" and not
  // "file", and its part keeps its raw name in the paths expected below.
  const std::string manifest =
      "[{\"relativePath\":\"photos/a.jpg\",\"uploadToken\":\"t1\",\"kind\":\"file\",\"modifiedAt\":1600000000000,"
      "\"isSubtype\":true},"
      "{\"relativePath\":\"docs\",\"kind\":\"directory\"},"
      "{\"relativePath\":\"x\",\"uploadToken\":\"t2\",\"kind\":\"File\"}]";
  std::vector<std::string> seen_files;
  // Each part is a field name, a file name and the content; an empty file name makes it a plain
  // form field.
  auto res = PostForm(h, "/send",
                      {{"target", "", " 10.0.0.2:53317 "},
                       {"files", "__drovel__t1__a.jpg", "JPEG"},
                       {"files", "../../evil.bin", "E"},
                       {"files", "same.txt", "one"},
                       {"files", "same.txt", "two"},
                       {"files", "__drovel__t2__b.bin", "B"},
                       {"textMessage", "", "  hello  "},
                       {"manifest", "", manifest}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // The count is that of the top-level entries: the two parts named same.txt share one, and the
  // text message adds message.txt.
  EXPECT_EQ(res->body, "{\"count\":7,\"ok\":true,\"target\":\"10.0.0.2:53317\"}\n");
  // "x" is listed from its manifest row although no part arrived for it.
  EXPECT_EQ(Rel(h.core->lastPaths), (std::vector<std::string>{"__drovel__t2__b.bin", "docs", "evil.bin", "message.txt",
                                                              "photos", "same.txt", "x"}));
  // Staging folder is gone after the answer.
  int left = 0;
  // /send answers only after the transfer, so its staging folder can be checked at once, without
  // polling.
  for (const auto& e : fs::directory_iterator(h.dir / "tmp")) {
    (void)e;
    ++left;
  }
  EXPECT_EQ(left, 0);
}

TEST(HostUpload, StagedTreeContents) {
  // Stage directly to look at the tree.
  const fs::path dir = MakeTemp("hostup-");
  UploadForm form;
  form.tempDir = (dir / "form").string();
  fs::create_directories(form.tempDir);
  auto add = [&](const std::string& name, const std::string& content) {
    // Parts are stored under a running number, so two uploads with the same name stay apart until
    // they are staged.
    const std::string p = form.tempDir + "/part-" + std::to_string(form.files.size());
    ASSERT_TRUE(common::WriteFile(p, content).ok());
    form.files.push_back({name, p});
  };
  add("__drovel__t1__a.jpg", "JPEG");
  add("same.txt", "one");
  add("same.txt", "two");
  const std::string manifest =
      "[{\"relativePath\":\"photos/a.jpg\",\"uploadToken\":\"t1\",\"kind\":\"file\",\"modifiedAt\":1600000000000,"
      "\"isSubtype\":true},{\"relativePath\":\"docs/in\",\"kind\":\"directory\"}]";
  // The last argument is the folder in which the staging folder is made; the parts lie in a
  // subfolder of their own beside it.
  auto staged = collectUploadPaths(form, " hi ", manifest, dir.string());
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  const fs::path s = staged->stagingDir;
  EXPECT_EQ(fs::path(s).filename().string().rfind("drovel-upload-", 0), 0u);
  common::sysfs::Info st;
  (void)common::sysfs::Stat(s.string(), st);
  // Uploads may be private, so only the owner may enter the folder.
  EXPECT_EQ(st.mode & 0777, kPrivateDirMode);
  EXPECT_EQ(*common::ReadFile((s / "photos" / "a.jpg").string()), "JPEG");
  (void)common::sysfs::Stat((s / "photos" / "a.jpg").string(), st);
  // The manifest gives 1600000000000 ms and the file system reports nanoseconds; both come to
  // 1600000000 s.
  EXPECT_EQ(st.mtimeNs / 1000000000, 1600000000);
  // The file beside the photo carries the manifest row, with defaults for the fields the row left
  // out.
  EXPECT_EQ(*common::ReadFile((s / "photos" / "a.jpg.drovel.meta.json").string()),
            "{\"assetId\":\"\",\"createdAt\":0,\"intent\":\"\",\"isOriginal\":false,\"isSubtype\":true,\"kind\":\"file\","
            "\"latitude\":0,\"longitude\":0,\"source\":\"\"}");
  EXPECT_TRUE(fs::is_directory(s / "docs" / "in"));
  // A folder row creates the folder but no such extra file.
  EXPECT_FALSE(fs::exists(s / "docs" / "in.drovel.meta.json"));
  // The later of two parts with the same name wins.
  EXPECT_EQ(*common::ReadFile((s / "same.txt").string()), "two");
  EXPECT_EQ(*common::ReadFile((s / "message.txt").string()), "hi");
  // Only top-level entries are listed; photos/a.jpg and its extra file travel inside "photos".
  EXPECT_EQ(Rel(staged->paths), (std::vector<std::string>{"docs", "message.txt", "photos", "same.txt"}));
  // Removing the folder is left to the caller, because a send may still be reading from it after
  // staging is done.
  staged->cleanup();
  EXPECT_FALSE(fs::exists(s));
  fs::remove_all(dir);
}

TEST(HostUpload, ErrorsLeaveNothingBehind) {
  Harness h;
  // The third row shows that blank text and a manifest do not count as something to send, even
  // when the manifest names a file.
  struct Case {
    std::vector<Part> parts;
    int want;
    std::string wantPrefix;
  } cases[] = {
      {{{"files", "a.txt", "A"}}, 400, "{\"error\":\"target is required\"}"},
      {{{"target", "", "t"}}, 400, "{\"error\":\"no files or text message provided\"}"},
      {{{"target", "", "t"}, {"textMessage", "", "   "}, {"manifest", "", "[{\"relativePath\":\"a\"}]"}},
       400,
       "{\"error\":\"no files or text message provided\"}"},
      {{{"target", "", "t"}, {"files", "a", "A"}, {"manifest", "", "{}"}}, 400, "{\"error\":\"invalid manifest: "},
  };
  for (const auto& c : cases) {
    auto res = PostForm(h, "/tasks/send", c.parts);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want);
    EXPECT_EQ(res->body.rfind(c.wantPrefix, 0), 0u) << res->body;
  }
  // The target is given in the query, so the missing form is the only thing left to complain
  // about.
  auto plain = h.client().Post("/send?target=t", "not a form", "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "{\"error\":\"invalid multipart form\"}\n");
  // Nothing may stay behind, not even from the last table row, whose file part had arrived before
  // its manifest was refused.
  EXPECT_TRUE(fs::is_empty(h.dir / "tmp"));
}

TEST(HostUpload, TasksSendAnswersAtOnceAndWatcherCleansUp) {
  Tuning t;
  t.uploadWatchInterval = 50ms;
  Harness h({}, t);
  // The target in the query wins over the one in the form, as the answer shows.
  auto res = PostForm(h, "/tasks/send?target=10.0.0.5", {{"target", "", "ignored"}, {"files", "a.txt", "A"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"count\":1,\"ok\":true,\"sessionId\":\"s-1\",\"target\":\"10.0.0.5\"}\n");
  EXPECT_TRUE(h.core->called("startfiles:10.0.0.5||1"));
  // About four watch intervals, enough for a watcher that ignored the session's state to delete
  // the folder too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::is_empty(h.dir / "tmp"));  // still sending
  // Ends the sessions in the fake core, which is what the watcher looks for at its next round.
  h.core->finishSessions();
  bool gone = false;
  for (int i = 0; i < 1500 && !gone; ++i) {
    std::this_thread::sleep_for(20ms);
    gone = fs::is_empty(h.dir / "tmp");
  }
  EXPECT_TRUE(gone);
}

TEST(HostUpload, LargeUploadStreamsToDisk) {
  // 64 MiB in one part must not be held by the server: it lands in a file.
  Harness h;
  const std::string boundary = "XyZbOuNdArY";
  // Also four times the default maxJsonBody of 16 MiB, so this shows that the JSON limit does not
  // apply to uploads.
  const size_t size = 64u << 20;
  std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"target\"\r\n\r\nt\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.bin\"\r\n\r\n";
  std::string tail = "\r\n--" + boundary + "--\r\n";
  size_t sent = 0;
  // The whole length is declared first, and the client then asks the function below for the bytes
  // from `offset` on.
  auto res = h.client().Post(
      "/send", head.size() + size + tail.size(),
      [&](size_t offset, size_t length, httplib::DataSink& sink) {
        std::string chunk;
        if (offset < head.size()) {
          chunk = head.substr(offset, length);
        } else if (offset < head.size() + size) {
          // Takes the smallest of what was asked for, 1 MiB and what is left of the file, so a
          // piece never runs into the closing boundary and the test itself never holds the 64 MiB.
          chunk.assign(std::min(length, std::min<size_t>(1 << 20, head.size() + size - offset)), 'z');
        } else {
          // Here the offset has passed head and content, so taking both off gives the position
          // inside the closing boundary.
          chunk = tail.substr(offset - head.size() - size, length);
        }
        sent += chunk.size();
        sink.write(chunk.data(), chunk.size());
        return true;
      },
      "multipart/form-data; boundary=" + boundary);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // A single path: the form's target field was not staged as a file.
  ASSERT_EQ(h.core->lastPaths.size(), 1u);
}

}  // namespace
}  // namespace drovel::daemonhost
