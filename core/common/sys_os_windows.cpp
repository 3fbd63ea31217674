// Windows implementation of the small OS services.
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "common/sys_os.h"
#include "common/sys_windows.h"

namespace drovel::common::os {

Error RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    const NTSTATUS st = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return Error("random: BCryptGenRandom failed", ErrorKind::kIO);
    p += chunk;
    n -= chunk;
  }
  return Error();
}

int64_t ProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

// The process's environment block, which holds UTF-16 and, unlike the C
// runtime's copy, variables with empty values.
std::optional<std::string> GetEnv(const char* name) {
  const std::wstring wname = win::Widen(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return win::Narrow(buf);
    }
    buf.assign(n, L'\0');
  }
}

namespace {

// The block is what children inherit and GetEnv reads; the C runtime's copy
// is what its time functions read (TZ). Both are kept the same, as far as
// the runtime can hold a value (not an empty one).
Error PutEnv(const std::string& name, const std::wstring* value) {
  const std::wstring wname = win::Widen(name);
  // The runtime first: it passes its change on to the block, where an empty
  // value would remove the variable; the block is then set as wanted.
  (void)::_wputenv_s(wname.c_str(), value != nullptr ? value->c_str() : L"");
  if (!SetEnvironmentVariableW(wname.c_str(), value != nullptr ? value->c_str() : nullptr) && value != nullptr) {
    return Error("setenv " + name + ": " + win::Win32Text(GetLastError()));
  }
  return Error();
}

}  // namespace

Error SetEnv(const std::string& name, const std::string& value) {
  const std::wstring w = win::Widen(value);
  return PutEnv(name, &w);
}

Error UnsetEnv(const std::string& name) { return PutEnv(name, nullptr); }

std::optional<int32_t> LocalUtcOffset(int64_t unix_seconds) {
  const __time64_t t = static_cast<__time64_t>(unix_seconds);
  struct tm local {};
  if (::_localtime64_s(&local, &t) != 0) return std::nullopt;
  // The local wall-clock fields read as if they were UTC, minus the real
  // instant, is the offset.
  local.tm_isdst = 0;
  const __time64_t as_utc = ::_mkgmtime64(&local);
  if (as_utc == -1) return std::nullopt;
  return static_cast<int32_t>(as_utc - t);
}

std::optional<std::string> DecodeGBK(std::string_view raw) {
  if (raw.empty()) return std::string();
  // Code page 936 is GBK; invalid sequences fail instead of becoming "?".
  const int n = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, raw.data(), static_cast<int>(raw.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring w(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, raw.data(), static_cast<int>(raw.size()), w.data(), n) != n) {
    return std::nullopt;
  }
  return win::Narrow(w);
}

void UseBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// The Windows heap takes large blocks straight from the system already.
void KeepLargeAllocationsMapped() {}

std::string ConsoleTextToUtf8(std::string_view raw) {
  if (raw.empty()) return std::string();
  const int n = MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), nullptr, 0);
  if (n <= 0) return std::string(raw);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), w.data(), n);
  return win::Narrow(w);
}

}  // namespace drovel::common::os
