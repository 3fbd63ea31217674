// Test helpers for the platform layer's tests, which run on Linux and,
// cross-built, under Wine: a scratch folder and link creation, written
// against the layer itself so that they work the same on both.
#pragma once

#include <string>
#include <vector>

#include "common/paths.h"
#include "common/sys_fs.h"
#include "common/sys_net.h"
#include "common/sys_os.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <winioctl.h>
#else
#include <unistd.h>
#endif

namespace drovel::common::testing {

// Removes `path` and everything below it without following links.
inline void RemoveTree(const std::string& path) {
  sysfs::Info info;
  if (sysfs::Lstat(path, info) != 0) return;
  if (info.kind == sysfs::Kind::kDir) {
    std::vector<sysfs::DirEntry> entries;
    if (sysfs::ListDir(path, entries) == 0) {
      for (const auto& e : entries) RemoveTree(Join(path, e.name));
    }
    (void)sysfs::Rmdir(path);
    return;
  }
  (void)sysfs::Unlink(path);
}

// A fresh folder in the system's temporary folder, removed with its
// contents on destruction.
class ScratchDir {
 public:
  ScratchDir() {
#ifdef _WIN32
    std::string base = os::GetEnv("TEMP").value_or("C:\\Windows\\Temp");
#else
    std::string base = os::GetEnv("TMPDIR").value_or("/tmp");
    if (base.empty()) base = "/tmp";
#endif
    unsigned char b[8] = {};
    (void)os::RandomBytes(b, sizeof b);
    std::string name = "drovel-test-";
    for (unsigned char c : b) {
      name += "0123456789abcdef"[c >> 4];
      name += "0123456789abcdef"[c & 15];
    }
    path_ = Join(base, name);
    (void)sysfs::Mkdir(path_, 0755);
    // The same folder by its resolved name, so that comparisons with
    // RealPath and FinalPath hold (/tmp may itself be a link).
    std::string real;
    if (sysfs::RealPath(path_, real) == 0) path_ = real;
  }
  ~ScratchDir() { RemoveTree(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return Join(path_, rel); }

 private:
  std::string path_;
};

// Makes a symbolic link at `link` pointing to `target`; false when the
// system (or Wine) cannot make one, so the caller can skip.
inline bool MakeSymlink(const std::string& target, const std::string& link, bool to_dir) {
#ifdef _WIN32
  std::wstring wt(target.size(), L'\0');
  wt.resize(static_cast<size_t>(
      MultiByteToWideChar(CP_UTF8, 0, target.data(), static_cast<int>(target.size()), wt.data(),
                          static_cast<int>(wt.size()))));
  std::wstring wl(link.size(), L'\0');
  wl.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, link.data(), static_cast<int>(link.size()),
                                                    wl.data(), static_cast<int>(wl.size()))));
  const DWORD flags = (to_dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2 /* allow unprivileged create */;
  if (!CreateSymbolicLinkW(wl.c_str(), wt.c_str(), flags)) return false;
  // Wine may answer success without making a link.
  return sysfs::KindOf(link) == sysfs::Kind::kLink;
#else
  (void)to_dir;
  return ::symlink(target.c_str(), link.c_str()) == 0;
#endif
}

// A TCP socket listening on 127.0.0.1 at a port of the system's choice,
// with `backlog`; its address goes to `bound`. False when it cannot be made.
inline bool LoopbackListener(net::Socket& listener, int backlog, sockaddr_storage& bound, socklen_t& len) {
  if (net::Open(AF_INET, SOCK_STREAM, 0, listener) != 0) return false;
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  len = 0;
  return net::Bind(listener.get(), reinterpret_cast<sockaddr*>(&lo), sizeof lo) == 0 &&
         net::Listen(listener.get(), backlog) == 0 && net::LocalAddress(listener.get(), bound, len) == 0;
}

// The port of a loopback listener (see above), or 0 when it cannot be made.
inline int LoopbackListener(net::Socket& listener, int backlog) {
  sockaddr_storage bound{};
  socklen_t len = 0;
  if (!LoopbackListener(listener, backlog, bound, len)) return 0;
  return net::AddrPort(reinterpret_cast<const sockaddr*>(&bound));
}

// A connected pair of TCP sockets over 127.0.0.1 (what a Unix socket pair
// gives on POSIX, but available on Windows too). False when it cannot be
// made.
inline bool LoopbackTcpPair(net::Socket& a, net::Socket& b) {
  net::Socket listener;
  sockaddr_storage bound{};
  socklen_t len = 0;
  if (!LoopbackListener(listener, 1, bound, len)) return false;
  if (net::Open(AF_INET, SOCK_STREAM, 0, a) != 0) return false;
  if (net::Connect(a.get(), reinterpret_cast<sockaddr*>(&bound), len) != 0) return false;
  return net::Accept(listener.get(), b) == 0;
}

}  // namespace drovel::common::testing
