/*
 * Opens, inspects, writes and renames entries relative to an open folder handle, so that a folder
 * opened once is not looked up by path again. OpenRoot resolves the links in the root a single
 * time; OpenDirBeneathFd then descends one name at a time, and the functions ending in At work on
 * single names inside the handle it returns. The platform calls give an errno, 0 for success,
 * which is usually turned into a SysError naming the path. WriteFileAtomic and ReadNoFollow start
 * from a path instead.
 */
#include "receive/safefs.h"

#include <errno.h>

#include <openssl/evp.h>

#include <memory>

#include "common/env.h"
#include "common/files.h"
#include "common/paths.h"

namespace drovel::receive::safefs {

namespace sysfs = common::sysfs;

Result<std::string> RealPath(const std::string& path) {
  std::string out;
  if (int err = sysfs::RealPath(path, out)) return common::SysError("realpath", path, err);
  return out;
}

// Climbs from the full path until RealPath succeeds, collecting the names it strips. With only /dl
// present and linked to /mnt/d, /dl/a/b collects b, then a, and gives /mnt/d/a/b. Any failure of
// RealPath, not just a missing name, moves one level up.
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
    // The top folder is its own parent; without this test the loop would not end when even that
    // fails to resolve.
    if (parent == head) return path;
    tail.push_back(common::Base(head));
    head = parent;
  }
}

Result<UniqueFd> OpenRoot(const std::string& root) {
  auto real = RealPath(root);
  if (!real.ok()) return real.error();
  UniqueFd dir;
  if (int err = sysfs::OpenDir(*real, dir)) return common::SysError("open", *real, err);
  return dir;
}

Result<UniqueFd> OpenDirBeneath(const std::string& root, const std::vector<std::string>& elems,
                                bool create, const Error& unsafe) {
  auto dir = OpenRoot(root);
  if (!dir.ok()) return dir.error();
  return OpenDirBeneathFd(*dir, root, elems, create, unsafe);
}

Result<UniqueFd> OpenDirBeneathFd(const UniqueFd& rootfd, const std::string& root_shown,
                                  const std::vector<std::string>& elems, bool create, const Error& unsafe,
                                  bool* made) {
  UniqueFd dir;
  if (made) *made = false;
  // The walk works on a duplicate, so rootfd stays with the caller and an empty elems still gives
  // a handle of its own.
  if (int err = sysfs::Duplicate(rootfd, dir)) return common::SysError("open", root_shown, err);
  std::string shown = root_shown;
  for (const auto& e : elems) {
    // Each element must be one plain name: ".." would climb out of the root, and "a/b" would have
    // the system walk a step that is not checked here.
    if (e.empty() || e == "." || e == ".." || e.find('/') != std::string::npos) return unsafe;
    shown = common::Join(shown, e);
    UniqueFd next;
    int err = sysfs::OpenDirAt(dir, e, false, common::kDirMode, next);
    if (err == ENOENT && create) {
      // Told apart from an open of what was there, so that the caller knows
      // the folder holds only what it puts there itself.
      err = sysfs::OpenDirAt(dir, e, true, common::kDirMode, next);
      // Later elements overwrite this, so the last one decides: making a and then finding b
      // already there ends with false.
      if (made && err == 0) *made = true;
    } else if (made) {
      *made = false;
    }
    if (err) {
      // A link (or junction) on the way, a name the system would read as
      // something else (a device, a stream), or an object that is not
      // where its name is: never followed.
      if (err == ELOOP || err == EINVAL || err == EXDEV) return unsafe;
      // Opening a link as a folder can also fail with ENOTDIR, so a second lookup settles whether
      // a link stands there.
      if (err == ENOTDIR && KindAt(dir, e) == EntryKind::kLink) return unsafe;
      const bool made = !create || KindAt(dir, e) != EntryKind::kAbsent;
      return common::SysError(made ? "open" : "mkdir", shown, err);
    }
    // The next name is looked up relative to this handle, not through the path in shown, which
    // serves messages only.
    dir = std::move(next);
  }
  return dir;
}

EntryKind KindAt(const UniqueFd& dir, const std::string& name) {
  sysfs::Info info;
  // kUnreadable keeps a failed lookup apart from a missing name, so that a caller does not take it
  // for a free one.
  if (int err = sysfs::StatAt(dir, name, info)) return err == ENOENT ? EntryKind::kAbsent : EntryKind::kUnreadable;
  switch (info.kind) {
    case sysfs::Kind::kFile: return EntryKind::kFile;
    case sysfs::Kind::kDir: return EntryKind::kFolder;
    case sysfs::Kind::kLink: return EntryKind::kLink;
    case sysfs::Kind::kNone: return EntryKind::kAbsent;
    default: return EntryKind::kOther;
  }
}

Result<int64_t> SizeAt(const UniqueFd& dir, const std::string& name) {
  sysfs::Info info;
  if (int err = sysfs::StatAt(dir, name, info)) {
    if (err == ENOENT) return int64_t{-1};
    return common::SysError("stat", name, err);
  }
  return info.size;
}

int RenameNoReplace(const UniqueFd& dir, const std::string& from, const std::string& to) {
  return sysfs::RenameAt(dir, from, dir, to, false);
}

Result<std::string> Sha256At(const UniqueFd& dir, const std::string& name) {
  UniqueFd fd;
  if (int err = sysfs::OpenAt(dir, name, sysfs::kRead, 0, fd)) return common::SysError("open", name, err);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error("sha256: init failed", common::ErrorKind::kIO);
  }
  // Hashes in pieces of at most 256 KiB (1 << 18 bytes), so memory use does not grow with the
  // file.
  std::vector<char> buf(1 << 18);
  while (true) {
    size_t n = 0;
    if (int err = sysfs::Read(fd, buf.data(), buf.size(), n)) return common::SysError("read", name, err);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), n);
  }
  return FinishHex(ctx.get());
}

std::string FinishHex(EVP_MD_CTX* ctx) {
  // Has room for the longest digest; SHA-256 fills 32 bytes of it, which gives 64 hex digits.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  return common::HexLower(md, len);
}

Error WriteFileAt(const UniqueFd& dir, const std::string& name, std::string_view data, unsigned mode,
                  const std::string& shown) {
  UniqueFd fd;
  if (int err = sysfs::OpenAt(dir, name, sysfs::kWrite | sysfs::kCreate | sysfs::kTruncate, mode, fd)) {
    return common::SysError("open", shown, err);
  }
  if (int err = sysfs::WriteAll(fd, data)) return common::SysError("write", shown, err);
  // Some file systems report a failed write only at close, so the result counts; whatever the
  // cause, it is reported as EIO.
  if (fd.Close() != 0) return common::SysError("close", shown, EIO);
  return Error();
}

Error WriteFileAtomicAt(const UniqueFd& dir, const std::string& name, std::string_view data, unsigned mode,
                        const std::string& shown, int* err_no, bool hidden) {
  // The fixed name lets a new attempt truncate and reuse a leftover temporary, but calls for the
  // same name must not overlap, as they would write into one file.
  const std::string tmp = name + ".tmp";
  int saved = 0;
  Error err;
  // The rename would replace a link rather than follow it; a link standing
  // at the name is refused all the same, as an open without following
  // links would be.
  if (KindAt(dir, name) == EntryKind::kLink) {
    if (err_no) *err_no = ELOOP;
    return common::SysError("open", shown, ELOOP);
  }
  UniqueFd fd;
  if (int e = sysfs::OpenAt(dir, tmp, sysfs::kWrite | sysfs::kCreate | sysfs::kTruncate, mode, fd, hidden)) {
    if (err_no) *err_no = e;
    return common::SysError("open", shown, e);
  }
  if (int e = sysfs::WriteAll(fd, data)) {
    saved = e;
    err = common::SysError("write", shown, saved);
  }
  // Closed before the rename, so that a write error reported late still leaves the old content at
  // name.
  if (err.ok() && fd.Close() != 0) {
    saved = EIO;
    err = common::SysError("close", shown, saved);
  }
  if (err.ok()) {
    if (int e = sysfs::RenameAt(dir, tmp, dir, name, true)) {
      saved = e;
      err = common::SysError("rename", shown, saved);
    }
  }
  if (!err.ok()) {
    (void)fd.Close();
    (void)sysfs::UnlinkAt(dir, tmp, false);
  }
  if (err_no) *err_no = saved;
  return err;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode, int* err_no) {
  UniqueFd dir;
  if (int e = sysfs::OpenDir(common::Dir(path), dir)) {
    if (err_no) *err_no = e;
    return common::SysError("open", path, e);
  }
  return WriteFileAtomicAt(dir, common::Base(path), data, mode, path, err_no);
}

Result<std::string> ReadNoFollow(const std::string& path) {
  UniqueFd fd;
  if (int err = sysfs::OpenFile(path, sysfs::kRead | sysfs::kNoFollow, 0, fd)) {
    if (err == EINVAL || err == EISDIR) {
      return Error("read " + path + ": not a regular file", common::ErrorKind::kIO);
    }
    return common::SysError("open", path, err);
  }
  sysfs::Info info;
  if (int err = sysfs::Fstat(fd, info)) return common::SysError("stat", path, err);
  // Sidecars are tiny; refuse anything that could not be one.
  if (info.size > (1 << 20)) return Error("read " + path + ": file too large", common::ErrorKind::kIO);
  std::string out;
  char buf[8192];
  while (true) {
    size_t n = 0;
    if (int err = sysfs::Read(fd, buf, sizeof buf, n)) return common::SysError("read", path, err);
    if (n == 0) break;
    out.append(buf, n);
    // The file can grow after the size check, so the limit of 1048576 bytes is applied again to
    // what was actually read; exactly that many still pass.
    if (out.size() > (1 << 20)) return Error("read " + path + ": file too large", common::ErrorKind::kIO);
  }
  return out;
}

}  // namespace drovel::receive::safefs
