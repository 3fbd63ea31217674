// Text and error helpers shared by the Windows implementations.
#include "common/sys_windows.h"

#include <errno.h>
#include <winternl.h>

#include <cwctype>

#ifndef ERROR_STOPPED_ON_SYMLINK
// Converts text, error codes and paths between the forms the portable code uses (UTF-8, errno
// values, "/" separators) and those of Windows. Win32Text and LongPath build on Widen and Narrow,
// and ErrnoFromNtStatus falls back to ErrnoFromWin32 for a status it does not list. No state is
// kept between calls.
#define ERROR_STOPPED_ON_SYMLINK 681L
#endif

namespace drovel::common::win {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  // The first call only measures and the second fills the buffer. The length is passed explicitly,
  // so the text needs no terminator and the count includes none.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

int ErrnoFromWin32(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    // A file awaiting deletion can no longer be opened, so it counts as already gone.
    case ERROR_DELETE_PENDING:
      return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANNOT_MAKE:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
    case ERROR_USER_MAPPED_FILE:
      return EBUSY;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_STOPPED_ON_SYMLINK:
      return ELOOP;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOTSUP;
    // PipeEnd::Read handles ERROR_BROKEN_PIPE before it gets here, so EPIPE from that code mainly
    // concerns writes.
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_OPERATION_ABORTED:
      return ECANCELED;
    case ERROR_TIMEOUT:
    // Wait functions return WAIT_TIMEOUT, a different number from ERROR_TIMEOUT.
    case WAIT_TIMEOUT:
      return ETIMEDOUT;
    default:
      return EIO;
  }
}

int ErrnoFromNtStatus(LONG status) {
  // Failure statuses are negative as LONG, so the cast is needed to match the unsigned labels.
  switch (static_cast<ULONG>(status)) {
    case 0x00000000:
      return 0;
    case 0xC0000034:  // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xC000003A:  // STATUS_OBJECT_PATH_NOT_FOUND
    case 0xC000000F:  // STATUS_NO_SUCH_FILE
    case 0xC0000056:  // STATUS_DELETE_PENDING
      return ENOENT;
    case 0xC0000035:  // STATUS_OBJECT_NAME_COLLISION
      return EEXIST;
    case 0xC0000103:  // STATUS_NOT_A_DIRECTORY
      return ENOTDIR;
    // Listed here because the Win32 translation in the default branch turns it into access denied,
    // which would lose EISDIR.
    case 0xC00000BA:  // STATUS_FILE_IS_A_DIRECTORY
      return EISDIR;
    case 0xC0000101:  // STATUS_DIRECTORY_NOT_EMPTY
      return ENOTEMPTY;
    case 0xC0000022:  // STATUS_ACCESS_DENIED
    case 0xC0000121:  // STATUS_CANNOT_DELETE
      return EACCES;
    case 0xC0000043:  // STATUS_SHARING_VIOLATION
      return EBUSY;
    case 0xC0000033:  // STATUS_OBJECT_NAME_INVALID
    case 0xC000000D:  // STATUS_INVALID_PARAMETER
      return EINVAL;
    case 0xC00000D4:  // STATUS_NOT_SAME_DEVICE
      return EXDEV;
    case 0xC000007F:  // STATUS_DISK_FULL
      return ENOSPC;
    case 0x8000002D:  // STATUS_STOPPED_ON_SYMLINK
    case 0xC0000279:  // STATUS_IO_REPARSE_TAG_NOT_HANDLED
      return ELOOP;
    case 0xC0000003:  // STATUS_INVALID_INFO_CLASS
    case 0xC0000002:  // STATUS_NOT_IMPLEMENTED
    case 0xC00000BB:  // STATUS_NOT_SUPPORTED
      return ENOTSUP;
    default:
      return ErrnoFromWin32(RtlNtStatusToDosError(status));
  }
}

std::string Win32Text(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buf`, hence the
  // odd cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are passed.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                 reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n > 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) LocalFree(buf);
  // "Access is denied." plus its line end becomes "Access is denied", and the step below makes it
  // "access is denied".
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return "windows error " + std::to_string(code);
  // A second capital suggests an acronym, so a text starting with "DNS" keeps its case.
  if (text.size() > 1 && std::iswupper(text[0]) && !std::iswupper(text[1])) {
    text[0] = static_cast<wchar_t>(std::towlower(text[0]));
  }
  return Narrow(text);
}

std::wstring LongPath(std::string_view path) {
  std::wstring w = Widen(path);
  // Must come before the prefix is added, because Windows does not treat "/" as a separator in
  // "\\?\" paths.
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  if (w.rfind(L"\\\\?\\", 0) == 0) return w;
  // An empty path means the current folder.
  if (w.empty()) w = L".";
  // This count includes the terminator, while a successful second call leaves it out. A second
  // result of n or more means the path grew in between, for example through a change of current
  // folder, and the unexpanded path is returned.
  const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return w;
  full.resize(got);
  // The two leading backslashes give way to the UNC prefix: "\\host\share" becomes
  // "\\?\UNC\host\share".
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace drovel::common::win
