// The host's own routes: health, shut-down, the debug send page and the
// server-sent event stream (state snapshots and transfer events).
#include <thread>

#include "common/times.h"
#include "daemonhost/host_impl.h"
#include "daemonhost/page.h"

namespace drovel::daemonhost {

using common::Context;

namespace {

uint64_t quickHash(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::string RuntimeHost::Impl::snapshotJson() {
  Json devices = Json::array();
  if (auto d = core->ListDevices(); d.ok()) devices = listJson(*d);
  Json sessions = Json::array();
  if (auto s = core->GetSessions(); s.ok()) sessions = listJson(*s);
  Json pending = confirm->PendingJson();
  if (pending.empty()) pending = nullptr;
  Json self = Json::object();
  if (auto si = core->GetSelfInfo(); si.ok()) self = si->ToJson();
  Json j = Json::object();
  j["devices"] = std::move(devices);
  j["pending"] = std::move(pending);
  j["self"] = std::move(self);
  j["sessions"] = std::move(sessions);
  j["type"] = "state";
  return common::EncodeJson(j);
}

void RuntimeHost::Impl::serveEvents(const Exchange::StreamWrite& write, const Exchange::StreamAlive& alive) {
  transfer::Subscription sub = core->SubscribeTransferEvents(128);
  const Context& closing = server->ClosingContext();
  uint64_t last_hash = 0;
  auto snapshot = [&](bool force) {
    const std::string js = snapshotJson();
    const uint64_t h = quickHash(js);
    if (!force && h == last_hash) return true;
    last_hash = h;
    return write("data: " + js + "\n\n");
  };
  bool open = snapshot(true);
  auto next_tick = std::chrono::steady_clock::now() + tuning.snapshotInterval;
  while (open && !closing.Done() && sub.events) {
    auto [wait_ctx, cancel] = Context::WithDeadline(closing, next_tick);
    std::optional<transfer::Event> ev = sub.events->Take(wait_ctx);
    cancel();
    if (ev) {
      Json msg = Json::object();
      msg["event"] = ev->ToJson();
      msg["type"] = "transfer_event";
      open = write("data: " + common::EncodeJson(msg) + "\n\n");
      continue;
    }
    if (closing.Done()) break;
    if (sub.events->Closed() && sub.events->Size() == 0) break;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_tick) continue;
    next_tick += tuning.snapshotInterval;
    if (next_tick <= now) next_tick = now + tuning.snapshotInterval;
    if (!alive()) break;
    open = snapshot(false);
  }
  if (sub.unsubscribe) sub.unsubscribe();
}

void registerHostRoutes(RouteTable& r) {
  r.Handle("/healthz", Method::kAny, [](RuntimeHost::Impl& h, Exchange& ex) {
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - h.startMono);
    Json j = Json::object();
    j["nowMs"] = common::NowUnixMilli();
    j["startedAt"] = h.startMs;
    j["status"] = "ok";
    j["uptimeSecs"] = static_cast<int64_t>(up.count());
    ex.WriteJSON(200, j);
  });

  r.Handle("/shutdown", Method::kPost, [](RuntimeHost::Impl& h, Exchange& ex) {
    ex.WriteJSON(200, okJson());
    if (h.shutdownStarted.exchange(true)) return;
    // The task holds the host: the process may outlive the answer's
    // request by the delay.
    h.shutdownThread = std::thread([self = h.shared_from_this()] {
      std::this_thread::sleep_for(self->tuning.shutdownDelay);
      if (self->server) self->server->Close();
      if (self->core) (void)self->core->Stop();  // never fails; the process ends next
      self->exitProcess(0);
    });
  });

  r.Handle("/", Method::kGet, [](RuntimeHost::Impl& h, Exchange& ex) {
    api::SelfInfo self;
    if (auto s = h.core->GetSelfInfo(); s.ok()) self = *s;
    ex.SetHeader("X-Frame-Options", "DENY");
    ex.SetHeader("Content-Security-Policy",
                 "default-src 'self'; script-src 'unsafe-inline' 'self'; style-src 'unsafe-inline'; "
                 "img-src 'self' data:; frame-ancestors 'none'");
    ex.SetHeader("X-Content-Type-Options", "nosniff");
    ex.WriteText(200, "text/html; charset=utf-8", RenderSendPage(self));
  });

  r.Handle("/events", Method::kGet, [](RuntimeHost::Impl& h, Exchange& ex) {
    // No "Access-Control-Allow-Origin: *": the stream is for this
    // machine's user interface, not for other sites' pages.
    ex.SetHeader("Cache-Control", "no-cache");
    // The stream runs after this handler returned: it holds the host.
    ex.Stream("text/event-stream",
              [self = h.shared_from_this()](const Exchange::StreamWrite& write, const Exchange::StreamAlive& alive) {
                self->serveEvents(write, alive);
              });
  });
}

}  // namespace drovel::daemonhost
