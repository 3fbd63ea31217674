// The core service's stored sessions: creating them, steering them by
// state, texts and clean-up requests to peers, and the table of the sends
// running here.
#include "service/internals.h"
#include "common/env.h"
#include "common/hostport.h"

namespace drovel::service {

using common::ErrorKind;

namespace {

// Deadline for one CleanupPeerTask request, whose context comes from Background and so does not
// end with the service's own context.
constexpr auto kCleanupRequestLimit = std::chrono::seconds(10);

std::string Trimmed(std::string_view s) { return std::string(common::TrimSpace(s)); }

}  // namespace

Result<std::vector<Session>> Service::GetSessions() { return sessions_->List(); }

// A session counts as pending unless its text is that of a state in kNotPending. A text the local
// API made up, such as "no-such-state", matches no State and is therefore listed as pending.
// List's order, newest first, is kept.
Result<std::vector<Session>> Service::ListPendingSessions() {
  std::vector<Session> out;
  for (auto& s : sessions_->List()) {
    if (!session::StateIn(s.state, kNotPending)) out.push_back(std::move(s));
  }
  return out;
}

Result<Session> Service::CreateSession(const std::string& ip, int64_t port) {
  Session s;
  s.sessionId = newSendSessionID();
  s.remoteIp = ip;
  // Port 0 means "not given" and becomes this daemon's own transfer port: with transferPort 53317,
  // a call with port 0 stores 53317.
  s.remotePort = port == 0 ? cfg_.transferPort : port;
  s.state = std::string(session::StateText(State::kInit));
  return sessions_->Create(std::move(s));
}

Error Service::UpdateSessionState(const std::string& session_id, const std::string& state) {
  // The store is asked first. An id it lacks may still be a receive running in the engine, which
  // updateReceiveState handles without reaching the code below.
  if (!sessions_->Get(session_id)) {
    if (auto rx = transfer_->FindReceivingSession(session_id)) return updateReceiveState(*rx, state);
    return Error("session not found", ErrorKind::kNotFound);
  }
  // The engine knows only the exchanges running here; "session control not
  // found" for any other session is expected and changes nothing.
  if (session::StateIn(state, {State::kCancelled, State::kClosed, State::kFailed})) {
    cancelActiveSend(session_id);
    (void)transfer_->CancelSession(session_id, state);
    // The peer is told only if the session has a tracked send, since sendRemoteControl takes the
    // address from activeDst_.
    sendRemoteControl(session_id, "transfer_cancel", state);
  } else if (session::StateIn(state, {State::kPaused})) {
    (void)transfer_->PauseSession(session_id);
    sendRemoteControl(session_id, "transfer_pause", "paused by local controller");
  } else if (session::StateIn(state, {State::kTransferring, State::kReady})) {
    (void)transfer_->ResumeSession(session_id);
    sendRemoteControl(session_id, "transfer_resume", "resumed by local controller");
  }
  // Taken only for the save, so the cancel callback and the engine calls above run without it. A
  // text that matched no branch comes straight here and is just stored.
  std::lock_guard lock(sendStateMu_);  // against a running send's own steps (send.cpp)
  // The caller gets the save's error; the next save of the store is logged
  // as usual.
  return sessions_->UpdateState(session_id, state);
}

Error Service::SendText(const std::string& target_in, const std::string& text) {
  const std::string target = normalizeSendTarget(target_in, cfg_.transferPort);
  Session s;
  s.sessionId = newSendSessionID();
  // A target that does not split leaves the address empty and the port 0 in the record, and a port
  // that is no number also gives 0. The text is still sent to the target as it stands.
  if (auto hp = common::SplitHostPort(target); hp.ok()) {
    s.remoteIp = hp->first;
    s.remotePort = common::ParseStrictInt(hp->second).value_or(0);
  }
  s.state = std::string(session::StateText(State::kConnecting));
  auto created = sessions_->Create(s);
  // The session is recorded before anything goes out; if that save fails, no text is sent.
  if (!created.ok()) return created.error();
  Error e = transfer_->SendText(currentContext(), target, s.sessionId, text, targetDeviceIds(target));
  if (!e.ok()) {
    // storeState reports a failed save to the log and not to the caller, who gets the send's own
    // error.
    storeState(s.sessionId, State::kFailed);
    return e;
  }
  storeState(s.sessionId, State::kCompleted);
  return Error();
}

Error Service::CleanupPeerTask(const std::string& target, const std::string& task_id) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCleanupRequestLimit);
  Error e = transfer_->SendCleanupRequest(ctx, normalizeSendTarget(target, cfg_.transferPort), task_id);
  cancel();
  return e;
}

void Service::markReconnectSessionsForPeer(const std::string& ip_in, int64_t port) {
  const std::string ip = Trimmed(ip_in);
  if (ip.empty()) return;
  // List returns a copy and has released the store's lock, so storeState can take the writer lock
  // inside this loop.
  for (const auto& s : sessions_->List()) {
    if (Trimmed(s.remoteIp) != ip) continue;
    // Port 0 on either side matches any port. With port 53317, stored ports 53317 and 0 match
    // while 53318 is skipped.
    if (port != 0 && s.remotePort != 0 && s.remotePort != port) continue;
    if (session::StateIn(s.state, kActiveWithPeer)) {
      storeState(s.sessionId, State::kFailed);
    }
  }
}

// False means only that the store has no such session. A failed save still gives true, because
// memory already holds the new state.
bool Service::storeState(const std::string& session_id, State state) {
  const Error e = sessions_->UpdateState(session_id, state);
  if (e.Is(common::ErrorKind::kNotFound)) return false;
  saveLog_.Report(cfg_.sessionStorePath, e);
  return true;
}

// ---------------------------------------------------------------------------
// Running sends

void Service::trackActiveSend(const std::string& session_id, const std::string& target,
                              const std::vector<std::string>& paths, std::function<void()> cancel) {
  // The three maps share their keys and change under one lock, so no reader finds a callback
  // without its target and paths. Tracking an id again replaces its entries.
  std::lock_guard lock(activeMu_);
  activeTx_[session_id] = std::move(cancel);
  activeDst_[session_id] = target;
  activePaths_[session_id] = paths;
}

void Service::untrackActiveSend(const std::string& session_id) {
  std::lock_guard lock(activeMu_);
  activeTx_.erase(session_id);
  activeDst_.erase(session_id);
  activePaths_.erase(session_id);
}

// The callback is copied out and run after activeMu_ is released, as untrackActiveSend needs the
// same lock. Cancelling leaves the entry in place; untrackActiveSend removes it.
void Service::cancelActiveSend(const std::string& session_id) {
  std::function<void()> fn;
  {
    std::lock_guard lock(activeMu_);
    if (auto it = activeTx_.find(session_id); it != activeTx_.end()) fn = it->second;
  }
  if (fn) fn();
}

void Service::cancelAllActiveSends() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(activeMu_);
    for (const auto& [id, fn] : activeTx_) {
      if (fn) fns.push_back(fn);
    }
  }
  // Runs on copies, so a send may be tracked or untracked while the callbacks are still being
  // called.
  for (auto& fn : fns) fn();
}

void Service::sendRemoteControl(const std::string& session_id, const std::string& type,
                                const std::string& reason) {
  std::string target;
  {
    std::lock_guard lock(activeMu_);
    if (auto it = activeDst_.find(session_id); it != activeDst_.end()) target = it->second;
  }
  if (common::TrimSpace(target).empty()) return;
  (void)sendControlTo(target, session_id, type, reason);
}

bool Service::sendControlTo(const std::string& target, const std::string& session_id,
                            const std::string& type, const std::string& reason,
                            std::optional<common::Duration> limit,
                            std::function<void(Service&)> after) {
  // Read here and not inside the task, so the message belongs to the context that was current when
  // it was requested.
  Context ctx = currentContext();
  return goTask([ctx, target, session_id, type, reason, limit, after = std::move(after)](Service& s) {
    // Without a limit the request ends early only when the service's context does.
    auto [c, cancel] = limit ? Context::WithTimeout(ctx, *limit) : Context::WithCancel(ctx);
    Error e = s.transfer_->SendSessionControl(c, target, session_id, type, reason);
    cancel();
    if (!e.ok()) {
      s.log_.Debug("send remote control failed", {{"sessionId", session_id}, {"type", type}, {"err", e}});
    }
    // Runs whether or not the message got through; a failure has only been logged by then.
    if (after) after(s);
  });
}

}  // namespace drovel::service
