// A transfer connection: one TCP socket, optionally wrapped in TLS, with
// absolute read and write deadlines, one buffered reader and one buffered
// writer that serve both JSON lines and raw chunk bytes.
//
// All I/O is blocking from the caller's point of view (one task owns the
// connection and calls Read*/Write*/Flush), but the socket is non-blocking
// underneath and every wait is a poll that also watches a wake-up event, so
// that a deadline reports ErrorKind::kTimeout ("i/o timeout"), a bound
// Context reports its own error, and Close from any other thread unblocks
// the owner at once. TCP_NODELAY is set on every connection.
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/hostport.h"
#include "common/sys_net.h"
#include "protocol/budget.h"

namespace drovel::protocol {

using common::Clock;
using common::Context;
using common::Error;
using common::Result;

// The text of the end-of-stream error (kind kNetwork).
inline constexpr std::string_view kEOFText = "EOF";
bool IsEOF(const Error& e);

using common::JoinHostPort;
using common::SplitHostPort;

// One budget, for the whole process, of the bytes of long lines (those
// above kFreeLineBytes) that connections hold while they read and decode
// them; the share is given back as soon as the line is decoded. A line that
// would take the budget, or its peer's share of it, past the limit fails
// its read ("read line: too many long lines at once", kTemporary), so
// peers that all send maximal lines at once cannot make the daemon's
// memory grow with their number, and one peer cannot take all of it.
inline constexpr size_t kFreeLineBytes = 64 * 1024;
inline constexpr size_t kLineBudgetBytes = 20 * 1024 * 1024;
// Room for one maximal line (protocol::kLineLimit) per source group.
inline constexpr size_t kLineBudgetPerGroup = 17 * 1024 * 1024;
GroupBudget& LineBudget();

class Conn {
 public:
  // Takes ownership of a connected socket (an accepted one).
  static Result<std::unique_ptr<Conn>> FromSocket(common::net::Native fd, size_t read_buffer, size_t write_buffer);
  // Dials "host:port" over TCP; gives up when `ctx` ends.
  static Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view addr,
                                               size_t read_buffer, size_t write_buffer);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // From now until the connection is destroyed, the end of `ctx` fails every
  // pending and later operation with ctx.Err(). One context at a time.
  void BindContext(const Context& ctx);

  // Absolute deadlines; nullopt removes the deadline.
  void SetReadDeadline(std::optional<Clock::time_point> t) { readDeadline_ = t; }
  void SetWriteDeadline(std::optional<Clock::time_point> t) { writeDeadline_ = t; }

  // Waits (under the read deadline) for the first byte and returns it
  // without consuming it: a later TLS handshake still sees it. Only valid
  // before anything was read.
  Result<unsigned char> PeekByte();

  // Runs a TLS handshake on this connection. `prepare` may configure the SSL
  // object (ex-data for verification callbacks) before the handshake starts.
  // Only valid before anything was read through the buffer. Waits under the
  // read deadline (server) or the bound context (both).
  Error HandshakeTLS(SSL_CTX* ctx, bool server, const std::function<void(SSL*)>& prepare = {});
  bool IsTLS() const { return ssl_ != nullptr; }
  SSL* ssl() const { return ssl_; }

  // Reads up to and including the next line feed. A line longer than
  // `limit` bytes (line feed included) fails with a read error; end of stream
  // before a line feed fails with the EOF error. Memory stays within `limit`
  // plus the read buffer.
  Result<std::string> ReadLine(size_t limit);
  // The budget share of the line that ReadLine returned last (empty for a
  // short line); the caller keeps it until the line is decoded.
  BudgetLease TakeLineLease() { return std::move(lease_); }
  // Reads at least one and at most `n` bytes (buffered bytes first).
  Result<size_t> Read(char* buf, size_t n);
  // Reads exactly `n` bytes.
  Error ReadFull(char* buf, size_t n);
  // Bytes held in the read buffer.
  size_t Buffered() const { return rlen_ - rpos_; }
  // Bytes written but not yet flushed.
  size_t Unflushed() const { return wlen_; }

  // Buffers `data` (writing through when it does not fit).
  Error Write(std::string_view data);
  // Sends everything buffered.
  Error Flush();
  // Writes `head` then `body`, like two Write calls, but when they do not fit
  // in the buffer the buffered bytes, `head` and `body` leave together in one
  // gathered write (three pieces in one send; over TLS one SSL_write of the
  // buffer filled up with them, then the rest of `body` in one SSL_write),
  // so a chunk header never goes out as a packet of its own.
  Error WriteGather(std::string_view head, std::string_view body);

  // True when a read would return at once: bytes wait in the buffer (or in
  // TLS), or the socket is readable or closed. Never blocks.
  bool ReadReady();
  // Waits until ReadReady() or `until`, whichever comes first; true when a
  // read would return at once. Closure and the end of the bound context
  // also end the wait with true: the read that follows reports them.
  bool WaitReadable(Clock::time_point until);

  // Ends the connection gently after a refusal: sends what is buffered, shuts
  // the sending side, then discards incoming bytes until the peer has
  // acknowledged everything sent (or `limit` passed), and closes. Closing at
  // once with unread bytes would reset the connection and could drop the
  // last message before the peer reads it.
  void DrainAndClose(std::chrono::milliseconds limit);

  // Shuts the socket down and wakes any blocked operation. Thread-safe,
  // idempotent; the descriptor itself is released by the destructor.
  void Close();
  bool Closed() const { return closed_.load(); }

  const std::string& RemoteAddr() const { return remote_; }
  // The peer's source group (netaddr::SourceGroup of the remote host): the
  // share of the process's budgets that this connection's input takes.
  const std::string& SourceGroup() const { return group_; }
  const std::string& LocalAddr() const { return local_; }

 private:
  Conn(common::net::Native fd, size_t read_buffer, size_t write_buffer);
  Error Init();
  // Waits until the socket is ready for `events` or the deadline/closure/
  // cancellation ends the wait.
  Error WaitReady(short events, std::optional<Clock::time_point> deadline);
  Error StateError() const;
  Result<size_t> RawRead(char* buf, size_t n);
  Error RawWrite(const char* data, size_t n);
  Error RawWriteV(std::string_view a, std::string_view b, std::string_view c);
  Error Fill();

  common::net::Native fd_;
  common::net::WakeEvent wake_;
  SSL* ssl_ = nullptr;
  std::atomic<bool> closed_{false};
  std::optional<Context> ctx_;
  common::CancelRegistration cancelReg_;
  std::optional<Clock::time_point> readDeadline_, writeDeadline_;
  std::vector<char> rbuf_;
  size_t rpos_ = 0, rlen_ = 0;
  std::vector<char> wbuf_;
  size_t wlen_ = 0;
  std::string remote_, local_, group_;
  BudgetLease lease_;
};

}  // namespace drovel::protocol
