/*
 * Runs the sweepers on real files in a temporary tree, with one fixed "now" per test so that ages
 * can sit exactly on the cutoff or one second off it. MakePart and SetMtime build entries of a
 * given age; the tests then check which names are left and how the pass counted them, and compare
 * the sentinel tree to show that nothing was changed through a link. The last test runs both
 * periodic tasks in threads and cancels them during their first wait.
 */
#include "receive/sweep.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "receive/paths.h"
#include "receive/testutil.h"

namespace drovel::receive {
namespace {

using namespace testing;  // NOLINT
using std::chrono::system_clock;

void SetMtime(const std::string& path, system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
#ifdef _WIN32
  sysfs::Handle h;
  ASSERT_EQ(sysfs::OpenFile(path, sysfs::kAttributes, 0, h), 0) << path;
  ASSERT_EQ(sysfs::SetMtime(h, ns), 0) << path;
#else
  // The path itself, a link too (not what it points to).
  struct timespec ts[2];
  // Splits the nanoseconds for utimensat: 1500000000 becomes 1 s and 500000000 ns. A time before
  // 1970 could give a negative remainder, which the call rejects.
  ts[0].tv_sec = static_cast<time_t>(ns / 1000000000);
  ts[0].tv_nsec = static_cast<long>(ns % 1000000000);
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
#endif
}

// A part file and sidecar whose last update is `t` (both the sidecar's
// "updatedAt" and the part's modification time).
void MakePart(const std::string& part, system_clock::time_point t) {
  WriteAll(part, "data");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  common::Json j = {{"name", "x"}, {"size", 4},
                    {"updatedAt", common::Time::FromUnixMilli(ms).UTC().Format()}};
  WriteAll(resumeSidecarPath(part), common::EncodeJson(j));
  // Set last, since writing the part moves its modification time to the present. The sidecar time
  // is cut to whole milliseconds and so is not later than t, which leaves t itself as the last
  // update.
  SetMtime(part, t);
}

struct NullSink : logger::Sink {
  void WriteLine(std::string_view) override {}
};
logger::Logger QuietLogger() { return logger::Logger(std::make_shared<NullSink>(), logger::Level::kDebug); }

class SweepTest : public TempTree {};

TEST_F(SweepTest, OrphanPartCutOff) {
  const auto now = system_clock::now();
  const auto week = std::chrono::hours(24 * 7);
  MakePart(dl(".exact.part"), now - week);
  MakePart(dl("sub/.old.part"), now - week - std::chrono::hours(1));
  // One second short of a week lies after the cutoff and is kept, while .exact.part, on the cutoff
  // itself, goes.
  MakePart(dl(".young.part"), now - week + std::chrono::seconds(1));
  // A fresh sidecar keeps an old part file alive (the later time counts).
  MakePart(dl(".fresh-sidecar.part"), now - week * 2);
  WriteAll(dl(".fresh-sidecar.part.meta.json"),
           common::EncodeJson(common::Json{{"size", 4}, {"updatedAt", common::Time::NowUTC().Format()}}));
  // Never deleted: legacy form, no sidecar, unreadable sidecar, link part.
  MakePart(dl("legacy.part"), now - week * 2);
  WriteAll(dl(".nosidecar.part"), "x");
  SetMtime(dl(".nosidecar.part"), now - week * 2);
  MakePart(dl(".bad.part"), now - week * 2);
  WriteAll(dl(".bad.part.meta.json"), "not json");
  // Links where they can be made (not under Wine).
  const bool links = MakeLink(outside_ + "/victim", dl(".link.part"));
  if (links) {
    WriteAll(dl(".link.part.meta.json"), "{\"size\":1,\"updatedAt\":\"2000-01-01T00:00:00Z\"}");
    // Beyond this link lies a sidecar, victim.part.meta.json, that a walk entering the link could
    // pick up, which would show in the scanned count.
    ASSERT_TRUE(MakeLink(outside_, dl("outlink")));
  }

  logger::Logger log = QuietLogger();
  auto c = sweepOrphanPartFiles(log, dl(), week, [&] { return now; });
  EXPECT_FALSE(LExists(dl(".exact.part")));
  EXPECT_FALSE(LExists(dl(".exact.part.meta.json")));
  EXPECT_FALSE(LExists(dl("sub/.old.part")));
  EXPECT_TRUE(LExists(dl(".young.part")));
  EXPECT_TRUE(LExists(dl(".fresh-sidecar.part")));
  EXPECT_TRUE(LExists(dl("legacy.part")));
  EXPECT_TRUE(LExists(dl(".nosidecar.part")));
  EXPECT_TRUE(LExists(dl(".bad.part")));
  if (links) {
    EXPECT_TRUE(LExists(dl(".link.part")));
  }
  EXPECT_EQ(c.deleted, 2);
  // The exact, old, young, fresh-sidecar, legacy and bad parts make 6, and the link part makes 7;
  // .nosidecar.part has no sidecar to be found by. The young and fresh ones are scanned but
  // neither deleted nor skipped.
  EXPECT_EQ(c.scanned, links ? 7 : 6);
  EXPECT_EQ(c.skipped, links ? 3 : 2);  // legacy, unreadable sidecar, link part
  ExpectSentinelUnchanged();
  // Nothing configured: nothing happens.
  EXPECT_EQ(sweepOrphanPartFiles(log, "  ", week, [&] { return now; }).scanned, 0);
}

TEST_F(SweepTest, ArchiveViewCutOff) {
  const auto now = system_clock::now();
  std::string tmp = root_ + "/tmp";
  fs::create_directories(tmp);
  WriteAll(tmp + "/.drovel-archive-view-old/a/b", "x");
  // Set after the content is made, as adding an entry renews the folder's own modification time.
  SetMtime(tmp + "/.drovel-archive-view-old", now - std::chrono::hours(6));
  WriteAll(tmp + "/.drovel-archive-view-young/a", "x");
  SetMtime(tmp + "/.drovel-archive-view-young", now - std::chrono::hours(6) + std::chrono::seconds(1));
  WriteAll(tmp + "/.drovel-archive-view-file", "x");
  SetMtime(tmp + "/.drovel-archive-view-file", now - std::chrono::hours(48));
  const bool links = MakeLink(outside_, tmp + "/.drovel-archive-view-link");  // not under Wine
  if (links) SetMtime(tmp + "/.drovel-archive-view-link", now - std::chrono::hours(48));
  fs::create_directories(tmp + "/other");
  SetMtime(tmp + "/other", now - std::chrono::hours(48));
  // A link inside an old view folder is removed, not followed.
  fs::create_directories(tmp + "/.drovel-archive-view-deep");
  if (links) {
    ASSERT_TRUE(MakeLink(outside_, tmp + "/.drovel-archive-view-deep/out"));
  }
  SetMtime(tmp + "/.drovel-archive-view-deep", now - std::chrono::hours(7));

  logger::Logger log = QuietLogger();
  auto c = sweepArchiveTmp(log, tmp, [&] { return now; });
  EXPECT_FALSE(LExists(tmp + "/.drovel-archive-view-old"));
  EXPECT_FALSE(LExists(tmp + "/.drovel-archive-view-deep"));
  EXPECT_TRUE(LExists(tmp + "/.drovel-archive-view-young"));
  EXPECT_TRUE(LExists(tmp + "/.drovel-archive-view-file"));
  if (links) {
    EXPECT_TRUE(LExists(tmp + "/.drovel-archive-view-link"));
  }
  EXPECT_TRUE(LExists(tmp + "/other"));
  EXPECT_EQ(c.deleted, 2);
  // The plain file and, where it could be made, the link carry the prefix but are not folders;
  // "other" lacks the prefix and is not counted.
  EXPECT_EQ(c.skipped, links ? 2 : 1);
  // The sentinel tree: compare without the temporary folder we swept.
  fs::remove_all(tmp);
  ExpectSentinelUnchanged();
}

TEST(SweeperTaskTest, EndsPromptlyWhenCancelled) {
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  logger::Logger log;
  auto start = std::chrono::steady_clock::now();
  // Each thread holds its own copy of the context; log is shared by reference, so both threads
  // must be joined before it goes out of scope.
  std::thread t([&, c = ctx] { runOrphanPartSweeper(c, log, "/nonexistent-drovel"); });
  std::thread u([&, c = ctx] { runArchiveTmpSweeper(c, log); });
  cancel();
  t.join();
  u.join();
  // The other task waits 45 s, so either one sleeping out its first wait would exceed this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));  // the first sweep waits 30 s
}

}  // namespace
}  // namespace drovel::receive
