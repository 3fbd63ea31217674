// The daemon's configuration: built-in defaults, then environment overrides.
// There is no command line and no configuration file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/times.h"

namespace drovel::config {

// A plain record, copied by value: the host keeps one copy for its routes
// and the core service takes its own when it is built.
struct Config {
  std::string deviceId;      // empty: read the device-id file or create an id
  std::string deviceIdPath;  // the device-id file
  std::string deviceName = "Drovel";
  std::string platform;  // announced and sent in handshakes
  int64_t transferPort = 53317;
  int64_t discoveryPort = 53318;
  std::string broadcastAddress = "255.255.255.255";
  common::Duration broadcastInterval = std::chrono::seconds(3);
  common::Duration deviceTtl = std::chrono::seconds(15);
  common::Duration cleanupInterval = std::chrono::seconds(5);
  std::string protocolVersion = "1.0";
  std::string sessionStorePath;
  std::string deviceStorePath;
  std::string downloadDir = "downloads";  // relative to the working directory
  std::string conflictStrategy = "rename";

  // Overrides fields from the "DROVEL_" environment variables: a non-empty
  // value replaces its field unchanged; the two ports only when the value is
  // a strict integer greater than 0.
  void ApplyEnv();
  // The record as log lines and diagnostics show it.
  common::Json ToJson() const;
};

// A record of the defaults. Evaluates AppDataDir once for the three store
// paths; creates nothing on disk.
Config Default();

// The application-data folder, evaluated anew on each call from the
// environment and the user's folders. Never fails, creates nothing.
std::string AppDataDir();
// AppDataDir joined with `name`.
std::string ResolveAppDataPath(const std::string& name);

// Moves the first existing legacy file to `dest` when `dest` does not exist
// yet; copies (mode 0600) and removes it when a rename is not possible.
// Reports nothing: at worst the legacy file stays where it is.
void MigrateLegacyFile(const std::string& dest, const std::vector<std::string>& candidates);

}  // namespace drovel::config
