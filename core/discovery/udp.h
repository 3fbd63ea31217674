// Small UDP socket helpers over the POSIX socket API, internal to discovery.
//
// Plain sockets rather than Asio: discovery needs per-interface multicast
// membership, IP_MULTICAST_ALL, bound-to-group listeners, scope ids and a
// read with a deadline that also wakes on cancellation; all of these are
// socket options Asio would only pass through, and its synchronous reads
// ignore SO_RCVTIMEO.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace drovel::discovery::udp {

// An owned socket descriptor; closed on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }
  void Close();
  int fd() const { return fd_; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
};

// An IP literal (IPv4-mapped IPv6 becomes IPv4) with port and scope.
common::Result<Addr> MakeAddr(const std::string& ip, uint16_t port, unsigned scope_id = 0);
// The IP text of an address (IPv4-mapped shown as IPv4), no port or zone.
std::string AddrIP(const Addr& a);

// "what: strerror(errno)" as a network error.
common::Error SysErr(const std::string& what, int err);

// The IPv4 listener: 0.0.0.0:port, broadcast on, port shared with the group
// sockets, no multicast delivery (so it hears only unicast and broadcast).
common::Result<Socket> ListenV4(uint16_t port);
// A socket bound to group:port on the interface `ifindex` and joined to the
// group there; it hears only that group's datagrams arriving on that link.
common::Result<Socket> ListenGroupV4(const std::string& group, int ifindex, uint16_t port);
common::Result<Socket> ListenGroupV6(const std::string& group, int ifindex, uint16_t port);

// Opens a socket bound to `local` (or any address when null), sets the
// broadcast option or the multicast interface, sends one datagram to
// `dest`, closes. `connectFirst` uses a connected socket.
struct SendOptions {
  bool broadcast = false;
  int multicastIfindex = 0;  // 0: leave the system's choice
  bool connectFirst = false;
};
common::Error SendOnce(const Addr* local, const Addr& dest, std::string_view payload, const SendOptions& opt);

}  // namespace drovel::discovery::udp
