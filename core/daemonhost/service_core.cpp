// HostCore over the real core service.
#include <utility>

#include "daemonhost/core.h"

namespace drovel::daemonhost {

namespace {

// Hands each HostCore call on to the one service it owns. It keeps no other state and takes no
// lock, so what may be called from several threads at once is decided by the service.
class ServiceCore final : public HostCore {
 public:
  // Takes over the service. The pointer must not be null, since the methods below use it without a
  // check.
  explicit ServiceCore(std::unique_ptr<service::Service> svc) : svc_(std::move(svc)) {}

  Error Start() override { return svc_->Start(); }
  Error Stop() override { return svc_->Stop(); }
  // The handler is moved on and no copy stays here, so replacing it later means calling this again
  // with a new one.
  void SetReceiveRequestHandler(transfer::ReceiveRequestHandler handler) override {
    svc_->SetReceiveRequestHandler(std::move(handler));
  }
  transfer::Subscription SubscribeTransferEvents(int size) override { return svc_->SubscribeTransferEvents(size); }
  void EmitTransferEvent(transfer::Event event) override { svc_->EmitTransferEvent(std::move(event)); }

  Result<service::SelfInfo> GetSelfInfo() override { return svc_->GetSelfInfo(); }
  Result<std::vector<device::Device>> ListDevices() override { return svc_->ListDevices(); }
  Result<std::vector<session::Session>> GetSessions() override { return svc_->GetSessions(); }
  Result<std::vector<session::Session>> ListPendingSessions() override { return svc_->ListPendingSessions(); }
  Result<session::Session> CreateSession(const std::string& ip, int64_t port) override {
    return svc_->CreateSession(ip, port);
  }
  Error UpdateSessionState(const std::string& id, const std::string& state) override {
    return svc_->UpdateSessionState(id, state);
  }
  std::map<std::string, std::string> ReceiveSessionStates() override { return svc_->ReceiveSessionStates(); }
  Error CleanupPeerTask(const std::string& target, const std::string& task_id) override {
    return svc_->CleanupPeerTask(target, task_id);
  }
  Result<std::vector<service::CandidateTarget>> ConnectByCode(const std::string& code) override {
    return svc_->ConnectByCode(code);
  }
  Error RefreshDiscovery() override { return svc_->RefreshDiscovery(); }
  Error ResetTrustedPeer(const std::string& id) override { return svc_->ResetTrustedPeer(id); }
  void PinPeerCertificate(const std::string& id, const std::string& fingerprint) override {
    (void)svc_->PinPeerCertificate(id, fingerprint);
  }
  // Returns nothing, so a caller can't learn from this call whether the device was stored. The
  // receive route knows no address and passes an empty `ip` and port 0.
  void TrustDevice(const std::string& id, const std::string& name, const std::string& ip, int64_t port,
                   const std::string& platform) override {
    svc_->TrustDevice(id, name, ip, port, platform);
  }
  void UntrustDevice(const std::string& id) override { svc_->UntrustDevice(id); }
  bool IsTrustedDevice(const std::string& id) override { return svc_->IsTrustedDevice(id); }
  void SetDeviceName(const std::string& name) override { svc_->SetDeviceName(name); }
  void SetFileHashEnabled(bool on) override { svc_->SetFileHashEnabled(on); }

  Error SendText(const std::string& target, const std::string& text) override { return svc_->SendText(target, text); }
  Error SendFiles(const std::string& target, const std::vector<std::string>& paths) override {
    return svc_->SendFiles(target, paths);
  }
  // Unlike SendFiles, which reports one final error, this returns a session whose id the routes
  // give to the client. The upload route passes an empty `task_id`, the local route the client's
  // own.
  Result<session::Session> StartSendFilesWithTaskID(const std::string& target, const std::vector<std::string>& paths,
                                                    const std::string& task_id) override {
    return svc_->StartSendFilesWithTaskID(target, paths, task_id);
  }
  // The counterpart for paths that come with details of their own. The local send route uses it
  // when the request has usable items.
  Result<session::Session> StartSendPathsWithTaskID(const std::string& target,
                                                    const std::vector<scan::SendPathSpec>& specs,
                                                    const std::string& task_id) override {
    return svc_->StartSendPathsWithTaskID(target, specs, task_id);
  }

  // The report becomes JSON here, so users of HostCore need not know its type. There is no error
  // branch: what the check found, good or bad, is carried in the JSON.
  Result<Json> CheckPeerConnectivity(const std::string& ip, int64_t port) override {
    return svc_->CheckPeerConnectivity(ip, port).ToJson();
  }
  Result<Json> DiagnosticsReport(int64_t api_port) override { return svc_->DiagnosticsReport(api_port).ToJson(); }

 private:
  // The sole owner: the service is destroyed with this object. No destructor here calls Stop, so
  // an orderly stop is a separate call.
  std::unique_ptr<service::Service> svc_;
};

}  // namespace

// The class is local to this source file, so this is how other code gets one, and it sees just the
// HostCore interface.
std::unique_ptr<HostCore> NewServiceCore(std::unique_ptr<service::Service> svc) {
  return std::make_unique<ServiceCore>(std::move(svc));
}

}  // namespace drovel::daemonhost
