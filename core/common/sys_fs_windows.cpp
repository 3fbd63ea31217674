// Windows implementation of the file layer.
//
// Calls relative to an open folder go through the native NtCreateFile with
// the folder's handle as root: the one way on Windows to open a name
// *inside a given folder object*, as openat does, instead of re-walking a
// path that a racing process could have redirected meanwhile. Every such
// open carries FILE_OPEN_REPARSE_POINT, so a symbolic link, junction or
// mount point is opened itself, recognised by its reparse tag and refused
// (ELOOP). Renames and deletions act on a handle opened that way
// (FileRenameInformation with a root folder, delete-on-close disposition).
#include <winsock2.h>
#include <windows.h>
#include <winternl.h>
#include <winioctl.h>

#include <errno.h>

#include <cstring>
#include <cwctype>

#include "common/files.h"
#include "common/sys_fs.h"
#include "common/sys_windows.h"

namespace drovel::common {

// The texts glibc gives, so that messages read alike on both platforms;
// the C runtime's own texts for anything else.
std::string ErrnoText(int err) {
  switch (err) {
    case EPERM: return "operation not permitted";
    case ENOENT: return "no such file or directory";
    case EINTR: return "interrupted system call";
    case EIO: return "input/output error";
    case EBADF: return "bad file descriptor";
    case EAGAIN: return "resource temporarily unavailable";
    case ENOMEM: return "cannot allocate memory";
    case EACCES: return "permission denied";
    case EBUSY: return "device or resource busy";
    case EEXIST: return "file exists";
    case EXDEV: return "invalid cross-device link";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case EINVAL: return "invalid argument";
    case EMFILE: return "too many open files";
    case ENOSPC: return "no space left on device";
    case EPIPE: return "broken pipe";
    case ENAMETOOLONG: return "file name too long";
    case ENOTEMPTY: return "directory not empty";
    case ELOOP: return "too many levels of symbolic links";
    case ENOTSUP: return "operation not supported";
    case ECANCELED: return "operation canceled";
    case ETIMEDOUT: return "connection timed out";
    default: break;
  }
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace drovel::common

namespace drovel::common::sysfs {
namespace {

using win::ErrnoFromNtStatus;
using win::ErrnoFromWin32;
using win::LongPath;
using win::Narrow;
using win::Widen;

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr LONG kStatusCannotDelete = static_cast<LONG>(0xC0000121);
constexpr LONG kStatusAccessDenied = static_cast<LONG>(0xC0000022);
// FILE_INFORMATION_CLASS values the headers may not name.
constexpr int kFileDispositionInformationEx = 64;
constexpr int kFileRenameInformationEx = 65;
constexpr ULONG kDispositionDelete = 0x1, kDispositionPosix = 0x2, kDispositionIgnoreReadOnly = 0x10;
constexpr ULONG kRenameReplace = 0x1, kRenamePosix = 0x2;

int LastErrno() { return ErrnoFromWin32(GetLastError()); }

int64_t FileTimeToUnixNs(const FILETIME& ft) {
  const int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (ticks - 116444736000000000LL) * 100;
}

int64_t UnixNsToTicks(int64_t ns) {
  int64_t ticks = ns / 100;
  if (ns % 100 < 0) ticks -= 1;
  return ticks + 116444736000000000LL;
}

// Names that the relative calls accept: one element that means the same to
// the native API as to every Win32 program. The native API would take "a."
// or "NUL" literally and make files that Explorer cannot open or delete,
// and "a:b" names a stream of a.
bool ValidName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || std::strchr("<>:\"/\\|?*", c) != nullptr) return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* kReserved[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* r : kReserved) {
    if (stem == r) return false;
  }
  if (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) {
    // COM0-9 and LPT0-9, also with a superscript digit ("COM\u00b9").
    const std::string n = stem.substr(3);
    if ((n.size() == 1 && n[0] >= '0' && n[0] <= '9') || n == "\xc2\xb9" || n == "\xc2\xb2" || n == "\xc2\xb3") {
      return false;
    }
  }
  return true;
}

// NtCreateFile of one name relative to the folder `dir`.
LONG NtOpenRelative(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG attrs, ULONG disposition,
                    ULONG options, HANDLE* out) {
  UNICODE_STRING us;
  us.Buffer = const_cast<wchar_t*>(name.c_str());
  us.Length = us.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  *out = INVALID_HANDLE_VALUE;
  HANDLE h = nullptr;
  const NTSTATUS st = NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, attrs, kShareAll, disposition,
                                   options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (st >= 0) *out = h;
  return st;
}

enum class Reparse { kNone, kLink, kOther };

// What kind of reparse point the open object is.
Reparse ReparseOf(HANDLE h, DWORD* attrs_out = nullptr) {
  FILE_ATTRIBUTE_TAG_INFO ti{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti)) {
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!GetFileInformationByHandle(h, &bh)) return Reparse::kNone;
    if (attrs_out != nullptr) *attrs_out = bh.dwFileAttributes;
    // Without the tag every reparse point counts as a link: refusing is
    // the safe answer.
    return (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Reparse::kLink : Reparse::kNone;
  }
  if (attrs_out != nullptr) *attrs_out = ti.FileAttributes;
  if (!(ti.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return Reparse::kNone;
  return IsReparseTagNameSurrogate(ti.ReparseTag) ? Reparse::kLink : Reparse::kOther;
}

// Opens `name` in `dir` without following a link: a name-surrogate reparse
// point (link, junction, mount point) gives ELOOP. Any other reparse point
// (a cloud placeholder, a deduplicated file) points nowhere else and is
// kept as opened; opening it again without the flag would leave a moment
// in which a link could be swapped in.
int OpenRelativeNoLink(HANDLE dir, const std::string& name, ACCESS_MASK access, ULONG attrs, ULONG disposition,
                       ULONG options, HANDLE* out) {
  HANDLE h = INVALID_HANDLE_VALUE;
  const LONG st = NtOpenRelative(dir, Widen(name), access, attrs, disposition, options | FILE_OPEN_REPARSE_POINT, &h);
  if (st < 0) return ErrnoFromNtStatus(st);
  if (ReparseOf(h) == Reparse::kLink) {
    CloseHandle(h);
    return ELOOP;
  }
  *out = h;
  return 0;
}

// The final path of an open object in the native form (\\Device\\...\\name),
// which names the volume without depending on drive letters.
int NativeFinalPath(HANDLE h, std::wstring& out) {
  std::wstring buf(512, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
    if (n == 0) return LastErrno();
    if (n < buf.size()) {
      buf.resize(n);
      out = std::move(buf);
      return 0;
    }
    buf.assign(n + 1, L'\0');
  }
}

// The object `child`, just opened by one name in the folder `dir`, must be
// that name's entry of that folder: its final path is the folder's final
// path, a separator and one element. Opening without following reparse
// points already gives this; the check holds it even where a file system
// (or a filter driver) redirects an open in a way the flags do not see.
int CheckBeneath(HANDLE dir, HANDLE child) {
  std::wstring d, c;
  if (int err = NativeFinalPath(dir, d)) return err;
  if (int err = NativeFinalPath(child, c)) return err;
  while (!d.empty() && d.back() == L'\\') d.pop_back();
  if (c.size() <= d.size() + 1 || c[d.size()] != L'\\') return EXDEV;
  if (c.find(L'\\', d.size() + 1) != std::wstring::npos) return EXDEV;
  if (CompareStringOrdinal(c.data(), static_cast<int>(d.size()), d.data(), static_cast<int>(d.size()), TRUE) !=
      CSTR_EQUAL) {
    return EXDEV;
  }
  return 0;
}

int FillInfo(HANDLE h, Info& out) {
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!GetFileInformationByHandle(h, &bh)) return LastErrno();
  const DWORD attrs = bh.dwFileAttributes;
  const bool dir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && ReparseOf(h) == Reparse::kLink) {
    out.kind = Kind::kLink;
  } else if (dir) {
    out.kind = Kind::kDir;
  } else if (GetFileType(h) == FILE_TYPE_DISK) {
    out.kind = Kind::kFile;
  } else {
    out.kind = Kind::kOther;
  }
  out.size = dir ? 0 : static_cast<int64_t>((static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow);
  out.mtimeNs = FileTimeToUnixNs(bh.ftLastWriteTime);
  out.mode = dir ? 0755u : 0644u;
  if (attrs & FILE_ATTRIBUTE_READONLY) out.mode &= ~0222u;
  out.hidden = attrs & FILE_ATTRIBUTE_HIDDEN;
  out.dev = bh.dwVolumeSerialNumber;
  out.ino = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  return 0;
}

// Opens by path for a status query; `follow` decides whether a final link is
// followed.
int OpenForStat(const std::string& path, bool follow, HANDLE* out) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(LongPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastErrno();
  *out = h;
  return 0;
}

int GetBasic(HANDLE h, FILE_BASIC_INFO& bi) {
  return GetFileInformationByHandleEx(h, FileBasicInfo, &bi, sizeof bi) ? 0 : LastErrno();
}

int SetBasic(HANDLE h, FILE_BASIC_INFO& bi) {
  return SetFileInformationByHandle(h, FileBasicInfo, &bi, sizeof bi) ? 0 : LastErrno();
}

// Sets the attributes of an open object; 0 in the record would mean "leave
// them", so none at all is written as FILE_ATTRIBUTE_NORMAL.
int SetAttributes(HANDLE h, DWORD attrs) {
  FILE_BASIC_INFO bi{};
  bi.FileAttributes = attrs == 0 ? FILE_ATTRIBUTE_NORMAL : attrs;
  return SetBasic(h, bi);
}

int ChangeAttributes(HANDLE h, DWORD set, DWORD clear) {
  FILE_BASIC_INFO bi{};
  if (int err = GetBasic(h, bi)) return err;
  const DWORD next = (bi.FileAttributes | set) & ~clear;
  if (next == bi.FileAttributes) return 0;
  return SetAttributes(h, next);
}

ACCESS_MASK AccessOf(unsigned flags) {
  if (flags & kAttributes) return FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  ACCESS_MASK a = FILE_READ_ATTRIBUTES;
  if (flags & kRead) a |= FILE_GENERIC_READ;
  if (flags & kWrite) {
    a |= FILE_GENERIC_WRITE;
    if (flags & kAppend) a &= ~static_cast<ACCESS_MASK>(FILE_WRITE_DATA);
  }
  if (!(flags & (kRead | kWrite))) a |= FILE_GENERIC_READ;
  return a;
}

// After an open: the object must be a regular file (EISDIR for a folder,
// EINVAL for a device or pipe); kTruncate then cuts it. Truncating here and
// not through the open's disposition keeps a hidden file's attributes
// (CREATE_ALWAYS refuses hidden files) and never truncates a link.
int FinishFileOpen(HANDLE h, unsigned flags) {
  Info info;
  if (int err = FillInfo(h, info)) return err;
  if (info.kind == Kind::kDir) return EISDIR;
  if (info.kind != Kind::kFile) return EINVAL;
  if (flags & kTruncate) {
    FILE_END_OF_FILE_INFO eof{};
    if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) return LastErrno();
  }
  return 0;
}

int ListHandle(HANDLE h, std::vector<DirEntry>& out) {
  std::vector<DirEntry> entries;
  std::vector<unsigned char> buf(64 * 1024);
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(h, cls, buf.data(), static_cast<DWORD>(buf.size()))) {
      const DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return ErrnoFromWin32(code);
    }
    cls = FileIdBothDirectoryInfo;
    size_t off = 0;
    for (;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.data() + off);
      std::wstring_view wname(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (wname != L"." && wname != L"..") {
        DirEntry d;
        d.name = Narrow(wname);
        const DWORD attrs = e->FileAttributes;
        // For a reparse point the EA size field holds the reparse tag.
        if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(e->EaSize)) {
          d.kind = Kind::kLink;
        } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
          d.kind = Kind::kDir;
        } else {
          d.kind = Kind::kFile;
        }
        entries.push_back(std::move(d));
      }
      if (e->NextEntryOffset == 0) break;
      off += e->NextEntryOffset;
    }
  }
  out = std::move(entries);
  return 0;
}

}  // namespace

Handle::Native Handle::Invalid() { return INVALID_HANDLE_VALUE; }

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    (void)Close();
    h_ = o.Release();
  }
  return *this;
}

int Handle::Close() {
  if (h_ == INVALID_HANDLE_VALUE) return 0;
  HANDLE h = Release();
  return CloseHandle(h) ? 0 : LastErrno();
}

// ---- by path ----------------------------------------------------------------

int Stat(const std::string& path, Info& out) {
  HANDLE h;
  if (int err = OpenForStat(path, true, &h)) return err;
  const int err = FillInfo(h, out);
  CloseHandle(h);
  return err;
}

int Lstat(const std::string& path, Info& out) {
  HANDLE h;
  if (int err = OpenForStat(path, false, &h)) return err;
  const int err = FillInfo(h, out);
  CloseHandle(h);
  return err;
}

Kind KindOf(const std::string& path) {
  Info info;
  return Lstat(path, info) == 0 ? info.kind : Kind::kNone;
}

int Mkdir(const std::string& path, unsigned mode) {
  if (!CreateDirectoryW(LongPath(path).c_str(), nullptr)) return LastErrno();
  if (!(mode & 0200)) (void)Chmod(path, mode);
  return 0;
}

int Unlink(const std::string& path) {
  const std::wstring w = LongPath(path);
  Info info;
  if (int err = Lstat(path, info)) return err;
  if (info.kind == Kind::kDir) return EISDIR;
  // A link to a folder (or a junction) is itself a folder entry.
  const DWORD attrs = GetFileAttributesW(w.c_str());
  const bool dir_entry = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  if (dir_entry ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str())) return 0;
  DWORD code = GetLastError();
  // POSIX removes a read-only file; Windows wants the attribute gone first.
  if (code == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
      SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
    if (dir_entry ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str())) return 0;
    code = GetLastError();
    SetFileAttributesW(w.c_str(), attrs);
  }
  return ErrnoFromWin32(code);
}

int Rmdir(const std::string& path) {
  return RemoveDirectoryW(LongPath(path).c_str()) ? 0 : LastErrno();
}

int Rename(const std::string& from, const std::string& to, bool replace) {
  const DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING : 0;
  return MoveFileExW(LongPath(from).c_str(), LongPath(to).c_str(), flags) ? 0 : LastErrno();
}

int FinalPath(const Handle& h, std::string& out) {
  std::wstring buf(512, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h.native(), buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return LastErrno();
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.assign(n + 1, L'\0');
  }
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    buf = L"\\\\" + buf.substr(8);
  } else if (buf.rfind(L"\\\\?\\", 0) == 0) {
    buf = buf.substr(4);
  }
  out = Narrow(buf);
  return 0;
}

int RealPath(const std::string& path, std::string& out) {
  HANDLE h;
  if (int err = OpenForStat(path, true, &h)) return err;
  Handle owned(h);
  return FinalPath(owned, out);
}

int CurrentDir(std::string& out) {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return LastErrno();
  std::wstring buf(n, L'\0');
  const DWORD got = GetCurrentDirectoryW(n, buf.data());
  if (got == 0 || got >= n) return LastErrno();
  buf.resize(got);
  out = Narrow(buf);
  return 0;
}

int OpenDir(const std::string& path, Handle& out) {
  HANDLE h = CreateFileW(LongPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastErrno();
  Handle owned(h);
  Info info;
  if (int err = FillInfo(h, info)) return err;
  if (info.kind != Kind::kDir) return ENOTDIR;
  out = std::move(owned);
  return 0;
}

int OpenFile(const std::string& path, unsigned flags, unsigned mode, Handle& out) {
  DWORD disposition = OPEN_EXISTING;
  if (flags & kCreate) disposition = (flags & kExclusive) ? CREATE_NEW : OPEN_ALWAYS;
  DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  if (flags & kNoFollow) attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
  if (flags & kAttributes) attrs |= FILE_FLAG_BACKUP_SEMANTICS;
  HANDLE h = CreateFileW(LongPath(path).c_str(), AccessOf(flags), kShareAll, nullptr, disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // Opening a folder for data reads "access denied"; say what it is.
    if (code == ERROR_ACCESS_DENIED && KindOf(path) == Kind::kDir) return EISDIR;
    return ErrnoFromWin32(code);
  }
  Handle owned(h);
  if ((flags & kNoFollow) && ReparseOf(h) == Reparse::kLink) return ELOOP;
  if (!(flags & kAttributes)) {
    if (int err = FinishFileOpen(h, flags)) return err;
  }
  out = std::move(owned);
  return 0;
}

int SetHidden(const std::string& path, bool hidden) {
  const std::wstring w = LongPath(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return LastErrno();
  DWORD next = hidden ? (attrs | FILE_ATTRIBUTE_HIDDEN) : (attrs & ~FILE_ATTRIBUTE_HIDDEN);
  if (next == attrs) return 0;
  if (next == 0) next = FILE_ATTRIBUTE_NORMAL;
  return SetFileAttributesW(w.c_str(), next) ? 0 : LastErrno();
}

int Chmod(const std::string& path, unsigned mode) {
  const std::wstring w = LongPath(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return LastErrno();
  DWORD next = (mode & 0200) ? (attrs & ~FILE_ATTRIBUTE_READONLY) : (attrs | FILE_ATTRIBUTE_READONLY);
  if (next == attrs) return 0;
  if (next == 0) next = FILE_ATTRIBUTE_NORMAL;
  return SetFileAttributesW(w.c_str(), next) ? 0 : LastErrno();
}

int FreeSpace(const std::string& path, uint64_t& bytes) {
  ULARGE_INTEGER avail{};
  if (!GetDiskFreeSpaceExW(LongPath(path).c_str(), &avail, nullptr, nullptr)) return LastErrno();
  bytes = avail.QuadPart;
  return 0;
}

int ListDir(const std::string& path, std::vector<DirEntry>& out) {
  Handle dir;
  if (int err = OpenDir(path, dir)) return err;
  return ListHandle(dir.native(), out);
}

// ---- relative to an open folder ----------------------------------------------

int OpenDirAt(const Handle& dir, const std::string& name, bool create, unsigned mode, Handle& out) {
  if (!ValidName(name)) return EINVAL;
  const ULONG disposition = create ? FILE_OPEN_IF : FILE_OPEN;
  const ULONG attrs = (mode & 0200) || !create ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  const ACCESS_MASK base = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
  HANDLE h = INVALID_HANDLE_VALUE;
  // With the right to change attributes (times, hidden) when granted.
  int err = OpenRelativeNoLink(dir.native(), name, base | FILE_WRITE_ATTRIBUTES, attrs, disposition,
                               FILE_DIRECTORY_FILE, &h);
  if (err == EACCES) err = OpenRelativeNoLink(dir.native(), name, base, attrs, disposition, FILE_DIRECTORY_FILE, &h);
  if (err == ENOTDIR) {
    // A link to a file is not a folder either, but a link is what the
    // caller must hear about.
    Info info;
    if (StatAt(dir, name, info) == 0 && info.kind == Kind::kLink) return ELOOP;
  }
  if (err) return err;
  Handle owned(h);
  if (int e = CheckBeneath(dir.native(), h)) return e;
  out = std::move(owned);
  return 0;
}

int OpenAt(const Handle& dir, const std::string& name, unsigned flags, unsigned mode, Handle& out, bool hidden) {
  if (!ValidName(name)) return EINVAL;
  ULONG disposition = FILE_OPEN;
  if (flags & kCreate) disposition = (flags & kExclusive) ? FILE_CREATE : FILE_OPEN_IF;
  ULONG attrs = hidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
  if (!(mode & 0200) && (flags & kCreate)) attrs = (attrs & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_READONLY;
  HANDLE h = INVALID_HANDLE_VALUE;
  const ULONG options = (flags & kAttributes) ? 0 : FILE_NON_DIRECTORY_FILE;
  if (int err = OpenRelativeNoLink(dir.native(), name, AccessOf(flags), attrs, disposition, options, &h)) {
    return err;
  }
  Handle owned(h);
  if (!(flags & kAttributes)) {
    if (int err = FinishFileOpen(h, flags)) return err;
  }
  if (int err = CheckBeneath(dir.native(), h)) return err;
  out = std::move(owned);
  return 0;
}

int MkdirAt(const Handle& dir, const std::string& name, unsigned mode) {
  if (!ValidName(name)) return EINVAL;
  const ULONG attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = INVALID_HANDLE_VALUE;
  const LONG st = NtOpenRelative(dir.native(), Widen(name), FILE_LIST_DIRECTORY, attrs, FILE_CREATE,
                                 FILE_DIRECTORY_FILE, &h);
  if (st < 0) return ErrnoFromNtStatus(st);
  CloseHandle(h);
  return 0;
}

int StatAt(const Handle& dir, const std::string& name, Info& out) {
  if (!ValidName(name)) return EINVAL;
  HANDLE h = INVALID_HANDLE_VALUE;
  const LONG st = NtOpenRelative(dir.native(), Widen(name), FILE_READ_ATTRIBUTES, 0, FILE_OPEN,
                                 FILE_OPEN_REPARSE_POINT, &h);
  if (st < 0) return ErrnoFromNtStatus(st);
  const int err = FillInfo(h, out);
  CloseHandle(h);
  return err;
}

int UnlinkAt(const Handle& dir, const std::string& name, bool is_dir) {
  if (!ValidName(name)) return EINVAL;
  HANDLE h = INVALID_HANDLE_VALUE;
  const std::wstring w = Widen(name);
  // The right to change attributes is only needed for a read-only file.
  LONG st = NtOpenRelative(dir.native(), w, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, FILE_OPEN,
                           FILE_OPEN_REPARSE_POINT, &h);
  if (st == kStatusAccessDenied) {
    st = NtOpenRelative(dir.native(), w, DELETE | FILE_READ_ATTRIBUTES, 0, FILE_OPEN, FILE_OPEN_REPARSE_POINT, &h);
  }
  if (st < 0) return ErrnoFromNtStatus(st);
  Handle owned(h);
  if (int err = CheckBeneath(dir.native(), h)) return err;
  Info info;
  if (int err = FillInfo(h, info)) return err;
  // As unlinkat: a link goes whatever it points to; a folder only with
  // is_dir, a file only without.
  if (info.kind == Kind::kDir && !is_dir) return EISDIR;
  if (info.kind != Kind::kDir && info.kind != Kind::kLink && is_dir) return ENOTDIR;
  IO_STATUS_BLOCK io{};
  // POSIX semantics (Windows 10 and later): the name goes at once even while
  // another handle keeps the file open, and read-only files go too.
  ULONG ex = kDispositionDelete | kDispositionPosix | kDispositionIgnoreReadOnly;
  LONG rc = NtSetInformationFile(h, &io, &ex, sizeof ex, static_cast<FILE_INFORMATION_CLASS>(kFileDispositionInformationEx));
  if (rc >= 0) return 0;
  FILE_DISPOSITION_INFORMATION di{};
  di.DoDeleteFile = TRUE;
  rc = NtSetInformationFile(h, &io, &di, sizeof di, static_cast<FILE_INFORMATION_CLASS>(13));
  if (rc == kStatusCannotDelete || rc == kStatusAccessDenied) {
    FILE_BASIC_INFO bi{};
    if (GetBasic(h, bi) == 0 && (bi.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
      const DWORD attrs = bi.FileAttributes;
      (void)SetAttributes(h, attrs & ~FILE_ATTRIBUTE_READONLY);
      rc = NtSetInformationFile(h, &io, &di, sizeof di, static_cast<FILE_INFORMATION_CLASS>(13));
      if (rc < 0) (void)SetAttributes(h, attrs);
    }
  }
  return rc < 0 ? ErrnoFromNtStatus(rc) : 0;
}

int RenameAt(const Handle& from_dir, const std::string& from, const Handle& to_dir, const std::string& to,
             bool replace) {
  if (!ValidName(from) || !ValidName(to)) return EINVAL;
  HANDLE h = INVALID_HANDLE_VALUE;
  const LONG st = NtOpenRelative(from_dir.native(), Widen(from), DELETE | FILE_READ_ATTRIBUTES, 0, FILE_OPEN,
                                 FILE_OPEN_REPARSE_POINT, &h);
  if (st < 0) return ErrnoFromNtStatus(st);
  Handle owned(h);
  if (int err = CheckBeneath(from_dir.native(), h)) return err;
  const std::wstring target = Widen(to);
  // FILE_RENAME_INFORMATION and its Ex form share one layout; the Ex form
  // reads the first field as flags.
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFORMATION) + target.size() * sizeof(wchar_t));
  auto* ri = reinterpret_cast<FILE_RENAME_INFORMATION*>(buf.data());
  ri->RootDirectory = to_dir.native();
  ri->FileNameLength = static_cast<ULONG>(target.size() * sizeof(wchar_t));
  std::memcpy(ri->FileName, target.data(), ri->FileNameLength);
  IO_STATUS_BLOCK io{};
  LONG rc = -1;
  if (replace) {
    // POSIX semantics replace a target that another process holds open.
    ULONG flags = kRenameReplace | kRenamePosix;
    std::memcpy(buf.data(), &flags, sizeof flags);
    rc = NtSetInformationFile(h, &io, buf.data(), static_cast<ULONG>(buf.size()),
                              static_cast<FILE_INFORMATION_CLASS>(kFileRenameInformationEx));
    if (rc >= 0) return 0;
    std::memset(buf.data(), 0, sizeof(ULONG));
  }
  ri->ReplaceIfExists = replace ? TRUE : FALSE;
  rc = NtSetInformationFile(h, &io, buf.data(), static_cast<ULONG>(buf.size()), FileRenameInformation);
  return rc < 0 ? ErrnoFromNtStatus(rc) : 0;
}

int ListDirAt(const Handle& dir, std::vector<DirEntry>& out) { return ListHandle(dir.native(), out); }

namespace {

// The reparse data of symbolic links and junctions (REPARSE_DATA_BUFFER,
// which the user-mode headers leave out).
struct ReparseData {
  ULONG tag;
  USHORT dataLength;
  USHORT reserved;
  USHORT substituteOffset;
  USHORT substituteLength;
  USHORT printOffset;
  USHORT printLength;
  // Symbolic links carry a flags word here; junctions do not.
};

}  // namespace

int ReadLink(const std::string& path, std::string& out) {
  HANDLE h = CreateFileW(LongPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastErrno();
  Handle owned(h);
  std::vector<unsigned char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &got,
                       nullptr)) {
    const DWORD code = GetLastError();
    return code == ERROR_NOT_A_REPARSE_POINT ? EINVAL : ErrnoFromWin32(code);
  }
  if (got < sizeof(ReparseData)) return EINVAL;
  ReparseData rd;
  std::memcpy(&rd, buf.data(), sizeof rd);
  size_t names = sizeof rd;
  if (rd.tag == IO_REPARSE_TAG_SYMLINK) {
    names += sizeof(ULONG);
  } else if (rd.tag != IO_REPARSE_TAG_MOUNT_POINT) {
    return EINVAL;
  }
  auto name_at = [&](USHORT off, USHORT len, std::wstring& w) {
    if (names + off + len > got) return false;
    w.assign(reinterpret_cast<const wchar_t*>(buf.data() + names + off), len / sizeof(wchar_t));
    return true;
  };
  std::wstring print, subst;
  if (!name_at(rd.printOffset, rd.printLength, print) || !name_at(rd.substituteOffset, rd.substituteLength, subst)) {
    return EINVAL;
  }
  std::wstring text = print.empty() ? subst : print;
  if (text.rfind(L"\\??\\", 0) == 0) text = text.substr(4);
  out = Narrow(text);
  return 0;
}

int SymlinkAt(const std::string& target, const Handle& dir, const std::string& name) {
  if (!ValidName(name)) return EINVAL;
  // CreateSymbolicLinkW takes a path only: the folder's own final path,
  // so the link lands in the folder that the handle holds.
  std::string folder;
  if (int err = FinalPath(dir, folder)) return err;
  std::string wtarget = target;
  for (auto& c : wtarget) {
    if (c == '/') c = '\\';
  }
  // A link to a folder must say so when it is made; a target that does not
  // exist (yet) becomes a link to a file.
  const bool absolute = wtarget.size() > 1 && (wtarget[1] == ':' || (wtarget[0] == '\\' && wtarget[1] == '\\'));
  Info info;
  const bool to_dir = Stat(absolute ? wtarget : folder + "\\" + wtarget, info) == 0 && info.kind == Kind::kDir;
  const DWORD flags = (to_dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2 /* allow unprivileged create */;
  const std::wstring link = LongPath(folder + "\\" + name);
  if (CreateSymbolicLinkW(link.c_str(), Widen(wtarget).c_str(), flags)) return 0;
  DWORD code = GetLastError();
  // Before Windows 10 (1703) the flag itself is refused.
  if (code == ERROR_INVALID_PARAMETER &&
      CreateSymbolicLinkW(link.c_str(), Widen(wtarget).c_str(), flags & ~static_cast<DWORD>(0x2))) {
    return 0;
  }
  code = GetLastError();
  return ErrnoFromWin32(code);
}

bool AnonymousFiles() { return false; }

int OpenAnonymousAt(const Handle&, unsigned, Handle&) { return ENOTSUP; }

int LinkAnonymousAt(const Handle&, const Handle&, const std::string&) { return ENOTSUP; }

// ---- on an open file or folder -------------------------------------------------

int Fstat(const Handle& h, Info& out) { return FillInfo(h.native(), out); }

int Duplicate(const Handle& h, Handle& out) {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h.native(), GetCurrentProcess(), &dup, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return LastErrno();
  }
  out = Handle(dup);
  return 0;
}

int Read(const Handle& h, void* buf, size_t n, size_t& got) {
  DWORD done = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!::ReadFile(h.native(), buf, want, &done, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) {
      got = 0;
      return 0;
    }
    return ErrnoFromWin32(code);
  }
  got = done;
  return 0;
}

int ReadAt(const Handle& h, void* buf, size_t n, int64_t offset, size_t& got) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset & 0xffffffff);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD done = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!::ReadFile(h.native(), buf, want, &done, &ov)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) {
      got = 0;
      return 0;
    }
    return ErrnoFromWin32(code);
  }
  got = done;
  return 0;
}

int WriteAll(const Handle& h, std::string_view data) {
  while (!data.empty()) {
    DWORD done = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h.native(), data.data(), want, &done, nullptr)) return LastErrno();
    data.remove_prefix(done);
  }
  return 0;
}

int Seek(const Handle& h, int64_t offset) {
  LARGE_INTEGER li;
  li.QuadPart = offset;
  return SetFilePointerEx(h.native(), li, nullptr, FILE_BEGIN) ? 0 : LastErrno();
}

int Truncate(const Handle& h, int64_t size) {
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size;
  return SetFileInformationByHandle(h.native(), FileEndOfFileInfo, &eof, sizeof eof) ? 0 : LastErrno();
}

int Sync(const Handle& h) { return FlushFileBuffers(h.native()) ? 0 : LastErrno(); }

void AdviseSequential(const Handle&) {}

int SetMtime(const Handle& h, int64_t mtime_ns) {
  FILE_BASIC_INFO bi{};
  bi.LastWriteTime.QuadPart = UnixNsToTicks(mtime_ns);
  bi.LastAccessTime.QuadPart = bi.LastWriteTime.QuadPart;
  return SetBasic(h.native(), bi);
}

int SetMode(const Handle& h, unsigned mode) {
  return (mode & 0200) ? ChangeAttributes(h.native(), 0, FILE_ATTRIBUTE_READONLY)
                       : ChangeAttributes(h.native(), FILE_ATTRIBUTE_READONLY, 0);
}

int SetHidden(const Handle& h, bool hidden) {
  return hidden ? ChangeAttributes(h.native(), FILE_ATTRIBUTE_HIDDEN, 0)
                : ChangeAttributes(h.native(), 0, FILE_ATTRIBUTE_HIDDEN);
}

}  // namespace drovel::common::sysfs
