// The local API's HTTP layer: cpp-httplib behind an exact-path router of
// our own, one JSON writer for every answer, the loopback-only security
// checks and a connection task per client.
//
// Why not httplib's own routing and pool: its routes are regular
// expressions and its pool is a handful of threads, so an event stream or a
// synchronous send would starve /healthz; every connection here gets a
// thread of its own (up to a high cap). Its socket options would also share
// the port with SO_REUSEPORT; ours bind it exclusively.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "logger/logger.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
class DataSink;
}  // namespace httplib

namespace drovel::daemonhost {

using common::Error;
using common::Json;
using common::Result;

// One request and its answer, as a route handler sees it. Lives for the
// handler's call on the connection's thread.
class Exchange {
 public:
  Exchange(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
           size_t body_cap);

  const std::string& Method() const;
  const std::string& Path() const;
  // The first value of a URL query parameter, "" when absent.
  std::string Query(const std::string& key) const;
  std::string Header(const std::string& key) const;

  // The whole body (read once, then cached). Fails with kPermanent "request
  // body too large" past the cap, or with the read error.
  Result<std::string> Body();
  bool BodyConsumed() const { return bodyConsumed_; }

  // The one JSON writer: Content-Type application/json, compact JSON with
  // "<", ">", "&", U+2028, U+2029 escaped, one line feed. Callers pass maps
  // through common::SortedKeys.
  void WriteJSON(int status, const Json& value);
  // {"error": text} with `status`.
  void WriteError(int status, const std::string& text);
  void WriteText(int status, const std::string& content_type, std::string body);
  void SetHeader(const std::string& key, const std::string& value);
  // Streams the answer: `provider` runs once on this connection's thread
  // after the status and headers have been sent, and writes with `write`
  // (false once the client is gone). `alive` tells whether the client can
  // still be written to. A write that waits for room gives up, failing,
  // soon after `abandon` (when set) turns true, so a client that stopped
  // reading can be let go without waiting for the write time-out.
  using StreamWrite = std::function<bool(const std::string& data)>;
  using StreamAlive = std::function<bool()>;
  void Stream(const std::string& content_type,
              std::function<void(const StreamWrite& write, const StreamAlive& alive)> provider,
              std::function<bool()> abandon = {});

  const httplib::Request& raw_request() const { return req_; }
  // Whether the URL query carries `key`.
  bool HasQuery(const std::string& key) const;
  const httplib::ContentReader* content_reader() const { return reader_; }
  // Marks the body as taken by a handler that read it itself.
  void MarkBodyConsumed() { bodyConsumed_ = true; }

 private:
  const httplib::Request& req_;
  httplib::Response& res_;
  const httplib::ContentReader* reader_;
  size_t bodyCap_;
  bool bodyConsumed_ = false;
  std::optional<Result<std::string>> body_;
};

using Handler = std::function<void(Exchange&)>;

enum class Method { kAny, kGet, kPost };

// Exact-path routing: the query is not part of the match and a trailing "/"
// makes another path. A route with kGet or kPost answers other methods with
// 405 {"error":"method not allowed"}. Paths that no route names go to the
// route registered for "/" (which must exist). Register everything before
// serving; lookups after that take no lock.
class Router {
 public:
  void Handle(const std::string& path, Method method, Handler handler);
  // Runs before every route, its method check included: false means the
  // guard has answered and the request goes no further.
  void SetGuard(std::function<bool(Exchange&)> guard) { guard_ = std::move(guard); }
  void Dispatch(Exchange& ex) const;
  size_t size() const { return routes_.size(); }

 private:
  struct Route {
    Method method;
    Handler handler;
  };
  std::map<std::string, Route> routes_;
  std::function<bool(Exchange&)> guard_;
};

struct ServerLimits {
  size_t maxConnections = 512;                // connection threads at once
  // Beyond maxConnections, a few more connections are let in for
  // "/healthz" alone (anything else on them gets 503), so that clients that
  // hold every ordinary slot cannot hide a live daemon.
  size_t reservedConnections = 8;
  // A request's line and headers must arrive whole within this time from
  // the request's first byte (from the accept for a connection's first
  // request): a client that drips them cannot hold a slot for long.
  std::chrono::milliseconds headerTimeout{10000};
  // The same on a reserved slot, whose request line must also name
  // "/healthz" within this time: the user interface sends its short
  // requests at once.
  std::chrono::milliseconds reservedHeaderTimeout{1000};
  // Bytes that a request's line and headers may take: a client that sends
  // one endless line is cut off instead of being buffered.
  size_t maxHeaderBytes = 1u << 20;
  size_t maxJsonBody = 16u << 20;             // bytes of a request body read into memory
  std::chrono::seconds readTimeout{300};      // one read of a request
  std::chrono::seconds writeTimeout{300};     // one write of an answer
  std::chrono::seconds keepAliveTimeout{30};  // idle time between requests
  std::chrono::milliseconds stopWait{1000};   // how long Close waits for handlers
};

// The HTTP server on 127.0.0.1. Thread-safe as described per method.
//
// Lifetime: the server's state (its copy of the router, the httplib server,
// the connection counter) is shared with every connection thread, so a
// handler still running after Close's bounded wait keeps it alive and
// nothing is freed under it. Route handlers that reach other objects must
// likewise hold them (or a weak reference) themselves.
class HttpServer {
 public:
  // Copies the router: register every route first.
  HttpServer(Router router, logger::Logger log, ServerLimits limits);
  // Close; never waits beyond Close's bound.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port without SO_REUSEPORT (port 0: the system picks).
  // Fails with the system's text. Call once before Serve.
  Error Bind(int64_t port);
  int64_t BoundPort() const;

  // Accepts and serves until Close; runs on the caller's thread. Returns
  // true when serving ended because of Close.
  bool Serve();
  // Stops accepting and tells running handlers (ClosingContext) to end;
  // waits at most stopWait for them. Safe to call many times, from any
  // thread, also before Serve.
  void Close();
  // Ends when Close is called: event streams and other long handlers watch
  // it.
  const common::Context& ClosingContext() const;
  // Connection threads still running.
  size_t Running() const;
  // Waits until no connection thread runs or `timeout` passed.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

  struct State;  // shared with the connection threads (http_server.cpp)

 private:
  std::shared_ptr<State> st_;
};

// The value of a Content-Length header: decimal digits only, no sign, no
// blanks, at most what fits in 64 bits. nullopt for anything else (the
// server answers such a request 400 {"error":"invalid Content-Length"}).
std::optional<uint64_t> ParseContentLength(std::string_view value);

// True when `host` (a Host header) names this machine's loopback with
// `port`: 127.0.0.1, localhost or [::1], followed by ":" and the port.
bool IsLoopbackHost(const std::string& host, int64_t port);
// True when `origin` is the daemon's own origin: "http://" and a loopback
// host with `port`.
bool IsOwnOrigin(const std::string& origin, int64_t port);
// True for the Sec-Fetch-Site values of a request that no other site's page
// made: "same-origin" and "none" (letter case and blanks ignored).
bool FetchSiteAllowed(const std::string& value);
// The 400 text for a request that cannot be read one way only: more than
// one Host header, or a NUL in the (decoded) path; nullopt otherwise.
std::optional<std::string> MalformedRequest(const std::string& path, size_t host_headers);

}  // namespace drovel::daemonhost
