#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/queue.h"
#include "common/testing.h"
#include "common/tasks.h"

namespace drovel::common {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithCancel(parent);
  std::atomic<int> fired{0};
  auto reg = child.OnCancel([&] { fired++; });
  EXPECT_FALSE(child.Done());
  cancel();
  cancel();  // twice is fine
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(ErrorKind::kCancelled));
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_EQ(fired.load(), 1);
  // Registering on an ended context runs the callback at once.
  auto late = child.OnCancel([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineEndsWithTimeoutAndWakesWaiters) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnCancel([&] { fired = true; });
  const auto start = Clock::now();
  EXPECT_TRUE(ctx.Wait(60s));
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::kTimeout));
  // The callback runs on the deadline thread; give a loaded machine time.
  EXPECT_TRUE(testsupport::Eventually([&] { return fired.load(); }));
  // A child inherits the earlier deadline and its timeout category.
  auto [child, c2] = Context::WithTimeout(ctx, 10s);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(ErrorKind::kTimeout));
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool fired = false;
  {
    auto reg = ctx.OnCancel([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
}

// A registration reset while another thread cancels: once Reset returns,
// the callback has either run or never will, so its owner may go. Earlier
// callbacks make the cancelling thread's pass long.
TEST(Context, ResetDuringCancelWaitsOrPreventsTheCallback) {
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::vector<CancelRegistration> earlier;
    for (int i = 0; i < 50; ++i) earlier.push_back(ctx.OnCancel([] { std::this_thread::yield(); }));
    std::atomic<bool> ownerGone{false};
    std::atomic<bool> ranAfterReset{false};
    auto reg = ctx.OnCancel([&] {
      if (ownerGone.load()) ranAfterReset = true;
    });
    std::thread canceller([&, cancel = cancel] { cancel(); });
    while (!ctx.Done()) std::this_thread::yield();
    reg.Reset();
    ownerGone = true;
    canceller.join();
    ASSERT_FALSE(ranAfterReset.load()) << "round " << round;
  }
}

TEST(BoundedQueue, TryPutNeverBlocksAndCloseDrains) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPut(1));
  EXPECT_TRUE(q.TryPut(2));
  EXPECT_FALSE(q.TryPut(3));  // full: dropped, not waited for
  q.Close();
  EXPECT_FALSE(q.TryPut(4));
  EXPECT_EQ(q.Take(), 1);
  EXPECT_EQ(q.Take(), 2);
  EXPECT_EQ(q.Take(), std::nullopt);
}

TEST(BoundedQueue, PutAndTakeObeyCancellation) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPut(1));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  EXPECT_FALSE(q.Put(2, ctx));
  t.join();
  EXPECT_EQ(q.Take(ctx), 1);
  EXPECT_EQ(q.Take(ctx), std::nullopt);
}

TEST(TaskGroup, CapAndBoundedWait) {
  TaskGroup g(2);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_TRUE(g.Go([c = ctx] { c.WaitDone(); }));
  EXPECT_TRUE(g.Go([c = ctx] { c.WaitDone(); }));
  EXPECT_FALSE(g.Go([] {}));
  EXPECT_FALSE(g.Wait(20ms));
  cancel();
  EXPECT_TRUE(g.Wait(30s));
  EXPECT_EQ(g.Running(), 0u);
}

}  // namespace
}  // namespace drovel::common
