#pragma once
// Repair of stored history entries against the disk: received files are
// moved, renamed or deleted after the transfer, and older entries may name
// paths of another layout ("sandbox:" paths, folders under a "Documents"
// root). The repair finds the entry's files again and recomputes its root,
// open and reveal paths. It only reads (type and listing) the paths an
// entry names and their folders, through a FileProbe.
//
// Pure code: it runs off the user-interface thread on a copy of the entries
// (see HistoryFile), with a MemoFileProbe so each folder is listed once
// per load.
#include <QString>
#include <optional>

#include "providers/transfer_history.h"
#include "utils/file_probe.h"

namespace drovel::app {

// The download folder in its comparison form up to and including its first
// "/Documents"; none for a blank folder or one without such a part.
std::optional<QString> documentsRoot(const QString& downloadDir);

// A stored path moved to where it lies now: "sandbox:" paths below the
// documents root; a missing path that contains "/Documents/", "/Library/"
// or "/Downloads/" re-rooted below the documents root (the library folder
// beside it, the download folder) when that candidate exists. Otherwise
// the trimmed path; a missing or blank path unchanged.
std::optional<QString> rehydrateSandboxPath(const std::optional<QString>& path, const QString& downloadDir,
                                            FileProbe& probe);

// The entry itself when nothing changed, else a copy with repaired
// rootPaths, openPath and revealPath.
RecentTransferResult repairRecentTransferResult(const RecentTransferResult& entry, const QString& downloadDir,
                                                FileProbe& probe);

}  // namespace drovel::app
