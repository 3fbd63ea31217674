// The core service's control of running receives, and what a peer's
// control request does to a send of this daemon.
//
// A receive is not in the session store (that holds this daemon's sends);
// the transfer engine knows it while its exchange runs. Pausing, resuming
// and cancelling one acts on the engine's control here and asks the sender
// to do the same, as a send's controls ask its receiver.
#include "service/internals.h"
#include "common/hostport.h"
#include "protocol/message.h"

namespace drovel::service {

namespace {

// How long a cancel waits for the sender's answer before the receive ends
// without it.
constexpr auto kCancelNoticeLimit = std::chrono::seconds(10);

}  // namespace

std::string Service::senderAddress(const transfer::RequestPeer& peer) {
  int64_t port = cfg_.transferPort;
  if (!peer.deviceId.empty()) {
    if (auto d = registry_->Get(peer.deviceId); d && d->port > 0) port = d->port;
  }
  return common::JoinHostPort(peer.host, port);
}

Error Service::updateReceiveState(const transfer::ReceivingSession& rx, const std::string& state) {
  const std::string& id = rx.sessionId;
  const std::string sender = senderAddress(rx.peer);
  if (session::StateIn(state, {State::kCancelled, State::kClosed, State::kFailed})) {
    // The receive takes no more data from here on, but its connection stays
    // open until the sender has been told: a sender that first met a
    // closed connection would end its side as failed, not cancelled.
    (void)transfer_->PauseSession(id);
    {
      std::lock_guard lock(receiveMu_);
      receiveCancels_.insert(id);
    }
    auto end = [id, state](Service& s) { (void)s.transfer_->CancelSession(id, state); };
    if (!sendControlTo(sender, id, "transfer_cancel", state, kCancelNoticeLimit, end)) end(*this);
  } else if (session::StateIn(state, {State::kPaused})) {
    (void)transfer_->PauseSession(id);
    (void)sendControlTo(sender, id, "transfer_pause", "paused by local controller");
  } else if (session::StateIn(state, {State::kTransferring, State::kReady})) {
    (void)transfer_->ResumeSession(id);
    (void)sendControlTo(sender, id, "transfer_resume", "resumed by local controller");
  }
  return Error();
}

std::map<std::string, std::string> Service::ReceiveSessionStates() {
  std::set<std::string> cancelling;
  {
    std::lock_guard lock(receiveMu_);
    cancelling = receiveCancels_;
  }
  std::map<std::string, std::string> out;
  for (const auto& rx : transfer_->ReceivingSessions()) {
    State st = State::kTransferring;
    if (rx.cancelled || cancelling.count(rx.sessionId) > 0) {
      st = State::kCancelled;
    } else if (rx.paused) {
      st = State::kPaused;
    }
    out[rx.sessionId] = std::string(session::StateText(st));
  }
  return out;
}

void Service::forgetReceive(const std::string& session_id) {
  std::lock_guard lock(receiveMu_);
  receiveCancels_.erase(session_id);
}

void Service::handlePeerControl(const std::string& session_id, std::string_view type) {
  {
    std::lock_guard lock(activeMu_);
    if (activeDst_.count(session_id) == 0) return;
  }
  std::lock_guard lock(sendStateMu_);  // against the send's own steps (send.cpp)
  auto cur = sessions_->Get(session_id);
  if (!cur || session::StateIn(cur->state, {State::kCompleted, State::kFailed, State::kCancelled, State::kClosed})) {
    return;
  }
  if (type == protocol::kTypeTransferPause) {
    storeState(session_id, State::kPaused);
  } else if (type == protocol::kTypeTransferResume) {
    if (cur->Is(State::kPaused)) storeState(session_id, State::kTransferring);
  } else if (type == protocol::kTypeTransferCancel) {
    // The send fails at its next chunk; its driver keeps this state.
    storeState(session_id, State::kCancelled);
  }
}

}  // namespace drovel::service
