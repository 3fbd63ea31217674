#include "common/ratelimit.h"

#include <algorithm>

namespace drovel::common {

KeyedRateLimiter::KeyedRateLimiter(double burst, double per_second, size_t max_keys)
    : burst_(burst), perSecond_(per_second), maxKeys_(std::max<size_t>(1, max_keys)) {}

void KeyedRateLimiter::refill(Bucket& b, Clock::time_point now) const {
  if (now <= b.updated) return;
  const double secs = std::chrono::duration<double>(now - b.updated).count();
  b.tokens = std::min(burst_, b.tokens + secs * perSecond_);
  b.updated = now;
}

void KeyedRateLimiter::makeRoom(Clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now);
    it = it->second.tokens >= burst_ ? buckets_.erase(it) : std::next(it);
  }
  while (buckets_.size() >= maxKeys_) {
    auto oldest = std::min_element(buckets_.begin(), buckets_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    buckets_.erase(oldest);
  }
}

bool KeyedRateLimiter::Allow(const std::string& key, double cost, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxKeys_) makeRoom(now);
    it = buckets_.emplace(key, Bucket{burst_, now, now}).first;
  }
  Bucket& b = it->second;
  refill(b, now);
  b.used = std::max(b.used, now);
  if (b.tokens < cost) return false;
  b.tokens -= cost;
  return true;
}

}  // namespace drovel::common
