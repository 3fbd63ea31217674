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
    common::MutexLock lock(mu_);
    if (closed_) return false;
    if (IsDroppable(item->type)) {
      if (items_.size() >= capacity_) return false;
    } else if (items_.size() >= maxWaiting_) {
      overflowed_ = true;
      closed_ = true;
      wake = sleepers_ > 0;
      if (wake) cv_.NotifyAll();
      return false;
    }
    items_.push_back(std::move(item));
    wake = sleepers_ > 0;
  }
  // Only a reader asleep in a take needs the system call; one that lingers
  // or is busy finds the event when it comes back.
  if (wake) cv_.NotifyOne();
  return true;
}

void EventQueue::waitLocked(const common::Context* ctx, std::optional<common::Clock::time_point> until) {
  if (!items_.empty() || closed_) return;
  if (ctx != nullptr && ctx->Done()) return;
  common::CancelRegistration reg;
  if (ctx != nullptr) {
    mu_.unlock();
    reg = ctx->OnCancel([this] {
      common::MutexLock l(mu_);
      cv_.NotifyAll();
    });
    mu_.lock();
  }
  ++sleepers_;
  while (items_.empty() && !closed_ && !(ctx != nullptr && ctx->Done())) {
    if (!until) {
      cv_.Wait(mu_);
    } else if (!cv_.WaitUntil(mu_, *until)) {
      break;
    }
  }
  --sleepers_;
  const bool got = !items_.empty() && !closed_;
  mu_.unlock();
  reg.Reset();  // never under mu_: the callback takes it
  // Woken by the first event of what is likely a burst: let the rest
  // arrive before taking, so the burst costs this one wake-up.
  if (got && linger_.count() > 0) {
    auto nap = std::chrono::steady_clock::duration(linger_);
    if (until) nap = std::min(nap, std::max(common::Clock::duration::zero(), *until - common::Clock::now()));
    if (nap > common::Clock::duration::zero()) std::this_thread::sleep_for(nap);
  }
  mu_.lock();
}

std::optional<Event> EventQueue::popLocked() {
  if (items_.empty()) return std::nullopt;
  Event e = *items_.front();
  items_.pop_front();
  return e;
}

std::optional<Event> EventQueue::Take() {
  common::MutexLock lock(mu_);
  while (items_.empty() && !closed_) waitLocked(nullptr, std::nullopt);
  return popLocked();
}

std::optional<Event> EventQueue::Take(const common::Context& ctx) {
  common::MutexLock lock(mu_);
  while (items_.empty() && !closed_ && !ctx.Done()) waitLocked(&ctx, std::nullopt);
  return popLocked();
}

std::optional<Event> EventQueue::TakeFor(common::Clock::duration d) {
  const auto until = common::Clock::now() + d;
  common::MutexLock lock(mu_);
  while (items_.empty() && !closed_ && common::Clock::now() < until) waitLocked(nullptr, until);
  return popLocked();
}

std::optional<Event> EventQueue::TryTake() {
  common::MutexLock lock(mu_);
  return popLocked();
}

bool EventQueue::TakeBatch(std::vector<Item>& out, size_t max, const common::Context& ctx,
                           std::optional<common::Clock::time_point> until) {
  common::MutexLock lock(mu_);
  while (items_.empty() && !closed_ && !ctx.Done() && (!until || common::Clock::now() < *until)) {
    waitLocked(&ctx, until);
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
    common::MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.NotifyAll();
}

bool EventQueue::Closed() const {
  common::MutexLock lock(mu_);
  return closed_;
}

bool EventQueue::Overflowed() const {
  common::MutexLock lock(mu_);
  return overflowed_;
}

size_t EventQueue::Size() const {
  common::MutexLock lock(mu_);
  return items_.size();
}

}  // namespace drovel::transfer
