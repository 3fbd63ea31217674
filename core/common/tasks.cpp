#include "common/tasks.h"

#include <thread>

namespace drovel::common {

TaskGroup::TaskGroup(size_t cap) : cap_(cap), shared_(std::make_shared<Shared>()) {}

// Threads hold the shared counter, not the group, so a group destroyed
// after a bounded Wait never leaves a task writing to freed memory.
TaskGroup::~TaskGroup() { Close(); }

bool TaskGroup::Go(std::function<void()> fn) {
  Shared& s = *shared_;
  {
    MutexLock lock(s.mu);
    if (s.closed || (cap_ != 0 && s.running >= cap_)) return false;
    ++s.running;
  }
  try {
    std::thread([shared = shared_, fn = std::move(fn)] {
      fn();
      Shared& s = *shared;
      {
        MutexLock lock(s.mu);
        --s.running;
      }
      s.cv.NotifyAll();
    }).detach();
  } catch (...) {
    MutexLock lock(s.mu);
    --s.running;
    return false;
  }
  return true;
}

void TaskGroup::Close() {
  Shared& s = *shared_;
  MutexLock lock(s.mu);
  s.closed = true;
}

bool TaskGroup::Wait(std::chrono::steady_clock::duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  Shared& s = *shared_;
  MutexLock lock(s.mu);
  while (s.running != 0 && s.cv.WaitUntil(s.mu, until)) {
  }
  return s.running == 0;
}

size_t TaskGroup::Running() const {
  Shared& s = *shared_;
  MutexLock lock(s.mu);
  return s.running;
}

}  // namespace drovel::common
