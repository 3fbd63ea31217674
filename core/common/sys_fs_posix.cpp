// POSIX implementation of the file layer: *at calls with O_NOFOLLOW.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/files.h"
#include "common/sys_fs.h"

namespace drovel::common {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace drovel::common

namespace drovel::common::sysfs {
namespace {

// Never gives kNone, since a mode exists only for an object that was found. kLink can come out
// only when the status was taken without following links.
Kind KindFromMode(mode_t m) {
  if (S_ISREG(m)) return Kind::kFile;
  if (S_ISDIR(m)) return Kind::kDir;
  if (S_ISLNK(m)) return Kind::kLink;
  return Kind::kOther;
}

void Fill(const struct stat& st, Info& out) {
  out.kind = KindFromMode(st.st_mode);
  out.size = static_cast<int64_t>(st.st_size);
  // Widened before the multiplication, so that the product is formed in 64 bits. A time before
  // 1970 has negative seconds and a positive rest: -1 s and 999999999 ns give -1, which SetMtime
  // splits back the same way.
  out.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Keeps the set-user-ID, set-group-ID and sticky bits beside the nine rwx bits, and drops the
  // file type, which `kind` carries.
  out.mode = static_cast<unsigned>(st.st_mode & 07777);
  out.hidden = false;
  out.dev = static_cast<uint64_t>(st.st_dev);
  out.ino = static_cast<uint64_t>(st.st_ino);
}

// The gate of the calls here that take a name relative to a folder. A slash would let the kernel
// walk through further folders, where O_NOFOLLOW guards only the last element. A NUL would end the
// name early at c_str(), so that "a\0b" would be checked but "a" opened.
bool ValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// With neither kRead nor kWrite the open is read-only, which is what kAttributes alone gets.
// O_CLOEXEC keeps the descriptor from programs started later, and O_NOCTTY keeps a terminal from
// becoming the controlling one.
int OpenFlagsOf(unsigned flags) {
  int f = O_CLOEXEC | O_NOCTTY;
  if ((flags & kRead) && (flags & kWrite)) {
    f |= O_RDWR;
  } else if (flags & kWrite) {
    f |= O_WRONLY;
  } else {
    f |= O_RDONLY;
  }
  if (flags & kCreate) f |= O_CREAT;
  // O_EXCL has no defined meaning for ordinary files without O_CREAT, so kExclusive alone is
  // ignored.
  if ((flags & kCreate) && (flags & kExclusive)) f |= O_EXCL;
  if (flags & kTruncate) f |= O_TRUNC;
  if (flags & kAppend) f |= O_APPEND;
  return f;
}

// A freshly opened descriptor must be a regular file: a folder gives EISDIR,
// anything else (a FIFO, a device) EINVAL. O_NONBLOCK kept the open itself
// from waiting on a FIFO; Linux ignores it on a regular file, elsewhere it
// is cleared again for plain blocking I/O. `open_flags` are the flags the
// descriptor was opened with.
int CheckRegular(int fd, int open_flags) {
  struct stat st {};
  // Asks the open descriptor and not the path, so the answer holds for the very object that was
  // opened even if the name has since been given to another.
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
#ifndef __linux__
  (void)::fcntl(fd, F_SETFL, open_flags & ~O_NONBLOCK);
#else
  (void)open_flags;
#endif
  return 0;
}

// For calls that return 0 on success. The call has to stand directly in the argument, so that
// nothing can change errno before it is read here.
int Done(int rc) { return rc == 0 ? 0 : errno; }

}  // namespace

Handle::Native Handle::Invalid() { return -1; }

Handle& Handle::operator=(Handle&& o) noexcept {
  // Moving a handle onto itself would otherwise close its descriptor and leave it invalid. A late
  // write error of the descriptor held before is dropped here; whoever needs it calls Close first.
  if (this != &o) {
    (void)Close();
    h_ = o.Release();
  }
  return *this;
}

int Handle::Close() {
  if (h_ < 0) return 0;
  // The handle is emptied before the close, so whatever close() returns, a second Close or the
  // destructor does nothing and cannot hit a number that was given out again meanwhile.
  const int fd = Release();
  // EINTR counts as closed: Linux has freed the descriptor by then, and a retry could close one
  // that another thread just opened.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

// ---- by path ----------------------------------------------------------------

int Stat(const std::string& path, Info& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  Fill(st, out);
  return 0;
}

int Lstat(const std::string& path, Info& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  Fill(st, out);
  return 0;
}

Kind KindOf(const std::string& path) {
  Info info;
  return Lstat(path, info) == 0 ? info.kind : Kind::kNone;
}

int Mkdir(const std::string& path, unsigned mode) { return Done(::mkdir(path.c_str(), static_cast<mode_t>(mode))); }

int Unlink(const std::string& path) { return Done(::unlink(path.c_str())); }

int Rmdir(const std::string& path) { return Done(::rmdir(path.c_str())); }

namespace {

// renameat2(RENAME_NOREPLACE) where the kernel and file system have it;
// else a hard link (which fails when `to` exists) and the removal of
// `from`; on file systems without hard links (FAT, exFAT) a check and a
// rename, which a racing writer could slip between.
int RenameNoReplace(int from_dir, const char* from, int to_dir, const char* to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  // Only the codes that can mean "flag not supported" go on to the fallbacks. Others, EEXIST above
  // all, are the final answer.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
#endif
  // For a moment both names exist, but `to` is never overwritten. With flags 0, Linux links a
  // symbolic link itself and not its target.
  if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
    // ENOENT means somebody else already removed `from`, which is the wanted end state. After any
    // other failure both names remain and the error is returned.
    if (::unlinkat(from_dir, from, 0) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  // Folders come past here too, since a hard link to one is refused with EPERM; so does a file
  // that already has the most links its file system allows (EMLINK). EXDEV and the rest end the
  // call.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return errno;
  struct stat st {};
  // Links are not followed, so a dangling link at `to` counts as taken as well. Only ENOENT proves
  // the name free.
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return Done(::renameat(from_dir, from, to_dir, to));
}

}  // namespace

int Rename(const std::string& from, const std::string& to, bool replace) {
  if (replace) return Done(::rename(from.c_str(), to.c_str()));
  // AT_FDCWD makes relative paths start at the working folder, so the helper serves this call and
  // RenameAt alike.
  return RenameNoReplace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

int RealPath(const std::string& path, std::string& out) {
  // With a null buffer realpath allocates one of the right length, which has to go back through
  // free().
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return errno;
  out = r;
  ::free(r);
  return 0;
}

int CurrentDir(std::string& out) {
  char* r = ::getcwd(nullptr, 0);
  if (r == nullptr) return errno;
  out = r;
  ::free(r);
  return 0;
}

int OpenDir(const std::string& path, Handle& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  out = Handle(fd);
  return 0;
}

int OpenFile(const std::string& path, unsigned flags, unsigned mode, Handle& out) {
  // `mode` matters only when the file is created, and the process's umask still takes bits away
  // from it.
  const int open_flags = OpenFlagsOf(flags) | O_NONBLOCK | ((flags & kNoFollow) ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), open_flags, static_cast<mode_t>(mode));
  if (fd < 0) return errno;
  // Owned from here on, so the early return below closes the descriptor. `out` changes only on
  // success.
  Handle h(fd);
  if (!(flags & kAttributes)) {
    if (int err = CheckRegular(fd, open_flags)) return err;
  }
  out = std::move(h);
  return 0;
}

int SetHidden(const std::string&, bool) { return 0; }

int Chmod(const std::string& path, unsigned mode) {
  return Done(::chmod(path.c_str(), static_cast<mode_t>(mode)));
}

int FreeSpace(const std::string& path, uint64_t& bytes) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return errno;
  // f_bavail counts blocks of f_frsize bytes. Both are widened first: 2,000,000 blocks of 4096
  // bytes are 8,192,000,000 bytes, more than 32 bits hold.
  bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  return 0;
}

namespace {

// Lists the folder of descriptor `fd` (which the listing consumes).
int ListFd(int fd, std::vector<DirEntry>& out) {
  // On success the stream owns `fd` and closedir closes it; on failure it is still ours to close,
  // with errno saved first because close may change it.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  ::rewinddir(d);
  // Collected apart from `out`, so a listing that fails halfway leaves the caller's vector as it
  // was.
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on every round because the fstatat below may have left a value behind.
    errno = 0;
    const struct dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = std::move(name);
    // The type in the entry spares a status call per name; file systems that do not fill it in say
    // DT_UNKNOWN.
    switch (ent->d_type) {
      case DT_REG:
        e.kind = Kind::kFile;
        break;
      case DT_DIR:
        e.kind = Kind::kDir;
        break;
      case DT_LNK:
        e.kind = Kind::kLink;
        break;
      case DT_UNKNOWN: {
        struct stat st {};
        // An entry that vanished since it was read stays in the list, with kNone.
        e.kind = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? KindFromMode(st.st_mode)
                                                                                  : Kind::kNone;
        break;
      }
      default:
        e.kind = Kind::kOther;
    }
    entries.push_back(std::move(e));
  }
  // Still the errno of the readdir that ended the loop; it is taken before closedir can overwrite
  // it.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return err;
  out = std::move(entries);
  return 0;
}

}  // namespace

int ListDir(const std::string& path, std::vector<DirEntry>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  return ListFd(fd, out);
}

// ---- relative to an open folder ----------------------------------------------

int OpenDirAt(const Handle& dir, const std::string& name, bool create, unsigned mode, Handle& out) {
  if (!ValidName(name)) return EINVAL;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir.native(), name.c_str(), flags);
  if (fd < 0 && errno == ENOENT && create) {
    // EEXIST is no failure: another process or thread may have made the name since the first open.
    // The second open then decides, and still refuses a link or a file.
    if (::mkdirat(dir.native(), name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return errno;
    fd = ::openat(dir.native(), name.c_str(), flags);
  }
  if (fd < 0) {
    // Saved because the fstatat below sets errno anew.
    const int err = errno;
    // O_DIRECTORY may be checked before O_NOFOLLOW: a link to a file then
    // reads ENOTDIR. Either way a link is what the caller must hear about.
    if (err == ENOTDIR) {
      struct stat st {};
      if (::fstatat(dir.native(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
    }
    return err;
  }
  out = Handle(fd);
  return 0;
}

int OpenAt(const Handle& dir, const std::string& name, unsigned flags, unsigned mode, Handle& out, bool) {
  if (!ValidName(name)) return EINVAL;
  // O_NOFOLLOW is set whether or not kNoFollow was passed, unlike in OpenFile.
  const int open_flags = OpenFlagsOf(flags) | O_NOFOLLOW | O_NONBLOCK;
  const int fd = ::openat(dir.native(), name.c_str(), open_flags, static_cast<mode_t>(mode));
  if (fd < 0) return errno;
  Handle h(fd);
  if (!(flags & kAttributes)) {
    // As in OpenFile, a refused object is closed by `h`, and kAttributes skips the check so that
    // folders open too.
    if (int err = CheckRegular(fd, open_flags)) return err;
  }
  out = std::move(h);
  return 0;
}

int MkdirAt(const Handle& dir, const std::string& name, unsigned mode) {
  if (!ValidName(name)) return EINVAL;
  return Done(::mkdirat(dir.native(), name.c_str(), static_cast<mode_t>(mode)));
}

int StatAt(const Handle& dir, const std::string& name, Info& out) {
  if (!ValidName(name)) return EINVAL;
  struct stat st {};
  if (::fstatat(dir.native(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  Fill(st, out);
  return 0;
}

int UnlinkAt(const Handle& dir, const std::string& name, bool is_dir) {
  if (!ValidName(name)) return EINVAL;
  // AT_REMOVEDIR turns the call into an rmdir, which fails on a folder that still has entries;
  // without it a folder is refused.
  return Done(::unlinkat(dir.native(), name.c_str(), is_dir ? AT_REMOVEDIR : 0));
}

int RenameAt(const Handle& from_dir, const std::string& from, const Handle& to_dir, const std::string& to,
             bool replace) {
  // Both names are checked before either is touched.
  if (!ValidName(from) || !ValidName(to)) return EINVAL;
  if (replace) return Done(::renameat(from_dir.native(), from.c_str(), to_dir.native(), to.c_str()));
  return RenameNoReplace(from_dir.native(), from.c_str(), to_dir.native(), to.c_str());
}

int ReadLink(const std::string& path, std::string& out) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    // readlink neither ends the text with a NUL nor reports a cut, so a result that fills the
    // buffer may be incomplete. A target of 255 bytes fits at once; one of 256 is read again with
    // 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      out = std::move(buf);
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

int SymlinkAt(const std::string& target, const Handle& dir, const std::string& name) {
  if (!ValidName(name)) return EINVAL;
  return Done(::symlinkat(target.c_str(), dir.native(), name.c_str()));
}

// Worked out at the first call and kept for the life of the process, so a /proc that is mounted
// later goes unnoticed.
bool AnonymousFiles() {
  // Naming one goes through its /proc entry.
  static const bool have = ::access("/proc/self/fd", X_OK) == 0;
  return have;
}

int OpenAnonymousAt(const Handle& dir, unsigned mode, Handle& out) {
#ifdef O_TMPFILE
  // "." stands for the folder itself. O_EXCL is left out because with O_TMPFILE it would forbid
  // giving the file a name later. The handle can only write.
  const int fd = ::openat(dir.native(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return errno;
  out = Handle(fd);
  return 0;
#else
  (void)dir;
  (void)mode;
  (void)out;
  // The same code a file system without such files may give, so callers need one fallback for both
  // cases.
  return ENOTSUP;
#endif
}

int LinkAnonymousAt(const Handle& file, const Handle& dir, const std::string& name) {
  if (!ValidName(name)) return EINVAL;
#ifdef AT_EMPTY_PATH
  // Where the kernel lets this process link the descriptor itself (newer
  // kernels for a file it opened, older ones only with privilege), the walk
  // through the /proc entry is spared; the first refusal turns this off.
  static std::atomic<bool> direct{true};
  if (direct.load(std::memory_order_relaxed)) {
    if (::linkat(file.native(), "", dir.native(), name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    const int err = errno;
    // Other codes, such as EEXIST, concern the name or the folder and would not change on the
    // other route, so they are returned and `direct` stays on.
    if (err != ENOENT && err != EPERM && err != EINVAL) return err;
    // Relaxed order is enough, as the flag guards no other data: a thread that still reads true
    // merely makes one more attempt and falls through as well.
    direct.store(false, std::memory_order_relaxed);
  }
#endif
  const std::string proc = "/proc/self/fd/" + std::to_string(file.native());
  // AT_SYMLINK_FOLLOW is essential: the /proc entry is a link, and without the flag linkat would
  // try to link that entry instead of the open file.
  return Done(::linkat(AT_FDCWD, proc.c_str(), dir.native(), name.c_str(), AT_SYMLINK_FOLLOW));
}

int ListDirAt(const Handle& dir, std::vector<DirEntry>& out) {
  // A fresh descriptor of the same folder: fdopendir takes ownership, and a
  // dup would share (and move) the caller's read position.
  const int fd = ::openat(dir.native(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  return ListFd(fd, out);
}

// ---- on an open file or folder -------------------------------------------------

int Fstat(const Handle& h, Info& out) {
  struct stat st {};
  if (::fstat(h.native(), &st) != 0) return errno;
  Fill(st, out);
  return 0;
}

int Duplicate(const Handle& h, Handle& out) {
  // Sets close-on-exec in the same step, which dup() would not. Both descriptors share one read
  // and write position, so a Seek on one moves the other.
  const int fd = ::fcntl(h.native(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno;
  out = Handle(fd);
  return 0;
}

int FinalPath(const Handle& h, std::string& out) {
  // The kernel keeps this link current, so a file renamed after the open shows its new path. For a
  // removed file Linux appends " (deleted)" to the text. Without /proc the call fails.
  const std::string link = "/proc/self/fd/" + std::to_string(h.native());
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return errno;
  // A full buffer may hold a cut path, which is refused instead of returned.
  if (static_cast<size_t>(n) >= buf.size()) return ENAMETOOLONG;
  buf.resize(static_cast<size_t>(n));
  out = std::move(buf);
  return 0;
}

int Read(const Handle& h, void* buf, size_t n, size_t& got) {
  // Repeats only when a signal interrupted the read before any byte came. A short count is passed
  // on as it is, so a caller that wants more calls again until `got` is 0.
  for (;;) {
    const ssize_t r = ::read(h.native(), buf, n);
    if (r >= 0) {
      got = static_cast<size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int ReadAt(const Handle& h, void* buf, size_t n, int64_t offset, size_t& got) {
  for (;;) {
    const ssize_t r = ::pread(h.native(), buf, n, static_cast<off_t>(offset));
    if (r >= 0) {
      got = static_cast<size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int WriteAll(const Handle& h, std::string_view data) {
  // write() may take less than it was given: of 10 bytes it may accept 4, and the next round
  // offers the other 6. After an error the bytes already written stay in the file, and their
  // number is not reported. Empty data makes no system call.
  while (!data.empty()) {
    const ssize_t n = ::write(h.native(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int Seek(const Handle& h, int64_t offset) {
  // lseek returns the new position, 100 for a seek to 100, so Done, which expects 0, does not fit.
  // A position beyond the end is allowed.
  return ::lseek(h.native(), static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
}

// Growing the file fills the new part with zeros. The position does not move, even when it now
// lies beyond the end.
int Truncate(const Handle& h, int64_t size) { return Done(::ftruncate(h.native(), static_cast<off_t>(size))); }

int Sync(const Handle& h) { return Done(::fsync(h.native())); }

// Offset 0 and length 0 cover the whole file.
void AdviseSequential(const Handle& h) { (void)::posix_fadvise(h.native(), 0, 0, POSIX_FADV_SEQUENTIAL); }

int SetMtime(const Handle& h, int64_t mtime_ns) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(mtime_ns / 1000000000);
  ts[0].tv_nsec = static_cast<long>(mtime_ns % 1000000000);
  // Division rounds toward zero, so a time before 1970 can leave a negative rest, while futimens
  // wants 0 to 999999999. For -1 ns the split gives 0 s and -1 ns, corrected to -1 s and 999999999
  // ns.
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_nsec += 1000000000;
    ts[0].tv_sec -= 1;
  }
  ts[1] = ts[0];
  return Done(::futimens(h.native(), ts));
}

int SetMode(const Handle& h, unsigned mode) { return Done(::fchmod(h.native(), static_cast<mode_t>(mode))); }

int SetHidden(const Handle&, bool) { return 0; }

}  // namespace drovel::common::sysfs
