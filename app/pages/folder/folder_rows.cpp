/*
 * Builds folder-page rows from facts about paths, reshapes lists of them, and derives from a
 * single row its subtitle, icon, tap action and trailing control. Matching rests on two lower-case
 * alias lists filled when a row is built: filterScoped and appendMissing compare a transfer's
 * names with those lists to decide what a row stands for. The list functions return new lists and
 * share no state, so the caller sets the order of the steps. appendMissing sees just the rows
 * handed to it, so a name whose row was dropped before counts as missing unless another row's
 * alias covers it.
 */
#include "pages/folder/folder_rows.h"

#include <QHash>
#include <QSet>
#include <QUrl>
#include <algorithm>

#include "pages/history/history_card.h"
#include "utils/byte_format.h"

namespace drovel::app {

namespace {

// Keeps insertion order, which matters because filterScoped uses the first stem alias that
// matches. The comparison is case-sensitive, so callers lower the value first.
void addOnce(QStringList& list, const QString& value) {
  if (!list.contains(value)) list << value;
}

// The bundle's own aliases after the row's name.
void addBundleAliases(FolderEntry& row, const MotionBundleInfo& info) {
  addOnce(row.exactAliases, info.displayName.toLower());
  addOnce(row.exactAliases, info.manifestName.toLower());
  addOnce(row.exactAliases, info.metadataName.toLower());
  addOnce(row.exactAliases, info.coverName.toLower());
  if (info.motionName && !info.motionName->isEmpty()) addOnce(row.exactAliases, info.motionName->toLower());
  // The display name goes in whole, while file names lose their extension: the cover IMG_1.HEIC
  // adds "img_1".
  addOnce(row.stemAliases, info.displayName.toLower());
  addOnce(row.stemAliases, folder_rows::lowerStem(info.coverName));
  if (info.motionName && !info.motionName->isEmpty())
    addOnce(row.stemAliases, folder_rows::lowerStem(*info.motionName));
}

// A row without a stat counts as time 0, so it gives way to a row of its kind with a positive
// time.
qint64 modifiedMs(const FolderEntry& row) { return row.stat ? row.stat->modifiedMs : 0; }

}  // namespace

namespace folder_rows {

QString basename(const QString& path, paths::PathStyle style) {
  QString p = path;
  // The size check keeps a lone "/" from turning into an empty path.
  if (p.size() > 1 && paths::isSeparator(p.back(), style)) p.chop(1);
  return paths::baseName(p, style);
}

QString lowerStem(const QString& name) { return paths::stem(name).toLower(); }

FolderEntry builtEntry(const PathFacts& facts, paths::PathStyle style) {
  FolderEntry row;
  row.path = facts.path;
  row.name = basename(facts.path, style);
  row.type = facts.type;
  row.stat = facts.stat;
  // Existence follows from the type alone; a missing stat does not make a row missing.
  row.exists = facts.type != PathType::NotFound;
  row.isLivePhoto = facts.isLivePhotoFolder;
  row.displayName = facts.bundle ? facts.bundle->displayName : row.name;
  // The row's own name comes before the bundle's. If a transfer names both the folder's stem and a
  // bundle file's stem, the row joins the group of the folder's stem.
  row.exactAliases << row.name.toLower();
  row.stemAliases << lowerStem(row.name);
  if (facts.bundle) {
    if (facts.coverExists) row.previewPath = facts.bundle->coverPath;
    if (facts.motionExists) row.motionPath = facts.bundle->motionPath;
    addBundleAliases(row, *facts.bundle);
  }
  return row;
}

FolderEntry bundleEntry(const MotionBundleInfo& info, std::optional<FileStat> stat) {
  FolderEntry row;
  row.path = info.directory;
  row.name = info.displayName;
  row.displayName = info.displayName;
  row.previewPath = info.coverPath;
  row.motionPath = info.motionPath;
  row.isLivePhoto = true;
  addBundleAliases(row, info);
  // The path is a folder, yet the type is File, so sorted() places this row among the files. Code
  // that must recognize a live photo has to test isLivePhoto, not the type.
  row.type = PathType::File;
  row.stat = stat;
  row.exists = true;
  return row;
}

FolderEntry missingEntry(const QString& path, paths::PathStyle style) {
  FolderEntry row;
  row.path = path;
  row.name = basename(path, style);
  // With nothing on disk, the name is the one clue to the kind: a ".live" ending in either case
  // means a live-photo folder, and everything else counts as a file. The stat, the preview and the
  // exists flag keep their empty defaults.
  row.isLivePhoto = row.name.toLower().endsWith(QLatin1String(".live"));
  row.type = row.isLivePhoto ? PathType::Folder : PathType::File;
  row.displayName = motion_names::historyDisplayName(row.name);
  row.exactAliases << row.name.toLower();
  row.stemAliases << lowerStem(row.name);
  return row;
}

QList<FolderEntry> foldFlatBundles(const QList<FolderEntry>& rows, const QList<MotionBundleInfo>& bundles) {
  if (bundles.isEmpty()) return rows;
  // Names are lowered on both sides, so the case used on disk may differ from the case in the
  // bundle.
  QSet<QString> internal;
  for (const MotionBundleInfo& b : bundles) {
    internal << b.manifestName.toLower() << b.metadataName.toLower() << b.coverName.toLower();
    if (b.motionName && !b.motionName->isEmpty()) internal << b.motionName->toLower();
  }
  QList<FolderEntry> out;
  for (const FolderEntry& r : rows)
    if (!internal.contains(r.name.toLower())) out << r;
  for (const MotionBundleInfo& b : bundles) {
    std::optional<FileStat> stat;
    const QString cover = b.coverName.toLower();
    // Searches the original rows, because the cover's row has already been left out of `out`.
    // Without a row of that name the stat stays unset.
    for (const FolderEntry& r : rows) {
      if (r.name.toLower() == cover) {
        stat = r.stat;
        break;
      }
    }
    // Bundle rows land after the rows that stay, in bundle order; sorted() has to run later to mix
    // them in.
    out << bundleEntry(b, stat);
  }
  return out;
}

QString scopedGroupKey(const QString& name) {
  const QString lower = name.toLower();
  if (lower.endsWith(QLatin1String(".mov"))) return QStringLiteral("motion");
  for (const char* e : {".heic", ".heif", ".jpg", ".jpeg"})
    if (lower.endsWith(QLatin1String(e))) return QStringLiteral("image");
  // The last dot decides, so "a.tar.gz" gives "gz". A dot at index 0 belongs to the name, so
  // ".hidden" is a kind of its own.
  const qsizetype dot = lower.lastIndexOf(u'.');
  return dot > 0 ? lower.mid(dot + 1) : lower;
}

QList<FolderEntry> filterScoped(const QList<FolderEntry>& rows, const QStringList& names) {
  QSet<QString> exact;
  QSet<QString> stems;
  for (const QString& n : names) {
    // A dot makes a name exact: "album.x" does not find a folder Album. Without a dot the name is
    // compared with stems alone. Blank names are dropped, and with no names left the result is
    // empty, not the full listing.
    const QString form = n.trimmed().toLower();
    if (form.contains(u'.'))
      exact << form;
    else if (!form.isEmpty())
      stems << form;
  }
  QList<FolderEntry> kept;
  QSet<QString> matched;
  QStringList groupOrder;
  QHash<QString, QList<FolderEntry>> groups;
  for (const FolderEntry& r : rows) {
    const bool exactHit = !exact.isEmpty() && std::any_of(r.exactAliases.cbegin(), r.exactAliases.cend(),
                                                          [&](const QString& a) { return exact.contains(a); });
    if (exactHit) {
      kept << r;
      // Marks the requested stems this row already covers. The groups are read after this loop
      // ends, because an exact hit may come later than the first row of its group.
      for (const QString& s : r.stemAliases)
        if (stems.contains(s)) matched << s;
      continue;
    }
    // The first requested stem takes the row and the break ends the search, so a row cannot appear
    // in two groups.
    for (const QString& s : r.stemAliases) {
      if (!stems.contains(s)) continue;
      // QHash has no defined iteration order, so the order of first appearance is kept separately.
      if (!groups.contains(s)) groupOrder << s;
      groups[s] << r;
      break;
    }
  }
  QList<FolderEntry> out = kept;
  for (const QString& s : groupOrder) {
    if (matched.contains(s)) continue;
    const QList<FolderEntry>& group = groups[s];
    auto live = std::find_if(group.cbegin(), group.cend(), [](const FolderEntry& r) { return r.isLivePhoto; });
    if (live != group.cend()) {
      out << *live;
      continue;
    }
    QStringList kinds;
    QHash<QString, FolderEntry> newest;
    // Equal times let the later row win, because the test is >=. A winner takes over the place of
    // its kind: a jpg with time 5 followed by a heic with time 9 leaves the heic where "image"
    // first appeared.
    for (const FolderEntry& r : group) {
      const QString kind = scopedGroupKey(r.name);
      auto it = newest.find(kind);
      if (it == newest.end()) {
        kinds << kind;
        newest.insert(kind, r);
      } else if (modifiedMs(r) >= modifiedMs(*it)) {
        *it = r;
      }
    }
    for (const QString& k : kinds) out << newest.value(k);
  }
  return out;
}

QList<FolderEntry> appendMissing(const QList<FolderEntry>& rows, const QStringList& topLevelNames,
                                 const QString& rootPath, paths::PathStyle style) {
  if (topLevelNames.isEmpty()) return rows;
  QSet<QString> exact;
  QSet<QString> stems;
  for (const FolderEntry& r : rows) {
    for (const QString& a : r.exactAliases) exact << a;
    for (const QString& a : r.stemAliases) stems << a;
  }
  QList<FolderEntry> out = rows;
  for (const QString& raw : topLevelNames) {
    const QString name = raw.trimmed();
    if (name.isEmpty()) continue;
    const QString lower = name.toLower();
    const QString stem = lowerStem(name);
    // A shared stem is enough: "IMG_1.HEIC" counts as present when IMG_1.jpg is listed.
    if (exact.contains(lower) || stems.contains(stem)) continue;
    FolderEntry row = missingEntry(paths::join(rootPath, name, style), style);
    // Puts the recorded name back, since the last path component can differ from it when the name
    // holds a separator.
    row.name = name;
    row.displayName = motion_names::historyDisplayName(name);
    out << row;
    // Names just added join the sets, so "B.TXT" after "b.txt" adds no second row, nor does a
    // later name with the stem "b".
    exact << lower;
    stems << stem;
  }
  return out;
}

QList<FolderEntry> sorted(QList<FolderEntry> rows, bool foldersFirst) {
  // A stable sort keeps rows whose lower-case names are equal in their incoming order.
  std::stable_sort(rows.begin(), rows.end(), [foldersFirst](const FolderEntry& a, const FolderEntry& b) {
    if (foldersFirst) {
      const bool af = a.type == PathType::Folder;
      const bool bf = b.type == PathType::Folder;
      if (af != bf) return af;
    }
    return a.displayName.toLower() < b.displayName.toLower();
  });
  return rows;
}

QString displayLocation(const QString& path) {
  QString text = path;
  // For display only: on POSIX a backslash can be part of a name, so the result may not be the
  // same path.
  text.replace(u'\\', u'/');
  return text;
}

}  // namespace folder_rows

// ------------------------------------------------------------ a row's looks

FolderTexts FolderTexts::current() {
  // The strings are looked up at the time of the call; after a language change a new value is
  // needed.
  FolderTexts t;
  t.missing = QCoreApplication::translate("FolderPage", "The file may have been moved or deleted in the system.");
  t.empty = QCoreApplication::translate("FolderPage", "Completed and failed transfers will appear here.");
  t.folder = QCoreApplication::translate("FolderPage", "Folder");
  t.openFolder = QCoreApplication::translate("FolderPage", "Open Folder");
  return t;
}

QString folderEntrySubtitle(const FolderEntry& row, bool isSend, const FolderTexts& texts) {
  // The order of these tests matters: a live photo may have type Folder, so it must be caught
  // before the folder line. A missing sent item passes on and is described by its kind.
  if (!row.exists && !isSend) return texts.missing;
  if (row.isLivePhoto) return QStringLiteral("Live Photo");
  if (row.type == PathType::Folder) return texts.folder;
  // The probe gets the type the row already has, so no disk access is needed for the label.
  KnownTypeProbe probe(row.type);
  const QString label = typeLabel(row.path, 1, {row.displayName}, probe);
  if (!row.stat) return label;
  return formatBytes(row.stat->size) + QStringLiteral(" · ") + label;
}

FolderTap folderTap(const FolderEntry& row, bool isSend) {
  if (!row.exists || isSend) return FolderTap::None;
  if (row.isLivePhoto) return FolderTap::LivePhotoPreview;
  // Tested before the path checks, so a folder named "a.zip" is entered and not treated as an
  // archive.
  if (row.type == PathType::Folder) return FolderTap::EnterFolder;
  if (isImagePath(row.path) || isVideoPath(row.path)) return FolderTap::MediaPreview;
  if (paths::isArchivePath(row.path)) return FolderTap::ArchiveActions;
  return FolderTap::OpenWithSystem;
}

FolderTrailing folderTrailing(const FolderEntry& row, bool isSend) {
  if (isSend) return FolderTrailing::None;
  if (!row.exists) return FolderTrailing::Blocked;
  const bool plainFile = !isImagePath(row.path) && !isVideoPath(row.path) && !paths::isArchivePath(row.path);
  // The reveal button goes to rows whose tap enters a folder or opens another program; previews
  // and archives get the chevron.
  if (!row.isLivePhoto && (row.type == PathType::Folder || plainFile)) return FolderTrailing::RevealButton;
  return FolderTrailing::Chevron;
}

QString folderEntryGlyph(const FolderEntry& row) {
  if (row.type == PathType::Folder) return QStringLiteral("folder");
  KnownTypeProbe probe(row.type);
  return iconForPath(row.path, probe);
}

QString folderThumbnailPath(const FolderEntry& row) {
  if (!row.exists) return {};
  if (row.previewPath && isImagePath(*row.previewPath)) return *row.previewPath;
  // The type check keeps a folder named like an image, such as "a.jpg", from being used as a
  // picture.
  if (row.type != PathType::Folder && isImagePath(row.path)) return row.path;
  return {};
}

FolderRowView folderRowView(const FolderEntry& row, bool isSend, const FolderTexts& texts) {
  FolderRowView v;
  v.path = row.path;
  v.displayName = row.displayName;
  v.subtitle = folderEntrySubtitle(row, isSend, texts);
  const QString thumb = folderThumbnailPath(row);
  v.thumbnail = thumb.isEmpty() ? QString() : QUrl::fromLocalFile(thumb).toString();
  v.glyph = folderEntryGlyph(row);
  v.isFolder = row.type == PathType::Folder;
  v.dimmed = !row.exists && !isSend;
  v.tappable = folderTap(row, isSend) != FolderTap::None;
  // Without a default case the compiler can warn when a new enumerator is not handled. None leaves
  // the string empty.
  switch (folderTrailing(row, isSend)) {
    case FolderTrailing::RevealButton: v.trailing = QStringLiteral("reveal"); break;
    case FolderTrailing::Chevron: v.trailing = QStringLiteral("chevron"); break;
    case FolderTrailing::Blocked: v.trailing = QStringLiteral("blocked"); break;
    case FolderTrailing::None: break;
  }
  return v;
}

}  // namespace drovel::app
