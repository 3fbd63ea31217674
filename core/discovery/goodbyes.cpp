/*
 * Keeps a time-limited table of goodbyes: Note prunes and fills it, IsLateCopy only reads it, both
 * under one mutex.
 */
#include "discovery/goodbyes.h"

namespace drovel::discovery {

void Goodbyes::Note(const std::string& device_id, const std::string& sender_ip, int64_t timestamp,
                    Clock::time_point now) {
  common::MutexLock lock(mu_);
  dropExpiredLocked(now);
  auto key = std::make_pair(device_id, sender_ip);
  // Expired entries are already gone; a key already held is overwritten in place, so only a new
  // one at 256 costs the oldest entry.
  if (seen_.size() >= kMaxKept && !seen_.count(key)) {
    auto oldest = seen_.begin();
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if (it->second.at < oldest->second.at) oldest = it;
    }
    seen_.erase(oldest);
  }
  seen_[key] = Seen{timestamp, now};
}

bool Goodbyes::IsLateCopy(const std::string& device_id, const std::string& sender_ip, int64_t timestamp,
                          Clock::time_point now) const {
  common::MutexLock lock(mu_);
  auto it = seen_.find(std::make_pair(device_id, sender_ip));
  // Entries are removed only in Note, so age is checked again here.
  if (it == seen_.end() || now - it->second.at > kWindow) return false;
  return timestamp <= it->second.timestamp;
}

void Goodbyes::dropExpiredLocked(Clock::time_point now) {
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (now - it->second.at > kWindow) it = seen_.erase(it);
    else ++it;
  }
}

}  // namespace drovel::discovery
