// A small mDNS responder for the one service instance this daemon advertises.
//
// Why our own: Debian's responder libraries either talk to a system daemon
// (avahi-client needs avahi-daemon and D-Bus running, which a headless host
// or a test namespace does not have, and whose absence would silently turn
// the advertisement off) or are not packaged. The daemon only ever needs to
// answer for one instance -- PTR, SRV, TXT, A and AAAA -- which is a few
// hundred lines of plain DNS wire format (mdns_wire.cpp; this file holds
// the sockets). The sockets share port 5353 with any other responder on the
// host (SO_REUSEADDR and SO_REUSEPORT), so a running avahi or Bonjour keeps
// working beside us.
#include "discovery/mdns.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "common/sys_net.h"
#include "discovery/mdns_wire.h"
#include "netaddr/netaddr.h"

namespace drovel::discovery {
namespace {

namespace net = common::net;

constexpr uint16_t kMDNSPort = mdns::kPort;
constexpr const char* kGroupV4 = "224.0.0.251";
constexpr const char* kGroupV6 = "ff02::fb";

using LinkAddrs = mdns::LinkAddresses;

std::vector<LinkAddrs> Links() {
  std::vector<LinkAddrs> out;
  auto ifaces = netaddr::CachedInterfaces();
  if (!ifaces.ok()) return out;
  for (const auto& iface : *ifaces) {
    if (!iface.up || iface.loopback || !iface.multicast) continue;
    LinkAddrs l;
    l.index = iface.index;
    for (const auto& a : iface.addrs) {
      if (a.v6) {
        in6_addr v{};
        if (inet_pton(AF_INET6, a.ip.c_str(), &v) == 1) {
          std::array<uint8_t, 16> b{};
          std::memcpy(b.data(), &v, b.size());
          l.v6.push_back(b);
        }
      } else {
        in_addr v{};
        if (inet_pton(AF_INET, a.ip.c_str(), &v) == 1) {
          std::array<uint8_t, 4> b{};
          std::memcpy(b.data(), &v, b.size());
          l.v4.push_back(b);
        }
      }
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

// The running registration: two sockets, one answering thread.
class MDNSResponder {
 public:
  MDNSResponder(std::string instance, uint16_t port, std::vector<std::string> txt, std::string host_label)
      : zone_(std::move(instance), port, std::move(txt), std::move(host_label)) {}
  // One socket per family on port 5353, joined to the group on every link.
  // Empty when the family cannot be served.
  net::Socket OpenFamily(bool v6) {
    net::Socket s;
    if (net::Open(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0, s) != 0) return s;
    const auto fd = s.get();
    if (v6) (void)net::SetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    (void)net::SharePort(fd, true);
    (void)net::EnablePacketInfo(fd, v6 ? AF_INET6 : AF_INET);
    if (v6) {
      (void)net::SetIntOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
    } else {
      (void)net::SetIntOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    sockaddr_storage group{};
    if (v6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(kMDNSPort);
      len = sizeof(sockaddr_in6);
      auto* g = reinterpret_cast<sockaddr_in6*>(&group);
      g->sin6_family = AF_INET6;
      inet_pton(AF_INET6, kGroupV6, &g->sin6_addr);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(kMDNSPort);
      len = sizeof(sockaddr_in);
      auto* g = reinterpret_cast<sockaddr_in*>(&group);
      g->sin_family = AF_INET;
      inet_pton(AF_INET, kGroupV4, &g->sin_addr);
    }
    if (net::Bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return net::Socket();
    int joined = 0;
    for (const auto& l : links_) {
      if (net::JoinGroup(fd, reinterpret_cast<sockaddr*>(&group), l.index) == 0) joined++;
    }
    if (joined == 0) return net::Socket();
    return s;
  }

  common::Error Open() {
    links_ = Links();
    sock4_ = OpenFamily(false);
    sock6_ = OpenFamily(true);
    if (!sock4_.valid() && !sock6_.valid()) {
      return common::Error("no multicast-capable interface for mdns", common::ErrorKind::kNetwork);
    }
    thread_ = std::thread([this] { Run(); });
    return {};
  }

  // Sends the goodbye records and ends the answering thread.
  void Shutdown() {
    stopping_ = true;
    wake_.Wake();
    if (thread_.joinable()) thread_.join();
    for (const auto& l : links_) SendAnnouncement(l, 0);
  }

 private:
  void Run() {
    // Announce at once and again after 1 s, as responders do on start.
    auto next_announce = std::chrono::steady_clock::now();
    int announces_left = 2;
    std::vector<uint8_t> buf(9000);
    while (!stopping_) {
      auto now = std::chrono::steady_clock::now();
      if (announces_left > 0 && now >= next_announce) {
        for (const auto& l : links_) SendAnnouncement(l, 1);
        announces_left--;
        next_announce = now + std::chrono::seconds(1);
      }
      int timeout = 1000;
      if (announces_left > 0) {
        timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(next_announce - now).count());
        if (timeout < 0) timeout = 0;
      }
      // Only open sockets are polled (WSAPoll refuses an invalid one).
      net::PollFd p[3] = {};
      bool is_v6[3] = {};
      size_t n = 0;
      p[n++] = {wake_.handle(), POLLIN, 0};
      if (sock4_.valid()) p[n++] = {sock4_.get(), POLLIN, 0};
      if (sock6_.valid()) {
        is_v6[n] = true;
        p[n++] = {sock6_.get(), POLLIN, 0};
      }
      int rc = net::Poll(p, n, timeout);
      if (rc <= 0) continue;
      if (p[0].revents & POLLIN) break;
      for (size_t i = 1; i < n; i++) {
        if (p[i].revents & POLLIN) ReadOne(p[i].fd, is_v6[i], buf);
      }
    }
  }

  void ReadOne(net::Native fd, bool v6, std::vector<uint8_t>& buf) {
    net::Datagram d;
    if (net::RecvDatagram(fd, buf.data(), buf.size(), d) != 0) return;
    if (d.len < 12 || d.truncated) return;
    const int ifindex = d.ifindex;
    const size_t n = d.len;
    const sockaddr_storage& src = d.from;
    const LinkAddrs* link = nullptr;
    for (const auto& l : links_) {
      if (l.index == ifindex) link = &l;
    }
    if (!link) return;
    HandleQuery(buf.data(), n, *link, fd, v6, src, d.fromLen);
  }

  void HandleQuery(const uint8_t* p, size_t n, const LinkAddrs& link, net::Native fd, bool v6,
                   const sockaddr_storage& src, socklen_t srclen) {
    uint16_t src_port = v6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&src)->sin6_port)
                           : ntohs(reinterpret_cast<const sockaddr_in*>(&src)->sin_port);
    const bool legacy = src_port != kMDNSPort;
    auto reply = zone_.Answer(std::string_view(reinterpret_cast<const char*>(p), n), link, legacy);
    if (!reply) return;
    if (legacy) {
      // A one-shot resolver gets its answer directly.
      size_t sent = 0;
      (void)net::SendTo(fd, reply->data(), reply->size(), reinterpret_cast<const sockaddr*>(&src), srclen, sent);
      return;
    }
    SendGroup(link, v6, *reply);
  }

  // ttl_scale 0 sends the goodbye (every lifetime 0).
  void SendAnnouncement(const LinkAddrs& link, int ttl_scale) {
    std::string msg = zone_.Announcement(link, ttl_scale == 0);
    if (sock4_.valid()) SendGroup(link, false, msg);
    if (sock6_.valid()) SendGroup(link, true, msg);
  }

  void SendGroup(const LinkAddrs& link, bool v6, const std::string& msg) {
    size_t sent = 0;
    if (!v6 && sock4_.valid()) {
      (void)net::SetMulticastInterface(sock4_.get(), AF_INET, link.index);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kMDNSPort);
      inet_pton(AF_INET, kGroupV4, &sa.sin_addr);
      (void)net::SendTo(sock4_.get(), msg.data(), msg.size(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa), sent);
    } else if (v6 && sock6_.valid()) {
      (void)net::SetMulticastInterface(sock6_.get(), AF_INET6, link.index);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(kMDNSPort);
      sa.sin6_scope_id = static_cast<unsigned>(link.index);
      inet_pton(AF_INET6, kGroupV6, &sa.sin6_addr);
      (void)net::SendTo(sock6_.get(), msg.data(), msg.size(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa), sent);
    }
  }

  mdns::Zone zone_;
  std::vector<LinkAddrs> links_;
  net::Socket sock4_, sock6_;
  net::WakeEvent wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

MDNSAdvertiser::MDNSAdvertiser(logger::Logger log) : log_(std::move(log)) {}

MDNSAdvertiser::~MDNSAdvertiser() { stop(); }

common::Error MDNSAdvertiser::start(const std::string& instance, int64_t port, const std::vector<std::string>& txt,
                                    const std::string& host_label) {
  common::MutexLock lock(mu_);
  if (server_) return {};
  auto server = std::make_shared<MDNSResponder>(instance.empty() ? "Drovel" : instance,
                                                static_cast<uint16_t>(port), txt, host_label);
  if (auto err = server->Open(); !err.ok()) return err.Wrap("mdns register");
  server_ = std::move(server);
  return {};
}

void MDNSAdvertiser::stop() {
  std::shared_ptr<MDNSResponder> server;
  {
    common::MutexLock lock(mu_);
    server.swap(server_);
  }
  if (!server) return;
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([server, done] {
    server->Shutdown();
    done->set_value();
  }).detach();
  fut.wait_for(std::chrono::milliseconds(500));
}

}  // namespace drovel::discovery
