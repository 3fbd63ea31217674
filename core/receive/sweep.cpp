#include "receive/sweep.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "receive/paths.h"
#include "common/env.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/times.h"

namespace drovel::receive {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

TimePoint FromTimespec(const struct timespec& ts) {
  return TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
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
    if (!sc.ok() || base.empty() || base[0] != '.' || !EndsWith(base, ".part")) {
      ++c.skipped;
      return;
    }
    struct stat pst {};
    if (::lstat(f.part.c_str(), &pst) != 0) return;
    if (S_ISLNK(pst.st_mode)) {
      ++c.skipped;
      return;
    }
    TimePoint last = FromTimespec(pst.st_mtim);
    if (auto t = common::Time::Parse(sc->updatedAt); t && !t->IsZero()) {
      TimePoint updated = TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(t->UnixNano())));
      if (updated > last) last = updated;
    }
    if (last == TimePoint{}) {
      ++c.skipped;
      return;
    }
    if (last > cutoff) return;
    if (::unlink(f.sidecar.c_str()) != 0 && errno != ENOENT) {
      log.Warn("orphan sweep sidecar remove failed", {{"path", f.sidecar}, {"err", common::ErrnoText(errno)}});
      return;
    }
    if (::unlink(f.part.c_str()) != 0 && errno != ENOENT) {
      log.Warn("orphan sweep part remove failed", {{"path", f.part}, {"err", common::ErrnoText(errno)}});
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
  std::error_code ec;
  fs::directory_iterator it(tmp_dir, ec), end;
  if (ec) return c;
  const TimePoint cutoff = clock() - kArchiveViewMaxAge;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(kArchiveViewPrefix, 0) != 0) continue;
    std::string p = it->path().string();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
      ++c.skipped;
      continue;
    }
    if (FromTimespec(st.st_mtim) > cutoff) continue;
    std::error_code rec;
    // remove_all never follows links inside the tree.
    fs::remove_all(p, rec);
    if (rec) {
      log.Warn("archive tmp sweep remove failed", {{"path", p}, {"err", rec.message()}});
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
