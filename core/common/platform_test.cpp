#include "common/platform.h"

#include <gtest/gtest.h>

#include "common/files.h"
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

// A secret's file: this user alone may read it; the folder's free space
// can be told.
TEST(Platform, RestrictToOwnerAndFreeSpace) {
  testing::ScratchDir scratch;
  const std::string f = scratch / "secret";
  ASSERT_TRUE(WriteFile(f, "s", 0644).ok());
  ASSERT_TRUE(RestrictToOwner(f).ok());
#ifndef _WIN32
  sysfs::Info info;
  ASSERT_EQ(sysfs::Stat(f, info), 0);
  EXPECT_EQ(info.mode & 0777, 0600u);
#endif
  EXPECT_EQ(*ReadFile(f), "s") << "still readable by its owner";
  EXPECT_FALSE(RestrictToOwner(scratch / "absent").ok());
  uint64_t free_bytes = 0;
  ASSERT_EQ(sysfs::FreeSpace(scratch.path(), free_bytes), 0);
  EXPECT_GT(free_bytes, 0u);
  EXPECT_NE(sysfs::FreeSpace(scratch / "absent", free_bytes), 0);
}

}  // namespace
}  // namespace drovel::common::platform
