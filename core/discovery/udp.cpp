#include "discovery/udp.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef IP_MULTICAST_ALL
#define IP_MULTICAST_ALL 49
#endif
#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

namespace drovel::discovery::udp {

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

common::Error SysErr(const std::string& what, int err) {
  return common::Error(what + ": " + std::strerror(err), common::ErrorKind::kNetwork);
}

common::Result<Addr> MakeAddr(const std::string& ip, uint16_t port, unsigned scope_id) {
  Addr a;
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&a.ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    sa->sin_addr = v4;
    a.len = sizeof(sockaddr_in);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) {
    return common::Error("invalid ip address " + ip, common::ErrorKind::kPermanent);
  }
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&a.ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, &v6.s6_addr[12], 4);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&a.ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  sa->sin6_addr = v6;
  sa->sin6_scope_id = scope_id;
  a.len = sizeof(sockaddr_in6);
  return a;
}

std::string AddrIP(const Addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr, buf, sizeof(buf));
  } else if (a.family() == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    if (IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr)) {
      inet_ntop(AF_INET, &sa->sin6_addr.s6_addr[12], buf, sizeof(buf));
    } else {
      inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof(buf));
    }
  }
  return buf;
}

namespace {

common::Result<Socket> NewSocket(int af) {
  int fd = ::socket(af, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysErr("socket", errno);
  return Socket(fd);
}

void SetInt(int fd, int level, int opt, int value) { ::setsockopt(fd, level, opt, &value, sizeof(value)); }

}  // namespace

common::Result<Socket> ListenV4(uint16_t port) {
  auto s = NewSocket(AF_INET);
  if (!s.ok()) return s.error();
  int fd = s->fd();
  SetInt(fd, SOL_SOCKET, SO_BROADCAST, 1);  // a failure here is not fatal
  SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  SetInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
  auto addr = MakeAddr("0.0.0.0", port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr->ss), addr->len) != 0) {
    return SysErr("listen udp4 0.0.0.0:" + std::to_string(port), errno);
  }
  return std::move(s.value());
}

common::Result<Socket> ListenGroupV4(const std::string& group, int ifindex, uint16_t port) {
  auto s = NewSocket(AF_INET);
  if (!s.ok()) return s.error();
  int fd = s->fd();
  SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  SetInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
  auto addr = MakeAddr(group, port);
  if (!addr.ok()) return addr.error();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr->ss), addr->len) != 0) {
    return SysErr("listen udp4 " + group, errno);
  }
  ip_mreqn mreq{};
  mreq.imr_multiaddr = reinterpret_cast<sockaddr_in*>(&addr->ss)->sin_addr;
  mreq.imr_ifindex = ifindex;
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
    return SysErr("join " + group, errno);
  }
  return std::move(s.value());
}

common::Result<Socket> ListenGroupV6(const std::string& group, int ifindex, uint16_t port) {
  auto s = NewSocket(AF_INET6);
  if (!s.ok()) return s.error();
  int fd = s->fd();
  SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  SetInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
  // Binding to the link-scoped group with the interface as scope ties the
  // socket to that link.
  auto addr = MakeAddr(group, port, static_cast<unsigned>(ifindex));
  if (!addr.ok()) return addr.error();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr->ss), addr->len) != 0) {
    return SysErr("listen udp6 " + group, errno);
  }
  ipv6_mreq mreq{};
  mreq.ipv6mr_multiaddr = reinterpret_cast<sockaddr_in6*>(&addr->ss)->sin6_addr;
  mreq.ipv6mr_interface = static_cast<unsigned>(ifindex);
  // ff02::1 is joined by every node already; EADDRINUSE just says so.
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0 && errno != EADDRINUSE) {
    return SysErr("join " + group, errno);
  }
  return std::move(s.value());
}

common::Error SendOnce(const Addr* local, const Addr& dest, std::string_view payload, const SendOptions& opt) {
  auto s = NewSocket(dest.family());
  if (!s.ok()) return s.error();
  int fd = s->fd();
  if (opt.broadcast) SetInt(fd, SOL_SOCKET, SO_BROADCAST, 1);
  if (opt.multicastIfindex > 0) {
    if (dest.family() == AF_INET) {
      ip_mreqn m{};
      m.imr_ifindex = opt.multicastIfindex;
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof(m));
    } else {
      SetInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, opt.multicastIfindex);
    }
  }
  if (local && ::bind(fd, reinterpret_cast<const sockaddr*>(&local->ss), local->len) != 0) {
    return SysErr("bind udp " + AddrIP(*local), errno);
  }
  ssize_t n;
  if (opt.connectFirst) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&dest.ss), dest.len) != 0) {
      return SysErr("dial udp " + AddrIP(dest), errno);
    }
    n = ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
  } else {
    n = ::sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dest.ss),
                 dest.len);
  }
  if (n < 0) return SysErr("write udp " + AddrIP(dest), errno);
  return {};
}

}  // namespace drovel::discovery::udp
