// POSIX implementation of the small OS services.
#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "common/files.h"
#include "common/sys_os.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace drovel::common::os {

// getrandom may hand back fewer bytes than asked, for a large request or when a signal arrives, so
// the loop moves on by what came until nothing is left. With `n` = 0 it makes no call and
// succeeds.
Error RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      // A signal that arrived before any byte was delivered; nothing has moved, so the same
      // request is repeated.
      if (errno == EINTR) continue;
      return Error("random: " + ErrnoText(errno), ErrorKind::kIO);
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return Error();
}

int64_t ProcessId() { return static_cast<int64_t>(::getpid()); }

std::optional<std::string> GetEnv(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied at once, because a later setenv or unsetenv may invalidate the pointer from getenv. A
  // variable set to "" gives an empty string, not nullopt.
  return std::string(v);
}

Error SetEnv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return Error("setenv " + name + ": " + ErrnoText(errno));
  return Error();
}

Error UnsetEnv(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return Error("unsetenv " + name + ": " + ErrnoText(errno));
  return Error();
}

std::optional<int32_t> LocalUtcOffset(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  // tm_gmtoff already counts seconds east and includes daylight saving time at that instant.
  return static_cast<int32_t>(local.tm_gmtoff);
}

std::optional<std::string> DecodeGBK(std::string_view raw) {
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // A GBK character is one or two bytes and becomes at most three in UTF-8.
  std::string out(raw.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(raw.data());
  size_t in_left = raw.size();
  char* op = out.data();
  size_t out_left = out.size();
  const size_t r = ::iconv(cd, &in, &in_left, &op, &out_left);
  ::iconv_close(cd);
  // A lead byte at the end without its trail byte also makes iconv return -1, so text cut inside a
  // character fails as a whole.
  if (r == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
  // Cuts the unused tail: 4 bytes of GBK for two Chinese characters get a buffer of 12, 6 are
  // written, and 12 - 6 leaves 6.
  out.resize(out.size() - out_left);
  return out;
}

void UseBinaryStdio() {}

void KeepLargeAllocationsMapped() {
#ifdef __GLIBC__
  // A fixed threshold also stops the dynamic one from moving.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

std::string ConsoleTextToUtf8(std::string_view raw) { return std::string(raw); }

}  // namespace drovel::common::os
