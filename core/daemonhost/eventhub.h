// The event stream's fan-out: one subscription to the transfer events for
// every `/events` client, one encoding of each event for all of them, and
// the receive sessions that the state snapshot lists.
//
// Why one hub and not a subscription per client: each event would be
// copied, encoded and woken for once per client on the publishing transfer
// task's bus; here the transfer task puts it into one queue, the hub's task
// encodes it once and hands the same bytes to every client, and a client's
// task wakes once per batch and writes the batch in one go. A slow client
// only fills its own queue: progress is dropped for it past its capacity,
// the events that end a file or a session never are. What waits for a
// client is also counted in bytes (a received text is up to 1 MiB, six
// times that once escaped): a client whose waiting messages stay over its
// byte budget for longer than a few seconds, or pass twice the budget while
// a write to it has waited half a second, is ended and its queue freed; it
// reconnects and starts again from a snapshot. The number of clients is capped too: a new one ends the client
// that has taken nothing for the longest.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/sync.h"
#include "session/store.h"
#include "transfer/events.h"

namespace drovel::daemonhost {

// What may wait for one `/events` client, in bytes.
struct EventBudget {
  size_t bytes = size_t{4} << 20;         // waiting bytes past which the client is on notice
  std::chrono::milliseconds grace{5000};  // how long it may stay past them
};

// One `/events` client's queue of encoded messages. Filled by the hub's
// task, drained by the client's connection task.
class EventClient {
 public:
  using Message = std::shared_ptr<const std::string>;
  using Budget = EventBudget;
  EventClient(size_t capacity, size_t max_waiting, std::chrono::milliseconds linger, Budget budget = {});

  // Waits until messages wait, the client is closed, or `until` passes;
  // then moves waiting messages to `out`: one at least, more while they
  // come to at most `max_bytes`. The messages are shared with the other
  // clients, never copied. False once the client is closed and nothing
  // waits.
  bool Next(std::vector<Message>& out, size_t max_bytes, std::chrono::steady_clock::time_point until);
  // Ends the client: Next drains what waits, then returns false.
  void Close();
  // Whether the client was ended for falling behind (or for a newer
  // client): what waited is gone, and a write to it should give up now.
  // Also ends a client that has stayed over its byte budget too long.
  bool Abandoned();
  // A write to the client's connection begins, and ends (it took the
  // bytes: the client is not idle).
  void WriteBegins();
  void WriteEnded();
  // A part of a long write went through: what it carried no longer
  // counts, and the write is watched afresh from here.
  void WriteProgressed(size_t bytes);
  bool Overflowed() const;
  size_t Waiting() const;
  size_t WaitingBytes() const;

 private:
  friend class EventHub;
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Message msg;
    bool droppable;
  };
  // Adds a batch under one lock and wakes the reader at most once.
  void putBatch(const std::vector<Entry>& batch);
  // Ends the client at once and drops what waits (under mu_).
  void dropLocked() REQUIRES(mu_);
  // Ends the client when it has been over budget too long (under mu_).
  void checkBudgetLocked(Clock::time_point now) REQUIRES(mu_);
  Clock::time_point lastActive() const;

  const size_t capacity_, maxWaiting_;
  const std::chrono::milliseconds linger_;
  const Budget budget_;
  mutable common::Mutex mu_;
  common::CondVar cv_;
  std::deque<Entry> items_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;     // waiting, and taken by a write that has not gone through
  size_t inFlight_ GUARDED_BY(mu_) = 0;  // of which taken
  std::optional<Clock::time_point> overSince_ GUARDED_BY(mu_);
  Clock::time_point lastActive_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> writingSince_ GUARDED_BY(mu_);
  int sleepers_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool overflowed_ GUARDED_BY(mu_) = false;
};

class EventHub {
 public:
  struct Limits {
    // Progress messages a client may have waiting. A client that keeps up
    // still gathers a linger's worth between writes (a receive of small
    // files makes thousands of events a second), so this is far above
    // one linger's worth; the messages are shared, a waiting one costs a
    // pointer.
    size_t clientQueue = 2048;
    size_t clientMaxWaiting = size_t{1} << 16;  // all messages waiting, past which a client is ended
    EventClient::Budget clientBudget;
    std::chrono::milliseconds clientLinger{40};
    // Streams at once; a new one ends the one idle the longest. Far above
    // the one stream of the user interface, far below the server's
    // connection slots.
    size_t maxClients = 64;
    size_t receiveSessionsKept = 256;          // ended receive sessions listed at most
    std::chrono::minutes receiveSessionTtl{30};  // how long an ended one stays listed
  };

  // Subscribes with `subscribe` and reads on a task of its own until Stop
  // or until the subscription ends. Should the hub ever fall so far behind
  // that its own queue overflows, every client's stream is ended (each
  // reconnects and starts again from a snapshot) and the hub subscribes
  // afresh.
  EventHub(std::function<transfer::Subscription()> subscribe, Limits limits);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Unsubscribes, ends the task and closes every client; safe twice.
  void Stop();

  // A new client: it gets every event put after this call. With
  // maxClients running, the one that took a write longest ago is ended.
  std::shared_ptr<EventClient> Join();
  size_t Clients() const;
  void Leave(const std::shared_ptr<EventClient>& c);

  // Running and recently ended receive sessions, as the session list shows
  // sessions: "transferring" while running, then "completed", "failed" or
  // "cancelled". Newest first.
  std::vector<session::Session> ReceiveSessions() const;

 private:
  void run();
  void noteReceive(const transfer::Event& e);
  void pruneLocked(std::chrono::steady_clock::time_point now) REQUIRES(receiveMu_);

  const Limits limits_;
  const std::function<transfer::Subscription()> subscribe_;
  common::Mutex subMu_;  // sub_ is replaced after an overflow
  transfer::Subscription sub_ GUARDED_BY(subMu_);
  common::Context ctx_;
  common::CancelFunc cancel_;
  std::thread thread_;
  // Also lets one Stop at a time end the task and the clients.
  common::Mutex stopMu_;
  bool stopped_ GUARDED_BY(stopMu_) = false;

  mutable common::Mutex clientsMu_;
  std::vector<std::shared_ptr<EventClient>> clients_ GUARDED_BY(clientsMu_);
  bool ended_ GUARDED_BY(clientsMu_) = false;

  struct Receive {
    session::Session s;
    bool ended = false;
    std::chrono::steady_clock::time_point endedAt;
  };
  mutable common::Mutex receiveMu_;
  std::map<std::string, Receive> receives_ GUARDED_BY(receiveMu_);
};

}  // namespace drovel::daemonhost
