#include "common/ratelimit.h"

#include <gtest/gtest.h>

namespace drovel::common {
namespace {

using namespace std::chrono_literals;

TEST(KeyedRateLimiter, BurstThenRefillPerKey) {
  KeyedRateLimiter lim(/*burst=*/3, /*per_second=*/1);
  const auto t0 = KeyedRateLimiter::Clock::time_point{} + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lim.Allow("a", 1, t0)) << i;
  EXPECT_FALSE(lim.Allow("a", 1, t0));
  EXPECT_TRUE(lim.Allow("b", 1, t0)) << "another key has its own bucket";
  EXPECT_FALSE(lim.Allow("a", 1, t0 + 500ms));
  EXPECT_TRUE(lim.Allow("a", 1, t0 + 1s));
  EXPECT_FALSE(lim.Allow("a", 1, t0 + 1s));
  // Never beyond the burst, however long the key was quiet.
  EXPECT_TRUE(lim.Allow("a", 3, t0 + 1h));
  EXPECT_FALSE(lim.Allow("a", 0.5, t0 + 1h));
  EXPECT_FALSE(lim.Allow("c", 4, t0)) << "a cost above the burst never passes";
}

TEST(KeyedRateLimiter, BoundedKeysForgetFullBucketsFirst) {
  KeyedRateLimiter lim(2, 1, /*max_keys=*/2);
  const auto t0 = KeyedRateLimiter::Clock::time_point{} + 1h;
  EXPECT_TRUE(lim.Allow("a", 2, t0));
  EXPECT_TRUE(lim.Allow("b", 0.1, t0 + 1ms));
  // c: b has filled up again and goes, though a was used longer ago.
  EXPECT_TRUE(lim.Allow("c", 1, t0 + 150ms));
  EXPECT_FALSE(lim.Allow("a", 1, t0 + 200ms)) << "a kept its nearly empty bucket";
  // d: neither bucket is full; c, asked least recently, goes.
  EXPECT_TRUE(lim.Allow("d", 1, t0 + 300ms));
  EXPECT_FALSE(lim.Allow("a", 1, t0 + 300ms)) << "a was kept";
}

}  // namespace
}  // namespace drovel::common
