// Peer devices: the record the local API serves, the registry that keeps
// every known peer with its online state and trust, devices.json, and the
// choice of this device's own name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/sync.h"
#include "common/times.h"

namespace drovel::device {

inline constexpr const char* kStatusOnline = "online";
inline constexpr const char* kStatusOffline = "offline";

struct Device {
  std::string deviceId;  // "scan:<addr>:<port>" for a device known only by a direct dial
  std::string deviceName;
  std::string ip;  // IPv6 without brackets
  int64_t port = 0;
  std::string connectCode;
  std::string platform;
  std::string protocolVersion;
  std::optional<std::vector<std::string>> capabilities;  // null when absent
  common::Time lastSeenAt;
  std::string discoverySource;
  std::string addressFamily;  // "v4" or "v6"
  bool directReachable = false;
  common::Time lastHandshakeAt;
  common::Time lastTransferAt;
  std::string status;  // kStatusOnline or kStatusOffline
  bool trusted = false;
  common::Time trustedAt;

  // The JSON of devices.json and of the local API, keys in declared order.
  common::Json ToJson() const;
  // Decodes one record (lenient keys, strict types).
  static common::Result<Device> FromJson(const common::Json& j);
};

// "ip:port" with the IPv6 address unbracketed: the registry's own key for a
// device without an id and for its address index.
std::string AddressKey(const std::string& ip, int64_t port);
// "scan:" + host:port, the IPv6 host in brackets: the placeholder id of a
// device reached only by a direct dial.
std::string ScanPlaceholderID(const std::string& ip, int64_t port);

// Every peer the daemon knows. All methods are safe to call from any task;
// none calls out while holding a lock, and listings return copies.
class Registry {
 public:
  // How many devices the registry keeps: beyond it, an untrusted device
  // makes room by evicting an untrusted one (offline first, then the one
  // seen longest ago). Trusted devices are never evicted, and a device seen
  // within `alive` (the device time to live) is never evicted for one that
  // only an announcement tells of: a flood of made-up ids cannot push out
  // the peers that are really there.
  static constexpr size_t kDefaultCap = 1024;
  static constexpr common::Duration kDefaultAlive = std::chrono::seconds(15);

  explicit Registry(size_t cap = kDefaultCap, common::Duration alive = kDefaultAlive)
      : cap_(cap == 0 ? 1 : cap), alive_(alive) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores a record heard from the peer itself: online, last seen now (or
  // at its own time), keeping only the old entry's trust. Replaces a trusted
  // "scan:" placeholder of the same address, inheriting its trust.
  void AddOrUpdate(Device d);
  // What AddOrUpdateAnnounced did with a record.
  enum class Announced { kStored, kHeld, kDropped };
  // AddOrUpdate for a record built from a discovery announcement, whose
  // address anyone on the network can claim: a trusted device announced at
  // another address keeps its stored record until ConfirmAddress proves the
  // new one (the announcement is held meanwhile, kHeld); a new device that
  // finds the registry full of trusted or alive ones is dropped.
  Announced AddOrUpdateAnnounced(Device d);
  // A connection from `ip` proved to be the trusted device `device_id` (a
  // TLS handshake that showed its pinned certificate): the held announcement
  // from that address is applied, or, without one, the device's address
  // moves to `ip` (its port stays). True when the device moved; false when
  // it is not trusted, unknown, or already there.
  bool ConfirmAddress(const std::string& device_id, const std::string& ip);
  // Trusts the device: an existing entry only gains trust; a new one is
  // stored as given.
  void TrustDevice(Device d);
  // Clears trust; an offline device is forgotten.
  void UntrustDevice(const std::string& key);
  // Marks a device offline by id, or (blank id) by its address.
  void MarkOffline(const std::string& device_id, const std::string& ip, int64_t port);
  // MarkOffline for a goodbye datagram: it counts only when `sender_ip` (the
  // datagram's source address) is the device's current address, since the
  // announced address and id can be anyone's. True when it counted.
  bool MarkOfflineFrom(const std::string& device_id, const std::string& ip, int64_t port,
                       const std::string& sender_ip);
  void MarkAllOffline();
  void MarkTrustedOffline(const std::string& key);
  // Untrusted devices not seen since now - ttl go offline.
  void MarkOfflineStale(common::Duration ttl);
  void TouchLastSeen(const std::string& key);
  // Every device at `ip` (letter case ignored) was just reached directly.
  void MarkTransferSuccess(const std::string& ip);
  void Remove(const std::string& key);

  std::optional<Device> Get(const std::string& key) const;
  // Newest last-seen first.
  std::vector<Device> List() const;
  std::vector<Device> ListTrusted() const;
  // Seen strictly after now - ttl, whatever the status; newest first.
  std::vector<Device> ListAlive(common::Duration ttl) const;
  std::vector<Device> ListAliveOrTrusted(common::Duration ttl) const;
  // The ids of the devices stored at ip:port (the address compared as the
  // registry does), "scan:" placeholders and devices without an id left
  // out: who a send to that address means to reach.
  std::vector<std::string> IDsAt(const std::string& ip, int64_t port) const;
  size_t Size() const;

  // Writes devices.json beside itself (".tmp") and renames it into place.
  common::Error SaveToFile(const std::string& path) const;
  // Replaces the registry with the file's records. A missing file changes
  // nothing; any failure leaves the registry as it was.
  common::Error LoadFromFile(const std::string& path);
  // The encoded form SaveToFile writes.
  static std::string Encode(const std::vector<Device>& devices);

  // Every `interval`, MarkOfflineStale(ttl), until `ctx` ends.
  void RunCleaner(const common::Context& ctx, common::Duration ttl, common::Duration interval);

 private:
  static std::string KeyOf(const Device& d);
  std::string keyOfOfflineLocked(const std::string& device_id, const std::string& ip, int64_t port) const
      REQUIRES_SHARED(mu_);
  // AddOrUpdate under the lock; false when the record found no room.
  // `announced`: the record comes from an announcement (see makeRoomLocked).
  bool storeLocked(Device d, const std::string& key, bool announced = false) REQUIRES(mu_);
  // Makes room for one more entry under `key`; false when only trusted
  // devices (and, for an announced record, alive ones) could go.
  bool makeRoomLocked(const std::string& key, bool announced) REQUIRES(mu_);
  // Evicts down to the cap at once (a loaded file may hold more).
  void trimLocked() REQUIRES(mu_);
  void pruneIndexLocked() REQUIRES(mu_);

  const size_t cap_;
  const common::Duration alive_;
  // Announcements of trusted devices from a new address, by device id,
  // waiting for ConfirmAddress.
  std::map<std::string, Device> heldAnnouncements_ GUARDED_BY(mu_);

  mutable common::SharedMutex mu_;
  std::map<std::string, Device> devices_ GUARDED_BY(mu_);
  std::map<std::string, std::string> fallbackIdx_ GUARDED_BY(mu_);
  mutable common::Mutex saveMu_;  // one save of the file at a time
};

// The device name: "DROVEL_DEVICE_NAME", then the computer's own name
// (common::platform::ComputerName: "COMPUTERNAME" on Windows, the host name
// elsewhere), then "HOSTNAME", "DEVICE_NAME", then `configured`, then the
// host name, then "Drovel"; the first non-empty one, untrimmed.
std::string ResolveDeviceName(const std::string& configured);

}  // namespace drovel::device
