// A small mDNS responder for the one service instance this daemon advertises.
//
// Why our own: Debian's responder libraries either talk to a system daemon
// (avahi-client needs avahi-daemon and D-Bus running, which a headless host
// or a test namespace does not have, and whose absence would silently turn
// the advertisement off) or are not packaged. The daemon only ever needs to
// answer for one instance -- PTR, SRV, TXT, A and AAAA -- which is a few
// hundred lines of plain DNS wire format. The sockets share port 5353 with
// any other responder on the host (SO_REUSEADDR and SO_REUSEPORT), so a
// running avahi or Bonjour keeps working beside us.
#include "discovery/mdns.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "common/sys_net.h"
#include "netaddr/netaddr.h"

namespace drovel::discovery {
namespace {

namespace net = common::net;

constexpr uint16_t kMDNSPort = 5353;
constexpr const char* kGroupV4 = "224.0.0.251";
constexpr const char* kGroupV6 = "ff02::fb";
constexpr uint16_t kTypeA = 1, kTypePTR = 12, kTypeTXT = 16, kTypeAAAA = 28, kTypeSRV = 33, kTypeANY = 255;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kCacheFlush = 0x8000;
constexpr uint32_t kHostTTL = 120, kOtherTTL = 4500;

using Name = std::vector<std::string>;

std::string LowerJoin(const Name& n) {
  std::string s;
  for (const auto& l : n) {
    if (!s.empty()) s += '.';
    for (char c : l) s += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return s;
}

struct Record {
  Name name;
  uint16_t type = 0;
  bool unique = false;
  uint32_t ttl = 0;
  std::string rdata;
};

class Writer {
 public:
  void U8(uint8_t v) { b_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Bytes(std::string_view s) { b_.append(s); }
  void NameOut(const Name& n) {
    for (const auto& l : n) {
      U8(static_cast<uint8_t>(l.size()));
      Bytes(l);
    }
    U8(0);
  }
  std::string& data() { return b_; }

 private:
  std::string b_;
};

std::string NameWire(const Name& n) {
  Writer w;
  w.NameOut(n);
  return w.data();
}

// Reads DNS names and fields from a received message; every read is
// bounds-checked, compression pointers are followed a bounded number of
// times.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool U16(uint16_t& v) {
    if (pos_ + 2 > n_) return false;
    v = static_cast<uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool ReadName(Name& out) {
    size_t pos = pos_;
    bool jumped = false;
    size_t total = 0;
    for (int hops = 0; hops < 32;) {
      if (pos >= n_) return false;
      uint8_t len = p_[pos];
      if (len == 0) {
        if (!jumped) pos_ = pos + 1;
        return true;
      }
      if ((len & 0xc0) == 0xc0) {
        if (pos + 1 >= n_) return false;
        size_t target = static_cast<size_t>((len & 0x3f) << 8 | p_[pos + 1]);
        if (!jumped) pos_ = pos + 2;
        jumped = true;
        pos = target;
        hops++;
        continue;
      }
      if ((len & 0xc0) != 0 || pos + 1 + len > n_) return false;
      total += len + 1;
      if (total > 255) return false;
      out.emplace_back(reinterpret_cast<const char*>(p_ + pos + 1), len);
      pos += 1 + len;
    }
    return false;
  }
  size_t pos() const { return pos_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 12;
};

struct LinkAddrs {
  int index = 0;
  std::vector<in_addr> v4;
  std::vector<in6_addr> v6;
};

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
        if (inet_pton(AF_INET6, a.ip.c_str(), &v) == 1) l.v6.push_back(v);
      } else {
        in_addr v{};
        if (inet_pton(AF_INET, a.ip.c_str(), &v) == 1) l.v4.push_back(v);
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
      : port_(port), txt_(std::move(txt)) {
    if (instance.size() > 63) instance.resize(63);
    service_ = {"_drovel", "_tcp", "local"};
    instance_ = {instance, "_drovel", "_tcp", "local"};
    host_ = {host_label, "local"};
    enumerate_ = {"_services", "_dns-sd", "_udp", "local"};
  }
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
    HandleQuery(buf.data(), n, *link, fd, v6, src, d.from_len);
  }

  void HandleQuery(const uint8_t* p, size_t n, const LinkAddrs& link, net::Native fd, bool v6,
                   const sockaddr_storage& src, socklen_t srclen) {
    uint16_t id = static_cast<uint16_t>(p[0] << 8 | p[1]);
    uint16_t flags = static_cast<uint16_t>(p[2] << 8 | p[3]);
    uint16_t qd = static_cast<uint16_t>(p[4] << 8 | p[5]);
    if (flags & 0x8000) return;  // a response, not a query
    if (qd == 0 || qd > 32) return;
    Reader r(p, n);
    std::vector<Record> answers, additional;
    std::string question_wire;
    bool want_host = false;
    for (int i = 0; i < qd; i++) {
      Name qn;
      uint16_t qtype = 0, qclass = 0;
      if (!r.ReadName(qn) || !r.U16(qtype) || !r.U16(qclass)) return;
      if ((qclass & 0x7fff) != kClassIN && (qclass & 0x7fff) != kTypeANY) continue;
      std::string name = LowerJoin(qn);
      bool matched = false;
      if (name == LowerJoin(service_) && (qtype == kTypePTR || qtype == kTypeANY)) {
        answers.push_back(Ptr(service_, instance_));
        additional.push_back(Srv());
        additional.push_back(Txt());
        want_host = true;
        matched = true;
      } else if (name == LowerJoin(enumerate_) && (qtype == kTypePTR || qtype == kTypeANY)) {
        answers.push_back(Ptr(enumerate_, service_));
        matched = true;
      } else if (name == LowerJoin(instance_)) {
        if (qtype == kTypeSRV || qtype == kTypeANY) {
          answers.push_back(Srv());
          want_host = true;
        }
        if (qtype == kTypeTXT || qtype == kTypeANY) answers.push_back(Txt());
        matched = true;
      } else if (name == LowerJoin(host_)) {
        if (qtype == kTypeA || qtype == kTypeANY) {
          for (const auto& a : HostRecords(link, true, false)) answers.push_back(a);
        }
        if (qtype == kTypeAAAA || qtype == kTypeANY) {
          for (const auto& a : HostRecords(link, false, true)) answers.push_back(a);
        }
        matched = true;
      }
      if (matched) {
        Writer q;
        q.NameOut(qn);
        q.U16(qtype);
        q.U16(qclass & 0x7fff);
        question_wire += q.data();
      }
    }
    if (answers.empty()) return;
    if (want_host) {
      for (const auto& a : HostRecords(link, true, true)) additional.push_back(a);
    }
    uint16_t src_port = v6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&src)->sin6_port)
                           : ntohs(reinterpret_cast<const sockaddr_in*>(&src)->sin_port);
    if (src_port != kMDNSPort) {
      // A one-shot (legacy) resolver: answer it directly, echoing its id and
      // questions, with short lifetimes and no cache-flush bits.
      for (auto* list : {&answers, &additional}) {
        for (auto& rec : *list) {
          rec.unique = false;
          rec.ttl = std::min<uint32_t>(rec.ttl, 10);
        }
      }
      std::string msg = Message(id, question_wire, qd_count(question_wire, qd), answers, additional);
      size_t sent = 0;
      (void)net::SendTo(fd, msg.data(), msg.size(), reinterpret_cast<const sockaddr*>(&src), srclen, sent);
      return;
    }
    std::string msg = Message(0, "", 0, answers, additional);
    SendGroup(link, v6, msg);
  }

  static uint16_t qd_count(const std::string& wire, uint16_t asked) { return wire.empty() ? 0 : asked; }

  Record Ptr(const Name& from, const Name& to) const {
    return Record{from, kTypePTR, false, kOtherTTL, NameWire(to)};
  }
  Record Srv() const {
    Writer w;
    w.U16(0);
    w.U16(0);
    w.U16(port_);
    w.NameOut(host_);
    return Record{instance_, kTypeSRV, true, kHostTTL, w.data()};
  }
  Record Txt() const {
    Writer w;
    for (const auto& t : txt_) {
      std::string s = t.substr(0, 255);
      w.U8(static_cast<uint8_t>(s.size()));
      w.Bytes(s);
    }
    return Record{instance_, kTypeTXT, true, kOtherTTL, w.data()};
  }
  std::vector<Record> HostRecords(const LinkAddrs& link, bool v4, bool v6) const {
    std::vector<Record> out;
    if (v4) {
      for (const auto& a : link.v4) {
        out.push_back(Record{host_, kTypeA, true, kHostTTL, std::string(reinterpret_cast<const char*>(&a), 4)});
      }
    }
    if (v6) {
      for (const auto& a : link.v6) {
        out.push_back(Record{host_, kTypeAAAA, true, kHostTTL, std::string(reinterpret_cast<const char*>(&a), 16)});
      }
    }
    return out;
  }

  static std::string Message(uint16_t id, const std::string& questions, uint16_t qd, const std::vector<Record>& an,
                             const std::vector<Record>& ar) {
    Writer w;
    w.U16(id);
    w.U16(0x8400);  // response, authoritative
    w.U16(qd);
    w.U16(static_cast<uint16_t>(an.size()));
    w.U16(0);
    w.U16(static_cast<uint16_t>(ar.size()));
    w.Bytes(questions);
    for (const auto* list : {&an, &ar}) {
      for (const auto& rec : *list) {
        w.NameOut(rec.name);
        w.U16(rec.type);
        w.U16(static_cast<uint16_t>(kClassIN | (rec.unique ? kCacheFlush : 0)));
        w.U32(rec.ttl);
        w.U16(static_cast<uint16_t>(rec.rdata.size()));
        w.Bytes(rec.rdata);
      }
    }
    return w.data();
  }

  // ttl_scale 0 sends the goodbye (every lifetime 0).
  void SendAnnouncement(const LinkAddrs& link, int ttl_scale) {
    std::vector<Record> an = {Ptr(service_, instance_), Srv(), Txt(), Ptr(enumerate_, service_)};
    for (const auto& a : HostRecords(link, true, true)) an.push_back(a);
    if (ttl_scale == 0) {
      for (auto& rec : an) rec.ttl = 0;
    }
    std::string msg = Message(0, "", 0, an, {});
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

  uint16_t port_;
  std::vector<std::string> txt_;
  Name service_, instance_, host_, enumerate_;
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
