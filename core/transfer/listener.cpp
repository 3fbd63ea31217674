// The transfer listener: accept loop and the task that serves one
// connection (TLS sniff, handshake, then requests until the peer is done).
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/env.h"
#include "common/files.h"
#include "common/hostport.h"
#include "common/sys_net.h"
#include "transfer/chunks.h"
#include "transfer/engine.h"

namespace drovel::transfer {

using common::ErrorKind;
using namespace protocol;
namespace net = common::net;

namespace {
std::string TrimS(std::string_view s) { return std::string(common::TrimSpace(s)); }
}  // namespace

Error Engine::OpenListener() {
  std::lock_guard l(openMu_);
  if (opened_) return Error();
  auto lfd = listen();
  if (!lfd.ok()) {
    setListenerStatus(false, lfd.error().message(), bindAddrInUse_.load());
    return lfd.error();
  }
  opened_.emplace(std::move(*lfd));
  setListenerStatus(true, "");
  return Error();
}

Error Engine::Listen(const Context& ctx, FileReceiveCallback on_file) {
  if (auto e = OpenListener()) return e;
  net::Socket listener;
  {
    std::lock_guard l(openMu_);
    if (!opened_) {
      // Shut down between the open and here.
      Error e("accept tcp: use of closed network connection", ErrorKind::kNetwork);
      setListenerStatus(false, "");
      return e;
    }
    listener = std::move(*opened_);
    opened_.reset();
  }
  const net::Native fd = listener.get();
  net::WakeEvent wake;
  if (!wake.valid()) {
    Error e = net::SysError("listen tcp: wake-up event", net::LastError());
    setListenerStatus(false, e.message());
    return e;
  }
  auto reg = ctx.OnCancel([&wake] { wake.Wake(); });
  auto shared_cb = std::make_shared<FileReceiveCallback>(std::move(on_file));
  Error result;
  int backoff_ms = 5;
  for (;;) {
    net::PollFd fds[2] = {};
    fds[0].fd = fd;
    fds[0].events = POLLIN;
    fds[1].fd = wake.handle();
    fds[1].events = POLLIN;
    int rc = net::Poll(fds, 2, -1);
    if (rc < 0 && net::Interrupted(net::LastError())) continue;
    if (ctx.Done() || fds[1].revents != 0) {
      result = Error("accept tcp: use of closed network connection", ErrorKind::kNetwork);
      setListenerStatus(false, "");
      break;
    }
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    net::Socket accepted;
    if (const int err = net::Accept(fd, accepted, &from, &from_len)) {
      if (net::Interrupted(err) || net::WouldBlock(err) || net::ConnectionAborted(err)) continue;
      if (net::OutOfResources(err)) {
        // Out of descriptors or memory for now: wait and try again rather than
        // stopping the server for good.
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        backoff_ms = std::min(backoff_ms * 2, 1000);
        continue;
      }
      result = Error(std::string("accept tcp: ") + net::ErrorText(err), ErrorKind::kNetwork);
      setListenerStatus(false, ctx.Done() ? "" : result.message());
      break;
    }
    backoff_ms = 5;
    // One source group may hold only a few of the slots, so a single host
    // cannot shut every other peer out; idle connections give way to new
    // ones.
    const std::string source = common::net::AddrIP(reinterpret_cast<const sockaddr*>(&from));
    bool evicted = false;
    const uint64_t slot = conns_.Admit(source, &evicted);
    if (slot == 0) {
      accepted.Close();
      if (refusedFromSource_++ % 100 == 0) {
        if (conns_.InGroup(source) >= kMaxConnectionsPerSource) {
          log_.Warn("too many transfer connections from one address; connection refused",
                    {{"addr", source}, {"limit", kMaxConnectionsPerSource}});
        } else {
          log_.Warn("too many transfer connections; connection refused", {{"limit", kMaxConnections}});
        }
      }
      continue;
    }
    if (evicted && evictedForNew_++ % 100 == 0) {
      log_.Info("transfer connections full; an idle one closed for a new one", {{"addr", source}});
    }
    // The task holds the engine: it may outlive the Manager's bounded
    // shutdown wait. The socket travels as its native value (a task must be
    // copyable); the task owns it from here.
    const net::Native cfd = accepted.get();
    const bool started = connTasks_.Go([self = shared_from_this(), cfd, shared_cb, ctx, slot] {
      struct Release {
        Engine* e;
        uint64_t slot;
        ~Release() { e->conns_.Release(slot); }
      } release{self.get(), slot};
      self->handleConn(cfd, ctx, *shared_cb, slot);
    });
    if (started) {
      (void)accepted.Release();
    } else {
      conns_.Release(slot);
      accepted.Close();
      log_.Warn("too many transfer connections; connection refused", {{"limit", kMaxConnections}});
    }
  }
  reg.Reset();
  return result;
}

void Engine::handleConn(common::net::Native fd, const Context& ctx, const FileReceiveCallback& on_file,
                        uint64_t slot) {
  // The connection owns the socket from here, also when it fails to start.
  auto made = Conn::FromSocket(fd, static_cast<size_t>(TransportReadBuffer()),
                               static_cast<size_t>(TransportWriteBuffer()));
  if (!made.ok()) return;
  std::unique_ptr<Conn> conn = std::move(*made);
  // From here the table may close the connection to make room; it lets go
  // of it before the connection is destroyed.
  conns_.Attach(slot, conn.get());
  struct Detach {
    ConnTable& table;
    uint64_t slot;
    ~Detach() { table.Release(slot); }
  } detach{conns_, slot};
  conn->BindContext(ctx);
  // One absolute deadline for everything before the handshake is done (the
  // first byte, TLS, hello and version): never refreshed, so bytes that
  // trickle in cannot keep a connection that has not introduced itself.
  const auto handshake_deadline = common::Clock::now() + std::min<common::Clock::duration>(
                                                              knobs_.handshakeTimeout, knobs_.idleTimeout);
  conn->SetReadDeadline(handshake_deadline);
  conn->SetWriteDeadline(handshake_deadline);

  SSL_CTX* server_ctx = nullptr;
  if (prepareServerTLSConfig().ok()) {
    std::lock_guard l(tlsMu_);
    server_ctx = serverCtx_;
  }
  if (server_ctx != nullptr) {
    auto first = conn->PeekByte();
    if (first.ok() && *first == 0x16) {
      // Key exchanges cost the listener far more than the dialer: a source
      // over its rate is closed before one starts.
      if (!tlsAdmission_.Allow(conn->SourceGroup())) {
        if (refusedHandshakes_++ % 100 == 0) {
          log_.Warn("too many TLS handshakes from one address; connection closed",
                    {{"addr", conn->SourceGroup()}, {"perSecond", static_cast<int64_t>(kTLSHandshakesPerSecond)}});
        }
        return;
      }
      if (auto e = conn->HandshakeTLS(server_ctx, true)) {
        log_.Warn("tls handshake failed", {{"err", e}});
        return;
      }
    }
  }
  LineSessionTransport tp(conn.get());
  auto hs = handshakeServer(tp);
  if (!hs.ok()) {
    log_.Warn("handshake failed", {{"err", hs.error()}});
    return;
  }
  tp.SetLineLimit(kLineLimit);
  const HelloRequest hello = std::move(hs->second);
  ConnPeer peer;
  if (auto hp = common::SplitHostPort(conn->RemoteAddr()); hp.ok()) peer.host = TrimS(hp->first);
  peer.claimedId = TrimS(hello.deviceId);
  if (conn->IsTLS()) {
    if (X509* leaf = SSL_get0_peer_certificate(conn->ssl())) {
      const ConnPeer cert = examineClientCertificate(peer.host, leaf, peer.claimedId);
      peer.provenId = cert.provenId;
      peer.certFingerprint = cert.certFingerprint;
      if (!peer.provenId.empty()) notifyPeerProven(peer.provenId, peer.host);
    }
  }
  const bool proven = !peer.provenId.empty();
  if (proven) conns_.SetProven(slot);
  // Outside a session, a peer that no pin proved gets a short wait for each
  // request and a bounded time in all before it must start one.
  auto no_session_since = common::Clock::now();
  for (;;) {
    conns_.SetState(slot, ConnTable::State::kIdle);
    const auto now = common::Clock::now();
    auto read_by = now + knobs_.idleTimeout;
    if (!proven) read_by = std::min({read_by, now + kIdleWithoutSession, no_session_since + kNoSessionLimit});
    conn->SetReadDeadline(read_by);
    // Our answers get a deadline too, so a peer that stops reading cannot
    // hold this task forever.
    refreshWriteDeadline(*conn);
    auto m = tp.ReadMessage();
    if (!m.ok()) {
      if (conn->Closed()) {
        log_.Debug("transfer connection closed for a new one", {{"addr", peer.host}});
      } else if (m.error().Is(ErrorKind::kTimeout) && !proven) {
        log_.Debug("idle transfer connection closed", {{"addr", peer.host}});
      } else if (!IsEOF(m.error())) {
        log_.Warn("read first transfer message failed", {{"err", m.error()}});
      }
      return;
    }
    const std::string& t = m->type;
    conns_.SetState(slot, t == kTypeSendRequest ? ConnTable::State::kSession : ConnTable::State::kBusy);
    if (t == kTypeTransferPause || t == kTypeTransferResume || t == kTypeTransferCancel) {
      if (auto e = handleControlMessage(tp, *m, peer)) {
        log_.Warn("handle control message failed", {{"err", e}});
        return;
      }
    } else if (t == kTypeTextMessage) {
      handleTextMessage(tp, *m, peer);
    } else if (t == kTypeResumeQuery) {
      if (auto e = handleResumeQueryMessage(tp, *m, RequestPeer{peer.host, peer.claimedId})) {
        log_.Warn("handle resume query failed", {{"err", e}});
        return;
      }
    } else if (t == kTypeCleanupRequest) {
      if (auto e = handleCleanupRequestMessage(tp, *m, peer)) {
        log_.Warn("handle cleanup request failed", {{"err", e}});
        return;
      }
    } else {
      if (handleFileTransferExchange(tp, std::move(*m), hello, peer, on_file)) return;
      no_session_since = common::Clock::now();
    }
  }
}

namespace {

// Session and task ids are short texts (a time in nanoseconds, "tsk-" and
// a few digits); a longer one would be copied into every table and event
// of the session.
constexpr size_t kMaxRequestIdBytes = 1024;

// A manifest entry whose numbers cannot describe a file is refused before
// any hook sees it.
Error CheckEntry(const FileMetadata& f) {
  if (f.size < 0 || f.offset < 0 || (f.kind == "file" && f.offset > f.size)) {
    return Error("invalid file entry: " + f.name, ErrorKind::kPermanent);
  }
  return Error();
}

}  // namespace

// One incoming send on one connection: who the peer is, the session's
// control and its running byte counts. Lives on the connection's task.
struct Engine::ReceiveExchange {
  ReceiveExchange(Engine& e, LineSessionTransport& t, const FileReceiveCallback& cb, std::string sid)
      : engine(e), tp(t), conn(*t.conn()), onFile(cb), sessionId(std::move(sid)) {}

  Engine& engine;
  LineSessionTransport& tp;
  Conn& conn;
  const FileReceiveCallback& onFile;
  std::string sessionId;
  std::string peerHost, peerId, peerName, peerPlatform;
  std::string provenId;  // the id the peer's certificate proved, or ""
  std::string certFingerprint;  // its unproven certificate's candidate pin, or ""
  // Time spent waiting for chunk data and the bytes it brought, in the
  // current rate window.
  ChunkRateGuard rate;
  bool awaitConfirm = false;  // the dialer understands "send_request_pending"
  std::shared_ptr<SessionControl> control;
  int64_t received = 0, total = 0;

  // A receive-side event of this session with the peer's fields.
  Event event(const char* type) const {
    Event e;
    e.type = type;
    e.direction = "receive";
    e.sessionId = sessionId;
    e.peerIp = peerHost;
    e.peerDeviceId = peerId;
    e.peerDeviceName = peerName;
    return e;
  }
  void sessionFailed(const Error& err) {
    Event e = event(events::kSessionFailed);
    e.message = err.message();
    e.sentBytes = received;
    e.totalBytes = total;
    engine.publish(std::move(e));
  }
  // Writes the refusal; the exchange ends after it either way (a peer that
  // cannot read it sees the connection close instead).
  void refuse(const std::string& reason) {
    engine.refreshWriteDeadline(conn);
    (void)writeSendResponse(tp, false, reason);
  }
};

Error Engine::handleFileTransferExchange(LineSessionTransport& tp, Message first, const HelloRequest& hello,
                                         const ConnPeer& peer, const FileReceiveCallback& on_file) {
  auto decoded = protocol::decodeSendRequest(first);
  // Only the request is kept (its entries packed and charged to the
  // manifest budget), not the envelope's texts.
  const bool refused = first.requestRefused;
  first = Message();
  if (!decoded.ok()) {
    if (refused) {
      // The entries could not be held: the sender is told, the connection
      // stays.
      log_.Warn("send request refused", {{"err", decoded.error()}});
      refreshWriteDeadline(*tp.conn());
      (void)writeSendResponse(tp, false, decoded.error().message());
      return Error();
    }
    log_.Warn("decode send request failed", {{"err", decoded.error()}});
    return decoded.error();
  }
  SendRequest req = std::move(*decoded);
  ReceiveExchange x(*this, tp, on_file, req.sessionId);
  x.rate.minRate = knobs_.minChunkRate;
  x.rate.window = knobs_.chunkRateWindow;
  if (!TrimS(x.sessionId).empty()) {
    x.control = registerSessionControl(x.sessionId, true);
    x.control->SetOwner(peer);
    SetSessionTaskID(x.sessionId, req.taskId);
  }
  rememberTaskOwner(req.taskId, peer);
  struct Cleanup {
    Engine* m;
    const ReceiveExchange& x;
    ~Cleanup() {
      if (x.control) {
        m->unregisterSessionControlIf(x.sessionId, x.control);
        m->ClearSessionTaskID(x.sessionId);
      }
      m->clearProgressTracking(x.sessionId);
      if (auto h = m->receiveSessionEndHandler_.Get(); h && !TrimS(x.sessionId).empty()) (*h)(x.sessionId);
    }
  } cleanup{this, x};

  if (auto hp = common::SplitHostPort(x.conn.RemoteAddr()); hp.ok()) x.peerHost = TrimS(hp->first);
  x.peerId = TrimS(hello.deviceId);
  x.provenId = peer.provenId;
  x.certFingerprint = peer.certFingerprint;
  x.peerName = TrimS(hello.deviceName);
  x.peerPlatform = TrimS(hello.platform);
  for (const auto& f : hello.features) x.awaitConfirm = x.awaitConfirm || f == "await_confirm_signal";

  for (bool first_segment = true;; first_segment = false) {
    if (auto end = acceptSegment(x, req, first_segment)) return *end;
    if (auto end = receiveSegmentFiles(x, req)) return *end;
    if (auto end = nextSegment(x, req)) return *end;
  }
}

// The manifest step: the hooks decide the segment (the first one also
// through the receive-request hook), the answer goes out, and the totals
// grow by the segment's files. A value ends the exchange with that error.
std::optional<Error> Engine::acceptSegment(ReceiveExchange& x, SendRequest& req, bool first_segment) {
  req.remoteDeviceId = x.peerId;
  req.remoteDeviceName = x.peerName;
  req.remotePlatform = x.peerPlatform;
  req.remoteDeviceProven = !x.provenId.empty() && x.provenId == x.peerId;
  if (req.sessionId.size() > kMaxRequestIdBytes || req.taskId.size() > kMaxRequestIdBytes) {
    x.refuse("invalid send request: id too long");
    return Error();
  }
  req.remoteCertFingerprint = req.remoteDeviceProven ? std::string() : x.certFingerprint;
  if (first_segment) {
    if (auto h = receiveRequestHandler_.Get()) {
      const std::function<void()> pending = [&x] {
        if (!x.awaitConfirm) return;
        x.engine.refreshWriteDeadline(x.conn);
        // A peer that cannot take this notice fails the answer that follows.
        (void)writeSendRequestPending(x.tp);
      };
      SendResponse answer = (*h)(req, pending);
      if (!answer.accepted) {
        x.refuse(answer.reason);
        return Error();
      }
    }
  }
  for (const auto& f : req.files) {
    Error bad = CheckEntry(f);
    if (!bad) {
      if (auto v = receiveValidator_.Get()) bad = (*v)(f);
    }
    if (bad) {
      x.refuse(bad.message());
      if (!first_segment) x.sessionFailed(bad);
      return Error();
    }
  }
  if (auto mh = receiveManifestHandler_.Get()) {
    if (auto e = (*mh)(req, RequestPeer{x.peerHost, x.peerId})) {
      x.refuse(e.message());
      if (!first_segment) x.sessionFailed(e);
      return Error();
    }
  }
  refreshWriteDeadline(x.conn);
  if (auto e = writeSendResponse(x.tp, true, "")) {
    log_.Warn("write send response failed", {{"err", e}});
    if (!first_segment) x.sessionFailed(e);
    return e;
  }
  if (first_segment) publish(x.event(events::kSessionStarted));
  for (const auto& f : req.files) {
    if (f.kind == "file") x.total += f.size;
  }
  Event e = x.event(events::kSessionProgress);
  e.sentBytes = x.received;
  e.totalBytes = x.total;
  publish(std::move(e));
  return std::nullopt;
}

// The files step: each "file" entry of the segment is handed to the
// per-file callback with a reader of its chunks. A failed file fails the
// session and ends the connection.
std::optional<Error> Engine::receiveSegmentFiles(ReceiveExchange& x, const SendRequest& req) {
  for (const auto& f : req.files) {
    if (f.kind != "file") continue;
    const std::string file_path = TrimS(f.relativePath).empty() ? f.name : f.relativePath;
    if (f.offset > 0) x.received += f.offset;
    {
      Event e = x.event(events::kFileStarted);
      e.filePath = file_path;
      e.sentBytes = f.offset;
      e.totalBytes = f.size;
      e.intent = f.intent;
      publish(std::move(e));
    }
    ChunkedFileReader reader;
    reader.tp = &x.tp;
    reader.conn = &x.conn;
    reader.mgr = this;
    reader.sessionId = x.sessionId;
    reader.filePath = file_path;
    reader.fileId = f.fileId;
    reader.total = f.size;
    reader.received = f.offset;
    reader.sessionReceived = &x.received;
    reader.sessionTotal = [&x] { return x.total; };
    reader.rate = &x.rate;
    reader.control = x.control.get();
    Result<std::string> out = x.onFile(x.sessionId, f, reader);
    if (out.ok() && !reader.Complete()) {
      // The connection is not at a message boundary; the rest of the file
      // must not be read as protocol lines.
      out = Error("receive callback did not read the whole file: " + file_path, ErrorKind::kIO);
    }
    if (!out.ok()) {
      const Error& err = out.error();
      log_.Warn("receive callback failed", {{"err", err}});
      Event ff = x.event(events::kFileFailed);
      ff.filePath = file_path;
      ff.message = err.message();
      publish(std::move(ff));
      x.sessionFailed(err);
      refreshWriteDeadline(x.conn);
      // Best effort: the sender learns of the failure from the close too.
      (void)writeTransferCancel(x.tp, f.name, err.message());
      // The sender may still be streaming this file; its bytes must never
      // be parsed as lines, so the connection ends here, after the cancel
      // has reached the sender.
      x.conn.DrainAndClose(std::chrono::seconds(2));
      return err;
    }
    Event fc = x.event(events::kFileCompleted);
    fc.filePath = file_path;
    fc.finalPath = *out;
    fc.sentBytes = f.size;
    fc.totalBytes = f.size;
    fc.intent = f.intent;
    publish(std::move(fc));
  }
  return std::nullopt;
}

// The next-segment step: answers resume queries until the sender either
// completes the transfer (acknowledged, the exchange ends) or sends the
// next manifest segment, which replaces `req`.
std::optional<Error> Engine::nextSegment(ReceiveExchange& x, SendRequest& req) {
  // The segment's files are done: its entries are let go before the next
  // segment is read and charged.
  req.files.clear();
  for (;;) {
    refreshReadDeadline(x.conn);
    auto m = x.tp.ReadMessage();
    if (!m.ok()) {
      x.sessionFailed(IsEOF(m.error()) ? Error("connection lost before transfer complete", ErrorKind::kNetwork)
                                       : m.error());
      return m.error();
    }
    if (m->type == kTypeResumeQuery) {
      refreshWriteDeadline(x.conn);
      if (auto e = handleResumeQueryMessage(x.tp, *m, RequestPeer{x.peerHost, x.peerId})) {
        x.sessionFailed(e);
        return e;
      }
      continue;
    }
    if (m->type == kTypeTransferComplete) {
      refreshWriteDeadline(x.conn);
      Event e = x.event(events::kSessionCompleted);
      e.sentBytes = x.received;
      e.totalBytes = x.total;
      publish(std::move(e));
      return writeControlAck(x.tp, true, "");
    }
    auto next = protocol::decodeSendRequest(*m);
    const bool refused = m->requestRefused;
    *m = Message();
    if (!next.ok()) {
      x.sessionFailed(next.error());
      if (refused) {
        refreshWriteDeadline(x.conn);
        (void)writeSendResponse(x.tp, false, next.error().message());
      }
      return next.error();
    }
    req = std::move(*next);
    rememberTaskOwner(req.taskId, ConnPeer{x.peerHost, x.peerId, x.provenId});
    return std::nullopt;
  }
}

}  // namespace drovel::transfer
