#include "device/device.h"

#include <algorithm>

#include "common/hostport.h"
#include "common/env.h"
#include "common/files.h"
#include "common/jsonfields.h"
#include "common/paths.h"
#include "common/platform.h"

namespace drovel::device {

using common::Error;
using common::Json;
using common::Time;

namespace {

// devices.json and the local API: every key once, in declared order.
const auto kDeviceJson = common::JsonRecord("Device",
    common::Field<&Device::DeviceID>("deviceId"),
    common::Field<&Device::DeviceName>("deviceName"),
    common::Field<&Device::IP>("ip"),
    common::Field<&Device::Port>("port"),
    common::Field<&Device::ConnectCode>("connectCode"),
    common::Field<&Device::Platform>("platform"),
    common::Field<&Device::ProtocolVersion>("protocolVersion"),
    common::Field<&Device::Capabilities>("capabilities"),
    common::Field<&Device::LastSeenAt>("lastSeenAt"),
    common::Field<&Device::DiscoverySource>("discoverySource", common::kOmitEmpty),
    common::Field<&Device::AddressFamily>("addressFamily", common::kOmitEmpty),
    common::Field<&Device::DirectReachable>("directReachable"),
    common::Field<&Device::LastHandshakeAt>("lastHandshakeAt"),
    common::Field<&Device::LastTransferAt>("lastTransferAt"),
    common::Field<&Device::Status>("status"),
    common::Field<&Device::Trusted>("trusted", common::kOmitEmpty),
    common::Field<&Device::TrustedAt>("trustedAt"));

}  // namespace

common::Json Device::ToJson() const { return common::EncodeRecord(kDeviceJson, *this); }

common::Result<Device> Device::FromJson(const common::Json& j) { return common::DecodeRecord(kDeviceJson, j); }

std::string AddressKey(const std::string& ip, int64_t port) {
  return ip + ":" + std::to_string(port);
}

std::string ScanPlaceholderID(const std::string& ip, int64_t port) {
  return "scan:" + common::JoinHostPort(ip, port);
}

std::string Registry::KeyOf(const Device& d) {
  return d.DeviceID.empty() ? AddressKey(d.IP, d.Port) : d.DeviceID;
}

void Registry::AddOrUpdate(Device d) {
  if (d.LastSeenAt.IsZero()) d.LastSeenAt = Time::Now();
  d.Status = kStatusOnline;
  d.LastHandshakeAt = d.LastSeenAt;
  const std::string addr_key = AddressKey(d.IP, d.Port);
  std::string key = KeyOf(d);

  std::unique_lock lock(mu_);
  if (d.DeviceID.empty()) {
    if (auto it = fallback_idx_.find(addr_key); it != fallback_idx_.end()) key = it->second;
  }
  if (auto it = devices_.find(key); it != devices_.end() && it->second.Trusted) {
    d.Trusted = true;
    d.TrustedAt = it->second.TrustedAt;
  }
  if (!d.DeviceID.empty() && d.DeviceID.rfind("scan:", 0) != 0) {
    auto ph = devices_.find(ScanPlaceholderID(d.IP, d.Port));
    if (ph != devices_.end()) {
      if (ph->second.Trusted) {
        d.Trusted = true;
        d.TrustedAt = ph->second.TrustedAt;
      }
      devices_.erase(ph);
    }
  }
  const bool has_id = !d.DeviceID.empty();
  const std::string id = d.DeviceID;
  devices_[key] = std::move(d);
  if (has_id) fallback_idx_[addr_key] = id;
}

void Registry::TrustDevice(Device d) {
  const Time now = Time::Now();
  d.Trusted = true;
  d.TrustedAt = now;
  if (d.Status.empty()) d.Status = kStatusOnline;
  const std::string key = KeyOf(d);
  std::unique_lock lock(mu_);
  if (auto it = devices_.find(key); it != devices_.end()) {
    it->second.Trusted = true;
    it->second.TrustedAt = now;
    return;
  }
  if (!d.DeviceID.empty()) fallback_idx_[AddressKey(d.IP, d.Port)] = d.DeviceID;
  devices_[key] = std::move(d);
}

void Registry::UntrustDevice(const std::string& key) {
  std::unique_lock lock(mu_);
  auto it = devices_.find(key);
  if (it == devices_.end()) return;
  if (it->second.Status == kStatusOffline) {
    devices_.erase(it);
    return;
  }
  it->second.Trusted = false;
  it->second.TrustedAt = Time();
}

void Registry::MarkOffline(const std::string& device_id, const std::string& ip, int64_t port) {
  std::unique_lock lock(mu_);
  std::string key = device_id;
  if (common::TrimSpace(device_id).empty()) {
    const std::string addr_key = AddressKey(ip, port);
    auto it = fallback_idx_.find(addr_key);
    key = it != fallback_idx_.end() ? it->second : addr_key;
  }
  auto it = devices_.find(key);
  if (it == devices_.end()) return;
  it->second.Status = kStatusOffline;
  if (!it->second.Trusted) it->second.LastSeenAt = Time::FromUnix(0).Local();
}

void Registry::MarkAllOffline() {
  const Time epoch = Time::FromUnix(0).Local();
  std::unique_lock lock(mu_);
  for (auto& [key, d] : devices_) {
    d.Status = kStatusOffline;
    if (!d.Trusted) d.LastSeenAt = epoch;
  }
}

void Registry::MarkTrustedOffline(const std::string& key) {
  std::unique_lock lock(mu_);
  auto it = devices_.find(key);
  if (it != devices_.end() && it->second.Trusted) it->second.Status = kStatusOffline;
}

void Registry::MarkOfflineStale(common::Duration ttl) {
  const Time cutoff = Time::Now().Add(-ttl);
  std::unique_lock lock(mu_);
  for (auto& [key, d] : devices_) {
    if (!d.Trusted && d.LastSeenAt.Before(cutoff)) d.Status = kStatusOffline;
  }
}

void Registry::TouchLastSeen(const std::string& key) {
  const Time now = Time::Now();
  std::unique_lock lock(mu_);
  auto it = devices_.find(key);
  if (it == devices_.end()) return;
  it->second.LastSeenAt = now;
  it->second.Status = kStatusOnline;
}

void Registry::MarkTransferSuccess(const std::string& ip) {
  const Time now = Time::Now();
  const std::string want = common::ToLowerAscii(ip);
  std::unique_lock lock(mu_);
  for (auto& [key, d] : devices_) {
    if (common::ToLowerAscii(d.IP) != want) continue;
    d.LastTransferAt = now;
    d.LastSeenAt = now;
    d.LastHandshakeAt = now;
    d.DirectReachable = true;
    d.Status = kStatusOnline;
  }
}

void Registry::Remove(const std::string& key) {
  std::unique_lock lock(mu_);
  devices_.erase(key);
}

std::optional<Device> Registry::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = devices_.find(key);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

namespace {
void SortNewestFirst(std::vector<Device>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Device& a, const Device& b) { return a.LastSeenAt.After(b.LastSeenAt); });
}
}  // namespace

std::vector<Device> Registry::List() const {
  std::vector<Device> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(devices_.size());
    for (const auto& [key, d] : devices_) out.push_back(d);
  }
  SortNewestFirst(out);
  return out;
}

std::vector<Device> Registry::ListTrusted() const {
  std::vector<Device> out;
  std::shared_lock lock(mu_);
  for (const auto& [key, d] : devices_) {
    if (d.Trusted) out.push_back(d);
  }
  return out;
}

std::vector<Device> Registry::ListAlive(common::Duration ttl) const {
  const Time cutoff = Time::Now().Add(-ttl);
  std::vector<Device> out;
  for (auto& d : List()) {
    if (d.LastSeenAt.After(cutoff)) out.push_back(std::move(d));
  }
  return out;
}

std::vector<Device> Registry::ListAliveOrTrusted(common::Duration ttl) const {
  const Time cutoff = Time::Now().Add(-ttl);
  std::vector<Device> out;
  for (auto& d : List()) {
    if (d.LastSeenAt.After(cutoff) || d.Trusted) out.push_back(std::move(d));
  }
  return out;
}

std::string Registry::Encode(const std::vector<Device>& devices) {
  Json arr = Json::array();
  for (const auto& d : devices) arr.push_back(d.ToJson());
  return common::EncodeJson(arr, 2);
}

common::Error Registry::SaveToFile(const std::string& path) const {
  if (path.empty()) return Error();
  std::lock_guard save_lock(save_mu_);
  const std::string data = Encode(List());
  const std::string dir = common::Dir(path);
  if (dir != ".") {
    if (Error e = common::MkdirAll(dir); !e.ok()) return e;
  }
  return common::WriteFileAtomic(path, data, common::kFileMode, ".tmp");
}

common::Error Registry::LoadFromFile(const std::string& path) {
  if (path.empty()) return Error();
  auto data = common::ReadFile(path);
  if (!data.ok()) {
    if (data.error().Is(common::ErrorKind::kNotFound)) return Error();
    return data.error();
  }
  auto doc = common::ParseJson(*data);
  if (!doc.ok()) return doc.error();
  std::vector<Device> list;
  if (!doc->is_null()) {
    if (!doc->is_array()) {
      return Error("json: cannot unmarshal " + std::string(common::JsonTypeName(*doc)) +
                       " into value of type []Device",
                   common::ErrorKind::kPermanent);
    }
    for (const auto& item : *doc) {
      auto d = Device::FromJson(item);
      if (!d.ok()) return d.error();
      list.push_back(std::move(d.value()));
    }
  }
  std::map<std::string, Device> devices;
  std::map<std::string, std::string> idx;
  for (auto& d : list) {
    if (!d.DeviceID.empty()) idx[AddressKey(d.IP, d.Port)] = d.DeviceID;
    const std::string key = KeyOf(d);
    devices[key] = std::move(d);
  }
  std::unique_lock lock(mu_);
  devices_ = std::move(devices);
  fallback_idx_ = std::move(idx);
  return Error();
}

void Registry::RunCleaner(const common::Context& ctx, common::Duration ttl,
                          common::Duration interval) {
  while (!ctx.Wait(interval)) MarkOfflineStale(ttl);
}

std::string ResolveDeviceName(const std::string& configured) {
  for (const char* name : {"DROVEL_DEVICE_NAME", "COMPUTERNAME", "HOSTNAME", "DEVICE_NAME"}) {
    if (auto v = common::GetEnv(name); v && !v->empty()) return *v;
  }
  if (!configured.empty()) return configured;
  if (auto h = common::platform::HostName(); h && !h->empty()) return *h;
  return "Drovel";
}

}  // namespace drovel::device
