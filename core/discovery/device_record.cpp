#include "discovery/device_record.h"

namespace drovel::discovery {

device::Device DeviceFromAnnouncement(const DiscoveryEvent& ev) {
  const Announcement& a = ev.announcement;
  device::Device d;
  d.DeviceID = a.DeviceID;
  d.DeviceName = a.DeviceName;
  d.IP = a.IP;
  d.Port = a.Port;
  d.ConnectCode = a.ConnectCode;
  d.Platform = a.Platform;
  d.ProtocolVersion = a.ProtocolVersion;
  d.Capabilities = a.Capabilities;
  d.LastSeenAt = common::Time::Now();
  d.DiscoverySource = ev.Source;
  d.AddressFamily = ev.Family;
  d.Status = device::kStatusOnline;
  return d;
}

}  // namespace drovel::discovery
