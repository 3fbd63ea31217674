// The core service's side of the device registry: what discovery's
// announcements and the engine's handshakes tell of peers, and saving
// devices.json when its lasting content changed.
#include <chrono>
#include <map>

#include "service/internals.h"
#include "common/env.h"
#include "common/files.h"
#include "common/hostport.h"
#include "discovery/device_record.h"

namespace drovel::service {

using common::ErrorKind;
using common::Json;

namespace {

constexpr auto kAnnounceLogEvery = std::chrono::seconds(60);
// Announcements of made-up devices must not grow the log table without end.
constexpr size_t kAnnounceSeenMax = 4096;
constexpr auto kRegistrySaveEvery = std::chrono::seconds(1);

// The lasting content of the registry: every record without its liveness
// stamps, keyed and ordered by its registry key, so that a fresh "last
// seen" or a new listing order alone is not a change worth a disk write.
std::string LastingView(const std::vector<device::Device>& list) {
  std::map<std::string, Json> by_key;
  for (const auto& d : list) {
    Json j = d.ToJson();
    j.erase("lastSeenAt");
    j.erase("lastHandshakeAt");
    by_key[d.deviceId.empty() ? device::AddressKey(d.ip, d.port) : d.deviceId] = std::move(j);
  }
  Json all = Json::object();
  for (auto& [k, v] : by_key) all[k] = std::move(v);
  return common::EncodeJson(all, -1);
}

}  // namespace

void Service::handleDeviceDiscovered(const discovery::DiscoveryEvent& ev) {
  const discovery::Announcement& a = ev.announcement;
  if (!a.deviceId.empty() && a.deviceId == cfg_.deviceId) return;

  if (a.goodbye) {
    // Anyone can send a goodbye naming any device: only the device's own
    // address takes it away.
    if (!registry_->MarkOfflineFrom(a.deviceId, a.ip, a.port, ev.senderIp)) {
      log_.Debug("goodbye ignored: not from the device's address",
                 {{"deviceId", a.deviceId}, {"ip", a.ip}, {"from", ev.senderIp}});
      return;
    }
    log_.Info("device offline announced", {{"deviceId", a.deviceId},
                                           {"deviceName", a.deviceName},
                                           {"ip", a.ip},
                                           {"port", a.port},
                                           {"source", ev.source}});
    markReconnectSessionsForPeer(a.ip, a.port);
    persistRegistry();
    return;
  }

  const bool blank_id = common::TrimSpace(a.deviceId).empty();
  const std::string log_key = blank_id ? common::JoinHostPort(a.ip, a.port) : a.deviceId;
  const std::string reg_key = blank_id ? device::AddressKey(a.ip, a.port) : a.deviceId;
  const std::optional<device::Device> old = registry_->Get(reg_key);
  if (!old && !newDevices_.Allow(netaddr::SourceGroup(ev.senderIp))) {
    // A flood of made-up ids from one place: the devices it would add are
    // not listed, and the log says so now and then.
    if (newDevicesRefused_++ % 1000 == 0) {
      log_.Warn("too many new devices announced from one address; ignored",
                {{"from", ev.senderIp}, {"deviceId", a.deviceId}, {"refused", newDevicesRefused_.load()}});
    }
    return;
  }
  const bool changed =
      !old || old->ip != a.ip || old->port != a.port || old->deviceName != a.deviceName || old->platform != a.platform;

  bool long_ago = true;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(announceMu_);
    auto it = announceSeen_.find(log_key);
    if (it != announceSeen_.end()) long_ago = now - it->second >= kAnnounceLogEvery;
    if (it == announceSeen_.end() && announceSeen_.size() >= kAnnounceSeenMax) {
      std::erase_if(announceSeen_, [&](const auto& kv) { return now - kv.second >= kAnnounceLogEvery; });
      if (announceSeen_.size() >= kAnnounceSeenMax) announceSeen_.clear();
    }
    announceSeen_[log_key] = now;
  }
  log_.Log(changed || long_ago ? logger::Level::kInfo : logger::Level::kDebug, "device discovered",
           {{"deviceId", a.deviceId},
            {"deviceName", a.deviceName},
            {"ip", a.ip},
            {"port", a.port},
            {"platform", a.platform},
            {"source", ev.source},
            {"changed", changed}});

  device::Device d = discovery::DeviceFromAnnouncement(ev);
  d.directReachable = true;
  // An announcement does not speak of past transfers: keep what the
  // registry knew.
  if (old) d.lastTransferAt = old->lastTransferAt;
  const std::string claimed_ip = d.ip;
  switch (registry_->AddOrUpdateAnnounced(std::move(d))) {
    case device::Registry::Announced::kHeld:
      log_.Log(changed || long_ago ? logger::Level::kInfo : logger::Level::kDebug,
               "trusted device announced at another address; kept until a handshake proves it",
               {{"deviceId", a.deviceId}, {"ip", claimed_ip}, {"from", ev.senderIp}});
      return;
    case device::Registry::Announced::kDropped:
      return;
    case device::Registry::Announced::kStored:
      break;
  }
  persistRegistry();
}

void Service::handlePeerDiscovered(const std::string& addr, const transfer::PeerIdentity& id) {
  auto hp = common::SplitHostPort(addr);
  if (!hp.ok()) return;
  device::Device d;
  d.deviceId = id.deviceId;
  d.deviceName = id.deviceName;
  d.platform = id.platform;
  d.ip = hp->first;
  d.port = common::ParseStrictInt(hp->second).value_or(0);
  d.lastSeenAt = common::Time::Now();
  // A handshake tells only who the peer is and where it answered; what the
  // registry learnt from its announcements and transfers stays.
  if (auto old = registry_->Get(id.deviceId)) {
    if (d.deviceName.empty()) d.deviceName = old->deviceName;
    if (d.platform.empty()) d.platform = old->platform;
    d.protocolVersion = old->protocolVersion;
    d.capabilities = old->capabilities;
    d.discoverySource = old->discoverySource;
    d.directReachable = old->directReachable;
    d.lastTransferAt = old->lastTransferAt;
    if (old->ip == d.ip) {
      // The code and family describe the address; keep them only for the
      // same one.
      d.connectCode = old->connectCode;
      d.addressFamily = old->addressFamily;
    }
  }
  if (id.certified) {
    registry_->AddOrUpdate(std::move(d));
    return;
  }
  // Any host that is dialled can claim any id in its answer: unless its
  // pinned certificate backs the claim, the answer counts no more than an
  // announcement, so a trusted device never moves to that address.
  if (registry_->AddOrUpdateAnnounced(std::move(d)) == device::Registry::Announced::kHeld) {
    log_.Info("trusted device claimed by a peer at another address; kept until its certificate proves it",
              {{"deviceId", id.deviceId}, {"addr", addr}});
  }
}

void Service::notePersistedRegistry() {
  const auto list = registry_->List();
  const std::string bytes = device::Registry::Encode(list);
  auto on_disk = common::ReadFile(cfg_.deviceStorePath);
  std::lock_guard lock(persistMu_);
  if ((on_disk.ok() && *on_disk == bytes) || (!on_disk.ok() && list.empty())) {
    persistedBytes_ = on_disk.ok() ? bytes : "";
    persistedView_ = LastingView(list);
  }
}

void Service::persistRegistry(bool always) {
  if (!always) {
    registryDirty_.store(true);
    return;
  }
  flushRegistry(true);
}

void Service::runRegistrySaver(const Context& ctx) {
  while (!ctx.Wait(kRegistrySaveEvery)) {
    if (registryDirty_.exchange(false)) flushRegistry();
  }
}

void Service::ConfirmPeerAddress(const std::string& device_id, const std::string& ip) {
  if (!registry_ || !registry_->ConfirmAddress(device_id, ip)) return;
  log_.Info("trusted device address confirmed", {{"deviceId", device_id}, {"ip", ip}});
  persistRegistry();
}

void Service::flushRegistry(bool always) {
  if (always) registryDirty_.store(false);
  if (!registry_ || cfg_.deviceStorePath.empty()) return;
  std::lock_guard lock(persistMu_);
  const auto list = registry_->List();
  const std::string view = LastingView(list);
  std::string bytes;
  if (always) {
    bytes = device::Registry::Encode(list);
    if (bytes == persistedBytes_) return;
  } else if (view == persistedView_) {
    return;
  }
  const Error e = registry_->SaveToFile(cfg_.deviceStorePath);
  saveLog_.Report(cfg_.deviceStorePath, e);
  if (!e.ok()) return;
  persistedView_ = view;
  persistedBytes_ = bytes.empty() ? device::Registry::Encode(list) : bytes;
}

}  // namespace drovel::service
