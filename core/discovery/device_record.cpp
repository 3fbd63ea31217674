/*
 * Builds a fresh registry record from one discovery event; fields not assigned here, trust among
 * them, keep their defaults.
 */
#include "discovery/device_record.h"

namespace drovel::discovery {

device::Device DeviceFromAnnouncement(const DiscoveryEvent& ev) {
  const Announcement& a = ev.announcement;
  device::Device d;
  d.deviceId = a.deviceId;
  d.deviceName = a.deviceName;
  d.ip = a.ip;
  d.port = a.port;
  d.connectCode = a.connectCode;
  d.platform = a.platform;
  d.protocolVersion = a.protocolVersion;
  d.capabilities = a.capabilities;
  // Local time, not the announcement's timestamp, so a peer's wrong clock cannot age the record.
  d.lastSeenAt = common::Time::Now();
  d.discoverySource = ev.source;
  d.addressFamily = ev.family;
  d.status = device::kStatusOnline;
  return d;
}

}  // namespace drovel::discovery
