// The host's own routes: health, shut-down, the debug send page and the
// server-sent event stream (state snapshots and transfer events).
#include <algorithm>
#include <iterator>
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
  // Sends come from the session store; receives from what the hub saw, so
  // a client that missed a receive's last event still learns how it ended.
  std::vector<session::Session> list;
  if (auto s = core->GetSessions(); s.ok()) list = std::move(*s);
  if (events) {
    std::vector<session::Session> receives = events->ReceiveSessions();
    if (!receives.empty()) {
      // A pause or cancel of a running receive shows at once (no event
      // tells of it); a receive's own end wins.
      const auto running = core->ReceiveSessionStates();
      for (auto& r : receives) {
        auto it = running.find(r.sessionId);
        if (it != running.end() && r.Is(session::State::kTransferring)) r.state = it->second;
      }
      std::vector<session::Session> merged;
      merged.reserve(list.size() + receives.size());
      std::merge(list.begin(), list.end(), receives.begin(), receives.end(), std::back_inserter(merged),
                 [](const session::Session& a, const session::Session& b) { return b.createdAt.Before(a.createdAt); });
      list = std::move(merged);
    }
  }
  Json sessions = listJson(list);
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

// One client of the stream. Its messages come from the hub, already
// encoded; whatever waits when the task wakes leaves in one write, so a
// burst of events costs a client one wake-up and one system call, and a
// client that reads slowly holds up nobody but itself.
void RuntimeHost::Impl::serveEvents(std::shared_ptr<EventClient>& joined, const Exchange::StreamWrite& write,
                                    const Exchange::StreamAlive& alive) {
  if (!events) return;
  joined = events->Join();
  const std::shared_ptr<EventClient> client = joined;
  // Server shut-down ends the stream; one registration for the stream's
  // life, not a timer per event.
  const common::CancelRegistration on_close = server->ClosingContext().OnCancel([client] { client->Close(); });
  // Every write is watched by the hub: one that does not go through is
  // how a stalled client shows. A long message goes in parts, so that a
  // client that reads, only slowly (a loaded machine, a 6 MiB text), shows
  // progress and is not taken for a stalled one.
  constexpr size_t kPart = 256 * 1024;
  auto send = [&](const std::string& data) {
    client->WriteBegins();
    bool ok = true;
    if (data.size() <= kPart) {
      ok = write(data);
    } else {
      std::string part;
      for (size_t at = 0; ok && at < data.size(); at += kPart) {
        part.assign(data, at, kPart);
        ok = write(part);
        if (ok) client->WriteProgressed(part.size());
      }
    }
    client->WriteEnded();
    return ok;
  };
  uint64_t last_hash = 0;
  auto snapshot = [&](bool force) {
    const std::string js = snapshotJson();
    const uint64_t h = quickHash(js);
    if (!force && h == last_hash) return true;
    last_hash = h;
    return send("data: " + js + "\n\n");
  };
  bool open = snapshot(true);
  auto next_tick = std::chrono::steady_clock::now() + tuning.snapshotInterval;
  std::vector<EventClient::Message> batch;
  std::string together;
  constexpr size_t kMaxWrite = 64 * 1024;
  while (open) {
    batch.clear();
    const bool more = client->Next(batch, kMaxWrite, next_tick);
    if (batch.size() == 1) {
      open = send(*batch.front());  // a large message goes as it is, uncopied
    } else if (!batch.empty()) {
      together.clear();
      for (const auto& m : batch) together += *m;
      open = send(together);
    }
    batch.clear();
    if (!more) break;
    const auto now = std::chrono::steady_clock::now();
    if (!open || now < next_tick) continue;
    next_tick += tuning.snapshotInterval;
    if (next_tick <= now) next_tick = now + tuning.snapshotInterval;
    if (!alive()) break;
    open = snapshot(false);
  }
  events->Leave(client);
}

void registerHostRoutes(RouteTable& r) {
  // Open to anyone (the only route that is): it says that a daemon is up
  // and since when, nothing more.
  r.Handle("/healthz", Method::kAny, [](RuntimeHost::Impl& h, Exchange& ex) {
    Json j = Json::object();
    j["startedAt"] = h.startMs;
    j["status"] = "ok";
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
    service::SelfInfo self;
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
    // The stream runs after this handler returned: it holds the host. A
    // write that waits on a client the hub has ended gives up at once.
    auto client = std::make_shared<std::shared_ptr<EventClient>>();
    ex.Stream(
        "text/event-stream",
        [self = h.shared_from_this(), client](const Exchange::StreamWrite& write, const Exchange::StreamAlive& alive) {
          self->serveEvents(*client, write, alive);
        },
        [client] { return *client && (*client)->Abandoned(); });
  });
}

}  // namespace drovel::daemonhost
