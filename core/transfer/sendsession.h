// Internal to the transfer engine's sending (send.cpp, finish.cpp): one
// send session as its steps share it, and what the receiver said last.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transfer/engine.h"

namespace drovel::transfer {

struct Engine::SendSession {
  Context ctx;
  std::string id, addr, profile;
  std::shared_ptr<SessionControl> control;
  // Who must answer (SendOptions::expectDeviceIds).
  std::vector<std::string> expectIds;
  std::optional<PeerConnection> pc;
  int64_t sent = 0;
  TotalBytesFunc total;
  ProgressCallback progress;
  bool streamed = false;
  bool started = false;

  int64_t Total() const { return total ? total() : 0; }
  Event Ev(const char* type) const {
    Event e;
    e.type = type;
    e.direction = "send";
    e.sessionId = id;
    return e;
  }
  void Close() {
    if (pc && pc->conn) pc->conn->Close();
    pc.reset();
  }
};

// Ends a send session's bookkeeping however the send returns: its control,
// its progress throttle entries and its connection.
struct Engine::SendSessionGuard {
  Engine* m;
  SendSession* s;
  ~SendSessionGuard() {
    m->unregisterSessionControlIf(s->id, s->control);
    m->clearProgressTracking(s->id);
    s->Close();
  }
};

// What the receiver said last (Engine::peerVerdict).
struct Engine::Verdict {
  Verdict() = default;
  explicit Verdict(Error e, bool lost_file = false, std::string entry = "")
      : err(std::move(e)), lostFile(lost_file), name(std::move(entry)) {}
  // The receiver's failure, else the cause the caller had.
  Error err;
  // The receiver gave up on a file after its final byte (digest mismatch,
  // move error): a "transfer_cancel" naming the entry `name`. The sender
  // must not retry past it.
  bool lostFile = false;
  std::string name;
};

}  // namespace drovel::transfer
