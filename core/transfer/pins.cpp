// The pin store (trusted_peers.json): the check of a dialed peer's
// certificate, the pin a dial makes on first use, the listener's look at a
// dialer's client certificate, the pin the user confirms, and the batched
// save.
//
// Who may make a pin: this daemon's own dials to a peer (sends and side
// requests; the certificate's common name must be the id the peer claims)
// and the user, by accepting a transfer with trust. A certificate that any
// host shows to the listener never pins anything by itself: it would let
// the first host to connect squat on a device's name, and let a stream of
// made-up names fill the store.
#include "common/env.h"
#include "common/files.h"
#include "common/paths.h"
#include "transfer/engine.h"

namespace drovel::transfer {

using common::ErrorKind;

namespace {
std::string Trim(std::string_view s) { return std::string(common::TrimSpace(s)); }
}  // namespace

std::string trustStoreKey(std::string_view common_name, std::string_view host) {
  auto cn = Trim(common_name);
  if (!cn.empty()) return "device:" + cn;
  return "host:" + Trim(host);
}

void Engine::loadTrustStore() {
  std::lock_guard l(trustMu_);
  pins_.clear();
  auto data = common::ReadFile(trustPath_);
  if (!data.ok() || data->empty()) return;
  auto j = common::ParseJson(*data);
  std::map<std::string, std::string> pins;
  bool good = j.ok() && j->is_object();
  for (auto it = good ? j->begin() : common::Json::iterator(); good && it != j->end(); ++it) {
    if (!it.value().is_string()) good = false;
    else pins[it.key()] = it.value().get<std::string>();
  }
  if (!good) {
    // The pins are gone either way; the damaged file is kept aside rather
    // than silently overwritten by the next pin, and the loss is told.
    auto moved = common::MoveAsideCorrupt(trustPath_);
    log_.Warn("store damaged, moved aside; starting empty",
              {{"path", trustPath_}, {"movedTo", moved.ok() ? *moved : std::string()},
               {"err", j.ok() ? common::Error("not an object of fingerprints", ErrorKind::kPermanent) : j.error()}});
    return;
  }
  pins_ = std::move(pins);
}

Error Engine::saveTrustStoreLocked() {
  if (auto e = common::MkdirAll(common::Dir(trustPath_)); !e.ok()) return e;
  common::Json j = common::Json::object();
  for (const auto& [k, v] : pins_) j[k] = v;
  ++pinWrites_;
  // Beside and renamed: a crash mid-write must not leave a broken store.
  return common::WriteFileAtomic(trustPath_, common::EncodeJson(j, 2), common::kFileMode);
}

// The whole store is rewritten for every save, so changes that come close
// together share one write: the first starts a saver that waits a moment,
// later ones only mark the store dirty.
void Engine::pinsChangedLocked() {
  pinsDirty_ = true;
  if (pinSaveQueued_) return;
  pinSaveQueued_ = true;
  if (!pinSaverClosed_ && pinSaver_.Go([self = shared_from_this()] { self->runPinSaver(); })) return;
  // Shutting down (or no thread to be had): written at once.
  pinSaveQueued_ = false;
  (void)flushPinsLocked();
}

void Engine::runPinSaver() {
  std::unique_lock l(trustMu_);
  pinSaveCv_.wait_for(l, kPinSaveDelay, [this] { return pinSaverClosed_; });
  pinSaveQueued_ = false;
  (void)flushPinsLocked();
}

Error Engine::flushPinsLocked() {
  if (!pinsDirty_) return Error();
  if (Error e = saveTrustStoreLocked(); !e.ok()) {
    // Kept dirty: the next change (or the shut-down) tries again; the pins
    // hold in memory meanwhile.
    log_.Warn("pin store save failed", {{"path", trustPath_}, {"err", e}});
    return e;
  }
  pinsDirty_ = false;
  return Error();
}

Error Engine::flushPins() {
  std::lock_guard l(trustMu_);
  return flushPinsLocked();
}

std::map<std::string, std::string> Engine::TrustedPeers() const {
  std::lock_guard l(trustMu_);
  return pins_;
}

Error Engine::verifyPeerFingerprint(const std::string& host, X509* leaf, DialPin* out) {
  if (leaf == nullptr) return Error("missing peer certificate", ErrorKind::kAuth);
  DialPin found;
  found.fingerprint = fingerprintDER(certDER(leaf));
  found.commonName = Trim(certCommonName(leaf));
  found.key = trustStoreKey(found.commonName, host);
  {
    std::lock_guard l(trustMu_);
    auto it = pins_.find(found.key);
    const std::string host_key = "host:" + Trim(host);
    auto host_pin = found.commonName.empty() ? pins_.end() : pins_.find(host_key);
    if (it != pins_.end()) {
      if (it->second != found.fingerprint) return Error("peer certificate mismatch for " + found.key, ErrorKind::kAuth);
      found.state = DialPin::State::kPinned;
    } else if (host_pin != pins_.end() && host_pin->second == found.fingerprint) {
      // The certificate pinned for this host now names its device: the
      // same key, so the pin moves to the device.
      pins_.erase(host_pin);
      pins_[found.key] = found.fingerprint;
      pinsChangedLocked();
      found.state = DialPin::State::kPinned;
    } else if (knobs_.trustMode == TrustMode::kWhitelist) {
      return Error("untrusted peer " + found.key, ErrorKind::kAuth);
    } else {
      found.state = DialPin::State::kFirstUse;
    }
  }
  if (out != nullptr) *out = std::move(found);
  return Error();
}

Error Engine::pinFirstUse(const DialPin& pin) {
  if (pin.state != DialPin::State::kFirstUse) return Error();
  std::lock_guard l(trustMu_);
  auto [it, inserted] = pins_.emplace(pin.key, pin.fingerprint);
  if (inserted) {
    pinsChangedLocked();
    return Error();
  }
  if (it->second != pin.fingerprint) return Error("peer certificate mismatch for " + pin.key, ErrorKind::kAuth);
  return Error();
}

ConnPeer Engine::examineClientCertificate(const std::string& host, X509* leaf, const std::string& claimed_id) {
  ConnPeer out;
  if (leaf == nullptr) return out;
  const std::string cn = Trim(certCommonName(leaf));
  // A certificate that names someone other than the hello speaks for no
  // one here.
  if (cn.empty() || cn != Trim(claimed_id)) return out;
  const std::string fp = fingerprintDER(certDER(leaf));
  bool mismatch = false;
  {
    std::lock_guard l(trustMu_);
    auto it = pins_.find(trustStoreKey(cn, host));
    if (it != pins_.end() && it->second == fp) {
      out.provenId = cn;
      return out;
    }
    mismatch = it != pins_.end();
  }
  out.certFingerprint = fp;
  if (mismatch) log_.Warn("client certificate does not match the device's pin", {{"host", host}, {"deviceId", cn}});
  return out;
}

bool Engine::PinPeerCertificate(std::string_view device_id, std::string_view fingerprint) {
  const std::string id = Trim(device_id), fp = Trim(fingerprint);
  if (id.empty() || fp.empty()) return false;
  bool kept_other = false;
  {
    std::lock_guard l(trustMu_);
    auto [it, inserted] = pins_.emplace("device:" + id, fp);
    if (inserted) pinsChangedLocked();
    kept_other = !inserted && it->second != fp;
  }
  if (kept_other) {
    // Replacing a pin is the user's separate step (/trust/reset-peer), so
    // that trusting a request never hands a pinned device's name to
    // another key.
    log_.Warn("device is pinned to another certificate; pin kept", {{"deviceId", id}});
  }
  return !kept_other;
}

Error Engine::ResetTrustedPeer(std::string_view device_id) {
  const std::string key = "device:" + Trim(device_id);
  std::lock_guard l(trustMu_);
  auto it = pins_.find(key);
  if (it == pins_.end()) return Error();
  pins_.erase(it);
  // Written at once: the caller answers the user with the save's outcome.
  if (Error e = saveTrustStoreLocked(); !e.ok()) {
    pinsDirty_ = true;
    return e;
  }
  pinsDirty_ = false;
  return Error();
}

}  // namespace drovel::transfer
