#include "common/tasks.h"

#include <thread>

namespace drovel::common {

TaskGroup::TaskGroup(size_t cap) : cap_(cap), shared_(std::make_shared<Shared>()) {}

// Threads hold the shared counter, not the group, so a group destroyed
// after a bounded Wait never leaves a task writing to freed memory.
TaskGroup::~TaskGroup() { Close(); }

bool TaskGroup::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed || (cap_ != 0 && shared_->running >= cap_)) return false;
    ++shared_->running;
  }
  try {
    std::thread([shared = shared_, fn = std::move(fn)] {
      fn();
      {
        std::lock_guard lock(shared->mu);
        --shared->running;
      }
      shared->cv.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lock(shared_->mu);
    --shared_->running;
    return false;
  }
  return true;
}

void TaskGroup::Close() {
  std::lock_guard lock(shared_->mu);
  shared_->closed = true;
}

bool TaskGroup::Wait(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->running == 0; });
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

}  // namespace drovel::common
