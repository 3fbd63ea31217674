/*
 * Moves a receive exchange's disk work onto a second thread, either as whole jobs in a FileWriter
 * queue or as chunks of one file through a FilePipe. In each class one mutex guards the queue, and
 * one condition variable serves both sides, so every wait rechecks its condition in a loop. Jobs
 * and event publishing run with the lock released, which lets the other side go on meanwhile. Both
 * bound what is held: FileWriter by a byte budget, FilePipe by a fixed number of recycled buffers.
 */
#include "transfer/filewriter.h"

#include <cstring>
#include <system_error>

namespace drovel::transfer {

FileWriter::FileWriter(std::shared_ptr<std::atomic<int>> slots) : slots_(std::move(slots)) {}

FileWriter::~FileWriter() {
  if (thread_.joinable()) {
    {
      common::MutexLock l(mu_);
      // run() notifies about an empty queue only when this count is above zero, so it must be
      // raised before waiting.
      ++drainers_;
      while (!jobs_.empty() || busy_) cv_.Wait(mu_);
      --drainers_;
      stop_ = true;
    }
    cv_.NotifyAll();
    thread_.join();
  }
  if (haveSlot_) slots_->fetch_add(1);
}

bool FileWriter::Start() {
  if (thread_.joinable()) return true;
  int free = slots_->load();
  // A failed exchange reloads `free`: if two callers race for the last slot, the loser sees 0 and
  // gets false.
  while (free > 0 && !slots_->compare_exchange_weak(free, free - 1)) {
  }
  if (free <= 0) return false;
  haveSlot_ = true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Cleared so that the destructor doesn't give the same slot back twice.
    haveSlot_ = false;
    slots_->fetch_add(1);
    return false;
  }
  return true;
}

void FileWriter::Submit(std::function<common::Error()> job, size_t bytes) {
  common::UniqueLock l(mu_);
  // The running job still counts in queuedBytes_. With 3 MiB queued, a 2 MiB job waits until at
  // most 2 MiB remain.
  if (failure_.ok() && queuedBytes_ > 0 && queuedBytes_ + bytes > kWriterByteBudget) {
    // Full: wait until half the budget is written, so that the writer
    // wakes this task once per many files rather than once per file.
    submitWaiting_ = true;
    while (failure_.ok() && queuedBytes_ > kWriterByteBudget / 2) cv_.Wait(mu_);
    submitWaiting_ = false;
  }
  if (!failure_.ok()) return;
  jobs_.emplace_back(std::move(job), bytes);
  queuedBytes_ += bytes;
  // A writer that isn't waiting checks jobs_ under the lock before it sleeps, so skipping the
  // notify loses no job.
  const bool wake = writerWaiting_;
  l.Unlock();
  if (wake) cv_.NotifyAll();
}

bool FileWriter::Failed() {
  common::MutexLock l(mu_);
  return !failure_.ok();
}

common::Error FileWriter::Drain() {
  common::MutexLock l(mu_);
  ++drainers_;
  while (!jobs_.empty() || busy_) cv_.Wait(mu_);
  --drainers_;
  return failure_;
}

void FileWriter::run() {
  common::UniqueLock l(mu_);
  for (;;) {
    writerWaiting_ = true;
    while (!stop_ && jobs_.empty()) cv_.Wait(mu_);
    writerWaiting_ = false;
    if (jobs_.empty()) return;
    auto [job, bytes] = std::move(jobs_.front());
    jobs_.pop_front();
    // The running job is no longer in jobs_; without this flag Drain could return before it ends.
    busy_ = true;
    l.Unlock();
    common::Error e = job();
    job = nullptr;  // its buffer goes before the budget is given back
    l.Lock();
    busy_ = false;
    queuedBytes_ -= bytes;
    bool wake = false;
    if (!e.ok() && failure_.ok()) {
      failure_ = e;
      for (const auto& j : jobs_) queuedBytes_ -= j.second;
      jobs_.clear();
      wake = true;
    }
    // Only someone waiting for what just happened is woken.
    if (submitWaiting_ && queuedBytes_ <= kWriterByteBudget / 2) wake = true;
    if (drainers_ > 0 && jobs_.empty()) wake = true;
    if (wake) cv_.NotifyAll();
  }
}

}  // namespace drovel::transfer

namespace drovel::transfer {

std::vector<char> FilePipe::Buffer() {
  common::UniqueLock l(mu_);
  while (!closed_ && free_.empty() && made_ >= kPipeBuffers) cv_.Wait(mu_);
  if (closed_) return {};
  if (!free_.empty()) {
    std::vector<char> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  // Counted before unlocking, so the limit holds while the allocation runs outside the lock.
  ++made_;
  l.Unlock();
  return std::vector<char>(kPipeBufferBytes);
}

bool FilePipe::Put(std::vector<char> buf, size_t n, std::vector<Event> events) {
  {
    common::MutexLock l(mu_);
    if (closed_) return false;
    queued_.push_back(Piece{std::move(buf), n, 0, std::move(events)});
  }
  cv_.NotifyAll();
  return true;
}

void FilePipe::Finish(common::Error err, int64_t received) {
  {
    common::MutexLock l(mu_);
    finished_ = true;
    err_ = std::move(err);
    received_ = received;
  }
  cv_.NotifyAll();
}

common::Result<size_t> FilePipe::Read(char* buf, size_t n) {
  common::UniqueLock l(mu_);
  for (;;) {
    while (!finished_ && queued_.empty()) cv_.Wait(mu_);
    if (queued_.empty()) {
      if (!err_.ok()) return err_;
      return size_t{0};
    }
    Piece& p = queued_.front();
    if (!p.events.empty()) {
      // Published outside the lock; the piece stays first meanwhile (only
      // this thread takes pieces).
      std::vector<Event> events = std::move(p.events);
      // A moved-from vector has no guaranteed content; clearing it makes the next pass go on to
      // the bytes.
      p.events.clear();
      l.Unlock();
      for (auto& e : events) publish_(std::move(e));
      l.Lock();
      continue;
    }
    const size_t k = std::min(n, p.n - p.pos);
    if (k > 0) std::memcpy(buf, p.buf.data() + p.pos, k);
    p.pos += k;
    if (p.pos == p.n) {
      // An empty buffer is not recycled, because Buffer() returns an empty one to mean closed.
      if (!p.buf.empty()) free_.push_back(std::move(p.buf));
      queued_.pop_front();
      cv_.NotifyAll();
    }
    // A piece without bytes must not return 0, which means the end; the loop takes the next piece.
    if (k > 0 || n == 0) return k;
  }
}

void FilePipe::Abandon() {
  {
    common::MutexLock l(mu_);
    closed_ = true;
  }
  cv_.NotifyAll();
}

bool FilePipe::Close(int64_t* received) {
  Abandon();
  // Blocks until the producer calls Finish, even after an early Abandon.
  common::MutexLock l(mu_);
  while (!finished_) cv_.Wait(mu_);
  const bool clean = queued_.empty() && err_.ok();
  queued_.clear();
  free_.clear();
  if (received != nullptr) *received = received_;
  return clean;
}

}  // namespace drovel::transfer
