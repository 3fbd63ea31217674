// Windows implementation of the socket layer (Winsock 2).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "common/sys_net.h"
#include "common/sys_windows.h"

namespace drovel::common::net {
namespace {

// The argument is the finished Winsock call, so WSAGetLastError still holds that call's code for
// this thread.
int Done(int rc) { return rc == 0 ? 0 : WSAGetLastError(); }

// UDP sockets on Windows report an ICMP "port unreachable" for an earlier
// send as WSAECONNRESET on the next receive; a discovery socket must not
// take a silent peer for its own failure.
void NoUdpConnReset(SOCKET s) {
  BOOL off = FALSE;
  DWORD bytes = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
}

// WSARecvMsg is an extension that has to be asked for through a socket. The lookup runs once, on
// the first caller's socket; if it fails, fn stays null and RecvDatagram uses recvfrom instead.
LPFN_WSARECVMSG RecvMsgFunction(SOCKET s) {
  static std::once_flag once;
  static LPFN_WSARECVMSG fn = nullptr;
  std::call_once(once, [s] {
    GUID guid = WSAID_WSARECVMSG;
    DWORD bytes = 0;
    LPFN_WSARECVMSG f = nullptr;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &f, sizeof f, &bytes, nullptr,
                 nullptr) == 0) {
      fn = f;
    }
  });
  return fn;
}

}  // namespace

// SOCKET is unsigned, so the POSIX test for s >= 0 would hold for every value; the code here
// compares with INVALID_SOCKET instead.
Native InvalidSocket() { return INVALID_SOCKET; }

// Winsock calls fail until WSAStartup has run. Open and Resolve both come through here first, and
// call_once makes repeated and concurrent calls harmless.
void Startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Windows has no SIGPIPE: a send to a closed connection simply returns an error.
void IgnoreBrokenPipeSignal() {}

int LastError() { return WSAGetLastError(); }

std::string ErrorText(int err) {
  // The texts glibc gives for the common cases, so that messages read alike
  // on both platforms.
  switch (err) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAECONNABORTED: return "software caused connection abort";
    case WSAETIMEDOUT: return "connection timed out";
    case WSAEHOSTUNREACH: return "no route to host";
    case WSAENETUNREACH: return "network is unreachable";
    case WSAENETDOWN: return "network is down";
    case WSAEADDRINUSE: return "address already in use";
    case WSAEADDRNOTAVAIL: return "cannot assign requested address";
    case WSAEWOULDBLOCK: return "resource temporarily unavailable";
    case WSAEINTR: return "interrupted system call";
    case WSAENOTSOCK: return "socket operation on non-socket";
    case WSAENOTCONN: return "transport endpoint is not connected";
    case WSAESHUTDOWN: return "cannot send after transport endpoint shutdown";
    case WSAEMSGSIZE: return "message too long";
    case WSAEACCES: return "permission denied";
    case WSAEINVAL: return "invalid argument";
    case WSAEAFNOSUPPORT: return "address family not supported by protocol";
    // This code and the next come from name lookup: Resolve passes the result of GetAddrInfoW to
    // this function too.
    case WSAHOST_NOT_FOUND: return "no such host";
    case WSATRY_AGAIN: return "temporary failure in name resolution";
    default: return win::Win32Text(static_cast<DWORD>(err));
  }
}

// Only WSAETIMEDOUT becomes kTimeout. "dial tcp" with WSAECONNREFUSED gives "dial tcp: connection
// refused" of kind kNetwork.
Error SysError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + ErrorText(err),
               err == WSAETIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kNetwork);
}

bool WouldBlock(int err) { return err == WSAEWOULDBLOCK; }
// A non-blocking connect under way reports WSAEWOULDBLOCK on Windows, so this one code satisfies
// both WouldBlock and InProgress. Which of the two to ask depends on the call that failed.
bool InProgress(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }
bool Interrupted(int err) { return err == WSAEINTR; }
bool AddrInUse(int err) { return err == WSAEADDRINUSE; }
bool AddrUnavailable(int err) { return err == WSAEAFNOSUPPORT || err == WSAEADDRNOTAVAIL; }
// WSAECONNRESET counts here because accept reports it for a peer that reset the connection while
// still queued. Refused accepts the same code, so neither answer means much without knowing which
// call failed.
bool ConnectionAborted(int err) { return err == WSAECONNABORTED || err == WSAECONNRESET; }
bool Refused(int err) { return err == WSAECONNREFUSED || err == WSAECONNRESET; }
bool OutOfResources(int err) { return err == WSAEMFILE || err == WSAENOBUFS || err == WSA_NOT_ENOUGH_MEMORY; }
bool NotASocket(int err) { return err == WSAENOTSOCK || err == WSAEBADF || err == WSA_INVALID_HANDLE; }
bool MessageTooLong(int err) { return err == WSAEMSGSIZE; }

// Closes the current socket before taking over the other one; the self check keeps a move onto
// itself from closing the live socket.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    s_ = o.Release();
  }
  return *this;
}

void Socket::Close() {
  if (s_ != INVALID_SOCKET) closesocket(s_);
  // Winsock can hand out the same value again, so a second Close must not find the old one here.
  s_ = INVALID_SOCKET;
}

void CloseSocket(Native s) {
  if (s != INVALID_SOCKET) closesocket(s);
}

// Socket options and WSARecvMsg work on what this creates, so Startup comes first. On failure out
// is left as it was; on success the assignment closes any socket it held.
int Open(int family, int type, int protocol, Socket& out) {
  Startup();
  // Overlapped is also what the plain socket() call sets. The second flag keeps child processes
  // from inheriting the handle, with no gap between creation and protection.
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    // Systems without the flag: clear inheritance afterwards.
    s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  if (s == INVALID_SOCKET) return WSAGetLastError();
  // The ioctl concerns UDP only, so stream sockets skip it.
  if (type == SOCK_DGRAM) NoUdpConnReset(s);
  out = Socket(s);
  return 0;
}

// FIONBIO sets the mode outright, so there are no other flags to read and preserve as on POSIX.
int SetNonBlocking(Native s, bool on) {
  u_long mode = on ? 1 : 0;
  return Done(ioctlsocket(s, FIONBIO, &mode));
}

int SetIntOption(Native s, int level, int name, int value) {
  return Done(setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value));
}

int Bind(Native s, const sockaddr* addr, socklen_t len) {
  const int err = Done(bind(s, addr, len));
  // A port that another socket holds with SO_EXCLUSIVEADDRUSE, or that the
  // system keeps for itself, answers "access denied": for the caller it is
  // a taken port like any other.
  return err == WSAEACCES ? WSAEADDRINUSE : err;
}

int Listen(Native s, int backlog) { return Done(listen(s, backlog)); }

// On a non-blocking socket this normally returns WSAEWOULDBLOCK, which InProgress recognises. The
// caller then polls for POLLOUT and calls ConnectResult.
int Connect(Native s, const sockaddr* addr, socklen_t len) { return Done(connect(s, addr, len)); }

// Two kinds of error share the return value: that of getsockopt itself, and the one stored on the
// socket by a failed connect. 0 means that neither occurred.
int ConnectResult(Native s) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return WSAGetLastError();
  return err;
}

// SetHandleInformation is a Win32 call, not a Winsock one, so its failure is read with
// GetLastError.
int NoInherit(Native s) {
  return SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0) ? 0 : static_cast<int>(GetLastError());
}

// The peer outputs may be null. On failure nothing is written, and out keeps its socket.
int Accept(Native listener, Socket& out, sockaddr_storage* peer, socklen_t* peer_len) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  SOCKET s = accept(listener, reinterpret_cast<sockaddr*>(&ss), &len);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  // accept has no flag for a handle that is not inherited, so inheritance is cleared right after.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // An accepted socket inherits the listener's non-blocking mode; callers
  // expect a blocking one, as on POSIX.
  u_long mode = 0;
  ioctlsocket(s, FIONBIO, &mode);
  out = Socket(s);
  if (peer != nullptr) *peer = ss;
  if (peer_len != nullptr) *peer_len = len;
  return 0;
}

int LocalAddress(Native s, sockaddr_storage& out, socklen_t& len) {
  // In: the room available; out: the size of the address actually written.
  len = sizeof out;
  return Done(getsockname(s, reinterpret_cast<sockaddr*>(&out), &len));
}

int PeerAddress(Native s, sockaddr_storage& out, socklen_t& len) {
  len = sizeof out;
  return Done(getpeername(s, reinterpret_cast<sockaddr*>(&out), &len));
}

// On Windows SO_REUSEADDR alone already lets several sockets bind the same live port, so the
// second argument has nothing to add.
int SharePort(Native s, bool) { return SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1); }

// SO_REUSEADDR is not used here as on POSIX, because on Windows it would allow a port in use to be
// shared. This option makes other binds to the port fail, and it must be set before Bind.
int ExclusivePort(Native s) { return SetIntOption(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); }

// Reports success without touching the socket; the options used for this on POSIX belong to Linux.
int OnlyJoinedGroups(Native, int) { return 0; }

int JoinGroup(Native s, const sockaddr* group, int ifindex) {
  if (group->sa_family == AF_INET) {
    ip_mreq m{};
    m.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(group)->sin_addr;
    // An interface index in the form 0.0.0.index, network byte order.
    m.imr_interface.s_addr = htonl(static_cast<u_long>(ifindex));
    return Done(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m), sizeof m));
  }
  ipv6_mreq m{};
  m.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(group)->sin6_addr;
  // In host byte order, unlike the IPv4 index above.
  m.ipv6mr_interface = static_cast<ULONG>(ifindex);
  return Done(setsockopt(s, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m), sizeof m));
}

int SetMulticastInterface(Native s, int family, int ifindex) {
  if (family == AF_INET) {
    // The same 0.0.0.index form as in JoinGroup: without htonl, index 5 would be read as the
    // address 5.0.0.0.
    DWORD v = htonl(static_cast<u_long>(ifindex));
    return Done(setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&v), sizeof v));
  }
  DWORD v = static_cast<DWORD>(ifindex);
  return Done(setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, reinterpret_cast<const char*>(&v), sizeof v));
}

// RecvDatagram can fill dest and ifindex only after this. On Windows the option and the control
// message it produces have the same name in both families.
int EnablePacketInfo(Native s, int family) {
  return family == AF_INET6 ? SetIntOption(s, IPPROTO_IPV6, IPV6_PKTINFO, 1)
                            : SetIntOption(s, IPPROTO_IP, IP_PKTINFO, 1);
}

// Windows refuses to bind a socket to a multicast group address, so callers have to bind to a
// local or wildcard address instead.
bool CanBindGroupAddress() { return false; }

int Send(Native s, const void* data, size_t len, size_t& sent) {
  // Winsock takes an int length, so a larger size is capped rather than cast to a wrong or
  // negative number. A request for 3 GiB offers at most 2147483647 bytes, and sent tells the
  // caller how far it got.
  const int n = send(s, static_cast<const char*>(data), static_cast<int>(std::min<size_t>(len, INT_MAX)), 0);
  if (n == SOCKET_ERROR) return WSAGetLastError();
  sent = static_cast<size_t>(n);
  return 0;
}

int SendTo(Native s, const void* data, size_t len, const sockaddr* to, socklen_t to_len, size_t& sent) {
  const int n = sendto(s, static_cast<const char*>(data), static_cast<int>(std::min<size_t>(len, INT_MAX)), 0, to,
                       to_len);
  if (n == SOCKET_ERROR) return WSAGetLastError();
  sent = static_cast<size_t>(n);
  return 0;
}

// Empty pieces get no buffer: "head:", "" and "body-bytes" become two buffers and 15 bytes.
int SendGather(Native s, const std::string_view* pieces, size_t count, size_t& sent) {
  std::vector<WSABUF> bufs;
  bufs.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (pieces[i].empty()) continue;
    WSABUF b;
    b.buf = const_cast<char*>(pieces[i].data());
    b.len = static_cast<ULONG>(std::min<size_t>(pieces[i].size(), ULONG_MAX));
    bufs.push_back(b);
  }
  // With nothing to send, success is reported without a system call, so even a broken connection
  // goes unnoticed here.
  if (bufs.empty()) {
    sent = 0;
    return 0;
  }
  DWORD done = 0;
  // Without an overlapped structure or completion routine the call finishes before it returns, so
  // bufs and the pieces need to live only until then.
  if (WSASend(s, bufs.data(), static_cast<DWORD>(bufs.size()), &done, 0, nullptr, nullptr) != 0) {
    return WSAGetLastError();
  }
  sent = done;
  return 0;
}

// On a stream, got 0 with a non-empty buffer means the peer has finished sending. The length is
// capped as in Send, and peek leaves the bytes queued.
int Recv(Native s, void* buf, size_t len, size_t& got, bool peek) {
  const int n = recv(s, static_cast<char*>(buf), static_cast<int>(std::min<size_t>(len, INT_MAX)), peek ? MSG_PEEK : 0);
  if (n == SOCKET_ERROR) return WSAGetLastError();
  got = static_cast<size_t>(n);
  return 0;
}

// There is no per-call "do not wait" flag here as on POSIX, so a blocking socket waits; callers
// that must not wait call SetNonBlocking first. Success includes a datagram cut to fit, which
// truncated reports.
int RecvDatagram(Native s, void* buf, size_t cap, Datagram& out) {
  LPFN_WSARECVMSG recvmsg_fn = RecvMsgFunction(s);
  // Reset before the paths part, because recvfrom gives no packet info and out may still hold the
  // values of an earlier datagram.
  out.hasDest = false;
  out.ifindex = 0;
  out.truncated = false;
  if (recvmsg_fn == nullptr) {
    int len = sizeof out.from;
    const int n = recvfrom(s, static_cast<char*>(buf), static_cast<int>(std::min<size_t>(cap, INT_MAX)), 0,
                           reinterpret_cast<sockaddr*>(&out.from), &len);
    if (n == SOCKET_ERROR) {
      const int err = WSAGetLastError();
      // Winsock reports a datagram longer than the buffer as an error, although it has filled the
      // buffer. A ten-byte datagram with cap 4 therefore counts as success, with len 4 and
      // truncated set.
      if (err != WSAEMSGSIZE) return err;
      out.truncated = true;
      out.len = cap;
    } else {
      out.len = static_cast<size_t>(n);
    }
    out.fromLen = len;
    return 0;
  }
  WSABUF data;
  data.buf = static_cast<char*>(buf);
  data.len = static_cast<ULONG>(std::min<size_t>(cap, ULONG_MAX));
  // Walked as a chain of WSACMSGHDR records below, hence the alignment.
  alignas(WSACMSGHDR) char control[256];
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&out.from);
  msg.namelen = sizeof out.from;
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  msg.Control.buf = control;
  msg.Control.len = sizeof control;
  DWORD got = 0;
  if (recvmsg_fn(s, &msg, &got, nullptr, nullptr) != 0) {
    const int err = WSAGetLastError();
    if (err != WSAEMSGSIZE) return err;
    out.truncated = true;
    // The buffer was filled completely, so its size is the length; the call failed and its own
    // count is not relied on.
    got = data.len;
  }
  // Truncation can also show as a flag on a call that succeeded.
  if (msg.dwFlags & MSG_TRUNC) out.truncated = true;
  out.len = got;
  out.fromLen = msg.namelen;
  // Runs after a truncated receive as well, so such a datagram can still carry its destination and
  // interface.
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO pi{};
      // Copied out instead of cast, so the structure's alignment does not matter.
      std::memcpy(&pi, WSA_CMSG_DATA(c), sizeof pi);
      auto* d = reinterpret_cast<sockaddr_in*>(&out.dest);
      *d = sockaddr_in{};
      d->sin_family = AF_INET;
      // The destination address of the packet; the port in dest stays 0, since packet info carries
      // none.
      d->sin_addr = pi.ipi_addr;
      out.ifindex = static_cast<int>(pi.ipi_ifindex);
      out.hasDest = true;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      IN6_PKTINFO pi{};
      std::memcpy(&pi, WSA_CMSG_DATA(c), sizeof pi);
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
  const int h = how == ShutdownHow::kRead ? SD_RECEIVE : how == ShutdownHow::kWrite ? SD_SEND : SD_BOTH;
  return Done(shutdown(s, h));
}

// No value means "unknown", which callers must not take for an empty queue.
std::optional<int> UnsentBytes(Native) { return std::nullopt; }

// The number of ready entries, 0 on timeout, -1 on failure with the code in LastError. The entries
// must be sockets, as WSAPoll accepts no other handles.
int Poll(PollFd* fds, size_t count, int timeout_ms) {
  const int n = WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
  return n == SOCKET_ERROR ? -1 : n;
}

// Uses a connected pair of UDP loopback sockets, because Poll can wait only on sockets here. Both
// members start out invalid and are set in the last two lines, so a failure at any earlier step
// leaves valid() false.
WakeEvent::WakeEvent() : read_(INVALID_SOCKET), write_(INVALID_SOCKET) {
  Socket r, w;
  if (Open(AF_INET, SOCK_DGRAM, 0, r) != 0 || Open(AF_INET, SOCK_DGRAM, 0, w) != 0) return;
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage ra{}, wa{};
  socklen_t rlen = 0, wlen = 0;
  // lo has port 0, so each socket gets a port of its own; LocalAddress reads them back for the two
  // connects.
  if (Bind(r.get(), reinterpret_cast<sockaddr*>(&lo), sizeof lo) != 0 ||
      Bind(w.get(), reinterpret_cast<sockaddr*>(&lo), sizeof lo) != 0 || LocalAddress(r.get(), ra, rlen) != 0 ||
      LocalAddress(w.get(), wa, wlen) != 0) {
    return;
  }
  // Each end hears only the other, so no stray datagram can wake a reader.
  if (Connect(w.get(), reinterpret_cast<sockaddr*>(&ra), rlen) != 0 ||
      Connect(r.get(), reinterpret_cast<sockaddr*>(&wa), wlen) != 0) {
    return;
  }
  // Drain reads until nothing is left and would hang on a blocking socket; the writing end must
  // not hold up Wake either.
  SetNonBlocking(r.get(), true);
  SetNonBlocking(w.get(), true);
  read_ = r.Release();
  write_ = w.Release();
}

// Unlike the single descriptor on POSIX, these are two sockets. CloseSocket skips the invalid
// value that a failed constructor leaves.
WakeEvent::~WakeEvent() {
  CloseSocket(read_);
  CloseSocket(write_);
}

bool WakeEvent::valid() const { return read_ != INVALID_SOCKET; }

void WakeEvent::Wake() {
  if (write_ == INVALID_SOCKET) return;
  const char one = 1;
  // Each wake queues a one-byte datagram. The result is ignored: if the queue is full, the
  // datagrams already in it keep the reader awake.
  send(write_, &one, 1, 0);
}

void WakeEvent::Drain() {
  if (read_ == INVALID_SOCKET) return;
  char buf[64];
  // One recv takes one datagram, so the wakes have to be read one by one. After three wakes, three
  // reads succeed and the fourth fails with WSAEWOULDBLOCK, which ends the loop.
  while (recv(read_, buf, sizeof buf, 0) > 0) {
  }
}

Result<std::vector<ResolvedAddr>> Resolve(const std::string& host, const std::string& port, int socktype,
                                          int family) {
  // A lookup may be the first network call of the program, before any Open.
  Startup();
  ADDRINFOW hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  ADDRINFOW* res = nullptr;
  const std::wstring whost = win::Widen(host), wport = win::Widen(port);
  const int rc = GetAddrInfoW(whost.c_str(), wport.c_str(), &hints, &res);
  // GetAddrInfoW returns its error directly, as a Winsock code that ErrorText understands:
  // WSAHOST_NOT_FOUND becomes "no such host".
  if (rc != 0) return Error(ErrorText(rc), ErrorKind::kNetwork);
  std::vector<ResolvedAddr> out;
  for (ADDRINFOW* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Longer addresses are skipped, as the copy below would run past r.addr.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddr r;
    r.family = ai->ai_family;
    r.socktype = ai->ai_socktype;
    r.protocol = ai->ai_protocol;
    std::memcpy(&r.addr, ai->ai_addr, ai->ai_addrlen);
    r.len = static_cast<socklen_t>(ai->ai_addrlen);
    out.push_back(r);
  }
  // The entries in out hold copies of the addresses, so the system's list can go.
  FreeAddrInfoW(res);
  return out;
}

}  // namespace drovel::common::net
