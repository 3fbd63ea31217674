/*
 * No timer runs here: a bucket's tokens are brought up to date from the elapsed time when Take
 * charges it or, with the table full, looks for full buckets to drop.
 */
#include "common/ratelimit.h"

#include <algorithm>
#include <iterator>

namespace drovel::common {

double KeyedRateLimiter::Refilled(const Bucket& b, Clock::time_point now) const {
  const double secs = std::chrono::duration<double>(now - b.at).count();
  // A `now` earlier than b.at adds nothing. At 2 per second, an empty bucket holds 0.8 after 400
  // ms, still short of 1.
  return std::min(burst_, b.tokens + std::max(0.0, secs) * perSecond_);
}

bool KeyedRateLimiter::Take(const std::string& key, double cost, Clock::time_point now) {
  MutexLock l(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxKeys_) {
      for (auto b = buckets_.begin(); b != buckets_.end();) {
        b = Refilled(b->second, now) >= burst_ ? buckets_.erase(b) : std::next(b);
      }
      if (buckets_.size() >= maxKeys_) buckets_.clear();
    }
    it = buckets_.emplace(key, Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  b.tokens = Refilled(b, now);
  b.at = now;
  if (b.tokens < cost) return false;
  b.tokens -= cost;
  return true;
}

}  // namespace drovel::common
