/*
 * Implements whole-file reads and writes, folder creation and renames on top of the sysfs calls,
 * which report 0 or an errno value. Those values become Error objects, mostly through SysError,
 * which adds the operation and path. Both writers open their target through OpenForWrite, so the
 * rule for secret modes is the same for a file written in place and for a temporary one.
 */
#include "common/files.h"

#include <errno.h>

#include "common/paths.h"
#include "common/sys_fs.h"
#include "common/sys_os.h"
#include "common/times.h"

namespace drovel::common {

Error SysError(std::string_view op, const std::string& path, int err) {
  // Only ENOENT counts as "not found"; a permission failure, for example, is kIO, so callers
  // cannot mistake it for a missing file.
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO;
  return Error(std::string(op) + " " + path + ": " + ErrnoText(err), kind);
}

Result<std::string> MakeTempDir(const std::string& parent, std::string_view prefix) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Starting at EEXIST lets the first attempt run. Mkdir itself tests whether the name is free,
  // which leaves no gap between check and creation; a taken name draws a new one, up to 100 times,
  // and any other error ends the loop.
  int err = EEXIST;
  std::string path;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    unsigned char r[6];
    if (Error e = os::RandomBytes(r, sizeof r); !e.ok()) return e.Wrap("mkdtemp " + parent);
    std::string name(prefix);
    // The - 1 leaves out the terminating NUL, giving 62 letters: byte 200 picks index 200 % 62 =
    // 14, an 'o'.
    for (unsigned char c : r) name += kLetters[c % (sizeof kLetters - 1)];
    path = Join(parent, name);
    err = sysfs::Mkdir(path, 0700);
  }
  if (err != 0) return SysError("mkdtemp", path, err);
  return path;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Error();
  sysfs::Info info;
  if (sysfs::Stat(path, info) == 0) {
    if (info.kind == sysfs::Kind::kDir) return Error();
    return SysError("mkdir", path, ENOTDIR);
  }
  // Create the parent first, then this element.
  const std::string parent = Dir(path);
  // Comparing with `path` stops the recursion where Dir cannot shorten the path any further.
  if (parent != path && parent != "." && !parent.empty()) {
    Error e = MkdirAll(parent, mode);
    if (!e.ok()) return e;
  }
  if (int err = sysfs::Mkdir(path, mode)) {
    // Someone else may have created the folder since the Stat above; that is success, provided it
    // really is a folder.
    if (err == EEXIST && sysfs::Stat(path, info) == 0 && info.kind == sysfs::Kind::kDir) return Error();
    return SysError("mkdir", path, err);
  }
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  sysfs::Handle h;
  if (int err = sysfs::OpenFile(path, sysfs::kRead, 0, h)) return SysError("open", path, err);
  std::string out;
  sysfs::Info info;
  // The size is only a hint for the reservation. The loop reads until it gets zero bytes, so a
  // file that grows or reports size 0 is still read to its end.
  if (sysfs::Fstat(h, info) == 0 && info.size > 0) out.reserve(static_cast<size_t>(info.size));
  char buf[65536];
  for (;;) {
    size_t got = 0;
    if (int err = sysfs::Read(h, buf, sizeof buf, got)) return SysError("read", path, err);
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

namespace {

// Opens `path` for writing from its start: created with `mode`, else cut
// to zero bytes. A secret mode (no group or other bits) is also forced on
// an existing file, so that a key never stays readable by others.
Error OpenForWrite(const std::string& path, mode_t mode, sysfs::Handle& h) {
  if (int err = sysfs::OpenFile(path, sysfs::kWrite | sysfs::kCreate | sysfs::kTruncate, mode, h)) {
    return SysError("open", path, err);
  }
  // The mode given to OpenFile matters only on creation. 0600 & 077 is 0, so the mode is set again
  // here; 0644 & 077 is 044, so an existing file keeps its own.
  if ((mode & 077) == 0) {
    if (int err = sysfs::SetMode(h, mode)) return SysError("chmod", path, err);
  }
  return Error();
}

}  // namespace

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  sysfs::Handle h;
  if (Error e = OpenForWrite(path, mode, h); !e.ok()) return e;
  Error e;
  if (int err = sysfs::WriteAll(h, data)) e = SysError("write", path, err);
  // Closing can be the first call to report a failed write, so its error counts, but it never
  // hides an earlier one.
  if (int err = h.Close(); err != 0 && e.ok()) e = SysError("close", path, err);
  return e;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      std::string_view tmp_suffix) {
  const std::string tmp = path + std::string(tmp_suffix);
  sysfs::Handle h;
  Error e = OpenForWrite(tmp, mode, h);
  if (e.ok()) {
    if (int err = sysfs::WriteAll(h, data)) e = SysError("write", tmp, err);
  }
  if (e.ok()) {
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (int err = sysfs::Sync(h)) e = SysError("sync", tmp, err);
  }
  if (int err = h.Close(); err != 0 && e.ok()) e = SysError("close", tmp, err);
  if (e.ok()) {
    if (int err = sysfs::Rename(tmp, path, true)) {
      e = Error("rename " + tmp + " " + path + ": " + ErrnoText(err), ErrorKind::kIO);
    }
  }
  // Best effort: the result is dropped so that the caller sees the error that caused the failure.
  if (!e.ok()) (void)sysfs::Unlink(tmp);
  return e;
}

Result<std::string> MoveAsideCorrupt(const std::string& path) {
  // "2026-12-17T10:25:30.123Z" -> "20261217T102530Z": no characters that a
  // file system may refuse.
  std::string stamp;
  for (char c : Time::NowUTC().Format()) {
    // Stopping at either character drops the fraction when there is one and also handles a time
    // without it; the "Z" is added back below.
    if (c == '.' || c == 'Z') break;
    if (c != '-' && c != ':') stamp.push_back(c);
  }
  const std::string base = path + ".corrupt-" + stamp + "Z";
  int err = 0;
  for (int n = 0; n < 100; ++n) {
    const std::string to = n == 0 ? base : base + "-" + std::to_string(n);
    // With false an existing target is not replaced but reported as EEXIST, which moves on to the
    // next suffix. Any other error ends the search at once.
    err = sysfs::Rename(path, to, false);
    if (err == 0) return to;
    if (err != EEXIST) break;
  }
  return Error("rename " + path + ": " + ErrnoText(err), ErrorKind::kIO);
}

bool PathExists(const std::string& path) {
  sysfs::Info info;
  // Any Stat failure gives false, so a path below a folder that may not be searched also looks
  // absent.
  return sysfs::Stat(path, info) == 0;
}

}  // namespace drovel::common
