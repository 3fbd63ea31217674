// The Manager: the engine's public face. Every call goes to the shared
// engine state; the long-running ones (Listen, Send, probes, side requests)
// hold their own reference, so the state lives as long as they run.
#include "transfer/manager.h"

#include "transfer/engine.h"

namespace drovel::transfer {

// The engine is shared, not owned alone: connection tasks and long calls hold references of their
// own and may outlast the Manager.
Manager::Manager(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

std::unique_ptr<Manager> Manager::NewManager(std::optional<logger::Logger> log, int port,
                                             std::optional<Knobs> knobs) {
  return std::unique_ptr<Manager>(new Manager(Engine::New(std::move(log), port, knobs)));
}

// The result is dropped because nobody is left to receive it. After an explicit Shutdown this
// returns at once with the stored result and does not wait a second time.
Manager::~Manager() { (void)Shutdown(kDefaultShutdownWait); }

// Closes the engine once and remembers the outcome. The lock is held during the wait, so a second
// caller blocks until the first is done and then gets the same answer. Its own `bound` has no
// effect: after a first call returned false, a later one with a longer bound returns false
// immediately.
bool Manager::Shutdown(std::chrono::steady_clock::duration bound) {
  std::lock_guard lock(shutdownMu_);
  // Tests whether a result is stored, not what it is; a stored false also ends the call here.
  if (shutdown_) return *shutdown_;
  const bool done = engine_->CloseAndWaitTasks(bound);
  if (!done) {
    // Not fatal: the tasks still running hold the engine through their own references, so its
    // state stays valid until the last one ends.
    engine_->log().Warn("transfer tasks still running after the shutdown wait; they keep the engine until they end",
                        {{"running", static_cast<int64_t>(engine_->RunningTasks())}});
  }
  shutdown_ = done;
  return done;
}

void Manager::SetSelfIdentity(std::string_view device_id, std::string_view device_name,
                              std::string_view platform) {
  engine_->SetSelfIdentity(device_id, device_name, platform);
}
void Manager::SetSelfDeviceName(std::string_view name) { engine_->SetSelfDeviceName(name); }
std::string Manager::SelfDeviceName() const { return engine_->SelfDeviceName(); }
std::string Manager::SelfDeviceID() const { return engine_->SelfDeviceID(); }
void Manager::SetFileHashEnabled(bool on) { engine_->SetFileHashEnabled(on); }
bool Manager::FileHashEnabled() const { return engine_->FileHashEnabled(); }
// Returns a reference obtained from the engine, so copy what is needed beyond the engine's life.
const Knobs& Manager::knobs() const { return engine_->knobs(); }
int Manager::port() const { return engine_->port(); }

// The setters from here on move their argument into the engine; the Manager keeps no copy of a
// sink or handler.
void Manager::SetReceiveSink(std::shared_ptr<ReceiveSink> sink) { engine_->SetReceiveSink(std::move(sink)); }
void Manager::SetReceiveRequestHandler(ReceiveRequestHandler h) { engine_->SetReceiveRequestHandler(std::move(h)); }
void Manager::SetReceiveTextHandler(ReceiveTextHandler h) { engine_->SetReceiveTextHandler(std::move(h)); }
void Manager::SetPeerDiscoveredHandler(PeerDiscoveredHandler h) { engine_->SetPeerDiscoveredHandler(std::move(h)); }
void Manager::SetPeerProvenHandler(PeerProvenHandler h) { engine_->SetPeerProvenHandler(std::move(h)); }
void Manager::SetSessionControlHandler(SessionControlHandler h) { engine_->SetSessionControlHandler(std::move(h)); }

Subscription Manager::SubscribeEvents(int capacity) { return engine_->SubscribeEvents(capacity); }
void Manager::EmitEvent(Event e) { engine_->publish(std::move(e)); }
// The returned function holds the engine weakly, so it may be stored anywhere, even inside
// something the engine owns, without keeping the engine alive.
EventSink Manager::Publisher() const {
  return [weak = std::weak_ptr<Engine>(engine_)](Event e) {
    // lock() keeps the engine alive for the length of this publish. Once the engine is gone, the
    // event is dropped silently.
    if (auto engine = weak.lock()) engine->publish(std::move(e));
  };
}

// This call and the other short ones use engine_ without a reference of their own, so the Manager
// must not be destroyed while they run.
Error Manager::PauseSession(const std::string& session_id) { return engine_->PauseSession(session_id); }
Error Manager::ResumeSession(const std::string& session_id) { return engine_->ResumeSession(session_id); }
Error Manager::CancelSession(const std::string& session_id, std::string_view reason) {
  return engine_->CancelSession(session_id, reason);
}
std::optional<ReceivingSession> Manager::FindReceivingSession(const std::string& session_id) const {
  return engine_->FindReceivingSession(session_id);
}
std::vector<ReceivingSession> Manager::ReceivingSessions() const { return engine_->ReceivingSessions(); }
void Manager::SetSessionTaskID(std::string_view session_id, std::string_view task_id) {
  engine_->SetSessionTaskID(session_id, task_id);
}
void Manager::ClearSessionTaskID(std::string_view session_id) { engine_->ClearSessionTaskID(session_id); }
std::string Manager::TaskIDForSession(std::string_view session_id) const {
  return engine_->TaskIDForSession(session_id);
}

Error Manager::SendSessionControl(const Context& ctx, const std::string& addr, const std::string& session_id,
                                  std::string_view type, const std::string& reason) {
  // The local copy keeps the engine alive if the Manager is destroyed during the request. After
  // this line no member of the Manager is touched, and that must stay so.
  auto engine = engine_;
  return engine->SendSessionControl(ctx, addr, session_id, type, reason);
}
Error Manager::SendText(const Context& ctx, const std::string& addr, const std::string& session_id,
                        const std::string& text, const std::vector<std::string>& expect_ids) {
  // Own reference for the length of the exchange, as in SendSessionControl.
  auto engine = engine_;
  return engine->SendText(ctx, addr, session_id, text, expect_ids);
}
Error Manager::SendCleanupRequest(const Context& ctx, const std::string& addr, const std::string& task_id) {
  // Held until the peer's answer or an error ends the call.
  auto engine = engine_;
  return engine->SendCleanupRequest(ctx, addr, task_id);
}

std::string Manager::SelfFingerprint() const { return engine_->SelfFingerprint(); }
Error Manager::ResetTrustedPeer(std::string_view device_id) { return engine_->ResetTrustedPeer(device_id); }
bool Manager::PinPeerCertificate(std::string_view device_id, std::string_view fingerprint) {
  return engine_->PinPeerCertificate(device_id, fingerprint);
}
std::map<std::string, std::string> Manager::TrustedPeers() const { return engine_->TrustedPeers(); }
// The three path getters return references from the engine, with the same limit on their use as
// knobs().
const std::string& Manager::CertPath() const { return engine_->CertPath(); }
const std::string& Manager::KeyPath() const { return engine_->KeyPath(); }
const std::string& Manager::TrustStorePath() const { return engine_->TrustStorePath(); }
Result<PeerIdentity> Manager::ProbeTCPHealth(const Context& ctx, const std::string& addr,
                                             std::chrono::nanoseconds limit) {
  // A probe may last up to its limit, so it holds the engine too.
  auto engine = engine_;
  return engine->ProbeTCPHealth(ctx, addr, limit);
}

// Optional before Listen, which opens the listener itself if needed. Calling it first reports a
// bind failure directly, before a thread is given to the accept loop.
Error Manager::OpenListener() { return engine_->OpenListener(); }
// Blocks until `ctx` is cancelled or accepting fails for good. It returns an error in both cases,
// so after a cancel the "use of closed network connection" error is the normal end.
Error Manager::Listen(const Context& ctx) {
  // Needed here above all, since the accept loop can run for as long as the program does.
  auto engine = engine_;
  return engine->Listen(ctx);
}
ListenerStatus Manager::GetListenerStatus() const { return engine_->GetListenerStatus(); }
int Manager::BoundPort() const { return engine_->BoundPort(); }

// `opts` is this call's own copy and lives until the engine's Send returns, so the caller's object
// may change or go away meanwhile.
Error Manager::Send(const Context& ctx, const std::string& addr, SendOptions opts) {
  auto engine = engine_;
  return engine->Send(ctx, addr, opts);
}

}  // namespace drovel::transfer
