/*
 * Checks the defaults, the environment overrides, the choice of application-data folder and the
 * move of legacy files. The fixture clears the listed variables before each test, so the
 * developer's own settings do not leak in, and its EnvGuard restores them afterwards. Tests set
 * what they need through that same guard, then call Default, ApplyEnv or AppDataDir, which read
 * the environment at the time of the call.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <map>

#include "common/files.h"
#include "common/paths.h"
#include "common/platform.h"
#include "common/sys_fs.h"
#include "common/sys_os.h"
#include "common/sys_testing.h"

#ifndef _WIN32
#include <stdlib.h>
#include <unistd.h>
#endif

namespace drovel::config {
namespace {

// Sets variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // A null value unsets the variable, which the tests need to tell apart from an empty one. The
  // old value is saved before the change.
  void Set(const char* name, const char* value) {
    Remember(name);
    if (value == nullptr) {
      (void)common::os::UnsetEnv(name);
    } else {
      (void)common::os::SetEnv(name, value);
    }
  }
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old) {
        (void)common::os::SetEnv(name, *old);
      } else {
        (void)common::os::UnsetEnv(name);
      }
    }
  }

 private:
  void Remember(const char* name) {
    // Only the value from before the first change counts. Without this check a second Set on the
    // same name would save the test's own value and restore that.
    if (saved_.count(name)) return;
    saved_[name] = common::os::GetEnv(name);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Variables cleared before each test. A new override read by ApplyEnv or AppDataDir belongs here
// too, or the machine's own value could alter a result. The home variable is not listed; the test
// that changes it goes through env_ as well.
const char* kAllVars[] = {"DROVEL_APP_DATA_DIR", "DROVEL_DEVICE_ID", "DROVEL_DEVICE_ID_FILE",
                          "DROVEL_DEVICE_NAME", "DROVEL_PLATFORM", "DROVEL_TRANSFER_PORT",
                          "DROVEL_DISCOVERY_PORT", "DROVEL_BROADCAST_ADDRESS", "DROVEL_SESSION_STORE",
                          "DROVEL_DEVICE_STORE", "DROVEL_DOWNLOAD_DIR", "DROVEL_CONFLICT_STRATEGY",
                          "APPDATA", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CACHE_HOME"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kAllVars) env_.Set(v, nullptr);
  }
  EnvGuard env_;
};

// The user's home and cache folders come from these variables.
#ifdef _WIN32
constexpr const char* kHomeVar = "USERPROFILE";
// On Windows this name is also one of the data folders AppDataDir tries for an ordinary home.
constexpr const char* kCacheVar = "LOCALAPPDATA";
#else
constexpr const char* kHomeVar = "HOME";
constexpr const char* kCacheVar = "XDG_CACHE_HOME";
#endif

TEST_F(ConfigTest, DefaultsUnderAppDataDir) {
  // Only the path text outlives this statement. The folder is never made, which lets the test
  // prove below that Default and ResolveAppDataPath create nothing on disk.
  const std::string dir = common::Join(common::testing::ScratchDir().path(), "never-created");
  env_.Set("DROVEL_APP_DATA_DIR", dir.c_str());
  Config c = Default();
  EXPECT_EQ(c.deviceIdPath, common::Join(dir, "device_id"));
  EXPECT_EQ(c.sessionStorePath, common::Join(dir, "sessions.json"));
  EXPECT_EQ(c.deviceStorePath, common::Join(dir, "devices.json"));
  EXPECT_EQ(ResolveAppDataPath("tls_key.pem"), common::Join(dir, "tls_key.pem"));
  EXPECT_FALSE(common::PathExists(dir));
  EXPECT_EQ(c.deviceName, "Drovel");
  EXPECT_EQ(c.platform, common::platform::Name());
  EXPECT_EQ(c.transferPort, 53317);
  EXPECT_EQ(c.discoveryPort, 53318);
  EXPECT_EQ(c.broadcastAddress, "255.255.255.255");
  EXPECT_EQ(c.broadcastInterval, std::chrono::seconds(3));
  EXPECT_EQ(c.deviceTtl, std::chrono::seconds(15));
  EXPECT_EQ(c.cleanupInterval, std::chrono::seconds(5));
  EXPECT_EQ(c.downloadDir, "downloads");
  EXPECT_EQ(c.conflictStrategy, "rename");
}

TEST_F(ConfigTest, PortOverrides) {
  struct Case { const char* value; int64_t want; };
  // Zero, negative, non-numeric and empty values keep the default 53317, while an explicit plus
  // sign is accepted and 70000 is taken as given.
  const Case cases[] = {{"0", 53317},  {"-1", 53317},   {"word", 53317}, {" 53317", 53317},
                        {"+8080", 8080}, {"70000", 70000}, {"", 53317}};
  for (const auto& c : cases) {
    env_.Set("DROVEL_TRANSFER_PORT", c.value);
    // A fresh record for each case, so a port accepted earlier cannot pass for the default.
    Config cfg = Default();
    cfg.ApplyEnv();
    EXPECT_EQ(cfg.transferPort, c.want) << "'" << c.value << "'";
  }
}

TEST_F(ConfigTest, TextOverridesAreTakenUnchanged) {
  // Three blanks are not empty, so they replace the name without trimming.
  env_.Set("DROVEL_DEVICE_NAME", "   ");
  env_.Set("DROVEL_DOWNLOAD_DIR", "/data/in");
  env_.Set("DROVEL_CONFLICT_STRATEGY", "overwrite");
  env_.Set("DROVEL_PLATFORM", "windows");
  env_.Set("DROVEL_DISCOVERY_PORT", "6000");
  env_.Set("DROVEL_DEVICE_STORE", "");
  Config c = Default();
  // Taken before ApplyEnv, to show that the empty DROVEL_DEVICE_STORE leaves the default path in
  // place.
  const std::string store = c.deviceStorePath;
  c.ApplyEnv();
  EXPECT_EQ(c.deviceName, "   ");
  EXPECT_EQ(c.downloadDir, "/data/in");
  EXPECT_EQ(c.conflictStrategy, "overwrite");
  EXPECT_EQ(c.platform, "windows");
  EXPECT_EQ(c.discoveryPort, 6000);
  EXPECT_EQ(c.deviceStorePath, store);
}

TEST_F(ConfigTest, AppDataDirRules) {
  struct Case {
    const char* home;
    const char* appdata;
    const char* xdgData;
    const char* cache;
    std::vector<std::string_view> want;  // joined by the platform's rules
  };
  // The first three cases walk down the order of choice for an ordinary home. The next three have
  // homes that lead to the cache folder, even where APPDATA is set. The last has an empty home,
  // which gives the relative folder despite APPDATA.
  const Case cases[] = {
      {"/home/u", "/roam", nullptr, nullptr, {"/roam", "Drovel"}},
      {"/home/u", nullptr, "/xdg", nullptr, {"/xdg", "Drovel"}},
      {"/home/u", nullptr, nullptr, nullptr, {"/home/u", "AppData", "Roaming", "Drovel"}},
      {"/", "/roam", nullptr, "/c", {"/c", "Drovel"}},
      {"/storage/emulated/0", "/roam", nullptr, "/c", {"/c", "Drovel"}},
      {"/sdcard", nullptr, nullptr, "/c", {"/c", "Drovel"}},
      {"", "/roam", nullptr, nullptr, {".drovel"}},
  };
  for (const auto& c : cases) {
    env_.Set(kHomeVar, c.home);
    env_.Set("APPDATA", c.appdata);
    env_.Set("XDG_DATA_HOME", c.xdgData);
    // Cases with an ordinary home leave this null, so on Windows it cannot be picked up as a data
    // folder.
    env_.Set(kCacheVar, c.cache);
    EXPECT_EQ(AppDataDir(), common::Join(c.want)) << "home=" << c.home;
  }
  // The home is still empty from the last case, yet the explicit folder wins and comes back
  // unchanged, still relative.
  env_.Set("DROVEL_APP_DATA_DIR", "rel/dir");
  EXPECT_EQ(AppDataDir(), "rel/dir");
}

class MigrateTest : public ConfigTest {
 protected:
  common::testing::ScratchDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.path();
};

TEST_F(MigrateTest, MovesFirstExistingCandidate) {
  ASSERT_TRUE(common::WriteFile(dir_ + "/legacy2", "two").ok());
  // The empty and the missing candidate are passed over, and the parent folder "new" has to be
  // created for the move.
  MigrateLegacyFile(dir_ + "/new/dest", {"", dir_ + "/missing", dir_ + "/legacy2"});
  EXPECT_EQ(common::ReadFile(dir_ + "/new/dest").value(), "two");
  EXPECT_FALSE(common::PathExists(dir_ + "/legacy2"));
}

TEST_F(MigrateTest, ExistingDestinationIsLeftAlone) {
  ASSERT_TRUE(common::WriteFile(dir_ + "/dest", "keep").ok());
  ASSERT_TRUE(common::WriteFile(dir_ + "/legacy", "old").ok());
  MigrateLegacyFile(dir_ + "/dest", {dir_ + "/legacy"});
  EXPECT_EQ(common::ReadFile(dir_ + "/dest").value(), "keep");
  EXPECT_EQ(common::ReadFile(dir_ + "/legacy").value(), "old");
  // With no candidate on disk, nothing is created at the destination.
  MigrateLegacyFile(dir_ + "/other", {dir_ + "/none"});
  EXPECT_FALSE(common::PathExists(dir_ + "/other"));
}

TEST_F(MigrateTest, CopiesWithSecretModeWhenRenameFails) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a second file system to make the rename fail (Linux's /dev/shm)";
#else
  // /dev/shm is another file system on Linux, so rename gives EXDEV.
  char tmpl[] = "/dev/shm/drovel-legacy-XXXXXX";
  // Replaces the X characters in tmpl with the name it chose, so tmpl is the real path from here
  // on.
  const int fd = mkstemp(tmpl);
  if (fd < 0) GTEST_SKIP() << "no /dev/shm";
  ASSERT_EQ(write(fd, "id", 2), 2);
  close(fd);
  MigrateLegacyFile(dir_ + "/device_id", {tmpl});
  EXPECT_EQ(common::ReadFile(dir_ + "/device_id").value(), "id");
  common::sysfs::Info st;
  ASSERT_EQ(common::sysfs::Stat(dir_ + "/device_id", st), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.mode & 0777, 0600u);
  EXPECT_FALSE(common::PathExists(tmpl));
#endif
}

}  // namespace
}  // namespace drovel::config
