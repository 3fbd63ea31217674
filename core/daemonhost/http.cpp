// The request side of the local API's HTTP layer: the Exchange that route
// handlers see, the exact-path router and the checks a request passes
// before routing. The connections themselves are http_server.cpp's.
#include "daemonhost/http.h"

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "common/env.h"
#include "daemonhost/http_internal.h"

namespace drovel::daemonhost {

namespace detail {

// Null when no stream runs and also for a stream given no `abandon`; DeadlineStream then waits for
// room in one go, up to the write time-out, instead of polling in slices.
thread_local const std::function<bool()>* t_abandon = nullptr;

}  // namespace detail

using detail::t_abandon;

// ---------------------------------------------------------------- Exchange

Exchange::Exchange(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
                   size_t body_cap)
    : req_(req), res_(res), reader_(reader), bodyCap_(body_cap) {}

const std::string& Exchange::Method() const { return req_.method; }
const std::string& Exchange::Path() const { return req_.path; }
// An absent key and an empty value both give ""; HasQuery tells them apart.
std::string Exchange::Query(const std::string& key) const {
  return req_.has_param(key) ? req_.get_param_value(key) : std::string();
}
bool Exchange::HasQuery(const std::string& key) const { return req_.has_param(key); }
std::string Exchange::Header(const std::string& key) const { return req_.get_header_value(key); }

// The first call pulls the body through the reader and stores the outcome, error included, so
// later calls get the same answer without touching the connection.
Result<std::string> Exchange::Body() {
  if (body_) return *body_;
  // Set before reading, so State::Entry doesn't see a failed read as an untouched body; the
  // failure branches below close the connection themselves.
  bodyConsumed_ = true;
  // GET and OPTIONS come without a reader, their body already in memory. The cap isn't applied
  // here: the pre-routing handler has refused longer ones.
  if (reader_ == nullptr) {
    body_ = Result<std::string>(req_.body);
    return *body_;
  }
  std::string buf;
  bool too_big = false;
  const bool ok = (*reader_)([&](const char* data, size_t n) {
    // Checked before appending, so the buffer never passes the cap; a body of exactly bodyCap_
    // bytes is accepted.
    if (buf.size() + n > bodyCap_) {
      too_big = true;
      return false;
    }
    buf.append(data, n);
    return true;
  });
  // Tested before `ok`, because stopping the reader from the callback makes it fail too.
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

// Only registers the provider: httplib calls it after State::Entry has returned, so it must own
// what it captures and not refer to the Exchange.
void Exchange::Stream(const std::string& content_type,
                      std::function<void(const StreamWrite& write, const StreamAlive& alive)> provider,
                      std::function<bool()> abandon) {
  res_.status = 200;
  res_.set_chunked_content_provider(
      content_type, [provider = std::move(provider), abandon = std::move(abandon)](size_t, httplib::DataSink& sink) {
        const StreamWrite write = [&sink](const std::string& data) { return sink.write(data.data(), data.size()); };
        const StreamAlive alive = [&sink] { return sink.is_writable ? sink.is_writable() : true; };
        // The destructor clears the pointer even if the provider throws; otherwise a later request
        // on this thread would follow it into a destroyed closure.
        struct Scope {
          explicit Scope(const std::function<bool()>& f) { t_abandon = f ? &f : nullptr; }
          ~Scope() { t_abandon = nullptr; }
        } scope(abandon);
        provider(write, alive);
        // Ends the chunked body; without it httplib would call the provider again.
        sink.done();
        return true;
      });
}

// ------------------------------------------------------------------ Router

void Router::Handle(const std::string& path, Method method, Handler handler) {
  // Registering a path again replaces its earlier route.
  routes_[path] = Route{method, std::move(handler)};
}

void Router::Dispatch(Exchange& ex) const {
  if (guard_ && !guard_(ex)) return;
  auto it = routes_.find(ex.Path());
  if (it == routes_.end()) it = routes_.find("/");
  if (it == routes_.end()) {
    ex.WriteError(404, "not found");
    return;
  }
  const Route& r = it->second;
  // The comparison is exact, so HEAD on a kGet route gets 405 as well.
  if ((r.method == Method::kGet && ex.Method() != "GET") || (r.method == Method::kPost && ex.Method() != "POST")) {
    ex.WriteError(405, "method not allowed");
    return;
  }
  r.handler(ex);
}

// -------------------------------------------------------------- security

namespace {

// Compared as text, so "08080" or "8080/" doesn't match port 8080.
bool PortMatches(std::string_view text, int64_t port) { return text == std::to_string(port); }

}  // namespace

bool IsLoopbackHost(const std::string& host_header, int64_t port) {
  const std::string host = common::ToLowerAscii(host_header);
  for (const char* name : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    const std::string_view prefix(name);
    // The strict ">" leaves at least one character for the port: "localhost:" fails, as does
    // "localhost" without a colon.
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

bool FetchSiteAllowed(const std::string& value) {
  const std::string v = common::ToLowerAscii(std::string(common::TrimSpace(value)));
  return v == "same-origin" || v == "none";
}

std::optional<std::string> MalformedRequest(const std::string& path, size_t host_headers) {
  // Zero Host headers pass here; IsLoopbackHost then refuses the empty value with 403.
  if (host_headers > 1) return std::string("duplicate Host header");
  if (path.find('\0') != std::string::npos) return std::string("invalid path");
  return std::nullopt;
}

// ---------------------------------------------------------- Content-Length

std::optional<uint64_t> ParseContentLength(std::string_view value) {
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161, digit 5 gives exactly
    // UINT64_MAX and passes, while digit 6 lowers the limit to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace drovel::daemonhost
