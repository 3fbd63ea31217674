// HostCore: the one interface through which the daemon host holds the core
// service.
//
// The routes, the event stream and the receive confirmation call only this
// interface, never the transfer engine, the session store or the registry
// directly. NewServiceCore puts the real core service (service::Service) behind
// it; tests put a small fake of their own behind it so that the HTTP layer
// can be exercised without starting discovery.
//
// Threads: every method may be called from any task (HTTP request tasks,
// the transfer engine's connection tasks) at the same time; the host holds
// none of its locks while calling, and an implementation calls the host
// back only through the receive-request handler it was given.
//
// Errors: a failing operation returns a common::Error whose text the route
// answers as {"error": <text>} (the status is the route's); texts are those
// of the core service (service/service.h). Nothing throws.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/service.h"
#include "common/error.h"
#include "common/json.h"
#include "device/device.h"
#include "scan/scan.h"
#include "session/store.h"
#include "transfer/events.h"
#include "transfer/manager.h"

namespace drovel::daemonhost {

using common::Error;
using common::Json;
using common::Result;

class HostCore {
 public:
  virtual ~HostCore() = default;

  // ---- lifecycle ----
  // Starts the core's tasks and its transfer listener; the error of a part
  // that could not start (the host then fails to start with it).
  virtual Error Start() = 0;
  // Stops the core's tasks; never waits long. Safe to call twice and without
  // Start. Destroying the core waits (bounded) for what still runs.
  virtual Error Stop() = 0;
  // Installed before Start so no incoming transfer passes without it. Called
  // on a transfer connection task per incoming send; may wait for the user.
  virtual void SetReceiveRequestHandler(transfer::ReceiveRequestHandler handler) = 0;
  // A subscription to the transfer event bus with a queue of `size`; the
  // subscription stays safe to use after the core is gone.
  virtual transfer::Subscription SubscribeTransferEvents(int size) = 0;
  // Publishes an event on the same bus (extraction progress); never blocks.
  virtual void EmitTransferEvent(transfer::Event event) = 0;

  // ---- identity, peers, sessions ----
  virtual Result<service::SelfInfo> GetSelfInfo() = 0;
  virtual Result<std::vector<device::Device>> ListDevices() = 0;
  virtual Result<std::vector<session::Session>> GetSessions() = 0;
  virtual Result<std::vector<session::Session>> ListPendingSessions() = 0;
  // A stored session in state "init" (port 0: the transfer port).
  virtual Result<session::Session> CreateSession(const std::string& ip, int64_t port) = 0;
  // Applies and stores any state text; "session not found" for an unknown id.
  virtual Error UpdateSessionState(const std::string& session_id, const std::string& state) = 0;
  // The state of each receive running here, by session id ("paused",
  // "cancelled" or "transferring"), as the engine knows it before any
  // event tells of it. None by default.
  virtual std::map<std::string, std::string> ReceiveSessionStates() { return {}; }
  // Asks a peer to delete a task's part files (10 s limit); the peer's or
  // the connection's error.
  virtual Error CleanupPeerTask(const std::string& target, const std::string& task_id) = 0;
  // Resolves a code, link token or link (about 4 s at most); an empty list
  // when nobody answers, "cannot connect to self" for the own code.
  virtual Result<std::vector<service::CandidateTarget>> ConnectByCode(const std::string& code) = 0;
  // Probes the listed devices (debounced); never fails in the real core.
  virtual Error RefreshDiscovery() = 0;
  // Forgets a device's pinned certificate; the pin store's save error.
  virtual Error ResetTrustedPeer(const std::string& device_id) = 0;
  // Pins the certificate that an accepted request showed for its device
  // (SendRequest::remoteCertFingerprint), after the user trusted it; a
  // device pinned already keeps its pin.
  virtual void PinPeerCertificate(const std::string& device_id, const std::string& fingerprint) = 0;
  // Trust and its withdrawal in the device registry (saved; a failed save
  // is logged by the core).
  virtual void TrustDevice(const std::string& device_id, const std::string& name, const std::string& ip,
                           int64_t port, const std::string& platform) = 0;
  virtual void UntrustDevice(const std::string& device_id) = 0;
  // Whether the registry holds a device with this id and it is trusted.
  virtual bool IsTrustedDevice(const std::string& device_id) = 0;
  virtual void SetDeviceName(const std::string& name) = 0;
  virtual void SetFileHashEnabled(bool on) = 0;
  // The PeerCheckResult of a peer, as its JSON object (about 6 s at most).
  virtual Result<Json> CheckPeerConnectivity(const std::string& ip, int64_t port) = 0;
  // The network self-check report, as its JSON object; `api_port` is the
  // preferred local API port. About 2 s.
  virtual Result<Json> DiagnosticsReport(int64_t api_port) = 0;

  // ---- sends ----
  virtual Error SendText(const std::string& target, const std::string& text) = 0;
  // Runs a whole send; returns when it has ended, with its error.
  virtual Error SendFiles(const std::string& target, const std::vector<std::string>& paths) = 0;
  // Start a send in the background and return its session at once.
  virtual Result<session::Session> StartSendFilesWithTaskID(const std::string& target,
                                                            const std::vector<std::string>& paths,
                                                            const std::string& task_id) = 0;
  virtual Result<session::Session> StartSendPathsWithTaskID(const std::string& target,
                                                            const std::vector<scan::SendPathSpec>& specs,
                                                            const std::string& task_id) = 0;
};

// The real core service behind HostCore. Owns the service.
std::unique_ptr<HostCore> NewServiceCore(std::unique_ptr<service::Service> svc);

}  // namespace drovel::daemonhost
