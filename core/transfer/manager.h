// The transfer Manager: the one object through which the daemon uses the
// transfer engine. It holds the daemon's identity as peers see it, the
// knobs, TLS material and certificate pins, the hooks through which incoming
// requests are decided, the session controls and task ids, the listener and
// its status, the progress throttle and the event bus.
//
// Threads: every public method is safe to call from any task. Hooks are
// called on the task that serves a connection (the peer-discovered hook on
// the dialing task) with no engine lock held. Publishing an event never
// blocks. A connection made by connectTransportWithPeer belongs to its
// caller.
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/queue.h"
#include "common/tasks.h"
#include "logger/logger.h"
#include "protocol/conn.h"
#include "protocol/message.h"
#include "protocol/transport.h"
#include "transfer/knobs.h"
#include "transfer/plan.h"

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

// The dialer's feature list of "hello", in order.
std::vector<std::string> HelloFeatures(bool hash_enabled, bool tls_enabled);

// A peer's identity as its "hello_ack" gave it, blanks trimmed.
struct PeerIdentity {
  std::string DeviceID, DeviceName, Platform;
};

// Event types.
namespace events {
inline constexpr const char* kSessionStarted = "session_started";
inline constexpr const char* kSessionProgress = "session_progress";
inline constexpr const char* kSessionAwaitingConfirm = "session_awaiting_confirm";
inline constexpr const char* kSessionFinalizing = "session_finalizing";
inline constexpr const char* kSessionHashing = "session_hashing";
inline constexpr const char* kSessionWaitingAck = "session_waiting_ack";
inline constexpr const char* kSessionCompleted = "session_completed";
inline constexpr const char* kSessionFailed = "session_failed";
inline constexpr const char* kFileStarted = "file_started";
inline constexpr const char* kFileProgress = "file_progress";
inline constexpr const char* kFileCompleted = "file_completed";
inline constexpr const char* kFileFailed = "file_failed";
inline constexpr const char* kRetry = "retry";
inline constexpr const char* kSessionScanning = "session_scanning";
inline constexpr const char* kSessionScanComplete = "session_scan_complete";
inline constexpr const char* kTextReceived = "text_received";
inline constexpr const char* kExtractProgress = "extract_progress";
}  // namespace events

// One transfer event; ToJson writes the keys in their declared order.
struct Event {
  std::string type, direction, sessionId, filePath, finalPath, peerIp, peerDeviceId, peerDeviceName,
      intent;
  int64_t sentBytes = 0, totalBytes = 0;
  int64_t fileCount = 0, dirCount = 0, attempt = 0;
  std::string message;
  int64_t occurredAt = 0;
  common::Json ToJson() const;
};

using EventQueue = common::BoundedQueue<Event>;

struct Subscription {
  uint64_t id = 0;
  std::shared_ptr<EventQueue> events;  // ends (closed) after unsubscribe
  std::function<void()> unsubscribe;   // idempotent
};

// Hooks (see the setters).
using ResumeNegotiator = std::function<ResumeAck(const ResumeQuery&)>;
using ReceiveRequestHandler = std::function<SendResponse(const SendRequest&, const std::function<void()>& pending)>;
using ReceiveValidator = std::function<Error(const FileMetadata&)>;
using ReceiveManifestHandler = std::function<Error(const SendRequest&)>;
using ReceiveTextHandler = std::function<Error(const std::string&)>;
using CleanupHandler = std::function<Error(const std::string& task_id)>;
using PeerDiscoveredHandler = std::function<void(const std::string& addr, const PeerIdentity&)>;
// Told the session id when an incoming exchange ends, however it ends (on
// the task that served it); unlike events, this call is never dropped.
using ReceiveSessionEndHandler = std::function<void(const std::string& session_id)>;

// A reader of one received file's bytes.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to `n` bytes; 0 with no error at the end of data.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};
// The per-file receive callback given to Listen: returns the final path.
using FileReceiveCallback =
    std::function<Result<std::string>(const std::string& session_id, const FileMetadata&, ByteReader&)>;

struct ListenerStatus {
  bool Listening = false;
  std::string LastError;
  // The last start failed because the port is taken (EADDRINUSE or
  // WSAEADDRINUSE), told by the error code, not by its text. Not serialised.
  bool AddressInUse = false;
  common::Json ToJson() const;
};

// Pause/cancel flags of one running session.
class SessionControl {
 public:
  void Pause();
  void Resume();
  void Cancel(std::string_view reason);
  // Returns at once while running; polls every 50 ms while paused; fails
  // with the cancel reason ("session cancelled" when blank) once cancelled,
  // or with ctx's error when ctx ends during a pause.
  Error Wait(const Context& ctx);

 private:
  std::mutex mu_;
  bool paused_ = false, cancelled_ = false;
  std::string reason_;
};

// A dialed, handshaken connection.
struct PeerConnection {
  std::unique_ptr<Conn> conn;
  std::unique_ptr<LineSessionTransport> transport;
  CompatibilityProfile profile;
  PeerIdentity peer;
};

// The receiving side of a streamed send's item queue; the caller closes it
// when no more items will come.
using SendItemQueue = common::BoundedQueue<SendItem>;
// The session's current total bytes (a streamed send asks it for every
// event that reports the total). May be absent (counts as 0).
using TotalBytesFunc = std::function<int64_t()>;

// What the sender needs to stream one file (see Manager::sendFileChunks).
struct FileSendContext {
  std::string sessionID;
  const sendPlan* plan = nullptr;
  TotalBytesFunc total;
  ProgressCallback progress;
  std::string profile;
};

// How long the dialer waits for "send_response": above the receiver's 60 s
// confirmation wait. Each "send_request_pending" starts the wait anew.
inline constexpr std::chrono::seconds kSendResponseWait{120};
// How long the dialer waits for the final "control_ack": the receiver
// answers only after its last file is verified and moved into place.
inline constexpr std::chrono::minutes kFinalAckWait{10};
// At most this many accepted connections are served at once; more are
// closed right after accept.
inline constexpr size_t kMaxConnections = 256;

class Manager {
 public:
  // Builds the manager: resolves tls_cert.pem, tls_key.pem and
  // trusted_peers.json in the application-data folder (moving legacy files
  // in), reads the construction knobs, loads the pin store. Starts nothing.
  // `knobs` nullopt reads the environment.
  static std::unique_ptr<Manager> NewManager(std::optional<logger::Logger> log, int port,
                                             std::optional<Knobs> knobs = std::nullopt);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Identity (texts trimmed).
  void SetSelfIdentity(std::string_view device_id, std::string_view device_name, std::string_view platform);
  void SetSelfDeviceName(std::string_view name);
  std::string SelfDeviceName() const;
  std::string SelfDeviceID() const { return device_id_; }
  void SetFileHashEnabled(bool on) { file_hash_.store(on); }
  bool FileHashEnabled() const { return file_hash_.load(); }
  const Knobs& knobs() const { return knobs_; }
  int port() const { return port_; }

  // Hook setters: each replaces the hook atomically; nullptr removes it.
  void SetResumeNegotiator(ResumeNegotiator h);
  void SetReceiveRequestHandler(ReceiveRequestHandler h);
  void SetReceiveValidator(ReceiveValidator h);
  void SetReceiveManifestHandler(ReceiveManifestHandler h);
  void SetReceiveTextHandler(ReceiveTextHandler h);
  void SetCleanupHandler(CleanupHandler h);
  void SetPeerDiscoveredHandler(PeerDiscoveredHandler h);
  void SetReceiveSessionEndHandler(ReceiveSessionEndHandler h);

  // Event bus. capacity <= 0 means 64.
  Subscription SubscribeEvents(int capacity);
  // Stamps "occurredAt" and offers the event to every subscriber without
  // waiting; a full queue drops it for that subscriber alone.
  void EmitEvent(Event e) { publish(std::move(e)); }
  void publish(Event e);

  // Progress throttle.
  bool shouldPublishSessionProgress(const std::string& session_id, bool force);
  bool shouldPublishFileProgress(const std::string& session_id, const std::string& file_path, bool force);
  bool shouldPublishFileLifecycle(int64_t size, std::string_view profile) const;
  void clearProgressTracking(const std::string& session_id);
  void refreshReadDeadline(Conn& c) const;
  void refreshWriteDeadline(Conn& c) const;

  // Session controls and task ids.
  std::shared_ptr<SessionControl> registerSessionControl(const std::string& session_id);
  void unregisterSessionControl(const std::string& session_id);
  // Unregisters only while `control` is still the one registered (a newer
  // exchange of the same session keeps its own).
  void unregisterSessionControlIf(const std::string& session_id, const std::shared_ptr<SessionControl>& control);
  std::shared_ptr<SessionControl> lookupSessionControl(const std::string& session_id) const;
  Error PauseSession(const std::string& session_id);
  Error ResumeSession(const std::string& session_id);
  Error CancelSession(const std::string& session_id, std::string_view reason);
  void SetSessionTaskID(std::string_view session_id, std::string_view task_id);
  void ClearSessionTaskID(std::string_view session_id);
  std::string TaskIDForSession(std::string_view session_id) const;

  // Side requests: each opens a new connection, shakes hands, sends one
  // request and reads one reply (at most the idle time-out).
  Error SendSessionControl(const Context& ctx, const std::string& addr, const std::string& session_id,
                           std::string_view type, const std::string& reason);
  Error SendText(const Context& ctx, const std::string& addr, const std::string& session_id,
                 const std::string& text);
  Error SendCleanupRequest(const Context& ctx, const std::string& addr, const std::string& task_id);

  // TLS, pins and dialing.
  std::string SelfFingerprint() const;
  Error ResetTrustedPeer(std::string_view device_id);
  // A full connect with a time limit (< 1 ns means 4 s).
  Result<PeerIdentity> ProbeTCPHealth(const Context& ctx, const std::string& addr,
                                      std::chrono::nanoseconds limit);
  Result<PeerConnection> connectTransportWithPeer(const Context& ctx, const std::string& addr);
  // The pin check of a peer's leaf certificate (DER) dialed at `host`.
  Error verifyPeerFingerprint(const std::string& host, X509* leaf);
  std::map<std::string, std::string> TrustedPeers() const;
  const std::string& CertPath() const { return cert_path_; }
  const std::string& KeyPath() const { return key_path_; }
  const std::string& TrustStorePath() const { return trust_path_; }

  // Handshakes (both sides) on a connection's transport.
  Result<std::pair<CompatibilityProfile, PeerIdentity>> handshakeClientWithPeer(LineSessionTransport& tp);
  Result<std::pair<CompatibilityProfile, protocol::HelloRequest>> handshakeServer(LineSessionTransport& tp);
  Error handleResumeQueryMessage(LineSessionTransport& tp, const Message& msg);
  ResumeAck negotiateResume(const ResumeQuery& q);

  // Listener: opens the transfer port (IPv6 with IPv4 mapped, or IPv4
  // alone), accepts until ctx ends or accept fails, serving each connection
  // on its own task (at most kMaxConnections at once). Blocks; returns the
  // error that ended it. `on_file` is the per-file receive callback.
  Error Listen(const Context& ctx, FileReceiveCallback on_file);
  ListenerStatus GetListenerStatus() const;
  // The port the listener is bound to (0 before Listen opened it).
  int BoundPort() const { return bound_port_.load(); }
  // Waits up to `timeout` for the connection tasks after Listen returned.
  bool WaitConnections(std::chrono::steady_clock::duration timeout) { return conn_tasks_.Wait(timeout); }

  // Sends. Each runs entirely on the caller's task, publishes the sending
  // side's events ("direction" "send") in order, and returns nothing on
  // success. A send first takes one of DROVEL_SESSION_CONCURRENCY session
  // slots (waiting while all are taken, or failing with ctx's error when
  // ctx ends first). A blank session id becomes "tx-<n>" from a counter of
  // this manager. `addr` is "host:port". `progress` may be empty and runs on
  // the caller's task after every chunk. Ending `ctx` aborts the send at
  // once (its error is, or wraps, ctx.Err()); pause/resume/cancel go
  // through the session control registered under the session id.
  //
  // Batch: one manifest of all `items`.
  Error SendFiles(const Context& ctx, const std::string& addr, const std::vector<SendItem>& items,
                  ProgressCallback progress);
  Error SendFilesWithSession(const Context& ctx, const std::string& session_id, const std::string& addr,
                             const std::vector<SendItem>& items, ProgressCallback progress);
  Error SendFilesWithSessionProfile(const Context& ctx, const std::string& session_id, const std::string& addr,
                                    const std::vector<SendItem>& items, const std::string& profile,
                                    ProgressCallback progress);
  // `start_offset`: bytes the caller counts as already delivered; every
  // session-level "sentBytes" includes it.
  Error SendFilesWithSessionProfileFromOffset(const Context& ctx, const std::string& session_id,
                                              const std::string& addr, const std::vector<SendItem>& items,
                                              const std::string& profile, int64_t start_offset,
                                              ProgressCallback progress);
  // Streamed: items are read from `items` (which must outlive the call)
  // until it is closed and sent in manifest segments ("stable": 128 entries
  // first, then DROVEL_MANIFEST_SEGMENT_SIZE, 1024; "fast": 2048).
  Error SendFilesStreamWithSession(const Context& ctx, const std::string& session_id, const std::string& addr,
                                   SendItemQueue& items, TotalBytesFunc total, ProgressCallback progress);
  Error SendFilesStreamWithSessionProfile(const Context& ctx, const std::string& session_id,
                                          const std::string& addr, SendItemQueue& items, TotalBytesFunc total,
                                          const std::string& profile, ProgressCallback progress);
  Error SendFilesStreamWithSessionProfileFromOffset(const Context& ctx, const std::string& session_id,
                                                    const std::string& addr, SendItemQueue& items,
                                                    TotalBytesFunc total, const std::string& profile,
                                                    int64_t start_offset, ProgressCallback progress);

  // Chunk size and resume threshold of `profile`.
  std::pair<int64_t, int64_t> transferProfileSettings(std::string_view profile) const;
  // Streams one "file" plan from its entry's offset to exactly its size
  // (a file that shrank fails; bytes past the size are never sent). Adds
  // every byte written to *sent.
  Error sendFileChunks(const Context& ctx, Conn& conn, LineSessionTransport& tp, SessionControl* control,
                       int64_t* sent, const FileSendContext& fc);
  // {retry, class} under the manager's (conservative) retry policy.
  std::pair<bool, std::string> shouldRetry(const Error& err, bool allow) const {
    return shouldRetryError(err, allow);
  }
  // Retries of a streamed send's segment or file in a row; a batch send
  // retries its request once.
  static constexpr int kMaxRetries = 3;

  const logger::Logger& log() const { return log_; }

 private:
  Manager(logger::Logger log, int port, Knobs knobs);
  template <class F>
  struct HookCell {
    mutable std::mutex mu;
    std::shared_ptr<const F> fn;
    void Set(F f) {
      std::lock_guard l(mu);
      fn = f ? std::make_shared<const F>(std::move(f)) : nullptr;
    }
    std::shared_ptr<const F> Get() const {
      std::lock_guard l(mu);
      return fn;
    }
  };

  // TLS internals (tls.cpp).
  Error prepareServerTLSConfig();
  Error loadOrCreateTLSCert(X509** cert, EVP_PKEY** key);
  void loadTrustStore();
  Error saveTrustStoreLocked();
  Result<std::unique_ptr<Conn>> dialTLS(const Context& ctx, const std::string& addr);
  Result<std::unique_ptr<Conn>> dialPlain(const Context& ctx, const std::string& addr);
  void notifyPeerDiscovered(const std::string& addr, const PeerIdentity& id);
  Result<int> listen();
  // Listener internals (listener.cpp).
  void handleConn(int fd, const Context& ctx, const FileReceiveCallback& on_file);
  Error handleFileTransferExchange(LineSessionTransport& tp, const Message& first,
                                   const protocol::HelloRequest& hello, const FileReceiveCallback& on_file);
  // Side-request internals (control.cpp).
  Error handleControlMessage(LineSessionTransport& tp, const Message& msg);
  void handleTextMessage(LineSessionTransport& tp, const Message& msg);
  Error handleCleanupRequestMessage(LineSessionTransport& tp, const Message& msg);
  Result<Message> sideRequest(const Context& ctx, const std::string& addr, std::string_view type,
                              const common::Json& payload);
  void setListenerStatus(bool listening, std::string err, bool addr_in_use = false);
  // Send internals (send.cpp).
  struct SendSession;
  struct SendSessionGuard;
  std::string settleSessionID(const std::string& session_id);
  Error takeSessionSlot(const Context& ctx);
  void releaseSessionSlot();
  Error sendFilesWithSessionID(const Context& ctx, const std::string& session_id, const std::string& addr,
                               const std::vector<SendItem>& items, const std::string& profile,
                               int64_t start_offset, const ProgressCallback& progress);
  Error sendFilesStreamWithSessionID(const Context& ctx, const std::string& session_id, const std::string& addr,
                                     SendItemQueue& items, const TotalBytesFunc& total,
                                     const std::string& profile, int64_t start_offset,
                                     const ProgressCallback& progress);
  Error connectSession(SendSession& s);
  void resumeStep(SendSession& s, std::vector<sendPlan>& plans, bool streamed);
  Error negotiateSegment(SendSession& s, const std::vector<FileMetadata>& files);
  Error finishSession(SendSession& s);
  // Publishes "session_failed" with the error (and the session's total and
  // sent bytes when asked) and returns the error.
  Error failSendSession(const SendSession& s, const Error& e, bool with_total, bool with_sent);
  Error sendSegment(SendSession& s, std::vector<SendItem>& pending);
  Error peerVerdict(SendSession& s, const Error& cause, std::string* failed_name);

  logger::Logger log_;
  int port_;
  Knobs knobs_;
  std::string device_id_, platform_;
  mutable std::mutex name_mu_;
  std::string device_name_;
  std::atomic<bool> file_hash_{false};

  HookCell<ResumeNegotiator> resume_negotiator_;
  HookCell<ReceiveRequestHandler> receive_request_handler_;
  HookCell<ReceiveValidator> receive_validator_;
  HookCell<ReceiveManifestHandler> receive_manifest_handler_;
  HookCell<ReceiveTextHandler> receive_text_handler_;
  HookCell<CleanupHandler> cleanup_handler_;
  HookCell<ReceiveSessionEndHandler> receive_session_end_handler_;
  std::shared_mutex peer_discovered_mu_;
  PeerDiscoveredHandler peer_discovered_;

  std::shared_mutex event_mu_;
  std::map<uint64_t, std::shared_ptr<EventQueue>> subscribers_;
  uint64_t last_sub_ = 0;

  std::mutex progress_mu_;
  std::map<std::string, common::Clock::time_point> last_session_progress_, last_file_progress_;

  mutable std::mutex control_mu_;
  std::map<std::string, std::shared_ptr<SessionControl>> controls_;
  mutable std::shared_mutex task_id_mu_;
  std::map<std::string, std::string> task_ids_;

  std::string cert_path_, key_path_, trust_path_;
  mutable std::mutex tls_mu_;
  SSL_CTX* server_ctx_ = nullptr;
  SSL_CTX* client_ctx_ = nullptr;
  std::string self_fingerprint_;
  mutable std::mutex trust_mu_;
  std::map<std::string, std::string> pins_;

  mutable std::shared_mutex listener_mu_;
  bool listening_ = false;
  std::string listen_error_;
  bool listen_addr_in_use_ = false;
  std::atomic<bool> bind_addr_in_use_{false};  // set by listen()
  std::atomic<int> bound_port_{0};
  common::TaskGroup conn_tasks_{kMaxConnections};
  std::atomic<uint64_t> tx_counter_{0};
  std::mutex slot_mu_;
  std::condition_variable slot_cv_;
  int64_t slots_used_ = 0;
  // Connects that a probe left behind when its time limit passed first.
  common::TaskGroup probe_tasks_;
};

// Helpers shared by the engine's files, exposed for tests.
std::string fingerprintDER(std::string_view der);
std::string trustStoreKey(std::string_view common_name, std::string_view host);
// The PEM pair of a new RSA-2048 self-signed certificate for `device_id`.
Result<std::pair<std::string, std::string>> generateSelfSignedCertPEM(std::string_view device_id);
// The dialer's and listener's exchanges that need no Manager state.
Result<CompatibilityProfile> negotiateVersionClient(LineSessionTransport& tp, std::chrono::seconds idle);
Result<CompatibilityProfile> negotiateVersionServer(LineSessionTransport& tp);
Result<int64_t> negotiateResumeClient(LineSessionTransport& tp, std::chrono::seconds idle, const std::string& name,
                                      const std::string& relative_path, int64_t size, const std::string& sha256);
Error writeSendRequest(LineSessionTransport& tp, const std::string& session_id, const std::string& task_id,
                       const std::vector<FileMetadata>& files, const std::string& device_id,
                       const std::string& device_name, const std::string& platform);
// Writes the request and reads until the answer; each read waits at most
// kSendResponseWait (and ends with the connection's bound context).
Error negotiateSendRequest(LineSessionTransport& tp, const std::function<void()>& pending,
                           const std::string& session_id, const std::string& task_id,
                           const std::vector<FileMetadata>& files, const std::string& device_id,
                           const std::string& device_name, const std::string& platform);
// readFinalControlAck under a read deadline of kFinalAckWait.
Error awaitFinalControlAck(LineSessionTransport& tp);
Result<SendRequest> decodeSendRequestMessage(const Message& msg);
Error writeSendResponse(LineSessionTransport& tp, bool accepted, const std::string& reason);
Error writeSendRequestPending(LineSessionTransport& tp);
Result<ResumeQuery> decodeResumeQueryMessage(const Message& msg);
Error writeResumeAck(LineSessionTransport& tp, const ResumeAck& ack);

}  // namespace drovel::transfer
