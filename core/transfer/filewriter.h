// Internal to the transfer engine: the thread that writes one receive
// exchange's small files beside the connection's task, so that decoding
// the next files and putting the last ones on disk overlap.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "transfer/events.h"
#include "transfer/sink.h"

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
  // Queues `job`, which holds `bytes` of file data. When the queued bytes
  // would pass the budget, waits until half of it is written (a job alone
  // may pass it). Nothing runs once a job failed.
  void Submit(std::function<common::Error()> job, size_t bytes);
  // True once a job failed (without waiting).
  bool Failed();
  // Waits until every queued job ran or was dropped; the first failure.
  common::Error Drain();

 private:
  void run();

  std::shared_ptr<std::atomic<int>> slots_;
  bool haveSlot_ = false;
  common::Mutex mu_;
  common::CondVar cv_;
  std::deque<std::pair<std::function<common::Error()>, size_t>> jobs_ GUARDED_BY(mu_);
  size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  bool busy_ GUARDED_BY(mu_) = false;  // a job runs
  bool stop_ GUARDED_BY(mu_) = false;
  // Who waits, so that a wake-up is a system call only when someone does:
  // the submitter for room, drainers for the end, the writer for a job.
  bool submitWaiting_ GUARDED_BY(mu_) = false;
  int drainers_ GUARDED_BY(mu_) = 0;
  bool writerWaiting_ GUARDED_BY(mu_) = false;
  common::Error failure_ GUARDED_BY(mu_);
  std::thread thread_;
};

// The bytes of one larger (or resumed) file on their way from the
// connection's task, which reads the chunks, to the writer's thread, which
// writes, hashes and places the file: decoding the next chunks never waits
// for the disk or the digest. The progress events that reading a buffer
// raised travel with it and are published when the writer takes it, so the
// file's events stay in order after the files queued before it. At most
// kPipeBuffers buffers of kPipeBufferBytes are held; the producer waits
// for room.
class FilePipe : public ByteReader {
 public:
  static constexpr size_t kPipeBufferBytes = 256 * 1024;
  static constexpr size_t kPipeBuffers = 8;
  static constexpr size_t kPipeBytes = kPipeBufferBytes * kPipeBuffers;

  explicit FilePipe(std::function<void(Event)> publish) : publish_(std::move(publish)) {}

  // ---- the connection's task ----
  // A buffer of kPipeBufferBytes to fill (reused where one came back);
  // waits while every buffer is queued. Empty once the writer let go of
  // the pipe.
  std::vector<char> Buffer();
  // Queues the first `n` bytes of `buf` and the events reading them
  // raised; false once the writer let go (everything is dropped).
  bool Put(std::vector<char> buf, size_t n, std::vector<Event> events);
  // The end of the data: `err` when reading the connection failed (the
  // writer gets it after the bytes queued before), and the session's
  // received count at that point. Called once, however the reading ended.
  void Finish(common::Error err, int64_t received);

  // ---- the writer's thread ----
  // The queued bytes, then 0 at a clean end or the producer's error.
  common::Result<size_t> Read(char* buf, size_t n) override;
  // The writer lets go: the producer stops at its next Put or Buffer.
  void Abandon();
  // Abandons, waits until the producer finished, and tells whether every
  // byte was read and the data ended cleanly; `received` gets the count
  // the producer finished with.
  bool Close(int64_t* received);

 private:
  struct Piece {
    std::vector<char> buf;
    size_t n = 0, pos = 0;
    std::vector<Event> events;
  };
  std::function<void(Event)> publish_;
  common::Mutex mu_;
  common::CondVar cv_;
  std::deque<Piece> queued_ GUARDED_BY(mu_);
  std::vector<std::vector<char>> free_ GUARDED_BY(mu_);
  size_t made_ GUARDED_BY(mu_) = 0;  // buffers allocated
  bool finished_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  common::Error err_ GUARDED_BY(mu_);
  int64_t received_ GUARDED_BY(mu_) = 0;
};

}  // namespace drovel::transfer
