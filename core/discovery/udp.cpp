/*
 * Turns address strings into socket addresses, opens the discovery listeners and sends single
 * datagrams. The listen functions share one order: open, set options, bind and, for groups, join;
 * the caller gets a socket only when the required steps have succeeded. SendOnce opens a fresh
 * socket for each datagram, so sends share no state and can run from several tasks at once. System
 * errors come back as an Error naming the step that failed.
 */
#include "discovery/udp.h"

#include <cstring>

namespace drovel::discovery::udp {

namespace net = common::net;

common::Error SysErr(const std::string& what, int err) { return net::SysError(what, err); }

common::Result<Addr> MakeAddr(const std::string& ip, uint16_t port, unsigned scope_id) {
  Addr a;
  in_addr v4{};
  // IPv4 is tried first, then IPv6; host names aren't resolved, and text that is neither fails as
  // a permanent error.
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
  // A mapped address such as ::ffff:a.b.c.d becomes plain IPv4, taken from bytes 12 to 15, and
  // scope_id is dropped. The family then matches the AF_INET socket that SendOnce opens for it.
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

std::string AddrIP(const Addr& a) { return net::AddrIP(reinterpret_cast<const sockaddr*>(&a.ss)); }

namespace {

common::Result<Socket> NewSocket(int af) {
  net::Socket s;
  if (int err = net::Open(af, SOCK_DGRAM, 0, s)) return SysErr("socket", err);
  return Socket(std::move(s));
}

const sockaddr* Sa(const Addr& a) { return reinterpret_cast<const sockaddr*>(&a.ss); }

}  // namespace

// Port sharing must be set before the bind to have an effect on it. Option failures are ignored
// here, so only opening or binding the socket can make the call fail.
common::Result<Socket> ListenV4(uint16_t port) {
  auto s = NewSocket(AF_INET);
  if (!s.ok()) return s.error();
  auto fd = s->fd();
  (void)net::SetIntOption(fd, SOL_SOCKET, SO_BROADCAST, 1);  // a failure here is not fatal
  (void)net::SharePort(fd, false);
  (void)net::OnlyJoinedGroups(fd, AF_INET);
  auto addr = MakeAddr("0.0.0.0", port);
  if (int err = net::Bind(fd, Sa(*addr), addr->len)) {
    return SysErr("listen udp4 0.0.0.0:" + std::to_string(port), err);
  }
  return std::move(s.value());
}

common::Result<Socket> ListenGroupV4(const std::string& group, int ifindex, uint16_t port) {
  auto s = NewSocket(AF_INET);
  if (!s.ok()) return s.error();
  auto fd = s->fd();
  (void)net::SharePort(fd, false);
  (void)net::OnlyJoinedGroups(fd, AF_INET);
  (void)net::EnablePacketInfo(fd, AF_INET);
  auto gaddr = MakeAddr(group, port);
  if (!gaddr.ok()) return gaddr.error();
  // Bound to the group address, the socket hears only that group. Where the system doesn't allow
  // this, the wildcard address is used, and the packet info enabled above lets readLoop tell group
  // traffic from the rest.
  auto addr = net::CanBindGroupAddress() ? gaddr : MakeAddr("0.0.0.0", port);
  if (int err = net::Bind(fd, Sa(*addr), addr->len)) return SysErr("listen udp4 " + group, err);
  // The join takes the group address even when the socket is bound to the wildcard, and ifindex
  // limits it to one interface.
  if (int err = net::JoinGroup(fd, Sa(*gaddr), ifindex)) return SysErr("join " + group, err);
  return std::move(s.value());
}

// The IPv6 socket is limited to IPv6 traffic, so it doesn't clash with the IPv4 listeners on the
// same port.
common::Result<Socket> ListenGroupV6(const std::string& group, int ifindex, uint16_t port) {
  auto s = NewSocket(AF_INET6);
  if (!s.ok()) return s.error();
  auto fd = s->fd();
  (void)net::SetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  (void)net::SharePort(fd, false);
  (void)net::OnlyJoinedGroups(fd, AF_INET6);
  (void)net::EnablePacketInfo(fd, AF_INET6);
  // Binding to the link-scoped group with the interface as scope ties the
  // socket to that link.
  auto gaddr = MakeAddr(group, port, static_cast<unsigned>(ifindex));
  if (!gaddr.ok()) return gaddr.error();
  auto addr = net::CanBindGroupAddress() ? gaddr : MakeAddr("::", port);
  if (int err = net::Bind(fd, Sa(*addr), addr->len)) return SysErr("listen udp6 " + group, err);
  // ff02::1 is joined by every node already; "address in use" just says so.
  if (int err = net::JoinGroup(fd, Sa(*gaddr), ifindex); err != 0 && !net::AddrInUse(err)) {
    return SysErr("join " + group, err);
  }
  return std::move(s.value());
}

// With a null local address the system picks the source. Success means the system accepted the
// datagram, not that a peer received it.
common::Error SendOnce(const Addr* local, const Addr& dest, std::string_view payload, const SendOptions& opt) {
  auto s = NewSocket(dest.family());
  if (!s.ok()) return s.error();
  auto fd = s->fd();
  if (opt.broadcast) (void)net::SetIntOption(fd, SOL_SOCKET, SO_BROADCAST, 1);
  // An index of 0 leaves the system's default multicast interface in place.
  if (opt.multicastIfindex > 0) (void)net::SetMulticastInterface(fd, dest.family(), opt.multicastIfindex);
  if (local != nullptr) {
    if (int err = net::Bind(fd, Sa(*local), local->len)) return SysErr("bind udp " + AddrIP(*local), err);
  }
  size_t sent = 0;
  int err = 0;
  // Connecting first fixes the peer and lets a missing route show up as a "dial" error, separate
  // from a failed write.
  if (opt.connectFirst) {
    if ((err = net::Connect(fd, Sa(dest), dest.len)) != 0) return SysErr("dial udp " + AddrIP(dest), err);
    err = net::Send(fd, payload.data(), payload.size(), sent);
  } else {
    err = net::SendTo(fd, payload.data(), payload.size(), Sa(dest), dest.len, sent);
  }
  if (err != 0) return SysErr("write udp " + AddrIP(dest), err);
  return {};
}

}  // namespace drovel::discovery::udp
