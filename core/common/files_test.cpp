#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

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

TEST_F(FilesTest, TempDirsAreNewAndPrivate) {
  auto a = MakeTempDir(dir_, "drovel-x-");
  auto b = MakeTempDir(dir_, "drovel-x-");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Dir(*a), dir_);
  EXPECT_EQ(Base(*a).rfind("drovel-x-", 0), 0u);
  EXPECT_EQ(Base(*a).size(), std::string("drovel-x-").size() + 6);
  sysfs::Info info;
  ASSERT_EQ(sysfs::Stat(*a, info), 0);
  EXPECT_EQ(info.kind, sysfs::Kind::kDir);
#ifndef _WIN32
  EXPECT_EQ(info.mode, 0700u);
#endif
  EXPECT_FALSE(MakeTempDir(dir_ + "/absent", "x").ok());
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

// Damaged stores keep their bytes under a new name; two in the same second
// do not overwrite each other.
TEST_F(FilesTest, MoveAsideCorruptKeepsEveryCopy) {
  const std::string path = dir_ + "/store.json";
  std::vector<std::string> moved;
  for (const char* content : {"first", "second"}) {
    ASSERT_TRUE(WriteFile(path, content).ok());
    auto to = MoveAsideCorrupt(path);
    ASSERT_TRUE(to.ok()) << to.error().message();
    EXPECT_FALSE(PathExists(path));
    EXPECT_EQ(ReadFile(*to).value(), content);
    // "<path>.corrupt-YYYYMMDDTHHMMSSZ", optionally "-<n>".
    const std::string rest = to->substr(path.size());
    EXPECT_EQ(rest.rfind(".corrupt-", 0), 0u) << *to;
    EXPECT_GE(rest.size(), std::string(".corrupt-20261217T102530Z").size()) << *to;
    EXPECT_EQ(rest.find(':'), std::string::npos) << *to;
    moved.push_back(*to);
  }
  EXPECT_NE(moved[0], moved[1]);
  EXPECT_EQ(ReadFile(moved[0]).value(), "first");
  EXPECT_FALSE(MoveAsideCorrupt(dir_ + "/missing.json").ok());
}

}  // namespace
}  // namespace drovel::common
