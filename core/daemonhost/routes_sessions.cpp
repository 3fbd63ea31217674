// The session routes: the stored sessions, their creation and state
// changes, and the clean-up of a peer's part files.
#include "common/env.h"
#include "daemonhost/host_impl.h"

namespace drovel::daemonhost {

using common::ObjectReader;

// The handlers share one shape: a false from h.decode ends the handler with no further answer,
// missing fields give 400, and an error from the core gives 500 with its message. The peer
// clean-up departs from this for core errors.
void registerSessionRoutes(RouteTable& r) {
  r.Handle("/sessions", Method::kAny, [](RuntimeHost::Impl& h, Exchange& ex) {
    auto s = h.core->GetSessions();
    if (!s.ok()) return ex.WriteError(500, s.error().message());
    ex.WriteJSON(200, listJson(*s));
  });

  r.Handle("/sessions/pending", Method::kAny, [](RuntimeHost::Impl& h, Exchange& ex) {
    auto s = h.core->ListPendingSessions();
    if (!s.ok()) return ex.WriteError(500, s.error().message());
    ex.WriteJSON(200, listJson(*s));
  });

  r.Handle("/tasks/start", Method::kPost, [](RuntimeHost::Impl& h, Exchange& ex) {
    std::string ip;
    // Stays 0 when the body names no port, and is passed on like that. The address is the one
    // required field.
    int64_t port = 0;
    if (!h.decode(ex, "startRequest", "invalid json",
                  [&](ObjectReader& o) { o.Str("remoteIp", ip).Int("remotePort", port); })) {
      return;
    }
    if (ip.empty()) return ex.WriteError(400, "remoteIp is required");
    auto s = h.core->CreateSession(ip, port);
    if (!s.ok()) return ex.WriteError(500, s.error().message());
    ex.WriteJSON(200, s->ToJson());
  });

  r.Handle("/tasks/state", Method::kPost, [](RuntimeHost::Impl& h, Exchange& ex) {
    std::string id, state;
    if (!h.decode(ex, "stateRequest", "invalid json",
                  [&](ObjectReader& o) { o.Str("sessionId", id).Str("state", state); })) {
      return;
    }
    if (id.empty() || state.empty()) return ex.WriteError(400, "sessionId and state are required");
    // The state's text is not checked here beyond being non-empty. A value the core refuses comes
    // back as a 500.
    if (Error err = h.core->UpdateSessionState(id, state); !err.ok()) return ex.WriteError(500, err.message());
    ex.WriteJSON(200, okJson());
  });

  r.Handle("/tasks/cleanup-peer", Method::kPost, [](RuntimeHost::Impl& h, Exchange& ex) {
    std::string target, task_id;
    if (!h.decode(ex, "cleanupPeerRequest", "invalid json",
                  [&](ObjectReader& o) { o.Str("target", target).Str("taskId", task_id); })) {
      return;
    }
    // Trimming comes before the check, so a field of blanks counts as missing.
    target = std::string(common::TrimSpace(target));
    task_id = std::string(common::TrimSpace(task_id));
    if (target.empty() || task_id.empty()) return ex.WriteError(400, "target and taskId are required");
    // A failed clean-up is answered with status 200 and "ok" false, so a client has to read the
    // body and not just the status.
    if (Error err = h.core->CleanupPeerTask(target, task_id); !err.ok()) {
      Json j = Json::object();
      j["error"] = err.message();
      j["ok"] = false;
      return ex.WriteJSON(200, j);
    }
    ex.WriteJSON(200, okJson());
  });
}

}  // namespace drovel::daemonhost
