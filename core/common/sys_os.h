// Small operating-system services that differ between POSIX
// (sys_os_posix.cpp) and Windows (sys_os_windows.cpp): random bytes, the
// environment as UTF-8, local time and the decoding of GBK text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace drovel::common::os {

// Fills `buf` with `n` bytes from the system's random source (getrandom,
// BCryptGenRandom).
Error RandomBytes(void* buf, size_t n);

// This process's id (getpid, GetCurrentProcessId).
int64_t ProcessId();

// The value of an environment variable as UTF-8 (Windows keeps the
// environment in UTF-16; the C runtime's getenv would give the ANSI code
// page); nullopt when unset.
std::optional<std::string> GetEnv(const char* name);
// Sets or removes an environment variable (UTF-8). Not safe against
// concurrent readers on POSIX: for program start and tests.
Error SetEnv(const std::string& name, const std::string& value);
Error UnsetEnv(const std::string& name);

// The local time zone's offset from UTC at `unix_seconds`, in seconds east
// (the TZ variable when set, else the system's zone); nullopt when the
// system cannot tell.
std::optional<int32_t> LocalUtcOffset(int64_t unix_seconds);

// Decodes text in the GBK code page (Windows code page 936) to UTF-8;
// nullopt when the bytes are not valid GBK.
std::optional<std::string> DecodeGBK(std::string_view raw);

// Puts the standard streams into binary mode (Windows' C runtime would
// turn every "\n" into "\r\n"); a no-op elsewhere. Log lines and JSON lines
// then read the same on every platform.
void UseBinaryStdio();

// Makes the allocator give large blocks (a long line, a manifest's blocks)
// their own pages, returned to the system when freed. glibc otherwise raises
// that threshold after the first large free, and later large blocks come
// from heaps whose freed pages stay with the process. Call once, before any
// thread starts; a no-op where the allocator needs no telling (Windows).
void KeepLargeAllocationsMapped();

// Output of a console program (its OEM code page on Windows) as UTF-8;
// unchanged elsewhere, where consoles speak UTF-8.
std::string ConsoleTextToUtf8(std::string_view raw);

}  // namespace drovel::common::os
