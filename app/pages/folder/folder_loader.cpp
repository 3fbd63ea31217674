/*
 * Builds the listing of one folder from what the disk holds at that moment. FolderLoader::load()
 * sends listFolder() to a worker, which stats each path, asks the recognizer about folders and
 * passes the facts to the row builders. The outcome has three forms: no listing when the folder
 * cannot be read, a listing with exists false when it is gone, and a listing with rows.
 * FolderPageModel treats the first as a failed load and the second as a missing folder.
 */
#include "pages/folder/folder_loader.h"

#include <QtConcurrent/QtConcurrentRun>
#include <chrono>
#include <filesystem>
#include <qcoro/qcorofuture.h>
#include <system_error>

namespace drovel::app {

namespace fs = std::filesystem;

PathFacts statPath(const QString& path) {
  PathFacts facts;
  facts.path = path;
  if (path.trimmed().isEmpty()) return facts;
  const fs::path p = toFsPath(path);
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  // Each early return leaves type and stat as they were constructed; both are filled in together
  // at the end, so a failure halfway never yields a type without a stat.
  if (ec || !fs::exists(st)) return facts;
  const fs::file_time_type written = fs::last_write_time(p, ec);
  if (ec) return facts;
  qint64 size = 0;
  if (fs::is_regular_file(st)) {
    const auto bytes = fs::file_size(p, ec);
    if (ec) return facts;
    size = qint64(bytes);
  }
  // The file clock's epoch depends on the platform, so the time is converted to the system clock
  // before it is counted in milliseconds.
  const auto sinceEpoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  facts.stat = FileStat{size, qint64(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count())};
  facts.type = fs::is_directory(st) ? PathType::Folder : fs::is_regular_file(st) ? PathType::File : PathType::Other;
  return facts;
}

namespace {

// The facts of one path: its stat, and for a folder what it holds of a
// live photo.
PathFacts gather(const QString& path, FileProbe& disk, MotionRecognizer& recognizer) {
  PathFacts facts = statPath(path);
  if (facts.type != PathType::Folder) return facts;
  if (recognizer.isMotionBundleDirectory(path)) {
    facts.bundle = recognizer.readMotionBundleInfo(path);
    if (facts.bundle) {
      facts.coverExists = disk.exists(facts.bundle->coverPath);
      facts.motionExists = facts.bundle->motionPath && disk.exists(*facts.bundle->motionPath);
    }
  }
  // Asked even when the bundle information was read, so both findings reach builtEntry().
  facts.isLivePhotoFolder = recognizer.isLivePhotoDirectory(path);
  return facts;
}

}  // namespace

std::optional<FolderListing> listFolder(const FolderScope& scope, const QString& folder, FileProbe& disk,
                                        MotionRecognizer& recognizer) {
  using namespace folder_rows;
  const paths::PathStyle style = scope.style;
  FolderListing out;
  if (disk.type(folder) == PathType::Folder) {
    // A bundle folder is one live photo.
    if (recognizer.isMotionBundleDirectory(folder)) {
      // A bundle folder whose information cannot be read falls through and is listed like an
      // ordinary folder.
      if (const auto info = recognizer.readMotionBundleInfo(folder)) {
        out.exists = true;
        out.entries << bundleEntry(*info, statPath(info->coverPath).stat);
        return out;
      }
    }
    const bool base = paths::normalizedKey(folder, style) == paths::normalizedKey(scope.rootPath, style);
    QList<FolderEntry> rows;
    // Root paths take precedence over names: when there are some, the base folder is not
    // enumerated at all and scopedEntries is not consulted.
    if (base && !scope.scopedRootPaths.isEmpty()) {
      for (const QString& root : scope.scopedRootPaths) {
        const PathFacts facts = gather(root, disk, recognizer);
        const FolderEntry row = facts.type == PathType::NotFound ? missingEntry(root, style) : builtEntry(facts, style);
        if (row.exists || scope.isSend) rows << row;
      }
    } else {
      const auto listed = disk.list(folder);
      if (!listed) return std::nullopt;
      for (const DirEntry& e : *listed) {
        const PathFacts facts = gather(e.path, disk, recognizer);
        // An item that disappears between the listing and its stat is left out.
        if (facts.type != PathType::NotFound) rows << builtEntry(facts, style);
      }
      // Folding comes before scoping, so filterScoped() sees a loose bundle as one row. With the
      // names a.txt and b.txt and only b.txt on disk, the filter keeps b.txt and appendMissing()
      // adds a.txt as gone.
      rows = foldFlatBundles(rows, recognizer.findFlatMotionBundleInfos(folder));
      if (base && !scope.scopedEntries.isEmpty())
        rows = appendMissing(filterScoped(rows, scope.scopedEntries), scope.topLevelNames, scope.rootPath, style);
    }
    out.exists = true;
    out.entries = sorted(rows, true);
    return out;
  }
  // The folder is gone: a sent transfer still lists what it sent.
  if (!scope.isSend || (scope.topLevelNames.isEmpty() && scope.scopedRootPaths.isEmpty())) return out;
  QList<FolderEntry> rows;
  for (const QString& root : scope.scopedRootPaths) rows << missingEntry(root, style);
  // Names serve only when there are no root paths: with the name a.txt and the root gone/z.txt,
  // just z.txt is listed.
  if (rows.isEmpty()) rows = appendMissing({}, scope.topLevelNames, scope.rootPath, style);
  out.exists = true;
  out.entries = sorted(rows, false);
  return out;
}

QCoro::Task<std::optional<FolderListing>> FolderLoader::load(QString folder) const {
  // Everything is copied into locals before the co_await, so neither the worker nor the resumed
  // coroutine touches this FolderLoader, which may be destroyed meanwhile. The disk and recognizer
  // are passed as pointers and must outlive the load.
  FolderScope scope = m_scope;
  FileProbe* disk = &m_disk;
  MotionRecognizer* recognizer = &m_recognizer;
  QFuture<std::optional<FolderListing>> running = QtConcurrent::run(
      [scope, folder, disk, recognizer] { return listFolder(scope, folder, *disk, *recognizer); });
  std::optional<FolderListing> listing = co_await running;
  co_return listing;
}

}  // namespace drovel::app
