#include "receive/safefs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <memory>

#include "common/files.h"
#include "common/paths.h"

namespace drovel::receive::safefs {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    (void)reset();
    fd_ = o.release();
  }
  return *this;
}

Error UniqueFd::reset() {
  if (fd_ < 0) return Error();
  int f = release();
  if (::close(f) != 0 && errno != EINTR) return common::SysError("close", "", errno);
  return Error();
}

Result<std::string> RealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return common::SysError("realpath", path, errno);
  std::string out(r);
  ::free(r);
  return out;
}

std::string ResolveExisting(const std::string& path) {
  std::string head = path;
  std::vector<std::string> tail;
  while (true) {
    auto r = RealPath(head);
    if (r.ok()) {
      std::string out = r.value();
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out = common::Join(out, *it);
      return out;
    }
    std::string parent = common::Dir(head);
    if (parent == head) return path;
    tail.push_back(common::Base(head));
    head = parent;
  }
}

Result<UniqueFd> OpenRoot(const std::string& root) {
  auto real = RealPath(root);
  if (!real.ok()) return real.error();
  UniqueFd dir(::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return common::SysError("open", *real, errno);
  return dir;
}

Result<UniqueFd> OpenDirBeneath(const std::string& root, const std::vector<std::string>& elems,
                                bool create, const Error& unsafe) {
  auto dir = OpenRoot(root);
  if (!dir.ok()) return dir.error();
  return OpenDirBeneathFd(dir->get(), root, elems, create, unsafe);
}

Result<UniqueFd> OpenDirBeneathFd(int rootfd, const std::string& root_shown, const std::vector<std::string>& elems,
                                  bool create, const Error& unsafe) {
  UniqueFd dir(::openat(rootfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return common::SysError("open", root_shown, errno);
  std::string shown = root_shown;
  for (const auto& e : elems) {
    if (e.empty() || e == "." || e == ".." || e.find('/') != std::string::npos) return unsafe;
    shown = common::Join(shown, e);
    int fd = ::openat(dir.get(), e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), e.c_str(), common::kDirMode) != 0 && errno != EEXIST) {
        return common::SysError("mkdir", shown, errno);
      }
      fd = ::openat(dir.get(), e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      int err = errno;
      if (err == ELOOP || err == ENOTDIR) {
        if (KindAt(dir.get(), e) == EntryKind::kLink) return unsafe;
        if (err == ELOOP) return unsafe;
      }
      return common::SysError("open", shown, err);
    }
    dir = UniqueFd(fd);
  }
  return dir;
}

EntryKind KindAt(int dfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? EntryKind::kAbsent : EntryKind::kUnreadable;
  }
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISDIR(st.st_mode)) return EntryKind::kFolder;
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

Result<int64_t> SizeAt(int dfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return int64_t{-1};
    return common::SysError("stat", name, errno);
  }
  return static_cast<int64_t>(st.st_size);
}

int RenameNoReplace(int dfd, const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(dfd, from.c_str(), dfd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // File systems without the flag: a hard link fails when `to` exists.
  if (::linkat(dfd, from.c_str(), dfd, to.c_str(), 0) != 0) return errno;
  if (::unlinkat(dfd, from.c_str(), 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

Result<std::string> Sha256At(int dfd, const std::string& name) {
  UniqueFd fd(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return common::SysError("open", name, errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error("sha256: init failed", common::ErrorKind::kIO);
  }
  std::vector<char> buf(1 << 18);
  while (true) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::SysError("read", name, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

Error WriteFileAt(int dfd, const std::string& name, std::string_view data, unsigned mode,
                  const std::string& shown) {
  UniqueFd fd(::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       static_cast<mode_t>(mode)));
  if (!fd.valid()) return common::SysError("open", shown, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::SysError("write", shown, errno);
    }
    off += static_cast<size_t>(n);
  }
  if (auto err = fd.reset()) return common::SysError("close", shown, EIO);
  return Error();
}

Error WriteFileAtomicAt(int dfd, const std::string& name, std::string_view data, unsigned mode,
                        const std::string& shown, int* err_no) {
  const std::string tmp = name + ".tmp";
  int saved = 0;
  Error err;
  // The rename would replace a link rather than follow it; a link standing
  // at the name is refused all the same, as an open without following
  // links would be.
  if (KindAt(dfd, name) == EntryKind::kLink) {
    if (err_no) *err_no = ELOOP;
    return common::SysError("open", shown, ELOOP);
  }
  UniqueFd fd(::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       static_cast<mode_t>(mode)));
  if (!fd.valid()) {
    saved = errno;
    if (err_no) *err_no = saved;
    return common::SysError("open", shown, saved);
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      saved = errno;
      err = common::SysError("write", shown, saved);
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (!err && fd.reset()) {
    saved = EIO;
    err = common::SysError("close", shown, saved);
  }
  if (!err && ::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
    saved = errno;
    err = common::SysError("rename", shown, saved);
  }
  if (err) {
    (void)fd.reset();
    (void)::unlinkat(dfd, tmp.c_str(), 0);
  }
  if (err_no) *err_no = saved;
  return err;
}

Result<std::string> ReadNoFollow(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return common::SysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file", common::ErrorKind::kIO);
  // Sidecars are tiny; refuse anything that could not be one.
  if (st.st_size > (1 << 20)) return Error("read " + path + ": file too large", common::ErrorKind::kIO);
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::SysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1 << 20)) return Error("read " + path + ": file too large", common::ErrorKind::kIO);
  }
  return out;
}

}  // namespace drovel::receive::safefs
