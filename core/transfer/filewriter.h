// Internal to the transfer engine: the thread that writes one receive
// exchange's small files beside the connection's task, so that decoding
// the next files and putting the last ones on disk overlap.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/error.h"

namespace drovel::transfer {

// At most this many exchanges have a writer thread at once; the others
// write on their connection's task as before.
inline constexpr int kMaxFileWriters = 4;
// Files of at most this size (sent whole, from offset 0) go to the writer.
inline constexpr int64_t kWriterFileMax = 256 * 1024;
// The bytes one exchange may have read but not yet written, each file
// counted with kWriterJobOverhead for what travels with it.
inline constexpr size_t kWriterByteBudget = 4 * 1024 * 1024;
inline constexpr size_t kWriterJobOverhead = 2048;

// Runs jobs one after the other, in the order they were queued, on a
// thread of its own. A failed job stops the queue: the jobs after it are
// dropped without running, so nothing after a failed file is placed.
// Used by the one task that serves the exchange; jobs run on the writer's
// thread.
class FileWriter {
 public:
  // The writer takes one of the engine's writer slots (`slots`, shared by
  // every exchange, counted down while held); Start fails when none is
  // free.
  explicit FileWriter(std::shared_ptr<std::atomic<int>> slots);
  // Waits for the queued jobs, then ends the thread.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Starts the thread; false when no writer slot is free.
  bool Start();
  bool Started() const { return thread_.joinable(); }
  // Queues `job`, which holds `bytes` of file data; waits while the queued
  // bytes would pass the budget (a job alone may pass it). Nothing runs
  // once a job failed.
  void Submit(std::function<common::Error()> job, size_t bytes);
  // True once a job failed (without waiting).
  bool Failed();
  // Waits until every queued job ran or was dropped; the first failure.
  common::Error Drain();

 private:
  void run();

  std::shared_ptr<std::atomic<int>> slots_;
  bool haveSlot_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::function<common::Error()>, size_t>> jobs_;  // guarded by mu_
  size_t queuedBytes_ = 0;                                               // guarded by mu_
  bool busy_ = false;                                                    // a job runs; guarded by mu_
  bool stop_ = false;                                                    // guarded by mu_
  common::Error failure_;                                                // guarded by mu_
  std::thread thread_;
};

}  // namespace drovel::transfer
