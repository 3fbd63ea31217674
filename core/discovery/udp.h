// Small UDP socket helpers over the platform layer's sockets
// (common/sys_net.h), internal to discovery.
//
// Plain sockets rather than a networking library: discovery needs
// per-interface multicast membership, group-only delivery, scope ids,
// packet information and a read with a deadline that also wakes on
// cancellation; all of these are socket options a library would only pass
// through.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sys_net.h"

namespace drovel::discovery::udp {

// An owned socket; closed on destruction.
class Socket : public common::net::Socket {
 public:
  using common::net::Socket::Socket;
  Socket() = default;
  Socket(common::net::Socket&& s) : common::net::Socket(std::move(s)) {}  // NOLINT: a plain wrapper
  common::net::Native fd() const { return get(); }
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

// "what: <system text>" as a network error, from a code of the socket layer.
common::Error SysErr(const std::string& what, int err);

// The IPv4 listener: 0.0.0.0:port, broadcast on, port shared with the group
// sockets, no multicast delivery (so it hears only unicast and broadcast).
common::Result<Socket> ListenV4(uint16_t port);
// A socket bound to group:port on the interface `ifindex` and joined to the
// group there; it hears only that group's datagrams arriving on that link.
// Where a socket cannot bind a group address (Windows) it binds the port's
// wildcard address instead and also hears datagrams sent to the port
// itself; packet information is on, so the reader can tell them apart by
// their destination.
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
