#include <cstdlib>
#include <cstring>
#include <future>
#include <random>

#include "common/hostport.h"
#include "common/env.h"
#include "common/sys_net.h"
#include "discovery/discovery.h"
#include "discovery/mdns.h"
#include "discovery/udp.h"
#include "netaddr/netaddr.h"

namespace drovel::discovery {

using common::Error;
using common::ErrorKind;

namespace net = common::net;

// Wakes every reader of one Start at once when its context ends, so Stop
// does not have to sit out the 1 s read deadline.
struct SocketSet {
  net::WakeEvent wake;
  void Wake() { wake.Wake(); }
};

// One listening socket handed to its reader task, with the multicast group
// it listens for ("" for the unicast and broadcast listener).
struct ReadSocket {
  udp::Socket sock;
  std::string group;
};

struct Service::Waiter {
  std::promise<void> signal;
};

namespace {

std::string Trim(std::string_view s) { return std::string(common::TrimSpace(s)); }

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The host record's label: "drovel-" plus the letters and digits of the
// device id (at most 16), so two daemons on one host never claim the same
// host name.
std::string HostLabel(const std::string& id) {
  std::string label = "drovel";
  std::string tail;
  for (char c : id) {
    if (std::isalnum(static_cast<unsigned char>(c)) && tail.size() < 16) tail += static_cast<char>(std::tolower(c));
  }
  if (!tail.empty()) label += "-" + tail;
  return label;
}

common::Result<udp::Addr> resolveProbeAddr(const std::string& target, int64_t port) {
  std::string host = normalizeProbeTarget(target);
  if (host.empty()) return Error("empty probe target", ErrorKind::kPermanent);
  if (netaddr::ParseIP(host)) return udp::MakeAddr(host, static_cast<uint16_t>(port));
  std::string port_text = std::to_string(port);
  auto res = net::Resolve(host, port_text, SOCK_DGRAM);
  if (!res.ok() || res->empty()) {
    const std::string reason = res.ok() ? "no address" : res.error().message();
    return Error("lookup " + common::JoinHostPort(host, port_text) + ": " + reason, ErrorKind::kNetwork);
  }
  udp::Addr a;
  std::memcpy(&a.ss, &(*res)[0].addr, (*res)[0].len);
  a.len = (*res)[0].len;
  return a;
}

bool containsProbeTarget(const std::vector<std::string>& list, const std::string& ip) {
  std::string want = normalizeProbeTarget(ip);
  for (const auto& t : list) {
    if (normalizeProbeTarget(t) == want) return true;
  }
  return false;
}

}  // namespace

std::string normalizeProbeTarget(std::string_view target) {
  std::string t = Trim(target);
  std::string host = t;
  if (!t.empty() && t.front() == '[') {
    auto close = t.find(']');
    if (close != std::string::npos && close + 1 < t.size() && t[close + 1] == ':') host = t.substr(1, close - 1);
  } else if (auto colon = t.find(':'); colon != std::string::npos && t.find(':', colon + 1) == std::string::npos) {
    host = t.substr(0, colon);
  }
  size_t b = host.find_first_not_of("[]");
  size_t e = host.find_last_not_of("[]");
  host = b == std::string::npos ? "" : host.substr(b, e - b + 1);
  return Trim(host);
}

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

bool MDNSDisabledValue(std::string_view v) { return v == "1" || v == "true" || v == "TRUE"; }

// ---- construction and template ---------------------------------------------

Service::Service(logger::Logger log, Announcement announce, int64_t port, std::string broadcast,
                 common::Duration interval)
    : log_(std::move(log)),
      port_(port),
      broadcast_(std::move(broadcast)),
      interval_(interval),
      announce_(std::move(announce)) {
  diag_.strategies[kPathKnownPeers] = {};
  diag_.strategies[kPathManual] = {};
  diag_.strategies[kPathMDNS] = {};
}

std::unique_ptr<Service> NewService(logger::Logger log, Announcement announce, int64_t port,
                                    std::string broadcast, common::Duration interval) {
  return std::make_unique<Service>(std::move(log), std::move(announce), port, std::move(broadcast), interval);
}

Service::~Service() {
  Stop();
  wg_.Wait(std::chrono::seconds(5));
}

void Service::SetAnnouncementIP(const std::string& ip) {
  std::vector<std::string> extra = netaddr::GlobalAdvertiseAddresses();
  common::WriterLock lock(mu_);
  announce_.ip = ip;
  announce_.addresses.clear();
  if (!ip.empty()) announce_.addresses.push_back(ip);
  for (const auto& a : extra) {
    bool seen = false;
    for (const auto& b : announce_.addresses) seen = seen || a == b;
    if (!seen) announce_.addresses.push_back(a);
  }
}

void Service::SetAnnouncementCode(const std::string& code) {
  common::WriterLock lock(mu_);
  announce_.connectCode = code;
}

void Service::SetAnnouncementDeviceName(const std::string& name) {
  common::WriterLock lock(mu_);
  announce_.deviceName = Trim(name);
}

std::string Service::AnnouncementDeviceName() const {
  common::ReaderLock lock(mu_);
  return announce_.deviceName;
}

Announcement Service::Template() const {
  common::ReaderLock lock(mu_);
  return announce_;
}

void Service::OnDeviceDiscovered(Callback cb) {
  common::WriterLock lock(mu_);
  callbacks_.push_back(std::move(cb));
}

bool Service::Started() const {
  common::ReaderLock lock(mu_);
  return started_;
}

// ---- lifecycle ---------------------------------------------------------------

common::Error Service::Start(const common::Context& parent) {
  common::MutexLock life(lifecycleMu_);
  common::Context ctx;
  {
    common::WriterLock lock(mu_);
    if (started_) return {};
    auto [child, cancel] = common::Context::WithCancel(parent);
    ctx = child;
    cancel_ = cancel;
    started_ = true;
  }
  auto set = std::make_shared<SocketSet>();
  wakeReg_ = ctx.OnCancel([set] { set->Wake(); });

  log_.Info("discovery binding ipv4 unicast listener before starting tasks", {{"port", port_}});
  udp::Socket listener;
  Error last;
  for (int attempt = 0; attempt < 10; attempt++) {
    auto s = udp::ListenV4(static_cast<uint16_t>(port_));
    if (s.ok()) {
      log_.Info("discovery IPv4 bind succeeded", {{"attempt", attempt}});
      listener = std::move(s.value());
      last = {};
      break;
    }
    last = s.error();
    log_.Warn("discovery IPv4 bind attempt failed", {{"attempt", attempt}, {"err", last}});
    if (Lower(last.message()).find("address already in use") == std::string::npos) break;
    if (ctx.Wait(std::chrono::milliseconds(200))) break;
  }
  if (!listener.valid()) {
    markBind(kPathBroadcastV4, last);
    log_.Warn("discovery ipv4 listen failed (final)", {{"err", last}});
  } else {
    markBind(kPathBroadcastV4, {});
  }

  // The first cycle goes out as soon as the listener is bound and is
  // repeated a few times early on: a peer that starts a moment after us
  // misses the first one, and would otherwise list us only one interval
  // later.
  wg_.Go([this, ctx] {
    common::Duration elapsed{};
    for (size_t cycle = 0;; cycle++) {
      if (auto err = BroadcastNow(); !err.ok()) log_.Warn("broadcast failed", {{"err", err}});
      common::Duration wait = interval_;
      if (cycle < kStartRepeats.size() && kStartRepeats[cycle] < interval_) {
        wait = kStartRepeats[cycle] - elapsed;
      }
      elapsed += wait;
      if (ctx.Wait(wait)) break;
    }
  });
  if (listener.valid()) {
    auto rs = std::make_shared<ReadSocket>(ReadSocket{std::move(listener), ""});
    (void)wg_.Go([this, rs, set, ctx] { readLoop(rs, set, ctx, kPathBroadcastV4, "v4", "any"); });
  }
  wg_.Go([this, set, ctx] { multicastManager(false, set, ctx); });
  wg_.Go([this, set, ctx] { multicastManager(true, set, ctx); });

  startMDNSStrategy(ctx);
  return {};
}

void Service::Stop() {
  common::MutexLock life(lifecycleMu_);
  common::CancelFunc cancel;
  {
    common::WriterLock lock(mu_);
    if (!started_) return;
    started_ = false;
    cancel = cancel_;
  }
  (void)GoodbyeNow();
  cancel();
  if (!wg_.Wait(std::chrono::seconds(5))) log_.Warn("discovery tasks did not end in time");
  wakeReg_.Reset();
}

// ---- interfaces and sending ------------------------------------------------

std::vector<Service::Usable> Service::multicastInterfaces(bool v6) const {
  std::vector<Usable> out;
  auto ifaces = netaddr::CachedInterfaces();
  if (!ifaces.ok()) return out;
  for (const auto& iface : *ifaces) {
    if (!iface.up || iface.loopback || !iface.multicast) continue;
    for (const auto& a : iface.addrs) {
      auto ip = netaddr::ParseIP(a.ip);
      if (!ip || netaddr::IsLoopback(*ip)) continue;
      if (!v6 && ip->v4) {
        out.push_back({iface.name, iface.index, a.ip});
        break;
      }
      if (v6 && !ip->v4 && (netaddr::IsUniqueLocal(*ip) || netaddr::IsLinkLocalUnicast(*ip))) {
        out.push_back({iface.name, iface.index, a.ip});
        break;
      }
    }
  }
  return out;
}

common::Result<std::string> Service::messageWithFlags(bool probe, const std::string& nonce, bool goodbye) {
  Announcement a;
  {
    common::ReaderLock lock(mu_);
    a = announce_;
  }
  a.timestamp = common::NowUnixMilli();
  a.probe = probe;
  a.nonce = nonce;
  a.goodbye = goodbye;
  std::string out = EncodeAnnouncement(a);
  if (out.size() > kMaxDatagram) return Error("announcement too large", ErrorKind::kPermanent);
  return out;
}

common::Error Service::sendBroadcastPayloadV4(const std::string& payload) {
  auto dest = udp::MakeAddr(broadcast_, static_cast<uint16_t>(port_));
  if (!dest.ok()) {
    markSend(kPathBroadcastV4, dest.error());
    return dest.error();
  }
  udp::SendOptions opt;
  opt.broadcast = true;
  bool ok = false;
  Error last;
  for (const auto& u : multicastInterfaces(false)) {
    auto local = udp::MakeAddr(u.ip, 0);
    Error e = local.ok() ? udp::SendOnce(&*local, *dest, payload, opt) : local.error();
    if (!e.ok()) last = e;
    else ok = true;
  }
  if (!ok) {
    Error e = udp::SendOnce(nullptr, *dest, payload, opt);
    if (!e.ok()) last = e;
    else ok = true;
  }
  markSend(kPathBroadcastV4, ok ? Error() : last);
  return ok ? Error() : last;
}

common::Error Service::sendMulticastPayloadV4(const std::string& payload) {
  auto dest = udp::MakeAddr(kMulticastGroupV4, static_cast<uint16_t>(port_));
  bool ok = false;
  Error last;
  for (const auto& u : multicastInterfaces(false)) {
    udp::SendOptions opt;
    opt.connectFirst = true;
    opt.multicastIfindex = u.index;
    auto local = udp::MakeAddr(u.ip, 0);
    Error e = local.ok() ? udp::SendOnce(&*local, *dest, payload, opt) : local.error();
    if (!e.ok()) last = e;
    else ok = true;
  }
  if (!ok) {
    udp::SendOptions opt;
    opt.connectFirst = true;
    Error e = udp::SendOnce(nullptr, *dest, payload, opt);
    if (!e.ok()) last = e;
    else ok = true;
  }
  markSend(kPathMulticastV4, ok ? Error() : last);
  return ok ? Error() : last;
}

common::Error Service::sendMulticastPayloadV6(const std::string& payload) {
  bool ok = false;
  Error last;
  auto usable = multicastInterfaces(true);
  for (const auto& u : usable) {
    auto ip = netaddr::ParseIP(u.ip);
    unsigned scope = (ip && netaddr::IsLinkLocalUnicast(*ip)) ? static_cast<unsigned>(u.index) : 0;
    auto local = udp::MakeAddr(u.ip, 0, scope);
    auto dest = udp::MakeAddr(kMulticastGroupV6, static_cast<uint16_t>(port_), static_cast<unsigned>(u.index));
    udp::SendOptions opt;
    opt.connectFirst = true;
    opt.multicastIfindex = u.index;
    Error e = !local.ok() ? local.error() : !dest.ok() ? dest.error() : udp::SendOnce(&*local, *dest, payload, opt);
    if (!e.ok()) last = e;
    else ok = true;
  }
  if (usable.empty()) last = Error("no multicast-capable ipv6 interface", ErrorKind::kNetwork);
  markSend(kPathMulticastV6, ok ? Error() : last);
  return ok ? Error() : last;
}

common::Error Service::BroadcastNow() {
  std::vector<Error> errs;
  bool any = false;
  auto run = [&](const char* path, Error (Service::*send)(const std::string&)) {
    auto msg = messageWithFlags(false, "", false);
    Error e;
    if (!msg.ok()) {
      e = msg.error();
      markSend(path, e);
    } else {
      e = (this->*send)(*msg);
    }
    if (!e.ok()) errs.push_back(e);
    else any = true;
  };
  run(kPathBroadcastV4, &Service::sendBroadcastPayloadV4);
  run(kPathMulticastV4, &Service::sendMulticastPayloadV4);
  run(kPathMulticastV6, &Service::sendMulticastPayloadV6);
  for (Error e : {probeKnownPeers(), probeManualPeers()}) {
    if (!e.ok()) errs.push_back(e);
    else any = true;
  }
  return any ? Error() : Error::Join(errs);
}

common::Error Service::GoodbyeNow() {
  auto msg = messageWithFlags(false, "", true);
  if (!msg.ok()) return msg.error();
  std::vector<Error> errs;
  for (Error e : {sendBroadcastPayloadV4(*msg), sendMulticastPayloadV4(*msg), sendMulticastPayloadV6(*msg)}) {
    if (e.ok()) return {};
    errs.push_back(e);
  }
  return Error::Join(errs);
}

// ---- probes --------------------------------------------------------------------

common::Error Service::directProbeTargets(const char* path, const std::vector<std::string>& targets) {
  if (targets.empty()) return {};
  auto msg = messageWithFlags(true, "", false);
  if (!msg.ok()) {
    markSend(path, msg.error());
    return msg.error();
  }
  bool ok = false;
  Error last;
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
    list = knownPeers_;
  }
  return directProbeTargets(kPathKnownPeers, list);
}

common::Error Service::probeManualPeers() {
  std::vector<std::string> list;
  {
    common::WriterLock lock(mu_);
    list.swap(manualPeers_);
  }
  return directProbeTargets(kPathManual, list);
}

void Service::SetKnownPeers(const std::vector<std::string>& targets) {
  auto n = normalizeProbeTargets(targets);
  common::WriterLock lock(mu_);
  knownPeers_ = std::move(n);
}

void Service::AddKnownPeer(const std::string& target) {
  common::WriterLock lock(mu_);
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
  auto msg = messageWithFlags(true, nonce, false);
  if (!msg.ok()) return false;
  auto waiter = std::make_shared<Waiter>();
  auto fut = waiter->signal.get_future();
  {
    common::WriterLock lock(mu_);
    probeWaiters_[nonce] = waiter;
  }
  auto cleanup = [&] {
    common::WriterLock lock(mu_);
    auto it = probeWaiters_.find(nonce);
    if (it != probeWaiters_.end() && it->second == waiter) probeWaiters_.erase(it);
  };
  auto addr = udp::MakeAddr(ip, static_cast<uint16_t>(port_));
  udp::SendOptions opt;
  opt.connectFirst = true;
  if (!addr.ok() || !udp::SendOnce(nullptr, *addr, *msg, opt).ok()) {
    cleanup();
    return false;
  }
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
    probeWaiters_.erase(it);
  }
  w->signal.set_value();
}

// ---- status ----------------------------------------------------------------

void Service::SetSelectionInfo(std::optional<std::vector<std::string>> listen, const std::string& advertise,
                               const std::string& reason) {
  common::WriterLock lock(mu_);
  diag_.selectedListenAddrs = std::move(listen);
  diag_.selectedAdvertiseAddr = advertise;
  diag_.selectionReason = reason;
}

Diagnostics Service::GetDiagnostics() const {
  common::ReaderLock lock(mu_);
  return diag_;
}

void Service::markBind(const std::string& path, const Error& err) {
  common::WriterLock lock(mu_);
  auto& s = diag_.strategies[path];
  s.bound = err.ok();
  if (!err.ok()) s.lastError = err.message();
}

void Service::markSend(const std::string& path, const Error& err) {
  common::WriterLock lock(mu_);
  auto& s = diag_.strategies[path];
  if (!err.ok()) {
    s.lastSendError = err.message();
  } else {
    s.lastSendAt = common::Time::Now();
    s.lastSendError.clear();
  }
}

void Service::markRecv(const std::string& path, const std::string& where) {
  common::WriterLock lock(mu_);
  auto now = common::Time::Now();
  auto& s = diag_.strategies[path];
  s.lastRecvAt = now;
  s.lastRecvInterface = where;
  diag_.lastPacketInterface = where;
  diag_.lastPacketReceivedAt = now;
}

void Service::markTargetRecv(const std::string& source_ip) {
  std::string ip = Trim(source_ip);
  if (ip.empty()) return;
  std::vector<std::string> known, manual;
  {
    common::ReaderLock lock(mu_);
    known = knownPeers_;
    manual = manualPeers_;
  }
  if (containsProbeTarget(known, ip)) markRecv(kPathKnownPeers, ip);
  if (containsProbeTarget(manual, ip)) markRecv(kPathManual, ip);
}

// ---- reading -----------------------------------------------------------------

namespace {

// True when `ip` is one of this host's own unicast addresses.
bool IsLocalUnicast(const std::string& ip) {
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

void Service::readLoop(std::shared_ptr<ReadSocket> rs, std::shared_ptr<SocketSet> set, const common::Context& ctx,
                       const std::string& source, const std::string& family, const std::string& iface) {
  const net::Native fd = rs->sock.fd();
  std::vector<char> buf(kMaxDatagram);
  while (true) {
    net::PollFd p[2] = {{fd, POLLIN, 0}, {set->wake.handle(), POLLIN, 0}};
    int rc = net::Poll(p, 2, 1000);  // the 1 s read deadline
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
    notifyProbeNonce(a.nonce);

    std::string own;
    {
      common::ReaderLock lock(mu_);
      own = announce_.deviceId;
    }
    bool own_probe = a.probe && !a.deviceId.empty() && a.deviceId == own;
    std::string src_ip = udp::AddrIP(src);
    if (!own_probe) {
      markRecv(path, where);
      markTargetRecv(src_ip);
    }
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
    dispatch(ev);
  }
}

void Service::dispatch(const DiscoveryEvent& ev) {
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
    if (!wg_.Go([this, rs, set, ctx, source, v6, name] { readLoop(rs, set, ctx, source, v6 ? "v6" : "v4", name); })) {
      continue;
    }
    opened++;
  }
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

// ---- mDNS --------------------------------------------------------------------

void Service::startMDNSStrategy(const common::Context& ctx) {
  const char* env = std::getenv("DROVEL_MDNS_DISABLED");
  if (env && MDNSDisabledValue(env)) {
    markBind(kPathMDNS, Error("disabled via DROVEL_MDNS_DISABLED", ErrorKind::kPermanent));
    return;
  }
  std::string name, id, platform;
  {
    common::ReaderLock lock(mu_);
    name = announce_.deviceName;
    id = announce_.deviceId;
    platform = announce_.platform;
  }
  std::vector<std::string> txt = {"v=1", "id=" + id, "p=" + platform};
  auto adv = std::make_shared<MDNSAdvertiser>(log_);
  mdns_ = adv;
  Error err = adv->start(name, port_, txt, HostLabel(id));
  if (!err.ok()) {
    markBind(kPathMDNS, err);
    log_.Warn("mdns register failed", {{"err", err}});
    return;
  }
  markBind(kPathMDNS, {});
  log_.Info("mdns advertiser active", {{"service", kMDNSServiceType}, {"port", port_}});
  wg_.Go([adv, ctx] {
    ctx.WaitDone();
    adv->stop();
  });
}

}  // namespace drovel::discovery
