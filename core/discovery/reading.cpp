// Reading the discovery sockets: the unicast/broadcast listener and one
// group listener per multicast interface, each on its own task.
#include <cstring>

#include "discovery/discovery.h"
#include "discovery/sockets.h"
#include "discovery/udp.h"
#include "netaddr/netaddr.h"

namespace drovel::discovery {

using common::Error;
using common::ErrorKind;

namespace net = common::net;

namespace {

// True when `ip` is one of this host's own unicast addresses.
bool IsLocalUnicast(const std::string& ip) {
  // When the interface list can't be read, the answer is false, so readLoop drops the datagram it
  // was asking about rather than crediting it to the unicast listener.
  auto ifaces = netaddr::CachedInterfaces();
  if (!ifaces.ok()) return false;
  for (const auto& iface : *ifaces) {
    for (const auto& a : iface.addrs) {
      if (a.ip == ip) return true;
    }
  }
  return false;
}

}  // namespace

// Runs as one task per socket until the context ends, the wake event fires or the socket stops
// being valid; other receive errors are logged and the loop goes on. Each datagram is decoded,
// recorded in the diagnostics, answered if it is another device's probe, checked against recent
// goodbyes and then handed to dispatch. The loop holds rs and set by shared pointer, so both
// outlive the call.
void Service::readLoop(std::shared_ptr<ReadSocket> rs, std::shared_ptr<SocketSet> set, const common::Context& ctx,
                       const std::string& source, const std::string& family, const std::string& iface) {
  const net::Native fd = rs->sock.fd();
  std::vector<char> buf(kMaxDatagram);
  while (true) {
    // The wake handle is polled beside the socket, so a stop ends the wait at once. The timeout is
    // the fallback that gets ctx checked at least once a second.
    net::PollFd p[2] = {{fd, POLLIN, 0}, {set->wake.handle(), POLLIN, 0}};
    int rc = net::Poll(p, 2, 1000);  // the 1 s read deadline
    // This check comes before the socket is read, so once a stop is requested no queued datagram
    // is processed or dispatched.
    if (ctx.Done() || (p[1].revents & POLLIN)) return;
    if (rc == 0) continue;
    if (rc < 0) {
      const int err = net::LastError();
      if (net::Interrupted(err)) continue;
      log_.Warn("read discovery packet failed", {{"err", udp::SysErr("poll", err)}});
      continue;
    }
    if (p[0].revents & POLLNVAL) return;
    net::Datagram d;
    if (const int err = net::RecvDatagram(fd, buf.data(), buf.size(), d)) {
      if (net::WouldBlock(err) || net::Interrupted(err)) continue;
      if (net::NotASocket(err)) return;
      log_.Warn("read discovery packet failed", {{"err", udp::SysErr("read udp", err)}});
      continue;
    }
    if (d.truncated) continue;  // never a whole announcement
    std::string path = source, where = iface;
    // A datagram with no known destination can't be told apart here and keeps the group's own path
    // and interface name.
    if (!rs->group.empty() && d.hasDest && net::AddrIP(reinterpret_cast<const sockaddr*>(&d.dest)) != rs->group) {
      // A group listener that had to bind the port's wildcard address
      // (Windows) also hears what is sent to the port itself. Broadcasts
      // reach the unicast listener too and are left to it; a unicast
      // datagram may have been handed to this socket alone, so it is taken
      // as that listener would take it.
      if (family != "v4" || !IsLocalUnicast(net::AddrIP(reinterpret_cast<const sockaddr*>(&d.dest)))) continue;
      path = kPathBroadcastV4;
      where = "any";
    }
    udp::Addr src;
    std::memcpy(&src.ss, &d.from, sizeof d.from);
    src.len = d.fromLen;
    const size_t n = d.len;
    auto decoded = DecodeAnnouncement(std::string_view(buf.data(), n));
    if (!decoded.ok()) continue;
    Announcement a = std::move(decoded.value());
    // The nonce is passed on before the device id is looked at, so this host's own probes are
    // reported here too, although they are dropped further down.
    notifyProbeNonce(a.nonce);

    std::string own;
    {
      common::ReaderLock lock(mu_);
      own = announce_.deviceId;
    }
    // An empty id never counts as our own, so two devices without an id don't take each other's
    // probes for theirs. Only probes are filtered this way: an ordinary announcement carrying our
    // id still reaches the callbacks.
    bool own_probe = a.probe && !a.deviceId.empty() && a.deviceId == own;
    std::string src_ip = udp::AddrIP(src);
    if (!own_probe) {
      markRecv(path, where);
      markTargetRecv(src_ip);
    }
    // A probe without a device id gets no reply but is still dispatched below. The reply is a
    // plain announcement with no probe flag, so it can't set off another reply.
    if (a.probe && !a.deviceId.empty() && a.deviceId != own) {
      auto reply = messageWithFlags(false, "", false);
      if (reply.ok()) {
        std::string payload = std::move(reply.value());
        // Capped: a flood of probes cannot start unbounded threads.
        replies_.Go([payload, src] {
          udp::SendOptions opt;
          opt.connectFirst = true;
          (void)udp::SendOnce(nullptr, src, payload, opt);
        });
      }
    }
    if (own_probe) continue;
    if (!a.addresses.empty()) a.ip = netaddr::PickBestPeerAddress(a.addresses, a.ip);
    DiscoveryEvent ev;
    ev.announcement = std::move(a);
    ev.source = path;
    ev.family = family;
    ev.interfaceName = where;
    ev.senderIp = src_ip;
    ev.receivedAt = common::Time::Now();
    if (!ev.announcement.deviceId.empty()) {
      const auto now = Goodbyes::Clock::now();
      // A goodbye is noted first and then dispatched like any other event, so callbacks have to
      // look at the goodbye flag. An announcement judged to be a late copy of an earlier one stops
      // here, because passing it on would list a device that has just left.
      if (ev.announcement.goodbye) {
        goodbyes_.Note(ev.announcement.deviceId, src_ip, ev.announcement.timestamp, now);
      } else if (goodbyes_.IsLateCopy(ev.announcement.deviceId, src_ip, ev.announcement.timestamp, now)) {
        continue;
      }
    }
    dispatch(ev);
  }
}

void Service::dispatch(const DiscoveryEvent& ev) {
  // The callbacks are copied so that none runs under mu_; a callback can then call
  // OnDeviceDiscovered or another method that takes the lock. One added during a dispatch first
  // sees the next event.
  std::vector<Callback> cbs;
  {
    common::ReaderLock lock(mu_);
    cbs = callbacks_;
  }
  for (const auto& cb : cbs) {
    DiscoveryEvent copy = ev;
    cb(copy);
  }
}

// Starts one reader per usable interface and then stays until the context ends. Interfaces are
// listed once, at the start, so one that comes up later gets no group listener until the next
// Start.
void Service::multicastManager(bool v6, std::shared_ptr<SocketSet> set, const common::Context& ctx) {
  int opened = 0;
  Error last;
  for (const auto& u : multicastInterfaces(v6)) {
    auto s = v6 ? udp::ListenGroupV6(kMulticastGroupV6, u.index, static_cast<uint16_t>(port_))
                : udp::ListenGroupV4(kMulticastGroupV4, u.index, static_cast<uint16_t>(port_));
    if (!s.ok()) {
      last = s.error();
      continue;
    }
    auto rs = std::make_shared<ReadSocket>(ReadSocket{std::move(s.value()), v6 ? kMulticastGroupV6 : kMulticastGroupV4});
    std::string name = u.name;
    const char* source = v6 ? kPathMulticastV6 : kPathMulticastV4;
    // A reader that could not be started doesn't count as opened, so the path is marked bound only
    // if at least one reader is running.
    if (!wg_.Go([this, rs, set, ctx, source, v6, name] { readLoop(rs, set, ctx, source, v6 ? "v6" : "v4", name); })) {
      continue;
    }
    opened++;
  }
  // For IPv6 the log carries the last socket error when there was one, while the diagnostics get
  // the general message in both families.
  if (opened == 0) {
    if (v6) {
      Error e("no multicast ipv6 listener bound", ErrorKind::kNetwork);
      markBind(kPathMulticastV6, e);
      log_.Warn("discovery ipv6 multicast listen failed", {{"err", !last.ok() ? last : e}});
    } else {
      markBind(kPathMulticastV4, Error("no multicast ipv4 listener bound", ErrorKind::kNetwork));
    }
    return;
  }
  markBind(v6 ? kPathMulticastV6 : kPathMulticastV4, {});
  ctx.WaitDone();
}

}  // namespace drovel::discovery
