// The transfer listener: accept loop and the task that serves one
// connection (TLS sniff, handshake, then requests until the peer is done).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/files.h"
#include "transfer/manager.h"

namespace drovel::transfer {

using common::ErrorKind;
using namespace protocol;

Error Manager::Listen(const Context& ctx, FileReceiveCallback on_file) {
  auto lfd = listen();
  if (!lfd.ok()) {
    setListenerStatus(false, lfd.error().message());
    return lfd.error();
  }
  const int fd = *lfd;
  setListenerStatus(true, "");
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  auto reg = ctx.OnCancel([wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });
  auto shared_cb = std::make_shared<FileReceiveCallback>(std::move(on_file));
  Error result;
  int backoff_ms = 5;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (ctx.Done() || fds[1].revents != 0) {
      result = Error("accept tcp: use of closed network connection", ErrorKind::kNetwork);
      setListenerStatus(false, "");
      break;
    }
    int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: wait and try again rather than
        // stopping the server for good.
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        backoff_ms = std::min(backoff_ms * 2, 1000);
        continue;
      }
      result = Error(std::string("accept tcp: ") + common::ErrnoText(err), ErrorKind::kNetwork);
      setListenerStatus(false, ctx.Done() ? "" : result.message());
      break;
    }
    backoff_ms = 5;
    const bool started = conn_tasks_.Go([this, cfd, shared_cb, ctx] {
      handleConn(cfd, ctx, *shared_cb);
    });
    if (!started) {
      ::close(cfd);
      log_.Warn("too many transfer connections; connection refused", {{"limit", kMaxConnections}});
    }
  }
  reg.Reset();
  ::close(wake);
  ::close(fd);
  return result;
}

void Manager::handleConn(int fd, const Context& ctx, const FileReceiveCallback& on_file) {
  auto made = Conn::FromSocket(fd, static_cast<size_t>(TransportReadBuffer()),
                               static_cast<size_t>(TransportWriteBuffer()));
  if (!made.ok()) {
    ::close(fd);
    return;
  }
  std::unique_ptr<Conn> conn = std::move(*made);
  conn->BindContext(ctx);
  refreshReadDeadline(*conn);
  refreshWriteDeadline(*conn);

  SSL_CTX* server_ctx = nullptr;
  if (prepareServerTLSConfig().ok()) {
    std::lock_guard l(tls_mu_);
    server_ctx = server_ctx_;
  }
  if (server_ctx != nullptr) {
    auto first = conn->PeekByte();
    if (first.ok() && *first == 0x16) {
      if (auto e = conn->HandshakeTLS(server_ctx, true)) {
        log_.Warn("tls handshake failed", {{"err", e}});
        return;
      }
    }
  }
  LineSessionTransport tp(conn.get());
  refreshReadDeadline(*conn);
  auto hs = handshakeServer(tp);
  if (!hs.ok()) {
    log_.Warn("handshake failed", {{"err", hs.error()}});
    return;
  }
  tp.SetLineLimit(kLineLimit);
  const HelloRequest hello = std::move(hs->second);
  for (;;) {
    refreshReadDeadline(*conn);
    // Our answers get a deadline too, so a peer that stops reading cannot
    // hold this task forever.
    refreshWriteDeadline(*conn);
    auto m = tp.ReadMessage();
    if (!m.ok()) {
      if (!IsEOF(m.error())) log_.Warn("read first transfer message failed", {{"err", m.error()}});
      return;
    }
    const std::string& t = m->type;
    if (t == kTypeTransferPause || t == kTypeTransferResume || t == kTypeTransferCancel) {
      if (auto e = handleControlMessage(tp, *m)) {
        log_.Warn("handle control message failed", {{"err", e}});
        return;
      }
    } else if (t == kTypeTextMessage) {
      handleTextMessage(tp, *m);
    } else if (t == kTypeResumeQuery) {
      if (auto e = handleResumeQueryMessage(tp, *m)) {
        log_.Warn("handle resume query failed", {{"err", e}});
        return;
      }
    } else if (t == kTypeCleanupRequest) {
      if (auto e = handleCleanupRequestMessage(tp, *m)) {
        log_.Warn("handle cleanup request failed", {{"err", e}});
        return;
      }
    } else {
      if (handleFileTransferExchange(tp, *m, hello, on_file)) return;
    }
  }
}

// Hook point for the receive exchange (send requests, chunks, completion).
// Until it is built, a decodable send request is answered with an INTERNAL
// protocol error and the connection is closed, so a sender fails at once
// with "send request failed [INTERNAL]: ..." instead of waiting.
Error Manager::handleFileTransferExchange(LineSessionTransport& tp, const Message& first,
                                          const HelloRequest& /*hello*/, const FileReceiveCallback& /*on_file*/) {
  auto req = decodeSendRequestMessage(first);
  if (!req.ok()) {
    log_.Warn("decode send request failed", {{"err", req.error()}});
    return req.error();
  }
  Error e("receiving files is not available", ErrorKind::kPermanent);
  (void)writeProtocolError(tp, kCodeInternal, e.message());
  return e;
}

}  // namespace drovel::transfer
