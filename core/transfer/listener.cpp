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
  common::MutexLock l(openMu_);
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

Error Engine::Listen(const Context& ctx) {
  const auto keep = shared_from_this();  // the owner may delete the Manager meanwhile
  if (auto e = OpenListener(); !e.ok()) return e;
  net::Socket listener;
  {
    common::MutexLock l(openMu_);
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
    const uint64_t slot = admission_.conns.Admit(source, &evicted);
    if (slot == 0) {
      accepted.Close();
      if (admission_.refusedFromSource++ % 100 == 0) {
        if (admission_.conns.InGroup(source) >= kMaxConnectionsPerSource) {
          log_.Warn("too many transfer connections from one address; connection refused",
                    {{"addr", source}, {"limit", kMaxConnectionsPerSource}});
        } else {
          log_.Warn("too many transfer connections; connection refused", {{"limit", kMaxConnections}});
        }
      }
      continue;
    }
    if (evicted && admission_.evictedForNew++ % 100 == 0) {
      log_.Info("transfer connections full; an idle one closed for a new one", {{"addr", source}});
    }
    // The task holds the engine: it may outlive the Manager's bounded
    // shutdown wait. The socket travels as its native value (a task must be
    // copyable); the task owns it from here.
    const net::Native cfd = accepted.get();
    const bool started = connTasks_.Go([self = shared_from_this(), cfd, ctx, slot] {
      struct Release {
        Engine* e;
        uint64_t slot;
        ~Release() { e->admission_.conns.Release(slot); }
      } release{self.get(), slot};
      self->handleConn(cfd, ctx, slot);
    });
    if (started) {
      (void)accepted.Release();
    } else {
      admission_.conns.Release(slot);
      accepted.Close();
      log_.Warn("too many transfer connections; connection refused", {{"limit", kMaxConnections}});
    }
  }
  reg.Reset();
  return result;
}

void Engine::handleConn(common::net::Native fd, const Context& ctx, uint64_t slot) {
  // The connection owns the socket from here, also when it fails to start.
  auto made = Conn::FromSocket(fd, readBuffer_, writeBuffer_);
  if (!made.ok()) return;
  std::unique_ptr<Conn> conn = std::move(*made);
  // From here the table may close the connection to make room; it lets go
  // of it before the connection is destroyed.
  admission_.conns.Attach(slot, conn.get());
  struct Detach {
    ConnTable& table;
    uint64_t slot;
    ~Detach() { table.Release(slot); }
  } detach{admission_.conns, slot};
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
    common::MutexLock l(trust_.tlsMu);
    server_ctx = trust_.serverCtx;
  }
  if (server_ctx != nullptr) {
    auto first = conn->PeekByte();
    if (first.ok() && *first == 0x16) {
      // Key exchanges cost the listener far more than the dialer: a source
      // over its rate is closed before one starts.
      if (!admission_.handshakes.Allow(conn->SourceGroup())) {
        if (admission_.refusedHandshakes++ % 100 == 0) {
          log_.Warn("too many TLS handshakes from one address; connection closed",
                    {{"addr", conn->SourceGroup()}, {"perSecond", static_cast<int64_t>(kTLSHandshakesPerSecond)}});
        }
        return;
      }
      if (auto e = conn->HandshakeTLS(server_ctx, true); !e.ok()) {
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
  if (proven) admission_.conns.SetProven(slot);
  // Outside a session, a peer that no pin proved gets a short wait for each
  // request and a bounded time in all before it must start one.
  auto no_session_since = common::Clock::now();
  for (;;) {
    admission_.conns.SetState(slot, ConnTable::State::kIdle);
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
    admission_.conns.SetState(slot, t == kTypeSendRequest ? ConnTable::State::kSession : ConnTable::State::kBusy);
    if (t == kTypeTransferPause || t == kTypeTransferResume || t == kTypeTransferCancel) {
      if (auto e = handleControlMessage(tp, *m, peer); !e.ok()) {
        log_.Warn("handle control message failed", {{"err", e}});
        return;
      }
    } else if (t == kTypeTextMessage) {
      handleTextMessage(tp, *m, peer);
    } else if (t == kTypeResumeQuery) {
      if (auto e = handleResumeQueryMessage(tp, *m, RequestPeer{peer.host, peer.claimedId}); !e.ok()) {
        log_.Warn("handle resume query failed", {{"err", e}});
        return;
      }
    } else if (t == kTypeCleanupRequest) {
      if (auto e = handleCleanupRequestMessage(tp, *m, peer); !e.ok()) {
        log_.Warn("handle cleanup request failed", {{"err", e}});
        return;
      }
    } else {
      if (!handleFileTransferExchange(tp, std::move(*m), hello, peer).ok()) return;
      no_session_since = common::Clock::now();
    }
  }
}

}  // namespace drovel::transfer
