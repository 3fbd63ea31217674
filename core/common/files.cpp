#include "common/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace drovel::common {
namespace {

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error SysError(std::string_view op, const std::string& path, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO;
  return Error(std::string(op) + " " + path + ": " + ErrnoText(err), kind);
}

Error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Error();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", path, ENOTDIR);
  }
  // Create the parent first, then this element.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    Error e = MkdirAll(path.substr(0, slash), mode);
    if (!e.ok()) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", path, err);
  }
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", path, errno);
  if ((mode & 077) == 0 && ::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return SysError("chmod", path, err);
  }
  Error e = WriteAll(fd, data, path);
  if (::close(fd) != 0 && e.ok()) e = SysError("close", path, errno);
  return e;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      std::string_view tmp_suffix) {
  const std::string tmp = path + std::string(tmp_suffix);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", tmp, errno);
  Error e;
  if ((mode & 077) == 0 && ::fchmod(fd, mode) != 0) e = SysError("chmod", tmp, errno);
  if (e.ok()) e = WriteAll(fd, data, tmp);
  if (e.ok() && ::fsync(fd) != 0) e = SysError("sync", tmp, errno);
  if (::close(fd) != 0 && e.ok()) e = SysError("close", tmp, errno);
  if (e.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    e = Error("rename " + tmp + " " + path + ": " + ErrnoText(errno), ErrorKind::kIO);
  }
  if (!e.ok()) ::unlink(tmp.c_str());
  return e;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace drovel::common
