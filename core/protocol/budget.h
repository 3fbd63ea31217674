// Process-wide allowances of memory that peers' input may take, shared
// fairly among peers.
//
// A budget has a capacity for everyone and a smaller share for any one
// source group (netaddr::SourceGroup: an IPv4 address, an IPv6 /64), so
// that the peers behind one group cannot take all of it. Bytes are taken
// before the memory they stand for is allocated and given back when it is
// freed; a take that would pass either limit fails and takes nothing.
// Thread-safe.
#pragma once
#include <cstddef>
#include <map>
#include <string>

#include "common/sync.h"

namespace drovel::protocol {

class GroupBudget {
 public:
  GroupBudget(size_t capacity, size_t per_group) : capacity_(capacity), perGroup_(per_group) {}
  GroupBudget(const GroupBudget&) = delete;
  GroupBudget& operator=(const GroupBudget&) = delete;

  bool TryTake(const std::string& group, size_t n);
  void Give(const std::string& group, size_t n);
  size_t InUse() const;
  size_t InUse(const std::string& group) const;
  size_t Capacity() const { return capacity_; }
  size_t PerGroup() const { return perGroup_; }

 private:
  const size_t capacity_, perGroup_;
  mutable common::Mutex mu_;
  size_t used_ GUARDED_BY(mu_) = 0;
  std::map<std::string, size_t> groups_ GUARDED_BY(mu_);
};

// Bytes of one budget held for one group; given back when the lease ends.
// Move-only; used by one task at a time.
class BudgetLease {
 public:
  BudgetLease() = default;
  BudgetLease(GroupBudget* budget, std::string group) : budget_(budget), group_(std::move(group)) {}
  ~BudgetLease() { Release(); }
  BudgetLease(BudgetLease&& o) noexcept;
  BudgetLease& operator=(BudgetLease&& o) noexcept;
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;

  // Grows the lease to at least `n` bytes, taking whole multiples of
  // `step` (at least the missing bytes); false, with the lease unchanged,
  // when the budget refuses. A lease without a budget grants everything.
  bool Reserve(size_t n, size_t step = 1);
  // Gives everything back.
  void Release();
  size_t bytes() const { return bytes_; }
  const std::string& group() const { return group_; }

 private:
  GroupBudget* budget_ = nullptr;
  std::string group_;
  size_t bytes_ = 0;
};

}  // namespace drovel::protocol
