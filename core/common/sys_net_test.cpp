/*
 * Runs the socket layer over real loopback sockets, so the same expectations hold for whichever
 * platform implementation is linked in. Listeners and receivers bind to port 0 and read the chosen
 * port back, which keeps parallel runs from colliding. Waiting goes through Poll with a limit, so
 * most missing events show up as a failed check instead of a hang. The tests cover a TCP
 * conversation, bind and connect errors, datagrams with packet info, waking a poll from another
 * thread, and address texts with lookup.
 */
#include "common/sys_net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace drovel::common::net {
namespace {

// Takes the port in host byte order; 0 lets the system choose one at Bind.
sockaddr_in Loopback(uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A listener on 127.0.0.1 with an ephemeral port.
Socket Listener(uint16_t& port) {
  // The checks here are EXPECT because ASSERT returns without a value and so cannot be used in a
  // function that returns a Socket.
  Socket l;
  EXPECT_EQ(Open(AF_INET, SOCK_STREAM, 0, l), 0);
  EXPECT_EQ(ExclusivePort(l.get()), 0);
  sockaddr_in a = Loopback();
  EXPECT_EQ(Bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(Listen(l.get(), 8), 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  EXPECT_EQ(LocalAddress(l.get(), ss, len), 0);
  // The port is known only after Bind, as the address asked for port 0.
  port = AddrPort(reinterpret_cast<sockaddr*>(&ss));
  return l;
}

// False means a timeout or a failed poll. True can also mean an error or hang-up condition, since
// revents is not compared with events.
bool WaitFor(Native s, short events, int ms = 5000) {
  PollFd p{};
  p.fd = s;
  p.events = events;
  return Poll(&p, 1, ms) == 1;
}

// Stops early on a timeout, an error or the end of the stream, so callers notice missing data by
// comparing the text. It may return more than want, as each read takes up to 4096 bytes.
std::string RecvAll(Native s, size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    if (!WaitFor(s, POLLIN)) break;
    size_t got = 0;
    if (Recv(s, buf, sizeof buf, got) != 0 || got == 0) break;
    out.append(buf, got);
  }
  return out;
}

// A non-blocking connect, accept, plain and gathered sends, a peek, and an
// orderly shutdown that the peer reads as the end of the stream.
TEST(SysNet, TcpOverLoopback) {
  uint16_t port = 0;
  Socket l = Listener(port);
  ASSERT_NE(port, 0);
  Socket c;
  ASSERT_EQ(Open(AF_INET, SOCK_STREAM, 0, c), 0);
  ASSERT_EQ(SetNonBlocking(c.get(), true), 0);
  sockaddr_in a = Loopback(port);
  int rc = Connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  // A loopback connect may succeed at once or still be in progress; both are fine. In the second
  // case writability only says that the attempt is over, and ConnectResult says how.
  if (rc != 0) {
    ASSERT_TRUE(InProgress(rc)) << ErrorText(rc);
    ASSERT_TRUE(WaitFor(c.get(), POLLOUT));
    ASSERT_EQ(ConnectResult(c.get()), 0);
  }
  ASSERT_TRUE(WaitFor(l.get(), POLLIN));
  Socket s;
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  ASSERT_EQ(Accept(l.get(), s, &peer, &peer_len), 0);
  EXPECT_EQ(AddrIP(reinterpret_cast<sockaddr*>(&peer)), "127.0.0.1");
  ASSERT_EQ(SetIntOption(c.get(), IPPROTO_TCP, TCP_NODELAY, 1), 0);

  size_t sent = 0;
  ASSERT_EQ(Send(c.get(), "hello ", 6, sent), 0);
  EXPECT_EQ(sent, 6u);
  // The empty piece in the middle must neither fail nor end the send: 5 + 0 + 10 bytes make the 15
  // expected below.
  const std::string_view pieces[] = {"head:", "", "body-bytes"};
  ASSERT_EQ(SendGather(c.get(), pieces, 3, sent), 0);
  EXPECT_EQ(sent, 15u);
  ASSERT_TRUE(WaitFor(s.get(), POLLIN));
  char first = 0;
  size_t got = 0;
  ASSERT_EQ(Recv(s.get(), &first, 1, got, true), 0);
  EXPECT_EQ(first, 'h');
  // The 6 bytes of the first send and the 15 gathered ones make 21.
  EXPECT_EQ(RecvAll(s.get(), 21), "hello head:body-bytes") << "the peeked byte stays queued";

  // Only the client's sending side closes, and the server sees that as a read of 0 bytes.
  ASSERT_EQ(Shutdown(c.get(), ShutdownHow::kWrite), 0);
  ASSERT_TRUE(WaitFor(s.get(), POLLIN));
  char buf[8];
  ASSERT_EQ(Recv(s.get(), buf, sizeof buf, got), 0);
  EXPECT_EQ(got, 0u) << "end of stream";
}

TEST(SysNet, RefusedConnectionAndTakenPort) {
  uint16_t port = 0;
  Socket l = Listener(port);
  // A second listener on a port that one already owns fails.
  Socket l2;
  ASSERT_EQ(Open(AF_INET, SOCK_STREAM, 0, l2), 0);
  // Even with address reuse requested, the bind must fail. On Windows this depends on the
  // listener's ExclusivePort and on Bind reporting "access denied" as a taken port.
  ASSERT_EQ(SharePort(l2.get(), false), 0);
  sockaddr_in a = Loopback(port);
  const int taken = Bind(l2.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  EXPECT_TRUE(AddrInUse(taken)) << taken;
  EXPECT_FALSE(AddrUnavailable(taken));
  // Frees the port for the last part of the test; l2 never got it, because its bind failed.
  l.Close();

  // An address this host does not have (TEST-NET-1) is unavailable, not taken.
  Socket l3;
  ASSERT_EQ(Open(AF_INET, SOCK_STREAM, 0, l3), 0);
  sockaddr_in foreign = Loopback(0);
  ASSERT_EQ(inet_pton(AF_INET, "192.0.2.1", &foreign.sin_addr), 1);
  const int absent = Bind(l3.get(), reinterpret_cast<sockaddr*>(&foreign), sizeof foreign);
  EXPECT_TRUE(AddrUnavailable(absent)) << absent;
  EXPECT_FALSE(AddrInUse(absent));

  // Nothing listens there any more: the connection is refused.
  Socket c;
  ASSERT_EQ(Open(AF_INET, SOCK_STREAM, 0, c), 0);
  const int rc = Connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ASSERT_NE(rc, 0);
  EXPECT_TRUE(Refused(rc)) << rc;
  const Error e = SysError("dial tcp", rc);
  // The text is expected to be the same on both platforms.
  EXPECT_EQ(e.message(), "dial tcp: connection refused");
  EXPECT_TRUE(e.Is(ErrorKind::kNetwork));
}

// A datagram's sender, destination and arrival interface, and a datagram
// longer than the buffer reported as truncated.
TEST(SysNet, DatagramWithPacketInfo) {
  Socket r, w;
  ASSERT_EQ(Open(AF_INET, SOCK_DGRAM, 0, r), 0);
  ASSERT_EQ(Open(AF_INET, SOCK_DGRAM, 0, w), 0);
  // Has to come before the datagram is sent, or it could arrive without its destination and
  // interface.
  ASSERT_EQ(EnablePacketInfo(r.get(), AF_INET), 0);
  sockaddr_in a = Loopback();
  ASSERT_EQ(Bind(r.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_storage ra{};
  socklen_t ra_len = 0;
  ASSERT_EQ(LocalAddress(r.get(), ra, ra_len), 0);
  size_t sent = 0;
  ASSERT_EQ(SendTo(w.get(), "ping", 4, reinterpret_cast<sockaddr*>(&ra), ra_len, sent), 0);
  ASSERT_TRUE(WaitFor(r.get(), POLLIN));
  char buf[64];
  Datagram d;
  ASSERT_EQ(RecvDatagram(r.get(), buf, sizeof buf, d), 0);
  EXPECT_EQ(std::string(buf, d.len), "ping");
  EXPECT_FALSE(d.truncated);
  EXPECT_EQ(AddrIP(reinterpret_cast<sockaddr*>(&d.from)), "127.0.0.1");
  ASSERT_TRUE(d.hasDest);
  EXPECT_EQ(AddrIP(reinterpret_cast<sockaddr*>(&d.dest)), "127.0.0.1");
  // Real interface indexes start at 1; RecvDatagram leaves 0 when it has no packet info.
  EXPECT_GT(d.ifindex, 0);

  ASSERT_EQ(SendTo(w.get(), "0123456789", 10, reinterpret_cast<sockaddr*>(&ra), ra_len, sent), 0);
  ASSERT_TRUE(WaitFor(r.get(), POLLIN));
  // Passing 4 as the capacity makes the ten-byte datagram too long, although buf itself has 64
  // bytes.
  ASSERT_EQ(RecvDatagram(r.get(), buf, 4, d), 0);
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(std::string(buf, d.len), "0123");

  // Nothing queued: the call does not wait.
  ASSERT_EQ(SetNonBlocking(r.get(), true), 0);
  // The POSIX receive never waits, but the Windows one relies on the non-blocking mode just set.
  EXPECT_TRUE(WouldBlock(RecvDatagram(r.get(), buf, sizeof buf, d)));
}

TEST(SysNet, WakeEventWakesAPoll) {
  WakeEvent ev;
  ASSERT_TRUE(ev.valid());
  PollFd p{};
  p.fd = ev.handle();
  p.events = POLLIN;
  EXPECT_EQ(Poll(&p, 1, 0), 0);
  // The delay makes it likely that the main thread is already inside Poll when the wake comes.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ev.Wake();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Poll(&p, 1, 60000), 1);
  // Half the poll's 60 seconds, so a slow machine passes while a wake that got lost does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  waker.join();
  // The first wake has not been drained yet, so the single Drain has to clear two.
  ev.Wake();
  ev.Drain();
  p.revents = 0;
  EXPECT_EQ(Poll(&p, 1, 0), 0) << "drained";
}

TEST(SysNet, AddressesAndLookup) {
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(53317);
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.0.2.7", &mapped.sin6_addr), 1);
  // Without keep_mapped the mapped address is shown in its IPv4 form.
  EXPECT_EQ(AddrIP(reinterpret_cast<sockaddr*>(&mapped)), "192.0.2.7");
  EXPECT_EQ(AddrPort(reinterpret_cast<sockaddr*>(&mapped)), 53317);

  // Numeric hosts and ports need no name server, so the lookup works offline.
  auto r = Resolve("127.0.0.1", "53317", SOCK_STREAM);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_FALSE(r->empty());
  EXPECT_EQ(AddrIP(reinterpret_cast<sockaddr*>(&(*r)[0].addr)), "127.0.0.1");
  EXPECT_EQ(AddrPort(reinterpret_cast<sockaddr*>(&(*r)[0].addr)), 53317);
  auto v6 = Resolve("::1", "80", SOCK_DGRAM, AF_INET6);
  ASSERT_TRUE(v6.ok()) << v6.error().message();
  EXPECT_EQ((*v6)[0].family, AF_INET6);
}

}  // namespace
}  // namespace drovel::common::net
