// Helpers shared by the receive-side tests: a temporary tree with a
// download folder and a sentinel tree beside it, and byte sources.
#pragma once

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "common/paths.h"
#include "common/sys_fs.h"
#include "common/sys_os.h"
#include "common/sys_testing.h"
#include "common/testing.h"
#include "receive/writer.h"

namespace drovel::receive::testing {

namespace fs = std::filesystem;

using testsupport::ReadAll;
using testsupport::WriteAll;

namespace sysfs = common::sysfs;

inline bool LExists(const std::string& path) {
  sysfs::Info st;
  return sysfs::Lstat(path, st) == 0;
}

// Symbolic links need Linux here: Wine makes no reparse points, so a test
// that needs a link is skipped where one cannot be made.
#ifdef _WIN32
#define DROVEL_SKIP_WITHOUT_SYMLINKS() GTEST_SKIP() << "needs symbolic links, which Wine cannot make"
#else
#define DROVEL_SKIP_WITHOUT_SYMLINKS() (void)0
#endif

// Makes a symbolic link `link` -> `target` (a relative target is taken
// from the link's folder); false when the system cannot make one.
inline bool MakeLink(const std::string& target, const std::string& link) {
#ifdef _WIN32
  const std::string abs = common::IsAbs(target) ? target : common::Join(common::Dir(link), target);
  sysfs::Info info;
  const bool to_dir = sysfs::Stat(abs, info) == 0 && info.kind == sysfs::Kind::kDir;
  return common::testing::MakeSymlink(target, link, to_dir);
#else
  std::filesystem::create_symlink(target, link);
  return true;
#endif
}
#define DROVEL_LINK_OR_SKIP(target, link)                                                      \
  do {                                                                                         \
    if (!::drovel::receive::testing::MakeLink((target), (link))) {                             \
      GTEST_SKIP() << "needs symbolic links, which this system (Wine) cannot make";            \
    }                                                                                          \
  } while (0)

// Everything below `root` except the subtree `skip`: type, content or link
// target, and mode; links are not followed.
inline std::map<std::string, std::string> Snapshot(const std::string& root, const std::string& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string p = it->path().string();
    if (p == skip) {
      it.disable_recursion_pending();
      continue;
    }
    sysfs::Info st;
    (void)sysfs::Lstat(p, st);
    std::string v = std::to_string(st.mode) + ":";
    std::string target;
    if (st.kind == sysfs::Kind::kLink) v += "link:" + (sysfs::ReadLink(p, target) == 0 ? target : "?");
    else if (st.kind == sysfs::Kind::kFile) v += "file:" + ReadAll(p);
    else v += "dir";
    out[p] = v;
  }
  return out;
}

// A temporary tree: <root>/dl is the download folder, <root>/outside a
// sentinel tree that no received data may touch.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    unsigned char b[8] = {};
    (void)common::os::RandomBytes(b, sizeof b);
    std::string name = "drovel-recv-";
    for (unsigned char c : b) name += std::to_string(c);
    root_ = common::Join(fs::temp_directory_path().string(), name);
    fs::create_directories(root_);
    // The resolved name, so that paths the receiver reports compare equal.
    std::string real;
    if (sysfs::RealPath(root_, real) == 0) root_ = real;
    dl_ = common::Join(root_, "dl");
    outside_ = common::Join(root_, "outside");
    fs::create_directories(dl_);
    WriteAll(outside_ + "/victim", "sentinel");
    WriteAll(outside_ + "/dir/f", "sentinel 2");
    WriteAll(outside_ + "/victim.part.meta.json", "{\"name\":\"x\",\"size\":3}");
    before_ = Snapshot(root_, dl_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void ExpectSentinelUnchanged() { EXPECT_EQ(Snapshot(root_, dl_), before_); }
  // Paths in the platform's own form ("/" in `rel` becomes "\\" on Windows).
  std::string dl(const std::string& rel = "") const { return rel.empty() ? dl_ : common::Join(dl_, rel); }

  std::string root_, dl_, outside_;
  std::map<std::string, std::string> before_;
};

// Yields `data`; after `fail_after` bytes it fails like a lost connection.
inline ByteSource FromString(std::string data, size_t fail_after = std::string::npos) {
  auto pos = std::make_shared<size_t>(0);
  auto d = std::make_shared<std::string>(std::move(data));
  return [pos, d, fail_after](char* buf, size_t n) -> Result<size_t> {
    if (*pos >= fail_after) return Error("connection lost", common::ErrorKind::kNetwork);
    size_t left = std::min(d->size(), fail_after) - *pos;
    size_t k = std::min(n, left);
    std::copy(d->data() + *pos, d->data() + *pos + k, buf);
    *pos += k;
    return k;
  };
}

inline FileMetadata FileEntry(int64_t id, const std::string& rel, int64_t size, const std::string& kind = "file") {
  FileMetadata m;
  m.fileId = id;
  m.name = fs::path(rel).filename().string();
  m.relativePath = rel;
  m.size = size;
  m.kind = kind;
  return m;
}

inline FileMetadata LinkEntry(int64_t id, const std::string& rel, const std::string& target) {
  FileMetadata m = FileEntry(id, rel, 0, "symlink");
  m.linkTarget = target;
  return m;
}

#ifndef _WIN32
// A tmpfs of `size` ("2m") mounted at `path` (made first) for the test's
// life, to fill the disk; why() tells the test why it could not be made
// (empty once mounted).
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& path, const std::string& size) : path_(path) {
    if (::geteuid() != 0) {
      why_ = "needs root to mount a small tmpfs";
      return;
    }
    fs::create_directories(path);
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  const std::string& why() const { return why_; }

 private:
  std::string path_, why_;
  bool mounted_ = false;
};
#endif

}  // namespace drovel::receive::testing
