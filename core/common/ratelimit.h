// Token buckets, one per key (a peer's address, say): each key may spend
// up to `burst` at once and earns `perSecond` back each second. Used where
// outside input must not come faster than a person would make it.
//
// Threads: every call is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace drovel::common {

class KeyedRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `max_keys` keys are remembered: past that, keys whose bucket
  // has filled up again are forgotten first, then the key used least
  // recently.
  KeyedRateLimiter(double burst, double per_second, size_t max_keys = 4096);

  // Takes `cost` from the bucket of `key` and returns true when it held
  // that much; otherwise takes nothing and returns false. A cost above the
  // burst never passes.
  bool Allow(const std::string& key, double cost, Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double tokens;
    Clock::time_point updated;  // refilled up to here
    Clock::time_point used;     // last asked
  };
  void refill(Bucket& b, Clock::time_point now) const;
  void makeRoom(Clock::time_point now);

  const double burst_, perSecond_;
  const size_t maxKeys_;
  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
};

}  // namespace drovel::common
