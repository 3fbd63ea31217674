#include "common/ratelimit.h"

#include <gtest/gtest.h>

namespace drovel::common {
namespace {

using namespace std::chrono_literals;

TEST(KeyedRateLimiter, BurstThenRatePerKey) {
  KeyedRateLimiter r(2.0, 3, 16);
  const auto t0 = KeyedRateLimiter::Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.Allow("a", t0)) << i;
  EXPECT_FALSE(r.Allow("a", t0));
  EXPECT_TRUE(r.Allow("b", t0));  // another key has its own bucket
  EXPECT_FALSE(r.Allow("a", t0 + 400ms));
  EXPECT_TRUE(r.Allow("a", t0 + 500ms));
  EXPECT_FALSE(r.Allow("a", t0 + 500ms));
  // A long pause refills up to the burst, no more.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.Allow("a", t0 + 60s)) << i;
  EXPECT_FALSE(r.Allow("a", t0 + 60s));
}

TEST(KeyedRateLimiter, CostsTakeTheirShare) {
  KeyedRateLimiter r(/*per_second=*/100, /*burst=*/300, 16);
  const auto t0 = KeyedRateLimiter::Clock::now();
  EXPECT_TRUE(r.Take("a", 250, t0));
  EXPECT_FALSE(r.Take("a", 100, t0)) << "only 50 left";
  EXPECT_TRUE(r.Take("a", 50, t0));
  EXPECT_TRUE(r.Take("a", 100, t0 + 1s));
  EXPECT_FALSE(r.Take("b", 301, t0 + 1h)) << "a cost above the burst never passes";
  EXPECT_TRUE(r.Take("b", 300, t0 + 1h));
}

TEST(KeyedRateLimiter, KeepsAtMostMaxKeys) {
  KeyedRateLimiter r(1.0, 2, 3);
  const auto t0 = KeyedRateLimiter::Clock::now();
  EXPECT_TRUE(r.Allow("busy", t0));
  EXPECT_TRUE(r.Allow("busy", t0));
  EXPECT_FALSE(r.Allow("busy", t0));
  EXPECT_TRUE(r.Allow("q1", t0 - 10s));
  EXPECT_TRUE(r.Allow("q2", t0 - 10s));
  // Full table: the quiet keys (refilled) go, the busy one stays empty.
  EXPECT_TRUE(r.Allow("new", t0));
  EXPECT_FALSE(r.Allow("busy", t0));
}

}  // namespace
}  // namespace drovel::common
