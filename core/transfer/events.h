// The transfer event bus: what the engine tells about running sessions.
//
// Events are published without waiting: each subscriber has a bounded
// queue, and a full queue drops the event for that subscriber alone. The
// events of one session are published in order on the task that runs it
// (the sending task, or the task that serves the incoming connection).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"
#include "common/queue.h"

namespace drovel::transfer {

// Event types.
namespace events {
inline constexpr const char* kSessionStarted = "session_started";
inline constexpr const char* kSessionProgress = "session_progress";
inline constexpr const char* kSessionAwaitingConfirm = "session_awaiting_confirm";
inline constexpr const char* kSessionFinalizing = "session_finalizing";
inline constexpr const char* kSessionHashing = "session_hashing";
inline constexpr const char* kSessionWaitingAck = "session_waiting_ack";
inline constexpr const char* kSessionCompleted = "session_completed";
inline constexpr const char* kSessionFailed = "session_failed";
inline constexpr const char* kFileStarted = "file_started";
inline constexpr const char* kFileProgress = "file_progress";
inline constexpr const char* kFileCompleted = "file_completed";
inline constexpr const char* kFileFailed = "file_failed";
inline constexpr const char* kRetry = "retry";
inline constexpr const char* kSessionScanning = "session_scanning";
inline constexpr const char* kSessionScanComplete = "session_scan_complete";
inline constexpr const char* kTextReceived = "text_received";
inline constexpr const char* kExtractProgress = "extract_progress";
}  // namespace events

// One transfer event; ToJson writes the keys in their declared order.
struct Event {
  std::string type, direction, sessionId, filePath, finalPath, peerIp, peerDeviceId, peerDeviceName,
      intent;
  int64_t sentBytes = 0, totalBytes = 0;
  int64_t fileCount = 0, dirCount = 0, attempt = 0;
  std::string message;
  int64_t occurredAt = 0;
  common::Json ToJson() const;
};

using EventQueue = common::BoundedQueue<Event>;

// One subscriber's queue. The queue stays readable after the bus is gone;
// unsubscribe closes it (takers drain what is left, then see the end).
struct Subscription {
  uint64_t id = 0;
  std::shared_ptr<EventQueue> events;  // ends (closed) after unsubscribe
  std::function<void()> unsubscribe;   // idempotent; safe after the bus is gone
};

// Publishes on the bus as the engine's own events are ("occurredAt" is
// stamped). Safe from any thread; does nothing once the bus is gone.
using EventSink = std::function<void(Event)>;

}  // namespace drovel::transfer
