/*
 * Keeps three views of the open connections in step under one mutex: entries by id, a count per
 * source group, and the count of ordinary ones. Admit adds to all three and dropLocked takes from
 * them, whether an eviction or Release calls it. SetState and SetProven only move an entry in or
 * out of the ordinary count.
 */
#include "transfer/conntable.h"

#include "netaddr/netaddr.h"

namespace drovel::transfer {

uint64_t ConnTable::Admit(const std::string& ip, bool* evicted) {
  if (evicted != nullptr) *evicted = false;
  const std::string group = netaddr::SourceGroup(ip);
  common::MutexLock l(mu_);
  auto g = groups_.find(group);
  // Checked before any eviction, so a group at its share is refused without costing another
  // connection its slot.
  if (g != groups_.end() && g->second >= limits_.perGroup) return 0;
  // With total 256 and reserved 32 this is 224; a reserve as large as the total gives 0 instead of
  // wrapping round.
  const size_t ordinary_room = limits_.total > limits_.reserved ? limits_.total - limits_.reserved : 0;
  if (entries_.size() >= limits_.total || ordinary_ >= ordinary_room) {
    if (!evictOneLocked()) return 0;
    if (evicted != nullptr) *evicted = true;
  }
  // Ids start at 1, which leaves 0 free to mean refused.
  const uint64_t id = ++next_;
  Entry e;
  e.group = group;
  e.since = Clock::now();
  entries_.emplace(id, std::move(e));
  ++groups_[group];
  ++ordinary_;
  return id;
}

bool ConnTable::evictOneLocked() {
  // Idle connections first, then ones still in their handshake; of each,
  // the one that has waited longest.
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Entry& e = it->second;
    if (Privileged(e) || e.conn == nullptr || (e.state != State::kIdle && e.state != State::kHandshake)) continue;
    if (victim == entries_.end()) {
      victim = it;
      continue;
    }
    const Entry& v = victim->second;
    const bool e_idle = e.state == State::kIdle, v_idle = v.state == State::kIdle;
    // Idle beats handshake whatever their ages; in the same state the earlier `since` wins.
    if (e_idle != v_idle ? e_idle : e.since < v.since) victim = it;
  }
  if (victim == entries_.end()) return false;
  victim->second.conn->Close();
  dropLocked(victim);
  return true;
}

void ConnTable::dropLocked(std::map<uint64_t, Entry>::iterator it) {
  if (!Privileged(it->second)) --ordinary_;
  auto g = groups_.find(it->second.group);
  // Empty groups are erased, so the map doesn't grow with every address ever seen.
  if (g != groups_.end() && --g->second == 0) groups_.erase(g);
  entries_.erase(it);
}

void ConnTable::Attach(uint64_t id, protocol::Conn* conn) {
  common::MutexLock l(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.conn = conn;
}

void ConnTable::SetState(uint64_t id, State s) {
  common::MutexLock l(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  const bool was = Privileged(e);
  e.state = s;
  e.since = Clock::now();
  const bool now = Privileged(e);
  // A proven entry is privileged in any state, so leaving a session changes nothing for it; an
  // unproven one is counted again.
  if (was != now) now ? --ordinary_ : ++ordinary_;
}

void ConnTable::SetProven(uint64_t id) {
  common::MutexLock l(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.proven) return;
  // An entry in a session has already left the count and must not be subtracted twice.
  if (!Privileged(it->second)) --ordinary_;
  it->second.proven = true;
}

void ConnTable::Release(uint64_t id) {
  common::MutexLock l(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) dropLocked(it);
}

size_t ConnTable::Size() const {
  common::MutexLock l(mu_);
  return entries_.size();
}

size_t ConnTable::Ordinary() const {
  common::MutexLock l(mu_);
  return ordinary_;
}

size_t ConnTable::InGroup(const std::string& ip) const {
  common::MutexLock l(mu_);
  auto g = groups_.find(netaddr::SourceGroup(ip));
  return g == groups_.end() ? 0 : g->second;
}

}  // namespace drovel::transfer
