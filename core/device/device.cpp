/*
 * Keeps the known peers in a map guarded by one reader-writer lock, beside an address index that
 * finds an entry when no id is given and a map of held announcements waiting for proof. New
 * records pass through storeLocked, which carries trust over, retires a scan placeholder and makes
 * room before it writes. Announcements first go through a check that holds back address changes of
 * trusted devices until ConfirmAddress applies them. Methods ending in "Locked" expect the caller
 * to hold the lock already. Saving encodes a snapshot taken under the lock, and loading decodes
 * the whole file before it swaps the maps in.
 */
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
    common::Field<&Device::deviceId>("deviceId"),
    common::Field<&Device::deviceName>("deviceName"),
    common::Field<&Device::ip>("ip"),
    common::Field<&Device::port>("port"),
    common::Field<&Device::connectCode>("connectCode"),
    common::Field<&Device::platform>("platform"),
    common::Field<&Device::protocolVersion>("protocolVersion"),
    common::Field<&Device::capabilities>("capabilities"),
    common::Field<&Device::lastSeenAt>("lastSeenAt"),
    common::Field<&Device::discoverySource>("discoverySource", common::kOmitEmpty),
    common::Field<&Device::addressFamily>("addressFamily", common::kOmitEmpty),
    common::Field<&Device::directReachable>("directReachable"),
    common::Field<&Device::lastHandshakeAt>("lastHandshakeAt"),
    common::Field<&Device::lastTransferAt>("lastTransferAt"),
    common::Field<&Device::status>("status"),
    common::Field<&Device::trusted>("trusted", common::kOmitEmpty),
    common::Field<&Device::trustedAt>("trustedAt"));

}  // namespace

// Encoding and decoding share the one field table, so a field added there is both written and
// read.
common::Json Device::ToJson() const { return common::EncodeRecord(kDeviceJson, *this); }

common::Result<Device> Device::FromJson(const common::Json& j) { return common::DecodeRecord(kDeviceJson, j); }

std::string AddressKey(const std::string& ip, int64_t port) {
  // An IPv6 address runs straight into the port: "fe80::1" and 9000 give "fe80::1:9000". The text
  // serves as a lookup key here and is not split again, so it needs no brackets.
  return ip + ":" + std::to_string(port);
}

std::string ScanPlaceholderID(const std::string& ip, int64_t port) {
  return "scan:" + common::JoinHostPort(ip, port);
}

std::string Registry::KeyOf(const Device& d) {
  // Entries are normally keyed by device id; the address stands in only while no id is known.
  return d.deviceId.empty() ? AddressKey(d.ip, d.port) : d.deviceId;
}

namespace {

// Address texts as the registry compares them: no brackets, no zone, the
// IPv4 form of an IPv4-mapped IPv6 address, lower case.
std::string SameAddressForm(std::string ip) {
  // Lower-casing comes first so that "::FFFF:" also matches the prefix test below.
  ip = common::ToLowerAscii(std::string(common::TrimSpace(ip)));
  // Brackets go before the zone: cutting "[fe80::1%eth0]" at the percent sign first would lose the
  // closing bracket and leave the opening one behind.
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  if (auto pct = ip.find('%'); pct != std::string::npos) ip.resize(pct);
  if (ip.rfind("::ffff:", 0) == 0 && ip.find('.') != std::string::npos) ip = ip.substr(7);
  return ip;
}

bool SameAddress(const std::string& a, const std::string& b) {
  const std::string x = SameAddressForm(a);
  // Two empty addresses do not count as the same, so a record without an address matches no
  // sender.
  return !x.empty() && x == SameAddressForm(b);
}

}  // namespace

// Leaves the announced flag off, so a full registry may evict even an untrusted device seen a
// moment ago. An address change is taken at once, without waiting for ConfirmAddress.
void Registry::AddOrUpdate(Device d) {
  const std::string key = KeyOf(d);
  common::WriterLock lock(mu_);
  storeLocked(std::move(d), key);
}

Registry::Announced Registry::AddOrUpdateAnnounced(Device d) {
  // The key must be worked out while the record is whole, before it is moved away.
  const std::string key = KeyOf(d);
  common::WriterLock lock(mu_);
  if (!d.deviceId.empty()) {
    auto it = devices_.find(d.deviceId);
    if (it != devices_.end() && it->second.trusted &&
        (!SameAddress(it->second.ip, d.ip) || it->second.port != d.port)) {
      // One announcement is held per device, so a later claim replaces an earlier one.
      heldAnnouncements_[d.deviceId] = std::move(d);
      return Announced::kHeld;
    }
    // Back at its known address: an older claim elsewhere is moot.
    if (it != devices_.end() && it->second.trusted) heldAnnouncements_.erase(d.deviceId);
  }
  return storeLocked(std::move(d), key, true) ? Announced::kStored : Announced::kDropped;
}

bool Registry::ConfirmAddress(const std::string& device_id, const std::string& ip) {
  common::WriterLock lock(mu_);
  auto it = devices_.find(device_id);
  // Untrusted devices need no confirmation, since their announcements are stored directly.
  if (it == devices_.end() || !it->second.trusted) return false;
  // Held announcements are tried before the stored address is compared, because one may differ
  // from the stored record in its port only.
  if (auto held = heldAnnouncements_.find(device_id);
      held != heldAnnouncements_.end() && SameAddress(held->second.ip, ip)) {
    // Move the record out before erasing its entry, which would destroy it.
    Device d = std::move(held->second);
    heldAnnouncements_.erase(held);
    storeLocked(std::move(d), device_id);
    return true;
  }
  if (SameAddress(it->second.ip, ip)) return false;
  // Works on a copy, since storeLocked replaces the whole stored record. The new time also becomes
  // the last handshake time there.
  Device d = it->second;
  d.ip = ip;
  d.lastSeenAt = Time::Now();
  d.connectCode.clear();  // it described the old address
  storeLocked(std::move(d), device_id);
  return true;
}

// Replaces the whole entry, so whatever must survive from the old one is copied into the new
// record first. The steps depend on their order: settle the key, inherit trust, drop the
// placeholder, make room, then write.
bool Registry::storeLocked(Device d, const std::string& key_in, bool announced) {
  if (d.lastSeenAt.IsZero()) d.lastSeenAt = Time::Now();
  // Being stored counts as being online, whatever status the incoming record carries.
  d.status = kStatusOnline;
  d.lastHandshakeAt = d.lastSeenAt;
  const std::string addr_key = AddressKey(d.ip, d.port);
  std::string key = key_in;
  if (d.deviceId.empty()) {
    // A record without an id goes under the id last indexed for its address instead of making a
    // second entry under the bare address.
    if (auto it = fallbackIdx_.find(addr_key); it != fallbackIdx_.end()) key = it->second;
  }
  if (auto it = devices_.find(key); it != devices_.end() && it->second.trusted) {
    d.trusted = true;
    d.trustedAt = it->second.trustedAt;
  }
  // A real id takes the place of the placeholder made for the same address and port. Records that
  // are placeholders themselves skip this, or they would erase their own entry.
  if (!d.deviceId.empty() && d.deviceId.rfind("scan:", 0) != 0) {
    auto ph = devices_.find(ScanPlaceholderID(d.ip, d.port));
    if (ph != devices_.end()) {
      if (ph->second.trusted) {
        d.trusted = true;
        d.trustedAt = ph->second.trustedAt;
      }
      // Erasing comes after the trust is read and before room is made, so the freed slot can serve
      // the new record.
      devices_.erase(ph);
    }
  }
  // Replacing an entry does not grow the map, and trusted records are admitted even beyond the
  // cap, so neither needs room. This is why trust has to be inherited first.
  if (!devices_.count(key) && !d.trusted && !makeRoomLocked(key, announced)) return false;
  const bool has_id = !d.deviceId.empty();
  // The id is copied because the record is moved away before the index is updated.
  const std::string id = d.deviceId;
  devices_[key] = std::move(d);
  if (has_id) fallbackIdx_[addr_key] = id;
  pruneIndexLocked();
  return true;
}

namespace {

// Which of two untrusted devices goes first when room is needed: offline
// before online, then the one seen longest ago.
bool EvictBefore(const Device& a, const Device& b) {
  const bool a_off = a.status == kStatusOffline, b_off = b.status == kStatusOffline;
  // When just one of the two is offline, that one goes first, even if it was seen more recently.
  if (a_off != b_off) return a_off;
  return a.lastSeenAt.Before(b.lastSeenAt);
}

}  // namespace

bool Registry::makeRoomLocked(const std::string& key, bool announced) {
  // A linear scan: the map is bounded and this runs only when it is full.
  const Time cutoff = Time::Now().Add(-alive_);
  // Stops one below the cap: with a cap of 1024, a full map shrinks to 1023 and the caller's
  // insert brings it back to 1024.
  while (devices_.size() >= cap_) {
    auto victim = devices_.end();
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
      if (it->second.trusted || it->first == key) continue;
      // For an announced record, a device that is not offline and was seen within the alive time
      // is no candidate. With 15 seconds, one seen 10 seconds ago stays and one seen 20 seconds
      // ago may go.
      if (announced && it->second.status != kStatusOffline && it->second.lastSeenAt.After(cutoff)) continue;
      if (victim == devices_.end() || EvictBefore(it->second, victim->second)) victim = it;
    }
    if (victim == devices_.end()) return false;
    heldAnnouncements_.erase(victim->first);
    devices_.erase(victim);
  }
  return true;
}

// Sorts the candidates once rather than scanning for each victim, which suits a large excess.
// Trusted devices alone may still leave the map above the cap.
void Registry::trimLocked() {
  if (devices_.size() <= cap_) return;
  std::vector<std::map<std::string, Device>::iterator> untrusted;
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (!it->second.trusted) untrusted.push_back(it);
  }
  std::sort(untrusted.begin(), untrusted.end(),
            [](const auto& a, const auto& b) { return EvictBefore(a->second, b->second); });
  for (auto& it : untrusted) {
    if (devices_.size() <= cap_) break;
    // Erasing from a std::map leaves iterators to other elements valid, so the collected ones stay
    // usable.
    devices_.erase(it);
  }
}

// With the default cap of 1024 the index is left alone up to 2112 entries. A sweep keeps only
// entries that match a device's present address, hence at most one per stored device.
void Registry::pruneIndexLocked() {
  // The index only grows with addresses; a flood of made-up ones must not
  // make it unbounded. Entries whose device is gone or has moved go first.
  if (fallbackIdx_.size() <= 2 * cap_ + 64) return;
  for (auto it = fallbackIdx_.begin(); it != fallbackIdx_.end();) {
    auto d = devices_.find(it->second);
    if (d == devices_.end() || AddressKey(d->second.ip, d->second.port) != it->first) {
      it = fallbackIdx_.erase(it);
    } else {
      ++it;
    }
  }
}

// For a known device only the trust and its time are taken; the other fields passed in are
// ignored. A new one is inserted without a room check, so trusting can take the registry past its
// cap.
void Registry::TrustDevice(Device d) {
  const Time now = Time::Now();
  d.trusted = true;
  d.trustedAt = now;
  if (d.status.empty()) d.status = kStatusOnline;
  const std::string key = KeyOf(d);
  common::WriterLock lock(mu_);
  if (auto it = devices_.find(key); it != devices_.end()) {
    it->second.trusted = true;
    it->second.trustedAt = now;
    return;
  }
  if (!d.deviceId.empty()) fallbackIdx_[AddressKey(d.ip, d.port)] = d.deviceId;
  devices_[key] = std::move(d);
}

void Registry::UntrustDevice(const std::string& key) {
  common::WriterLock lock(mu_);
  // Only trusted devices have their announcements held, so the claim goes with the trust.
  heldAnnouncements_.erase(key);
  auto it = devices_.find(key);
  if (it == devices_.end()) return;
  if (it->second.status == kStatusOffline) {
    devices_.erase(it);
    return;
  }
  it->second.trusted = false;
  it->second.trustedAt = Time();
}

// Settles which entry an offline notice means: a given id wins, then the id indexed for the
// address, then the bare address key. The result may name no entry, which callers must check.
std::string Registry::keyOfOfflineLocked(const std::string& device_id, const std::string& ip, int64_t port) const {
  if (!common::TrimSpace(device_id).empty()) return device_id;
  const std::string addr_key = AddressKey(ip, port);
  auto it = fallbackIdx_.find(addr_key);
  return it != fallbackIdx_.end() ? it->second : addr_key;
}

void Registry::MarkOffline(const std::string& device_id, const std::string& ip, int64_t port) {
  common::WriterLock lock(mu_);
  auto it = devices_.find(keyOfOfflineLocked(device_id, ip, port));
  if (it == devices_.end()) return;
  it->second.status = kStatusOffline;
  // The epoch puts an untrusted device outside the alive listings at once and makes it an early
  // choice for eviction. A trusted one keeps its real last-seen time.
  if (!it->second.trusted) it->second.lastSeenAt = Time::FromUnix(0).Local();
}

bool Registry::MarkOfflineFrom(const std::string& device_id, const std::string& ip, int64_t port,
                               const std::string& sender_ip) {
  common::WriterLock lock(mu_);
  auto it = devices_.find(keyOfOfflineLocked(device_id, ip, port));
  // The sender is compared with the stored address, not with the one the message claims; ports are
  // not compared.
  if (it == devices_.end() || !SameAddress(it->second.ip, sender_ip)) return false;
  it->second.status = kStatusOffline;
  if (!it->second.trusted) it->second.lastSeenAt = Time::FromUnix(0).Local();
  return true;
}

void Registry::MarkAllOffline() {
  const Time epoch = Time::FromUnix(0).Local();
  common::WriterLock lock(mu_);
  for (auto& [key, d] : devices_) {
    d.status = kStatusOffline;
    if (!d.trusted) d.lastSeenAt = epoch;
  }
}

void Registry::MarkTrustedOffline(const std::string& key) {
  common::WriterLock lock(mu_);
  auto it = devices_.find(key);
  if (it != devices_.end() && it->second.trusted) it->second.status = kStatusOffline;
}

void Registry::MarkOfflineStale(common::Duration ttl) {
  const Time cutoff = Time::Now().Add(-ttl);
  common::WriterLock lock(mu_);
  for (auto& [key, d] : devices_) {
    // Only the status changes, so the last-seen time still orders listings and evictions. With a
    // ttl of 15 seconds, a device last seen 20 seconds ago goes offline.
    if (!d.trusted && d.lastSeenAt.Before(cutoff)) d.status = kStatusOffline;
  }
}

void Registry::TouchLastSeen(const std::string& key) {
  const Time now = Time::Now();
  common::WriterLock lock(mu_);
  auto it = devices_.find(key);
  if (it == devices_.end()) return;
  it->second.lastSeenAt = now;
  it->second.status = kStatusOnline;
}

// The port plays no part, so several devices behind one address are all refreshed.
void Registry::MarkTransferSuccess(const std::string& ip) {
  const Time now = Time::Now();
  const std::string want = common::ToLowerAscii(ip);
  common::WriterLock lock(mu_);
  for (auto& [key, d] : devices_) {
    if (common::ToLowerAscii(d.ip) != want) continue;
    d.lastTransferAt = now;
    d.lastSeenAt = now;
    d.lastHandshakeAt = now;
    d.directReachable = true;
    d.status = kStatusOnline;
  }
}

void Registry::Remove(const std::string& key) {
  common::WriterLock lock(mu_);
  devices_.erase(key);
  heldAnnouncements_.erase(key);
}

std::vector<std::string> Registry::IDsAt(const std::string& ip, int64_t port) const {
  std::vector<std::string> out;
  common::ReaderLock lock(mu_);
  for (const auto& [key, d] : devices_) {
    if (d.deviceId.empty() || d.deviceId.rfind("scan:", 0) == 0) continue;
    if (d.port == port && SameAddress(d.ip, ip)) out.push_back(d.deviceId);
  }
  return out;
}

size_t Registry::Size() const {
  common::ReaderLock lock(mu_);
  return devices_.size();
}

std::optional<Device> Registry::Get(const std::string& key) const {
  common::ReaderLock lock(mu_);
  auto it = devices_.find(key);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

namespace {
void SortNewestFirst(std::vector<Device>& list) {
  // The stable sort keeps devices with equal times in the map's key order, so listings do not
  // shuffle between calls.
  std::stable_sort(list.begin(), list.end(),
                   [](const Device& a, const Device& b) { return a.lastSeenAt.After(b.lastSeenAt); });
}
}  // namespace

std::vector<Device> Registry::List() const {
  std::vector<Device> out;
  {
    // The lock covers just the copying; sorting runs on the private copy after its release.
    common::ReaderLock lock(mu_);
    out.reserve(devices_.size());
    for (const auto& [key, d] : devices_) out.push_back(d);
  }
  SortNewestFirst(out);
  return out;
}

// Comes in key order, unlike the other listings, which are sorted by time.
std::vector<Device> Registry::ListTrusted() const {
  std::vector<Device> out;
  common::ReaderLock lock(mu_);
  for (const auto& [key, d] : devices_) {
    if (d.trusted) out.push_back(d);
  }
  return out;
}

std::vector<Device> Registry::ListAlive(common::Duration ttl) const {
  const Time cutoff = Time::Now().Add(-ttl);
  std::vector<Device> out;
  // List returns a fresh copy, so its elements can be moved out without touching the registry.
  for (auto& d : List()) {
    if (d.lastSeenAt.After(cutoff)) out.push_back(std::move(d));
  }
  return out;
}

std::vector<Device> Registry::ListAliveOrTrusted(common::Duration ttl) const {
  const Time cutoff = Time::Now().Add(-ttl);
  std::vector<Device> out;
  for (auto& d : List()) {
    if (d.lastSeenAt.After(cutoff) || d.trusted) out.push_back(std::move(d));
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
  // Taken before the snapshot, so a slower save cannot put older data over a newer file. The
  // registry's own lock is released before the disk is touched.
  common::MutexLock save_lock(saveMu_);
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
  // An empty file holds nothing to decode (or to keep): as if missing.
  if (common::TrimSpace(*data).empty()) return Error();
  auto doc = common::ParseJson(*data);
  if (!doc.ok()) return doc.error();
  std::vector<Device> list;
  // A JSON null counts as an empty list and clears the registry, while a missing or blank file
  // leaves it unchanged.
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
  // Both maps are built aside, so a bad record has already returned before anything is replaced.
  // When two records share a key, the later one wins.
  std::map<std::string, Device> devices;
  std::map<std::string, std::string> idx;
  for (auto& d : list) {
    // The index entry is made before the record is moved into the map.
    if (!d.deviceId.empty()) idx[AddressKey(d.ip, d.port)] = d.deviceId;
    const std::string key = KeyOf(d);
    devices[key] = std::move(d);
  }
  common::WriterLock lock(mu_);
  devices_ = std::move(devices);
  fallbackIdx_ = std::move(idx);
  // Held claims refer to the records just replaced, so they are dropped with them.
  heldAnnouncements_.clear();
  // A file from a flood (or another build) may hold more than the cap.
  trimLocked();
  pruneIndexLocked();
  return Error();
}

void Registry::RunCleaner(const common::Context& ctx, common::Duration ttl,
                          common::Duration interval) {
  while (!ctx.Wait(interval)) MarkOfflineStale(ttl);
}

// An empty value counts as missing at each step, and the fixed last choice means the result is
// never empty.
std::string ResolveDeviceName(const std::string& configured) {
  if (auto v = common::GetEnv("DROVEL_DEVICE_NAME"); v && !v->empty()) return *v;
  if (auto v = common::platform::ComputerName(); v && !v->empty()) return *v;
  for (const char* name : {"HOSTNAME", "DEVICE_NAME"}) {
    if (auto v = common::GetEnv(name); v && !v->empty()) return *v;
  }
  if (!configured.empty()) return configured;
  if (auto h = common::platform::HostName(); h && !h->empty()) return *h;
  return "Drovel";
}

}  // namespace drovel::device
