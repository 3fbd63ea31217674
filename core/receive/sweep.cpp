/*
 * Deletes leftovers by age, in passes that count what they did. RunDaily gives both sweepers their
 * rhythm; a pass computes one cutoff from the clock handed in and leaves whatever is newer. Part
 * files are reached through their sidecars and the two are removed together, while archive-view
 * folders are picked by name prefix and removed with RemoveTree. A failed removal is logged and
 * the pass goes on to the next entry.
 */
#include "receive/sweep.h"

#include <errno.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "receive/paths.h"
#include "common/env.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/sys_fs.h"
#include "common/times.h"

namespace drovel::receive {

namespace fs = std::filesystem;
namespace sysfs = common::sysfs;
using TimePoint = std::chrono::system_clock::time_point;

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The length test must come first: with a longer suffix the subtraction would wrap and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

TimePoint FromUnixNs(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

// Removes `path` and everything below it. A link (on Windows also a
// junction) is removed itself, never entered: std::filesystem::remove_all
// cannot be trusted to tell a junction from a folder everywhere. 0 or the
// first errno met.
int RemoveTree(const std::string& path) {
  sysfs::Info info;
  if (int err = sysfs::Lstat(path, info)) return err == ENOENT ? 0 : err;
  if (info.kind != sysfs::Kind::kDir) {
    const int err = sysfs::Unlink(path);
    return err == ENOENT ? 0 : err;
  }
  std::vector<sysfs::DirEntry> entries;
  if (int err = sysfs::ListDir(path, entries)) return err;
  int first = 0;
  for (const auto& e : entries) {
    const int err = RemoveTree(common::Join(path, e.name));
    // Siblings are still removed after a failure, but the first error is kept and returned before
    // Rmdir, which would only complain that the folder is not empty.
    if (first == 0) first = err;
  }
  if (first != 0) return first;
  const int err = sysfs::Rmdir(path);
  return err == ENOENT ? 0 : err;
}

}  // namespace

SweepCounts sweepOrphanPartFiles(const logger::Logger& log, std::string_view folder,
                                 std::chrono::system_clock::duration max_age, const SystemClock& clock) {
  SweepCounts c;
  std::string dir(common::TrimSpace(folder));
  if (dir.empty()) return c;
  auto abs = absoluteDownloadDir(dir);
  if (!abs.ok()) return c;
  const TimePoint cutoff = clock() - max_age;
  const std::error_code ec = forEachPartSidecar(*abs, [&](const FoundSidecar& f) {
    ++c.scanned;
    if (!f.safe) {
      ++c.skipped;
      return;
    }
    auto sc = readResumeSidecar(f.part);
    std::string base = common::Base(f.part);
    // Only names such as .x.part qualify; legacy.part has no leading dot and is skipped even with
    // a good sidecar.
    if (!sc.ok() || base.empty() || base[0] != '.' || !EndsWith(base, ".part")) {
      ++c.skipped;
      return;
    }
    sysfs::Info pst;
    if (sysfs::Lstat(f.part, pst) != 0) return;
    if (pst.kind == sysfs::Kind::kLink) {
      ++c.skipped;
      return;
    }
    TimePoint last = FromUnixNs(pst.mtimeNs);
    if (auto t = common::Time::Parse(sc->updatedAt); t && !t->IsZero()) {
      TimePoint updated = TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(t->UnixNano())));
      // The later time wins, so a recent updatedAt protects a part with an old modification time;
      // an updatedAt that does not parse leaves the file time in force.
      if (updated > last) last = updated;
    }
    // A time of exactly zero is taken as not known, and an unknown age must not count as old.
    if (last == TimePoint{}) {
      ++c.skipped;
      return;
    }
    // An age equal to max_age goes on to deletion: with 7 days, a part one second younger stays
    // and one exactly 7 days old goes. Parts kept here are not counted as skipped.
    if (last > cutoff) return;
    // The sidecar goes first, and if that fails the part is left alone, so the pair stays whole.
    // ENOENT means it is already gone, which is no failure.
    if (int err = sysfs::Unlink(f.sidecar); err != 0 && err != ENOENT) {
      log.Warn("orphan sweep sidecar remove failed", {{"path", f.sidecar}, {"err", common::ErrnoText(err)}});
      return;
    }
    if (int err = sysfs::Unlink(f.part); err != 0 && err != ENOENT) {
      log.Warn("orphan sweep part remove failed", {{"path", f.part}, {"err", common::ErrnoText(err)}});
      return;
    }
    ++c.deleted;
  });
  if (ec) log.Warn("orphan sweep walk error", {{"err", ec.message()}});
  if (c.scanned > 0 || c.deleted > 0) {
    log.Info("orphan sweep", {{"scanned", c.scanned}, {"deleted", c.deleted}, {"skipped", c.skipped}});
  }
  return c;
}

SweepCounts sweepArchiveTmp(const logger::Logger& log, const std::string& tmp_dir, const SystemClock& clock) {
  SweepCounts c;
  std::vector<sysfs::DirEntry> entries;
  if (sysfs::ListDir(tmp_dir, entries) != 0) return c;
  const TimePoint cutoff = clock() - kArchiveViewMaxAge;
  for (const auto& e : entries) {
    // With position 0, rfind can match only at the start, so this is a prefix test; other names
    // are passed over uncounted.
    if (e.name.rfind(kArchiveViewPrefix, 0) != 0) continue;
    std::string p = common::Join(tmp_dir, e.name);
    sysfs::Info st;
    if (sysfs::Lstat(p, st) != 0 || st.kind != sysfs::Kind::kDir) {
      ++c.skipped;
      continue;
    }
    if (FromUnixNs(st.mtimeNs) > cutoff) continue;
    if (int err = RemoveTree(p)) {
      log.Warn("archive tmp sweep remove failed", {{"path", p}, {"err", common::ErrnoText(err)}});
    } else {
      ++c.deleted;
    }
  }
  if (c.deleted > 0 || c.skipped > 0) {
    log.Info("archive tmp sweep", {{"deleted", c.deleted}, {"skipped", c.skipped}});
  }
  return c;
}

SweepCounts sweepArchiveTmp(const logger::Logger& log) {
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (ec) return SweepCounts{};
  return sweepArchiveTmp(log, tmp.string(), [] { return std::chrono::system_clock::now(); });
}

namespace {

void RunDaily(const common::Context& ctx, std::chrono::seconds first, const std::function<void()>& sweep) {
  if (ctx.Wait(first)) return;
  while (true) {
    sweep();
    // The 24 hours run from the end of a pass, and ctx is looked at only in these waits, so a pass
    // under way is finished first.
    if (ctx.Wait(std::chrono::hours(24))) return;
  }
}

}  // namespace

void runOrphanPartSweeper(const common::Context& ctx, const logger::Logger& log, std::string download_dir) {
  RunDaily(ctx, std::chrono::seconds(30), [&] {
    sweepOrphanPartFiles(log, download_dir, kOrphanPartMaxAge, [] { return std::chrono::system_clock::now(); });
  });
}

void runArchiveTmpSweeper(const common::Context& ctx, const logger::Logger& log) {
  RunDaily(ctx, std::chrono::seconds(45), [&] { sweepArchiveTmp(log); });
}

}  // namespace drovel::receive
