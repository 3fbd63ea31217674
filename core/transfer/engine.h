// Internal to the transfer engine: the state behind transfer::Manager and
// the steps its files share (handshakes, TLS and pins, the listener and its
// exchanges, side requests, sends, the progress throttle, session controls).
//
// Ownership: the Manager holds the Engine by a shared pointer and every task
// the engine starts holds one too, so a task that outlives the Manager's
// bounded shutdown wait never touches freed state. Nothing here blocks in
// the destructor.
//
// Threads: every method is safe from any task; locks are held only around
// the tables they guard, never across a hook, a network or a file call
// (except trust_.mu, held across the write of trusted_peers.json).
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/queue.h"
#include "common/ratelimit.h"
#include "common/sync.h"
#include "common/tasks.h"
#include "logger/logger.h"
#include "protocol/conn.h"
#include "protocol/manifest.h"
#include "protocol/message.h"
#include "protocol/transport.h"
#include "transfer/conntable.h"
#include "transfer/knobs.h"
#include "transfer/filewriter.h"
#include "transfer/manager.h"
#include "transfer/plan.h"
#include "transfer/wire.h"

namespace drovel::transfer {

using common::Context;
using common::Error;
using common::Result;
using protocol::CompatibilityProfile;
using protocol::Conn;
using protocol::FileMetadata;
using protocol::LineSessionTransport;
using protocol::Message;
using protocol::ResumeAck;
using protocol::ResumeQuery;
using protocol::SendRequest;
using protocol::SendResponse;

// Who is at the other end of a connection, as far as this side knows.
struct ConnPeer {
  std::string host;       // the peer's IP (IPv4-mapped IPv6 shown as IPv4)
  std::string claimedId;  // the device id its hello or hello_ack gave
  // The id its certificate proved: a TLS connection whose certificate's
  // common name is claimedId and whose fingerprint matched a pin stored
  // before this connection. "" otherwise (plain, no certificate, a first
  // use, a mismatch).
  std::string provenId;
  // The fingerprint of a client certificate whose common name is claimedId
  // but that no pin proved: a candidate that only the user's trust turns
  // into a pin (SendRequest::remoteCertFingerprint). "" otherwise.
  std::string certFingerprint = "";
};

// What the pin check of a dialed peer's certificate found.
struct DialPin {
  enum class State {
    kNone,      // no certificate was checked (plain)
    kPinned,    // the key's stored fingerprint matched (maybe moved from the host key)
    kFirstUse,  // nothing stored under the key yet; pinFirstUse may store it
  };
  State state = State::kNone;
  std::string key, fingerprint, commonName;
};

// How a dial treats the peer that answers.
struct DialOptions {
  // A certificate seen for the first time is pinned (tofu) when its common
  // name is the id the peer claims. Probes do not pin: they dial addresses
  // that any announcement can name.
  bool mayPin = true;
  // SendOptions::expectDeviceIds: when given, the answering id must be one
  // of them, and a TLS certificate's common name must be that id.
  std::vector<std::string> expectIds;
};

// The text a dial fails with when the peer is not who the caller expects.
inline constexpr std::string_view kPeerIdentityMismatch = "peer identity mismatch";

// TLS handshakes that one source address may start: a burst, then a
// steady rate. A send needs one connection; probes, retries and side
// requests a few more.
inline constexpr double kTLSHandshakeBurst = 16;
inline constexpr double kTLSHandshakesPerSecond = 8;
// How long a changed pin waits for other changes to share its write.
inline constexpr std::chrono::milliseconds kPinSaveDelay{500};

// The common name (UTF-8, "" when none) and the DER bytes of a certificate.
std::string certCommonName(X509* cert);
std::string certDER(X509* cert);

// Pause/cancel flags of one running session.
class SessionControl {
 public:
  // `receiving`: the control of a receive exchange (else of a send).
  explicit SessionControl(bool receiving = false) : receiving_(receiving) {}
  bool Receiving() const { return receiving_; }
  // The peer that owns the session (the sender of a received session, the
  // receiver of a sent one). Until it is set no peer owns it.
  void SetOwner(const ConnPeer& owner);
  // Whether a side request from `requester` may act on the session: the
  // same address and, where the owner's ids are known, the same claimed
  // and proven device id.
  bool OwnedBy(const ConnPeer& requester) const;
  // The owner set last (empty fields when none).
  ConnPeer Owner() const;
  void Pause();
  void Resume();
  void Cancel(std::string_view reason);
  // Returns at once while running; while paused waits for a resume, a
  // cancel or the end of ctx; fails with the cancel reason ("session
  // cancelled" when blank) once cancelled, or with ctx's error when ctx
  // ends during a pause.
  Error Wait(const Context& ctx);
  // The cancel error ("session cancelled" when the reason is blank) once
  // cancelled; no error otherwise. Never waits.
  Error Check() const;
  bool Paused() const;
  bool Cancelled() const;

 private:
  Error cancelErrorLocked() const REQUIRES(mu_);

  const bool receiving_;
  mutable common::Mutex mu_;
  common::CondVar changed_;  // a resume or cancel
  std::optional<ConnPeer> owner_ GUARDED_BY(mu_);
  bool paused_ GUARDED_BY(mu_) = false, cancelled_ GUARDED_BY(mu_) = false;
  std::string reason_ GUARDED_BY(mu_);
};

// A dialed, handshaken connection.
struct PeerConnection {
  std::unique_ptr<Conn> conn;
  std::unique_ptr<LineSessionTransport> transport;
  CompatibilityProfile profile;
  PeerIdentity peer;
  // The peer's id when its certificate proved it (see ConnPeer).
  std::string provenId;
};

// What the sender needs to stream one file (see Engine::sendFileChunks).
struct FileSendContext {
  std::string sessionId;
  const SendPlan* plan = nullptr;
  TotalBytesFunc total;
  ProgressCallback progress;
  std::string profile;
  // Whether the connection is flushed after the file's last byte. When not,
  // the bytes of a tiny file (no progress events of its own) may stay in the
  // write buffer, so that many small files share one write and one TLS
  // record; the last file of a manifest segment is always flushed.
  bool flushAtEnd = true;
};

class ChunkedFileReader;

class Engine final : public Manager, public std::enable_shared_from_this<Engine> {
 public:
  // A new engine (see Manager::NewManager).
  static std::shared_ptr<Engine> New(std::optional<logger::Logger> log, int port, std::optional<Knobs> knobs);
  ~Engine() override;

  // ---- Manager (documented in manager.h) ----
  void SetSelfIdentity(std::string_view device_id, std::string_view device_name,
                       std::string_view platform) override;
  void SetSelfDeviceName(std::string_view name) override;
  std::string SelfDeviceName() const override;
  std::string SelfDeviceID() const override { return deviceId_; }
  void SetFileHashEnabled(bool on) override { fileHash_.store(on); }
  bool FileHashEnabled() const override { return fileHash_.load(); }
  const Knobs& knobs() const override { return knobs_; }
  int port() const override { return port_; }

  void SetReceiveSink(std::shared_ptr<ReceiveSink> sink) override;
  void SetReceiveRequestHandler(ReceiveRequestHandler h) override;
  void SetReceiveTextHandler(ReceiveTextHandler h) override;
  void SetPeerDiscoveredHandler(PeerDiscoveredHandler h) override;
  void SetPeerProvenHandler(PeerProvenHandler h) override;
  void SetSessionControlHandler(SessionControlHandler h) override;

  Subscription SubscribeEvents(int capacity) override;
  void EmitEvent(Event e) override { publish(std::move(e)); }
  EventSink Publisher() const override;

  Error PauseSession(const std::string& session_id) override;
  Error ResumeSession(const std::string& session_id) override;
  Error CancelSession(const std::string& session_id, std::string_view reason) override;
  std::optional<ReceivingSession> FindReceivingSession(const std::string& session_id) const override;
  std::vector<ReceivingSession> ReceivingSessions() const override;
  void SetSessionTaskID(std::string_view session_id, std::string_view task_id) override;
  void ClearSessionTaskID(std::string_view session_id) override;
  std::string TaskIDForSession(std::string_view session_id) const override;

  Error SendSessionControl(const Context& ctx, const std::string& addr, const std::string& session_id,
                           std::string_view type, const std::string& reason) override;
  Error SendText(const Context& ctx, const std::string& addr, const std::string& session_id,
                 const std::string& text, const std::vector<std::string>& expect_ids) override;
  Error SendCleanupRequest(const Context& ctx, const std::string& addr, const std::string& task_id) override;

  std::string SelfFingerprint() const override;
  Error ResetTrustedPeer(std::string_view device_id) override;
  bool PinPeerCertificate(std::string_view device_id, std::string_view fingerprint) override;
  std::map<std::string, std::string> TrustedPeers() const override;
  const std::string& CertPath() const override { return certPath_; }
  const std::string& KeyPath() const override { return keyPath_; }
  const std::string& TrustStorePath() const override { return trustPath_; }
  Result<PeerIdentity> ProbeTCPHealth(const Context& ctx, const std::string& addr,
                                      std::chrono::nanoseconds limit) override;

  Error OpenListener() override;
  Error Listen(const Context& ctx) override;
  ListenerStatus GetListenerStatus() const override;
  int BoundPort() const override { return boundPort_.load(); }

  Error Send(const Context& ctx, const std::string& addr, SendOptions opts) override;

  bool Shutdown(std::chrono::steady_clock::duration bound) override;

  // ---- the engine's own ----
  std::shared_ptr<ReceiveSink> receiveSink() const;
  // Stamps and offers an event to every subscriber (EmitEvent).
  void publish(Event e) const;
  size_t RunningTasks() const { return connTasks_.Running() + probeTasks_.Running(); }
  const logger::Logger& log() const { return log_; }

  // ---- shared by the engine's files (and its tests) ----
  // Progress throttle.
  bool shouldPublishSessionProgress(const std::string& session_id, bool force);
  bool shouldPublishFileProgress(const std::string& session_id, const std::string& file_path, bool force);
  bool shouldPublishFileLifecycle(int64_t size, std::string_view profile) const;
  void clearProgressTracking(const std::string& session_id);
  void refreshReadDeadline(Conn& c) const;
  void refreshWriteDeadline(Conn& c) const;

  // Session controls (`receiving`: of a receive exchange).
  std::shared_ptr<SessionControl> registerSessionControl(const std::string& session_id, bool receiving = false);
  void unregisterSessionControl(const std::string& session_id);
  // Unregisters only while `control` is still the one registered (a newer
  // exchange of the same session keeps its own).
  void unregisterSessionControlIf(const std::string& session_id, const std::shared_ptr<SessionControl>& control);
  std::shared_ptr<SessionControl> lookupSessionControl(const std::string& session_id) const;

  // Dialing and the pin check.
  Result<PeerConnection> connectTransportWithPeer(const Context& ctx, const std::string& addr,
                                                  const DialOptions& opts = {});
  // The pin check of a peer's leaf certificate dialed at `host`, during
  // the TLS handshake: "peer certificate mismatch for <key>" when the key
  // is pinned to another fingerprint, "untrusted peer <key>" for an unknown
  // key in whitelist mode. A host pin of the same fingerprint moves to the
  // device key. Nothing new is pinned here; `pin` (when given) tells what
  // was found, and pinFirstUse stores a first use once the peer's hello
  // showed that the certificate speaks for the id it claims.
  Error verifyPeerFingerprint(const std::string& host, X509* leaf, DialPin* pin = nullptr);
  // Stores a first-use pin found by verifyPeerFingerprint (the save follows
  // within about a second); a key pinned meanwhile to another fingerprint
  // fails with the mismatch text.
  Error pinFirstUse(const DialPin& pin);
  // The listener's look at a dialer's client certificate, given the id its
  // hello claimed. Never pins and never fails the connection: `provenId`
  // is the id when the certificate's common name is that id and its
  // fingerprint is the pin stored for it; `certFingerprint` the candidate
  // when the common name is that id but no pin proved it.
  ConnPeer examineClientCertificate(const std::string& host, X509* leaf, const std::string& claimed_id);
  void notifyPeerProven(const std::string& device_id, const std::string& ip);
  // Writes the pin store now when a change waits for its batched save.
  Error flushPins() EXCLUDES(trust_.mu);
  // How many times the pin store was written (for tests).
  uint64_t pinStoreWrites() const { return trust_.writes.load(); }

  // Handshakes (both sides) on a connection's transport.
  Result<std::pair<CompatibilityProfile, PeerIdentity>> handshakeClientWithPeer(LineSessionTransport& tp);
  Result<std::pair<CompatibilityProfile, protocol::HelloRequest>> handshakeServer(LineSessionTransport& tp);
  Error handleResumeQueryMessage(LineSessionTransport& tp, const Message& msg, const RequestPeer& peer);
  ResumeAck negotiateResume(const ResumeQuery& q, const RequestPeer& peer);

  // Chunk size and resume threshold of `profile`.
  std::pair<int64_t, int64_t> transferProfileSettings(std::string_view profile) const;
  // Streams one "file" plan from its entry's offset to exactly its size
  // (a file that shrank fails; bytes past the size are never sent). Adds
  // every byte written to *sent.
  Error sendFileChunks(const Context& ctx, Conn& conn, LineSessionTransport& tp, SessionControl* control,
                       int64_t* sent, const FileSendContext& fc);
  // {retry, class} under the engine's (conservative) retry policy.
  std::pair<bool, std::string> shouldRetry(const Error& err, bool allow) const {
    return shouldRetryError(err, allow);
  }
  // Retries of a streamed send's segment or file in a row; a batch send
  // retries its request once.
  static constexpr int kMaxRetries = 3;

 private:
  Engine(logger::Logger log, int port, Knobs knobs);
  // Refuses new connection and probe tasks, waits up to `bound` for the
  // running ones; true when none runs.
  bool closeAndWaitTasks(std::chrono::steady_clock::duration bound);
  template <class F>
  struct HookCell {
    mutable common::Mutex mu;
    std::shared_ptr<const F> fn GUARDED_BY(mu);
    void Set(F f) {
      common::MutexLock l(mu);
      fn = f ? std::make_shared<const F>(std::move(f)) : nullptr;
    }
    std::shared_ptr<const F> Get() const {
      common::MutexLock l(mu);
      return fn;
    }
  };

  // TLS internals (tls.cpp).
  Error prepareServerTLSConfig() EXCLUDES(trust_.tlsMu);
  Error loadOrCreateTLSCert(X509** cert, EVP_PKEY** key);
  void loadTrustStore();
  Error saveTrustStoreLocked() REQUIRES(trust_.mu);
  // A pin changed: the store is written by the batched saver (trust_.mu
  // held).
  void pinsChangedLocked() REQUIRES(trust_.mu);
  void runPinSaver() EXCLUDES(trust_.mu);
  Error flushPinsLocked() REQUIRES(trust_.mu);
  // `pin`, when given, gets what the pin check of the server's certificate
  // found.
  Result<std::unique_ptr<Conn>> dialTLS(const Context& ctx, const std::string& addr, DialPin* pin = nullptr);
  Result<std::unique_ptr<Conn>> dialPlain(const Context& ctx, const std::string& addr);
  // Plain or TLS as the knobs say (with the plain-to-TLS fallback), then
  // the dialer's handshake; `pin` gets the TLS pin check's finding.
  Result<PeerConnection> dialAndHandshake(const Context& ctx, const std::string& addr, DialPin* pin);
  // After the handshake: the expected-identity checks, the first-use pin,
  // and whether the identity is certified and proven.
  Error settleDialIdentity(const DialPin& pin, PeerConnection& pc, const DialOptions& opts);
  void notifyPeerDiscovered(const std::string& addr, const PeerIdentity& id);
  Result<common::net::Socket> listen();
  // Listener internals (listener.cpp).
  // `slot` is the connection's entry in admission_.conns.
  void handleConn(common::net::Native fd, const Context& ctx, uint64_t slot);
  // The peer that sent a task id's data here (remembered by receive
  // exchanges, at most kMaxTaskOwners, oldest forgotten first).
  void rememberTaskOwner(const std::string& task_id, const ConnPeer& owner);
  std::optional<ConnPeer> taskOwner(const std::string& task_id) const;
  // One incoming send: its manifest segments, their files and the end.
  struct ReceiveExchange;
  Error handleFileTransferExchange(LineSessionTransport& tp, Message first, const protocol::HelloRequest& hello,
                                   const ConnPeer& peer);
  // Its steps; a value ends the exchange with that error.
  std::optional<Error> acceptSegment(ReceiveExchange& x, SendRequest& req, bool first_segment);
  std::optional<Error> receiveSegmentFiles(ReceiveExchange& x, const SendRequest& req);
  void pipeFile(ReceiveExchange& x, ChunkedFileReader& reader, size_t index, const std::string& name, Event started,
                Event done);
  std::optional<Error> nextSegment(ReceiveExchange& x, SendRequest& req);
  // Side-request internals (control.cpp).
  Error handleControlMessage(LineSessionTransport& tp, const Message& msg, const ConnPeer& from);
  // A text from `from`; past the per-peer rate (textLimiter_) it is
  // refused, so one peer cannot fill the daemon's event queues with texts.
  void handleTextMessage(LineSessionTransport& tp, const Message& msg, const ConnPeer& from);
  Error handleCleanupRequestMessage(LineSessionTransport& tp, const Message& msg, const ConnPeer& from);
  Result<Message> sideRequest(const Context& ctx, const std::string& addr, std::string_view type,
                              const common::Json& payload, const DialOptions& opts = {});
  void setListenerStatus(bool listening, std::string err, bool addr_in_use = false);
  // Send internals (send.cpp; the session's state in sendsession.h).
  struct SendSession;
  struct SendSessionGuard;
  std::string settleSessionID(const std::string& session_id);
  Error takeSessionSlot(const Context& ctx);
  void releaseSessionSlot();
  Error sendBatch(const Context& ctx, const std::string& session_id, const std::string& addr,
                  const SendOptions& opts);
  Error sendStream(const Context& ctx, const std::string& session_id, const std::string& addr,
                   const SendOptions& opts);
  Error connectSession(SendSession& s);
  void resumeStep(SendSession& s, std::vector<SendPlan>& plans, bool streamed);
  Error negotiateSegment(SendSession& s, const std::vector<FileMetadata>& files);
  Error sendSegment(SendSession& s, std::vector<SendPlan> plans);
  // "session_started" with the total, then the first "session_progress".
  void publishSessionStarted(const SendSession& s);
  // One "file" plan: heeds a receiver that gave up on an earlier file, then
  // "file_started" (above `tiny` bytes), the chunks and, on a failure, the
  // receiver's last word (`cancelled` gets the entry it named);
  // "file_completed" on success.
  Error sendPlanFile(SendSession& s, const SendPlan& p, int64_t tiny, std::string* cancelled, bool last = true);
  // "file_failed" of plans[upto], or of the earlier entry the receiver
  // named in `cancelled`.
  void publishFileFailed(const SendSession& s, const std::vector<SendPlan>& plans, size_t upto,
                         const std::string& cancelled, const Error& err);
  // The session's ending (finish.cpp).
  // transfer_complete, then the receiver's acknowledgement;
  // "session_completed", or "session_failed" with the error.
  Error finishSession(SendSession& s);
  // Publishes "session_failed" with the error (and the session's total and
  // sent bytes when asked) and returns the error.
  Error failSendSession(const SendSession& s, const Error& e, bool with_total, bool with_sent);
  // What the receiver said last (sendsession.h).
  struct Verdict;
  Verdict peerVerdict(SendSession& s, const Error& cause);
  static Verdict lostFileVerdict(const Message& m);
  // A file the receiver gave up on after its final byte.
  void publishLostFile(const SendSession& s, const std::string& name, const Error& why);

  common::Mutex shutdownMu_;
  std::optional<bool> shutdown_ GUARDED_BY(shutdownMu_);  // the first Shutdown's answer

  logger::Logger log_;
  int port_;
  Knobs knobs_;
  // Connection buffers, read from the environment once.
  const size_t readBuffer_ = static_cast<size_t>(TransportReadBuffer());
  const size_t writeBuffer_ = static_cast<size_t>(TransportWriteBuffer());
  std::string deviceId_, platform_;
  mutable common::Mutex nameMu_;
  std::string deviceName_ GUARDED_BY(nameMu_);
  std::atomic<bool> fileHash_{false};

  // Writer threads for received files, shared by every exchange
  // (FileWriter, filewriter.h).
  std::shared_ptr<std::atomic<int>> writerSlots_ = std::make_shared<std::atomic<int>>(kMaxFileWriters);
  mutable common::Mutex sinkMu_;
  std::shared_ptr<ReceiveSink> sink_ GUARDED_BY(sinkMu_);
  HookCell<ReceiveRequestHandler> receiveRequestHandler_;
  HookCell<ReceiveTextHandler> receiveTextHandler_;
  // Received texts per peer address, costed by their bytes: 2 MiB at once
  // (two of the largest), 512 KiB a second after that; a person pastes far
  // less.
  common::KeyedRateLimiter textLimiter_{512.0 * 1024, 2.0 * 1024 * 1024 + 64 * 1024, 4096};
  HookCell<SessionControlHandler> sessionControlHandler_;
  HookCell<PeerDiscoveredHandler> peerDiscovered_;
  HookCell<PeerProvenHandler> peerProven_;

  // Events: the subscribers of the bus and the progress throttle.
  struct Events {
    mutable common::SharedMutex mu;  // publishers share it, (un)subscribing takes it alone
    std::map<uint64_t, std::shared_ptr<EventQueue>> subscribers GUARDED_BY(mu);
    uint64_t lastId GUARDED_BY(mu) = 0;
    // When each session, and each file of a session ("<session>|<path>"),
    // last published progress.
    common::Mutex progressMu;
    std::map<std::string, common::Clock::time_point> lastSession GUARDED_BY(progressMu);
    std::map<std::string, common::Clock::time_point> lastFile GUARDED_BY(progressMu);
  } events_;

  // Session controls: the running sessions' controls, the task id each
  // session carries, and the peer that sent each task's data.
  struct Sessions {
    mutable common::Mutex mu;
    std::map<std::string, std::shared_ptr<SessionControl>> controls GUARDED_BY(mu);
    mutable common::SharedMutex taskIdMu;
    std::map<std::string, std::string> taskIds GUARDED_BY(taskIdMu);
    mutable common::Mutex ownerMu;
    std::map<std::string, std::pair<uint64_t, ConnPeer>> taskOwners GUARDED_BY(ownerMu);  // id -> (age, owner)
    uint64_t ownerAge GUARDED_BY(ownerMu) = 0;
  } sessions_;
  static constexpr size_t kMaxTaskOwners = 4096;
  std::atomic<uint64_t> txCounter_{0};

  // Trust: the TLS contexts (made once, when first needed) and the pin
  // store with its batched save.
  std::string certPath_, keyPath_, trustPath_;
  struct Trust {
    mutable common::Mutex tlsMu;
    SSL_CTX* serverCtx GUARDED_BY(tlsMu) = nullptr;
    SSL_CTX* clientCtx GUARDED_BY(tlsMu) = nullptr;
    bool clientHasCert GUARDED_BY(tlsMu) = false;  // clientCtx presents the own certificate
    std::string selfFingerprint GUARDED_BY(tlsMu);
    // Held across the write of trusted_peers.json.
    mutable common::Mutex mu;
    std::map<std::string, std::string> pins GUARDED_BY(mu);
    common::CondVar saveCv;  // the saver's wait ends early at shut-down
    bool dirty GUARDED_BY(mu) = false, saveQueued GUARDED_BY(mu) = false, saverClosed GUARDED_BY(mu) = false;
    std::atomic<uint64_t> writes{0};
    common::TaskGroup saver;
  } trust_;

  // Admission: connections per source group and in total, TLS handshakes
  // per source group (key exchanges cost the listener far more than the
  // dialer), and the send session slots.
  struct Admission {
    // The table admits at most kMaxConnections; the tasks of connections it
    // closed to make room may still be ending, hence the margin of the task
    // group (connTasks_).
    ConnTable conns{ConnTable::Limits{kMaxConnections, kMaxConnectionsPerSource, kReservedConnections}};
    common::KeyedRateLimiter handshakes{kTLSHandshakesPerSecond, kTLSHandshakeBurst, 4096};
    std::atomic<uint64_t> refusedFromSource{0}, evictedForNew{0}, refusedHandshakes{0};
    common::Mutex slotMu;
    common::CondVar slotCv;  // a slot was given back, or a waiter's context ended
    int64_t slotsUsed GUARDED_BY(slotMu) = 0;
  } admission_;

  // The listener.
  mutable common::SharedMutex listenerMu_;
  bool listening_ GUARDED_BY(listenerMu_) = false;
  std::string listenError_ GUARDED_BY(listenerMu_);
  bool listenAddrInUse_ GUARDED_BY(listenerMu_) = false;
  std::atomic<bool> bindAddrInUse_{false};  // set by listen()
  std::atomic<int> boundPort_{0};
  // The port OpenListener opened, until Listen takes it; two opens wait
  // for each other.
  common::Mutex openMu_;
  std::optional<common::net::Socket> opened_ GUARDED_BY(openMu_);
  common::TaskGroup connTasks_{kMaxConnections + 64};
  // Connects that a probe left behind when its time limit passed first.
  common::TaskGroup probeTasks_;
};

}  // namespace drovel::transfer
