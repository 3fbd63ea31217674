// Internal to package service: the core service's state and the steps its files
// share (service.cpp: construction, lifecycle, identity, sessions and the
// registry callbacks; peers.cpp: the device list, refresh, network watcher,
// trusted-device checker and connect by code; send.cpp: the send driver;
// diagnostics.cpp: the self-check report). Service (service.h) is its
// public face and forwards every call here.
//
// Ownership: Service holds ServiceInternals by a shared pointer, and so does
// every task the service starts; the hooks installed into the transfer
// engine and discovery hold weak references (the engine and discovery are
// owned here, so a strong one would never let go). A task that outlives the
// teardown wait therefore keeps the state it uses, and nothing in the
// destructor waits.
//
// Threads: every method is safe to call from any task. No lock of the
// service is held while another component is called, except that a network
// re-selection holds discoveryMu_ (and takes netMu_ inside it) while it
// stops and restarts discovery, and a discovery refresh holds it while it
// sends its probes, not while it waits for the answers. Callbacks run
// on the caller's task: handleDeviceDiscovered on discovery's reading tasks,
// handlePeerDiscovered on the task that dialled, handleIncomingText and the
// file writer on the task serving a connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/savelog.h"
#include "service/send.h"
#include "service/service.h"
#include "common/context.h"
#include "common/error.h"
#include "common/ratelimit.h"
#include "common/tasks.h"
#include "netaddr/netaddr.h"
#include "receive/writer.h"

namespace drovel::service {

using common::Context;
using session::State;

// Sets of session states the service acts on.
// Before files flow: a send's own steps may still advance from these.
inline constexpr std::initializer_list<State> kPreTransferStates = {
    State::kInit, State::kConnecting, State::kScanning, State::kHandshaking, State::kReady, State::kAwaitingConfirm};
// Unfinished at start-up: an earlier run left these; they become "failed".
inline constexpr std::initializer_list<State> kUnfinishedAtStart = {
    State::kReady,       State::kPaused,       State::kScanning,       State::kConnecting,
    State::kHandshaking, State::kTransferring, State::kAwaitingConfirm};
// Active with a peer: a goodbye from that peer fails these.
inline constexpr std::initializer_list<State> kActiveWithPeer = {State::kReady,        State::kScanning,
                                                                 State::kConnecting,   State::kHandshaking,
                                                                 State::kTransferring, State::kAwaitingConfirm};
// Not pending: what ListPendingSessions leaves out.
inline constexpr std::initializer_list<State> kNotPending = {State::kCompleted, State::kClosed, State::kCancelled};

// Announcements may add new devices at this rate per source group (an IPv4
// address, an IPv6 /64), after a first burst: a host runs one daemon or a
// few, and announces the same id every few seconds.
inline constexpr double kNewDevicesPerSecond = 1;
inline constexpr double kNewDevicesBurst = 16;

class ServiceInternals : public std::enable_shared_from_this<ServiceInternals> {
 public:
  ~ServiceInternals();
  ServiceInternals(const ServiceInternals&) = delete;
  ServiceInternals& operator=(const ServiceInternals&) = delete;

  // ---- the operations of Service (see service.h) ----
  Error Start();
  Error Stop();
  void CancelOnly();
  Result<SelfInfo> GetSelfInfo();
  void SetDeviceName(const std::string& name);
  void SetFileHashEnabled(bool on);
  void SetReceiveRequestHandler(transfer::ReceiveRequestHandler handler);
  transfer::Subscription SubscribeTransferEvents(int size);
  void EmitTransferEvent(transfer::Event event);
  Result<std::vector<Session>> GetSessions();
  Result<std::vector<Session>> ListPendingSessions();
  Result<Session> CreateSession(const std::string& ip, int64_t port);
  Error UpdateSessionState(const std::string& session_id, const std::string& state);
  std::map<std::string, std::string> ReceiveSessionStates();
  Error CleanupPeerTask(const std::string& target, const std::string& task_id);
  Error SendText(const std::string& target, const std::string& text);
  Error SendFiles(const std::string& target, const std::vector<std::string>& paths);
  // The asynchronous sends; a blank task id is none.
  Result<Session> StartSendFiles(const std::string& target, const std::vector<std::string>& paths,
                                 const std::string& task_id);
  Result<Session> StartSendPaths(const std::string& target, const std::vector<scan::SendPathSpec>& specs,
                                 const std::string& task_id);
  Result<std::vector<device::Device>> ListDevices();
  discovery::Diagnostics DiscoveryDiagnostics();
  Error RefreshDiscovery();
  Result<std::vector<CandidateTarget>> ConnectByCode(const std::string& code);
  PeerCheckResult CheckPeerConnectivity(const std::string& ip, int64_t port);
  service::DiagnosticsReport DiagnosticsReport(int64_t api_port);
  Error ResetTrustedPeer(const std::string& device_id);
  bool PinPeerCertificate(const std::string& device_id, const std::string& fingerprint);
  // The device ids the registry lists at a send's target ("host:port"):
  // the peer that answers there must be one of them (none: any).
  std::vector<std::string> targetDeviceIds(const std::string& target) const;
  void TrustDevice(const std::string& device_id, const std::string& name, const std::string& ip, int64_t port,
                   const std::string& platform);
  void UntrustDevice(const std::string& device_id);
  bool IsTrustedDevice(const std::string& device_id);
  device::Registry& Registry() { return *registry_; }

  // Stop, then the bounded waits of teardown (Service's destructor): the
  // service's tasks, then the engine's connections; discovery is stopped.
  void Teardown();

  // ---- the callbacks the service installs into its components ----
  // Discovery's device callback: merges the announcement into the registry
  // and saves devices.json when its content changed.
  void handleDeviceDiscovered(const discovery::DiscoveryEvent& event);
  // The engine's peer-discovered hook: merges the peer's identity, reached
  // at `addr` ("host:port"), into the registry (not saved).
  void handlePeerDiscovered(const std::string& addr, const transfer::PeerIdentity& identity);
  // The engine's received-text hook: publishes "text_received" with the
  // text cut to 1,048,576 bytes at a character boundary. Never fails.
  Error handleIncomingText(const std::string& text);
  // Saves devices.json when the registry's lasting content differs from
  // what was last saved (liveness stamps and order do not count), or, with
  // `always`, whenever its bytes differ. A failed save is logged (saveLog_)
  // and tried again with the next change.
  void flushRegistry(bool always = false);
  // The registry saver: flushRegistry every kRegistrySaveEvery while a save
  // is pending, until `ctx` ends.
  void runRegistrySaver(const Context& ctx);
  // A TLS handshake from `ip` showed the pinned certificate of the trusted
  // device `device_id`: an address that its announcements claimed is now
  // believed (device::Registry::ConfirmAddress), and saved.
  void ConfirmPeerAddress(const std::string& device_id, const std::string& ip);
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
  void trackActiveSend(const std::string& session_id, const std::string& target, const std::vector<std::string>& paths,
                       std::function<void()> cancel);
  void untrackActiveSend(const std::string& session_id);
  void cancelActiveSend(const std::string& session_id);
  void cancelAllActiveSends();
  // Sends a control message to the peer of a running send from a task of
  // its own; nothing when the session is not a running send of this daemon.
  void sendRemoteControl(const std::string& session_id, const std::string& type, const std::string& reason);
  // Sends a control message to `target` from a task of its own, then runs
  // `after` there (also when the message failed, which is logged at DEBUG).
  // With `limit`, the message is given up after that long. False when no
  // task could be started (`after` has not run).
  bool sendControlTo(const std::string& target, const std::string& session_id, const std::string& type,
                     const std::string& reason, std::optional<common::Duration> limit = std::nullopt,
                     std::function<void(ServiceInternals&)> after = {});

  // ---- running receives (receive_control.cpp) ----
  // UpdateSessionState for a receive running here: the engine's control,
  // and the same request to the sender. A cancel holds the receive at once,
  // tells the sender and only then ends the receive, so that the sender
  // ends its side as cancelled rather than meeting a closed connection.
  Error updateReceiveState(const transfer::ReceivingSession& rx, const std::string& state);
  // Where the sender of a receive takes control messages: the connection's
  // host at the port the registry knows for the device (else the
  // configured transfer port).
  std::string senderAddress(const transfer::RequestPeer& peer);
  // The engine's hook: a session's peer paused, resumed or cancelled it
  // here. A running send shows it in its stored state ("paused",
  // "transferring", "cancelled"); a receive's state is the engine's.
  void handlePeerControl(const std::string& session_id, std::string_view type);
  // A receive ended: it is no longer being cancelled.
  void forgetReceive(const std::string& session_id);

  // ---- the send driver (send.cpp) ----
  // Drives one send to its final state and returns its error: classifies
  // the roots, then runs runSendSessionAs. Runs on the caller's task.
  Error runSendSessionWithSpecs(const std::string& session_id, const std::string& target,
                                const std::vector<std::string>& paths, const std::vector<scan::SendPathSpec>& specs);
  // The driver after classification, with the class given (a class whose
  // roots changed since it was chosen can be driven too).
  Error runSendSessionAs(SendClass cls, const std::string& session_id, const std::string& target,
                         const std::vector<std::string>& paths, const std::vector<scan::SendPathSpec>& specs);
  // The progress callback of every send (after each chunk, on the send's
  // task): the session becomes "transferring" when it is still in a state
  // before files flow. The store is written only on that change, and a
  // chunk that ends after a pause or a final state changes nothing.
  void reportSendProgress(const transfer::Progress& progress);
  // Moves a session to `state` only from a state before files flow
  // (kPreTransferStates, except to the state it holds already); true when
  // written. Used for the send's own steps and the awaiting-confirm event.
  bool advanceSendState(const std::string& session_id, session::State state);

  // ---- parts ----
  transfer::Manager& Transfer() { return *transfer_; }
  session::Manager& Sessions() { return *sessions_; }
  receive::Receiver& Receiver() { return *receiver_; }
  // Absent when built withoutDiscovery.
  discovery::Service* Discovery() { return discovery_.get(); }
  // A copy of the service's configuration (deviceName and deviceId resolved).
  config::Config ConfigCopy() const;

 private:
  friend struct SendDriver;  // send.cpp
  friend Result<std::unique_ptr<Service>> NewService(std::optional<logger::Logger> log, config::Config cfg,
                                                     ServiceOptions opts);
  ServiceInternals(logger::Logger log, config::Config cfg, ServiceOptions opts);

  // The service context (a background context before Start).
  Context currentContext() const;
  void reconcilePersistedSessions();
  void pumpTransferEvents(Context ctx, transfer::Subscription sub);
  // Binds the transfer port (Start, before discovery), trying again a few
  // times while it is taken.
  Error openTransferListener(const Context& ctx);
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
  // What waitForTarget waits for and how it answers.
  struct TargetWait {
    std::string ip;
    int64_t port = 0;
    std::string target;  // the address text to probe, dial and remember
    std::string code;    // devices announcing it answer too; "" for none
    // Devices found by the code: trust each of them (codes and links), or
    // only the device at ip:port (link tokens).
    bool trustEachCandidate = true;
    // After a dial that worked: store the trusted "scan:" placeholder.
    bool placeholder = false;
  };
  // Adds the target to discovery's known peers and probes it; then, for the
  // connect wait, polls for devices announcing the code or an alive device
  // at ip:port, trusts and answers them; after the wait a TCP dial decides
  // (an empty answer when it fails).
  std::vector<CandidateTarget> waitForTarget(const TargetWait& w);
  std::vector<CandidateTarget> candidatesForCode(const std::string& code);
  void autoTrustByIP(const std::string& ip, int64_t port);
  // Trusts the devices (autoTrustByIP each), syncs the known peers.
  std::vector<CandidateTarget> trustAndAnswer(std::vector<CandidateTarget> list);
  // Stores the session ("connecting"), then runs its send on a task of the
  // service; the task id goes with the send request while it runs.
  Result<Session> startAsyncSend(const std::string& target, std::vector<std::string> roots,
                                 std::vector<scan::SendPathSpec> specs, const std::string& task_id);
  // Stores the trusted placeholder device of a direct dial and saves.
  void storePlaceholder(const std::string& ip, int64_t port);
  // Asks for devices.json to be saved. Announcements can arrive by the
  // thousand, so the save is batched: the registry saver writes at most once
  // per kRegistrySaveEvery (flushRegistry). With `always` (stop) it is
  // written at once whenever its bytes differ; trust changes call
  // flushRegistry themselves.
  void persistRegistry(bool always = false);
  // Stores a session's state; a failed save of sessions.json is logged
  // (saveLog_) and memory keeps the state. False only for an unknown session.
  bool storeState(const std::string& session_id, State state);
  // Remembers what the file holds after loading it.
  void notePersistedRegistry();
  // Starts a task of the service that holds the service; false when
  // refused.
  bool goTask(std::function<void(ServiceInternals&)> fn);

  config::Config cfg_;  // deviceName guarded by netMu_
  logger::Logger log_;
  ServiceOptions opts_;
  SaveLog saveLog_;
  std::unique_ptr<device::Registry> registry_;
  std::unique_ptr<discovery::Service> discovery_;
  std::unique_ptr<transfer::Manager> transfer_;
  std::unique_ptr<session::Manager> sessions_;
  // Shared with the transfer hooks and the per-file callback, which may run
  // on a connection task after the service is gone.
  std::shared_ptr<receive::Receiver> receiver_;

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

  // Receives whose cancel is on its way to their sender.
  std::mutex receiveMu_;
  std::set<std::string> receiveCancels_;

  std::mutex activeMu_;
  std::map<std::string, std::function<void()>> activeTx_;
  std::map<std::string, std::string> activeDst_;
  std::map<std::string, std::vector<std::string>> activePaths_;

  std::mutex refreshMu_;
  std::chrono::steady_clock::time_point lastRefresh_{};
  std::mutex discoveryMu_;

  // The announcement log table: device key -> time of its latest
  // announcement.
  std::mutex announceMu_;
  std::map<std::string, std::chrono::steady_clock::time_point> announceSeen_;
  // New device ids that announcements may add, per source group of the
  // datagrams (see handleDeviceDiscovered), and how many were turned away.
  common::KeyedRateLimiter newDevices_{kNewDevicesPerSecond, kNewDevicesBurst, 4096};
  std::atomic<uint64_t> newDevicesRefused_{0};

  std::mutex persistMu_;
  std::string persistedView_, persistedBytes_;
  std::atomic<bool> registryDirty_{false};

  common::TaskGroup tasks_;
};

// ---- the device id and name ----
// The configured id (trimmed) when not blank; else the id in `path`
// (trimmed) when not blank; else a new random id written to `path` (0600,
// folder 0755). An empty path gives a new id that is not stored. A read
// error other than absence is returned.
// The configured id, else the id file's 32 hexadecimal characters, else a
// new id written there (a file holding anything else is moved aside first).
Result<std::string> resolveOrCreateDeviceID(const std::string& configured, const std::string& path,
                                            const logger::Logger& log = logger::Default());
// 32 lower-case hex characters from the system's random source.
Result<std::string> randomDeviceID();
// The name the daemon gives itself when no name is configured: the
// computer's own name (common::platform::ComputerName), "HOSTNAME",
// "DEVICE_NAME" (the first that is not blank), else "Drovel".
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
  std::string host;      // brackets removed; may be empty
  std::string portText;  // digits as written
  std::string code;      // the path trimmed of "/", upper-cased
};
std::optional<DirectLink> parseDirectLink(std::string_view link);

}  // namespace drovel::service
