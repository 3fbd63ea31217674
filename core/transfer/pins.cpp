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
  common::MutexLock l(trust_.mu);
  trust_.pins.clear();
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
  trust_.pins = std::move(pins);
}

Error Engine::saveTrustStoreLocked() {
  if (auto e = common::MkdirAll(common::Dir(trustPath_)); !e.ok()) return e;
  common::Json j = common::Json::object();
  for (const auto& [k, v] : trust_.pins) j[k] = v;
  ++trust_.writes;
  // Beside and renamed: a crash mid-write must not leave a broken store.
  return common::WriteFileAtomic(trustPath_, common::EncodeJson(j, 2), common::kFileMode);
}

// The whole store is rewritten for every save, so changes that come close
// together share one write: the first starts a saver that waits a moment,
// later ones only mark the store dirty.
void Engine::pinsChangedLocked() {
  trust_.dirty = true;
  if (trust_.saveQueued) return;
  trust_.saveQueued = true;
  if (!trust_.saverClosed && trust_.saver.Go([self = shared_from_this()] { self->runPinSaver(); })) return;
  // Shutting down (or no thread to be had): written at once.
  trust_.saveQueued = false;
  (void)flushPinsLocked();
}

void Engine::runPinSaver() {
  common::MutexLock l(trust_.mu);
  const auto until = std::chrono::steady_clock::now() + kPinSaveDelay;
  while (!trust_.saverClosed && trust_.saveCv.WaitUntil(trust_.mu, until)) {
  }
  trust_.saveQueued = false;
  (void)flushPinsLocked();
}

Error Engine::flushPinsLocked() {
  if (!trust_.dirty) return Error();
  if (Error e = saveTrustStoreLocked(); !e.ok()) {
    // Kept dirty: the next change (or the shut-down) tries again; the pins
    // hold in memory meanwhile.
    log_.Warn("pin store save failed", {{"path", trustPath_}, {"err", e}});
    return e;
  }
  trust_.dirty = false;
  return Error();
}

Error Engine::flushPins() {
  common::MutexLock l(trust_.mu);
  return flushPinsLocked();
}

std::map<std::string, std::string> Engine::TrustedPeers() const {
  common::MutexLock l(trust_.mu);
  return trust_.pins;
}

Error Engine::verifyPeerFingerprint(const std::string& host, X509* leaf, DialPin* out) {
  if (leaf == nullptr) return Error("missing peer certificate", ErrorKind::kAuth);
  DialPin found;
  found.fingerprint = fingerprintDER(certDER(leaf));
  found.commonName = Trim(certCommonName(leaf));
  found.key = trustStoreKey(found.commonName, host);
  {
    common::MutexLock l(trust_.mu);
    auto it = trust_.pins.find(found.key);
    const std::string host_key = "host:" + Trim(host);
    auto host_pin = found.commonName.empty() ? trust_.pins.end() : trust_.pins.find(host_key);
    if (it != trust_.pins.end()) {
      if (it->second != found.fingerprint) return Error("peer certificate mismatch for " + found.key, ErrorKind::kAuth);
      found.state = DialPin::State::kPinned;
    } else if (host_pin != trust_.pins.end() && host_pin->second == found.fingerprint) {
      // The certificate pinned for this host now names its device: the
      // same key, so the pin moves to the device.
      trust_.pins.erase(host_pin);
      trust_.pins[found.key] = found.fingerprint;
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
  common::MutexLock l(trust_.mu);
  auto [it, inserted] = trust_.pins.emplace(pin.key, pin.fingerprint);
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
    common::MutexLock l(trust_.mu);
    auto it = trust_.pins.find(trustStoreKey(cn, host));
    if (it != trust_.pins.end() && it->second == fp) {
      out.provenId = cn;
      return out;
    }
    mismatch = it != trust_.pins.end();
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
    common::MutexLock l(trust_.mu);
    auto [it, inserted] = trust_.pins.emplace("device:" + id, fp);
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
  common::MutexLock l(trust_.mu);
  auto it = trust_.pins.find(key);
  if (it == trust_.pins.end()) return Error();
  trust_.pins.erase(it);
  // Written at once: the caller answers the user with the save's outcome.
  if (Error e = saveTrustStoreLocked(); !e.ok()) {
    trust_.dirty = true;
    return e;
  }
  trust_.dirty = false;
  return Error();
}

}  // namespace drovel::transfer
