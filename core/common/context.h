// Cancellation contexts: a token with an optional deadline and a parent.
//
// Cancelling a context cancels every context derived from it. Blocking
// operations take a Context and return promptly when it ends: they either
// wait on it (Wait), poll it (Done), or register a callback (OnCancel) that
// unblocks them, e.g. by closing a socket. A context whose deadline passes
// ends with a timeout error, not "cancelled".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/error.h"

namespace drovel::common {

using Clock = std::chrono::steady_clock;

class Context;

// Cancels the context it came from; safe to call many times and from any
// thread. Copies cancel the same context.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  struct State;
  explicit CancelFunc(std::shared_ptr<void> state) : state_(std::move(state)) {}
  std::shared_ptr<void> state_;
};

// Unregisters an OnCancel callback when destroyed or reset. After Reset()
// returns the callback is not running and will not run.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept { *this = std::move(other); }
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  std::shared_ptr<void> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never cancelled, no deadline.
  Context();
  static Context Background() { return Context(); }

  // A child that ends when `cancel` is called or the parent ends.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends at `deadline` (the earlier of it and the
  // parent's), with ErrorKind::kTimeout.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why it ended: "context canceled" (kCancelled) or "context deadline
  // exceeded" (kTimeout); the empty error while it runs.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps up to `d`; returns true when the context ended first.
  bool Wait(Clock::duration d) const;
  // Sleeps until the context ends.
  void WaitDone() const;

  // Calls `fn` once when the context ends (at once, on this thread, when it
  // has already ended). `fn` runs on the cancelling thread and must not block.
  CancelRegistration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace drovel::common
