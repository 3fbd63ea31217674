/*
 * Carries bytes between a caller and a non-blocking socket, through OpenSSL once a handshake has
 * been started. Reads pass from RawRead through rbuf_, and writes gather in wbuf_ until Flush or a
 * piece that does not fit sends them; large transfers skip the buffers. When the socket would
 * block, these paths wait in WaitReady, which polls the socket together with wake_. Close and the
 * bound context's end both signal wake_, and StateError then tells which of them it was. A
 * handshake has to come before any buffered read.
 */
#include "protocol/conn.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include "netaddr/netaddr.h"

namespace drovel::protocol {

using common::ErrorKind;
namespace net = common::net;

namespace {

Error EOFError() { return Error(std::string(kEOFText), ErrorKind::kNetwork); }

// A failed socket call as a network error. Unlike net::SysError a timed-out
// connection keeps the network kind: deadlines of our own report timeouts.
Error NetError(std::string_view op, int err) {
  return Error(std::string(op) + ": " + net::ErrorText(err), ErrorKind::kNetwork);
}

std::string SockAddrText(const sockaddr_storage& ss) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return "";
  return JoinHostPort(net::AddrIP(sa), std::to_string(net::AddrPort(sa)));
}

// Both ends' addresses of a connected socket.
void FillAddresses(net::Native fd, std::string& remote, std::string& local) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (net::PeerAddress(fd, ss, len) == 0) remote = SockAddrText(ss);
  if (net::LocalAddress(fd, ss, len) == 0) local = SockAddrText(ss);
}

// The source group of a "host:port" address ("" when it has none).
std::string GroupOf(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  return hp.ok() ? netaddr::SourceGroup(hp->first) : std::string();
}

// Takes the oldest queued error and drops the rest. The queue belongs to the thread, so leftovers
// would be blamed on a later call, perhaps for another connection.
std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "tls error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

// Compares the whole text, so an end of stream whose message has gained a prefix is no longer
// recognised.
bool IsEOF(const Error& e) { return !e.ok() && e.message() == kEOFText; }


// The 4096-byte minimum also covers a requested size of 0: Fill needs room to read into, since a
// zero-length read would look like end of stream.
Conn::Conn(net::Native fd, size_t read_buffer, size_t write_buffer)
    : fd_(fd), rbuf_(std::max<size_t>(read_buffer, 4096)), wbuf_(std::max<size_t>(write_buffer, 4096)) {}

Conn::~Conn() {
  cancelReg_.Reset();
  if (ssl_ != nullptr) {
    // Best effort close_notify so the peer sees a clean end of stream; the
    // socket is non-blocking, so this never waits.
    if (!closed_.load() && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    // SSL_shutdown can leave an entry in the thread's error queue. SSL_set_fd does not hand the
    // descriptor to OpenSSL, so it is closed separately after SSL_free.
    ERR_clear_error();
    SSL_free(ssl_);
  }
  net::CloseSocket(fd_);
}

Error Conn::Init() {
  if (!wake_.valid()) return NetError("wake-up event", net::LastError());
  if (int err = net::SetNonBlocking(fd_, true)) return NetError("set non-blocking", err);
  (void)net::SetIntOption(fd_, IPPROTO_TCP, TCP_NODELAY, 1);
  return Error();
}

Result<std::unique_ptr<Conn>> Conn::FromSocket(net::Native fd, size_t read_buffer, size_t write_buffer) {
  // From here the connection owns the descriptor, so a failing Init closes it too.
  std::unique_ptr<Conn> c(new Conn(fd, read_buffer, write_buffer));
  if (auto e = c->Init(); !e.ok()) return e;
  FillAddresses(fd, c->remote_, c->local_);
  c->group_ = GroupOf(c->remote_);
  return c;
}

Result<std::unique_ptr<Conn>> Conn::DialTCP(const Context& ctx, std::string_view addr,
                                            size_t read_buffer, size_t write_buffer) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return hp.error().Wrap("dial tcp");
  if (ctx.Done()) return ctx.Err().Wrap("dial tcp " + std::string(addr));
  auto resolved = net::Resolve(hp->first, hp->second, SOCK_STREAM);
  if (!resolved.ok()) {
    return Error("dial tcp " + std::string(addr) + ": lookup: " + resolved.error().message(), ErrorKind::kNetwork);
  }
  // Holds the reason of the latest failed attempt; it is returned as it stands when the lookup
  // gave no addresses.
  Error last("dial tcp " + std::string(addr) + ": no address", ErrorKind::kNetwork);
  for (const auto& ai : *resolved) {
    net::Socket sock;
    if (int err = net::Open(ai.family, ai.socktype, ai.protocol, sock)) {
      last = NetError("dial tcp " + std::string(addr) + ": socket", err);
      continue;
    }
    // Ownership moves from sock to the connection, so each later `continue` or `break` closes this
    // attempt's socket before the next one opens.
    std::unique_ptr<Conn> c(new Conn(sock.Release(), read_buffer, write_buffer));
    if (auto e = c->Init(); !e.ok()) {
      last = e;
      continue;
    }
    // Bound before connecting so that the end of ctx interrupts the wait below, which has no other
    // deadline.
    c->BindContext(ctx);
    if (int err = net::Connect(c->fd_, reinterpret_cast<const sockaddr*>(&ai.addr), ai.len)) {
      if (!net::InProgress(err)) {
        last = NetError("dial tcp " + std::string(addr), err);
        continue;
      }
      if (auto e = c->WaitReady(POLLOUT, std::nullopt); !e.ok()) {
        last = e.Wrap("dial tcp " + std::string(addr));
        // Here the context has ended, and the remaining addresses would fail for the same reason.
        if (e.Is(ErrorKind::kCancelled) || e.Is(ErrorKind::kTimeout)) break;
        continue;
      }
      // Writable only means that the attempt has finished; the socket's stored error tells whether
      // it succeeded.
      if (int soerr = net::ConnectResult(c->fd_)) {
        last = NetError("dial tcp " + std::string(addr), soerr);
        continue;
      }
    }
    FillAddresses(c->fd_, c->remote_, c->local_);
    c->group_ = GroupOf(c->remote_);
    return c;
  }
  return last;
}

void Conn::BindContext(const Context& ctx) {
  // The old context's callback is removed first, so that only the new one can signal this
  // connection.
  cancelReg_.Reset();
  ctx_ = ctx;
  // The registration ends in the destructor before the event goes.
  net::WakeEvent* wake = &wake_;
  cancelReg_ = ctx.OnCancel([wake] { wake->Wake(); });
}

void Conn::Close() {
  // Only the first caller goes on. The flag is set before the wake-up, so that the woken owner
  // finds it in StateError. The descriptor stays open because the owner may still be polling it,
  // and a closed number could be reused for another socket.
  if (closed_.exchange(true)) return;
  (void)net::Shutdown(fd_, net::ShutdownHow::kBoth);
  wake_.Wake();
}

// Closure is tested first, so it is what gets reported when the context has ended as well.
Error Conn::StateError() const {
  if (closed_.load()) return Error("use of closed network connection", ErrorKind::kNetwork);
  if (ctx_ && ctx_->Done()) return ctx_->Err();
  return Error();
}

// The earlier of `deadline` and the context's own deadline limits the wait; with neither, poll
// waits without end. A poll that times out just goes round again, and the clock check at the top
// then reports it.
Error Conn::WaitReady(short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (auto e = StateError(); !e.ok()) return e;
    std::optional<Clock::time_point> until = deadline;
    if (ctx_) {
      if (auto cd = ctx_->Deadline(); cd && (!until || *cd < *until)) until = cd;
    }
    int timeout_ms = -1;
    if (until) {
      auto now = Clock::now();
      if (now >= *until) {
        // The limit that passed may be the context's, and then its own error is reported instead
        // of the general timeout.
        if (ctx_ && ctx_->Done()) return ctx_->Err();
        return Error("i/o timeout", ErrorKind::kTimeout);
      }
      // Rounds up: with 0.4 ms left the cast gives 0, and polling with 0 would spin until the
      // deadline, so 1 is used. The cap of 1 << 30 ms, about 12 days, keeps the value within int;
      // a longer wait continues in the next round.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now).count() + 1;
      timeout_ms = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
    }
    net::PollFd fds[2] = {{fd_, events, 0}, {wake_.handle(), POLLIN, 0}};
    int rc = net::Poll(fds, 2, timeout_ms);
    if (rc < 0) {
      const int err = net::LastError();
      if (net::Interrupted(err)) continue;
      return NetError("poll", err);
    }
    // Tested before the socket, so closure or cancellation wins even when data has arrived too.
    if (fds[1].revents != 0) {
      if (auto e = StateError(); !e.ok()) return e;
    }
    // Error and hang-up flags count as ready as well: the caller's next socket call then fetches
    // the actual error.
    if (fds[0].revents != 0) return Error();
  }
}

Result<unsigned char> Conn::PeekByte() {
  for (;;) {
    if (auto e = StateError(); !e.ok()) return e;
    unsigned char b = 0;
    size_t n = 0;
    const int err = net::Recv(fd_, &b, 1, n, true);
    if (err == 0 && n == 1) return b;
    if (err == 0) return EOFError();
    if (net::Interrupted(err)) continue;
    if (!net::WouldBlock(err)) return NetError("read", err);
    if (auto e = WaitReady(POLLIN, readDeadline_); !e.ok()) return e;
  }
}

Error Conn::HandshakeTLS(SSL_CTX* ctx, bool server, const std::function<void(SSL*)>& prepare) {
  // OpenSSL writes to the socket without MSG_NOSIGNAL; a peer that drops a
  // connection must not end the process.
  net::IgnoreBrokenPipeSignal();
  // OpenSSL reads straight from the socket, so bytes already in rbuf_ would be missing from the
  // handshake.
  if (ssl_ != nullptr || Buffered() != 0) return Error("tls: connection already in use", ErrorKind::kPermanent);
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) return Error("tls: " + SslErrorText(), ErrorKind::kNetwork);
  // OpenSSL takes a Windows SOCKET as int too (socket handles fit in 32
  // bits) and casts it back.
  SSL_set_fd(ssl_, static_cast<int>(fd_));
  if (prepare) prepare(ssl_);
  // SSL_get_error also looks at the thread's error queue, so an old entry could turn a plain "want
  // read" into a failure. The read and write loops clear it for the same reason.
  ERR_clear_error();
  for (;;) {
    int rc = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
    if (rc == 1) return Error();
    int err = SSL_get_error(ssl_, rc);
    // Either side of a handshake may need to read or to write next; the direction picks both the
    // poll event and which deadline applies.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto deadline = err == SSL_ERROR_WANT_READ ? readDeadline_ : writeDeadline_;
      if (auto e = WaitReady(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !e.ok()) return e;
      continue;
    }
    // A Close from another thread makes OpenSSL fail with some socket error; asking the state
    // first reports the closure instead.
    if (auto e = StateError(); !e.ok()) return e;
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      const int sys = net::LastError();
      return sys != 0 ? NetError("tls handshake", sys) : EOFError();
    }
    return Error("tls handshake: " + SslErrorText(), ErrorKind::kNetwork);
  }
}

// Returns as soon as some bytes arrive. `n` must be above zero, because a plain receive of zero
// bytes is taken as end of stream.
Result<size_t> Conn::RawRead(char* buf, size_t n) {
  for (;;) {
    if (auto e = StateError(); !e.ok()) return e;
    if (ssl_ != nullptr) {
      size_t got = 0;
      ERR_clear_error();
      if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
      int err = SSL_get_error(ssl_, 0);
      if (err == SSL_ERROR_WANT_READ) {
        if (auto e = WaitReady(POLLIN, readDeadline_); !e.ok()) return e;
        continue;
      }
      // TLS may have to send protocol data before it can read on. The caller is still reading, so
      // the read deadline applies.
      if (err == SSL_ERROR_WANT_WRITE) {
        if (auto e = WaitReady(POLLOUT, readDeadline_); !e.ok()) return e;
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) return EOFError();
      if (auto e = StateError(); !e.ok()) return e;
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        const int sys = net::LastError();
        return sys != 0 && !net::WouldBlock(sys) ? NetError("read", sys) : EOFError();
      }
      // A peer that drops the connection without close_notify is an end of
      // stream for us, like a plain TCP close.
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return EOFError();
      }
      return Error("read: " + SslErrorText(), ErrorKind::kNetwork);
    }
    size_t got = 0;
    const int err = net::Recv(fd_, buf, n, got);
    if (err == 0 && got > 0) return got;
    if (err == 0) return EOFError();
    if (net::Interrupted(err)) continue;
    if (!net::WouldBlock(err)) return NetError("read", err);
    if (auto e = WaitReady(POLLIN, readDeadline_); !e.ok()) return e;
  }
}

// Returns only when everything is sent or an error occurs; after an error, part of the data may
// already be out. A TLS retry passes the same `data` and `n`, as OpenSSL requires of a repeated
// write.
Error Conn::RawWrite(const char* data, size_t n) {
  while (n > 0) {
    if (auto e = StateError(); !e.ok()) return e;
    if (ssl_ != nullptr) {
      size_t done = 0;
      ERR_clear_error();
      if (SSL_write_ex(ssl_, data, n, &done) == 1) {
        data += done;
        n -= done;
        continue;
      }
      int err = SSL_get_error(ssl_, 0);
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        if (auto e = WaitReady(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, writeDeadline_); !e.ok()) return e;
        continue;
      }
      if (auto e = StateError(); !e.ok()) return e;
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        const int sys = net::LastError();
        return sys != 0 ? NetError("write", sys) : Error("write: broken pipe", ErrorKind::kNetwork);
      }
      return Error("write: " + SslErrorText(), ErrorKind::kNetwork);
    }
    size_t done = 0;
    const int err = net::Send(fd_, data, n, done);
    if (err == 0 && done > 0) {
      data += done;
      n -= done;
      continue;
    }
    if (err != 0 && net::Interrupted(err)) continue;
    if (err != 0 && !net::WouldBlock(err)) return NetError("write", err);
    if (auto e = WaitReady(POLLOUT, writeDeadline_); !e.ok()) return e;
  }
  return Error();
}

Error Conn::Fill() {
  // Both callers use up the buffer before they come here, so this normally makes its whole size
  // free again without moving bytes.
  if (rpos_ > 0 && rpos_ == rlen_) rpos_ = rlen_ = 0;
  if (rlen_ == rbuf_.size()) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rlen_ - rpos_);
    rlen_ -= rpos_;
    rpos_ = 0;
  }
  auto got = RawRead(rbuf_.data() + rlen_, rbuf_.size() - rlen_);
  if (!got.ok()) return got.error();
  rlen_ += *got;
  return Error();
}

GroupBudget& LineBudget() {
  // Built on the first call, which C++ makes safe between threads, and then shared by every
  // connection.
  static GroupBudget budget(kLineBudgetBytes, kLineBudgetPerGroup);
  return budget;
}

Result<std::string> Conn::ReadLine(size_t limit) {
  // A share that the caller did not take with TakeLineLease ends here, before the next line asks
  // for its own.
  lease_.Release();
  std::string line;
  // Bytes of this line beyond kFreeLineBytes are taken from the global
  // budget in steps, before they are held.
  constexpr size_t kStep = 1024 * 1024;
  // Held locally, so every failing return gives the bytes back; only a complete line passes its
  // share on to lease_.
  BudgetLease lease(&LineBudget(), group_);
  for (;;) {
    const char* start = rbuf_.data() + rpos_;
    const size_t avail = rlen_ - rpos_;
    const void* nl = std::memchr(start, '\n', avail);
    size_t take = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    // Tested before the append, so `line` never grows past the limit. With a limit of 100 and 90
    // bytes held, a piece of 11 fails.
    if (line.size() + take > limit) {
      // Drop what we have of the over-long line; the connection's framing is
      // lost anyway and its owner closes it.
      rpos_ += take;
      return Error("read line: line exceeds " + std::to_string(limit) + " bytes", ErrorKind::kPermanent);
    }
    const size_t grown = line.size() + take;
    // A line reaching 65 KiB is 1 KiB over the free part and takes a whole 1 MiB step; the next
    // step is taken only when it passes 1 MiB + 64 KiB.
    if (grown > kFreeLineBytes && !lease.Reserve(grown - kFreeLineBytes, kStep)) {
      rpos_ += take;
      return Error("read line: too many long lines at once", ErrorKind::kTemporary);
    }
    line.append(start, take);
    rpos_ += take;
    if (nl != nullptr) {
      lease_ = std::move(lease);
      return line;
    }
    // The piece read so far has left the buffer, so after a failure such as a timeout the line
    // cannot be resumed.
    if (auto e = Fill(); !e.ok()) return e;
  }
}

Result<size_t> Conn::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (Buffered() == 0) {
    // A request at least as large as the buffer goes straight into the caller's memory, which
    // saves a copy; smaller ones fill the buffer, so that following reads can be served from it.
    if (n >= rbuf_.size()) return RawRead(buf, n);
    if (auto e = Fill(); !e.ok()) return e;
  }
  size_t take = std::min(n, Buffered());
  std::memcpy(buf, rbuf_.data() + rpos_, take);
  rpos_ += take;
  return take;
}

// On failure the bytes already read stay in `buf` and are gone from the stream, and the count is
// not reported.
Error Conn::ReadFull(char* buf, size_t n) {
  while (n > 0) {
    auto got = Read(buf, n);
    if (!got.ok()) return got.error();
    buf += *got;
    n -= *got;
  }
  return Error();
}

Error Conn::Write(std::string_view data) {
  // With a 4096-byte buffer holding 4000, a piece of 200 exceeds the 96 left: the buffer is
  // flushed and the piece then stored. A piece of 5000 is flushed for too, to keep the order, and
  // then sent directly.
  if (data.size() > wbuf_.size() - wlen_) {
    if (auto e = Flush(); !e.ok()) return e;
    if (data.size() >= wbuf_.size()) return RawWrite(data.data(), data.size());
  }
  std::memcpy(wbuf_.data() + wlen_, data.data(), data.size());
  wlen_ += data.size();
  return Error();
}

Error Conn::Flush() {
  if (wlen_ == 0) return Error();
  auto e = RawWrite(wbuf_.data(), wlen_);
  // Emptied on failure too: part of it may have been sent, and a later Flush would repeat those
  // bytes.
  wlen_ = 0;
  return e;
}

// Writes to the socket itself, so it serves connections without TLS only.
Error Conn::RawWriteV(std::string_view a, std::string_view b, std::string_view c) {
  std::string_view pieces[3] = {a, b, c};
  size_t first = 0;
  for (;;) {
    while (first < 3 && pieces[first].empty()) ++first;
    if (first == 3) return Error();
    if (auto e = StateError(); !e.ok()) return e;
    size_t done = 0;
    if (const int err = net::SendGather(fd_, pieces + first, 3 - first, done)) {
      if (net::Interrupted(err)) continue;
      if (!net::WouldBlock(err)) return NetError("write", err);
      if (auto e = WaitReady(POLLOUT, writeDeadline_); !e.ok()) return e;
      continue;
    }
    // Removes what was sent from the front. If 25 bytes of pieces sized 10, 20 and 100 went out,
    // the first is empty and the second keeps 5, so the next send starts there.
    for (size_t i = first; i < 3 && done > 0; ++i) {
      const size_t take = std::min(done, pieces[i].size());
      pieces[i].remove_prefix(take);
      done -= take;
    }
  }
}

Error Conn::WriteGather(std::string_view head, std::string_view body) {
  const size_t room = wbuf_.size() - wlen_;
  if (head.size() + body.size() <= room) {
    std::memcpy(wbuf_.data() + wlen_, head.data(), head.size());
    std::memcpy(wbuf_.data() + wlen_ + head.size(), body.data(), body.size());
    wlen_ += head.size() + body.size();
    return Error();
  }
  if (ssl_ == nullptr) {
    // The buffered bytes were written earlier and must go first.
    Error e = RawWriteV(std::string_view(wbuf_.data(), wlen_), head, body);
    wlen_ = 0;
    return e;
  }
  // TLS: fill the buffer with the header and the start of the body so the
  // header shares its record with data, then send the rest straight from the
  // caller's memory.
  if (head.size() > room) {
    // Without room for the whole header, earlier bytes go out first, so that the header is not
    // split between two flushes.
    if (auto e = Flush(); !e.ok()) return e;
    if (head.size() > wbuf_.size()) {
      if (auto e = RawWrite(head.data(), head.size()); !e.ok()) return e;
      return RawWrite(body.data(), body.size());
    }
  }
  std::memcpy(wbuf_.data() + wlen_, head.data(), head.size());
  wlen_ += head.size();
  // With a 4096-byte buffer holding 1000, a header of 20 and a body of 8000, 3076 body bytes fill
  // it up and the other 4924 follow directly.
  const size_t take = std::min(body.size(), wbuf_.size() - wlen_);
  std::memcpy(wbuf_.data() + wlen_, body.data(), take);
  wlen_ += take;
  if (auto e = Flush(); !e.ok()) return e;
  if (take == body.size()) return Error();
  return RawWrite(body.data() + take, body.size() - take);
}

bool Conn::ReadReady() {
  if (Buffered() > 0) return true;
  if (closed_.load()) return true;
  // Bytes that OpenSSL has already decrypted are no longer in the socket, so poll would not report
  // them.
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
  net::PollFd p{fd_, POLLIN, 0};
  return net::Poll(&p, 1, 0) > 0;
}

bool Conn::WaitReadable(Clock::time_point until) {
  for (;;) {
    if (ReadReady()) return true;
    Error e = WaitReady(POLLIN, until);
    // Only time ran out, so one last look catches data that arrived at that moment. Other errors
    // return true, and the next read reports them.
    if (e.Is(ErrorKind::kTimeout) && !(ctx_ && ctx_->Done())) return ReadReady();
    if (!e.ok()) return true;
  }
}

void Conn::DrainAndClose(std::chrono::milliseconds limit) {
  if (closed_.load()) return;
  const auto until = Clock::now() + limit;
  // The flush gets `limit` as its write deadline, and the time it uses counts against the drain
  // below.
  auto saved = writeDeadline_;
  writeDeadline_ = until;
  (void)Flush();
  writeDeadline_ = saved;
  (void)net::Shutdown(fd_, net::ShutdownHow::kWrite);
  char scratch[16384];
  for (;;) {
    // Where the system tells how much the peer has not acknowledged yet,
    // that decides; elsewhere (Windows) the peer's own close or the limit.
    const auto queued = net::UnsentBytes(fd_);
    if (queued && *queued <= 0) break;
    auto now = Clock::now();
    if (now >= until) break;
    // An acknowledgement does not wake poll, so each wait is cut to 20 ms to look at the unsent
    // count again.
    const int ms = static_cast<int>(
        std::min<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1, 20));
    net::PollFd p{fd_, POLLIN, 0};
    if (net::Poll(&p, 1, ms) > 0) {
      size_t n = 0;
      const int err = net::Recv(fd_, scratch, sizeof scratch, n);
      // Stops at the peer's end of stream or a real error; received bytes are thrown away
      // undecoded, over TLS as well.
      if ((err == 0 && n == 0) || (err != 0 && !net::Interrupted(err) && !net::WouldBlock(err))) break;
    }
  }
  Close();
}

}  // namespace drovel::protocol
