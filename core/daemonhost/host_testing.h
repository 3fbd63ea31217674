// What the host's unit tests share: a fake of our own HostCore interface
// (the real core service broadcasts, so it only runs in the black-box
// tests), a host started over it on a free loopback port, and raw socket
// and stream helpers. Included by the *_test.cpp files of this package only.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/platform.h"
#include "common/sys_net.h"
#include "daemonhost/host.h"
#include "transfer/events.h"

namespace drovel::daemonhost::hosttest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#ifdef _WIN32
// Windows has no mode bits (files read back 0644, folders 0755); access
// lists under the user's profile keep these private there.
inline constexpr unsigned kSecretFileMode = 0644;
inline constexpr unsigned kPrivateDirMode = 0755;
#else
// Only the owner may read or write; group and others get nothing. The folder mode below adds the
// owner's search bit, without which files inside could not be opened.
inline constexpr unsigned kSecretFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;
#endif

// A new folder in the system's temporary folder.
inline fs::path MakeTemp(const std::string& prefix) {
  auto made = common::MakeTempDir(common::platform::TempDir(), prefix);
  EXPECT_TRUE(made.ok());
  return fs::u8path(made.ok() ? *made : std::string("."));
}

// Answers each HostCore call from a field the test fills in or with a fixed value, and logs many
// of the calls as strings in `calls`. The host and the test may run on different threads, so take
// `mu` before touching `calls`, `subs`, `sessions`, `lastPaths` or `receiveStates` directly.
// `self`, `devices`, `startError` and `trustedIds` are read without the lock, so fill them before
// the host starts, in Harness's setup.
class FakeCore : public HostCore {
 public:
  std::mutex mu;
  // One queue per subscription. Unsubscribing closes a queue but leaves it in this list.
  std::vector<std::shared_ptr<transfer::EventQueue>> subs;
  transfer::ReceiveRequestHandler handler;
  service::SelfInfo self{"dev-self", "Self <b>", "linux", "10.0.0.1", "ABCDEF", 53317};
  std::vector<device::Device> devices;
  std::vector<session::Session> sessions;
  std::vector<std::string> calls;
  std::vector<std::string> lastPaths;
  std::map<std::string, bool> trustedIds;
  Error startError;

  // Takes `mu`, which is not recursive, so a method that already holds it must push to `calls`
  // itself, as SendFiles does; calling this there would deadlock.
  void note(const std::string& c) {
    std::lock_guard l(mu);
    calls.push_back(c);
  }
  // Matches the whole entry, arguments included: called("reset:a") is false when only "reset:ab"
  // was logged.
  bool called(const std::string& c) {
    std::lock_guard l(mu);
    return std::find(calls.begin(), calls.end(), c) != calls.end();
  }

  Error Start() override { return startError; }
  Error Stop() override { return Error(); }
  void SetReceiveRequestHandler(transfer::ReceiveRequestHandler h) override { handler = std::move(h); }
  // The queue is shared between `subs`, the returned subscription and its unsubscribe closure,
  // which captures the pointer by value, so it lives as long as the last of them.
  transfer::Subscription SubscribeTransferEvents(int size) override {
    auto q = std::make_shared<transfer::EventQueue>(static_cast<size_t>(size));
    std::lock_guard l(mu);
    subs.push_back(q);
    transfer::Subscription s;
    s.events = q;
    s.unsubscribe = [q] { q->Close(); };
    return s;
  }
  // The time is overwritten with a constant, so tests can compare an event's output exactly. The
  // lock keeps a subscription made at the same moment from reallocating `subs` during the loop.
  void EmitTransferEvent(transfer::Event e) override {
    e.occurredAt = 42;
    std::lock_guard l(mu);
    for (auto& q : subs) q->TryPut(e);
  }
  Result<service::SelfInfo> GetSelfInfo() override { return self; }
  Result<std::vector<device::Device>> ListDevices() override { return devices; }
  Result<std::vector<session::Session>> GetSessions() override {
    std::lock_guard l(mu);
    return sessions;
  }
  Result<std::vector<session::Session>> ListPendingSessions() override { return std::vector<session::Session>{}; }
  // The session is returned but not added to `sessions`, so GetSessions does not list it.
  Result<session::Session> CreateSession(const std::string& ip, int64_t port) override {
    session::Session s;
    s.sessionId = "1";
    s.remoteIp = ip;
    s.remotePort = port;
    s.state = "init";
    return s;
  }
  // The id alone decides: "known" succeeds, everything else fails, and no session is changed.
  Error UpdateSessionState(const std::string& id, const std::string&) override {
    return id == "known" ? Error() : Error("session not found");
  }
  std::map<std::string, std::string> receiveStates;
  std::map<std::string, std::string> ReceiveSessionStates() override {
    std::lock_guard l(mu);
    return receiveStates;
  }
  // Fails every time, so callers always take their error path here.
  Error CleanupPeerTask(const std::string&, const std::string&) override { return Error("dial timeout"); }
  // The code SELF00 gives the error case. Any other code, even an empty one, yields one IPv4 and
  // one IPv6 candidate on the same port.
  Result<std::vector<service::CandidateTarget>> ConnectByCode(const std::string& code) override {
    if (code == "SELF00") return Error("cannot connect to self");
    return std::vector<service::CandidateTarget>{{"10.0.0.2", 53317}, {"fd00::2", 53317}};
  }
  Error RefreshDiscovery() override { return Error(); }
  Error ResetTrustedPeer(const std::string& id) override {
    note("reset:" + id);
    return Error();
  }
  bool PinPeerCertificate(const std::string& id, const std::string& fingerprint) override {
    note("pin:" + id + "|" + fingerprint);
    return true;
  }
  // Only logs the call; `trustedIds` stays as it was, so IsTrustedDevice does not change its
  // answer after this or after UntrustDevice.
  void TrustDevice(const std::string& id, const std::string& name, const std::string& ip, int64_t port,
                   const std::string& platform) override {
    note("trust:" + id + "|" + name + "|" + ip + "|" + std::to_string(port) + "|" + platform);
  }
  void UntrustDevice(const std::string& id) override { note("untrust:" + id); }
  // The key's presence decides, not its value: an id stored with false still counts as trusted.
  bool IsTrustedDevice(const std::string& id) override { return trustedIds.count(id) > 0; }
  void SetDeviceName(const std::string& n) override { note("name:" + n); }
  void SetFileHashEnabled(bool on) override { note(on ? "hash:on" : "hash:off"); }
  Result<service::PeerCheckResult> CheckPeerConnectivity(const std::string& ip, int64_t port) override {
    service::PeerCheckResult r;
    r.ip = ip;
    r.port = port;
    return r;
  }
  Result<service::DiagnosticsReport> DiagnosticsReport(int64_t) override { return Error("not implemented"); }
  // Runs inside SendText when set (a test holds a request there).
  std::function<void()> onSendText;
  // note() has released `mu` before the hook runs, so a test can block in it while other calls to
  // the core go on.
  Error SendText(const std::string& target, const std::string&) override {
    note("text:" + target);
    if (onSendText) onSendText();
    return Error();
  }
  Error SendFiles(const std::string& target, const std::vector<std::string>& paths) override {
    std::lock_guard l(mu);
    calls.push_back("sendfiles:" + target);
    lastPaths = paths;
    // The send reads the staged files while it runs.
    for (const auto& p : paths) {
      // Only a path whose file name is message.txt is checked on disk; other paths may name files
      // that do not exist.
      if (fs::path(p).filename() == "message.txt" && !fs::exists(p)) return Error("missing " + p);
    }
    return Error();
  }
  // Ids follow the size of `sessions`: from an empty list the first is "s-1", the next "s-2". Each
  // session stays "transferring" until finishSessions. Two paths to "dev" under task "t1" log
  // "startfiles:dev|t1|2".
  Result<session::Session> StartSendFilesWithTaskID(const std::string& target, const std::vector<std::string>& paths,
                                                    const std::string& task) override {
    std::lock_guard l(mu);
    calls.push_back("startfiles:" + target + "|" + task + "|" + std::to_string(paths.size()));
    lastPaths = paths;
    session::Session s;
    s.sessionId = "s-" + std::to_string(sessions.size() + 1);
    s.state = "transferring";
    sessions.push_back(s);
    return s;
  }
  // Logs the number of specs but details of the first only; with none, the entry ends in a bar, as
  // in "startpaths:dev|t1|0|". The session is not stored, and its id is the same on each call.
  Result<session::Session> StartSendPathsWithTaskID(const std::string& target,
                                                    const std::vector<scan::SendPathSpec>& specs,
                                                    const std::string& task) override {
    note("startpaths:" + target + "|" + task + "|" + std::to_string(specs.size()) + "|" +
         (specs.empty() ? "" : specs[0].path + "|" + specs[0].media.source));
    session::Session s;
    s.sessionId = "p-1";
    return s;
  }
  // Completes the stored sessions without emitting an event, so the change shows only through
  // GetSessions.
  void finishSessions() {
    std::lock_guard l(mu);
    for (auto& s : sessions) s.state = "completed";
  }
};

// Runs a real RuntimeHost over a FakeCore, with its files in a temporary folder of its own. The
// exit callback captures `this`, so the object must stay at one address while the host lives.
struct Harness {
  fs::path dir;
  // Not owned: the host takes the fake over, so this pointer is good only while `host` lives.
  FakeCore* core = nullptr;
  std::unique_ptr<RuntimeHost> host;
  // Stays -1 until the host asks to exit; the request is recorded here instead of ending the test
  // process.
  std::atomic<int> exitCode{-1};
  int64_t port = 0;
  std::string token;  // the API's secret, read from its file
  std::string auth;   // "Authorization: Bearer <token>\r\n"

  // Paths the caller set in `t` are kept and the others are placed under `dir`. `setup` runs
  // before the host starts, so what it sets, such as `startError`, already holds during start-up.
  explicit Harness(Options opts = {}, Tuning t = {}, std::function<void(FakeCore&)> setup = {}) {
    dir = MakeTemp("hosttest-");
    auto fake = std::make_unique<FakeCore>();
    core = fake.get();
    if (setup) setup(*fake);
    // Port 0 lets the system choose a free port, so tests can run side by side; the real number is
    // read back from debugPort() below. Any other port passed in is used as given.
    if (opts.debugPort == 53319) opts.debugPort = 0;
    config::Config cfg = config::Default();
    cfg.downloadDir = (dir / "downloads").string();
    if (t.tempDir.empty()) {
      t.tempDir = (dir / "tmp").string();
      fs::create_directories(t.tempDir);
    }
    if (!t.portFile) t.portFile = (dir / "port").string();
    if (t.trustedReceivePath.empty()) t.trustedReceivePath = (dir / "app" / "trusted_receive_devices.json").string();
    if (t.apiTokenFile.empty()) t.apiTokenFile = (dir / "app" / "api_token").string();
    t.exitProcess = [this](int code) { exitCode = code; };
    auto h = StartWithCore(logger::Logger(std::make_shared<NullSink>(), logger::Level::kError), opts, cfg,
                           std::move(fake), t);
    // A failed start is reported but does not throw: `host` stays null and `port` 0, so a test
    // that expects to go on must check `host`.
    EXPECT_TRUE(h.ok()) << h.error().message();
    if (h.ok()) {
      host = std::move(h).value();
      port = host->debugPort();
      // Read only after a successful start, since nothing in this constructor creates the file.
      // Its bytes go unchanged into `token` and the header.
      std::ifstream f(fs::u8path(t.apiTokenFile), std::ios::binary);
      token.assign(std::istreambuf_iterator<char>(f), {});
      auth = "Authorization: Bearer " + token + "\r\n";
    }
  }
  ~Harness() {
    // The host goes first because its files lie in `dir`. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    host.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A client that sends the secret; `anonymous` one that does not.
  httplib::Client client(bool anonymous = false) const {
    httplib::Client c("127.0.0.1", static_cast<int>(port));
    c.set_read_timeout(30, 0);
    if (!anonymous) c.set_bearer_token_auth(token);
    return c;
  }
  struct NullSink : logger::Sink {
    void WriteLine(std::string_view) override {}
  };
};

namespace net = common::net;

// A blocking TCP connection to 127.0.0.1:port (invalid when refused), with
// a small receive buffer when `rcvbuf` is set.
inline net::Socket DialLoopback(int64_t port, int rcvbuf = 0) {
  net::Socket s;
  if (net::Open(AF_INET, SOCK_STREAM, 0, s) != 0) return s;
  // Set before connecting, because TCP settles its window scaling during the handshake.
  if (rcvbuf > 0) (void)net::SetIntOption(s.get(), SOL_SOCKET, SO_RCVBUF, rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closing makes valid() false, which is how callers learn of a refusal.
  if (net::Connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) s.Close();
  return s;
}

// Repeats because one send may take only part of the data. An error ends it silently; the caller
// notices through a missing or short answer.
inline void SendAll(const net::Socket& s, std::string_view data) {
  while (!data.empty()) {
    size_t sent = 0;
    if (net::Send(s.get(), data.data(), data.size(), sent) != 0 || sent == 0) return;
    data.remove_prefix(sent);
  }
}

// One read that waits at most `wait`: the bytes read, 0 at the end of the
// stream, -1 on time-out or failure.
inline long ReadSome(const net::Socket& s, char* buf, size_t n, std::chrono::milliseconds wait) {
  net::PollFd p{};
  p.fd = s.get();
  p.events = POLLIN;
  // Poll gives 0 on time-out, which is turned into -1 here so that 0 keeps meaning the end of the
  // stream.
  if (net::Poll(&p, 1, static_cast<int>(wait.count())) <= 0) return -1;
  size_t got = 0;
  if (net::Recv(s.get(), buf, n, got) != 0) return -1;
  return static_cast<long>(got);
}

// Everything until the end of the stream, each read waiting at most `wait`.
inline std::string ReadToEnd(const net::Socket& s, std::chrono::milliseconds wait) {
  std::string out;
  char buf[4096];
  for (;;) {
    const long n = ReadSome(s, buf, sizeof buf, wait);
    // A time-out or failure ends the loop just like the end of the stream, so the result may be
    // partial.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A raw request, so that Host and Origin can be anything.
inline std::string RawRequest(int64_t port, const std::string& request, std::chrono::milliseconds wait = 30000ms) {
  // The answer counts as finished when the server closes the connection; if it stays open, the
  // call returns only after `wait` passes with nothing to read. A refused connection gives an
  // empty string, for which Status returns 0.
  net::Socket s = DialLoopback(port);
  if (!s.valid()) return "";
  SendAll(s, request);
  return ReadToEnd(s, wait);
}

// Takes what follows the first blank line as it came, so a chunked answer still contains its chunk
// sizes.
inline std::string Body(const std::string& raw) {
  auto p = raw.find("\r\n\r\n");
  return p == std::string::npos ? "" : raw.substr(p + 4);
}
// In "HTTP/1.1 200 OK" the version and space fill positions 0 to 8, so the code is the three
// characters from 9. Text that is not a number there makes stoi throw.
inline int Status(const std::string& raw) { return raw.size() > 12 ? std::stoi(raw.substr(9, 3)) : 0; }

// Reads the event stream until `done` says so or `limit` passes.
struct StreamReader {
  std::string data;
  std::map<std::string, std::string> headers;
  int status = 0;
  void Read(const Harness& h, std::function<bool(const std::string&)> done, std::chrono::milliseconds limit) {
    httplib::Client c = h.client();
    // Whole seconds plus one, so a silent stream still ends and a short limit never becomes zero:
    // 500ms gives 1 second, 1500ms gives 2.
    c.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(limit).count() + 1, 0);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    httplib::Request req;
    req.method = "GET";
    req.path = "/events";
    req.response_handler = [&](const httplib::Response& r) {
      status = r.status;
      for (const auto& [k, v] : r.headers) headers[k] = v;
      return true;
    };
    req.content_receiver = [&](const char* d, size_t n, uint64_t, uint64_t) {
      data.append(d, n);
      // Returning false makes httplib drop the connection, which is the normal way out of an
      // endless stream. `done` sees everything received so far, not just the new piece. The
      // deadline is tested only when data arrives; the read time-out covers silence.
      return !done(data) && std::chrono::steady_clock::now() < deadline;
    };
    c.send(req);
  }
};

// Overlapping matches count, since the search resumes one character on: "aa" occurs twice in
// "aaa".
inline size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// An /events client with a tiny receive buffer: once it stops reading, the
// daemon's writes to it stall at once.
struct StalledStream {
  net::Socket fd;
  std::string data;
  explicit StalledStream(const Harness& h) {
    fd = DialLoopback(h.port, 4096);
    if (!fd.valid()) return;
    // `auth` brings its own line end, so the last "\r\n" is the blank line that closes the
    // headers.
    SendAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) + "\r\n" + h.auth + "\r\n");
    ReadUntil("\"type\":\"state\"", 1, 30000ms);  // subscribed from here on
  }
  // `count` is a total over all of `data`, including earlier reads: to wait for one more match
  // after the first, pass 2.
  void ReadUntil(const std::string& what, size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<char> buf(1 << 16);
    while (Count(data, what) < count && std::chrono::steady_clock::now() < deadline) {
      // Short waits let the loop look at the deadline again; a time-out gives -1 and goes round
      // once more, while 0 means the daemon closed the stream.
      const long n = ReadSome(fd, buf.data(), buf.size(), 200ms);
      if (n == 0) break;
      if (n > 0) data.append(buf.data(), static_cast<size_t>(n));
    }
  }
};

// With an empty `filename`, httplib sends the part without a file name, as an ordinary form field.
struct Part {
  std::string name, filename, content;
};

inline httplib::Result PostForm(const Harness& h, const std::string& path, const std::vector<Part>& parts) {
  httplib::MultipartFormDataItems items;
  // httplib's item puts the content before the file name, the reverse of Part, so the order here
  // matters; all are strings and a swap would still compile.
  for (const auto& p : parts) items.push_back({p.name, p.content, p.filename, "application/octet-stream"});
  return h.client().Post(path.c_str(), items);
}

// Keeps only the last component: "a/x.txt" and "b/x.txt" both become "x.txt". Order and duplicates
// are preserved.
inline std::vector<std::string> Rel(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
  return out;
}

}  // namespace drovel::daemonhost::hosttest
