// Files and folders through one small API: POSIX calls on Linux
// (sys_fs_posix.cpp), the wide-character and native API on Windows
// (sys_fs_windows.cpp). Paths are UTF-8 text on every platform.
//
// Two kinds of calls:
//  - by path, for the daemon's own files (stores, logs, folders it chose);
//  - relative to an open folder (`Handle`), for everything that outside
//    input names (received files, extracted archive members): each call
//    takes ONE name, never a path, and never follows a symbolic link or, on
//    Windows, a junction or other name-surrogate reparse point. Meeting one
//    where a folder or file was expected fails with ELOOP, so a link planted
//    below the folder cannot redirect a write outside it.
//
// Failures are errno values (ENOENT, EEXIST, ELOOP, ENOTDIR, EISDIR,
// ENOTEMPTY, EACCES, EBUSY, EINVAL, ...); the Windows implementation maps its
// own codes onto them, so callers test one set on every platform.
// ErrnoText (common/files.h) gives the text of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovel::common::sysfs {

// An open file or folder: a descriptor on POSIX, a HANDLE on Windows.
// Move-only; closed on destruction.
class Handle {
 public:
#ifdef _WIN32
  using Native = void*;
#else
  using Native = int;
#endif
  static Native Invalid();

  Handle() : h_(Invalid()) {}
  explicit Handle(Native h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.Release()) {}
  Handle& operator=(Handle&& o) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { (void)Close(); }

  bool valid() const { return h_ != Invalid(); }
  Native native() const { return h_; }
  Native Release() {
    Native h = h_;
    h_ = Invalid();
    return h;
  }
  // Closes now: 0, or the errno of a late failure (a delayed write error).
  int Close();

 private:
  Native h_;
};

enum class Kind {
  kNone,   // nothing by that name
  kFile,   // a regular file
  kDir,    // a folder
  kLink,   // a symbolic link; on Windows any name-surrogate reparse point
           // (symbolic link, junction, mount point)
  kOther,  // a device, pipe, socket, ...
};

struct Info {
  Kind kind = Kind::kNone;
  int64_t size = 0;
  int64_t mtimeNs = 0;  // Unix time in nanoseconds
  // Permission bits. On Windows made up from the read-only attribute:
  // 0755 for folders, 0644 for files, without the write bits when read-only.
  unsigned mode = 0;
  bool hidden = false;  // Windows' hidden attribute; always false on POSIX
  // Identity of the object: device and inode on POSIX, volume serial number
  // and file index on Windows. Equal pairs name the same object.
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// ---- by path ---------------------------------------------------------------

// Status following links; ENOENT (kind kNone is never returned) when absent.
int Stat(const std::string& path, Info& out);
// Status of the path itself: a link is reported as kLink.
int Lstat(const std::string& path, Info& out);
// The kind of the path itself (kNone when absent or unreadable).
Kind KindOf(const std::string& path);

// Creates one folder (its parent must exist).
int Mkdir(const std::string& path, unsigned mode);
// Removes a file or a link itself (never what it points to).
int Unlink(const std::string& path);
// Removes an empty folder (or, on Windows, a junction itself).
int Rmdir(const std::string& path);
// Renames `from` to `to`. With `replace` an existing file `to` is replaced
// atomically; without it the call fails with EEXIST when `to` exists. A link
// is moved itself.
int Rename(const std::string& from, const std::string& to, bool replace);

// The absolute path with every link resolved (the object must exist).
int RealPath(const std::string& path, std::string& out);
// The process's working folder.
int CurrentDir(std::string& out);

// Opens an existing folder by path, following links on the way: the folder
// the caller chose. The start of every relative walk.
int OpenDir(const std::string& path, Handle& out);

// Flags of OpenFile/OpenAt.
enum OpenFlags : unsigned {
  kRead = 1,
  kWrite = 2,
  kCreate = 4,     // create when absent
  kExclusive = 8,  // with kCreate: fail with EEXIST when present
  kTruncate = 16,  // cut an existing file to zero bytes
  kAppend = 32,    // every write goes to the end
  kNoFollow = 64,  // OpenFile: a link (any name-surrogate reparse point on
                   // Windows) at the path's last element fails with ELOOP
  // Only to read and change status, times, mode and attributes: no data
  // access, and any kind is opened (a folder too), not only regular files.
  kAttributes = 128,
};
// Opens a regular file by path, following links (the daemon's own files).
int OpenFile(const std::string& path, unsigned flags, unsigned mode, Handle& out);

// Sets (or clears) the hidden attribute; a no-op on POSIX, where a leading
// dot hides a name.
int SetHidden(const std::string& path, bool hidden);
// Sets the permission bits (on Windows only the owner-write bit counts:
// without it the object becomes read-only).
int Chmod(const std::string& path, unsigned mode);
// The bytes this user may still write in the file system that holds
// `path` (statvfs's f_bavail; GetDiskFreeSpaceExW's caller-available bytes).
int FreeSpace(const std::string& path, uint64_t& bytes);

// One entry of a folder listing ("." and ".." are left out).
struct DirEntry {
  std::string name;
  Kind kind = Kind::kNone;  // of the entry itself, links not followed
};
// Lists a folder by path (following links to it).
int ListDir(const std::string& path, std::vector<DirEntry>& out);
// The target text of the symbolic link at `path` (on Windows the print or
// substitute name of a symbolic link or junction); EINVAL when `path` is no
// link.
int ReadLink(const std::string& path, std::string& out);

// ---- relative to an open folder --------------------------------------------
// `name` is one element: no separator, not "." or "..", not empty; on
// Windows also no ":" (a stream name), no reserved device name (CON, NUL,
// COM1, ...), no final dot or blank. A bad name fails with EINVAL.
// On Windows every folder or file opened, removed or renamed here is also
// checked to lie, by the final path of its handle, directly in the final
// path of `dir` (EXDEV when not): what the open found by one name must not
// be elsewhere.

// Opens the folder `name` in `dir`; with `create` it is made (mode) when
// absent. ELOOP when `name` is a link, ENOTDIR when it is something else.
int OpenDirAt(const Handle& dir, const std::string& name, bool create, unsigned mode, Handle& out);
// Opens the regular file `name` in `dir` by `flags` (OpenFlags). ELOOP when
// `name` is a link, EISDIR when it is a folder. A file created here gets
// `mode` (POSIX) and carries the hidden attribute when `hidden` (Windows).
int OpenAt(const Handle& dir, const std::string& name, unsigned flags, unsigned mode, Handle& out,
           bool hidden = false);
// Creates the folder `name` in `dir`; EEXIST when the name is taken.
int MkdirAt(const Handle& dir, const std::string& name, unsigned mode);
// Status of `name` in `dir` itself (links not followed); ENOENT when absent.
int StatAt(const Handle& dir, const std::string& name, Info& out);
// Removes the file or link `name` (or, with `is_dir`, the empty folder).
// On Windows before 10 (1709), and under Wine, a name that another handle
// still holds open goes only when that handle closes.
int UnlinkAt(const Handle& dir, const std::string& name, bool is_dir);
// Renames `from` in `from_dir` to `to` in `to_dir` (the same volume). With
// `replace` an existing file `to` is replaced atomically, else the call fails
// with EEXIST. A link is moved itself, never what it points to.
int RenameAt(const Handle& from_dir, const std::string& from, const Handle& to_dir, const std::string& to,
             bool replace);
// Lists the folder behind `dir`.
int ListDirAt(const Handle& dir, std::vector<DirEntry>& out);
// Makes a symbolic link `name` in `dir` whose target text is `target`
// (never looked at). On Windows a link needs the right to make one
// (developer mode or the privilege); without it EACCES or EPERM.
int SymlinkAt(const std::string& target, const Handle& dir, const std::string& name);

// Anonymous files: a file made in `dir` without a name, written, and only
// then given one, so that a crash in between leaves nothing behind (Linux'
// O_TMPFILE). AnonymousFiles() tells whether the system has them at all;
// OpenAnonymousAt may still fail (ENOTSUP, EOPNOTSUPP, EISDIR) on a file
// system without them, and the caller then names its file from the start.
bool AnonymousFiles();
int OpenAnonymousAt(const Handle& dir, unsigned mode, Handle& out);
// Gives the anonymous file `file` the name `name` in `dir`; EEXIST when the
// name is taken (nothing is ever replaced).
int LinkAnonymousAt(const Handle& file, const Handle& dir, const std::string& name);

// ---- on an open file or folder ---------------------------------------------

int Fstat(const Handle& h, Info& out);
// A second handle to the same open object.
int Duplicate(const Handle& h, Handle& out);
// The absolute path the object has now (links resolved).
int FinalPath(const Handle& h, std::string& out);
// Reads up to `n` bytes at the current position; `got` = 0 at the end.
int Read(const Handle& h, void* buf, size_t n, size_t& got);
// Reads up to `n` bytes at `offset` (the position is not used).
int ReadAt(const Handle& h, void* buf, size_t n, int64_t offset, size_t& got);
// Writes all of `data` at the current position.
int WriteAll(const Handle& h, std::string_view data);
// Moves the position to `offset` from the start.
int Seek(const Handle& h, int64_t offset);
// Sets the file's length.
int Truncate(const Handle& h, int64_t size);
// Flushes the file's data and metadata to the disk.
int Sync(const Handle& h);
// Tells the system the file will be read from start to end, so it reads
// ahead further (posix_fadvise); a no-op on Windows, whose cache manager
// notices sequential reads by itself. A hint: nothing fails.
void AdviseSequential(const Handle& h);
// Sets the modification time (and the access time to the same value).
int SetMtime(const Handle& h, int64_t mtime_ns);
// Sets the permission bits (as Chmod).
int SetMode(const Handle& h, unsigned mode);
// Sets or clears the hidden attribute (as SetHidden by path).
int SetHidden(const Handle& h, bool hidden);

}  // namespace drovel::common::sysfs
