// The device registry's record of what an announcement said.
#pragma once

#include "device/device.h"
#include "discovery/discovery.h"

namespace drovel::discovery {

// A record of the announcing device: the announcement's id, name, address,
// port, connect code, platform, protocol version and capabilities, where it
// was heard (the event's source and address family), seen now and online.
// What the registry knew beyond the announcement (trust, past transfers,
// reachability) is for the caller to carry over.
device::Device DeviceFromAnnouncement(const DiscoveryEvent& ev);

}  // namespace drovel::discovery
