#include "common/platform.h"

#include <gtest/gtest.h>

#include "common/paths.h"
#include "common/sys_fs.h"
#include "common/sys_testing.h"

namespace drovel::common::platform {
namespace {

TEST(Platform, Services) {
#ifdef _WIN32
  EXPECT_STREQ(Name(), "windows");
#else
  EXPECT_STREQ(Name(), "linux");
#endif
  auto host = HostName();
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->empty());
  auto ifs = Interfaces();
  ASSERT_TRUE(ifs.ok()) << ifs.error().message();
  bool loopback = false;
  for (const auto& ni : *ifs) {
    if (!ni.loopback) continue;
    loopback = true;
    EXPECT_GT(ni.index, 0);
    bool has_v4 = false;
    for (const auto& a : ni.addrs) {
      if (!a.v6 && a.ip == "127.0.0.1") {
        has_v4 = true;
        EXPECT_EQ(a.prefixLen, 8);
      }
    }
    EXPECT_TRUE(has_v4);
  }
  EXPECT_TRUE(loopback);
}

// The temporary folder exists and takes new folders; what this process
// makes there is its own, and a path that does not exist is nobody's.
TEST(Platform, TempDirAndOwnership) {
  const std::string tmp = TempDir();
  ASSERT_FALSE(tmp.empty());
  EXPECT_TRUE(IsAbs(tmp)) << tmp;
  sysfs::Info info;
  ASSERT_EQ(sysfs::Stat(tmp, info), 0) << tmp;
  EXPECT_EQ(info.kind, sysfs::Kind::kDir);
  testing::ScratchDir scratch;
  const std::string mine = scratch / "ours";
  ASSERT_EQ(sysfs::Mkdir(mine, 0700), 0);
  EXPECT_TRUE(OwnedByCurrentUser(mine));
  EXPECT_FALSE(OwnedByCurrentUser(scratch / "absent"));
}

}  // namespace
}  // namespace drovel::common::platform
