// The transfer listener: accept loop and the task that serves one
// connection (TLS sniff, handshake, then requests until the peer is done).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/env.h"
#include "common/files.h"
#include "common/hostport.h"
#include "transfer/chunks.h"
#include "transfer/engine.h"

namespace drovel::transfer {

using common::ErrorKind;
using namespace protocol;

Error Engine::Listen(const Context& ctx, FileReceiveCallback on_file) {
  auto lfd = listen();
  if (!lfd.ok()) {
    setListenerStatus(false, lfd.error().message(), bind_addr_in_use_.load());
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
    // The task holds the engine: it may outlive the Manager's bounded
    // shutdown wait.
    const bool started = conn_tasks_.Go([self = shared_from_this(), cfd, shared_cb, ctx] {
      self->handleConn(cfd, ctx, *shared_cb);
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

void Engine::handleConn(int fd, const Context& ctx, const FileReceiveCallback& on_file) {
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

namespace {

std::string TrimS(std::string_view s) { return std::string(common::TrimSpace(s)); }

// A manifest entry whose numbers cannot describe a file is refused before
// any hook sees it.
Error CheckEntry(const FileMetadata& f) {
  if (f.size < 0 || f.offset < 0 || (f.kind == "file" && f.offset > f.size)) {
    return Error("invalid file entry: " + f.name, ErrorKind::kPermanent);
  }
  return Error();
}

}  // namespace

Error Engine::handleFileTransferExchange(LineSessionTransport& tp, const Message& first,
                                          const HelloRequest& hello, const FileReceiveCallback& on_file) {
  Conn& conn = *tp.conn();
  auto decoded = decodeSendRequestMessage(first);
  if (!decoded.ok()) {
    log_.Warn("decode send request failed", {{"err", decoded.error()}});
    return decoded.error();
  }
  SendRequest req = std::move(*decoded);
  const std::string session_id = req.sessionId;
  std::shared_ptr<SessionControl> control;
  if (!TrimS(session_id).empty()) {
    control = registerSessionControl(session_id);
    SetSessionTaskID(session_id, req.taskId);
  }
  struct Cleanup {
    Engine* m;
    std::string id;
    std::shared_ptr<SessionControl> control;
    ~Cleanup() {
      if (control) {
        m->unregisterSessionControlIf(id, control);
        m->ClearSessionTaskID(id);
      }
      m->clearProgressTracking(id);
      if (auto h = m->receive_session_end_handler_.Get(); h && !TrimS(id).empty()) (*h)(id);
    }
  } cleanup{this, session_id, control};

  std::string peer_host;
  if (auto hp = common::SplitHostPort(conn.RemoteAddr()); hp.ok()) peer_host = TrimS(hp->first);
  const std::string peer_id = TrimS(hello.deviceId), peer_name = TrimS(hello.deviceName),
                    peer_platform = TrimS(hello.platform);
  bool await_confirm = false;
  for (const auto& f : hello.features) await_confirm = await_confirm || f == "await_confirm_signal";
  const std::function<void()> confirm = [&] {
    if (!await_confirm) return;
    refreshWriteDeadline(conn);
    // A peer that cannot take this notice fails the answer that follows.
    (void)writeSendRequestPending(tp);
  };
  auto event = [&](const char* type) {
    Event e;
    e.type = type;
    e.direction = "receive";
    e.sessionId = session_id;
    e.peerIp = peer_host;
    e.peerDeviceId = peer_id;
    e.peerDeviceName = peer_name;
    return e;
  };
  // A refusal ends the exchange; a peer that cannot read it sees the
  // connection close instead.
  auto refuse = [&](const std::string& reason) {
    refreshWriteDeadline(conn);
    return writeSendResponse(tp, false, reason);
  };

  int64_t received = 0, total = 0;
  bool first_segment = true;
  auto session_failed = [&](const Error& err) {
    Event e = event(events::kSessionFailed);
    e.message = err.message();
    e.sentBytes = received;
    e.totalBytes = total;
    publish(std::move(e));
  };
  for (;;) {
    req.remoteDeviceId = peer_id;
    req.remoteDeviceName = peer_name;
    req.remotePlatform = peer_platform;
    if (first_segment) {
      if (auto h = receive_request_handler_.Get()) {
        SendResponse answer = (*h)(req, confirm);
        if (!answer.accepted) {
          (void)refuse(answer.reason);
          return Error();
        }
      }
    }
    for (const auto& f : req.files) {
      Error bad = CheckEntry(f);
      if (!bad) {
        if (auto v = receive_validator_.Get()) bad = (*v)(f);
      }
      if (bad) {
        (void)refuse(bad.message());
        if (!first_segment) session_failed(bad);
        return Error();
      }
    }
    if (auto mh = receive_manifest_handler_.Get()) {
      if (auto e = (*mh)(req)) {
        (void)refuse(e.message());
        if (!first_segment) session_failed(e);
        return Error();
      }
    }
    refreshWriteDeadline(conn);
    if (auto e = writeSendResponse(tp, true, "")) {
      log_.Warn("write send response failed", {{"err", e}});
      if (!first_segment) session_failed(e);
      return e;
    }
    if (first_segment) publish(event(events::kSessionStarted));
    for (const auto& f : req.files) {
      if (f.kind == "file") total += f.size;
    }
    {
      Event e = event(events::kSessionProgress);
      e.sentBytes = received;
      e.totalBytes = total;
      publish(std::move(e));
    }
    for (const auto& f : req.files) {
      if (f.kind != "file") continue;
      const std::string file_path = TrimS(f.relativePath).empty() ? f.name : f.relativePath;
      if (f.offset > 0) received += f.offset;
      {
        Event e = event(events::kFileStarted);
        e.filePath = file_path;
        e.sentBytes = f.offset;
        e.totalBytes = f.size;
        e.intent = f.intent;
        publish(std::move(e));
      }
      chunkedFileReader reader;
      reader.tp = &tp;
      reader.conn = &conn;
      reader.mgr = this;
      reader.sessionID = session_id;
      reader.filePath = file_path;
      reader.fileID = f.fileId;
      reader.total = f.size;
      reader.received = f.offset;
      reader.sessionReceived = &received;
      reader.sessionTotal = [&total] { return total; };
      std::optional<controlledReader> controlled;
      ByteReader* r = &reader;
      if (control) r = &controlled.emplace(&reader, control);
      Result<std::string> out = on_file(session_id, f, *r);
      if (out.ok() && !reader.Complete()) {
        // The connection is not at a message boundary; the rest of the file
        // must not be read as protocol lines.
        out = Error("receive callback did not read the whole file: " + file_path, ErrorKind::kIO);
      }
      if (!out.ok()) {
        const Error& err = out.error();
        log_.Warn("receive callback failed", {{"err", err}});
        Event ff = event(events::kFileFailed);
        ff.filePath = file_path;
        ff.message = err.message();
        publish(std::move(ff));
        session_failed(err);
        refreshWriteDeadline(conn);
        // Best effort: the sender learns of the failure from the close too.
        (void)writeTransferCancel(tp, f.name, err.message());
        // The sender may still be streaming this file; its bytes must never
        // be parsed as lines, so the connection ends here, after the cancel
        // has reached the sender.
        conn.DrainAndClose(std::chrono::seconds(2));
        return err;
      }
      Event fc = event(events::kFileCompleted);
      fc.filePath = file_path;
      fc.finalPath = *out;
      fc.sentBytes = f.size;
      fc.totalBytes = f.size;
      fc.intent = f.intent;
      publish(std::move(fc));
    }
    first_segment = false;
    for (;;) {
      refreshReadDeadline(conn);
      auto m = tp.ReadMessage();
      if (!m.ok()) {
        session_failed(IsEOF(m.error()) ? Error("connection lost before transfer complete", ErrorKind::kNetwork)
                                        : m.error());
        return m.error();
      }
      if (m->type == kTypeResumeQuery) {
        refreshWriteDeadline(conn);
        if (auto e = handleResumeQueryMessage(tp, *m)) {
          session_failed(e);
          return e;
        }
        continue;
      }
      if (m->type == kTypeTransferComplete) {
        refreshWriteDeadline(conn);
        Event e = event(events::kSessionCompleted);
        e.sentBytes = received;
        e.totalBytes = total;
        publish(std::move(e));
        return writeControlAck(tp, true, "");
      }
      auto next = decodeSendRequestMessage(*m);
      if (!next.ok()) {
        session_failed(next.error());
        return next.error();
      }
      req = std::move(*next);
      break;
    }
  }
}

}  // namespace drovel::transfer
