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
  c.DeviceIDPath = Join(dir, "device_id", kStyle);
  c.SessionStorePath = Join(dir, "sessions.json", kStyle);
  c.DeviceStorePath = Join(dir, "devices.json", kStyle);
  c.Platform = common::platform::Name();
  return c;
}

void Config::ApplyEnv() {
  Override("DROVEL_DEVICE_ID", DeviceID);
  Override("DROVEL_DEVICE_ID_FILE", DeviceIDPath);
  Override("DROVEL_DEVICE_NAME", DeviceName);
  Override("DROVEL_PLATFORM", Platform);
  OverridePort("DROVEL_TRANSFER_PORT", TransferPort);
  OverridePort("DROVEL_DISCOVERY_PORT", DiscoveryPort);
  Override("DROVEL_BROADCAST_ADDRESS", BroadcastAddress);
  Override("DROVEL_SESSION_STORE", SessionStorePath);
  Override("DROVEL_DEVICE_STORE", DeviceStorePath);
  Override("DROVEL_DOWNLOAD_DIR", DownloadDir);
  Override("DROVEL_CONFLICT_STRATEGY", ConflictStrategy);
}

common::Json Config::ToJson() const {
  common::Json j = common::Json::object();
  j["deviceId"] = DeviceID;
  j["deviceIdPath"] = DeviceIDPath;
  j["deviceName"] = DeviceName;
  j["platform"] = Platform;
  j["transferPort"] = TransferPort;
  j["discoveryPort"] = DiscoveryPort;
  j["broadcastAddress"] = BroadcastAddress;
  j["broadcastInterval"] = common::FormatDuration(BroadcastInterval);
  j["deviceTtl"] = common::FormatDuration(DeviceTTL);
  j["cleanupInterval"] = common::FormatDuration(CleanupInterval);
  j["protocolVersion"] = ProtocolVersion;
  j["sessionStorePath"] = SessionStorePath;
  j["deviceStorePath"] = DeviceStorePath;
  j["downloadDir"] = DownloadDir;
  j["conflictStrategy"] = ConflictStrategy;
  return j;
}

std::string AppDataDir() {
  if (auto v = GetEnv("DROVEL_APP_DATA_DIR"); NonEmpty(v)) return *v;
  auto home = common::platform::HomeDir();
  if (!home || home->empty()) return ".drovel";
  // Mobile-style homes ("/", "/sdcard", "/storage/...") are not writable
  // places for application data; the cache folder is.
  if (*home == "/sdcard" || home->rfind("/storage/", 0) == 0 || *home == "/") {
    auto cache = common::platform::CacheDir();
    if (cache && !cache->empty()) return Join(*cache, "Drovel", kStyle);
    return Join(*home, "Drovel", kStyle);
  }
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
  if (dest.empty() || common::sysfs::Stat(dest, st) == 0) return;
  for (const auto& cand : candidates) {
    if (cand.empty() || common::sysfs::Stat(cand, st) != 0) continue;
    (void)common::MkdirAll(common::Dir(dest, kStyle));
    if (common::sysfs::Rename(cand, dest, false) == 0) return;
    auto data = common::ReadFile(cand);
    if (!data.ok()) continue;
    // Written beside and renamed, so a failed copy never leaves half a store.
    if (!common::WriteFileAtomic(dest, *data, common::kSecretMode, ".migrate.tmp").ok()) continue;
    (void)common::sysfs::Unlink(cand);
    return;
  }
}

}  // namespace drovel::config
