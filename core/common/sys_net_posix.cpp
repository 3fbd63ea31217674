// POSIX implementation of the socket layer.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/files.h"
#include "common/sys_net.h"

#ifndef IP_MULTICAST_ALL
// Defined here for system headers that lack the name; OnlyJoinedGroups needs it.
#define IP_MULTICAST_ALL 49
#endif
#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

namespace drovel::common::net {
namespace {

// Turns the 0 or -1 of a system call into 0 or the error code. The call has to stand in the
// argument itself, so that nothing can overwrite errno in between.
int Done(int rc) { return rc == 0 ? 0 : errno; }

}  // namespace

Native InvalidSocket() { return -1; }

void Startup() {}

// Replaces only the default action, so a SIGPIPE handler the program has already installed stays
// in force. The send functions below pass MSG_NOSIGNAL and do not depend on this.
void IgnoreBrokenPipeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

int LastError() { return errno; }

std::string ErrorText(int err) { return ErrnoText(err); }

// Only ETIMEDOUT becomes kTimeout; other codes count as kNetwork. With "dial tcp" and ECONNREFUSED
// the message is "dial tcp: " followed by the system's text.
Error SysError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + ErrorText(err),
               err == ETIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kNetwork);
}

// Linux gives both names the same value, but POSIX lets them differ.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool InProgress(int err) { return err == EINPROGRESS; }
bool Interrupted(int err) { return err == EINTR; }
bool AddrInUse(int err) { return err == EADDRINUSE; }
bool AddrUnavailable(int err) { return err == EAFNOSUPPORT || err == EADDRNOTAVAIL; }
// accept can report either code for a connection that died while still queued; the listener itself
// remains usable.
bool ConnectionAborted(int err) { return err == ECONNABORTED || err == EPROTO; }
bool Refused(int err) { return err == ECONNREFUSED; }
bool OutOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }
bool NotASocket(int err) { return err == EBADF || err == ENOTSOCK; }
bool MessageTooLong(int err) { return err == EMSGSIZE; }

// The descriptor held so far is closed before the other one is taken over. Without the self check,
// a move onto itself would close the live descriptor.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    s_ = o.Release();
  }
  return *this;
}

void Socket::Close() {
  if (s_ >= 0) ::close(s_);
  // Forgetting the number makes a second Close harmless; the kernel may meanwhile have given the
  // same number to another file.
  s_ = -1;
}

void CloseSocket(Native s) {
  if (s >= 0) ::close(s);
}

// On failure out keeps what it held; on success the assignment closes any socket it held before.
int Open(int family, int type, int protocol, Socket& out) {
  // Setting close-on-exec at creation leaves no moment in which another thread could fork and exec
  // with the descriptor still inheritable.
  const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (s < 0) return errno;
  out = Socket(s);
  return 0;
}

// Reads the status flags first and changes one bit, so that the other flags survive.
int SetNonBlocking(Native s, bool on) {
  const int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0) return errno;
  return Done(::fcntl(s, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)));
}

int NoInherit(Native s) {
  const int flags = ::fcntl(s, F_GETFD, 0);
  if (flags < 0) return errno;
  return Done(::fcntl(s, F_SETFD, flags | FD_CLOEXEC));
}

int SetIntOption(Native s, int level, int name, int value) {
  return Done(::setsockopt(s, level, name, &value, sizeof value));
}

int Bind(Native s, const sockaddr* addr, socklen_t len) { return Done(::bind(s, addr, len)); }

int Listen(Native s, int backlog) { return Done(::listen(s, backlog)); }

// On a non-blocking socket the usual answer is EINPROGRESS, returned like any other error. The
// caller then polls for POLLOUT and asks ConnectResult how the attempt ended.
int Connect(Native s, const sockaddr* addr, socklen_t len) {
  for (;;) {
    if (::connect(s, addr, len) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Returns either the failure of getsockopt itself or the error pending on the socket, 0 if it
// connected. Reading SO_ERROR also clears it, so the outcome can be fetched only once.
int ConnectResult(Native s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// Interruption is not retried here, unlike in Send and Recv: EINTR reaches the caller. The peer
// outputs may be null, and on failure no output is touched.
int Accept(Native listener, Socket& out, sockaddr_storage* peer, socklen_t* peer_len) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int s = ::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (s < 0) return errno;
  out = Socket(s);
  if (peer != nullptr) *peer = ss;
  if (peer_len != nullptr) *peer_len = len;
  return 0;
}

int LocalAddress(Native s, sockaddr_storage& out, socklen_t& len) {
  // The length goes in as the capacity and comes back as the real address size.
  len = sizeof out;
  return Done(::getsockname(s, reinterpret_cast<sockaddr*>(&out), &len));
}

int PeerAddress(Native s, sockaddr_storage& out, socklen_t& len) {
  len = sizeof out;
  return Done(::getpeername(s, reinterpret_cast<sockaddr*>(&out), &len));
}

// Has to run before Bind to have an effect. With also_port, each socket that is to share the port
// needs SO_REUSEPORT.
int SharePort(Native s, bool also_port) {
  if (int err = SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1)) return err;
  if (also_port) return SetIntOption(s, SOL_SOCKET, SO_REUSEPORT, 1);
  return 0;
}

// For TCP on Linux this option still refuses a port with a live listener, but permits one whose
// old connections linger in TIME_WAIT, so a restarted server can bind at once.
int ExclusivePort(Native s) { return SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1); }

// By default Linux hands a socket bound to the wildcard address datagrams for groups that other
// sockets on the host joined. Switching the option off limits it to its own memberships.
int OnlyJoinedGroups(Native s, int family) {
  return family == AF_INET6 ? SetIntOption(s, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0)
                            : SetIntOption(s, IPPROTO_IP, IP_MULTICAST_ALL, 0);
}

// Any family other than AF_INET is read as IPv6, so the caller must pass one of the two. An
// ifindex of 0 leaves the choice of interface to the kernel.
int JoinGroup(Native s, const sockaddr* group, int ifindex) {
  if (group->sa_family == AF_INET) {
    ip_mreqn m{};
    m.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(group)->sin_addr;
    m.imr_ifindex = ifindex;
    return Done(::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m));
  }
  ipv6_mreq m{};
  m.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(group)->sin6_addr;
  m.ipv6mr_interface = static_cast<unsigned>(ifindex);
  return Done(::setsockopt(s, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m));
}

int SetMulticastInterface(Native s, int family, int ifindex) {
  if (family == AF_INET) {
    ip_mreqn m{};
    m.imr_ifindex = ifindex;
    return Done(::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m));
  }
  return SetIntOption(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, ifindex);
}

// Without this, RecvDatagram finds no packet info and reports hasDest as false. For IPv6 the
// option is IPV6_RECVPKTINFO, while the control message arrives as IPV6_PKTINFO.
int EnablePacketInfo(Native s, int family) {
  return family == AF_INET6 ? SetIntOption(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)
                            : SetIntOption(s, IPPROTO_IP, IP_PKTINFO, 1);
}

bool CanBindGroupAddress() { return true; }

// A closed peer yields EPIPE instead of a signal. Success may cover only part of the data, so the
// caller must look at sent, which is written on success only.
int Send(Native s, const void* data, size_t len, size_t& sent) {
  for (;;) {
    const ssize_t n = ::send(s, data, len, MSG_NOSIGNAL);
    if (n >= 0) {
      sent = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int SendTo(Native s, const void* data, size_t len, const sockaddr* to, socklen_t to_len, size_t& sent) {
  for (;;) {
    const ssize_t n = ::sendto(s, data, len, MSG_NOSIGNAL, to, to_len);
    if (n >= 0) {
      sent = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// Sends the pieces in order with one call and without copying their bytes. A short count can end
// in the middle of a piece.
int SendGather(Native s, const std::string_view* pieces, size_t count, size_t& sent) {
  std::vector<iovec> iov(count);
  for (size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<char*>(pieces[i].data());
    iov[i].iov_len = pieces[i].size();
  }
  msghdr mh{};
  mh.msg_iov = iov.data();
  mh.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(s, &mh, MSG_NOSIGNAL);
    if (n >= 0) {
      sent = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// On a stream, success with got 0 for a non-empty buffer means that the peer has ended its side.
// With peek the bytes stay queued for the next call.
int Recv(Native s, void* buf, size_t len, size_t& got, bool peek) {
  for (;;) {
    const ssize_t n = ::recv(s, buf, len, peek ? MSG_PEEK : 0);
    if (n >= 0) {
      got = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// Never waits, whatever the socket's mode: with nothing queued it returns EAGAIN. The destination
// fields are filled only if EnablePacketInfo was called on the socket.
int RecvDatagram(Native s, void* buf, size_t cap, Datagram& out) {
  iovec iov{buf, cap};
  // The kernel writes cmsghdr records into this buffer, hence the alignment.
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_name = &out.from;
  msg.msg_namelen = sizeof out.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  for (;;) {
    // MSG_TRUNC: the real length of a longer datagram, so truncation shows.
    n = ::recvmsg(s, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0) break;
    if (errno != EINTR) return errno;
  }
  // Ten bytes arriving for a cap of 4 give n = 10, so truncated is set and len becomes 4.
  out.truncated = static_cast<size_t>(n) > cap || (msg.msg_flags & MSG_TRUNC);
  out.len = std::min(static_cast<size_t>(n), cap);
  out.fromLen = msg.msg_namelen;
  out.hasDest = false;
  out.ifindex = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi{};
      // Copied out because CMSG_DATA need not be aligned for the structure.
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      auto* d = reinterpret_cast<sockaddr_in*>(&out.dest);
      *d = sockaddr_in{};
      d->sin_family = AF_INET;
      // This is the destination from the packet's header, so a multicast datagram shows its group
      // here. The port in dest stays 0.
      d->sin_addr = pi.ipi_addr;
      out.ifindex = pi.ipi_ifindex;
      out.hasDest = true;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi{};
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      auto* d = reinterpret_cast<sockaddr_in6*>(&out.dest);
      *d = sockaddr_in6{};
      d->sin6_family = AF_INET6;
      d->sin6_addr = pi.ipi6_addr;
      out.ifindex = static_cast<int>(pi.ipi6_ifindex);
      out.hasDest = true;
    }
  }
  return 0;
}

int Shutdown(Native s, ShutdownHow how) {
  const int h = how == ShutdownHow::kRead ? SHUT_RD : how == ShutdownHow::kWrite ? SHUT_WR : SHUT_RDWR;
  return Done(::shutdown(s, h));
}

// For TCP the count includes bytes sent but not yet acknowledged. A failing query gives no value
// rather than 0.
std::optional<int> UnsentBytes(Native s) {
  int queued = 0;
  if (::ioctl(s, SIOCOUTQ, &queued) != 0) return std::nullopt;
  return queued;
}

// Gives the number of ready entries, 0 on timeout, or -1 with the code in LastError; an
// interrupted wait is not resumed.
int Poll(PollFd* fds, size_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }

// One eventfd serves as both ends, which is why the destructor closes only read_.
WakeEvent::WakeEvent() {
  read_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  write_ = read_;
}

WakeEvent::~WakeEvent() {
  if (read_ >= 0) ::close(read_);
}

bool WakeEvent::valid() const { return read_ >= 0; }

void WakeEvent::Wake() {
  if (write_ < 0) return;
  const uint64_t one = 1;
  // Adds 1 to the counter, so wakes before a Drain merge into one. The write can be refused for a
  // full counter, but the descriptor is readable then anyway.
  [[maybe_unused]] const ssize_t n = ::write(write_, &one, sizeof one);
}

void WakeEvent::Drain() {
  if (read_ < 0) return;
  uint64_t value = 0;
  // A single read returns the whole counter and resets it to 0. With nothing pending it fails at
  // once, since the descriptor is non-blocking.
  [[maybe_unused]] const ssize_t n = ::read(read_, &value, sizeof value);
}

Result<std::vector<ResolvedAddr>> Resolve(const std::string& host, const std::string& port, int socktype,
                                          int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM only says that the real cause is in errno; the other codes have their own texts.
    std::string text = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    return Error(text, ErrorKind::kNetwork);
  }
  std::vector<ResolvedAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // The copy below writes into a sockaddr_storage, so a longer address is left out of the list.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddr r;
    r.family = ai->ai_family;
    r.socktype = ai->ai_socktype;
    r.protocol = ai->ai_protocol;
    std::memcpy(&r.addr, ai->ai_addr, ai->ai_addrlen);
    r.len = static_cast<socklen_t>(ai->ai_addrlen);
    out.push_back(r);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace drovel::common::net
