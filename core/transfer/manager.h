// The transfer Manager: the contract through which the daemon uses the
// transfer engine, peer to peer over TCP or TLS on one port.
//
// What a caller may do with it: set the identity that peers see, install
// the receive sink that stores incoming files (sink.h) and the hooks that
// decide incoming requests, listen on the transfer port,
// send files (one call, SendOptions), control running sessions (pause,
// resume, cancel, locally or at the peer), send texts and clean-up
// requests, manage certificate pins and follow the event bus (events.h).
//
// Threads: every method is safe to call from any task at the same time.
// Hooks are called on the task that serves a connection (the
// peer-discovered hook on the dialing task) with no engine lock held; a
// hook must not block for long except the receive-request hook, whose
// waiting the sender allows for. Publishing an event never blocks.
//
// Errors: every failure is a common::Error whose text is the engine's own
// ("send request rejected: <reason>", "session control not found: <id>",
// ...), with a category that says whether a retry may help; no method
// throws.
//
// Lifetime: the engine's state is shared with its tasks (connection tasks,
// probes, subscriptions), so a task that outlives Shutdown's bounded wait
// keeps what it uses alive; letting go of the Manager never frees memory under
// a running task. Hooks are called until Shutdown; a hook must therefore
// not hold its owner by a plain pointer when the owner may go first (hold a
// weak reference instead).
#pragma once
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
#include "logger/logger.h"
#include "protocol/message.h"
#include "transfer/events.h"
#include "transfer/items.h"
#include "transfer/knobs.h"
#include "transfer/sink.h"

namespace drovel::transfer {

using common::Context;
using common::Error;
using common::Result;
using protocol::FileMetadata;
using protocol::ResumeAck;
using protocol::ResumeQuery;
using protocol::SendRequest;
using protocol::SendResponse;

// A peer's identity as its "hello_ack" gave it, blanks trimmed.
struct PeerIdentity {
  std::string deviceId, deviceName, platform;
  // Whether the identity counts: the connection was TLS, the certificate's
  // common name is deviceId and its fingerprint is the pin of
  // "device:<deviceId>" (stored before, or pinned by this very dial). A
  // claim without that (plain, another common name, a certificate a probe
  // saw for the first time) says only what any host could say.
  bool certified = false;
};

// Hooks (see the setters).
// Decides the first segment of an incoming send; may call `pending` (at
// most once counts) to tell the sender that its user is asked, then wait.
using ReceiveRequestHandler = std::function<SendResponse(const SendRequest&, const std::function<void()>& pending)>;
// Takes a received text; an error is sent back to the peer.
using ReceiveTextHandler = std::function<Error(const std::string&)>;
// Told every peer this engine completed a handshake with, at `addr`
// (PeerIdentity::certified tells whether the identity counts).
using PeerDiscoveredHandler = std::function<void(const std::string& addr, const PeerIdentity&)>;
// Told (device id, peer IP) each time a TLS handshake with a peer at that
// IP proved the device id: the peer's certificate has that id as its common
// name, its fingerprint matched a pin stored before the handshake, and the
// hello (or hello_ack) claimed the same id. Called on the listener's
// connection task after a client-certificate handshake, and on the dialing
// task after a pinned server certificate; a first-use pin proves nothing.
// Discovery uses it to learn that an address really belongs to a device.
using PeerProvenHandler = std::function<void(const std::string& device_id, const std::string& ip)>;
// Told each pause, resume or cancel that a session's own peer asked for and
// that was applied here (`type` is the request's message type:
// "transfer_pause", "transfer_resume" or "transfer_cancel"); called on the
// listener's connection task after the session's control changed and
// before the peer gets its answer.
using SessionControlHandler = std::function<void(const std::string& session_id, std::string_view type)>;

// A receive exchange running here, as one moment shows it.
struct ReceivingSession {
  std::string sessionId;
  RequestPeer peer;  // the sender, as its connection showed it
  bool paused = false, cancelled = false;
};

struct ListenerStatus {
  bool listening = false;
  std::string lastError;
  // The last start failed because the port is taken (EADDRINUSE or
  // WSAEADDRINUSE), told by the error code, not by its text. Not serialised.
  bool addressInUse = false;
  common::Json ToJson() const;
};

// At most this many accepted connections are served at once, and at most
// kMaxConnectionsPerSource from one source group (an IPv4 address, an IPv6
// /64); a connection from a group that holds its share is closed right
// after accept. Connections that carry no session and whose peer no pinned
// certificate proved may hold all slots but kReservedConnections; when a
// newcomer finds no room, the one of them that has waited longest doing
// nothing is closed for it.
inline constexpr size_t kMaxConnections = 256;
inline constexpr size_t kMaxConnectionsPerSource = 16;
inline constexpr size_t kReservedConnections = 32;
// Outside a session, a connection whose peer is not proven waits at most
// kIdleWithoutSession for its next request, and is closed once it has gone
// kNoSessionLimit (since its handshake or its last session) without
// starting a session.
inline constexpr std::chrono::seconds kIdleWithoutSession{10};
inline constexpr std::chrono::seconds kNoSessionLimit{60};
// How long the destructor waits for the engine's tasks when Shutdown was
// not called before.
inline constexpr std::chrono::seconds kDefaultShutdownWait{5};

// One send (Manager::Send).
struct SendOptions {
  // A blank id becomes "tx-<n>" from a counter of this manager.
  std::string sessionId;
  // "stable" or "fast" (chunk sizes, flushing, resume thresholds).
  std::string profile = std::string(kProfileStable);
  // Bytes the caller counts as already delivered; every session-level
  // "sentBytes" includes them.
  int64_t startOffset = 0;
  // Runs on the caller's task after every chunk; may be empty.
  ProgressCallback progress;
  // What to send. Batch: `items`, in one manifest. Streamed (when `stream`
  // is set; `items` is then ignored): items are read from the queue until
  // its producer closes it and sent in manifest segments ("stable": 128
  // entries first, then DROVEL_MANIFEST_SEGMENT_SIZE, 1024; "fast": 2048).
  // The queue must outlive the call; `total` tells the session's current
  // total bytes (absent counts as 0).
  std::vector<SendItem> items;
  SendItemQueue* stream = nullptr;
  TotalBytesFunc total;
  // The device ids the caller knows at `addr` (the send's target). When
  // given, a peer that answers with another id, or over TLS with a
  // certificate whose common name is not the id it claims, fails the send
  // with "peer identity mismatch" before anything is offered or pinned.
  std::vector<std::string> expectDeviceIds;
};

// The contract; the engine (engine.h) implements it and NewManager makes
// one.
class Manager {
 public:
  // Builds the engine: resolves tls_cert.pem, tls_key.pem and
  // trusted_peers.json in the application-data folder (moving legacy files
  // in), reads the construction knobs, loads the pin store. Starts nothing.
  // `knobs` nullopt reads the environment; no logger means the default one.
  // The handle is the owner's share: when its last copy goes,
  // Shutdown(kDefaultShutdownWait) runs unless it ran before, and the
  // engine's memory is freed once its last task lets go too (see Lifetime
  // above).
  static std::shared_ptr<Manager> NewManager(std::optional<logger::Logger> log, int port,
                                             std::optional<Knobs> knobs = std::nullopt);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- identity (texts trimmed) ----
  virtual void SetSelfIdentity(std::string_view device_id, std::string_view device_name,
                               std::string_view platform) = 0;
  virtual void SetSelfDeviceName(std::string_view name) = 0;
  virtual std::string SelfDeviceName() const = 0;
  virtual std::string SelfDeviceID() const = 0;
  // Whether outgoing manifests carry SHA-256 digests.
  virtual void SetFileHashEnabled(bool on) = 0;
  virtual bool FileHashEnabled() const = 0;
  virtual const Knobs& knobs() const = 0;
  virtual int port() const = 0;

  // ---- the receive sink (sink.h): replaced atomically; nullptr removes
  // it. Without one every segment is accepted unplanned, file bytes are
  // read and dropped, resume queries get the engine's own part-file rule
  // and clean-up requests "cleanup not supported". An exchange keeps the
  // sink it started with. ----
  virtual void SetReceiveSink(std::shared_ptr<ReceiveSink> sink) = 0;

  // ---- hooks: each replaces its hook atomically; nullptr removes it ----
  virtual void SetReceiveRequestHandler(ReceiveRequestHandler h) = 0;
  virtual void SetReceiveTextHandler(ReceiveTextHandler h) = 0;
  virtual void SetPeerDiscoveredHandler(PeerDiscoveredHandler h) = 0;
  virtual void SetPeerProvenHandler(PeerProvenHandler h) = 0;
  virtual void SetSessionControlHandler(SessionControlHandler h) = 0;

  // ---- event bus ----
  // A subscriber queue of `capacity` events (<= 0 means 64).
  virtual Subscription SubscribeEvents(int capacity) = 0;
  // Stamps "occurredAt" and offers the event to every subscriber without
  // waiting; a full queue drops it for that subscriber alone.
  virtual void EmitEvent(Event e) = 0;
  // EmitEvent as a function that may outlive the manager (then it does
  // nothing).
  virtual EventSink Publisher() const = 0;

  // ---- running sessions ----
  // Pause, resume or cancel the local session; "session control not found:
  // <id>" (kNotFound) when no exchange of that id runs here. A paused
  // receive still takes the bytes that already arrived (the sender, told
  // to pause, stops at its next chunk and must not be left blocked in a
  // write), then waits for the session rather than for the connection: no
  // idle time-out and no rate check while paused.
  virtual Error PauseSession(const std::string& session_id) = 0;
  virtual Error ResumeSession(const std::string& session_id) = 0;
  virtual Error CancelSession(const std::string& session_id, std::string_view reason) = 0;
  // The receive exchange running here under that id, if any.
  virtual std::optional<ReceivingSession> FindReceivingSession(const std::string& session_id) const = 0;
  // Every receive exchange running here.
  virtual std::vector<ReceivingSession> ReceivingSessions() const = 0;
  // The task id a session carries in its send request (blank ids ignored).
  virtual void SetSessionTaskID(std::string_view session_id, std::string_view task_id) = 0;
  virtual void ClearSessionTaskID(std::string_view session_id) = 0;
  virtual std::string TaskIDForSession(std::string_view session_id) const = 0;

  // ---- side requests: each opens a new connection, shakes hands, sends
  // one request and reads one reply (at most the idle time-out) ----
  // `type` is "transfer_pause", "transfer_resume" or "transfer_cancel".
  virtual Error SendSessionControl(const Context& ctx, const std::string& addr, const std::string& session_id,
                                   std::string_view type, const std::string& reason) = 0;
  // `expect_ids` as SendOptions::expectDeviceIds.
  virtual Error SendText(const Context& ctx, const std::string& addr, const std::string& session_id,
                         const std::string& text, const std::vector<std::string>& expect_ids = {}) = 0;
  virtual Error SendCleanupRequest(const Context& ctx, const std::string& addr, const std::string& task_id) = 0;

  // ---- TLS and pins ----
  // Pins are made by this engine's own dials (sends and side requests, not
  // probes) when the answering certificate's common name is the id the
  // peer claims, and by PinPeerCertificate; a certificate that a dialer
  // shows to the listener never pins anything by itself. The store is
  // written at most about once a second (changes in between share one
  // write) and at Shutdown.
  // The own certificate's fingerprint once the listener prepared it.
  virtual std::string SelfFingerprint() const = 0;
  // Forgets the pin of "device:<id>" and saves the pin store at once.
  virtual Error ResetTrustedPeer(std::string_view device_id) = 0;
  // Pins `fingerprint` (a SendRequest's remoteCertFingerprint) for
  // "device:<id>" after the user accepted that request with trust. A device
  // that is pinned already keeps its pin (ResetTrustedPeer replaces it);
  // true when the fingerprint is the pin afterwards.
  virtual bool PinPeerCertificate(std::string_view device_id, std::string_view fingerprint) = 0;
  virtual std::map<std::string, std::string> TrustedPeers() const = 0;
  virtual const std::string& CertPath() const = 0;
  virtual const std::string& KeyPath() const = 0;
  virtual const std::string& TrustStorePath() const = 0;
  // A full connect and handshake with a time limit (< 1 ns means 4 s); the
  // connection is closed at once. A probe checks existing pins but never
  // makes one: it dials whatever address an announcement named.
  virtual Result<PeerIdentity> ProbeTCPHealth(const Context& ctx, const std::string& addr,
                                              std::chrono::nanoseconds limit) = 0;

  // ---- listener ----
  // Opens the transfer port now (IPv6 with IPv4 mapped, or IPv4 alone),
  // making the TLS identity first when there is none yet, so that a caller
  // can have the port bound before it tells anyone about it. Connections
  // wait in the backlog until Listen accepts them. Calling it again while
  // the port is open does nothing; the error sets the listener status.
  virtual Error OpenListener() = 0;
  // Accepts on the port OpenListener opened (opening it first when it did
  // not) until ctx ends or accept fails, serving each connection on its own
  // task (at most kMaxConnections at once). Blocks; returns the error that
  // ended it. Incoming files go to the receive sink.
  virtual Error Listen(const Context& ctx) = 0;
  virtual ListenerStatus GetListenerStatus() const = 0;
  // The port the listener is bound to (0 before Listen opened it).
  virtual int BoundPort() const = 0;

  // ---- sending ----
  // Runs one send entirely on the caller's task, publishes the sending
  // side's events ("direction" "send") in order, and returns nothing on
  // success. A send first takes one of DROVEL_SESSION_CONCURRENCY session
  // slots (waiting while all are taken, or failing with ctx's error when
  // ctx ends first). `addr` is "host:port". Ending `ctx` aborts the send at
  // once (its error is, or wraps, ctx.Err()); pause/resume/cancel go
  // through the session control registered under the session id. A batch
  // send retries its request once on a retryable failure; a streamed send
  // retries a segment or a file up to 3 times in a row.
  virtual Error Send(const Context& ctx, const std::string& addr, SendOptions opts) = 0;

  // ---- shutdown ----
  // Refuses new connection and probe tasks and waits up to `bound` for the
  // running ones (Listen must have returned, i.e. its context ended). True
  // when none runs; otherwise a warning is logged and the remaining tasks
  // keep the engine's state alive until they end. Only the first call
  // waits; later calls return its answer.
  virtual bool Shutdown(std::chrono::steady_clock::duration bound) = 0;

 protected:
  Manager() = default;
  virtual ~Manager() = default;
};

}  // namespace drovel::transfer
