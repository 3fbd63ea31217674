// Service: the core service's public face. Every call goes to the shared
// internals (internals.h); destruction stops the service and waits a
// bounded time for its tasks, which hold the internals while they run.
#include "service/internals.h"

namespace drovel::service {

// Takes a share of the internals. The forwarding methods dereference in_ without a check, so the
// pointer must not be null; only the destructor tolerates that.
Service::Service(std::shared_ptr<ServiceInternals> in) : in_(std::move(in)) {}

Service::~Service() {
  // Runs before in_ is released, because members are destroyed after the destructor body.
  if (in_) in_->Teardown();
}

// Calling Start again while running succeeds and does nothing, but after Stop it returns an error,
// so a stopped service cannot be restarted.
Error Service::Start() { return in_->Start(); }
Error Service::Stop() { return in_->Stop(); }
void Service::CancelOnly() { in_->CancelOnly(); }

Result<SelfInfo> Service::GetSelfInfo() { return in_->GetSelfInfo(); }
void Service::SetDeviceName(const std::string& name) { in_->SetDeviceName(name); }
void Service::SetFileHashEnabled(bool on) { in_->SetFileHashEnabled(on); }

// The handler can still be blocked in a connection task when this object is gone, so whatever it
// captures must be owned by it, for example through a shared_ptr.
void Service::SetReceiveRequestHandler(transfer::ReceiveRequestHandler handler) {
  in_->SetReceiveRequestHandler(std::move(handler));
}
transfer::Subscription Service::SubscribeTransferEvents(int size) { return in_->SubscribeTransferEvents(size); }
// Events also drive session state once started: an awaiting-confirm event with direction "send"
// stores "awaiting_confirm" on its session, while one with "receive" leaves the session alone.
void Service::EmitTransferEvent(transfer::Event event) { in_->EmitTransferEvent(std::move(event)); }

Result<std::vector<Session>> Service::GetSessions() { return in_->GetSessions(); }
Result<std::vector<Session>> Service::ListPendingSessions() { return in_->ListPendingSessions(); }
// Port 0 stands for the configured transfer port; 4000 is stored as 4000.
Result<Session> Service::CreateSession(const std::string& ip, int64_t port) { return in_->CreateSession(ip, port); }
// An unknown id gives "session not found". Cancelling a send that this service is running also
// calls its cancel function and notifies the peer; for an incoming session the change stays local.
Error Service::UpdateSessionState(const std::string& session_id, const std::string& state) {
  return in_->UpdateSessionState(session_id, state);
}
std::map<std::string, std::string> Service::ReceiveSessionStates() { return in_->ReceiveSessionStates(); }
Error Service::CleanupPeerTask(const std::string& target, const std::string& task_id) {
  return in_->CleanupPeerTask(target, task_id);
}

// A failed send returns the error and leaves its session marked "failed".
Error Service::SendText(const std::string& target, const std::string& text) { return in_->SendText(target, text); }
Error Service::SendFiles(const std::string& target, const std::vector<std::string>& paths) {
  return in_->SendFiles(target, paths);
}
Result<Session> Service::StartSendFiles(const std::string& target, const std::vector<std::string>& paths) {
  return in_->StartSendFiles(target, paths, "");
}
Result<Session> Service::StartSendFilesWithTaskID(const std::string& target, const std::vector<std::string>& paths,
                                                  const std::string& task_id) {
  return in_->StartSendFiles(target, paths, task_id);
}
Result<Session> Service::StartSendPaths(const std::string& target, const std::vector<scan::SendPathSpec>& specs) {
  return in_->StartSendPaths(target, specs, "");
}
Result<Session> Service::StartSendPathsWithTaskID(const std::string& target,
                                                  const std::vector<scan::SendPathSpec>& specs,
                                                  const std::string& task_id) {
  return in_->StartSendPaths(target, specs, task_id);
}

Result<std::vector<device::Device>> Service::ListDevices() { return in_->ListDevices(); }
discovery::Diagnostics Service::DiscoveryDiagnostics() { return in_->DiscoveryDiagnostics(); }
// A second call within 1.5 s of the last refresh returns at once without probing.
Error Service::RefreshDiscovery() { return in_->RefreshDiscovery(); }
// Success can carry an empty list: a code nobody answers for yields that after a few seconds of
// blocking. The device's own code is an error.
Result<std::vector<CandidateTarget>> Service::ConnectByCode(const std::string& code) {
  return in_->ConnectByCode(code);
}
PeerCheckResult Service::CheckPeerConnectivity(const std::string& ip, int64_t port) {
  return in_->CheckPeerConnectivity(ip, port);
}
service::DiagnosticsReport Service::DiagnosticsReport(int64_t api_port) { return in_->DiagnosticsReport(api_port); }
Error Service::ResetTrustedPeer(const std::string& device_id) { return in_->ResetTrustedPeer(device_id); }
bool Service::PinPeerCertificate(const std::string& device_id, const std::string& fingerprint) {
  return in_->PinPeerCertificate(device_id, fingerprint);
}
void Service::TrustDevice(const std::string& device_id, const std::string& name, const std::string& ip, int64_t port,
                          const std::string& platform) {
  in_->TrustDevice(device_id, name, ip, port, platform);
}
void Service::UntrustDevice(const std::string& device_id) { in_->UntrustDevice(device_id); }
bool Service::IsTrustedDevice(const std::string& device_id) { return in_->IsTrustedDevice(device_id); }
// Hands out the live registry, not a copy, so changes take effect directly; don't keep the
// reference beyond the service.
device::Registry& Service::Registry() { return in_->Registry(); }

}  // namespace drovel::service
