#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/sys_fs.h"
#include "common/sys_testing.h"

namespace drovel::common {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  testing::ScratchDir tmp_;
  std::string dir_ = tmp_.path();
};

unsigned ModeOf(const std::string& p) {
  sysfs::Info info;
  sysfs::Stat(p, info);
  return info.mode;
}

TEST_F(FilesTest, ModesAndRoundTrip) {
#ifndef _WIN32
  const mode_t old = umask(022);
#endif
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b/c").ok());
  EXPECT_EQ(ModeOf(dir_ + "/a/b"), 0755u);
  ASSERT_TRUE(WriteFile(dir_ + "/a/plain", "x").ok());
  EXPECT_EQ(ModeOf(dir_ + "/a/plain"), 0644u);
  ASSERT_TRUE(WriteFile(dir_ + "/a/key", "old", 0644).ok());
  ASSERT_TRUE(WriteFile(dir_ + "/a/key", "secret", kSecretMode).ok());
#ifndef _WIN32
  // A secret replaces a wider file's mode. (Windows has no mode bits: the
  // profile folder's access list keeps the application data private.)
  EXPECT_EQ(ModeOf(dir_ + "/a/key"), 0600u);
  umask(old);
#endif
  EXPECT_EQ(ReadFile(dir_ + "/a/key").value(), "secret");
  auto missing = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
}

TEST_F(FilesTest, AtomicWriteKeepsOldFileOnFailure) {
  const std::string path = dir_ + "/store.json";
  ASSERT_TRUE(WriteFileAtomic(path, "[1]").ok());
  EXPECT_EQ(ReadFile(path).value(), "[1]");
  EXPECT_FALSE(PathExists(path + ".tmp"));
  // The rename cannot replace a non-empty folder: the old content stays and
  // no temporary file is left behind.
  const std::string blocked = dir_ + "/blocked";
  ASSERT_TRUE(MkdirAll(blocked + "/child").ok());
  EXPECT_FALSE(WriteFileAtomic(blocked, "data").ok());
  EXPECT_FALSE(PathExists(blocked + ".tmp"));
  EXPECT_TRUE(PathExists(blocked + "/child"));
}

}  // namespace
}  // namespace drovel::common
