#include "transfer/filewriter.h"

#include <system_error>

namespace drovel::transfer {

FileWriter::FileWriter(std::shared_ptr<std::atomic<int>> slots) : slots_(std::move(slots)) {}

FileWriter::~FileWriter() {
  if (thread_.joinable()) {
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [this] { return jobs_.empty() && !busy_; });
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
  cv_.wait(l, [&] { return failure_ || queuedBytes_ == 0 || queuedBytes_ + bytes <= kWriterByteBudget; });
  if (failure_) return;
  jobs_.emplace_back(std::move(job), bytes);
  queuedBytes_ += bytes;
  cv_.notify_all();
}

bool FileWriter::Failed() {
  std::lock_guard l(mu_);
  return static_cast<bool>(failure_);
}

common::Error FileWriter::Drain() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return jobs_.empty() && !busy_; });
  return failure_;
}

void FileWriter::run() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [this] { return stop_ || !jobs_.empty(); });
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
    if (e && !failure_) {
      failure_ = e;
      for (const auto& j : jobs_) queuedBytes_ -= j.second;
      jobs_.clear();
    }
    cv_.notify_all();
  }
}

}  // namespace drovel::transfer
