// A bounded queue that its producer closes. Offers can be made without
// waiting (the event bus never blocks a publisher) or with a cancellable
// wait; takers see the end once the queue is closed and drained.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "common/context.h"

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
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    notEmpty_.notify_one();
    return true;
  }

  // Waits for room; false when the queue was closed or `ctx` ended first.
  bool Put(T item, const Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      notFull_.notify_all();
    });
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    if (closed_ || ctx.Done()) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Waits for an item; nullopt when the queue is closed and empty.
  std::optional<T> Take() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return PopLocked(lock);
  }

  // Waits for an item until `ctx` ends; nullopt when closed and empty or
  // when the context ended.
  std::optional<T> Take(const Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      notEmpty_.notify_all();
    });
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty() || ctx.Done(); });
    if (items_.empty()) return std::nullopt;
    return PopLocked(lock);
  }

  // Waits at most `d` for an item.
  template <class Rep, class Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    notEmpty_.wait_for(lock, d, [&] { return closed_ || !items_.empty(); });
    return PopLocked(lock);
  }

  std::optional<T> TryTake() {
    std::unique_lock lock(mu_);
    return PopLocked(lock);
  }

  // No more items are accepted; takers drain what is left, then see the end.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace drovel::common
