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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "discovery/mdns_wire.h"
#include "netaddr/netaddr.h"

namespace drovel::discovery {
namespace {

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
  ~MDNSResponder() {
    for (int fd : {fd4_, fd6_, wake_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  common::Error Open() {
    links_ = Links();
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int one = 1;
    fd4_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd4_ >= 0) {
      ::setsockopt(fd4_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      ::setsockopt(fd4_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
      ::setsockopt(fd4_, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
      uint8_t ttl = 255;
      ::setsockopt(fd4_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kMDNSPort);
      if (::bind(fd4_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd4_);
        fd4_ = -1;
      } else {
        int joined = 0;
        for (const auto& l : links_) {
          ip_mreqn m{};
          inet_pton(AF_INET, kGroupV4, &m.imr_multiaddr);
          m.imr_ifindex = l.index;
          if (::setsockopt(fd4_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0) joined++;
        }
        if (joined == 0) {
          ::close(fd4_);
          fd4_ = -1;
        }
      }
    }
    fd6_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd6_ >= 0) {
      ::setsockopt(fd6_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
      ::setsockopt(fd6_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      ::setsockopt(fd6_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
      ::setsockopt(fd6_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one));
      int hops = 255;
      ::setsockopt(fd6_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops));
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(kMDNSPort);
      if (::bind(fd6_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd6_);
        fd6_ = -1;
      } else {
        int joined = 0;
        for (const auto& l : links_) {
          ipv6_mreq m{};
          inet_pton(AF_INET6, kGroupV6, &m.ipv6mr_multiaddr);
          m.ipv6mr_interface = static_cast<unsigned>(l.index);
          if (::setsockopt(fd6_, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof(m)) == 0) joined++;
        }
        if (joined == 0) {
          ::close(fd6_);
          fd6_ = -1;
        }
      }
    }
    if (fd4_ < 0 && fd6_ < 0) {
      return common::Error("no multicast-capable interface for mdns", common::ErrorKind::kNetwork);
    }
    thread_ = std::thread([this] { Run(); });
    return {};
  }

  // Sends the goodbye records and ends the answering thread.
  void Shutdown() {
    stopping_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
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
      pollfd p[3] = {{fd4_, POLLIN, 0}, {fd6_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int rc = ::poll(p, 3, timeout);
      if (rc <= 0) continue;
      if (p[2].revents & POLLIN) break;
      for (int i = 0; i < 2; i++) {
        if (p[i].fd >= 0 && (p[i].revents & POLLIN)) ReadOne(p[i].fd, i == 1, buf);
      }
    }
  }

  void ReadOne(int fd, bool v6, std::vector<uint8_t>& buf) {
    sockaddr_storage src{};
    iovec iov{buf.data(), buf.size()};
    char ctrl[256];
    msghdr msg{};
    msg.msg_name = &src;
    msg.msg_namelen = sizeof(src);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof(ctrl);
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 12 || (msg.msg_flags & MSG_TRUNC)) return;
    int ifindex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (!v6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
        ifindex = pi.ipi_ifindex;
      } else if (v6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
        ifindex = static_cast<int>(pi.ipi6_ifindex);
      }
    }
    const LinkAddrs* link = nullptr;
    for (const auto& l : links_) {
      if (l.index == ifindex) link = &l;
    }
    if (!link) return;
    HandleQuery(buf.data(), static_cast<size_t>(n), *link, fd, v6, src, msg.msg_namelen);
  }

  void HandleQuery(const uint8_t* p, size_t n, const LinkAddrs& link, int fd, bool v6, const sockaddr_storage& src,
                   socklen_t srclen) {
    uint16_t src_port = v6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&src)->sin6_port)
                           : ntohs(reinterpret_cast<const sockaddr_in*>(&src)->sin_port);
    const bool legacy = src_port != kMDNSPort;
    auto reply = zone_.Answer(std::string_view(reinterpret_cast<const char*>(p), n), link, legacy);
    if (!reply) return;
    if (legacy) {
      // A one-shot resolver gets its answer directly.
      ::sendto(fd, reply->data(), reply->size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&src), srclen);
      return;
    }
    SendGroup(link, v6, *reply);
  }

  // ttl_scale 0 sends the goodbye (every lifetime 0).
  void SendAnnouncement(const LinkAddrs& link, int ttl_scale) {
    std::string msg = zone_.Announcement(link, ttl_scale == 0);
    if (fd4_ >= 0) SendGroup(link, false, msg);
    if (fd6_ >= 0) SendGroup(link, true, msg);
  }

  void SendGroup(const LinkAddrs& link, bool v6, const std::string& msg) {
    if (!v6 && fd4_ >= 0) {
      ip_mreqn m{};
      m.imr_ifindex = link.index;
      ::setsockopt(fd4_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof(m));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kMDNSPort);
      inet_pton(AF_INET, kGroupV4, &sa.sin_addr);
      ::sendto(fd4_, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    } else if (v6 && fd6_ >= 0) {
      int idx = link.index;
      ::setsockopt(fd6_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof(idx));
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(kMDNSPort);
      sa.sin6_scope_id = static_cast<unsigned>(link.index);
      inet_pton(AF_INET6, kGroupV6, &sa.sin6_addr);
      ::sendto(fd6_, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
  }

  mdns::Zone zone_;
  std::vector<LinkAddrs> links_;
  int fd4_ = -1, fd6_ = -1, wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

MDNSAdvertiser::MDNSAdvertiser(logger::Logger log) : log_(std::move(log)) {}

MDNSAdvertiser::~MDNSAdvertiser() { stop(); }

common::Error MDNSAdvertiser::start(const std::string& instance, int64_t port, const std::vector<std::string>& txt,
                                    const std::string& host_label) {
  std::lock_guard<std::mutex> lock(mu_);
  if (server_) return {};
  auto server = std::make_shared<MDNSResponder>(instance.empty() ? "Drovel" : instance,
                                                static_cast<uint16_t>(port), txt, host_label);
  if (auto err = server->Open()) return err.Wrap("mdns register");
  server_ = std::move(server);
  return {};
}

void MDNSAdvertiser::stop() {
  std::shared_ptr<MDNSResponder> server;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
