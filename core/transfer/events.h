// The transfer event bus: what the engine tells about running sessions.
//
// Events are published without waiting: each subscriber has a bounded
// queue, and a full queue drops a progress event for that subscriber alone
// (EventQueue says which events are never dropped). The
// events of one session are published in order on the task that runs it
// (the sending task, or the task that serves the incoming connection).
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/context.h"
#include "common/sync.h"
#include "common/times.h"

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
  // Appends the bytes EncodeJson(ToJson()) gives, without building the
  // document (the event stream encodes every event this way).
  void AppendJson(std::string& out) const;
};

// Whether a subscriber that falls behind may lose this event: progress
// reports may go (the next one, or the next state snapshot, says more);
// what starts or ends a file or a session (cancellations are failures),
// texts and confirmations may not, so a user interface always learns how a
// session ended.
bool IsDroppable(std::string_view type);

// One subscriber's queue of events.
//
// Bounds: droppable events are refused once `capacity` events wait; the
// others are always taken, up to `maxWaiting` waiting in all, past which
// the queue closes itself as overflowed (a reader that far behind has lost
// track anyway; closing tells it so, where dropping would not). What waits
// is therefore bounded by the capacity plus the files and sessions that
// ended meanwhile, never by progress.
//
// Wake-ups: a put wakes the reader only when it sleeps in a take. A reader
// woken from sleep lingers `linger` before it takes, so a burst of events
// costs one wake-up per linger, not one per event (publishers never wait
// for it). Items are shared: one event put into many queues is one
// allocation.
class EventQueue {
 public:
  using Item = std::shared_ptr<const Event>;
  static constexpr size_t kDefaultMaxWaiting = size_t{1} << 16;
  static constexpr std::chrono::milliseconds kDefaultLinger{5};

  explicit EventQueue(size_t capacity, std::chrono::milliseconds linger = kDefaultLinger,
                      size_t max_waiting = kDefaultMaxWaiting);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Adds the event as the bounds above allow; false when it was dropped or
  // the queue is closed.
  bool TryPut(Item item);
  bool TryPut(Event e) { return TryPut(std::make_shared<const Event>(std::move(e))); }

  // Waits for an event; nullopt once the queue is closed and drained.
  std::optional<Event> Take();
  // The same, also ending (nullopt) when `ctx` ends.
  std::optional<Event> Take(const common::Context& ctx);
  // Waits at most `d`.
  std::optional<Event> TakeFor(common::Clock::duration d);
  std::optional<Event> TryTake();
  // Waits until events wait (or `ctx` ends, or the queue is closed and
  // drained, or `until` passes), then moves up to `max` of them to `out`.
  // Returns false only when the queue is closed and drained.
  bool TakeBatch(std::vector<Item>& out, size_t max, const common::Context& ctx,
                 std::optional<common::Clock::time_point> until = std::nullopt);

  // No more events are taken; readers drain what waits, then see the end.
  void Close();
  bool Closed() const;
  // True when the queue closed itself because too much waited.
  bool Overflowed() const;
  size_t Size() const;
  size_t Capacity() const { return capacity_; }

 private:
  // Waits under `lock` until an item waits, the queue is closed, `ctx` ends
  // or `until` passes; lingers after a real sleep.
  void waitLocked(const common::Context* ctx, std::optional<common::Clock::time_point> until) REQUIRES(mu_);
  std::optional<Event> popLocked() REQUIRES(mu_);

  const size_t capacity_;
  const std::chrono::milliseconds linger_;
  const size_t maxWaiting_;
  mutable common::Mutex mu_;
  common::CondVar cv_;
  std::deque<Item> items_ GUARDED_BY(mu_);
  int sleepers_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool overflowed_ GUARDED_BY(mu_) = false;
};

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
