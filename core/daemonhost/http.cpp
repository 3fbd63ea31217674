#include "daemonhost/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <httplib.h>
#include <mutex>
#include <thread>

#include "common/env.h"
#include "common/files.h"

namespace drovel::daemonhost {

// ---------------------------------------------------------------- Exchange

Exchange::Exchange(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
                   size_t body_cap)
    : req_(req), res_(res), reader_(reader), body_cap_(body_cap) {}

const std::string& Exchange::Method() const { return req_.method; }
const std::string& Exchange::Path() const { return req_.path; }
std::string Exchange::Query(const std::string& key) const {
  return req_.has_param(key) ? req_.get_param_value(key) : std::string();
}
bool Exchange::HasQuery(const std::string& key) const { return req_.has_param(key); }
std::string Exchange::Header(const std::string& key) const { return req_.get_header_value(key); }

Result<std::string> Exchange::Body() {
  if (body_) return *body_;
  body_consumed_ = true;
  if (reader_ == nullptr) {
    body_ = Result<std::string>(req_.body);
    return *body_;
  }
  std::string buf;
  bool too_big = false;
  const bool ok = (*reader_)([&](const char* data, size_t n) {
    if (buf.size() + n > body_cap_) {
      too_big = true;
      return false;
    }
    buf.append(data, n);
    return true;
  });
  if (too_big) {
    // The rest of the body is still on the connection: it cannot carry
    // another request.
    res_.set_header("Connection", "close");
    body_ = Result<std::string>(Error("request body too large", common::ErrorKind::kPermanent));
  } else if (!ok) {
    res_.set_header("Connection", "close");
    body_ = Result<std::string>(Error("read request body failed", common::ErrorKind::kNetwork));
  } else {
    body_ = Result<std::string>(std::move(buf));
  }
  return *body_;
}

void Exchange::WriteJSON(int status, const Json& value) {
  res_.status = status;
  res_.set_content(common::EncodeApiJson(value), "application/json");
}

void Exchange::WriteError(int status, const std::string& text) {
  Json j = Json::object();
  j["error"] = text;
  WriteJSON(status, j);
}

void Exchange::WriteText(int status, const std::string& content_type, std::string body) {
  res_.status = status;
  res_.set_content(std::move(body), content_type.c_str());
}

void Exchange::SetHeader(const std::string& key, const std::string& value) { res_.set_header(key, value); }

void Exchange::Stream(const std::string& content_type,
                      std::function<void(const StreamWrite& write, const StreamAlive& alive)> provider) {
  res_.status = 200;
  res_.set_chunked_content_provider(
      content_type, [provider = std::move(provider)](size_t, httplib::DataSink& sink) {
        const StreamWrite write = [&sink](const std::string& data) { return sink.write(data.data(), data.size()); };
        const StreamAlive alive = [&sink] { return sink.is_writable ? sink.is_writable() : true; };
        provider(write, alive);
        sink.done();
        return true;
      });
}

// ------------------------------------------------------------------ Router

void Router::Handle(const std::string& path, Method method, Handler handler) {
  routes_[path] = Route{method, std::move(handler)};
}

void Router::Dispatch(Exchange& ex) const {
  auto it = routes_.find(ex.Path());
  if (it == routes_.end()) it = routes_.find("/");
  if (it == routes_.end()) {
    ex.WriteError(404, "not found");
    return;
  }
  const Route& r = it->second;
  if ((r.method == Method::kGet && ex.Method() != "GET") || (r.method == Method::kPost && ex.Method() != "POST")) {
    ex.WriteError(405, "method not allowed");
    return;
  }
  r.handler(ex);
}

// -------------------------------------------------------------- security

namespace {

bool PortMatches(std::string_view text, int64_t port) { return text == std::to_string(port); }

}  // namespace

bool IsLoopbackHost(const std::string& host_header, int64_t port) {
  const std::string host = common::ToLowerAscii(host_header);
  for (const char* name : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    const std::string_view prefix(name);
    if (host.size() > prefix.size() && std::string_view(host).substr(0, prefix.size()) == prefix) {
      return PortMatches(std::string_view(host).substr(prefix.size()), port);
    }
  }
  return false;
}

bool IsOwnOrigin(const std::string& origin, int64_t port) {
  const std::string o = common::ToLowerAscii(origin);
  const std::string_view scheme = "http://";
  if (o.size() <= scheme.size() || std::string_view(o).substr(0, scheme.size()) != scheme) return false;
  return IsLoopbackHost(o.substr(scheme.size()), port);
}

// ------------------------------------------------------------- HttpServer

struct HttpServer::Pool {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  size_t cap = 512;
};

namespace {

// One thread per connection, at most `cap` at once; the accept loop waits
// for a free slot instead of queueing behind long requests.
class ConnectionQueue final : public httplib::TaskQueue {
 public:
  ConnectionQueue(std::shared_ptr<HttpServer::Pool> pool, std::chrono::milliseconds stop_wait)
      : pool_(std::move(pool)), stop_wait_(stop_wait) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lock(pool_->mu);
      pool_->cv.wait(lock, [&] { return pool_->running < pool_->cap; });
      ++pool_->running;
    }
    auto pool = pool_;
    try {
      std::thread([pool, fn = std::move(fn)] {
        fn();
        {
          std::lock_guard lock(pool->mu);
          --pool->running;
        }
        pool->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve this one connection on the accept loop.
      fn();
      {
        std::lock_guard lock(pool->mu);
        --pool->running;
      }
      pool->cv.notify_all();
    }
  }

  // Handlers are not waited for beyond the bound: streams end through the
  // server's closing context, and the process does not wait for stragglers.
  void shutdown() override {
    std::unique_lock lock(pool_->mu);
    pool_->cv.wait_for(lock, stop_wait_, [&] { return pool_->running == 0; });
  }

 private:
  std::shared_ptr<HttpServer::Pool> pool_;
  std::chrono::milliseconds stop_wait_;
};

// Probes whether 127.0.0.1:port can be bound, for the error text that
// httplib does not give.
Error ProbeBind(int64_t port) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  if (port < 0 || port > 65535) return Error("listen tcp " + addr + ": invalid port", common::ErrorKind::kPermanent);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("listen tcp " + addr + ": socket: " + common::ErrnoText(errno), common::ErrorKind::kNetwork);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Error err;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    err = Error("listen tcp " + addr + ": bind: " + common::ErrnoText(errno), common::ErrorKind::kNetwork);
  }
  ::close(fd);
  return err;
}

}  // namespace

HttpServer::HttpServer(const Router& router, logger::Logger log, ServerLimits limits)
    : router_(router), log_(std::move(log)), limits_(limits), server_(std::make_unique<httplib::Server>()),
      pool_(std::make_shared<Pool>()) {
  pool_->cap = limits_.max_connections == 0 ? 1 : limits_.max_connections;
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  closing_ = ctx;
  cancel_closing_ = cancel;

  auto& s = *server_;
  // SO_REUSEADDR lets a restarted daemon bind past TIME_WAIT; without
  // SO_REUSEPORT a second daemon cannot share the port and falls back.
  s.set_socket_options([](int sock) {
    const int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  s.set_read_timeout(limits_.read_timeout.count(), 0);
  s.set_write_timeout(limits_.write_timeout.count(), 0);
  s.set_keep_alive_timeout(limits_.keep_alive_timeout.count());
  s.set_keep_alive_max_count(1000);
  // Uploads have no size limit of their own (they stream to disk); JSON
  // bodies are capped where they are read (Exchange::Body), and bodies of
  // methods that httplib would read into memory itself are refused before
  // routing.
  const size_t cap = limits_.max_json_body;
  s.set_pre_routing_handler([cap](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    const std::string len = req.get_header_value("Content-Length");
    const bool chunked = req.has_header("Transfer-Encoding");
    if (chunked || (!len.empty() && (len.size() > 18 || std::stoull(len) > cap))) {
      res.status = 413;
      res.set_header("Connection", "close");
      res.set_content(common::EncodeApiJson(Json{{"error", "request body too large"}}), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const auto stop_wait = limits_.stop_wait;
  auto pool = pool_;
  s.new_task_queue = [pool, stop_wait] { return new ConnectionQueue(pool, stop_wait); };

  const std::string all = "[\\s\\S]*";
  s.Get(all, [this](const httplib::Request& req, httplib::Response& res) { Entry(req, res, nullptr); });
  s.Options(all, [this](const httplib::Request& req, httplib::Response& res) { Entry(req, res, nullptr); });
  auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { Entry(req, res, &reader); };
  s.Post(all, with_reader);
  s.Put(all, with_reader);
  s.Patch(all, with_reader);
  s.Delete(all, with_reader);
}

HttpServer::~HttpServer() {
  Close();
  // Connection threads use the server object; give them a while to end.
  if (!WaitIdle(std::chrono::seconds(10))) {
    log_.Warn("debug api threads still running at teardown", {{"running", static_cast<int64_t>(Running())}});
    // Leave the server to the threads rather than free it under them.
    (void)server_.release();
  }
}

Error HttpServer::Bind(int64_t port) {
  if (Error err = ProbeBind(port)) return err;
  int bound = 0;
  if (port == 0) {
    bound = server_->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return Error("listen tcp 127.0.0.1:0: bind failed", common::ErrorKind::kNetwork);
  } else {
    if (!server_->bind_to_port("127.0.0.1", static_cast<int>(port))) {
      return Error("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind failed", common::ErrorKind::kNetwork);
    }
    bound = static_cast<int>(port);
  }
  port_ = bound;
  return Error();
}

bool HttpServer::Serve() {
  if (closed_) return true;
  server_->listen_after_bind();
  return closed_.load();
}

void HttpServer::Close() {
  if (closed_.exchange(true)) return;
  cancel_closing_();
  server_->stop();
  WaitIdle(limits_.stop_wait);
}

size_t HttpServer::Running() const {
  std::lock_guard lock(pool_->mu);
  return pool_->running;
}

bool HttpServer::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(pool_->mu);
  return pool_->cv.wait_for(lock, timeout, [&] { return pool_->running == 0; });
}

bool HttpServer::Allowed(const httplib::Request& req) const {
  const int64_t port = port_;
  if (!IsLoopbackHost(req.get_header_value("Host"), port)) return false;
  if (req.has_header("Origin") && !IsOwnOrigin(req.get_header_value("Origin"), port)) return false;
  return true;
}

void HttpServer::Entry(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  Exchange ex(req, res, reader, limits_.max_json_body);
  try {
    // Only this machine's own user interface may call: a page on another
    // site (Origin) or reached through a rebound DNS name (Host) is refused.
    if (!Allowed(req)) {
      ex.WriteError(403, "forbidden");
    } else {
      router_.Dispatch(ex);
    }
  } catch (const std::exception& e) {
    log_.Error("debug api handler failed", {{"path", req.path}, {"err", e.what()}});
    ex.WriteError(500, "internal error");
  }
  if (reader != nullptr && !ex.BodyConsumed()) {
    const bool has_body = req.get_header_value("Content-Length").empty()
                              ? req.has_header("Transfer-Encoding")
                              : req.get_header_value("Content-Length") != "0";
    // An unread body would be taken for the next request.
    if (has_body) res.set_header("Connection", "close");
  }
}

}  // namespace drovel::daemonhost
