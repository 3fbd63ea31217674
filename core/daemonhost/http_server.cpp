// The connection side of the local API's HTTP layer: listening on
// 127.0.0.1, one thread per connection up to the limits (with the reserved
// slots for "/healthz"), reading requests under their deadlines, writing
// answers and closing gently, and the gate that every request passes on
// its way to the router.
#include "daemonhost/http.h"

#include <httplib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include "common/env.h"
#include "common/files.h"
#include "common/sync.h"
#include "common/sys_net.h"
#include "daemonhost/http_internal.h"
#include "daemonhost/requestline.h"

namespace drovel::daemonhost {

namespace net = common::net;
using detail::t_abandon;

namespace {

using SteadyClock = std::chrono::steady_clock;

net::PollFd PollEntry(socket_t sock, short events) {
  net::PollFd p{};
  p.fd = sock;
  p.events = events;
  return p;
}

// Whether a byte waits on a socket that poll reported readable (false at
// the end of the stream): peeked, so it stays for the request reader.
bool PeekByte(socket_t sock) {
  char c;
  size_t got = 0;
  return net::Recv(sock, &c, 1, got, /*peek=*/true) == 0 && got > 0;
}

// Whether the connection served on this thread holds a reserved slot (see
// ServerLimits::reservedConnections).
thread_local bool t_reservedSlot = false;
// Set when an answer says "Connection: close" (a refused upload, a body
// too large, a request that cannot be read one way only): httplib itself
// would go on to read the next request from what follows, the unread rest
// of a body included. The connection ends there, gently (LingerClose).
thread_local bool t_closeAfterAnswer = false;

// Closes a connection whose client may still be sending a body we did not
// read: our side is shut first and what still arrives is read and dropped
// for a moment, so that the client reads our answer instead of a reset
// (closing with unread bytes would reset the connection at once).
void LingerClose(socket_t sock) {
  (void)net::Shutdown(sock, net::ShutdownHow::kWrite);
  const auto until = SteadyClock::now() + std::chrono::milliseconds(1000);
  size_t drained = 0;
  char buf[16384];
  while (drained < (size_t{8} << 20)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    if (left.count() <= 0) break;
    net::PollFd p = PollEntry(sock, POLLIN);
    const int rc = net::Poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && net::Interrupted(net::LastError())) continue;
    if (rc <= 0) break;
    size_t got = 0;
    if (net::Recv(sock, buf, sizeof buf, got) != 0 || got == 0) break;
    drained += got;
  }
  net::CloseSocket(sock);
}

// A socket stream like httplib's own, with one addition: while a request's
// line and headers are read, no read waits past an absolute deadline (each
// of httplib's reads would otherwise restart its time-out, so one byte now
// and then holds a connection for ever).
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout,
                 size_t max_header_bytes)
      : sock_(sock), readTimeout_(read_timeout), writeTimeout_(write_timeout), maxHeaderBytes_(max_header_bytes) {}

  // While a deadline is set (a request's line and headers are read), no
  // read waits past it and at most maxHeaderBytes arrive.
  void SetHeaderDeadline(std::optional<SteadyClock::time_point> deadline) {
    deadline_ = deadline;
    headerBytes_ = 0;
  }
  bool HeaderDeadlinePassed() const { return deadline_ && SteadyClock::now() >= *deadline_; }

  bool is_readable() const override { return pos_ < len_ || wait(POLLIN, readWait()) > 0; }
  bool is_writable() const override {
    if (t_abandon == nullptr) return wait(POLLOUT, writeTimeout_) > 0 && alive();
    // In short slices, so that an abandoned stream lets go at once.
    const auto until = SteadyClock::now() + writeTimeout_;
    for (;;) {
      if ((*t_abandon)()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) return false;
      const int rc = wait(POLLOUT, std::min(left, std::chrono::milliseconds(100)));
      if (rc < 0) return false;
      if (rc > 0) return alive();
    }
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < len_) {
      const size_t n = std::min(size, len_ - pos_);
      std::memcpy(ptr, buf_ + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    const auto limit = readWait();
    if (limit.count() <= 0 || wait(POLLIN, limit) <= 0) return -1;
    if (deadline_ && headerBytes_ >= maxHeaderBytes_) return -1;
    if (size >= sizeof buf_) return counted(recvSome(ptr, size));
    const ssize_t n = counted(recvSome(buf_, sizeof buf_));
    if (n <= 0) return n;
    len_ = static_cast<size_t>(n);
    pos_ = 0;
    return read(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    // A stream that may be abandoned sends in pieces that fit the room
    // poll reported, so a send never blocks on a reader that stopped.
    if (t_abandon != nullptr) size = std::min<size_t>(size, 16 * 1024);
    for (;;) {
      size_t sent = 0;
      const int err = net::Send(sock_, ptr, size, sent);
      if (err != 0 && net::Interrupted(err)) continue;
      return err != 0 ? -1 : static_cast<ssize_t>(sent);
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  std::chrono::milliseconds readWait() const {
    if (!deadline_) return readTimeout_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - SteadyClock::now());
    return std::min(left, readTimeout_);
  }

  int wait(short events, std::chrono::milliseconds timeout) const {
    if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
    const auto until = SteadyClock::now() + timeout;
    for (;;) {
      net::PollFd p = PollEntry(sock_, events);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      const int rc = net::Poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (rc < 0 && net::Interrupted(net::LastError())) continue;
      if (rc > 0 && (p.revents & POLLNVAL)) return -1;
      return rc;
    }
  }

  // False once the client has closed its side (and sent nothing more).
  bool alive() const {
    net::PollFd p = PollEntry(sock_, POLLIN);
    if (net::Poll(&p, 1, 0) <= 0) return true;
    return PeekByte(sock_);
  }

  ssize_t recvSome(char* ptr, size_t size) {
    size_t got = 0;
    return net::Recv(sock_, ptr, size, got) != 0 ? -1 : static_cast<ssize_t>(got);
  }

  ssize_t counted(ssize_t n) {
    if (deadline_ && n > 0) headerBytes_ += static_cast<size_t>(n);
    return n;
  }

  void address(bool remote, std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int rc = remote ? net::PeerAddress(sock_, ss, len) : net::LocalAddress(sock_, ss, len);
    if (rc != 0) return;
    const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return;
    ip = net::AddrIP(sa, /*keep_mapped=*/true);  // as httplib reports it
    port = net::AddrPort(sa);
  }

  socket_t sock_;
  std::chrono::milliseconds readTimeout_, writeTimeout_;
  const size_t maxHeaderBytes_;
  std::optional<SteadyClock::time_point> deadline_;
  size_t headerBytes_ = 0;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

// httplib's server with our own connection loop, so that a request's
// headers have an absolute deadline and a reserved slot serves one request.
class DeadlineServer final : public httplib::Server {
 public:
  explicit DeadlineServer(const ServerLimits& limits) : limits_(limits) {}

  // httplib listens with a queue of 5: a burst of clients (a page's
  // requests, many streams) would wait a second each for a retried
  // connect. The system's largest queue instead.
  void WidenBacklog() {
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) (void)net::Listen(sock, SOMAXCONN);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    const bool reserved = t_reservedSlot;
    if (reserved && !reservedRequestLine(sock)) {
      static const std::string kBusy = [] {
        const std::string body = "{\"error\":\"server busy\"}\n";
        return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      }();
      size_t sent = 0;
      (void)net::Send(sock, kBusy.data(), kBusy.size(), sent);
      (void)net::Shutdown(sock, net::ShutdownHow::kBoth);
      net::CloseSocket(sock);
      return false;
    }
    const auto header_timeout = reserved ? limits_.reservedHeaderTimeout : limits_.headerTimeout;
    DeadlineStream strm(sock, std::chrono::duration_cast<std::chrono::milliseconds>(limits_.readTimeout),
                        std::chrono::duration_cast<std::chrono::milliseconds>(limits_.writeTimeout),
                        limits_.maxHeaderBytes);
    const size_t max_requests = reserved ? 1 : std::max<size_t>(1, keep_alive_max_count_);
    bool ok = false;
    for (size_t n = 0; n < max_requests && svr_sock_ != INVALID_SOCKET; ++n) {
      if (n > 0 && !awaitNextRequest(sock)) break;
      strm.SetHeaderDeadline(SteadyClock::now() + header_timeout);
      bool closed = false, headers_read = false;
      const bool last = n + 1 == max_requests;
      ok = process_request(strm, last, closed, [&](httplib::Request&) {
        headers_read = true;
        strm.SetHeaderDeadline(std::nullopt);
      });
      // A request whose headers could not be read whole (the deadline, or
      // garbage) has been answered 400; what follows on the connection
      // cannot be trusted to start a request.
      if (!ok || closed || !headers_read || t_closeAfterAnswer) break;
    }
    if (t_closeAfterAnswer) {
      t_closeAfterAnswer = false;
      LingerClose(sock);
      return ok;
    }
    (void)net::Shutdown(sock, net::ShutdownHow::kBoth);
    net::CloseSocket(sock);
    return ok;
  }

  // A reserved slot is decided on the request line alone, without reading
  // it: only "/healthz" may stay, and a client that does not
  // say at once which it wants is let go, so that clients dripping requests
  // cannot hold the reserved slots either.
  bool reservedRequestLine(socket_t sock) const {
    const auto until = SteadyClock::now() + limits_.reservedHeaderTimeout;
    char buf[1024];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) return false;
      net::PollFd p = PollEntry(sock, POLLIN);
      const int rc = net::Poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && net::Interrupted(net::LastError())) continue;
      if (rc <= 0) return false;
      // Readable: the peek does not wait.
      size_t n = 0;
      if (net::Recv(sock, buf, sizeof buf, n, /*peek=*/true) != 0 || n == 0) return false;
      switch (CheckReservedRequestLine(std::string_view(buf, n), sizeof buf)) {
        case ReservedLine::kAllowed:
          return true;
        case ReservedLine::kRefused:
          return false;
        case ReservedLine::kIncomplete:
          // More is on its way (the peek leaves the socket readable).
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          break;
      }
    }
  }

  // Waits for the next request's first byte for at most the keep-alive
  // time, and not past the server's stop.
  bool awaitNextRequest(socket_t sock) const {
    const auto until = SteadyClock::now() + limits_.keepAliveTimeout;
    while (svr_sock_ != INVALID_SOCKET) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) return false;
      net::PollFd p = PollEntry(sock, POLLIN);
      const int rc = net::Poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
      if (rc < 0 && !net::Interrupted(net::LastError())) return false;
      if (rc > 0) return PeekByte(sock);
    }
    return false;
  }

  const ServerLimits limits_;
};

}  // namespace

// Everything a connection thread touches. The HttpServer and every running
// connection hold it; the last one to let go frees it.
struct HttpServer::State {
  State(Router r, logger::Logger l, ServerLimits lim)
      : router(std::move(r)),
        log(std::move(l)),
        limits(lim),
        server(std::make_unique<DeadlineServer>(lim)),
        cap(lim.maxConnections == 0 ? 1 : lim.maxConnections) {}

  void Entry(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  bool Allowed(const httplib::Request& req) const;

  const Router router;
  const logger::Logger log;
  const ServerLimits limits;
  std::unique_ptr<httplib::Server> server;
  // The connection threads' counter.
  common::Mutex mu;
  common::CondVar cv;
  size_t running GUARDED_BY(mu) = 0;  // both kinds of slot
  size_t runningReserved GUARDED_BY(mu) = 0;
  const size_t cap;
  std::atomic<int64_t> port{0};
  std::atomic<bool> closed{false};
  common::Context closing;
  common::CancelFunc cancelClosing;

  bool WaitIdle(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    common::MutexLock lock(mu);
    while (running != 0) {
      if (!cv.WaitUntil(mu, until)) return running == 0;
    }
    return true;
  }
};

namespace {

using State = HttpServer::State;

// One thread per connection, at most `cap` at once; the accept loop waits
// for a free slot instead of queueing behind long requests. The queue lives
// while the server listens and holds the server's state for that time; each
// connection thread holds it while it serves.
class ConnectionQueue final : public httplib::TaskQueue {
 public:
  explicit ConnectionQueue(std::shared_ptr<State> state) : st_(std::move(state)) {}

  void enqueue(std::function<void()> fn) override {
    bool reserved = false;
    {
      common::MutexLock lock(st_->mu);
      const size_t reserve = st_->limits.reservedConnections;
      while (!(st_->running - st_->runningReserved < st_->cap || st_->runningReserved < reserve)) st_->cv.Wait(st_->mu);
      reserved = st_->running - st_->runningReserved >= st_->cap;
      ++st_->running;
      if (reserved) ++st_->runningReserved;
    }
    auto done = [reserved](State& s) {
      {
        common::MutexLock lock(s.mu);
        --s.running;
        if (reserved) --s.runningReserved;
      }
      s.cv.NotifyAll();
    };
    try {
      std::thread([st = st_, fn = std::move(fn), done, reserved]() mutable {
        t_reservedSlot = reserved;
        fn();
        done(*st);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve this one connection on the accept loop.
      t_reservedSlot = reserved;
      fn();
      t_reservedSlot = false;
      done(*st_);
    }
  }

  // Handlers are not waited for beyond the bound: streams end through the
  // server's closing context, and a straggler keeps the state it uses.
  void shutdown() override { st_->WaitIdle(st_->limits.stopWait); }

 private:
  std::shared_ptr<State> st_;
};

// Probes whether 127.0.0.1:port can be bound, for the error text that
// httplib does not give.
Error ProbeBind(int64_t port) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  if (port < 0 || port > 65535) return Error("listen tcp " + addr + ": invalid port", common::ErrorKind::kPermanent);
  net::Socket sock;
  if (int e = net::Open(AF_INET, SOCK_STREAM, 0, sock)) {
    return Error("listen tcp " + addr + ": socket: " + net::ErrorText(e), common::ErrorKind::kNetwork);
  }
  (void)net::ExclusivePort(sock.get());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (int e = net::Bind(sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa)) {
    return Error("listen tcp " + addr + ": bind: " + net::ErrorText(e), common::ErrorKind::kNetwork);
  }
  return Error();
}

void WriteJsonError(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_header("Connection", "close");
  t_closeAfterAnswer = true;
  res.set_content(common::EncodeApiJson(Json{{"error", text}}), "application/json");
}

}  // namespace

HttpServer::HttpServer(Router router, logger::Logger log, ServerLimits limits)
    : st_(std::make_shared<State>(std::move(router), std::move(log), limits)) {
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  st_->closing = ctx;
  st_->cancelClosing = cancel;

  auto& s = *st_->server;
  // The port is ours alone (httplib's own options would share it): on
  // POSIX SO_REUSEADDR only lets a restarted daemon bind past TIME_WAIT, on
  // Windows SO_EXCLUSIVEADDRUSE keeps other programs off it. A second
  // daemon then fails to bind and falls back.
  s.set_socket_options([](socket_t sock) {
    (void)net::ExclusivePort(sock);
    (void)net::NoInherit(sock);
  });
  s.set_read_timeout(limits.readTimeout.count(), 0);
  s.set_write_timeout(limits.writeTimeout.count(), 0);
  s.set_keep_alive_timeout(limits.keepAliveTimeout.count());
  s.set_keep_alive_max_count(1000);
  // Uploads have no size limit of their own (they stream to disk); JSON
  // bodies are capped where they are read (Exchange::Body), and bodies of
  // methods that httplib would read into memory itself are refused before
  // routing. A Content-Length that is not a plain number is refused for
  // every method: the body's end would be anyone's guess.
  const size_t cap = limits.maxJsonBody;
  s.set_pre_routing_handler([cap](const httplib::Request& req, httplib::Response& res) {
    std::optional<uint64_t> len;
    if (req.has_header("Content-Length")) {
      len = ParseContentLength(req.get_header_value("Content-Length"));
      if (!len) {
        WriteJsonError(res, 400, "invalid Content-Length");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (req.has_header("Transfer-Encoding") || (len && *len > cap)) {
      WriteJsonError(res, 413, "request body too large");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Made when listening starts, while the HttpServer holds the state.
  std::weak_ptr<State> weak = st_;
  s.new_task_queue = [weak] { return new ConnectionQueue(weak.lock()); };

  // The handlers run only on connection threads, which hold the state.
  State* st = st_.get();
  const std::string all = "[\\s\\S]*";
  s.Get(all, [st](const httplib::Request& req, httplib::Response& res) { st->Entry(req, res, nullptr); });
  s.Options(all, [st](const httplib::Request& req, httplib::Response& res) { st->Entry(req, res, nullptr); });
  auto with_reader = [st](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    st->Entry(req, res, &reader);
  };
  s.Post(all, with_reader);
  s.Put(all, with_reader);
  s.Patch(all, with_reader);
  s.Delete(all, with_reader);
}

HttpServer::~HttpServer() {
  Close();
  if (const size_t n = Running(); n > 0) {
    st_->log.Warn("debug api threads still running at teardown; they keep the server until they end",
                  {{"running", static_cast<int64_t>(n)}});
  }
}

Error HttpServer::Bind(int64_t port) {
  if (Error err = ProbeBind(port); !err.ok()) return err;
  int bound = 0;
  if (port == 0) {
    bound = st_->server->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return Error("listen tcp 127.0.0.1:0: bind failed", common::ErrorKind::kNetwork);
  } else {
    if (!st_->server->bind_to_port("127.0.0.1", static_cast<int>(port))) {
      return Error("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind failed", common::ErrorKind::kNetwork);
    }
    bound = static_cast<int>(port);
  }
  static_cast<DeadlineServer&>(*st_->server).WidenBacklog();
  st_->port = bound;
  return Error();
}

int64_t HttpServer::BoundPort() const { return st_->port; }

bool HttpServer::Serve() {
  if (st_->closed) return true;
  st_->server->listen_after_bind();
  return st_->closed.load();
}

void HttpServer::Close() {
  if (st_->closed.exchange(true)) return;
  st_->cancelClosing();
  st_->server->stop();
  st_->WaitIdle(st_->limits.stopWait);
}

const common::Context& HttpServer::ClosingContext() const { return st_->closing; }

size_t HttpServer::Running() const {
  common::MutexLock lock(st_->mu);
  return st_->running;
}

bool HttpServer::WaitIdle(std::chrono::milliseconds timeout) const { return st_->WaitIdle(timeout); }

bool HttpServer::State::Allowed(const httplib::Request& req) const {
  const int64_t p = port;
  if (!IsLoopbackHost(req.get_header_value("Host"), p)) return false;
  if (req.has_header("Origin") && !IsOwnOrigin(req.get_header_value("Origin"), p)) return false;
  if (req.has_header("Sec-Fetch-Site") && !FetchSiteAllowed(req.get_header_value("Sec-Fetch-Site"))) return false;
  return true;
}

void HttpServer::State::Entry(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader* reader) {
  Exchange ex(req, res, reader, limits.maxJsonBody);
  try {
    // Only this machine's own user interface may call: a page on another
    // site (Origin, or Sec-Fetch-Site, which a browser sends even where it
    // leaves Origin out, as for an <img>) or reached through a rebound DNS
    // name (Host) is refused. Two Host headers or a NUL in the path would
    // let one check read what another part acts on.
    if (auto bad = MalformedRequest(req.path, req.get_header_value_count("Host"))) {
      res.set_header("Connection", "close");
      ex.WriteError(400, *bad);
    } else if (!Allowed(req)) {
      ex.WriteError(403, "forbidden");
    } else if (t_reservedSlot && req.path != "/healthz") {
      res.set_header("Connection", "close");
      ex.WriteError(503, "server busy");
    } else {
      router.Dispatch(ex);
    }
  } catch (const std::exception& e) {
    log.Error("debug api handler failed", {{"path", req.path}, {"err", e.what()}});
    ex.WriteError(500, "internal error");
  }
  if (reader != nullptr && !ex.BodyConsumed()) {
    const bool has_body = req.get_header_value("Content-Length").empty()
                              ? req.has_header("Transfer-Encoding")
                              : req.get_header_value("Content-Length") != "0";
    // An unread body would be taken for the next request.
    if (has_body && res.get_header_value("Connection") != "close") res.set_header("Connection", "close");
  }
  if (res.get_header_value("Connection") == "close") t_closeAfterAnswer = true;
}

}  // namespace drovel::daemonhost
