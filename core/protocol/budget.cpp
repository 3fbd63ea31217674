/*
 * Counts bytes against a total and a per-group limit, while a lease remembers what it took and
 * returns it when it ends. Both counts change under one lock, so a take passes both limits or
 * changes nothing.
 */
#include "protocol/budget.h"

#include <utility>

namespace drovel::protocol {

bool GroupBudget::TryTake(const std::string& group, size_t n) {
  common::MutexLock l(mu_);
  auto it = groups_.find(group);
  const size_t mine = it == groups_.end() ? 0 : it->second;
  // Compares with the room left because used_ + n could wrap for a huge n; the subtractions cannot
  // while both counts stay within their limits.
  if (n > capacity_ - used_ || n > perGroup_ - mine) return false;
  used_ += n;
  if (it == groups_.end()) groups_.emplace(group, n);
  else it->second += n;
  return true;
}

void GroupBudget::Give(const std::string& group, size_t n) {
  common::MutexLock l(mu_);
  used_ -= n;
  auto it = groups_.find(group);
  if (it == groups_.end()) return;
  it->second -= n;
  if (it->second == 0) groups_.erase(it);
}

size_t GroupBudget::InUse() const {
  common::MutexLock l(mu_);
  return used_;
}

size_t GroupBudget::InUse(const std::string& group) const {
  common::MutexLock l(mu_);
  auto it = groups_.find(group);
  return it == groups_.end() ? 0 : it->second;
}

BudgetLease::BudgetLease(BudgetLease&& o) noexcept
    : budget_(o.budget_), group_(std::move(o.group_)), bytes_(std::exchange(o.bytes_, 0)) {}

BudgetLease& BudgetLease::operator=(BudgetLease&& o) noexcept {
  if (this != &o) {
    // The old bytes must go back before budget_ and group_ are replaced, or they would be returned
    // to the wrong group.
    Release();
    budget_ = o.budget_;
    group_ = std::move(o.group_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

bool BudgetLease::Reserve(size_t n, size_t step) {
  if (n <= bytes_) return true;
  if (budget_ == nullptr) {
    bytes_ = n;
    return true;
  }
  if (step == 0) step = 1;
  const size_t need = n - bytes_;
  // Rounds up: 36 KiB missing with a 1 MiB step takes 1 MiB. If the sum wraps, take ends up below
  // need and is refused.
  const size_t take = ((need + step - 1) / step) * step;
  if (take < need || !budget_->TryTake(group_, take)) return false;
  bytes_ += take;
  return true;
}

void BudgetLease::Release() {
  if (budget_ != nullptr && bytes_ > 0) budget_->Give(group_, bytes_);
  bytes_ = 0;
}

}  // namespace drovel::protocol
