#include "protocol/conn.h"

#include "common/files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <cerrno>
#include <cstring>

namespace drovel::protocol {

using common::ErrorKind;

namespace {

Error EOFError() { return Error(std::string(kEOFText), ErrorKind::kNetwork); }

Error NetError(std::string_view op, int err) {
  return Error(std::string(op) + ": " + common::ErrnoText(err), ErrorKind::kNetwork);
}

std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, &a->sin6_addr.s6_addr[12], 4);
      inet_ntop(AF_INET, &v4, host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    }
    port = ntohs(a->sin6_port);
  } else {
    return "";
  }
  return JoinHostPort(host, std::to_string(port));
}

std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "tls error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

bool IsEOF(const Error& e) { return !e.ok() && e.message() == kEOFText; }


Conn::Conn(int fd, size_t read_buffer, size_t write_buffer)
    : fd_(fd), rbuf_(std::max<size_t>(read_buffer, 4096)), wbuf_(std::max<size_t>(write_buffer, 4096)) {}

Conn::~Conn() {
  cancelReg_.Reset();
  if (ssl_ != nullptr) {
    // Best effort close_notify so the peer sees a clean end of stream; the
    // socket is non-blocking, so this never waits.
    if (!closed_.load() && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    ERR_clear_error();
    SSL_free(ssl_);
  }
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Error Conn::Init() {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return NetError("eventfd", errno);
  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return NetError("fcntl", errno);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Error();
}

Result<std::unique_ptr<Conn>> Conn::FromSocket(int fd, size_t read_buffer, size_t write_buffer) {
  std::unique_ptr<Conn> c(new Conn(fd, read_buffer, write_buffer));
  if (auto e = c->Init()) return e;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) c->remote_ = SockAddrText(ss);
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) c->local_ = SockAddrText(ss);
  return c;
}

Result<std::unique_ptr<Conn>> Conn::DialTCP(const Context& ctx, std::string_view addr,
                                            size_t read_buffer, size_t write_buffer) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return hp.error().Wrap("dial tcp");
  if (ctx.Done()) return ctx.Err().Wrap("dial tcp " + std::string(addr));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0) {
    return Error("dial tcp " + std::string(addr) + ": lookup: " + gai_strerror(rc), ErrorKind::kNetwork);
  }
  Error last("dial tcp " + std::string(addr) + ": no address", ErrorKind::kNetwork);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = NetError("dial tcp " + std::string(addr) + ": socket", errno);
      continue;
    }
    std::unique_ptr<Conn> c(new Conn(fd, read_buffer, write_buffer));
    if (auto e = c->Init()) {
      last = e;
      continue;
    }
    c->BindContext(ctx);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = NetError("dial tcp " + std::string(addr), errno);
        continue;
      }
      if (auto e = c->WaitReady(POLLOUT, std::nullopt)) {
        last = e.Wrap("dial tcp " + std::string(addr));
        if (e.Is(ErrorKind::kCancelled) || e.Is(ErrorKind::kTimeout)) break;
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = NetError("dial tcp " + std::string(addr), soerr);
        continue;
      }
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) c->remote_ = SockAddrText(ss);
    len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) c->local_ = SockAddrText(ss);
    ::freeaddrinfo(res);
    return c;
  }
  ::freeaddrinfo(res);
  return last;
}

void Conn::BindContext(const Context& ctx) {
  cancelReg_.Reset();
  ctx_ = ctx;
  const int wfd = wakeFd_;
  cancelReg_ = ctx.OnCancel([wfd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wfd, &one, sizeof one);
  });
}

void Conn::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

Error Conn::StateError() const {
  if (closed_.load()) return Error("use of closed network connection", ErrorKind::kNetwork);
  if (ctx_ && ctx_->Done()) return ctx_->Err();
  return Error();
}

Error Conn::WaitReady(short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (auto e = StateError()) return e;
    std::optional<Clock::time_point> until = deadline;
    if (ctx_) {
      if (auto cd = ctx_->Deadline(); cd && (!until || *cd < *until)) until = cd;
    }
    int timeout_ms = -1;
    if (until) {
      auto now = Clock::now();
      if (now >= *until) {
        if (ctx_ && ctx_->Done()) return ctx_->Err();
        return Error("i/o timeout", ErrorKind::kTimeout);
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now).count() + 1;
      timeout_ms = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
    }
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return NetError("poll", errno);
    }
    if (fds[1].revents != 0) {
      if (auto e = StateError()) return e;
    }
    if (fds[0].revents != 0) return Error();
  }
}

Result<unsigned char> Conn::PeekByte() {
  for (;;) {
    if (auto e = StateError()) return e;
    unsigned char b = 0;
    ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK);
    if (n == 1) return b;
    if (n == 0) return EOFError();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return NetError("read", errno);
    if (auto e = WaitReady(POLLIN, readDeadline_)) return e;
  }
}

namespace {

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the
// peer has gone; plain writes use MSG_NOSIGNAL, but TLS ones cannot. A peer
// that drops a connection must not end the process, so SIGPIPE is ignored
// once the first TLS connection is set up, unless the program already chose
// its own handling.
void IgnoreSigpipeOnce() {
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

}  // namespace

Error Conn::HandshakeTLS(SSL_CTX* ctx, bool server, const std::function<void(SSL*)>& prepare) {
  IgnoreSigpipeOnce();
  if (ssl_ != nullptr || Buffered() != 0) return Error("tls: connection already in use", ErrorKind::kPermanent);
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) return Error("tls: " + SslErrorText(), ErrorKind::kNetwork);
  SSL_set_fd(ssl_, fd_);
  if (prepare) prepare(ssl_);
  ERR_clear_error();
  for (;;) {
    int rc = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
    if (rc == 1) return Error();
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto deadline = err == SSL_ERROR_WANT_READ ? readDeadline_ : writeDeadline_;
      if (auto e = WaitReady(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return e;
      continue;
    }
    if (auto e = StateError()) return e;
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return errno != 0 ? NetError("tls handshake", errno) : EOFError();
    }
    return Error("tls handshake: " + SslErrorText(), ErrorKind::kNetwork);
  }
}

Result<size_t> Conn::RawRead(char* buf, size_t n) {
  for (;;) {
    if (auto e = StateError()) return e;
    if (ssl_ != nullptr) {
      size_t got = 0;
      ERR_clear_error();
      if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
      int err = SSL_get_error(ssl_, 0);
      if (err == SSL_ERROR_WANT_READ) {
        if (auto e = WaitReady(POLLIN, readDeadline_)) return e;
        continue;
      }
      if (err == SSL_ERROR_WANT_WRITE) {
        if (auto e = WaitReady(POLLOUT, readDeadline_)) return e;
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) return EOFError();
      if (auto e = StateError()) return e;
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return errno != 0 && errno != EAGAIN ? NetError("read", errno) : EOFError();
      }
      // A peer that drops the connection without close_notify is an end of
      // stream for us, like a plain TCP close.
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return EOFError();
      }
      return Error("read: " + SslErrorText(), ErrorKind::kNetwork);
    }
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return EOFError();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return NetError("read", errno);
    if (auto e = WaitReady(POLLIN, readDeadline_)) return e;
  }
}

Error Conn::RawWrite(const char* data, size_t n) {
  while (n > 0) {
    if (auto e = StateError()) return e;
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
        if (auto e = WaitReady(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, writeDeadline_)) return e;
        continue;
      }
      if (auto e = StateError()) return e;
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return NetError("write", errno ? errno : EPIPE);
      return Error("write: " + SslErrorText(), ErrorKind::kNetwork);
    }
    ssize_t done = ::send(fd_, data, n, MSG_NOSIGNAL);
    if (done > 0) {
      data += done;
      n -= static_cast<size_t>(done);
      continue;
    }
    if (done < 0 && errno == EINTR) continue;
    if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return NetError("write", errno);
    if (auto e = WaitReady(POLLOUT, writeDeadline_)) return e;
  }
  return Error();
}

Error Conn::Fill() {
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

Result<std::string> Conn::ReadLine(size_t limit) {
  std::string line;
  for (;;) {
    const char* start = rbuf_.data() + rpos_;
    const size_t avail = rlen_ - rpos_;
    const void* nl = std::memchr(start, '\n', avail);
    size_t take = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    if (line.size() + take > limit) {
      // Drop what we have of the over-long line; the connection's framing is
      // lost anyway and its owner closes it.
      rpos_ += take;
      return Error("read line: line exceeds " + std::to_string(limit) + " bytes", ErrorKind::kPermanent);
    }
    line.append(start, take);
    rpos_ += take;
    if (nl != nullptr) return line;
    if (auto e = Fill()) return e;
  }
}

Result<size_t> Conn::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (Buffered() == 0) {
    if (n >= rbuf_.size()) return RawRead(buf, n);
    if (auto e = Fill()) return e;
  }
  size_t take = std::min(n, Buffered());
  std::memcpy(buf, rbuf_.data() + rpos_, take);
  rpos_ += take;
  return take;
}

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
  if (data.size() > wbuf_.size() - wlen_) {
    if (auto e = Flush()) return e;
    if (data.size() >= wbuf_.size()) return RawWrite(data.data(), data.size());
  }
  std::memcpy(wbuf_.data() + wlen_, data.data(), data.size());
  wlen_ += data.size();
  return Error();
}

Error Conn::Flush() {
  if (wlen_ == 0) return Error();
  auto e = RawWrite(wbuf_.data(), wlen_);
  wlen_ = 0;
  return e;
}

Error Conn::RawWriteV(std::string_view a, std::string_view b, std::string_view c) {
  iovec iov[3] = {{const_cast<char*>(a.data()), a.size()},
                  {const_cast<char*>(b.data()), b.size()},
                  {const_cast<char*>(c.data()), c.size()}};
  size_t first = 0;
  for (;;) {
    while (first < 3 && iov[first].iov_len == 0) ++first;
    if (first == 3) return Error();
    if (auto e = StateError()) return e;
    msghdr mh{};
    mh.msg_iov = iov + first;
    mh.msg_iovlen = 3 - first;
    ssize_t done = ::sendmsg(fd_, &mh, MSG_NOSIGNAL);
    if (done < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return NetError("write", errno);
      if (auto e = WaitReady(POLLOUT, writeDeadline_)) return e;
      continue;
    }
    size_t left = static_cast<size_t>(done);
    for (size_t i = first; i < 3 && left > 0; ++i) {
      size_t take = std::min(left, iov[i].iov_len);
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + take;
      iov[i].iov_len -= take;
      left -= take;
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
    Error e = RawWriteV(std::string_view(wbuf_.data(), wlen_), head, body);
    wlen_ = 0;
    return e;
  }
  // TLS: fill the buffer with the header and the start of the body so the
  // header shares its record with data, then send the rest straight from the
  // caller's memory.
  if (head.size() > room) {
    if (auto e = Flush()) return e;
    if (head.size() > wbuf_.size()) {
      if (auto e = RawWrite(head.data(), head.size())) return e;
      return RawWrite(body.data(), body.size());
    }
  }
  std::memcpy(wbuf_.data() + wlen_, head.data(), head.size());
  wlen_ += head.size();
  const size_t take = std::min(body.size(), wbuf_.size() - wlen_);
  std::memcpy(wbuf_.data() + wlen_, body.data(), take);
  wlen_ += take;
  if (auto e = Flush()) return e;
  if (take == body.size()) return Error();
  return RawWrite(body.data() + take, body.size() - take);
}

bool Conn::ReadReady() {
  if (Buffered() > 0) return true;
  if (closed_.load()) return true;
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void Conn::DrainAndClose(std::chrono::milliseconds limit) {
  if (closed_.load()) return;
  const auto until = Clock::now() + limit;
  auto saved = writeDeadline_;
  writeDeadline_ = until;
  (void)Flush();
  writeDeadline_ = saved;
  ::shutdown(fd_, SHUT_WR);
  char scratch[16384];
  for (;;) {
    int queued = 0;
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued <= 0) break;
    auto now = Clock::now();
    if (now >= until) break;
    const int ms = static_cast<int>(
        std::min<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1, 20));
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0) {
      ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
  }
  Close();
}

}  // namespace drovel::protocol
