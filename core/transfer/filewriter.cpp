#include "transfer/filewriter.h"

#include <cstring>
#include <system_error>

namespace drovel::transfer {

FileWriter::FileWriter(std::shared_ptr<std::atomic<int>> slots) : slots_(std::move(slots)) {}

FileWriter::~FileWriter() {
  if (thread_.joinable()) {
    {
      std::unique_lock l(mu_);
      ++drainers_;
      cv_.wait(l, [this] { return jobs_.empty() && !busy_; });
      --drainers_;
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  if (haveSlot_) slots_->fetch_add(1);
}

bool FileWriter::Start() {
  if (thread_.joinable()) return true;
  int free = slots_->load();
  while (free > 0 && !slots_->compare_exchange_weak(free, free - 1)) {
  }
  if (free <= 0) return false;
  haveSlot_ = true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    haveSlot_ = false;
    slots_->fetch_add(1);
    return false;
  }
  return true;
}

void FileWriter::Submit(std::function<common::Error()> job, size_t bytes) {
  std::unique_lock l(mu_);
  if (failure_.ok() && queuedBytes_ > 0 && queuedBytes_ + bytes > kWriterByteBudget) {
    // Full: wait until half the budget is written, so that the writer
    // wakes this task once per many files rather than once per file.
    submitWaiting_ = true;
    cv_.wait(l, [&] { return !failure_.ok() || queuedBytes_ <= kWriterByteBudget / 2; });
    submitWaiting_ = false;
  }
  if (!failure_.ok()) return;
  jobs_.emplace_back(std::move(job), bytes);
  queuedBytes_ += bytes;
  const bool wake = writerWaiting_;
  l.unlock();
  if (wake) cv_.notify_all();
}

bool FileWriter::Failed() {
  std::lock_guard l(mu_);
  return !failure_.ok();
}

common::Error FileWriter::Drain() {
  std::unique_lock l(mu_);
  ++drainers_;
  cv_.wait(l, [this] { return jobs_.empty() && !busy_; });
  --drainers_;
  return failure_;
}

void FileWriter::run() {
  std::unique_lock l(mu_);
  for (;;) {
    writerWaiting_ = true;
    cv_.wait(l, [this] { return stop_ || !jobs_.empty(); });
    writerWaiting_ = false;
    if (jobs_.empty()) return;
    auto [job, bytes] = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    l.unlock();
    common::Error e = job();
    job = nullptr;  // its buffer goes before the budget is given back
    l.lock();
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
    if (wake) cv_.notify_all();
  }
}

}  // namespace drovel::transfer

namespace drovel::transfer {

std::vector<char> FilePipe::Buffer() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return closed_ || !free_.empty() || made_ < kPipeBuffers; });
  if (closed_) return {};
  if (!free_.empty()) {
    std::vector<char> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  ++made_;
  l.unlock();
  return std::vector<char>(kPipeBufferBytes);
}

bool FilePipe::Put(std::vector<char> buf, size_t n, std::vector<Event> events) {
  {
    std::lock_guard l(mu_);
    if (closed_) return false;
    queued_.push_back(Piece{std::move(buf), n, 0, std::move(events)});
  }
  cv_.notify_all();
  return true;
}

void FilePipe::Finish(common::Error err, int64_t received) {
  {
    std::lock_guard l(mu_);
    finished_ = true;
    err_ = std::move(err);
    received_ = received;
  }
  cv_.notify_all();
}

common::Result<size_t> FilePipe::Read(char* buf, size_t n) {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [this] { return finished_ || !queued_.empty(); });
    if (queued_.empty()) {
      if (!err_.ok()) return err_;
      return size_t{0};
    }
    Piece& p = queued_.front();
    if (!p.events.empty()) {
      // Published outside the lock; the piece stays first meanwhile (only
      // this thread takes pieces).
      std::vector<Event> events = std::move(p.events);
      p.events.clear();
      l.unlock();
      for (auto& e : events) publish_(std::move(e));
      l.lock();
      continue;
    }
    const size_t k = std::min(n, p.n - p.pos);
    if (k > 0) std::memcpy(buf, p.buf.data() + p.pos, k);
    p.pos += k;
    if (p.pos == p.n) {
      if (!p.buf.empty()) free_.push_back(std::move(p.buf));
      queued_.pop_front();
      cv_.notify_all();
    }
    if (k > 0 || n == 0) return k;
  }
}

void FilePipe::Abandon() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool FilePipe::Close(int64_t* received) {
  Abandon();
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return finished_; });
  const bool clean = queued_.empty() && err_.ok();
  queued_.clear();
  free_.clear();
  if (received != nullptr) *received = received_;
  return clean;
}

}  // namespace drovel::transfer
