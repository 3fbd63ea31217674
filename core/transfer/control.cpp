// Side requests (pause, resume, cancel, text, clean-up): the dialer's side
// and the listener's handlers. A handler's answer that cannot be written
// means the peer is gone; the connection's next read ends the exchange, so
// such write errors are not reported twice.
#include "common/env.h"
#include "transfer/engine.h"

namespace drovel::transfer {

using common::ErrorKind;
using common::Json;
using namespace protocol;

Result<Message> Engine::sideRequest(const Context& ctx, const std::string& addr, std::string_view type,
                                     const Json& payload, const DialOptions& opts) {
  auto pc = connectTransportWithPeer(ctx, addr, opts);
  if (!pc.ok()) return pc.error();
  // The connection is closed (with a TLS close_notify) when `pc` goes.
  refreshWriteDeadline(*pc->conn);
  if (auto e = pc->transport->WriteMessage(NewMessage(type, "", payload)); !e.ok()) return e;
  refreshReadDeadline(*pc->conn);
  return pc->transport->ReadMessage();
}

Error Engine::SendSessionControl(const Context& ctx, const std::string& addr, const std::string& session_id,
                                  std::string_view type, const std::string& reason) {
  const auto keep = shared_from_this();  // the owner may delete the Manager meanwhile
  TransferControl c;
  c.sessionId = session_id;
  c.reason = reason;
  auto reply = sideRequest(ctx, addr, type, c.ToJson());
  if (!reply.ok()) return reply.error();
  if (reply->type == kTypeError) {
    auto er = ErrorResponse::Decode(reply->payload);
    if (!er.ok()) return er.error();
    return Error("control failed [" + er->code + "]: " + er->message, ErrorKind::kRemote);
  }
  if (reply->type == kTypeControlAck) {
    auto a = ControlAck::Decode(reply->payload);
    if (!a.ok()) return a.error();
    if (a->accepted) return Error();
    return Error("control rejected: " + a->reason, ErrorKind::kRemote);
  }
  return Error("unexpected control response: " + reply->type, ErrorKind::kPermanent);
}

Error Engine::SendText(const Context& ctx, const std::string& addr, const std::string& session_id,
                        const std::string& text, const std::vector<std::string>& expect_ids) {
  const auto keep = shared_from_this();  // the owner may delete the Manager meanwhile
  DialOptions opts;
  opts.expectIds = expect_ids;
  auto reply = sideRequest(ctx, addr, kTypeTextMessage, TextMessage{session_id, text}.ToJson(), opts);
  if (!reply.ok()) return reply.error();
  if (reply->type == kTypeError) {
    ErrorResponse er;
    if (auto d = ErrorResponse::Decode(reply->payload); d.ok()) er = *d;
    return Error("text send failed [" + er.code + "]: " + er.message, ErrorKind::kRemote);
  }
  return Error();
}

Error Engine::SendCleanupRequest(const Context& ctx, const std::string& addr, const std::string& task_id) {
  const auto keep = shared_from_this();  // the owner may delete the Manager meanwhile
  const std::string id(common::TrimSpace(task_id));
  if (id.empty()) return Error("cleanup taskId is empty", ErrorKind::kPermanent);
  auto reply = sideRequest(ctx, addr, kTypeCleanupRequest, CleanupRequest{id}.ToJson());
  if (!reply.ok()) return reply.error();
  if (reply->type == kTypeError) {
    auto er = ErrorResponse::Decode(reply->payload);
    if (!er.ok()) return er.error();
    return Error("cleanup failed [" + er->code + "]: " + er->message, ErrorKind::kRemote);
  }
  if (reply->type == kTypeControlAck) {
    auto a = ControlAck::Decode(reply->payload);
    if (!a.ok()) return a.error();
    if (a->accepted) return Error();
    return Error("cleanup rejected: " + a->reason, ErrorKind::kRemote);
  }
  return Error("unexpected cleanup response: " + reply->type, ErrorKind::kPermanent);
}

Error Engine::handleControlMessage(LineSessionTransport& tp, const Message& msg, const ConnPeer& from) {
  auto c = TransferControl::Decode(msg.payload);
  if (!c.ok()) return c.error();
  if (common::TrimSpace(c->sessionId).empty()) {
    return writeProtocolError(tp, kCodeBadRequest, "sessionId is required");
  }
  // Only the session's own peer may steer it; anyone else learns no more
  // than that no such session runs here.
  if (auto ctl = lookupSessionControl(c->sessionId); ctl && !ctl->OwnedBy(from)) {
    log_.Warn("control request from a peer that does not own the session",
              {{"sessionId", c->sessionId}, {"addr", from.host}, {"deviceId", from.claimedId}});
    Error refused("session control not found: " + c->sessionId, ErrorKind::kNotFound);
    (void)writeProtocolError(tp, kCodeBadRequest, refused.message());
    return refused;
  }
  Error applied;
  std::string state;
  if (msg.type == kTypeTransferPause) {
    applied = PauseSession(c->sessionId);
    state = "paused";
  } else if (msg.type == kTypeTransferResume) {
    applied = ResumeSession(c->sessionId);
    state = "transferring";
  } else {
    applied = CancelSession(c->sessionId, c->reason);
    state = "cancelled";
  }
  if (!applied.ok()) {
    (void)writeProtocolError(tp, kCodeBadRequest, applied.message());
    return applied;
  }
  if (auto h = sessionControlHandler_.Get()) (*h)(c->sessionId, msg.type);
  ControlAck ack;
  ack.accepted = true;
  ack.state = state;
  return tp.WriteMessage(NewMessage(kTypeControlAck, "", ack.ToJson()));
}

void Engine::handleTextMessage(LineSessionTransport& tp, const Message& msg, const ConnPeer& from) {
  auto t = TextMessage::Decode(msg.payload);
  if (!t.ok()) {
    (void)writeProtocolError(tp, kCodeBadRequest, t.error().message());
    return;
  }
  // Each text also costs a little of its own, so that a stream of tiny
  // ones is held back as well.
  constexpr double kTextOverhead = 16 * 1024;
  if (!textLimiter_.Take(from.host, static_cast<double>(t->text.size()) + kTextOverhead)) {
    log_.Debug("text from peer refused: too many texts", {{"addr", from.host}, {"length", t->text.size()}});
    (void)writeProtocolError(tp, kCodeBadRequest, "too many texts; try again later");
    return;
  }
  if (auto h = receiveTextHandler_.Get()) {
    if (auto e = (*h)(t->text); !e.ok()) {
      (void)writeProtocolError(tp, kCodeInternal, e.message());
      return;
    }
  }
  (void)writeControlAck(tp, true, "");
}

Error Engine::handleCleanupRequestMessage(LineSessionTransport& tp, const Message& msg, const ConnPeer& from) {
  auto c = CleanupRequest::Decode(msg.payload);
  if (!c.ok()) {
    (void)writeControlAck(tp, false, "invalid cleanup request");
    return c.error();
  }
  const std::string id(common::TrimSpace(c->taskId));
  if (id.empty()) return writeControlAck(tp, false, "empty taskId");
  auto sink = receiveSink();
  if (!sink) return writeControlAck(tp, false, "cleanup not supported");
  // Part files of a task whose data came from another peer are not this
  // requester's to remove: it gets the answer of a task with nothing left.
  if (auto owner = taskOwner(id)) {
    auto probe = std::make_shared<SessionControl>();
    probe->SetOwner(*owner);
    if (!probe->OwnedBy(from)) {
      log_.Warn("cleanup request from a peer that does not own the task",
                {{"taskId", id}, {"addr", from.host}, {"deviceId", from.claimedId}});
      return writeControlAck(tp, true, "");
    }
  }
  if (auto e = sink->Cleanup(id, RequestPeer{from.host, from.claimedId}); !e.ok()) {
    log_.Warn("cleanup handler failed", {{"taskId", id}, {"err", e}});
    return writeControlAck(tp, false, e.message());
  }
  return writeControlAck(tp, true, "");
}

}  // namespace drovel::transfer
