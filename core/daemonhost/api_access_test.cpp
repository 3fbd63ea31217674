// Who may use the local API: the secret of each start, the routes it
// guards, its file, and the debug page's key.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <fstream>

#include "common/sys_fs.h"
#include "daemonhost/credentials.h"
#include "daemonhost/host_testing.h"

namespace drovel::daemonhost {
namespace {

using namespace hosttest;
using namespace std::chrono_literals;

TEST(ApiAccess, CredentialParsersTable) {
  // The scheme matches in any case, and blanks or tabs around it and the token are dropped. Empty
  // text means no usable token: the scheme is missing or another one, or the value has a blank
  // inside, as in "Bearer a b".
  struct Bearer {
    const char* header;
    const char* want;
  } bearers[] = {
      {"Bearer abc", "abc"},   {"bearer abc", "abc"},  {"BEARER   abc  ", "abc"}, {"\tBearer\tabc", "abc"},
      {"Bearer", ""},          {"Bearer ", ""},        {"Bearerabc", ""},         {"Basic abc", ""},
      {"Bearer a b", ""},      {"", ""},               {"Token abc", ""},
  };
  for (const auto& c : bearers) EXPECT_EQ(BearerToken(c.header), c.want) << "[" << c.header << "]";

  // Names must match whole, so xdrovel_page and drovel_pagex are not taken for drovel_page, and
  // the first of two equal names wins. A name without an equals sign and a search for the empty
  // name both give empty text.
  struct Cookie {
    const char* header;
    const char* name;
    const char* want;
  } cookies[] = {
      {"drovel_page=k1", "drovel_page", "k1"},
      {"a=1; drovel_page=k2; b=2", "drovel_page", "k2"},
      {"a=1;drovel_page= k3 ", "drovel_page", "k3"},
      {"drovel_page=first; drovel_page=second", "drovel_page", "first"},
      {"xdrovel_page=k; drovel_pagex=k", "drovel_page", ""},
      {"drovel_page", "drovel_page", ""},
      {"", "drovel_page", ""},
      {"a=1", "", ""},
  };
  for (const auto& c : cookies) EXPECT_EQ(CookieValue(c.header, c.name), c.want) << "[" << c.header << "]";

  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  // The length 3 is given so that the c behind the zero byte is part of the text; built from the
  // bare literal, the string would end after a.
  EXPECT_FALSE(ConstantTimeEquals(std::string("a\0c", 3), "abc"));
}

// Every route of the API, as a caller without the secret tries it.
struct RouteCase {
  const char* method;
  const char* path;
  const char* body;
};
// The JSON bodies are well formed, so a request let through by mistake could get as far as the
// core and show in its call list. Unknown paths and wrong methods are here because a 404 or 405
// would tell a caller which routes exist. A new route is covered only once it has a row.
const RouteCase kRoutes[] = {
    {"GET", "/config", ""},
    {"GET", "/config/trusted-receive", ""},
    {"POST", "/config/integrity-check", "{\"enabled\":true}"},
    {"POST", "/config/device-name", "{\"deviceName\":\"x\"}"},
    {"POST", "/config/receive-confirm", "{\"enabled\":false}"},
    {"POST", "/shutdown", ""},
    {"GET", "/", ""},
    {"GET", "/no/such/route", ""},
    {"POST", "/send", ""},
    {"POST", "/tasks/send", ""},
    {"POST", "/tasks/send-local", "{\"target\":\"10.0.0.2\",\"paths\":[\"/etc\"]}"},
    {"POST", "/send-text", "{\"target\":\"10.0.0.2\",\"text\":\"hi\"}"},
    {"GET", "/resolve-code?code=ABCDEF", ""},
    {"GET", "/self", ""},
    {"GET", "/devices", ""},
    {"GET", "/discovery/diagnostics", ""},
    {"GET", "/sessions", ""},
    {"POST", "/tasks/cleanup-peer", "{\"target\":\"t\",\"taskId\":\"k\"}"},
    {"GET", "/sessions/pending", ""},
    {"POST", "/tasks/start", "{\"remoteIp\":\"10.0.0.2\"}"},
    {"POST", "/tasks/state", "{\"sessionId\":\"known\",\"state\":\"paused\"}"},
    {"POST", "/fs/extract", "{\"path\":\"a.zip\"}"},
    {"POST", "/fs/extract/status", "{\"jobId\":\"x\"}"},
    {"POST", "/fs/extract/cancel", "{\"jobId\":\"x\"}"},
    {"POST", "/fs/archive/extract-entry",
     "{\"path\":\"a.zip\",\"entryName\":\"e\",\"destPath\":\".bashrc\",\"destRoot\":\"/tmp\"}"},
    {"POST", "/fs/archive/list", "{\"path\":\"a.zip\"}"},
    {"GET", "/events", ""},
    {"GET", "/receive/pending", ""},
    {"GET", "/receive/pending/files?sessionId=s", ""},
    {"POST", "/receive/accept", "{\"sessionId\":\"s\",\"trustDevice\":true}"},
    {"POST", "/receive/decline", "{\"sessionId\":\"s\"}"},
    {"POST", "/trust/reset-peer", "{\"deviceId\":\"d\"}"},
    {"POST", "/refresh", ""},
    {"POST", "/fs/open", "{\"path\":\"/etc/passwd\"}"},
    {"POST", "/fs/reveal", "{\"path\":\"/etc/passwd\"}"},
    {"GET", "/diagnostics/peer-check?ip=10.0.0.2", ""},
    {"POST", "/device/trust", "{\"deviceId\":\"d\"}"},
    {"POST", "/device/untrust", "{\"deviceId\":\"d\"}"},
    {"DELETE", "/config", ""},   // a wrong method learns nothing either
    {"POST", "/events", ""},
};

TEST(ApiAccess, EveryRouteButHealthzWantsTheSecret) {
  Harness h;
  ASSERT_EQ(h.token.size(), 64u);
  // The secret is lower-case hex. The cast is needed because isxdigit is undefined for a negative
  // char.
  for (char c : h.token) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c)) << h.token;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n";
  // Has the length of the real secret, so a length check alone cannot refuse it.
  const std::string wrong(64, '0');
  // Each row is tried on each route, 5 * 40 = 200 requests. The last row sends the real secret
  // under the page cookie's name, which must fail because that cookie is good only for the page
  // key.
  const std::string headers[] = {
      "",                                                   // none
      "Authorization: Bearer " + wrong + "\r\n",             // a guess
      "Authorization: Bearer " + h.token.substr(1) + "\r\n",  // almost
      "Authorization: Basic " + h.token + "\r\n",            // another scheme
      "Cookie: drovel_page=" + h.token + "\r\n",             // the secret is no page key
  };
  for (const auto& r : kRoutes) {
    for (const auto& extra : headers) {
      SCOPED_TRACE(std::string(r.method) + " " + r.path + " with [" + extra + "]");
      const std::string body = r.body;
      // Built as text so that each header goes out exactly as spelled. Content-Length is computed
      // from the body, so a row can be changed without touching this.
      const std::string raw = RawRequest(h.port, std::string(r.method) + " " + r.path + " HTTP/1.1\r\n" + host + extra +
                                                     "Content-Type: application/json\r\nContent-Length: " +
                                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                                     body);
      EXPECT_EQ(Status(raw), 401) << raw.substr(0, 200);
      // The body is the same for real and unknown routes, so the answer does not tell them apart.
      EXPECT_EQ(Body(raw), "{\"error\":\"unauthorized\"}\n");
      EXPECT_NE(raw.find("WWW-Authenticate: Bearer"), std::string::npos);
    }
  }
  // Nothing reached the core, nothing was written, nothing stopped.
  {
    // The call list is guarded by the core's mutex, as requests are handled on other threads. The
    // braces release it before more requests are sent.
    std::lock_guard l(h.core->mu);
    EXPECT_TRUE(h.core->calls.empty()) << h.core->calls.front();
  }
  // The value must still stand after five tries at POST /shutdown, one for each header row.
  EXPECT_EQ(h.exitCode.load(), -1);
  EXPECT_TRUE(fs::is_empty(h.dir / "tmp"));

  // /healthz alone is open; the secret opens the rest.
  EXPECT_EQ(h.client(/*anonymous=*/true).Get("/healthz")->status, 200);
  EXPECT_EQ(h.client().Get("/config")->status, 200);
  // Sends the odd spelling through the whole server: header name and scheme in lower case, and
  // extra blanks on both sides of the secret.
  const std::string raw =
      RawRequest(h.port, "GET /self HTTP/1.1\r\n" + host + "authorization:   bearer " + h.token + "  \r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Status(raw), 200) << raw;
}

TEST(ApiAccess, SecretFileIsPrivateAndNewAtEachStart) {
  const fs::path dir = MakeTemp("apitoken-");
  Tuning t;
  // The test does not create the data folder, so starting the host has to.
  t.apiTokenFile = (dir / "data" / "api_token").string();
  std::string first;
  {
    // The inner scope ends the first host before the second one starts with the same file.
    Harness h({}, t);
    first = h.token;
    common::sysfs::Info st;
    ASSERT_EQ(common::sysfs::Stat(t.apiTokenFile, st), 0);
    // The mask drops the file type bits of the mode and keeps the nine permission bits.
    EXPECT_EQ(st.mode & 0777, kSecretFileMode);
    // A side file left behind would be a second copy of the secret next to the real one.
    EXPECT_FALSE(fs::exists(t.apiTokenFile + ".tmp"));
  }
  Harness h({}, t);
  ASSERT_EQ(h.token.size(), 64u);
  EXPECT_NE(h.token, first) << "a new secret at every start";
  // Created without a secret so that the one from the previous start can be set by hand. Both
  // starts use the same file path, yet the old secret must no longer open anything.
  auto stale = h.client(/*anonymous=*/true);
  stale.set_bearer_token_auth(first);
  EXPECT_EQ(stale.Get("/config")->status, 401);
  EXPECT_EQ(h.client().Get("/config")->status, 200);
  // Ends the host before its folder is removed, since h itself lives until the test returns.
  h.host.reset();
  fs::remove_all(dir);
}

TEST(ApiAccess, SecretThatCannotBeWrittenFailsTheStart) {
  const fs::path dir = MakeTemp("apitoken-");
  // A folder where the file should go: the rename cannot replace it.
  fs::create_directories(dir / "api_token" / "inside");
  Tuning t;
  t.apiTokenFile = (dir / "api_token").string();
  // Pointing the port file into the same folder lets the check below look exactly where this start
  // would have put it.
  t.portFile = (dir / "port").string();
  t.trustedReceivePath = (dir / "trusted_receive_devices.json").string();
  t.tempDir = dir.string();
  auto res = StartWithCore(std::nullopt, Options{0}, config::Default(), std::make_unique<FakeCore>(), t);
  ASSERT_FALSE(res.ok());
  // Only the leading part is compared, which leaves the cause that follows it free to vary.
  EXPECT_EQ(res.error().message().rfind("write api token: ", 0), 0u) << res.error().message();
  EXPECT_FALSE(fs::exists(dir / "port")) << "nothing listens without a secret";
  fs::remove_all(dir);
}

// The page is opened once with the secret in its address; after that a
// same-site cookie with a key of its own opens what the page uses, and
// nothing else.
TEST(ApiAccess, DebugPageKeyOpensThePageOnly) {
  Harness h;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n";
  // Sends one GET as raw text and returns the reply with its headers, so the redirect and the
  // cookie line can be read just as they were sent.
  auto get = [&](const std::string& target, const std::string& extra = "") {
    return RawRequest(h.port, "GET " + target + " HTTP/1.1\r\n" + host + extra + "Connection: close\r\n\r\n");
  };
  EXPECT_EQ(Status(get("/?token=" + std::string(64, 'a'))), 401);
  EXPECT_EQ(Status(get("/config?token=" + h.token)), 401) << "the address opens the page alone";
  const std::string opened = get("/?token=" + h.token);
  // A redirect instead of the page itself makes the browser end up on / with no secret in its
  // address.
  ASSERT_EQ(Status(opened), 303) << opened;
  EXPECT_NE(opened.find("Location: /\r\n"), std::string::npos);
  const size_t at = opened.find("Set-Cookie: drovel_page=");
  ASSERT_NE(at, std::string::npos) << opened;
  // Cut at the line end, so the attribute checks below cannot match text from another header.
  const std::string line = opened.substr(at, opened.find("\r\n", at) - at);
  EXPECT_NE(line.find("; HttpOnly"), std::string::npos) << line;
  EXPECT_NE(line.find("; SameSite=Strict"), std::string::npos) << line;
  // Takes what lies between the 24-character prefix and the first semicolon. With a 64-character
  // key the semicolon is at index 88, and 88 - 24 = 64.
  const std::string key = line.substr(std::string("Set-Cookie: drovel_page=").size(),
                                      line.find(';') - std::string("Set-Cookie: drovel_page=").size());
  EXPECT_EQ(key.size(), 64u);
  // If the two were equal, the cookie would carry the API secret itself.
  EXPECT_NE(key, h.token);
  // Another cookie comes first, so the server has to search the list and not just read its start.
  const std::string cookie = "Cookie: other=1; drovel_page=" + key + "\r\n";
  const std::string page = get("/", cookie);
  EXPECT_EQ(Status(page), 200);
  EXPECT_NE(page.find("<!DOCTYPE html>"), std::string::npos);
  EXPECT_EQ(Status(get("/devices", cookie)), 200);
  EXPECT_EQ(Status(get("/resolve-code?code=ABCDEF", cookie)), 200);
  // These are GET requests like the ones that passed above, so the route and not the method
  // decides what the key opens.
  for (const char* closed : {"/config", "/self", "/sessions", "/events", "/receive/pending"}) {
    EXPECT_EQ(Status(get(closed, cookie)), 401) << closed;
  }
  // The Content-Length of 21 is counted by hand for this body, so changing the path means changing
  // the number too.
  const std::string open_file = RawRequest(
      h.port, "POST /fs/open HTTP/1.1\r\n" + host + cookie +
                  "Content-Length: 21\r\nConnection: close\r\n\r\n{\"path\":\"/etc/hosts\"}");
  EXPECT_EQ(Status(open_file), 401);
}

}  // namespace
}  // namespace drovel::daemonhost
