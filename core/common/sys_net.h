// Sockets through one small API: BSD sockets on POSIX (sys_net_posix.cpp),
// Winsock 2 on Windows (sys_net_windows.cpp). The address structures
// (sockaddr_in, sockaddr_in6, sockaddr_storage), the constants (AF_INET,
// SOCK_STREAM, IPPROTO_TCP, POLLIN, ...) and inet_pton/inet_ntop come from
// the system headers included here and are the same on both.
//
// Every call returns 0 or an error code of the platform (errno, or a
// WSAGetLastError value); the predicates below classify codes, and
// SysError turns one into an Error of kind kNetwork. Nothing here raises
// SIGPIPE, and no socket is inherited by a child process.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace drovel::common::net {

#ifdef _WIN32
using Native = SOCKET;
using PollFd = WSAPOLLFD;
#else
using Native = int;
using PollFd = pollfd;
#endif
Native InvalidSocket();

// Starts the socket library once for the process (WSAStartup); a no-op on
// POSIX. Open, Resolve and WakeEvent call it, so callers need not.
void Startup();

// Makes a write to a socket whose peer has gone fail with an error instead of
// ending the process with SIGPIPE, for writes that cannot pass MSG_NOSIGNAL
// (OpenSSL's): SIGPIPE is ignored once, unless the program already chose
// its own handling. A no-op on Windows, which has no such signal.
void IgnoreBrokenPipeSignal();

// ---- errors ------------------------------------------------------------------

// The code of the last failed socket call on this thread.
int LastError();
// The system's lower-case text for a code.
std::string ErrorText(int err);
// "what: text" as an Error of kind kNetwork (kTimeout for a timed-out
// connection attempt).
Error SysError(std::string_view what, int err);
bool WouldBlock(int err);    // try again later (EAGAIN, WSAEWOULDBLOCK)
bool InProgress(int err);    // a non-blocking connect has started
bool Interrupted(int err);   // a signal interrupted the call
bool AddrInUse(int err);     // the address or port is taken
// The host has no such address or address family (no IPv6): try another.
bool AddrUnavailable(int err);
// An accept failed for this one connection only (it was aborted or reset
// before it was taken): accept the next.
bool ConnectionAborted(int err);
// Nobody listens there: a refused connection, or the ICMP "port
// unreachable" answer to a datagram as a later receive reports it.
bool Refused(int err);
// Out of descriptors, buffers or memory for now: wait, then try again.
bool OutOfResources(int err);
bool NotASocket(int err);    // the socket was closed under the call
bool MessageTooLong(int err);

// ---- sockets -----------------------------------------------------------------

// An owned socket; closed on destruction. Move-only.
class Socket {
 public:
  Socket() : s_(InvalidSocket()) {}
  explicit Socket(Native s) : s_(s) {}
  Socket(Socket&& o) noexcept : s_(o.Release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }
  void Close();
  bool valid() const { return s_ != InvalidSocket(); }
  Native get() const { return s_; }
  Native Release() {
    Native s = s_;
    s_ = InvalidSocket();
    return s;
  }

 private:
  Native s_;
};

void CloseSocket(Native s);

// A new socket (blocking, not inherited by children).
int Open(int family, int type, int protocol, Socket& out);
int SetNonBlocking(Native s, bool on);
// Keeps a socket that another library made from being inherited by child
// processes (FD_CLOEXEC; HANDLE_FLAG_INHERIT off).
int NoInherit(Native s);
// An integer socket option.
int SetIntOption(Native s, int level, int name, int value);
// Binds; a port that is taken fails with AddrInUse (on Windows also one
// that another socket owns exclusively, which Winsock reports as access
// denied).
int Bind(Native s, const sockaddr* addr, socklen_t len);
int Listen(Native s, int backlog);
// Connects; on a non-blocking socket InProgress(result) means "wait for
// writability, then read ConnectResult".
int Connect(Native s, const sockaddr* addr, socklen_t len);
// The outcome of a finished non-blocking connect (SO_ERROR).
int ConnectResult(Native s);
// Accepts a connection (the new socket is not inherited by children; on
// Windows it is blocking whatever the listener is).
int Accept(Native listener, Socket& out, sockaddr_storage* peer = nullptr, socklen_t* peer_len = nullptr);
int LocalAddress(Native s, sockaddr_storage& out, socklen_t& len);
int PeerAddress(Native s, sockaddr_storage& out, socklen_t& len);

// ---- options with platform meaning ------------------------------------------

// Lets other sockets bind the same port (discovery and mDNS listeners share
// theirs): SO_REUSEADDR, plus SO_REUSEPORT on POSIX when `also_port`.
int SharePort(Native s, bool also_port);
// For listening sockets that must own their port (transfer and API ports):
// SO_EXCLUSIVEADDRUSE on Windows, where SO_REUSEADDR would let another
// program take the port over; SO_REUSEADDR on POSIX, where it only lets a
// restarted daemon bind through connections in TIME_WAIT.
int ExclusivePort(Native s);
// Stops a socket bound to a wildcard or group address from hearing groups it
// did not join (Linux's IP_MULTICAST_ALL defaults to on). A no-op on
// Windows, where membership is per socket.
int OnlyJoinedGroups(Native s, int family);
// Joins the multicast group `group` (an IPv4 or IPv6 address) on interface
// `ifindex` (0: the system's choice).
int JoinGroup(Native s, const sockaddr* group, int ifindex);
// The interface for outgoing multicast of `family`.
int SetMulticastInterface(Native s, int family, int ifindex);
// Asks for the destination address and arrival interface of every received
// datagram (IP_PKTINFO / IPV6_RECVPKTINFO), read by RecvMsg.
int EnablePacketInfo(Native s, int family);
// Whether a socket can bind to a multicast group address, so that it hears
// only that group (Linux); Windows refuses such a bind, and a group
// listener binds the wildcard address and checks each datagram's
// destination instead.
bool CanBindGroupAddress();

// ---- input and output --------------------------------------------------------

// Sends from `data`; `sent` may be less than `len`.
int Send(Native s, const void* data, size_t len, size_t& sent);
int SendTo(Native s, const void* data, size_t len, const sockaddr* to, socklen_t to_len, size_t& sent);
// Sends the pieces in order as one gathered write (sendmsg, WSASend);
// `sent` counts bytes over all pieces.
int SendGather(Native s, const std::string_view* pieces, size_t count, size_t& sent);
// Receives into `buf`; `got` = 0 means the peer closed (stream sockets).
// With `peek` the bytes stay queued.
int Recv(Native s, void* buf, size_t len, size_t& got, bool peek = false);

// One received datagram.
struct Datagram {
  size_t len = 0;          // bytes placed in the buffer
  bool truncated = false;  // the datagram was longer than the buffer
  sockaddr_storage from{};
  socklen_t fromLen = 0;
  // With EnablePacketInfo: the address it was sent to and the interface it
  // arrived on.
  bool hasDest = false;
  sockaddr_storage dest{};
  int ifindex = 0;
};
// Receives one datagram. Never waits on POSIX or on a non-blocking socket
// (WouldBlock when none is queued); call it after a poll reported the socket
// readable, as a blocking Windows socket would wait.
int RecvDatagram(Native s, void* buf, size_t cap, Datagram& out);

enum class ShutdownHow { kRead, kWrite, kBoth };
int Shutdown(Native s, ShutdownHow how);
// Bytes sent but not yet acknowledged by the peer; nullopt where the system
// does not tell (Windows).
std::optional<int> UnsentBytes(Native s);

// poll over sockets (WSAPoll on Windows, which takes sockets only). Returns
// the number of ready entries, 0 on time-out, -1 with LastError on failure.
// Use POLLIN and POLLOUT only: WSAPoll refuses other request bits.
int Poll(PollFd* fds, size_t count, int timeout_ms);

// A wake-up signal that a poll can watch beside its sockets: an eventfd on
// Linux, a connected pair of loopback UDP sockets on Windows (WSAPoll
// watches sockets only). Wake from any thread; the reader's poll then
// reports `handle()` readable until Drain.
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  // False when the event could not be made (then Wake does nothing).
  bool valid() const;
  Native handle() const { return read_; }
  void Wake();
  void Drain();

 private:
  Native read_;
  Native write_;
};

// ---- addresses ---------------------------------------------------------------

// The IP text of an address, no port or zone; "" for other families. An
// IPv4-mapped IPv6 address is shown as IPv4 unless keep_mapped is set.
std::string AddrIP(const sockaddr* sa, bool keep_mapped = false);
// The port of an IPv4 or IPv6 address (0 otherwise).
uint16_t AddrPort(const sockaddr* sa);

// One result of a name lookup.
struct ResolvedAddr {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage addr{};
  socklen_t len = 0;
};
// Looks up host and port (getaddrinfo). `socktype` SOCK_STREAM or
// SOCK_DGRAM, `family` AF_UNSPEC for any. A failure's message is the
// resolver's reason alone (kind kNetwork), for the caller to wrap.
Result<std::vector<ResolvedAddr>> Resolve(const std::string& host, const std::string& port, int socktype,
                                          int family = AF_UNSPEC);

}  // namespace drovel::common::net
