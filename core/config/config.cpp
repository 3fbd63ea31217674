/*
 * Builds the configuration in two steps: Default fills the paths and platform, then ApplyEnv lays
 * environment values over the record. The default store paths come from AppDataDir, which picks a
 * folder from an explicit variable, the home folder or the cache folder. MigrateLegacyFile is
 * independent of the record and works on the paths it is handed.
 */
#include "config/config.h"

#include "common/env.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/platform.h"
#include "common/sys_fs.h"

namespace drovel::config {

using common::GetEnv;
using common::Join;
using common::PathStyle;

namespace {

constexpr PathStyle kStyle = common::NativePathStyle();

// An empty variable counts as unset, so it cannot be used to clear a field.
void Override(const char* name, std::string& field) {
  if (auto v = GetEnv(name); v && !v->empty()) field = *v;
}

void OverridePort(const char* name, int64_t& field) {
  auto v = GetEnv(name);
  if (!v || v->empty()) return;
  auto port = common::ParseStrictInt(*v);
  if (port && *port > 0) field = *port;
}

bool NonEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

Config Default() {
  Config c;
  const std::string dir = AppDataDir();
  c.deviceIdPath = Join(dir, "device_id", kStyle);
  c.sessionStorePath = Join(dir, "sessions.json", kStyle);
  c.deviceStorePath = Join(dir, "devices.json", kStyle);
  c.platform = common::platform::Name();
  return c;
}

// DROVEL_APP_DATA_DIR is not read here: Default has already used it for the store paths, so
// changing it between the two calls has no effect on them.
void Config::ApplyEnv() {
  Override("DROVEL_DEVICE_ID", deviceId);
  Override("DROVEL_DEVICE_ID_FILE", deviceIdPath);
  Override("DROVEL_DEVICE_NAME", deviceName);
  Override("DROVEL_PLATFORM", platform);
  OverridePort("DROVEL_TRANSFER_PORT", transferPort);
  OverridePort("DROVEL_DISCOVERY_PORT", discoveryPort);
  Override("DROVEL_BROADCAST_ADDRESS", broadcastAddress);
  Override("DROVEL_SESSION_STORE", sessionStorePath);
  Override("DROVEL_DEVICE_STORE", deviceStorePath);
  Override("DROVEL_DOWNLOAD_DIR", downloadDir);
  Override("DROVEL_CONFLICT_STRATEGY", conflictStrategy);
}

common::Json Config::ToJson() const {
  common::Json j = common::Json::object();
  j["deviceId"] = deviceId;
  j["deviceIdPath"] = deviceIdPath;
  j["deviceName"] = deviceName;
  j["platform"] = platform;
  j["transferPort"] = transferPort;
  j["discoveryPort"] = discoveryPort;
  j["broadcastAddress"] = broadcastAddress;
  j["broadcastInterval"] = common::FormatDuration(broadcastInterval);
  j["deviceTtl"] = common::FormatDuration(deviceTtl);
  j["cleanupInterval"] = common::FormatDuration(cleanupInterval);
  j["protocolVersion"] = protocolVersion;
  j["sessionStorePath"] = sessionStorePath;
  j["deviceStorePath"] = deviceStorePath;
  j["downloadDir"] = downloadDir;
  j["conflictStrategy"] = conflictStrategy;
  return j;
}

std::string AppDataDir() {
  if (auto v = GetEnv("DROVEL_APP_DATA_DIR"); NonEmpty(v)) return *v;
  auto home = common::platform::HomeDir();
  // Without a home the result is relative to the working directory, and APPDATA and its kin are
  // not consulted.
  if (!home || home->empty()) return ".drovel";
  // Mobile-style homes ("/", "/sdcard", "/storage/...") are not writable
  // places for application data; the cache folder is.
  if (*home == "/sdcard" || home->rfind("/storage/", 0) == 0 || *home == "/") {
    auto cache = common::platform::CacheDir();
    if (cache && !cache->empty()) return Join(*cache, "Drovel", kStyle);
    return Join(*home, "Drovel", kStyle);
  }
  // The first non-empty variable wins, in this order; only ordinary homes get this far.
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "XDG_DATA_HOME"}) {
    if (auto v = GetEnv(name); NonEmpty(v)) return Join(*v, "Drovel", kStyle);
  }
  return common::Join({*home, "AppData", "Roaming", "Drovel"}, kStyle);
}

std::string ResolveAppDataPath(const std::string& name) {
  return Join(AppDataDir(), name, kStyle);
}

void MigrateLegacyFile(const std::string& dest, const std::vector<std::string>& candidates) {
  common::sysfs::Info st;
  // An existing destination ends the work before any candidate is touched, so current data is
  // never replaced by legacy data.
  if (dest.empty() || common::sysfs::Stat(dest, st) == 0) return;
  for (const auto& cand : candidates) {
    if (cand.empty() || common::sysfs::Stat(cand, st) != 0) continue;
    (void)common::MkdirAll(common::Dir(dest, kStyle));
    // A rename cannot cross file systems; then the content is copied, and the candidate is removed
    // only after the write has succeeded.
    if (common::sysfs::Rename(cand, dest, false) == 0) return;
    auto data = common::ReadFile(cand);
    if (!data.ok()) continue;
    // Written beside and renamed, so a failed copy never leaves half a store.
    if (!common::WriteFileAtomic(dest, *data, common::kSecretMode, ".migrate.tmp").ok()) continue;
    (void)common::sysfs::Unlink(cand);
    // Stops at the first candidate moved; later ones stay on disk.
    return;
  }
}

}  // namespace drovel::config
