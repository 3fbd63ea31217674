// Starting background tasks that a component's Stop can wait for.
//
// Each task runs on its own thread; the group counts the running ones, can
// refuse new ones past a cap (work that outside input can start is always
// capped), and Wait returns when all have ended or a bound has passed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "common/sync.h"

namespace drovel::common {

class TaskGroup {
 public:
  // `cap` = 0 means no cap.
  explicit TaskGroup(size_t cap = 0);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` on a new thread. Returns false (and runs nothing) when the
  // cap is reached or the group was closed.
  bool Go(std::function<void()> fn);
  // Refuses further tasks.
  void Close();
  // Waits until no task runs or `timeout` passes; true when none runs.
  bool Wait(std::chrono::steady_clock::duration timeout);
  size_t Running() const;

 private:
  struct Shared {
    Mutex mu;
    CondVar cv;  // a task ended
    size_t running GUARDED_BY(mu) = 0;
    bool closed GUARDED_BY(mu) = false;
  };
  size_t cap_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace drovel::common
