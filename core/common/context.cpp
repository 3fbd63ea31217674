#include "common/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace drovel::common {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback being run by Cancel, so Reset can wait for it.
  uint64_t runningId = 0;
  std::thread::id runningThread;
  std::condition_variable runningCv;
  // Keeps the parent's registration for this child alive.
  CancelRegistration parentReg;

  void Cancel(const Error& why) {
    std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = why;
      for (auto& [id, fn] : callbacks) cbs.emplace_back(id, std::move(fn));
      callbacks.clear();
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) {
      {
        std::lock_guard lock(mu);
        runningId = id;
        runningThread = std::this_thread::get_id();
      }
      fn();
      {
        std::lock_guard lock(mu);
        runningId = 0;
      }
      runningCv.notify_all();
    }
  }
};

namespace {

const Error& CanceledError() {
  static const Error e("context canceled", ErrorKind::kCancelled);
  return e;
}
const Error& DeadlineError() {
  static const Error e("context deadline exceeded", ErrorKind::kTimeout);
  return e;
}

// One thread for all deadlines: it ends each context whose deadline passed so
// that waiters and OnCancel callbacks see it without polling.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  void Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      heap_.push(Item{when, std::move(s)});
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Item& o) const { return when > o.when; }
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto when = heap_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto item = heap_.top();
      heap_.pop();
      lock.unlock();
      if (auto s = item.state.lock()) s->Cancel(DeadlineError());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap_;
  bool started_ = false;
};

void CancelState(const std::shared_ptr<void>& p) {
  if (p) static_cast<Context::State*>(p.get())->Cancel(CanceledError());
}

}  // namespace

void CancelFunc::operator()() const { CancelState(state_); }

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (!state_) return;
  auto* s = static_cast<Context::State*>(state_.get());
  {
    std::unique_lock lock(s->mu);
    s->callbacks.erase(id_);
    // A callback running on another thread finishes before we return.
    s->runningCv.wait(lock, [&] { return s->runningId != id_ || s->runningThread == std::this_thread::get_id(); });
  }
  state_.reset();
  id_ = 0;
}

Context::Context() : state_(std::make_shared<State>()) {}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(parent.state_->mu);
    child->deadline = parent.state_->deadline;
  }
  Context c(child);
  std::weak_ptr<State> weak = child;
  child->parentReg = parent.OnCancel([weak, parent_state = std::weak_ptr<State>(parent.state_)] {
    auto k = weak.lock();
    auto p = parent_state.lock();
    if (k) k->Cancel(p ? p->err : CanceledError());
  });
  return {c, CancelFunc(child)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent,
                                                     Clock::time_point deadline) {
  auto [c, cancel] = WithCancel(parent);
  bool add = false;
  {
    std::lock_guard lock(c.state_->mu);
    if (!c.state_->deadline || deadline < *c.state_->deadline) {
      c.state_->deadline = deadline;
      add = true;
    }
  }
  if (add) {
    if (Clock::now() >= deadline) {
      c.state_->Cancel(DeadlineError());
    } else {
      DeadlineTimer::Get().Add(deadline, c.state_);
    }
  }
  return {c, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  if (state_->done) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (state_->done) return state_->err;
  if (state_->deadline && Clock::now() >= *state_->deadline) return DeadlineError();
  return Error();
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::Wait(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  auto until = Clock::now() + d;
  if (state_->deadline && *state_->deadline < until) {
    state_->cv.wait_until(lock, *state_->deadline, [&] { return state_->done; });
    return true;
  }
  return state_->cv.wait_until(lock, until, [&] { return state_->done; });
}

void Context::WaitDone() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      const uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      reg.state_ = state_;
      reg.id_ = id;
      return reg;
    }
  }
  fn();
  return reg;
}

}  // namespace drovel::common
