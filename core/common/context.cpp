#include "common/context.h"

#include <map>
#include <queue>
#include <thread>
#include <vector>

#include "common/sync.h"

namespace drovel::common {

struct Context::State : std::enable_shared_from_this<Context::State> {
  Mutex mu;
  CondVar cv;  // done
  bool done GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);
  std::optional<Clock::time_point> deadline GUARDED_BY(mu);
  uint64_t nextId GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  // The callback being run by Cancel, so Reset can wait for it.
  uint64_t runningId GUARDED_BY(mu) = 0;
  std::thread::id runningThread GUARDED_BY(mu);
  CondVar runningCv;  // the running callback returned
  // Keeps the parent's registration for this child alive.
  CancelRegistration parentReg;

  void Cancel(const Error& why) {
    {
      MutexLock lock(mu);
      if (done) return;
      done = true;
      err = why;
    }
    cv.NotifyAll();
    // Each callback leaves the table only as it starts to run, so Reset
    // either removes it first or sees it running and waits: a callback
    // taken out early could otherwise run after its owner reset the
    // registration and freed what the callback touches.
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock lock(mu);
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        runningId = it->first;
        runningThread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      fn = nullptr;  // its captures go before Reset may return
      {
        MutexLock lock(mu);
        runningId = 0;
      }
      runningCv.NotifyAll();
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
      MutexLock lock(mu_);
      heap_.push(Item{when, std::move(s)});
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.NotifyOne();
  }

 private:
  struct Item {
    Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Item& o) const { return when > o.when; }
  };

  void Run() {
    UniqueLock lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      const auto when = heap_.top().when;
      if (Clock::now() < when) {
        cv_.WaitUntil(mu_, when);
        continue;
      }
      auto item = heap_.top();
      heap_.pop();
      lock.Unlock();
      if (auto s = item.state.lock()) s->Cancel(DeadlineError());
      lock.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;  // an earlier deadline, or the first one
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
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
  auto& s = *static_cast<Context::State*>(state_.get());
  {
    MutexLock lock(s.mu);
    s.callbacks.erase(id_);
    // A callback running on another thread finishes before we return.
    while (s.runningId == id_ && s.runningThread != std::this_thread::get_id()) s.runningCv.Wait(s.mu);
  }
  state_.reset();
  id_ = 0;
}

Context::Context() : state_(std::make_shared<State>()) {}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  std::optional<Clock::time_point> deadline;
  {
    State& p = *parent.state_;
    MutexLock lock(p.mu);
    deadline = p.deadline;
  }
  {
    MutexLock lock(child->mu);  // nobody else has it yet
    child->deadline = deadline;
  }
  Context c(child);
  std::weak_ptr<State> weak = child;
  child->parentReg = parent.OnCancel([weak, parent_state = std::weak_ptr<State>(parent.state_)] {
    auto k = weak.lock();
    if (!k) return;
    Error why = CanceledError();
    if (auto p = parent_state.lock()) {
      MutexLock lock(p->mu);
      why = p->err;
    }
    k->Cancel(why);
  });
  return {c, CancelFunc(child)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent,
                                                     Clock::time_point deadline) {
  auto [c, cancel] = WithCancel(parent);
  bool add = false;
  {
    State& s = *c.state_;
    MutexLock lock(s.mu);
    if (!s.deadline || deadline < *s.deadline) {
      s.deadline = deadline;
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
  State& s = *state_;
  MutexLock lock(s.mu);
  if (s.done) return true;
  return s.deadline && Clock::now() >= *s.deadline;
}

Error Context::Err() const {
  State& s = *state_;
  MutexLock lock(s.mu);
  if (s.done) return s.err;
  if (s.deadline && Clock::now() >= *s.deadline) return DeadlineError();
  return Error();
}

std::optional<Clock::time_point> Context::Deadline() const {
  State& s = *state_;
  MutexLock lock(s.mu);
  return s.deadline;
}

bool Context::Wait(Clock::duration d) const {
  State& s = *state_;
  MutexLock lock(s.mu);
  auto until = Clock::now() + d;
  if (s.deadline && *s.deadline < until) {
    const auto deadline = *s.deadline;
    while (!s.done && s.cv.WaitUntil(s.mu, deadline)) {
    }
    return true;
  }
  while (!s.done && s.cv.WaitUntil(s.mu, until)) {
  }
  return s.done;
}

void Context::WaitDone() const {
  State& s = *state_;
  MutexLock lock(s.mu);
  while (!s.done) s.cv.Wait(s.mu);
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  {
    State& s = *state_;
    MutexLock lock(s.mu);
    if (!s.done) {
      const uint64_t id = s.nextId++;
      s.callbacks.emplace(id, std::move(fn));
      reg.state_ = state_;
      reg.id_ = id;
      return reg;
    }
  }
  fn();
  return reg;
}

}  // namespace drovel::common
