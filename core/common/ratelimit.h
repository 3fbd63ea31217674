// Rates per key: one token bucket for each key (a peer, an address), so
// that a few busy keys cannot use up what the others are allowed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "common/sync.h"

namespace drovel::common {

class KeyedRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Each key may take `burst` at once and `per_second` more every second.
  // At most `max_keys` buckets are kept: when that many are held, the full
  // ones (keys that have been quiet) are forgotten first, and when none is,
  // all are.
  KeyedRateLimiter(double per_second, double burst, size_t max_keys)
      : perSecond_(per_second), burst_(burst), maxKeys_(max_keys == 0 ? 1 : max_keys) {}

  // Takes one token of `key`'s bucket; false when it is empty. Thread-safe.
  bool Allow(const std::string& key, Clock::time_point now = Clock::now()) { return Take(key, 1.0, now); }
  // Takes `cost` tokens (bytes, say) of `key`'s bucket when it holds that
  // many; otherwise takes nothing and returns false. A cost above the burst
  // never passes. Thread-safe.
  bool Take(const std::string& key, double cost, Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  double Refilled(const Bucket& b, Clock::time_point now) const;

  const double perSecond_, burst_;
  const size_t maxKeys_;
  Mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_ GUARDED_BY(mu_);
};

}  // namespace drovel::common
