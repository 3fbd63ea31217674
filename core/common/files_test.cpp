#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace drovel::common {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/drovel-files-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(FilesTest, ModesAndRoundTrip) {
  const mode_t old = umask(022);
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b/c").ok());
  EXPECT_EQ(ModeOf(dir_ + "/a/b"), 0755u);
  ASSERT_TRUE(WriteFile(dir_ + "/a/plain", "x").ok());
  EXPECT_EQ(ModeOf(dir_ + "/a/plain"), 0644u);
  // A secret replaces a wider file's mode.
  ASSERT_TRUE(WriteFile(dir_ + "/a/key", "old", 0644).ok());
  ASSERT_TRUE(WriteFile(dir_ + "/a/key", "secret", kSecretMode).ok());
  EXPECT_EQ(ModeOf(dir_ + "/a/key"), 0600u);
  EXPECT_EQ(ReadFile(dir_ + "/a/key").value(), "secret");
  umask(old);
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
