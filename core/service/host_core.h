// HostCore: the contract between the daemon host (the local HTTP API) and
// the core service. The routes, the event stream and the receive
// confirmation call only this interface, never the transfer engine, the
// session store or the registry directly. service::Service (service.h)
// implements it; the host's tests put a small fake of their own behind it
// so that the HTTP layer can be exercised without starting discovery.
//
// Threads: every method may be called from any task (HTTP request tasks,
// the transfer engine's connection tasks) at the same time; the host holds
// none of its locks while calling, and an implementation calls the host
// back only through the receive-request handler it was given.
//
// Errors: a failing operation returns a common::Error whose text the route
// answers as {"error": <text>} (the status is the route's); the texts are
// those named below (lower case, "what failed: cause"). Nothing throws.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "device/device.h"
#include "scan/scan.h"  // SendPathSpec
#include "service/report.h"
#include "session/store.h"
#include "transfer/events.h"
#include "transfer/manager.h"

namespace drovel::service {

using common::Error;
using common::Result;
using session::Session;

// The daemon's own identity, served on /self and in every state snapshot.
// Its JSON keys are the field names as written, in this order, all present.
struct SelfInfo {
  std::string DeviceID;
  std::string DeviceName;
  std::string Platform;
  std::string IP;           // the selected advertise address
  std::string ConnectCode;  // connect code or link token of IP and Port
  int64_t Port = 0;         // the configured transfer port
  common::Json ToJson() const;
};

// One peer address resolved from a connect code, link token or link.
struct CandidateTarget {
  std::string ip;
  int64_t port = 0;
};

// The answer of a reachability check of one peer (/diagnostics/peer-check).
struct PeerCheckResult {
  std::string ip;        // as given
  int64_t port = 0;      // the TCP port checked
  bool udpOk = false;    // the peer (or this host's own listener) answered a discovery probe
  int64_t udpMs = 0;     // how long the probe took; 0 when not run
  std::string udpError;  // "no response" or "discovery not running"
  bool tcpOk = false;
  int64_t tcpMs = 0;
  std::string tcpError;  // the dial error's text
  std::string hint;      // advice for the user, empty when both succeeded
  // Keys "ip", "port", "udpOk", "udpMs", "udpError", "tcpOk", "tcpMs",
  // "tcpError", "hint"; the three texts are left out when empty.
  common::Json ToJson() const;
};

class HostCore {
 public:
  virtual ~HostCore() = default;

  // ---- lifecycle ----
  // Starts the core's tasks and its transfer listener: reconciliation of
  // persisted sessions (unfinished ones become "failed"), the event pump;
  // the download folder and the transfer port (a port still taken is tried
  // again for about 2 s), so that the device can receive before it is
  // announced; then discovery and the periodic tasks. The error of a part
  // that could not start (the host then fails to start with it). A second
  // call does nothing; a call after Stop fails with "core service stopped".
  virtual Error Start() = 0;
  // Cancels the core's tasks and every running send, stops discovery,
  // saves the registry; never waits long. Safe to call twice and without
  // Start. Letting go of the core waits (bounded) for what still runs.
  virtual Error Stop() = 0;
  // Installed before Start so no incoming transfer passes without it. Called
  // on a transfer connection task per incoming send; may wait for the user.
  virtual void SetReceiveRequestHandler(transfer::ReceiveRequestHandler handler) = 0;
  // A subscription to the transfer event bus with a queue of `size`; the
  // subscription stays safe to use after the core is gone.
  virtual transfer::Subscription SubscribeTransferEvents(int size) = 0;
  // Publishes an event on the same bus (extraction progress), as the
  // engine's own events are; never blocks.
  virtual void EmitTransferEvent(transfer::Event event) = 0;

  // ---- identity ----
  // A copy of the own identity; the error is always empty.
  virtual Result<SelfInfo> GetSelfInfo() = 0;
  // Trims blanks and makes it the own name, in the identity, announcements
  // and handshakes. A blank name falls back to the name the daemon chooses
  // itself, never an empty one.
  virtual void SetDeviceName(const std::string& name) = 0;
  // Whether outgoing manifests carry SHA-256 digests.
  virtual void SetFileHashEnabled(bool on) = 0;

  // ---- sessions ----
  // Every stored session, newest first.
  virtual Result<std::vector<Session>> GetSessions() = 0;
  // Stored sessions in any state but "completed", "closed", "cancelled".
  virtual Result<std::vector<Session>> ListPendingSessions() = 0;
  // A stored session in state "init" for that peer (port 0: the transfer
  // port); the error of the store's save.
  virtual Result<Session> CreateSession(const std::string& ip, int64_t port) = 0;
  // Pauses, resumes or cancels with the engine and the peer as `state`
  // asks, then stores the state (any text); "session not found" for an id
  // that is neither stored nor a receive running here, or the store's save
  // error. A running receive is steered the same way from its end (the
  // sender is asked to do the same); nothing is stored for it.
  virtual Error UpdateSessionState(const std::string& session_id, const std::string& state) = 0;
  // The state of each receive running here, by session id: "paused",
  // "cancelled" (also while the cancel is on its way to the sender) or
  // "transferring"; what the engine knows before any event tells of it.
  // None by default.
  virtual std::map<std::string, std::string> ReceiveSessionStates() { return {}; }
  // Asks a peer to delete a task's part files (10 s limit); the peer's or
  // the connection's error.
  virtual Error CleanupPeerTask(const std::string& target, const std::string& task_id) = 0;

  // ---- sending ----
  // `target` is "host:port" or a host (then the transfer port is added).
  // Sends a text to a peer as a session of its own (stored "connecting",
  // then "completed" or "failed"); the engine's error.
  virtual Error SendText(const std::string& target, const std::string& text) = 0;
  // Runs a whole send of local paths on the caller's task and returns when
  // it has ended, with its error ("no files to send", the scan's or the
  // engine's).
  virtual Error SendFiles(const std::string& target, const std::vector<std::string>& paths) = 0;
  // Start a send on a task of the core and return its session (state
  // "connecting") at once; the task id (blank: none) travels with the send
  // request. An unusable target fails before anything is stored.
  virtual Result<Session> StartSendFilesWithTaskID(const std::string& target, const std::vector<std::string>& paths,
                                                   const std::string& task_id) = 0;
  virtual Result<Session> StartSendPathsWithTaskID(const std::string& target,
                                                   const std::vector<scan::SendPathSpec>& specs,
                                                   const std::string& task_id) = 0;

  // ---- peers and the network ----
  // The shown device list: alive or trusted devices, deduplicated.
  virtual Result<std::vector<device::Device>> ListDevices() = 0;
  // Probes every listed device (at most once per 1.5 s); never fails in
  // the real core.
  virtual Error RefreshDiscovery() = 0;
  // Resolves a connect code, link token or "drovel://" link into peer
  // addresses; waits up to about 4 s. An empty list (no error) when nobody
  // answers; "cannot connect to self" for the own code; the code's own
  // error for a malformed one.
  virtual Result<std::vector<CandidateTarget>> ConnectByCode(const std::string& code) = 0;
  // Checks one peer's discovery port and TCP port (up to about 6 s).
  virtual Result<PeerCheckResult> CheckPeerConnectivity(const std::string& ip, int64_t port) = 0;
  // The network self-check; `api_port` is the preferred local API port.
  // About 2 s on top of a network re-selection.
  virtual Result<service::DiagnosticsReport> DiagnosticsReport(int64_t api_port) = 0;
  // Forgets a device's pinned certificate; the pin store's save error.
  virtual Error ResetTrustedPeer(const std::string& device_id) = 0;
  // Pins the certificate an incoming request showed for its device
  // (SendRequest::remoteCertFingerprint) once the user accepted that
  // request with trust; a device pinned already keeps its pin. True when
  // the fingerprint is the device's pin afterwards.
  virtual bool PinPeerCertificate(const std::string& device_id, const std::string& fingerprint) = 0;
  // Trusts a device (stored trusted, last seen now) and saves the registry;
  // a failed save is logged by the core.
  virtual void TrustDevice(const std::string& device_id, const std::string& name, const std::string& ip,
                           int64_t port, const std::string& platform) = 0;
  virtual void UntrustDevice(const std::string& device_id) = 0;
  // Whether the registry holds a device with this id and it is trusted.
  virtual bool IsTrustedDevice(const std::string& device_id) = 0;
};

}  // namespace drovel::service
