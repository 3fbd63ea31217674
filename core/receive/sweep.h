// The two daily sweepers of the core service: stale part files in the
// download folder and old archive-view folders in the temporary folder.
// The run* functions are the service's periodic tasks; each blocks until
// its context ends. The sweep* functions do one pass and may be called from
// any thread; they never follow a symbolic link.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "logger/logger.h"

namespace drovel::receive {

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr auto kOrphanPartMaxAge = std::chrono::hours(24 * 7);
inline constexpr auto kArchiveViewMaxAge = std::chrono::hours(6);
inline constexpr std::string_view kArchiveViewPrefix = ".drovel-archive-view-";

// Counters of one sweep (also logged).
struct SweepCounts {
  int scanned = 0, deleted = 0, skipped = 0;
};

// Deletes hidden part files and their sidecars below `folder` whose last
// update (the later of the sidecar's "updatedAt" and the part file's
// modification time) is `max_age` or more before `clock()`. Part files
// without a readable sidecar and legacy part files are never deleted.
SweepCounts sweepOrphanPartFiles(const logger::Logger& log, std::string_view folder,
                                 std::chrono::system_clock::duration max_age, const SystemClock& clock);

// Removes folders named ".drovel-archive-view-*" in `tmp_dir` modified 6 h
// or more before `clock()`. The one-argument form uses the system's
// temporary folder and clock.
SweepCounts sweepArchiveTmp(const logger::Logger& log, const std::string& tmp_dir, const SystemClock& clock);
SweepCounts sweepArchiveTmp(const logger::Logger& log);

// Waits 30 s, sweeps `download_dir` (7 days), then every 24 h until `ctx`
// ends (returning at once when it ends during a wait).
void runOrphanPartSweeper(const common::Context& ctx, const logger::Logger& log, std::string download_dir);
// Waits 45 s, sweeps the temporary folder, then every 24 h until `ctx` ends.
void runArchiveTmpSweeper(const common::Context& ctx, const logger::Logger& log);

}  // namespace drovel::receive
