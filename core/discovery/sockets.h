// The listening sockets of one Start, shared by the service and its readers.
#pragma once

#include <string>

#include "common/sys_net.h"
#include "discovery/udp.h"

namespace drovel::discovery {

// Wakes every reader of one Start at once when its context ends, so Stop
// does not have to sit out the 1 s read deadline.
struct SocketSet {
  common::net::WakeEvent wake;
  void Wake() { wake.Wake(); }
};

// One listening socket handed to its reader task, with the multicast group
// it listens for ("" for the unicast and broadcast listener).
struct ReadSocket {
  udp::Socket sock;
  std::string group;
};

}  // namespace drovel::discovery
