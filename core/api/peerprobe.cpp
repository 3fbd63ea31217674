#include "api/peerprobe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <vector>

#include "common/env.h"
#include "common/platform.h"
#include "discovery/udp.h"
#include "netaddr/netaddr.h"

namespace drovel::api {

namespace {

// The canonical text of an IP literal, for comparing two spellings.
std::string CanonicalIP(const std::string& ip) {
  auto a = discovery::udp::MakeAddr(ip, 0);
  return a.ok() ? discovery::udp::AddrIP(*a) : ip;
}

}  // namespace

bool IsOwnHostAddress(const std::string& ip_text) {
  const std::string ip(common::TrimSpace(ip_text));
  auto parsed = netaddr::ParseIP(ip);
  if (!parsed) return false;
  if (netaddr::IsLoopback(*parsed)) return true;
  const std::string want = CanonicalIP(ip);
  auto ifaces = common::platform::Interfaces();
  if (!ifaces.ok()) return false;
  for (const auto& iface : *ifaces) {
    for (const auto& a : iface.addrs) {
      if (CanonicalIP(a.ip) == want) return true;
    }
  }
  return false;
}

bool ProbeForReply(discovery::Service& disc, const std::string& ip_text, common::Duration wait,
                   const common::Context& ctx) {
  namespace udp = discovery::udp;
  const std::string ip(common::TrimSpace(ip_text));
  if (ip.empty() || !netaddr::ParseIP(ip)) return false;
  auto dest = udp::MakeAddr(ip, static_cast<uint16_t>(disc.Port()));
  if (!dest.ok()) return false;
  const std::string want = udp::AddrIP(*dest);

  discovery::Announcement a = disc.Template();
  const std::string own_id = a.deviceId;
  static thread_local std::mt19937 rng{std::random_device{}()};
  a.probe = true;
  a.goodbye = false;
  a.nonce = std::to_string(common::NowUnixNano()) + "-" + std::to_string(static_cast<uint32_t>(rng()));
  a.timestamp = common::NowUnixMilli();
  const std::string payload = discovery::EncodeAnnouncement(a);
  if (payload.size() > discovery::kMaxDatagram) return false;

  udp::Socket sock(::socket(dest->family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return false;
  // Unconnected on purpose: the peer answers from another port than the
  // discovery port it heard the probe on.
  if (::sendto(sock.fd(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&dest->ss),
               dest->len) < 0) {
    return false;
  }

  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<char> buf(discovery::kMaxDatagram);
  while (!ctx.Done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{sock.fd(), POLLIN, 0};
    // Short slices so that the end of `ctx` is noticed promptly.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (rc < 0 && errno != EINTR) return false;
    if (rc <= 0) continue;
    udp::Addr src;
    src.len = sizeof(src.ss);
    ssize_t n = ::recvfrom(sock.fd(), buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&src.ss), &src.len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      // An ICMP "port unreachable" shows up here on Linux: nobody listens.
      if (errno == ECONNREFUSED) continue;
      return false;
    }
    if (static_cast<size_t>(n) > buf.size()) continue;
    auto got = discovery::DecodeAnnouncement(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!got.ok()) continue;
    const std::string id(common::TrimSpace(got->deviceId));
    if (id.empty() || id == own_id) continue;
    if (udp::AddrIP(src) == want) return true;
    // A peer with several addresses may answer from another one; its
    // announcement still names the probed address.
    if (CanonicalIP(got->ip) == want) return true;
    for (const auto& other : got->addresses) {
      if (CanonicalIP(other) == want) return true;
    }
  }
  return false;
}

}  // namespace drovel::api
