/*
 * Carries transfer events from one subscription to many stream clients. The hub's thread takes a
 * batch, notes receive sessions, encodes each event once and puts the shared lines into the
 * clients' queues; connection tasks take them with Next and report their writes through
 * WriteBegins, WriteProgressed and WriteEnded, which drive the byte budget. A client's mu_ may be
 * taken while clientsMu_ is held, so nothing that holds mu_ may take clientsMu_.
 */
#include "daemonhost/eventhub.h"

#include <algorithm>

#include "common/env.h"
#include "common/json.h"
#include "common/times.h"

namespace drovel::daemonhost {

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------- EventClient

EventClient::EventClient(size_t capacity, size_t max_waiting, std::chrono::milliseconds linger, Budget budget)
    : capacity_(capacity == 0 ? 1 : capacity),
      maxWaiting_(std::max(max_waiting, capacity_)),
      linger_(linger),
      budget_(budget),
      lastActive_(Clock::now()) {}

// Zeroing inFlight_ along with bytes_ keeps a later WriteEnded from subtracting bytes that are no
// longer counted. The caller notifies cv_ after releasing the lock, so that a sleeping reader sees
// the end.
void EventClient::dropLocked() {
  overflowed_ = true;
  closed_ = true;
  items_.clear();
  bytes_ = 0;
  inFlight_ = 0;
  overSince_.reset();
}

void EventClient::checkBudgetLocked(Clock::time_point now) {
  if (bytes_ <= budget_.bytes) {
    overSince_.reset();
    return;
  }
  // The first moment over budget is kept until the count falls back, so further messages do not
  // restart the grace period.
  if (!overSince_) overSince_ = now;
  // Past twice the budget a client whose last write has not gone through
  // for half a second gets no more grace: a flood cannot fill a stalled
  // client for long, while one that reads drains what a burst brought.
  constexpr auto kStalled = std::chrono::milliseconds(500);
  const bool stalled = writingSince_ && now - *writingSince_ >= kStalled;
  // With the default budget, 5 MiB waiting ends the client after more than 5 s, while 9 MiB ends
  // it at once if its write has been stuck for 500 ms.
  if (now - *overSince_ > budget_.grace || (bytes_ > budget_.bytes * 2 && stalled)) dropLocked();
}

void EventClient::putBatch(const std::vector<Entry>& batch) {
  bool wake = false;
  {
    common::MutexLock lock(mu_);
    if (closed_) return;
    for (const Entry& e : batch) {
      const size_t size = e.msg->size();
      if (e.droppable) {
        // Skipping one progress message does not end the loop: a later message in the batch that
        // must not be lost still gets in, whatever the byte count.
        if (items_.size() >= capacity_ || bytes_ + size > budget_.bytes) continue;
      } else if (items_.size() >= maxWaiting_) {
        dropLocked();
        break;
      }
      items_.push_back(e);
      bytes_ += size;
    }
    if (!closed_) checkBudgetLocked(Clock::now());
    // Without a sleeper no notification is needed, because Next looks at the queue under the lock
    // before it waits. A lingering reader no longer counts as a sleeper, so a burst does not wake
    // it again.
    wake = sleepers_ > 0 || closed_;
  }
  if (wake) cv_.NotifyAll();
}

bool EventClient::Next(std::vector<Message>& out, size_t max_bytes, Clock::time_point until) {
  common::UniqueLock lock(mu_);
  // Only a reader that had to wait lingers; one that finds messages ready takes them immediately.
  if (items_.empty() && !closed_) {
    ++sleepers_;
    while (items_.empty() && !closed_) {
      if (!cv_.WaitUntil(mu_, until)) break;
    }
    --sleepers_;
    if (!items_.empty() && !closed_ && linger_.count() > 0) {
      // Let the rest of a burst arrive: one write carries it.
      lock.Unlock();
      std::this_thread::sleep_for(std::min<Clock::duration>(linger_, std::max(Clock::duration::zero(), until - Clock::now())));
      lock.Lock();
    }
  }
  // True with nothing added to `out` means that the deadline passed on an open client.
  if (items_.empty()) return !closed_;
  // What is taken still counts until its write has gone through: a
  // stalled write holds it as much as the queue did.
  bytes_ -= inFlight_;
  // Settles an earlier take that no WriteEnded reported; after WriteEnded this is already 0.
  inFlight_ = 0;
  // An empty `out` admits a first message larger than max_bytes, which would otherwise block the
  // queue for good. With max_bytes 100 and messages of 60, 30 and 20 bytes, the first two are
  // taken, since the third would make 110.
  while (!items_.empty() && (out.empty() || inFlight_ + items_.front().msg->size() <= max_bytes)) {
    inFlight_ += items_.front().msg->size();
    out.push_back(std::move(items_.front().msg));
    items_.pop_front();
  }
  return true;
}

void EventClient::Close() {
  {
    common::MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.NotifyAll();
}

bool EventClient::Abandoned() {
  bool dropped = false;
  {
    common::MutexLock lock(mu_);
    // Checking here catches a stalled client even when no new event arrives to trigger the check
    // in putBatch.
    if (!closed_) checkBudgetLocked(Clock::now());
    dropped = overflowed_;
  }
  if (dropped) cv_.NotifyAll();
  return dropped;
}

void EventClient::WriteBegins() {
  common::MutexLock lock(mu_);
  writingSince_ = Clock::now();
}

void EventClient::WriteEnded() {
  common::MutexLock lock(mu_);
  writingSince_.reset();
  lastActive_ = Clock::now();
  bytes_ -= inFlight_;
  inFlight_ = 0;
  if (bytes_ <= budget_.bytes) overSince_.reset();
}

void EventClient::WriteProgressed(size_t bytes) {
  common::MutexLock lock(mu_);
  // The cap prevents an underflow when the write reports more than the messages held, or when
  // dropLocked has already zeroed the count.
  const size_t done = std::min(bytes, inFlight_);
  inFlight_ -= done;
  bytes_ -= done;
  lastActive_ = Clock::now();
  if (writingSince_) writingSince_ = lastActive_;
  if (bytes_ <= budget_.bytes) overSince_.reset();
}

EventClient::Clock::time_point EventClient::lastActive() const {
  common::MutexLock lock(mu_);
  return lastActive_;
}

bool EventClient::Overflowed() const {
  common::MutexLock lock(mu_);
  return overflowed_;
}

size_t EventClient::Waiting() const {
  common::MutexLock lock(mu_);
  return items_.size();
}

size_t EventClient::WaitingBytes() const {
  common::MutexLock lock(mu_);
  return bytes_;
}

// ---------------------------------------------------------------- EventHub

EventHub::EventHub(std::function<transfer::Subscription()> subscribe, Limits limits)
    : limits_(limits), subscribe_(std::move(subscribe)), sub_(subscribe_()) {
  // The context must exist before the thread starts, because run reads it.
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  if (sub_.events) {
    thread_ = std::thread([this] { run(); });
  } else {
    // Without an event queue there is nothing to read, so Join hands out clients that are already
    // closed.
    ended_ = true;
  }
}

EventHub::~EventHub() { Stop(); }

void EventHub::Stop() {
  common::MutexLock lock(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  // Cancelling before sub_ is copied matters: run checks the context under subMu_ before it
  // subscribes again, so either the copy below is the newest subscription or no new one is made.
  cancel_();
  transfer::Subscription sub;
  {
    common::MutexLock l(subMu_);
    sub = sub_;
  }
  if (sub.unsubscribe) sub.unsubscribe();
  if (thread_.joinable()) thread_.join();
  common::MutexLock l(clientsMu_);
  ended_ = true;
  for (auto& c : clients_) c->Close();
  clients_.clear();
}

std::shared_ptr<EventClient> EventHub::Join() {
  auto c = std::make_shared<EventClient>(limits_.clientQueue, limits_.clientMaxWaiting, limits_.clientLinger,
                                         limits_.clientBudget);
  std::shared_ptr<EventClient> idlest;
  {
    common::MutexLock lock(clientsMu_);
    if (ended_) {
      c->Close();
      return c;
    }
    // A maxClients of 0 lifts the cap.
    if (limits_.maxClients > 0 && clients_.size() >= limits_.maxClients) {
      auto it = std::min_element(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) {
        return a->lastActive() < b->lastActive();
      });
      idlest = *it;
      clients_.erase(it);
    }
    clients_.push_back(c);
  }
  if (idlest) {
    {
      // Dropping instead of closing sets overflowed_, so Abandoned tells a writer in progress to
      // give up.
      common::MutexLock lock(idlest->mu_);
      idlest->dropLocked();
    }
    idlest->cv_.NotifyAll();
  }
  return c;
}

size_t EventHub::Clients() const {
  common::MutexLock lock(clientsMu_);
  return clients_.size();
}

void EventHub::Leave(const std::shared_ptr<EventClient>& c) {
  {
    common::MutexLock lock(clientsMu_);
    // A client that the hub has already removed is simply not found, and closing it again changes
    // nothing.
    clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
  }
  c->Close();
}

void EventHub::run() {
  std::vector<transfer::EventQueue::Item> batch;
  std::vector<EventClient::Entry> encoded;
  std::vector<std::shared_ptr<EventClient>> targets;
  std::shared_ptr<transfer::EventQueue> q;
  {
    common::MutexLock l(subMu_);
    q = sub_.events;
  }
  for (;;) {
    batch.clear();
    if (!q->TakeBatch(batch, 4096, ctx_)) {
      // TakeBatch also fails on cancellation or a finished queue; only an overflow without
      // cancellation leads to a new subscription.
      if (ctx_.Done() || !q->Overflowed()) break;
      // Every client has lost track along with the hub: end their streams
      // so that they start again from a snapshot, and subscribe afresh.
      {
        common::MutexLock lock(clientsMu_);
        for (auto& c : clients_) c->Close();
        clients_.clear();
      }
      transfer::Subscription old;
      {
        common::MutexLock l(subMu_);
        if (ctx_.Done()) break;
        old = sub_;
        sub_ = subscribe_();
        q = sub_.events;
      }
      if (old.unsubscribe) old.unsubscribe();
      if (!q) break;
      continue;
    }
    if (ctx_.Done()) break;
    if (batch.empty()) continue;
    encoded.clear();
    for (const auto& ev : batch) {
      // Noted before the clients get the event, so a client that has seen it finds it reflected in
      // ReceiveSessions.
      noteReceive(*ev);
      // {"event":{...},"type":"transfer_event"}, written without building
      // a document: one allocation per event, whatever the clients.
      auto line = std::make_shared<std::string>();
      line->reserve(256 + ev->filePath.size() + ev->finalPath.size() + ev->message.size());
      *line += "data: {\"event\":";
      ev->AppendJson(*line);
      *line += ",\"type\":\"transfer_event\"}\n\n";
      encoded.push_back(EventClient::Entry{std::move(line), transfer::IsDroppable(ev->type)});
    }
    {
      common::MutexLock lock(clientsMu_);
      // Working on a copy keeps Join and Leave from waiting for the whole fan-out. A client that
      // leaves meanwhile is closed, and putBatch ignores it.
      targets = clients_;
    }
    for (auto& c : targets) c->putBatch(encoded);
    // Releases the references, so that departed clients are not kept alive while the hub waits for
    // events.
    targets.clear();
  }
  // The bus is gone (or the host stops): so is every stream.
  common::MutexLock lock(clientsMu_);
  ended_ = true;
  for (auto& c : clients_) c->Close();
  clients_.clear();
}

void EventHub::noteReceive(const transfer::Event& e) {
  if (e.direction != "receive" || e.sessionId.empty()) return;
  namespace ev = transfer::events;
  const bool started = e.type == ev::kSessionStarted;
  const bool completed = e.type == ev::kSessionCompleted;
  const bool failed = e.type == ev::kSessionFailed;
  const common::Time at = common::Time::FromUnixMilli(e.occurredAt).Local();
  common::MutexLock lock(receiveMu_);
  auto it = receives_.find(e.sessionId);
  // Any receive event opens the entry, so a session whose start was missed is still listed.
  if (it == receives_.end()) {
    Receive r;
    r.s.sessionId = e.sessionId;
    r.s.state = std::string(session::StateText(session::State::kTransferring));
    r.s.createdAt = at;
    r.s.updatedAt = at;
    it = receives_.emplace(e.sessionId, std::move(r)).first;
  }
  Receive& r = it->second;
  if (!e.peerDeviceId.empty()) r.s.remoteDeviceId = e.peerDeviceId;
  if (!e.peerIp.empty()) r.s.remoteIp = e.peerIp;
  // Other events only fill in the peer's details; state and updatedAt stay as they are.
  if (!started && !completed && !failed) return;
  session::State st = session::State::kTransferring;
  if (completed) {
    st = session::State::kCompleted;
  } else if (failed) {
    // A failure whose message contains "cancel" in any letter case, such as "Cancelled by peer",
    // is listed as cancelled.
    st = common::ToLowerAscii(e.message).find("cancel") != std::string::npos ? session::State::kCancelled
                                                                              : session::State::kFailed;
  }
  r.s.state = std::string(session::StateText(st));
  r.s.updatedAt = at;
  // A new start under an ended id makes the session running again, which exempts it from pruning.
  r.ended = completed || failed;
  if (r.ended) {
    r.endedAt = Clock::now();
    // Pruning may erase this very entry, so `r` must not be used afterwards.
    pruneLocked(r.endedAt);
  }
}

void EventHub::pruneLocked(Clock::time_point now) {
  std::vector<std::pair<Clock::time_point, std::string>> ended;
  for (auto it = receives_.begin(); it != receives_.end();) {
    if (it->second.ended && now - it->second.endedAt > limits_.receiveSessionTtl) {
      it = receives_.erase(it);
      continue;
    }
    if (it->second.ended) ended.emplace_back(it->second.endedAt, it->first);
    ++it;
  }
  if (ended.size() <= limits_.receiveSessionsKept) return;
  std::sort(ended.begin(), ended.end());
  // Removes the oldest first: with 258 ended and 256 kept, only indexes 0 and 1 go. Running
  // sessions are never in this list.
  for (size_t i = 0; i + limits_.receiveSessionsKept < ended.size(); ++i) receives_.erase(ended[i].second);
}

std::vector<session::Session> EventHub::ReceiveSessions() const {
  std::vector<session::Session> out;
  {
    common::MutexLock lock(receiveMu_);
    const auto now = Clock::now();
    for (const auto& [id, r] : receives_) {
      // Pruning happens only when a session ends, so expired entries may still be in the map and
      // are skipped here.
      if (r.ended && now - r.endedAt > limits_.receiveSessionTtl) continue;
      out.push_back(r.s);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const session::Session& a, const session::Session& b) { return b.createdAt.Before(a.createdAt); });
  return out;
}

}  // namespace drovel::daemonhost
