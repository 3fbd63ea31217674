#pragma once
// The rows of the folder page, as plain values and pure rules over them:
// what a row is (built from what was found on disk, or missing), how a
// folder's loose live-photo files fold into one row, how the base folder
// is scoped to the names of one transfer, which of the transfer's names
// are missing, the order, and what a row shows and does.
//
// Nothing here touches the disk: the loader (folder_loader.h) gathers the
// facts on a worker and hands them in.
#include <QCoreApplication>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <optional>

#include "motion/motion_recognizer.h"
#include "utils/file_probe.h"
#include "utils/paths.h"

namespace drovel::app {

// What the history tab opens the page with; fixed for the page's life.
struct FolderScope {
  QString rootPath;
  QStringList scopedEntries;    // names that scope the base folder
  QStringList scopedRootPaths;  // the transfer's root paths on disk
  QStringList topLevelNames;    // the transfer's names as recorded
  bool isReceive = false;
  bool isSend = false;
  QString title;
  paths::PathStyle style = paths::kNativeStyle;
  bool operator==(const FolderScope&) const = default;
};

struct FileStat {
  qint64 size = 0;
  qint64 modifiedMs = 0;
  bool operator==(const FileStat&) const = default;
};

// One row, immutable once built.
struct FolderEntry {
  QString path;  // a folded live photo: the folder that holds its files
  QString name;
  QString displayName;
  std::optional<QString> previewPath;  // an existing cover image
  std::optional<QString> motionPath;   // an existing motion video
  bool isLivePhoto = false;
  QStringList exactAliases;  // lower case, no duplicates
  QStringList stemAliases;   // lower case, no duplicates, in order
  PathType type = PathType::NotFound;
  std::optional<FileStat> stat;
  bool exists = false;
  bool operator==(const FolderEntry&) const = default;
};

struct FolderListing {
  bool exists = false;
  QList<FolderEntry> entries;
  bool operator==(const FolderListing&) const = default;
};

// What the loader found about an existing path.
struct PathFacts {
  QString path;
  PathType type = PathType::NotFound;
  std::optional<FileStat> stat;
  // The path is a motion-bundle folder with this description.
  std::optional<MotionBundleInfo> bundle;
  bool coverExists = false;
  bool motionExists = false;
  bool isLivePhotoFolder = false;
};

namespace folder_rows {

// The last component, one trailing separator ignored.
QString basename(const QString& path, paths::PathStyle style = paths::kNativeStyle);
QString lowerStem(const QString& name);

// The row of an existing (or, with type NotFound, vanished) path.
FolderEntry builtEntry(const PathFacts& facts, paths::PathStyle style = paths::kNativeStyle);
// A live photo described by a bundle, as one row.
FolderEntry bundleEntry(const MotionBundleInfo& info, std::optional<FileStat> stat);
// The row of an item of the transfer that is not on disk.
FolderEntry missingEntry(const QString& path, paths::PathStyle style = paths::kNativeStyle);

// The folder's loose live-photo files replaced by one row per bundle.
QList<FolderEntry> foldFlatBundles(const QList<FolderEntry>& rows, const QList<MotionBundleInfo>& bundles);

// The kind of a row within a group of one stem: "motion", "image", else
// its lower-case extension, else its whole lower-case name.
QString scopedGroupKey(const QString& name);
// The rows that belong to the names: exact names match any exact alias;
// a name without a "." gathers rows by stem, and a group not matched
// exactly keeps its first live photo, else the newest row of each kind.
QList<FolderEntry> filterScoped(const QList<FolderEntry>& rows, const QStringList& names);
// The rows plus a missing row (under `rootPath`) for each top-level name
// that no row stands for; a name given twice adds one row.
QList<FolderEntry> appendMissing(const QList<FolderEntry>& rows, const QStringList& topLevelNames,
                                 const QString& rootPath, paths::PathStyle style = paths::kNativeStyle);
// By lower-case display name (code units), folders first when asked.
QList<FolderEntry> sorted(QList<FolderEntry> rows, bool foldersFirst);

// The location strip's text: the folder with every backslash as "/".
QString displayLocation(const QString& path);

}  // namespace folder_rows

// ---- what a row shows and does

// The page's texts in the active language (context "FolderPage").
struct FolderTexts {
  QString missing;  // the moved-or-deleted line
  QString empty;
  QString folder;
  QString openFolder;
  static FolderTexts current();
};

enum class FolderTap { None, LivePhotoPreview, EnterFolder, MediaPreview, ArchiveActions, OpenWithSystem };
enum class FolderTrailing { None, RevealButton, Chevron, Blocked };

QString folderEntrySubtitle(const FolderEntry& row, bool isSend, const FolderTexts& texts);
FolderTap folderTap(const FolderEntry& row, bool isSend);
FolderTrailing folderTrailing(const FolderEntry& row, bool isSend);
// The glyph of a row whose picture cannot be shown.
QString folderEntryGlyph(const FolderEntry& row);
// The image the thumbnail tries: the cover, else the path itself when it
// is an image; "" when there is none.
QString folderThumbnailPath(const FolderEntry& row);

// A row as the page draws it.
struct FolderRowView {
  Q_GADGET
  Q_PROPERTY(QString path MEMBER path)
  Q_PROPERTY(QString displayName MEMBER displayName)
  Q_PROPERTY(QString subtitle MEMBER subtitle)
  Q_PROPERTY(QString thumbnail MEMBER thumbnail)
  Q_PROPERTY(QString glyph MEMBER glyph)
  Q_PROPERTY(bool isFolder MEMBER isFolder)
  Q_PROPERTY(bool dimmed MEMBER dimmed)
  Q_PROPERTY(bool tappable MEMBER tappable)
  // "reveal", "chevron", "blocked" or "".
  Q_PROPERTY(QString trailing MEMBER trailing)

 public:
  QString path;
  QString displayName;
  QString subtitle;
  QString thumbnail;  // a file URL, or ""
  QString glyph;
  bool isFolder = false;
  bool dimmed = false;
  bool tappable = false;
  QString trailing;
  bool operator==(const FolderRowView&) const = default;
};

FolderRowView folderRowView(const FolderEntry& row, bool isSend, const FolderTexts& texts);

}  // namespace drovel::app

Q_DECLARE_METATYPE(drovel::app::FolderRowView)
