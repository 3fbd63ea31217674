// Probes: the known and manual peers probed each cycle, unicast probes that
// wait for their nonce, and probes that count a peer's own answer
// (Service::ProbePeer).
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <vector>

#include "common/env.h"
#include "common/hostport.h"
#include "common/platform.h"
#include "common/sys_net.h"
#include "discovery/discovery.h"
#include "discovery/udp.h"
#include "netaddr/netaddr.h"

namespace drovel::discovery {

using common::Error;
using common::ErrorKind;

namespace net = common::net;

// Shared between the waiting ProbeUnicast call and the probeWaiters_ map, so the promise stays
// alive if the caller times out while notifyProbeNonce is about to signal it.
struct Service::Waiter {
  std::promise<void> signal;
};

namespace {

std::string Trim(std::string_view s) { return std::string(common::TrimSpace(s)); }

// Builds the destination from the host part of the target and the given port; a port written in
// the target itself is dropped by the normalisation. An IP literal skips the lookup.
common::Result<udp::Addr> resolveProbeAddr(const std::string& target, int64_t port) {
  std::string host = normalizeProbeTarget(target);
  if (host.empty()) return Error("empty probe target", ErrorKind::kPermanent);
  if (netaddr::ParseIP(host)) return udp::MakeAddr(host, static_cast<uint16_t>(port));
  std::string port_text = std::to_string(port);
  auto res = net::Resolve(host, port_text, SOCK_DGRAM);
  // A lookup that succeeds with an empty list is a failure too, and the check also guards the
  // access to the first element below.
  if (!res.ok() || res->empty()) {
    const std::string reason = res.ok() ? "no address" : res.error().message();
    return Error("lookup " + common::JoinHostPort(host, port_text) + ": " + reason, ErrorKind::kNetwork);
  }
  udp::Addr a;
  // Only the first resolved address is used, and its own length is copied so that IPv4 and IPv6
  // both work.
  std::memcpy(&a.ss, &(*res)[0].addr, (*res)[0].len);
  a.len = (*res)[0].len;
  return a;
}

bool containsProbeTarget(const std::vector<std::string>& list, const std::string& ip) {
  // Both sides are normalised, so a list entry with a port still matches a bare source address.
  std::string want = normalizeProbeTarget(ip);
  for (const auto& t : list) {
    if (normalizeProbeTarget(t) == want) return true;
  }
  return false;
}


// The canonical text of an IP literal, for comparing two spellings.
std::string CanonicalIP(const std::string& ip) {
  auto a = udp::MakeAddr(ip, 0);
  // Text that does not parse comes back unchanged, so comparing it falls back to plain string
  // equality.
  return a.ok() ? udp::AddrIP(*a) : ip;
}

// Whether `ip` (no zone) is an address of this host: loopback, or held by
// one of its interfaces.
bool IsOwnHostAddress(const std::string& ip_text) {
  const std::string ip(common::TrimSpace(ip_text));
  auto parsed = netaddr::ParseIP(ip);
  if (!parsed) return false;
  // Decided before the interfaces are listed, so loopback is recognised even if that listing
  // fails.
  if (netaddr::IsLoopback(*parsed)) return true;
  const std::string want = CanonicalIP(ip);
  auto ifaces = common::platform::Interfaces();
  // If the interfaces cannot be read, the address counts as foreign, and ProbePeer then takes the
  // ProbeForReply path.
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
  // The canonical text of the probed address. Every address seen in a reply is brought to the same
  // form before it is compared.
  const std::string want = udp::AddrIP(*dest);

  Announcement a = disc.Template();
  // Kept so that this device's own announcements, should they arrive on the socket, are not taken
  // for a peer.
  const std::string own_id = a.deviceId;
  // One generator per thread, so concurrent probes need no lock around it.
  static thread_local std::mt19937 rng{std::random_device{}()};
  a.probe = true;
  a.goodbye = false;
  // The wall-clock nanoseconds and a random number together make a repeat unlikely, even for
  // probes sent at the same moment. The loop below does not compare the nonce: it judges an answer
  // by device id and address.
  a.nonce = std::to_string(common::NowUnixNano()) + "-" + std::to_string(static_cast<uint32_t>(rng()));
  a.timestamp = common::NowUnixMilli();
  const std::string payload = EncodeAnnouncement(a);
  if (payload.size() > kMaxDatagram) return false;

  namespace net = common::net;
  net::Socket sock;
  // Non-blocking, because a socket can be reported readable and still have nothing to read; the
  // receive below must then return instead of outlasting the deadline.
  if (net::Open(dest->family(), SOCK_DGRAM, 0, sock) != 0 || net::SetNonBlocking(sock.get(), true) != 0) return false;
  // Unconnected on purpose: the peer answers from another port than the
  // discovery port it heard the probe on.
  size_t sent = 0;
  if (net::SendTo(sock.get(), payload.data(), payload.size(), reinterpret_cast<const sockaddr*>(&dest->ss),
                  dest->len, sent) != 0) {
    return false;
  }

  // The steady clock keeps the wait right if the wall clock is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<char> buf(kMaxDatagram);
  while (!ctx.Done()) {
    // Recomputed on each turn, so stray packets and interruptions cannot extend the wait. The cast
    // drops fractions, so less than a millisecond left ends it. A wait of 250 ms polls for at most
    // about 100, 100 and 50 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    net::PollFd p{};
    p.fd = sock.get();
    p.events = POLLIN;
    // Short slices so that the end of `ctx` is noticed promptly.
    int rc = net::Poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    // An interrupted poll is not an error; it falls through to the next line and tries again with
    // the time left.
    if (rc < 0 && !net::Interrupted(net::LastError())) return false;
    if (rc <= 0) continue;
    net::Datagram dg;
    // Would-block, interruption and a refused port all leave the loop running until the deadline,
    // while any other receive error ends the probe.
    if (int err = net::RecvDatagram(sock.get(), buf.data(), buf.size(), dg)) {
      if (net::WouldBlock(err) || net::Interrupted(err)) continue;
      // An ICMP "port unreachable" shows up here: nobody listens.
      if (net::Refused(err)) continue;
      return false;
    }
    // A cut datagram cannot be decoded reliably, so it is dropped and the wait goes on.
    if (dg.truncated) continue;
    udp::Addr src;
    src.ss = dg.from;
    src.len = dg.fromLen;
    auto got = DecodeAnnouncement(std::string_view(buf.data(), dg.len));
    // Whatever reaches the port lands here, so undecodable data is skipped and does not end the
    // probe.
    if (!got.ok()) continue;
    const std::string id(common::TrimSpace(got->deviceId));
    // An answer without a device id proves no other device, so it does not count.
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

// Reduces a target to its bare host: "desk:53318" gives "desk" and "[::1]:53318" gives "::1". Text
// with two or more colons and no bracket in front is taken for an IPv6 address and keeps them all.
// The result may be empty, which callers must handle.
std::string normalizeProbeTarget(std::string_view target) {
  std::string t = Trim(target);
  std::string host = t;
  if (!t.empty() && t.front() == '[') {
    auto close = t.find(']');
    if (close != std::string::npos && close + 1 < t.size() && t[close + 1] == ':') host = t.substr(1, close - 1);
  } else if (auto colon = t.find(':'); colon != std::string::npos && t.find(':', colon + 1) == std::string::npos) {
    host = t.substr(0, colon);
  }
  // Strips brackets left at either end, as in "[::1]" without a port. A host made of nothing but
  // brackets becomes empty.
  size_t b = host.find_first_not_of("[]");
  size_t e = host.find_last_not_of("[]");
  host = b == std::string::npos ? "" : host.substr(b, e - b + 1);
  return Trim(host);
}

// Keeps the first occurrence of each host and the order given. The comparison is exact, so
// spellings that differ in letter case stay separate entries.
std::vector<std::string> normalizeProbeTargets(const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) {
    std::string n = normalizeProbeTarget(t);
    if (n.empty()) continue;
    bool dup = false;
    for (const auto& o : out) dup = dup || o == n;
    if (!dup) out.push_back(n);
  }
  return out;
}

// ---- probes --------------------------------------------------------------------

common::Error Service::directProbeTargets(const char* path, const std::vector<std::string>& targets) {
  // With nothing to probe, the path is not marked at all, neither as sent nor as failed.
  if (targets.empty()) return {};
  auto msg = messageWithFlags(true, "", false);
  if (!msg.ok()) {
    markSend(path, msg.error());
    return msg.error();
  }
  bool ok = false;
  Error last;
  // One bad target does not stop the rest. A single successful send makes the whole call succeed;
  // otherwise the last error is reported. Success means a datagram was sent, not that a peer
  // answered.
  for (const auto& t : targets) {
    auto addr = resolveProbeAddr(t, port_);
    udp::SendOptions opt;
    opt.connectFirst = true;
    Error e = addr.ok() ? udp::SendOnce(nullptr, *addr, *msg, opt) : addr.error();
    if (!e.ok()) last = e;
    else ok = true;
  }
  markSend(path, ok ? Error() : last);
  return ok ? Error() : last;
}

common::Error Service::probeKnownPeers() {
  std::vector<std::string> list;
  {
    common::ReaderLock lock(mu_);
    // Copied so that lookups and sending run without holding mu_.
    list = knownPeers_;
  }
  return directProbeTargets(kPathKnownPeers, list);
}

common::Error Service::probeManualPeers() {
  std::vector<std::string> list;
  {
    common::WriterLock lock(mu_);
    // Taking the list empties it, so each manual target is probed once. That changes shared state,
    // hence the writer lock. Targets whose send fails are not put back.
    list.swap(manualPeers_);
  }
  return directProbeTargets(kPathManual, list);
}

void Service::SetKnownPeers(const std::vector<std::string>& targets) {
  // Normalised before the lock is taken, to keep the locked part short.
  auto n = normalizeProbeTargets(targets);
  common::WriterLock lock(mu_);
  knownPeers_ = std::move(n);
}

void Service::AddKnownPeer(const std::string& target) {
  common::WriterLock lock(mu_);
  // Compares the text as given and stores it that way. resolveProbeAddr and containsProbeTarget
  // normalise entries when they use them.
  for (const auto& t : knownPeers_) {
    if (t == target) return;
  }
  knownPeers_.push_back(target);
}

std::vector<std::string> Service::KnownPeers() const {
  common::ReaderLock lock(mu_);
  return knownPeers_;
}

std::vector<std::string> Service::ManualPeers() const {
  common::ReaderLock lock(mu_);
  return manualPeers_;
}

common::Error Service::ProbeTargets(const std::vector<std::string>& targets) {
  auto n = normalizeProbeTargets(targets);
  {
    common::WriterLock lock(mu_);
    // Merged with targets still waiting from earlier calls, which keep their place in front. The
    // lock is released before probing, so another thread may take the list first; this call then
    // finds it empty and returns success.
    std::vector<std::string> all = manualPeers_;
    all.insert(all.end(), n.begin(), n.end());
    manualPeers_ = normalizeProbeTargets(all);
  }
  return probeManualPeers();
}

common::Error Service::ProbeNow() {
  auto msg = messageWithFlags(true, "", false);
  if (!msg.ok()) return msg.error();
  std::vector<Error> errs;
  bool any = false;
  // All five sends have run before the loop body starts, because the list is built first. The
  // joined error is returned only if every one of them reports a failure.
  for (Error e : {sendBroadcastPayloadV4(*msg), sendMulticastPayloadV4(*msg), sendMulticastPayloadV6(*msg),
                  probeKnownPeers(), probeManualPeers()}) {
    if (!e.ok()) errs.push_back(e);
    else any = true;
  }
  return any ? Error() : Error::Join(errs);
}

bool Service::ProbeUnicast(const std::string& ip_text, common::Duration timeout) {
  std::string ip = Trim(ip_text);
  if (ip.empty() || !netaddr::ParseIP(ip)) return false;
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::string nonce = std::to_string(common::NowUnixNano()) + "-" + std::to_string(static_cast<uint32_t>(rng()));
  // Built before the waiter is registered, so failing here leaves nothing to clean up.
  auto msg = messageWithFlags(true, nonce, false);
  if (!msg.ok()) return false;
  auto waiter = std::make_shared<Waiter>();
  auto fut = waiter->signal.get_future();
  {
    common::WriterLock lock(mu_);
    // Registered before the send, because the answer may arrive on another thread before SendOnce
    // returns.
    probeWaiters_[nonce] = waiter;
  }
  auto cleanup = [&] {
    common::WriterLock lock(mu_);
    auto it = probeWaiters_.find(nonce);
    // The entry may already be gone if notifyProbeNonce took it. Comparing the pointer makes sure
    // that only this call's own waiter is removed.
    if (it != probeWaiters_.end() && it->second == waiter) probeWaiters_.erase(it);
  };
  auto addr = udp::MakeAddr(ip, static_cast<uint16_t>(port_));
  udp::SendOptions opt;
  opt.connectFirst = true;
  if (!addr.ok() || !udp::SendOnce(nullptr, *addr, *msg, opt).ok()) {
    cleanup();
    return false;
  }
  // True when the nonce came back in time. On a timeout, cleanup removes the entry, so a late
  // answer finds no waiter.
  bool got = fut.wait_for(timeout) == std::future_status::ready;
  cleanup();
  return got;
}

void Service::notifyProbeNonce(const std::string& nonce_in) {
  std::string nonce = Trim(nonce_in);
  if (nonce.empty()) return;
  std::shared_ptr<Waiter> w;
  {
    common::WriterLock lock(mu_);
    auto it = probeWaiters_.find(nonce);
    if (it == probeWaiters_.end()) return;
    w = it->second;
    // Erased under the lock before signalling, so a second packet with the same nonce finds
    // nothing; setting the promise twice would throw.
    probeWaiters_.erase(it);
  }
  // Signalled after the lock is released, since the woken thread takes mu_ in its cleanup.
  w->signal.set_value();
}

void Service::markTargetRecv(const std::string& source_ip) {
  std::string ip = Trim(source_ip);
  if (ip.empty()) return;
  std::vector<std::string> known, manual;
  {
    common::ReaderLock lock(mu_);
    // Both lists are copied under one lock, so they belong to the same moment, and the comparisons
    // run without it. An address found in both marks both paths.
    known = knownPeers_;
    manual = manualPeers_;
  }
  if (containsProbeTarget(known, ip)) markRecv(kPathKnownPeers, ip);
  if (containsProbeTarget(manual, ip)) markRecv(kPathManual, ip);
}

bool Service::ProbePeer(const std::string& ip, common::Duration wait, const common::Context& ctx) {
  // For an address of this host the nonce has to come back through notifyProbeNonce; for others a
  // separate socket waits for the peer's announcement. Only the second path looks at ctx, so a
  // probe of this host can last the full wait even after ctx ends.
  return IsOwnHostAddress(ip) ? ProbeUnicast(ip, wait) : ProbeForReply(*this, ip, wait, ctx);
}

}  // namespace drovel::discovery
