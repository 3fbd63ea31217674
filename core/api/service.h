// The core service: the one object through which the daemon host runs the
// daemon. It owns the peer device registry, the discovery service, the
// session store and the transfer manager, keeps the daemon's own identity
// (device id, device name, advertised address, connect code), installs the
// receive hooks into the transfer engine, follows the transfer events it
// needs, runs the periodic tasks and offers the session operations that the
// host's routes call.
//
// Lifecycle: NewService builds everything and starts nothing (no task runs,
// nothing listens, nothing is announced). Start starts the tasks and the
// transfer listener; Stop (or CancelOnly) ends them by cancelling the
// service's context. The host calls SetReceiveRequestHandler before Start so
// no incoming transfer is accepted without it.
//
// Threads: every public method is safe to call from any task. No lock of the
// service is held while another component is called, except that a discovery
// refresh or network re-selection holds discoveryMu_ and takes netMu_ inside
// it. Callbacks run on the caller's task: handleDeviceDiscovered on
// discovery's reading tasks, handlePeerDiscovered on the task that dialled,
// handleIncomingText and the file writer on the task serving a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/send.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/tasks.h"
#include "config/config.h"
#include "device/device.h"
#include "discovery/discovery.h"
#include "logger/logger.h"
#include "netaddr/netaddr.h"
#include "netaddr/netinspect.h"
#include "receive/writer.h"
#include "scan/scan.h"  // SendPathSpec
#include "session/store.h"
#include "transfer/manager.h"

namespace drovel::api {

using common::Context;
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
  std::string IP;
  int64_t Port = 0;
};

// The answer of a reachability check of one peer (/diagnostics/peer-check).
struct PeerCheckResult {
  std::string IP;      // as given
  int64_t Port = 0;    // the TCP port checked
  bool UDPOk = false;  // the peer (or this host's own listener) answered a discovery probe
  int64_t UDPMs = 0;   // how long the probe took; 0 when not run
  std::string UDPError;  // "no response" or "discovery not running"
  bool TCPOk = false;
  int64_t TCPMs = 0;
  std::string TCPError;  // the dial error's text
  std::string Hint;      // advice for the user, empty when both succeeded
  // Keys "ip", "port", "udpOk", "udpMs", "udpError", "tcpOk", "tcpMs",
  // "tcpError", "hint"; the three texts are left out when empty.
  common::Json ToJson() const;
};

// One check of the self-check report.
struct DiagnosticCheck {
  std::string State;   // "ok", "warn" or "error"
  std::string Detail;  // left out of the JSON when empty
  common::Json ToJson() const;
};

struct ServiceDiagnostics {
  std::string DebugAPIURL;   // "http://127.0.0.1:<api port>/healthz"
  std::string TransferAddr;  // own IP ":" transfer port, never bracketed
  int64_t TransferPort = 0;
  DiagnosticCheck DebugAPI;
  DiagnosticCheck DiscoveryLANAccess;
  DiagnosticCheck TransferLANAccess;
  DiagnosticCheck TransferPortStatus;
  // "debugApiUrl"?, "transferAddr"?, "transferPort", "debugApi",
  // "discoveryLanAccess", "transferLanAccess", "transferPortStatus".
  common::Json ToJson() const;
};

struct DeviceDiscoveryDiagnostics {
  int64_t RecentDeviceCount = 0;
  common::Time LastPacketAt;  // unset when no datagram was ever counted
  DiagnosticCheck SelfTest;
  // "recentDeviceCount", "lastPacketAt", "selfTest".
  common::Json ToJson() const;
};

// The network self-check report (/discovery/diagnostics).
struct DiagnosticsReport {
  std::optional<std::vector<std::string>> SelectedListenAddrs;
  std::string SelectedAdvertise;
  std::string SelectionReason;
  std::map<std::string, discovery::StrategyStatus> Strategies;
  netaddr::NetworkSnapshot Network;
  ServiceDiagnostics Service;
  DeviceDiscoveryDiagnostics DeviceDiscovery;
  std::vector<std::string> Suggestions;
  // "selectedListenAddrs" (null when empty), "selectedAdvertiseAddr",
  // "selectionReason", "strategies", "network", "service",
  // "deviceDiscovery", "suggestions" (null when empty), in that order.
  common::Json ToJson() const;
};

// Waits and limits of the periodic peer tasks and of connect by code. The
// defaults are the daemon's; tests shorten them.
struct PeerTimings {
  common::Duration networkWatchEvery = std::chrono::seconds(3);
  common::Duration trustedCheckEvery = std::chrono::seconds(12);
  common::Duration trustedProbeWait = std::chrono::seconds(2);    // each of up to 3 UDP probes
  common::Duration trustedProbePause = std::chrono::seconds(1);   // after a failed UDP probe
  common::Duration trustedTCPLimit = std::chrono::seconds(4);     // each of up to 2 TCP probes
  common::Duration connectWait = std::chrono::seconds(2);         // waiting for an announcement
  common::Duration connectPoll = std::chrono::milliseconds(150);
  common::Duration connectDialLimit = std::chrono::seconds(2);
};

// The interface through which the host holds the core service.
class CoreService {
 public:
  virtual ~CoreService() = default;
  // Cancels the service context and nothing else (no effect before Start).
  virtual void CancelOnly() = 0;
  // Asks a peer to delete the part files of a task (10 s limit).
  virtual Error CleanupPeerTask(const std::string& target, const std::string& task_id) = 0;
  // Resolves a connect code, link token or "drovel://" link into peer
  // addresses; waits up to about 4 s. An empty list (no error) when nobody
  // answers; "cannot connect to self" for the own code.
  virtual Result<std::vector<CandidateTarget>> ConnectByCode(const std::string& code) = 0;
  // Checks one peer's discovery port and TCP port (up to about 6 s).
  virtual PeerCheckResult CheckPeerConnectivity(const std::string& ip, int64_t port) = 0;
  // The network self-check; `api_port` is the configured local API port.
  // Never fails; takes about 2 s on top of a network re-selection.
  virtual api::DiagnosticsReport DiagnosticsReport(int64_t api_port) = 0;
  // A stored session in state "init" for that peer (port 0: the transfer port).
  virtual Result<Session> CreateSession(const std::string& ip, int64_t port) = 0;
  virtual discovery::Diagnostics DiscoveryDiagnostics() = 0;
  // A copy of the own identity; the error is always empty.
  virtual Result<SelfInfo> GetSelfInfo() = 0;
  // Every stored session, newest first.
  virtual Result<std::vector<Session>> GetSessions() = 0;
  virtual Result<std::vector<device::Device>> ListDevices() = 0;
  // Stored sessions in any state but "completed", "closed", "cancelled".
  virtual Result<std::vector<Session>> ListPendingSessions() = 0;
  virtual Error RefreshDiscovery() = 0;
  // Forgets the pinned certificate of a device.
  virtual Error ResetTrustedPeer(const std::string& device_id) = 0;
  virtual Error SendFiles(const std::string& target, const std::vector<std::string>& paths) = 0;
  // Sends a text to a peer as a session of its own (stored "connecting",
  // then "completed" or "failed").
  virtual Error SendText(const std::string& target, const std::string& text) = 0;
  // Installs the handler that decides incoming transfers.
  virtual void SetReceiveRequestHandler(transfer::ReceiveRequestHandler handler) = 0;
  virtual Error Start() = 0;
  virtual Result<Session> StartSendFiles(const std::string& target, const std::vector<std::string>& paths) = 0;
  virtual Result<Session> StartSendFilesWithTaskID(const std::string& target, const std::vector<std::string>& paths,
                                                   const std::string& task_id) = 0;
  virtual Result<Session> StartSendPaths(const std::string& target, const std::vector<scan::SendPathSpec>& specs) = 0;
  virtual Result<Session> StartSendPathsWithTaskID(const std::string& target, const std::vector<scan::SendPathSpec>& specs,
                                                   const std::string& task_id) = 0;
  // Cancels the context and every running send, stops discovery, saves the
  // registry. Never fails; safe to call twice and without Start.
  virtual Error Stop() = 0;
  // A transfer-event subscription with a queue of `size` events.
  virtual transfer::Subscription SubscribeTransferEvents(int size) = 0;
  // Pauses, resumes or cancels with the engine and the peer as `state`
  // asks, then stores the state; "session not found" for an unknown id.
  virtual Error UpdateSessionState(const std::string& session_id, const std::string& state) = 0;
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
};

class Service final : public CoreService {
 public:
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- CoreService ----
  void CancelOnly() override;
  Error CleanupPeerTask(const std::string& target, const std::string& task_id) override;
  Result<std::vector<CandidateTarget>> ConnectByCode(const std::string& code) override;
  PeerCheckResult CheckPeerConnectivity(const std::string& ip, int64_t port) override;
  api::DiagnosticsReport DiagnosticsReport(int64_t api_port) override;
  Result<Session> CreateSession(const std::string& ip, int64_t port) override;
  discovery::Diagnostics DiscoveryDiagnostics() override;
  Result<SelfInfo> GetSelfInfo() override;
  Result<std::vector<Session>> GetSessions() override;
  Result<std::vector<device::Device>> ListDevices() override;
  Result<std::vector<Session>> ListPendingSessions() override;
  Error RefreshDiscovery() override;
  Error ResetTrustedPeer(const std::string& device_id) override;
  Error SendFiles(const std::string& target, const std::vector<std::string>& paths) override;
  Error SendText(const std::string& target, const std::string& text) override;
  void SetReceiveRequestHandler(transfer::ReceiveRequestHandler handler) override;
  // Starts, in this order: reconciliation of persisted sessions, the event
  // pump, discovery, the network watcher, the registry cleaner, the
  // trusted-device checker, the two sweepers; creates the download folder;
  // installs the peer-discovered and received-text handlers; starts the
  // transfer listener. Returns the error of the discovery start or of the
  // download folder (the tasks started before it keep running until the
  // context ends). A second call does nothing; a call after Stop fails.
  Error Start() override;
  Result<Session> StartSendFiles(const std::string& target, const std::vector<std::string>& paths) override;
  Result<Session> StartSendFilesWithTaskID(const std::string& target, const std::vector<std::string>& paths,
                                           const std::string& task_id) override;
  Result<Session> StartSendPaths(const std::string& target, const std::vector<scan::SendPathSpec>& specs) override;
  Result<Session> StartSendPathsWithTaskID(const std::string& target, const std::vector<scan::SendPathSpec>& specs,
                                           const std::string& task_id) override;
  // Does not wait for the tasks; the destructor does.
  Error Stop() override;
  transfer::Subscription SubscribeTransferEvents(int size) override;
  Error UpdateSessionState(const std::string& session_id, const std::string& state) override;

  // ---- further operations of the host ----
  // Trims blanks and makes it the own name, in the identity, announcements
  // and handshakes. A blank name falls back to the name the daemon chooses
  // itself (ownDefaultDeviceName), never an empty one.
  void SetDeviceName(const std::string& name);
  // Whether outgoing manifests carry SHA-256 digests.
  void SetFileHashEnabled(bool on);
  // The registry itself; the host uses its operations directly.
  device::Registry& Registry() { return *registry_; }
  // Publishes on the transfer bus as the engine's own events are.
  void EmitTransferEvent(transfer::Event event);
  // Trusts a device (stored trusted, last seen now) and saves the registry.
  void TrustDevice(const std::string& device_id, const std::string& name, const std::string& ip, int64_t port,
                   const std::string& platform);
  void UntrustDevice(const std::string& device_id);

  // ---- callbacks the service installs into its components ----
  // Exposed so that tests can feed them directly.
  // Discovery's device callback: merges the announcement into the registry
  // and saves devices.json when its content changed.
  void handleDeviceDiscovered(const discovery::DiscoveryEvent& event);
  // The engine's peer-discovered hook: merges the peer's identity, reached
  // at `addr` ("host:port"), into the registry (not saved).
  void handlePeerDiscovered(const std::string& addr, const transfer::PeerIdentity& identity);
  // The engine's received-text hook: publishes "text_received" with the
  // text cut to 1,048,576 bytes at a character boundary. Never fails.
  Error handleIncomingText(const std::string& text);
  // Fails the active sessions with a peer that announced its departure.
  void markReconnectSessionsForPeer(const std::string& ip, int64_t port);

  // ---- peers and the network (peers.cpp, diagnostics.cpp) ----
  // Re-selects the local addresses under the discovery lock; on a change
  // restarts discovery under the new address and code. True on a change.
  bool refreshNetworkSelection();
  // One network-watcher step: re-selects (with `sel` in place of a fresh
  // selection when given) and, on a change, marks every device offline,
  // updates discovery's known peers and saves the registry. True on a change.
  bool networkWatchStep(std::optional<netaddr::AddressSelection> sel = std::nullopt);
  // One pass of the trusted-device checker: probes every trusted device not
  // seen within the time to live, in parallel, and returns when all ended.
  // Does nothing without discovery.
  void checkTrustedDevices();
  // The number of recently seen devices for the self-check report.
  int64_t stableRecentDeviceCount(const std::vector<device::Device>& listed, const discovery::Diagnostics& diag);

  // ---- the table of running sends (the send driver's) ----
  void trackActiveSend(const std::string& session_id, const std::string& target,
                       const std::vector<std::string>& paths, std::function<void()> cancel);
  void untrackActiveSend(const std::string& session_id);
  void cancelActiveSend(const std::string& session_id);
  void cancelAllActiveSends();
  // Sends a control message to the peer of a running send from a task of
  // its own; nothing when the session is not a running send of this daemon.
  void sendRemoteControl(const std::string& session_id, const std::string& type, const std::string& reason);

  // ---- the send driver (send.cpp) ----
  // Drives one send to its final state and returns its error: classifies
  // the roots, then runs runSendSessionAs. Runs on the caller's task.
  Error runSendSessionWithSpecs(const std::string& session_id, const std::string& target,
                                const std::vector<std::string>& paths, const std::vector<scan::SendPathSpec>& specs);
  // The driver after classification, with the class given; exposed so that
  // tests can drive a class whose roots changed since it was chosen.
  Error runSendSessionAs(sendClass cls, const std::string& session_id, const std::string& target,
                         const std::vector<std::string>& paths, const std::vector<scan::SendPathSpec>& specs);
  // The progress callback of every send (after each chunk, on the send's
  // task): the session becomes "transferring" when it is still in a state
  // before files flow. The store is written only on that change, and a
  // chunk that ends after a pause or a final state changes nothing.
  void reportSendProgress(const transfer::Progress& progress);
  // Moves a session to `state` only from a state before files flow
  // ("init", "connecting", "scanning", "handshaking", "ready",
  // "awaiting_confirm" unless `state` is "awaiting_confirm"); true when
  // written. Used for the send's own steps and the awaiting-confirm event.
  bool advanceSendState(const std::string& session_id, const std::string& state);

  // ---- parts, for the host and tests ----
  transfer::Manager& Transfer() { return *transfer_; }
  session::Manager& Sessions() { return *sessions_; }
  receive::Receiver& receiver() { return *receiver_; }
  // Absent when built withoutDiscovery.
  discovery::Service* Discovery() { return discovery_.get(); }
  // A copy of the service's configuration (DeviceName and DeviceID resolved).
  config::Config ConfigCopy() const;

 private:
  friend struct sendDriver;  // send.cpp
  friend Result<std::unique_ptr<Service>> NewService(std::optional<logger::Logger> log, config::Config cfg,
                                                     ServiceOptions opts);
  Service(logger::Logger log, config::Config cfg);

  // The service context (a background context before Start).
  Context currentContext() const;
  void reconcilePersistedSessions();
  void pumpTransferEvents(Context ctx, transfer::Subscription sub);
  void runTransferListener(Context ctx);
  // Gives discovery the IPs of every registry device as its known peers.
  void syncKnownPeerTargets();
  // Periodic peer tasks, started by Start; see peers.cpp.
  void runNetworkWatcher(Context ctx);
  void runTrustedDeviceChecker(Context ctx);
  bool refreshNetworkSelectionLocked(std::optional<netaddr::AddressSelection> sel = std::nullopt);
  bool beginDiscoveryRefresh();
  void probeListedDevice(const device::Device& d);
  void checkTrustedDevice(const device::Device& d);
  // Connect by code, internals.
  Result<std::vector<CandidateTarget>> connectByDirectURI(const std::string& host, const std::string& port_text,
                                                          const std::string& code);
  std::vector<CandidateTarget> waitForTarget(const std::string& ip, int64_t port, const std::string& code,
                                             common::Duration wait);
  std::vector<CandidateTarget> candidatesForCode(const std::string& code);
  void autoTrustByIP(const std::string& ip, int64_t port);
  // Trusts the devices (autoTrustByIP each), syncs the known peers.
  std::vector<CandidateTarget> trustAndAnswer(std::vector<CandidateTarget> list);
  // Stores the trusted placeholder device of a direct dial and saves.
  void storePlaceholder(const std::string& ip, int64_t port);
  // Saves devices.json when the registry's lasting content differs from
  // what was last saved (liveness stamps and order do not count), or, with
  // `always`, whenever its bytes differ.
  Error persistRegistry(bool always = false);
  // Remembers what the file holds after loading it.
  void notePersistedRegistry();
  // Starts a task of the service; false when refused.
  bool goTask(std::function<void()> fn);

  config::Config cfg_;  // DeviceName guarded by netMu_
  logger::Logger log_;
  std::unique_ptr<device::Registry> registry_;
  std::unique_ptr<discovery::Service> discovery_;
  std::unique_ptr<transfer::Manager> transfer_;
  std::unique_ptr<session::Manager> sessions_;
  std::unique_ptr<receive::Receiver> receiver_;

  mutable std::shared_mutex netMu_;
  SelfInfo self_;
  netaddr::AddressSelection netChoice_;

  mutable std::mutex ctxMu_;
  bool started_ = false, stopped_ = false;
  std::optional<Context> ctx_;
  common::CancelFunc cancel_;

  // Serialises a send's state steps with the user's state changes, so a
  // pause is never overwritten by a chunk that was already on its way.
  std::mutex sendStateMu_;

  std::mutex activeMu_;
  std::map<std::string, std::function<void()>> activeTx_;
  std::map<std::string, std::string> activeDst_;
  std::map<std::string, std::vector<std::string>> activePaths_;

  std::mutex refreshMu_;
  std::chrono::steady_clock::time_point lastRefresh_{};
  std::mutex discoveryMu_;
  PeerTimings timings_;

  // The announcement log table: device key -> time of its latest
  // announcement.
  std::mutex announceMu_;
  std::map<std::string, std::chrono::steady_clock::time_point> announceSeen_;

  std::mutex persistMu_;
  std::string persistedView_, persistedBytes_;

  common::TaskGroup tasks_;
};

// Builds the service: selects local addresses, resolves the device name and
// id, encodes the connect code, loads the registry, builds discovery, opens
// the session store, builds the transfer manager and installs the hooks.
// Starts nothing. Fails with the error of the device id or the session store.
// Without a logger the process's default logger is used.
Result<std::unique_ptr<Service>> NewService(std::optional<logger::Logger> log, config::Config cfg,
                                            ServiceOptions opts = {});

// ---- the device id and name ----
// The configured id (trimmed) when not blank; else the id in `path`
// (trimmed) when not blank; else a new random id written to `path` (0600,
// folder 0755). An empty path gives a new id that is not stored. A read
// error other than absence is returned.
Result<std::string> resolveOrCreateDeviceID(const std::string& configured, const std::string& path);
// 32 lower-case hex characters from the system's random source.
Result<std::string> randomDeviceID();
// The name the daemon gives itself when no name is configured:
// "COMPUTERNAME", "HOSTNAME", "DEVICE_NAME" (the first that is not blank),
// else "Drovel".
std::string ownDefaultDeviceName();
// `name` when it is not blank, else ownDefaultDeviceName().
std::string nonBlankDeviceName(const std::string& name);

// A target without a port gets ":" and `port`; a host containing ":" is put
// in brackets. A target that already splits into host and port is kept.
std::string normalizeSendTarget(const std::string& target, int64_t port);

// ---- peers ----
// The shown device list: a "scan:" placeholder is hidden when a device with
// a real id is listed at its address; then the first device of each key
// (trimmed id, else trimmed connect code, else address text) is kept.
std::vector<device::Device> dedupeDevices(const std::vector<device::Device>& list);

// The host part of a "drovel://host:port[/code]" link, when the link has
// that direct form (a URI whose host part carries an all-digit port).
struct DirectLink {
  std::string host;       // brackets removed; may be empty
  std::string portText;   // digits as written
  std::string code;       // the path trimmed of "/", upper-cased
};
std::optional<DirectLink> parseDirectLink(std::string_view link);

// ---- self-check ----
// The suggestion codes of the report, in their fixed order, each once.
std::vector<std::string> buildDiagnosticSuggestions(const netaddr::NetworkSnapshot& network,
                                                    const discovery::Diagnostics& diag,
                                                    const ServiceDiagnostics& service,
                                                    const DeviceDiscoveryDiagnostics& devices);
// Whether a TCP connection to host (bracketed when it holds ":") and port
// opens within `timeout`; it is closed at once.
bool tcpDialOK(const std::string& host, int64_t port, common::Duration timeout);
}  // namespace drovel::api
