// What the daemon host needs of the core service, as one interface.
//
// The routes, the event stream and the receive confirmation call only this
// interface, never the transfer engine, the session store or the registry
// directly. ServiceCore puts the real core service (api::Service) behind it;
// tests put a small fake of their own behind it so that the HTTP layer can
// be exercised without starting discovery.
//
// Threads: every method may be called from any task (HTTP request tasks,
// the transfer engine's connection tasks) at the same time; the host holds
// none of its locks while calling.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/service.h"
#include "common/error.h"
#include "common/json.h"
#include "device/device.h"
#include "session/store.h"
#include "transfer/manager.h"

namespace drovel::daemonhost {

using common::Error;
using common::Json;
using common::Result;

class HostCore {
 public:
  virtual ~HostCore() = default;

  // ---- lifecycle ----
  virtual Error Start() = 0;
  // Safe to call twice and without Start.
  virtual Error Stop() = 0;
  // Installed before Start so no incoming transfer passes without it.
  virtual void SetReceiveRequestHandler(transfer::ReceiveRequestHandler handler) = 0;
  // A subscription to the transfer event bus with a queue of `size`.
  virtual transfer::Subscription SubscribeTransferEvents(int size) = 0;
  // Publishes an event on the same bus (extraction progress).
  virtual void EmitTransferEvent(transfer::Event event) = 0;

  // ---- identity, peers, sessions ----
  virtual Result<api::SelfInfo> GetSelfInfo() = 0;
  virtual Result<std::vector<device::Device>> ListDevices() = 0;
  virtual Result<std::vector<session::Session>> GetSessions() = 0;
  virtual Result<std::vector<session::Session>> ListPendingSessions() = 0;
  virtual Result<session::Session> CreateSession(const std::string& ip, int64_t port) = 0;
  virtual Error UpdateSessionState(const std::string& session_id, const std::string& state) = 0;
  virtual Error CleanupPeerTask(const std::string& target, const std::string& task_id) = 0;
  virtual Result<std::vector<api::CandidateTarget>> ConnectByCode(const std::string& code) = 0;
  virtual Error RefreshDiscovery() = 0;
  virtual Error ResetTrustedPeer(const std::string& device_id) = 0;
  virtual void TrustDevice(const std::string& device_id, const std::string& name, const std::string& ip,
                           int64_t port, const std::string& platform) = 0;
  virtual void UntrustDevice(const std::string& device_id) = 0;
  // Whether the registry holds a device with this id and it is trusted.
  virtual bool IsTrustedDevice(const std::string& device_id) = 0;
  virtual void SetDeviceName(const std::string& name) = 0;
  virtual void SetFileHashEnabled(bool on) = 0;
  // The PeerCheckResult of a peer, as its JSON object.
  virtual Result<Json> CheckPeerConnectivity(const std::string& ip, int64_t port) = 0;
  // The network self-check report, as its JSON object; `api_port` is the
  // preferred local API port.
  virtual Result<Json> DiagnosticsReport(int64_t api_port) = 0;

  // ---- sends ----
  virtual Error SendText(const std::string& target, const std::string& text) = 0;
  // Runs a whole send; returns when it has ended.
  virtual Error SendFiles(const std::string& target, const std::vector<std::string>& paths) = 0;
  virtual Result<session::Session> StartSendFilesWithTaskID(const std::string& target,
                                                            const std::vector<std::string>& paths,
                                                            const std::string& task_id) = 0;
  virtual Result<session::Session> StartSendPathsWithTaskID(const std::string& target,
                                                            const std::vector<scan::SendPathSpec>& specs,
                                                            const std::string& task_id) = 0;
};

// The error text of an operation that the core service does not offer yet.
inline constexpr const char* kNotImplemented = "not implemented";

// The real core service behind HostCore. Owns the service.
std::unique_ptr<HostCore> NewServiceCore(std::unique_ptr<api::Service> svc);

}  // namespace drovel::daemonhost
