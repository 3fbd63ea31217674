// The core service: the one object through which the daemon host runs the
// daemon. It owns the peer device registry, the discovery service, the
// session store and the transfer manager, keeps the daemon's own identity
// (device id, device name, advertised address, connect code), installs the
// receive hooks into the transfer engine, follows the transfer events it
// needs, runs the periodic tasks and offers the operations that the host's
// routes call. This header is what a caller may use; the service's inner
// workings are in internals.h.
//
// Lifecycle: NewService builds everything and starts nothing (no task runs,
// nothing listens, nothing is announced). Start starts the tasks and the
// transfer listener; Stop (or CancelOnly) ends them by cancelling the
// service's context. The host calls SetReceiveRequestHandler before Start so
// no incoming transfer is accepted without it. Destroying the Service stops
// it and waits a bounded time for its tasks; a task still running after that
// keeps the state it uses alive until it ends, so nothing is freed under it.
//
// Threads: every method is safe to call from any task at the same time. The
// service calls the host back only through the handler it was given; it
// holds no lock of its own while doing so.
//
// Errors: operations return common::Error values with the texts named below
// (lower case, "what failed: cause"); nothing throws. Failed saves of the
// device registry are logged, not returned, except where a method says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/report.h"
#include "common/error.h"
#include "common/json.h"
#include "common/times.h"
#include "config/config.h"
#include "device/device.h"
#include "discovery/discovery.h"
#include "logger/logger.h"
#include "scan/scan.h"  // SendPathSpec
#include "session/store.h"
#include "transfer/events.h"
#include "transfer/knobs.h"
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

// Waits and limits of the periodic peer tasks and of connect by code. The
// defaults are the daemon's; tests shorten them.
struct PeerTimings {
  common::Duration networkWatchEvery = std::chrono::seconds(3);
  common::Duration trustedCheckEvery = std::chrono::seconds(12);
  common::Duration trustedProbeWait = std::chrono::seconds(2);    // each of up to 3 UDP probes
  common::Duration trustedProbePause = std::chrono::seconds(1);   // after a failed UDP probe
  common::Duration trustedTcpLimit = std::chrono::seconds(4);     // each of up to 2 TCP probes
  common::Duration connectWait = std::chrono::seconds(2);         // waiting for an announcement
  common::Duration connectPoll = std::chrono::milliseconds(150);
  common::Duration connectDialLimit = std::chrono::seconds(2);
};

// How NewService builds the service beyond the configuration.
struct ServiceOptions {
  // No discovery service at all: nothing is announced, heard or advertised
  // by mDNS, and every step that needs discovery is skipped. For tests that
  // must not broadcast on this machine's network.
  bool withoutDiscovery = false;
  // Transfer knobs; nullopt reads the environment.
  std::optional<transfer::Knobs> knobs;
  // Waits of the peer tasks and of connect by code.
  PeerTimings peerTimings;
  // How often a scanned send forces a "session_scanning" event while it
  // runs (the user interface's sign of life).
  common::Duration scanTick = std::chrono::milliseconds(1200);
  // How long destruction waits for the service's tasks, and then for the
  // transfer engine's connections.
  common::Duration teardownWait = std::chrono::seconds(10);
};

class ServiceInternals;  // internals.h

class Service {
 public:
  // Stops the service (Stop), then waits up to teardownWait for its tasks
  // and for the transfer engine's connections; what still runs after that
  // keeps the service's state alive until it ends.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- lifecycle ----
  // Starts, in this order: reconciliation of persisted sessions (unfinished
  // ones become "failed"), the event pump; creates the download folder and
  // binds the transfer port (a port still taken is tried again for about
  // 2 s), so that the device can receive before it is announced; then
  // discovery, the network watcher, the registry cleaner, the
  // trusted-device checker, the two sweepers; installs the peer-discovered
  // and received-text handlers; starts accepting on the transfer port.
  // Returns the error of the download folder, the transfer port or the
  // discovery start (the tasks started before it keep running until the
  // context ends). A second call does nothing; a call after Stop fails
  // with "core service stopped".
  Error Start();
  // Cancels the context and every running send, stops discovery, saves the
  // registry. Never fails; safe to call twice and without Start. Does not
  // wait for the tasks; the destructor does.
  Error Stop();
  // Cancels the service context and nothing else (no effect before Start).
  void CancelOnly();

  // ---- identity ----
  // A copy of the own identity; the error is always empty.
  Result<SelfInfo> GetSelfInfo();
  // Trims blanks and makes it the own name, in the identity, announcements
  // and handshakes. A blank name falls back to the name the daemon chooses
  // itself (ownDefaultDeviceName), never an empty one.
  void SetDeviceName(const std::string& name);
  // Whether outgoing manifests carry SHA-256 digests.
  void SetFileHashEnabled(bool on);

  // ---- transfer events and the receive decision ----
  // Installs the handler that decides incoming transfers (called on the
  // transfer engine's connection tasks; it may wait for the user).
  void SetReceiveRequestHandler(transfer::ReceiveRequestHandler handler);
  // A transfer-event subscription with a queue of `size` events.
  transfer::Subscription SubscribeTransferEvents(int size);
  // Publishes on the transfer bus as the engine's own events are.
  void EmitTransferEvent(transfer::Event event);

  // ---- sessions ----
  // Every stored session, newest first.
  Result<std::vector<Session>> GetSessions();
  // Stored sessions in any state but "completed", "closed", "cancelled".
  Result<std::vector<Session>> ListPendingSessions();
  // A stored session in state "init" for that peer (port 0: the transfer
  // port); the error of the store's save.
  Result<Session> CreateSession(const std::string& ip, int64_t port);
  // Pauses, resumes or cancels with the engine and the peer as `state`
  // asks, then stores the state (any text); "session not found" for an id
  // that is neither stored nor a receive running here, or the store's save
  // error. A running receive is steered the same way from its end (the
  // sender is asked to do the same); nothing is stored for it.
  Error UpdateSessionState(const std::string& session_id, const std::string& state);
  // The state of each receive running here, by session id: "paused",
  // "cancelled" (also while the cancel is on its way to the sender) or
  // "transferring". What the engine knows before any event tells of it.
  std::map<std::string, std::string> ReceiveSessionStates();
  // Asks a peer to delete the part files of a task (10 s limit).
  Error CleanupPeerTask(const std::string& target, const std::string& task_id);

  // ---- sending ----
  // `target` is "host:port" or a host (then the transfer port is added).
  // Sends a text to a peer as a session of its own (stored "connecting",
  // then "completed" or "failed"); the engine's error.
  Error SendText(const std::string& target, const std::string& text);
  // Runs a whole send of local paths on the caller's task and returns its
  // error ("no files to send", the scan's or the engine's).
  Error SendFiles(const std::string& target, const std::vector<std::string>& paths);
  // Start a send on a task of the service and return its session (state
  // "connecting") at once; the task id travels with the send request. An
  // unusable target fails before anything is stored.
  Result<Session> StartSendFiles(const std::string& target, const std::vector<std::string>& paths);
  Result<Session> StartSendFilesWithTaskID(const std::string& target, const std::vector<std::string>& paths,
                                           const std::string& task_id);
  Result<Session> StartSendPaths(const std::string& target, const std::vector<scan::SendPathSpec>& specs);
  Result<Session> StartSendPathsWithTaskID(const std::string& target, const std::vector<scan::SendPathSpec>& specs,
                                           const std::string& task_id);

  // ---- peers and the network ----
  // The shown device list: alive or trusted devices, deduplicated.
  Result<std::vector<device::Device>> ListDevices();
  discovery::Diagnostics DiscoveryDiagnostics();
  // Probes every listed device (at most once per 1.5 s); never fails.
  Error RefreshDiscovery();
  // Resolves a connect code, link token or "drovel://" link into peer
  // addresses; waits up to about 4 s. An empty list (no error) when nobody
  // answers; "cannot connect to self" for the own code; the code's own
  // error for a malformed one.
  Result<std::vector<CandidateTarget>> ConnectByCode(const std::string& code);
  // Checks one peer's discovery port and TCP port (up to about 6 s).
  PeerCheckResult CheckPeerConnectivity(const std::string& ip, int64_t port);
  // The network self-check; `api_port` is the configured local API port.
  // Never fails; takes about 2 s on top of a network re-selection.
  service::DiagnosticsReport DiagnosticsReport(int64_t api_port);
  // Forgets the pinned certificate of a device (the pin store's save error).
  Error ResetTrustedPeer(const std::string& device_id);
  // Pins the certificate an incoming request showed for its device
  // (SendRequest::remoteCertFingerprint) once the user accepted that
  // request with trust; a device pinned already keeps its pin. True when
  // the fingerprint is the device's pin afterwards.
  bool PinPeerCertificate(const std::string& device_id, const std::string& fingerprint);
  // Trusts a device (stored trusted, last seen now) and saves the registry.
  void TrustDevice(const std::string& device_id, const std::string& name, const std::string& ip, int64_t port,
                   const std::string& platform);
  void UntrustDevice(const std::string& device_id);
  // Whether the registry holds a device with this id and it is trusted.
  bool IsTrustedDevice(const std::string& device_id);
  // The registry itself (thread-safe on its own).
  device::Registry& Registry();

  // ---- tests only ----
  // The service's inner workings (internals.h), for tests and test
  // harnesses that drive a step directly.
  ServiceInternals& InternalsForTest() { return *in_; }

 private:
  friend Result<std::unique_ptr<Service>> NewService(std::optional<logger::Logger> log, config::Config cfg,
                                                     ServiceOptions opts);
  explicit Service(std::shared_ptr<ServiceInternals> in);

  std::shared_ptr<ServiceInternals> in_;
};

// Builds the service: selects local addresses, resolves the device name and
// id, encodes the connect code, loads the registry, builds discovery, opens
// the session store, builds the transfer manager and installs the hooks.
// Starts nothing. Fails with the error of the device id or the session store.
// Without a logger the process's default logger is used.
Result<std::unique_ptr<Service>> NewService(std::optional<logger::Logger> log, config::Config cfg,
                                            ServiceOptions opts = {});

}  // namespace drovel::service
