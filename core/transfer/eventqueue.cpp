// A subscriber's event queue (events.h): progress may be dropped, the end
// of a file or a session never is, and a burst wakes the reader once.
#include <algorithm>
#include <thread>

#include "transfer/events.h"

namespace drovel::transfer {

bool IsDroppable(std::string_view type) {
  // Each kept type comes at most once per file, session or text, so what a
  // slow reader keeps grows with the work done, never with the progress
  // reported about it.
  for (const char* kept : {events::kSessionStarted, events::kSessionAwaitingConfirm, events::kSessionScanComplete,
                           events::kSessionCompleted, events::kSessionFailed, events::kFileCompleted,
                           events::kFileFailed, events::kTextReceived}) {
    if (type == kept) return false;
  }
  return true;
}

EventQueue::EventQueue(size_t capacity, std::chrono::milliseconds linger, size_t max_waiting)
    : capacity_(capacity == 0 ? 1 : capacity), linger_(linger), maxWaiting_(std::max(max_waiting, capacity_)) {}

bool EventQueue::TryPut(Item item) {
  if (!item) return false;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (IsDroppable(item->type)) {
      if (items_.size() >= capacity_) return false;
    } else if (items_.size() >= maxWaiting_) {
      overflowed_ = true;
      closed_ = true;
      wake = sleepers_ > 0;
      if (wake) cv_.notify_all();
      return false;
    }
    items_.push_back(std::move(item));
    wake = sleepers_ > 0;
  }
  // Only a reader asleep in a take needs the system call; one that lingers
  // or is busy finds the event when it comes back.
  if (wake) cv_.notify_one();
  return true;
}

void EventQueue::waitLocked(std::unique_lock<std::mutex>& lock, const common::Context* ctx,
                            std::optional<common::Clock::time_point> until) {
  if (!items_.empty() || closed_) return;
  if (ctx != nullptr && ctx->Done()) return;
  common::CancelRegistration reg;
  if (ctx != nullptr) {
    lock.unlock();
    reg = ctx->OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    lock.lock();
  }
  ++sleepers_;
  auto ready = [&] { return !items_.empty() || closed_ || (ctx != nullptr && ctx->Done()); };
  if (until) {
    cv_.wait_until(lock, *until, ready);
  } else {
    cv_.wait(lock, ready);
  }
  --sleepers_;
  const bool got = !items_.empty() && !closed_;
  lock.unlock();
  reg.Reset();  // never under mu_: the callback takes it
  // Woken by the first event of what is likely a burst: let the rest
  // arrive before taking, so the burst costs this one wake-up.
  if (got && linger_.count() > 0) {
    auto nap = std::chrono::steady_clock::duration(linger_);
    if (until) nap = std::min(nap, std::max(common::Clock::duration::zero(), *until - common::Clock::now()));
    if (nap > common::Clock::duration::zero()) std::this_thread::sleep_for(nap);
  }
  lock.lock();
}

std::optional<Event> EventQueue::popLocked() {
  if (items_.empty()) return std::nullopt;
  Event e = *items_.front();
  items_.pop_front();
  return e;
}

std::optional<Event> EventQueue::Take() {
  std::unique_lock lock(mu_);
  while (items_.empty() && !closed_) waitLocked(lock, nullptr, std::nullopt);
  return popLocked();
}

std::optional<Event> EventQueue::Take(const common::Context& ctx) {
  std::unique_lock lock(mu_);
  while (items_.empty() && !closed_ && !ctx.Done()) waitLocked(lock, &ctx, std::nullopt);
  return popLocked();
}

std::optional<Event> EventQueue::TakeFor(common::Clock::duration d) {
  const auto until = common::Clock::now() + d;
  std::unique_lock lock(mu_);
  while (items_.empty() && !closed_ && common::Clock::now() < until) waitLocked(lock, nullptr, until);
  return popLocked();
}

std::optional<Event> EventQueue::TryTake() {
  std::lock_guard lock(mu_);
  return popLocked();
}

bool EventQueue::TakeBatch(std::vector<Item>& out, size_t max, const common::Context& ctx,
                           std::optional<common::Clock::time_point> until) {
  std::unique_lock lock(mu_);
  while (items_.empty() && !closed_ && !ctx.Done() && (!until || common::Clock::now() < *until)) {
    waitLocked(lock, &ctx, until);
  }
  if (items_.empty()) return !closed_;
  for (size_t n = 0; n < max && !items_.empty(); ++n) {
    out.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  return true;
}

void EventQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool EventQueue::Overflowed() const {
  std::lock_guard lock(mu_);
  return overflowed_;
}

size_t EventQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace drovel::transfer
