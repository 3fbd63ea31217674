// How a send session ends: the receiver's last word after a failure (a file
// it lost, an error), the file it lost, and the finish (transfer_complete,
// then the receiver's acknowledgement).
#include "transfer/sendsession.h"

namespace drovel::transfer {

using common::ErrorKind;
using namespace protocol;

namespace {

// How long the sender waits for the receiver's last words after a failure:
// the receiver writes its "transfer_cancel" before it closes.
constexpr auto kVerdictWait = std::chrono::seconds(1);

}  // namespace

// A "transfer_cancel": the receiver gave up on the entry it names.
Engine::Verdict Engine::lostFileVerdict(const Message& m) {
  TransferControl tc;
  if (auto d = TransferControl::Decode(m.payload); d.ok()) tc = *d;
  return Verdict(Error("remote cancelled transfer: " + tc.reason, ErrorKind::kRemote), true, tc.name);
}

Error Engine::failSendSession(const SendSession& s, const Error& e, bool with_total, bool with_sent) {
  Event ev = s.Ev(events::kSessionFailed);
  ev.message = e.message();
  if (with_total) ev.totalBytes = s.Total();
  if (with_sent) ev.sentBytes = s.sent;
  publish(std::move(ev));
  return e;
}

// After a failure, or when the receiver spoke while it should be silent:
// reads what the receiver said last. A "transfer_cancel" (a file it could
// not take, found after that file's last byte: digest mismatch, move
// error) or an "error" replaces `cause`, so the sender never retries past
// a file the receiver lost. With no cause, a quiet connection is no
// failure.
Engine::Verdict Engine::peerVerdict(SendSession& s, const Error& cause) {
  if (!s.pc || !s.pc->conn) return Verdict(cause);
  Conn& c = *s.pc->conn;
  c.SetReadDeadline(common::Clock::now() + kVerdictWait);
  auto m = s.pc->transport->ReadMessage();
  c.SetReadDeadline(std::nullopt);
  if (!m.ok()) {
    if (!cause.ok()) return Verdict(cause);
    if (m.error().Is(ErrorKind::kTimeout)) return Verdict();
    return Verdict(m.error());
  }
  if (m->type == kTypeTransferCancel) return lostFileVerdict(*m);
  if (m->type == kTypeError) {
    ErrorResponse er;
    if (auto d = ErrorResponse::Decode(m->payload); d.ok()) er = *d;
    return Verdict(Error("remote error [" + (er.code.empty() ? std::string(kCodeInternal) : er.code) + "]: " +
                             er.message,
                         ErrorKind::kRemote));
  }
  if (!cause.ok()) return Verdict(cause);
  return Verdict(Error("unexpected message from receiver: " + m->type, ErrorKind::kPermanent));
}

void Engine::publishLostFile(const SendSession& s, const std::string& name, const Error& why) {
  Event ff = s.Ev(events::kFileFailed);
  ff.filePath = name;
  ff.message = why.message();
  publish(std::move(ff));
}

Error Engine::finishSession(SendSession& s) {
  auto failed = [&](const Error& e) { return failSendSession(s, e, true, true); };
  {
    Event e = s.Ev(events::kSessionFinalizing);
    e.message = "finalizing transfer";
    e.sentBytes = s.sent;
    e.totalBytes = s.Total();
    publish(std::move(e));
  }
  refreshWriteDeadline(*s.pc->conn);
  if (Error e = writeTransferComplete(*s.pc->transport); !e.ok()) {
    // A receiver that lost the last file after its final byte says so and
    // closes; the closed pipe is only the echo of that.
    const Verdict v = peerVerdict(s, e);
    if (v.lostFile) publishLostFile(s, v.name, v.err);
    return failed(v.err);
  }
  {
    Event e = s.Ev(events::kSessionWaitingAck);
    e.message = "waiting for receiver acknowledgement";
    e.sentBytes = s.sent;
    e.totalBytes = s.Total();
    publish(std::move(e));
  }
  Conn& c = *s.pc->conn;
  c.SetReadDeadline(common::Clock::now() + kFinalAckWait);
  auto m = s.pc->transport->ReadMessage();
  c.SetReadDeadline(std::nullopt);
  Error err;
  if (!m.ok()) {
    err = m.error();
  } else if (m->type == kTypeControlAck) {
    auto a = ControlAck::Decode(m->payload);
    if (!a.ok()) err = a.error();
    else if (!a->accepted) err = Error("transfer completion rejected: " + a->reason, ErrorKind::kRemote);
  } else if (m->type == kTypeError) {
    ErrorResponse er;
    if (auto d = ErrorResponse::Decode(m->payload); d.ok()) er = *d;
    err = Error("remote error [" + er.code + "]: " + er.message, ErrorKind::kRemote);
  } else if (m->type == kTypeTransferCancel) {
    // The receiver lost the last file after its final byte (digest, move).
    const Verdict v = lostFileVerdict(*m);
    err = v.err;
    publishLostFile(s, v.name, err);
  } else {
    err = Error("unexpected final ack message: " + m->type, ErrorKind::kPermanent);
  }
  if (!err.ok()) return failed(err);
  Event e = s.Ev(events::kSessionCompleted);
  e.sentBytes = s.sent;
  e.totalBytes = s.Total();
  publish(std::move(e));
  return Error();
}

}  // namespace drovel::transfer
