// A bounded queue that its producer closes. Offers can be made without
// waiting (the event bus never blocks a publisher) or with a cancellable
// wait; takers see the end once the queue is closed and drained.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "common/context.h"
#include "common/sync.h"

namespace drovel::common {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds `item` when there is room; false when full or closed.
  bool TryPut(T item) {
    {
      MutexLock lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    notEmpty_.NotifyOne();
    return true;
  }

  // Waits for room; false when the queue was closed or `ctx` ended first.
  bool Put(T item, const Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      MutexLock lock(mu_);
      notFull_.NotifyAll();
    });
    {
      MutexLock lock(mu_);
      while (!closed_ && items_.size() >= capacity_ && !ctx.Done()) notFull_.Wait(mu_);
      if (closed_ || ctx.Done()) return false;
      items_.push_back(std::move(item));
    }
    notEmpty_.NotifyOne();
    return true;
  }

  // Waits for an item; nullopt when the queue is closed and empty.
  std::optional<T> Take() {
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      while (!closed_ && items_.empty()) notEmpty_.Wait(mu_);
      item = popLocked();
    }
    return tookOne(std::move(item));
  }

  // Waits for an item until `ctx` ends; nullopt when closed and empty or
  // when the context ended.
  std::optional<T> Take(const Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      MutexLock lock(mu_);
      notEmpty_.NotifyAll();
    });
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      while (!closed_ && items_.empty() && !ctx.Done()) notEmpty_.Wait(mu_);
      item = popLocked();
    }
    return tookOne(std::move(item));
  }

  // Waits at most `d` for an item.
  template <class Rep, class Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> d) {
    const auto until = std::chrono::steady_clock::now() + d;
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      while (!closed_ && items_.empty() && notEmpty_.WaitUntil(mu_, until)) {
      }
      item = popLocked();
    }
    return tookOne(std::move(item));
  }

  std::optional<T> TryTake() {
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      item = popLocked();
    }
    return tookOne(std::move(item));
  }

  // No more items are accepted; takers drain what is left, then see the end.
  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    notEmpty_.NotifyAll();
    notFull_.NotifyAll();
  }

  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> popLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  // A taken item made room for a waiting producer.
  std::optional<T> tookOne(std::optional<T> item) {
    if (item) notFull_.NotifyOne();
    return item;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar notEmpty_;
  CondVar notFull_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace drovel::common
