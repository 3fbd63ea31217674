// Test support for the service's unit tests (not part of the library).
#pragma once

#include <string>

#include "config/config.h"

namespace drovel::service::testing {

// A configuration whose files all live below <root>/<name>; the transfer
// listener takes an ephemeral port.
inline config::Config ConfigUnder(const std::string& root, const std::string& name) {
  const std::string d = root + "/" + name;
  config::Config c;
  c.deviceIdPath = d + "/data/device_id";
  c.sessionStorePath = d + "/data/sessions.json";
  c.deviceStorePath = d + "/data/devices.json";
  c.downloadDir = d + "/downloads";
  c.platform = "linux";
  c.transferPort = 0;
  return c;
}

}  // namespace drovel::service::testing
