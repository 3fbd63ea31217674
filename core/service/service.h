// The core service: the object through which the daemon host runs the
// daemon, implementing the host's contract (HostCore, host_core.h). It owns
// the peer device registry, the discovery service, the session store and
// the transfer manager, keeps the daemon's own identity (device id, device
// name, advertised address, connect code), installs the receive hooks into
// the transfer engine, follows the transfer events it needs and runs the
// periodic tasks. Its code is split by idea: service.cpp (construction,
// lifecycle, identity), registry.cpp (the registry callbacks and saving
// devices.json), sessions.cpp (stored sessions, texts, running sends),
// receive_control.cpp (running receives), peers.cpp (the device list,
// refresh, the network watcher, the trusted-device checker, connect by
// code), send.cpp (the send driver), diagnostics.cpp (the self-check).
//
// Lifecycle: NewService builds everything and starts nothing (no task runs,
// nothing listens, nothing is announced). Start starts the tasks and the
// transfer listener; Stop (or CancelOnly) ends them by cancelling the
// service's context. The host calls SetReceiveRequestHandler before Start so
// no incoming transfer is accepted without it.
//
// Ownership: NewService returns the owner's pointer. When its last copy
// goes, the service is stopped and waits up to teardownWait for its tasks
// and then for the transfer engine's connections. Every task the service
// starts holds the service itself, and the hooks installed into the
// transfer engine and discovery hold weak references (the engine and
// discovery are owned here, so a strong one would never let go): a task
// still running after the teardown wait keeps what it uses alive until it
// ends, so nothing is freed under it, and nothing in the destructor waits.
//
// Threads: every method is safe to call from any task at the same time. No
// lock of the service is held while another component is called, except
// that a network re-selection holds discoveryMu_ (and takes netMu_ inside
// it) while it stops and restarts discovery, and a discovery refresh holds
// it while it sends its probes, not while it waits for the answers. The
// service calls the host back only through the handler it was given.
// Callbacks run on the caller's task: handleDeviceDiscovered on discovery's
// reading tasks, handlePeerDiscovered on the task that dialled,
// handleIncomingText and the file writer on the task serving a connection.
//
// Errors: operations return common::Error values with the texts named in
// host_core.h; nothing throws. Failed saves of the device registry are
// logged, not returned, except where a method says so.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/ratelimit.h"
#include "common/tasks.h"
#include "common/times.h"
#include "config/config.h"
#include "device/device.h"
#include "discovery/discovery.h"
#include "logger/logger.h"
#include "netaddr/netaddr.h"
#include "receive/writer.h"
#include "service/host_core.h"
#include "service/report.h"
#include "service/savelog.h"
#include "service/send.h"
#include "session/store.h"
#include "transfer/events.h"
#include "transfer/knobs.h"
#include "transfer/manager.h"

namespace drovel::service {

using common::Context;
using session::State;

// Announcements may add new devices at this rate per source group (an IPv4
// address, an IPv6 /64), after a first burst: a host runs one daemon or a
// few, and announces the same id every few seconds.
inline constexpr double kNewDevicesPerSecond = 1;
inline constexpr double kNewDevicesBurst = 16;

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
  // How long the teardown (when the owner's pointer goes) waits for the
  // service's tasks, and then for the transfer engine's connections.
  common::Duration teardownWait = std::chrono::seconds(10);
};

class Service final : public HostCore, public std::enable_shared_from_this<Service> {
 public:
  // Nothing waits here: the owner's pointer tore the service down (see
  // Ownership above), and whatever runs still holds what it uses.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- HostCore (host_core.h) ----
  Error Start() override;
  Error Stop() override;
  void SetReceiveRequestHandler(transfer::ReceiveRequestHandler handler) override;
  transfer::Subscription SubscribeTransferEvents(int size) override;
  void EmitTransferEvent(transfer::Event event) override;
  Result<SelfInfo> GetSelfInfo() override;
  // A blank name becomes ownDefaultDeviceName().
  void SetDeviceName(const std::string& name) override;
  void SetFileHashEnabled(bool on) override;
  Result<std::vector<Session>> GetSessions() override;
  Result<std::vector<Session>> ListPendingSessions() override;
  Result<Session> CreateSession(const std::string& ip, int64_t port) override;
  Error UpdateSessionState(const std::string& session_id, const std::string& state) override;
  std::map<std::string, std::string> ReceiveSessionStates() override;
  Error CleanupPeerTask(const std::string& target, const std::string& task_id) override;
  Error SendText(const std::string& target, const std::string& text) override;
  Error SendFiles(const std::string& target, const std::vector<std::string>& paths) override;
  Result<Session> StartSendFilesWithTaskID(const std::string& target, const std::vector<std::string>& paths,
                                           const std::string& task_id) override;
  Result<Session> StartSendPathsWithTaskID(const std::string& target, const std::vector<scan::SendPathSpec>& specs,
                                           const std::string& task_id) override;
  Result<std::vector<device::Device>> ListDevices() override;
  Error RefreshDiscovery() override;
  Result<std::vector<CandidateTarget>> ConnectByCode(const std::string& code) override;
  // Never fails.
  Result<PeerCheckResult> CheckPeerConnectivity(const std::string& ip, int64_t port) override;
  // Never fails.
  Result<service::DiagnosticsReport> DiagnosticsReport(int64_t api_port) override;
  Error ResetTrustedPeer(const std::string& device_id) override;
  bool PinPeerCertificate(const std::string& device_id, const std::string& fingerprint) override;
  void TrustDevice(const std::string& device_id, const std::string& name, const std::string& ip, int64_t port,
                   const std::string& platform) override;
  void UntrustDevice(const std::string& device_id) override;
  bool IsTrustedDevice(const std::string& device_id) override;

  // ---- beyond the host's contract ----
  // Cancels the service context and nothing else (no effect before Start).
  void CancelOnly();
  // Discovery's path record (empty without discovery).
  discovery::Diagnostics DiscoveryDiagnostics();
  // The registry itself (thread-safe on its own).
  device::Registry& Registry() { return *registry_; }

  // The service's own steps follow, run by its tasks and hooks; they are
  // public for the package's tests and test harnesses, which drive a step
  // directly.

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
  // A TLS handshake from `ip` showed the pinned certificate of the trusted
  // device `device_id`: an address that its announcements claimed is now
  // believed (device::Registry::ConfirmAddress), and saved.
  void ConfirmPeerAddress(const std::string& device_id, const std::string& ip);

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

  // ---- the table of running sends (the send driver's; sessions.cpp) ----
  void trackActiveSend(const std::string& session_id, const std::string& target, const std::vector<std::string>& paths,
                       std::function<void()> cancel);
  void untrackActiveSend(const std::string& session_id);
  void cancelAllActiveSends();

  // ---- the send driver (send.cpp) ----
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

  // ---- the parts it owns ----
  transfer::Manager& Transfer() { return *transfer_; }
  session::Manager& Sessions() { return *sessions_; }
  // Absent when built withoutDiscovery.
  discovery::Service* Discovery() { return discovery_.get(); }
  // A copy of the service's configuration (deviceName and deviceId resolved).
  config::Config ConfigCopy() const;

  // Stop, then the bounded waits of teardown, when the owner's pointer
  // goes: the service's tasks, then the engine's connections; discovery is
  // stopped.
  void Teardown();

 private:
  friend struct SendDriver;  // send.cpp
  friend Result<std::shared_ptr<Service>> NewService(std::optional<logger::Logger> log, config::Config cfg,
                                                     ServiceOptions opts);
  Service(logger::Logger log, config::Config cfg, ServiceOptions opts);

  // The device ids the registry lists at a send's target ("host:port"):
  // the peer that answers there must be one of them (none: any).
  std::vector<std::string> targetDeviceIds(const std::string& target) const;
  // The registry saver: flushRegistry every kRegistrySaveEvery while a save
  // is pending, until `ctx` ends.
  void runRegistrySaver(const Context& ctx);
  // Fails the active sessions with a peer that announced its departure.
  void markReconnectSessionsForPeer(const std::string& ip, int64_t port);

  // ---- the table of running sends (sessions.cpp) ----
  void cancelActiveSend(const std::string& session_id);
  // Sends a control message to the peer of a running send from a task of
  // its own; nothing when the session is not a running send of this daemon.
  void sendRemoteControl(const std::string& session_id, const std::string& type, const std::string& reason);
  // Sends a control message to `target` from a task of its own, then runs
  // `after` there (also when the message failed, which is logged at DEBUG).
  // With `limit`, the message is given up after that long. False when no
  // task could be started (`after` has not run).
  bool sendControlTo(const std::string& target, const std::string& session_id, const std::string& type,
                     const std::string& reason, std::optional<common::Duration> limit = std::nullopt,
                     std::function<void(Service&)> after = {});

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
  bool goTask(std::function<void(Service&)> fn);

  config::Config cfg_;  // deviceName guarded by netMu_
  logger::Logger log_;
  ServiceOptions opts_;
  SaveLog saveLog_;
  std::unique_ptr<device::Registry> registry_;
  std::unique_ptr<discovery::Service> discovery_;
  std::shared_ptr<transfer::Manager> transfer_;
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

// Builds the service: selects local addresses, resolves the device name and
// id, encodes the connect code, loads the registry, builds discovery, opens
// the session store, builds the transfer manager and installs the hooks.
// Starts nothing. Returns the owner's pointer (see Ownership above). Fails
// with the error of the device id or the session store. Without a logger
// the process's default logger is used.
Result<std::shared_ptr<Service>> NewService(std::optional<logger::Logger> log, config::Config cfg,
                                            ServiceOptions opts = {});

}  // namespace drovel::service
