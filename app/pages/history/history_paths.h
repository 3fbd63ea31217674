#pragma once
// Where a history entry's files are now. An entry records where its files
// were when the transfer ended (open, reveal and root paths, the names of
// what was sent or received); since then the conflict strategy may have
// given them other names, the user may have moved or deleted them, and the
// download folder may have changed. HistoryPathResolver turns an entry into
// the paths that exist now: the path "Open" acts on, the folder "Open
// Folder" shows, the files deleting the entry may remove, and the folder
// and scope the folder page opens with.
//
// Plain synchronous probes through a FileProbe: the history card gives it
// the app's HistoryProbeCache, the actions the disk itself. Nothing here
// throws: a missing, unreadable or invalid path only reads as not
// available, a folder that cannot be listed as empty.
//
// Paths follow a style (utils/paths.h): the native one, or the Windows one
// in tests on Linux. New paths are joined with the style's separator;
// folders are compared by their normalised keys.
#include <QString>
#include <QStringList>
#include <optional>

#include "providers/settings_provider.h"
#include "providers/transfer_history.h"
#include "utils/file_probe.h"
#include "utils/paths.h"

namespace drovel::app {

struct ResolvedHistoryPaths {
  std::optional<QString> openPath;    // what "Open" acts on
  std::optional<QString> revealPath;  // the folder (as a rule) "Open Folder" shows
  // The entry's recorded root paths, trimmed, blank ones and duplicates
  // dropped, sorted by code units; not tested against the disk.
  QStringList rootPaths;
  bool operator==(const ResolvedHistoryPaths&) const = default;
};

class HistoryPathResolver {
 public:
  explicit HistoryPathResolver(FileProbe& probe, paths::PathStyle style = paths::kNativeStyle);

  FileProbe& probe() const { return m_probe; }
  paths::PathStyle style() const { return m_style; }

  ResolvedHistoryPaths resolve(const RecentTransferResult& entry, const QString& downloadDir) const;

  // What is at the path, links followed.
  PathType pathType(const QString& path) const { return m_probe.type(path); }
  // A non-blank path with something at it.
  bool isAvailable(const std::optional<QString>& path) const;

  // The local files that deleting a received entry removes: only the
  // entry's own paths that exist — its recorded open path and root paths,
  // and the reveal folder joined with each of its names — never a file
  // that only shares a name's stem. A sent entry has none.
  QStringList deletionTargets(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved) const;
  // The entry's root paths on disk (found again by name or stem when the
  // recorded ones are gone), sorted.
  QStringList scopedRootPaths(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved) const;
  // The names that scope the folder page.
  QStringList scopedEntries(const RecentTransferResult& entry) const;
  // An existing folder to show for the entry, or none.
  std::optional<QString> existingParent(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved) const;
  // The folder page's base: the reveal path (else the open path), or that of
  // the entry resolved against the download folder again when it is gone.
  std::optional<QString> folderBasePath(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved,
                                        const QString& downloadDir) const;

  // ---- the rules underneath (public for their tests)
  QString normalizedKey(const QString& path) const { return paths::normalizedKey(path, m_style); }
  QString parentFolder(const QString& path) const { return paths::parentFolder(path, m_style); }
  QString join(const QString& folder, const QString& name) const { return paths::join(folder, name, m_style); }
  // The download folder (unless blank or "downloads"), then, below its
  // "/Documents" part when it has one, that folder's "Downloads" and the
  // folder itself.
  QStringList candidateRoots(const QString& downloadDir) const;
  // The first entry of the folder (files and links; folders never) whose
  // name has exactly the name's stem.
  std::optional<QString> findByStem(const QString& folder, const QString& name) const;
  // Every such entry whose stem equals the name's in any letter case.
  QStringList stemGroup(const QString& folder, const QString& name) const;
  // The folder that holds all of the paths; none when they share none.
  std::optional<QString> sharedRevealDirectory(const QStringList& paths) const;

 private:
  std::optional<QString> resolveOpenPath(const RecentTransferResult& entry, const QString& downloadDir) const;
  std::optional<QString> resolveRevealPath(const RecentTransferResult& entry, const std::optional<QString>& open,
                                           const QStringList& roots) const;
  // The folder itself, or the parent of anything else.
  QString folderOf(const QString& path) const;

  FileProbe& m_probe;
  paths::PathStyle m_style;
};

}  // namespace drovel::app
