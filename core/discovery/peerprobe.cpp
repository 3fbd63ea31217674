// Discovery probes that count a peer's own answer (Service::ProbePeer).
#include <cerrno>
#include <chrono>
#include <random>
#include <vector>

#include "common/env.h"
#include "common/platform.h"
#include "common/sys_net.h"
#include "discovery/discovery.h"
#include "discovery/udp.h"
#include "netaddr/netaddr.h"

namespace drovel::discovery {

namespace {

// The canonical text of an IP literal, for comparing two spellings.
std::string CanonicalIP(const std::string& ip) {
  auto a = udp::MakeAddr(ip, 0);
  return a.ok() ? udp::AddrIP(*a) : ip;
}

// Whether `ip` (no zone) is an address of this host: loopback, or held by
// one of its interfaces.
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

// Sends one probe to ip:discovery port from a socket that stays open and
// waits for an announcement of another device from that IP.
bool ProbeForReply(Service& disc, const std::string& ip_text, common::Duration wait, const common::Context& ctx) {
  const std::string ip(common::TrimSpace(ip_text));
  if (ip.empty() || !netaddr::ParseIP(ip)) return false;
  auto dest = udp::MakeAddr(ip, static_cast<uint16_t>(disc.Port()));
  if (!dest.ok()) return false;
  const std::string want = udp::AddrIP(*dest);

  Announcement a = disc.Template();
  const std::string own_id = a.deviceId;
  static thread_local std::mt19937 rng{std::random_device{}()};
  a.probe = true;
  a.goodbye = false;
  a.nonce = std::to_string(common::NowUnixNano()) + "-" + std::to_string(static_cast<uint32_t>(rng()));
  a.timestamp = common::NowUnixMilli();
  const std::string payload = EncodeAnnouncement(a);
  if (payload.size() > kMaxDatagram) return false;

  namespace net = common::net;
  net::Socket sock;
  if (net::Open(dest->family(), SOCK_DGRAM, 0, sock) != 0 || net::SetNonBlocking(sock.get(), true) != 0) return false;
  // Unconnected on purpose: the peer answers from another port than the
  // discovery port it heard the probe on.
  size_t sent = 0;
  if (net::SendTo(sock.get(), payload.data(), payload.size(), reinterpret_cast<const sockaddr*>(&dest->ss),
                  dest->len, sent) != 0) {
    return false;
  }

  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<char> buf(kMaxDatagram);
  while (!ctx.Done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    net::PollFd p{};
    p.fd = sock.get();
    p.events = POLLIN;
    // Short slices so that the end of `ctx` is noticed promptly.
    int rc = net::Poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (rc < 0 && !net::Interrupted(net::LastError())) return false;
    if (rc <= 0) continue;
    net::Datagram dg;
    if (int err = net::RecvDatagram(sock.get(), buf.data(), buf.size(), dg)) {
      if (net::WouldBlock(err) || net::Interrupted(err)) continue;
      // An ICMP "port unreachable" shows up here: nobody listens.
      if (net::Refused(err)) continue;
      return false;
    }
    if (dg.truncated) continue;
    udp::Addr src;
    src.ss = dg.from;
    src.len = dg.fromLen;
    auto got = DecodeAnnouncement(std::string_view(buf.data(), dg.len));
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

}  // namespace

bool Service::ProbePeer(const std::string& ip, common::Duration wait, const common::Context& ctx) {
  return IsOwnHostAddress(ip) ? ProbeUnicast(ip, wait) : ProbeForReply(*this, ip, wait, ctx);
}

}  // namespace drovel::discovery
