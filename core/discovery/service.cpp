/*
 * Runs this host's side of discovery: it keeps the announcement template, sends it over broadcast,
 * multicast and peer probes at an interval, and records the outcome of each path. Start binds the
 * IPv4 listener, then launches the sending, reading and mDNS tasks on wg_; Stop cancels their
 * shared context, waits for them and sends a goodbye. mu_ guards the template, callbacks, started
 * flag and diagnostics, while lifecycleMu_ keeps Start and Stop from overlapping. messageWithFlags
 * copies the template for each message, so a setter takes effect with the next send, but mDNS
 * reads name, id and platform only once per Start.
 */
#include <cstdlib>

#include "common/hostport.h"
#include "common/env.h"
#include "common/sys_net.h"
#include "discovery/discovery.h"
#include "discovery/mdns.h"
#include "discovery/sockets.h"
#include "discovery/udp.h"
#include "netaddr/netaddr.h"

namespace drovel::discovery {

using common::Error;
using common::ErrorKind;

namespace {

std::string Trim(std::string_view s) { return std::string(common::TrimSpace(s)); }

// Changes ASCII letters only and so doesn't depend on the locale; other bytes pass through
// untouched.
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
  // For example, "AB-12_cd" gives the tail "ab12cd" and the label "drovel-ab12cd". An id without a
  // letter or digit gives plain "drovel".
  std::string label = "drovel";
  std::string tail;
  for (char c : id) {
    if (std::isalnum(static_cast<unsigned char>(c)) && tail.size() < 16) tail += static_cast<char>(std::tolower(c));
  }
  if (!tail.empty()) label += "-" + tail;
  return label;
}

}  // namespace

// Only these three exact spellings disable mDNS; "True", "yes" or " 1" leave it on.
bool MDNSDisabledValue(std::string_view v) { return v == "1" || v == "true" || v == "TRUE"; }

// ---- construction and template ---------------------------------------------

Service::Service(logger::Logger log, Announcement announce, int64_t port, std::string broadcast,
                 common::Duration interval)
    : log_(std::move(log)),
      port_(port),
      broadcast_(std::move(broadcast)),
      interval_(interval),
      announce_(std::move(announce)) {
  // Creating these entries up front makes the three paths show up in GetDiagnostics before
  // anything has been recorded for them.
  diag_.strategies[kPathKnownPeers] = {};
  diag_.strategies[kPathManual] = {};
  diag_.strategies[kPathMDNS] = {};
}

std::unique_ptr<Service> NewService(logger::Logger log, Announcement announce, int64_t port,
                                    std::string broadcast, common::Duration interval) {
  return std::make_unique<Service>(std::move(log), std::move(announce), port, std::move(broadcast), interval);
}

// Stop returns at once if the service isn't running. The wait after it gives tasks that outlasted
// Stop another five seconds, since they use this object's members.
Service::~Service() {
  Stop();
  wg_.Wait(std::chrono::seconds(5));
}

void Service::SetAnnouncementIP(const std::string& ip) {
  // The system addresses are fetched before mu_ is taken, so readers and senders aren't held up by
  // the lookup.
  std::vector<std::string> extra = netaddr::GlobalAdvertiseAddresses();
  common::WriterLock lock(mu_);
  announce_.ip = ip;
  announce_.addresses.clear();
  if (!ip.empty()) announce_.addresses.push_back(ip);
  // The given ip stays first and duplicates are dropped: ip A with extras A, B, B ends as A, B.
  // With an empty ip the list holds the extras alone.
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
  // lifecycleMu_ is held for the whole call, mu_ only for the state change. markBind takes mu_
  // itself, so holding it through the binding below would deadlock.
  common::MutexLock life(lifecycleMu_);
  common::Context ctx;
  {
    common::WriterLock lock(mu_);
    // Starting a running service is a successful no-op; the parent context of the second call is
    // ignored.
    if (started_) return {};
    auto [child, cancel] = common::Context::WithCancel(parent);
    ctx = child;
    cancel_ = cancel;
    started_ = true;
  }
  // Each Start gets its own wake event, so a wake left over from an earlier run can't end the new
  // readers.
  auto set = std::make_shared<SocketSet>();
  wakeReg_ = ctx.OnCancel([set] { set->Wake(); });

  log_.Info("discovery binding ipv4 unicast listener before starting tasks", {{"port", port_}});
  udp::Socket listener;
  Error last;
  // Up to ten attempts with 200 ms after each, so a port that stays taken holds up Start for about
  // two seconds. Only "address already in use" is retried, since a previous owner may still be
  // letting go of the port; another error, or the end of the context, breaks off at once.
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
  // A failed bind is recorded but doesn't fail Start: sending, the multicast listeners and mDNS
  // still run, and the caller sees success. The reason is found only in the log and the
  // diagnostics.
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
      // The entries of kStartRepeats are offsets from the first cycle, not gaps, so the time
      // already waited is subtracted. With offsets of 1 s and 3 s and an interval of 10 s, the
      // waits are 1 s, 2 s and then 10 s each. An offset not below the interval is replaced by the
      // plain interval. Time spent sending isn't counted in elapsed.
      if (cycle < kStartRepeats.size() && kStartRepeats[cycle] < interval_) {
        wait = kStartRepeats[cycle] - elapsed;
      }
      elapsed += wait;
      if (ctx.Wait(wait)) break;
    }
  });
  if (listener.valid()) {
    // The empty group tells readLoop to skip its destination check and take whatever arrives on
    // the port.
    auto rs = std::make_shared<ReadSocket>(ReadSocket{std::move(listener), ""});
    (void)wg_.Go([this, rs, set, ctx] { readLoop(rs, set, ctx, kPathBroadcastV4, "v4", "any"); });
  }
  wg_.Go([this, set, ctx] { multicastManager(false, set, ctx); });
  wg_.Go([this, set, ctx] { multicastManager(true, set, ctx); });

  startMDNSStrategy(ctx);
  return {};
}

// Cancels the tasks, gives them up to five seconds and pending probe replies one more, then says
// goodbye. Calling it on a stopped service does nothing. The cancel function is copied out and
// called after mu_ is released, because tasks on their way out may still need that lock.
void Service::Stop() {
  common::MutexLock life(lifecycleMu_);
  common::CancelFunc cancel;
  {
    common::WriterLock lock(mu_);
    if (!started_) return;
    started_ = false;
    cancel = cancel_;
  }
  // The goodbye goes last: an announcement or probe reply sent after it
  // would list this device again on every peer until the TTL.
  cancel();
  if (!wg_.Wait(std::chrono::seconds(5))) log_.Warn("discovery tasks did not end in time");
  (void)replies_.Wait(std::chrono::seconds(1));
  (void)GoodbyeNow();
  wakeReg_.Reset();
}

// ---- interfaces and sending ------------------------------------------------

std::vector<Service::Usable> Service::multicastInterfaces(bool v6) const {
  // Yields at most one entry per interface, holding its first fitting address, so an interface
  // with three IPv4 addresses is sent on and listened on once. For IPv6 only unique local and
  // link-local addresses fit; an interface with nothing but global ones is left out. If the
  // interface list can't be read, the result is empty.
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
    // The flags and timestamp are set on a copy, so the shared template never carries a probe or
    // goodbye mark into a later message.
    a = announce_;
  }
  a.timestamp = common::NowUnixMilli();
  a.probe = probe;
  a.nonce = nonce;
  a.goodbye = goodbye;
  std::string out = EncodeAnnouncement(a);
  // The limit is the size of the readers' buffer, so a message that passes fits into a peer's
  // single read.
  if (out.size() > kMaxDatagram) return Error("announcement too large", ErrorKind::kPermanent);
  return out;
}

// Counts as sent if at least one interface took the payload; errors from the others are then not
// reported. A bad broadcast address fails before anything is sent and is recorded as the send
// error.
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
    // Port 0 lets the system choose the source port, so sending doesn't compete with the listener
    // for port_.
    auto local = udp::MakeAddr(u.ip, 0);
    Error e = local.ok() ? udp::SendOnce(&*local, *dest, payload, opt) : local.error();
    if (!e.ok()) last = e;
    else ok = true;
  }
  // If no interface worked, or none was listed, one unbound send leaves the choice of route to the
  // system.
  if (!ok) {
    Error e = udp::SendOnce(nullptr, *dest, payload, opt);
    if (!e.ok()) last = e;
    else ok = true;
  }
  markSend(kPathBroadcastV4, ok ? Error() : last);
  return ok ? Error() : last;
}

common::Error Service::sendMulticastPayloadV4(const std::string& payload) {
  // The result is used below without a check, which relies on kMulticastGroupV4 being a valid
  // address literal.
  auto dest = udp::MakeAddr(kMulticastGroupV4, static_cast<uint16_t>(port_));
  bool ok = false;
  Error last;
  for (const auto& u : multicastInterfaces(false)) {
    udp::SendOptions opt;
    opt.connectFirst = true;
    // Binding to a local address doesn't by itself settle where multicast goes out, so the
    // interface index is set as well.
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
    // A link-local address is ambiguous without its interface, so it needs the index as scope; a
    // unique local one takes 0. The group address below gets the index in both cases.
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
  // There is no unbound fallback for IPv6. Without this line an empty list would leave last at its
  // default, and the caller would read that as success.
  if (usable.empty()) last = Error("no multicast-capable ipv6 interface", ErrorKind::kNetwork);
  markSend(kPathMulticastV6, ok ? Error() : last);
  return ok ? Error() : last;
}

// Tries the three announcement paths and both kinds of peer probe, and reports failure only if all
// five failed, with their errors joined. Building the message separately for each announcement
// path gives each its own timestamp, and an encoding failure is recorded under the path it
// affected.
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
  // The braced list is evaluated in full before the loop begins, so the goodbye goes out on all
  // three paths even though the loop returns at the first success. Turning this into step-by-step
  // calls with an early return would skip the later paths.
  for (Error e : {sendBroadcastPayloadV4(*msg), sendMulticastPayloadV4(*msg), sendMulticastPayloadV6(*msg)}) {
    if (e.ok()) return {};
    errs.push_back(e);
  }
  return Error::Join(errs);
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
  // Success sets bound but keeps the earlier lastError text, so bound is the field that tells the
  // current state.
  s.bound = err.ok();
  if (!err.ok()) s.lastError = err.message();
}

void Service::markSend(const std::string& path, const Error& err) {
  common::WriterLock lock(mu_);
  auto& s = diag_.strategies[path];
  if (!err.ok()) {
    // A failure leaves lastSendAt alone, so it still shows the last successful send; a success
    // clears the error.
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

// ---- mDNS --------------------------------------------------------------------

void Service::startMDNSStrategy(const common::Context& ctx) {
  // The variable is read at each Start, and disabling is recorded as a bind error so that the
  // diagnostics show why mDNS is off.
  const char* env = std::getenv("DROVEL_MDNS_DISABLED");
  if (env && MDNSDisabledValue(env)) {
    markBind(kPathMDNS, Error("disabled via DROVEL_MDNS_DISABLED", ErrorKind::kPermanent));
    return;
  }
  std::string name, id, platform;
  {
    // The fields are copied out because markBind below takes mu_ for writing.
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
  // The task holds the advertiser and stops it when the context ends. As it runs on wg_, Stop
  // waits for it before sending the goodbye.
  wg_.Go([adv, ctx] {
    ctx.WaitDone();
    adv->stop();
  });
}

}  // namespace drovel::discovery
