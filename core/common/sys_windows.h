// Helpers shared by the Windows implementations of the platform layer
// (the *_windows.cpp files of package common); never included elsewhere.
#pragma once
#ifdef _WIN32

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <string_view>

namespace drovel::common::win {

// UTF-8 to UTF-16 and back. Invalid UTF-8 bytes become U+FFFD; unpaired
// surrogates from the system become U+FFFD in the other direction.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view w);

// The errno value (ENOENT, EEXIST, EACCES, ...) nearest to a Win32 error
// code, so that callers test one set of codes on every platform; EIO when
// there is none.
int ErrnoFromWin32(DWORD code);
// The same for an NTSTATUS of the native API.
int ErrnoFromNtStatus(LONG status);
// The system's lower-case text for a Win32 error code, without the final
// full stop and line end.
std::string Win32Text(DWORD code);

// `path` as an absolute wide path that the wide-character API takes at any
// length: "\\?\C:\..." or "\\?\UNC\host\share\...". "/" separates like "\".
std::wstring LongPath(std::string_view path);

}  // namespace drovel::common::win

#endif
