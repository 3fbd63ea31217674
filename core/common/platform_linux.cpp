/*
 * Answers the daemon's questions about its POSIX host through libc calls, environment variables
 * and helper programs. No state is kept between calls, but some lookups build on others: CacheDir
 * on HomeDir, ComputerName on HostName. Interfaces does the most work: it folds a flat address
 * list into one record per interface name, then asks the kernel for each MTU in a second pass. The
 * desktop calls hand paths to separate programs, and RevealPath falls back to opening the parent
 * folder.
 */
#ifndef _WIN32
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/files.h"
#include "common/paths.h"
#include "common/platform.h"
#include "common/sys_net.h"
#include "common/sys_proc.h"

namespace drovel::common::platform {
namespace {

int PrefixLen(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

}  // namespace

const char* Name() { return "linux"; }

std::optional<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr) return std::string(h);
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when the user has no entry, leaving result null, so both are
  // checked. pw_dir points into buf, hence the copy before returning.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> CacheDir() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && *x != '\0') {
    return std::string(x);
  }
  auto home = HomeDir();
  // HomeDir passes on a HOME that is set but empty; without this test the result would be the
  // relative path ".cache".
  if (!home || home->empty()) return std::nullopt;
  return Join(*home, ".cache", PathStyle::kPosix);
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  // The size test in the loop below keeps a lone "/", while "/var/tmp//" becomes "/var/tmp".
  std::string dir = (t != nullptr && *t != '\0') ? std::string(t) : std::string("/tmp");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

bool OwnedByCurrentUser(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

Error RestrictToOwner(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) return SysError("chmod", path, errno);
  return Error();
}

std::optional<std::string> HostName() {
  // The zeroed buffer and a size one short keep a terminator in place even when the name is cut.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> ComputerName() { return HostName(); }

std::optional<std::string> SystemProgram(const std::string&) { return std::nullopt; }

Result<std::vector<NetworkInterface>> Interfaces() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error("getifaddrs: " + ErrnoText(errno), ErrorKind::kIO);
  std::vector<NetworkInterface> out;
  std::map<std::string, size_t> by_name;
  // Finds or creates the record for a name. by_name holds indexes, not pointers, because out may
  // reallocate as it grows; the returned reference is likewise good only until the next new
  // interface, so the loop fetches it afresh for each node.
  auto entry = [&](const ifaddrs* ifa) -> NetworkInterface& {
    auto it = by_name.find(ifa->ifa_name);
    if (it != by_name.end()) return out[it->second];
    NetworkInterface ni;
    ni.name = ifa->ifa_name;
    ni.index = static_cast<int>(if_nametoindex(ifa->ifa_name));
    const unsigned flags = ifa->ifa_flags;
    ni.up = flags & IFF_UP;
    ni.running = flags & IFF_RUNNING;
    ni.loopback = flags & IFF_LOOPBACK;
    ni.broadcast = flags & IFF_BROADCAST;
    ni.multicast = flags & IFF_MULTICAST;
    ni.pointToPoint = flags & IFF_POINTOPOINT;
    by_name[ni.name] = out.size();
    out.push_back(std::move(ni));
    return out.back();
  };
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    NetworkInterface& ni = entry(ifa);
    // An interface without an address already has its record by now, so it is still listed with
    // its flags.
    if (ifa->ifa_addr == nullptr) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      if (ll->sll_halen == 6) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", ll->sll_addr[0],
                      ll->sll_addr[1], ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4],
                      ll->sll_addr[5]);
        ni.hardwareAddr = mac;
        if (ni.hardwareAddr == "00:00:00:00:00:00") ni.hardwareAddr.clear();
      }
      continue;
    }
    if (family != AF_INET && family != AF_INET6) continue;
    InterfaceAddress a;
    a.ip = net::AddrIP(ifa->ifa_addr);
    a.v6 = family == AF_INET6;
    a.prefixLen = PrefixLen(ifa->ifa_netmask);
    // ifa_broadaddr shares its storage with the peer address of a point-to-point link, so the flag
    // decides whether it may be read as a broadcast address.
    if (!a.v6 && (ifa->ifa_flags & IFF_BROADCAST) && ifa->ifa_broadaddr != nullptr) {
      a.broadcast = net::AddrIP(ifa->ifa_broadaddr);
    }
    ni.addrs.push_back(std::move(a));
  }
  freeifaddrs(list);
  // MTU through the socket ioctl; failures leave 0.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    for (auto& ni : out) {
      struct ifreq req {};
      // req starts zeroed and its last name byte is not written, so the name stays terminated.
      std::strncpy(req.ifr_name, ni.name.c_str(), IFNAMSIZ - 1);
      if (ioctl(fd, SIOCGIFMTU, &req) == 0) ni.mtu = req.ifr_mtu;
    }
    ::close(fd);
  }
  return out;
}

Error SetHidden(const std::string&, bool) { return Error(); }

namespace {

// A file URI with every byte but unreserved characters and "/"
// percent-encoded, so that no character of the path has a meaning to the
// programs that read it.
std::string FileURI(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127: 0xC3 becomes "%C3". A
  // single quote becomes "%27", which RevealPath relies on when it puts the URI between quotes.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// Programs started here get no descriptor of ours but the standard three
// (proc::StartDetached), so a long-lived file manager never holds the
// daemon's sockets.
Error OpenPath(const std::string& path) { return proc::StartDetached({"xdg-open", path}); }

Error RevealPath(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder opens that folder; when stat fails, the path is
  // handled like a file.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return proc::StartDetached({"xdg-open", path});
  const std::string parent = Dir(path, PathStyle::kPosix);
  // The file manager's own "show this item selected" call; its folder when
  // no file manager answers on the session bus.
  const Error err = proc::StartDetached(
      {"gdbus", "call", "--session", "--timeout", "5", "--dest", "org.freedesktop.FileManager1", "--object-path",
       "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
       "['" + FileURI(path) + "']", ""},
      [parent](int code) {
        // Handles gdbus exiting with an error; the check below handles a failed start. parent is
        // captured by value, so the callback does not depend on this call's locals.
        if (code != 0) (void)proc::StartDetached({"xdg-open", parent});
      });
  if (!err.ok()) return proc::StartDetached({"xdg-open", parent});
  return Error();
}

}  // namespace drovel::common::platform
#endif
