#pragma once
// Live photos among received files on disk. A live photo is a still image
// with its motion video; peers deliver it in several layouts, and the
// history screens show each as one item with one name:
//  1. a motion-bundle folder described by "asset.json";
//  2. a motion-bundle folder with "manifest.json" and "metadata.json";
//  3. a flat bundle: a manifest file, a metadata file, the image and the
//     video side by side in one folder, each name possibly carrying the
//     upload prefix ("__drovel__<token>__") and a per-bundle suffix
//     (manifest_7F.json declaring IMG_0042.HEIC finds img_0042_7f.heic);
//  4. a pair: an image and a ".mov" video with the same stem in a folder;
//  5. names only: the entry's names look like one live photo.
//
// The bundle files are written by peers: each is read up to 1 MiB, every
// value is used as text only, and a declared file name holding a
// separator, or being "." or "..", counts as absent, so it never names a
// path outside its bundle.
//
// MotionRecognizer probes through a FileProbe and remembers its findings
// per folder: listings, bundle descriptions, bundle folders, bundle records
// and live-photo folders, each cache bounded to 256 entries (the 64 oldest
// dropped when full). Every finding remembers the modification times of
// the folders it looked into, and is worked out again once one of them has
// changed: a live photo that arrives later in a folder already examined is
// recognised. Findings of "nothing there" are never remembered.
//
// Never throws: a path that is missing, blank or unreadable gives none,
// false or an empty list. Thread-safe when its probe is: one call at a
// time (the folder page recognises on a worker while the history tab
// asks on the user-interface thread).
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "pages/history/history_paths.h"
#include "providers/transfer_history.h"
#include "utils/bounded_cache.h"
#include "utils/file_probe.h"
#include "utils/json.h"
#include "utils/paths.h"

namespace drovel::app {

// One recognised bundle.
struct MotionBundleInfo {
  QString directory;  // the folder that holds the bundle's files
  QString manifestName;
  QString metadataName;
  QString coverName;  // the still image's file name
  std::optional<QString> motionName;
  QString displayName;
  QString coverPath;
  std::optional<QString> motionPath;
  bool operator==(const MotionBundleInfo&) const = default;
};

namespace motion_names {
// The text after the last native separator (Windows: the backslash only).
QString basename(const std::optional<QString>& path, paths::PathStyle style = paths::kNativeStyle);
// From the last "." to the end, the "." included; "" without a ".".
QString extension(const QString& name);
// The name after "__drovel__<token>__" (token not empty, something after
// it); any other name unchanged.
QString stripUploadTokenPrefix(const QString& name);
// The text after `word` (lower case) at the start of the base name without
// its upload prefix and extension, in the name's own letter case; none when
// the name does not start with the word.
std::optional<QString> prefixedFileSuffix(const QString& path, const QString& word,
                                          paths::PathStyle style = paths::kNativeStyle);
bool matchesPrefixedFile(const QString& path, const QString& word, paths::PathStyle style = paths::kNativeStyle);
// The trimmed name without ".live" at its end (any case).
QString historyDisplayName(const QString& name);
}  // namespace motion_names

class MotionRecognizer {
 public:
  static constexpr qsizetype kCacheLimit = 256;
  static constexpr qsizetype kCacheDrop = 64;
  // What is read of one bundle file at most.
  static constexpr qint64 kMaxJsonBytes = 1 << 20;

  // `paths` gives the probe (and the path style) and outlives the
  // recognizer.
  explicit MotionRecognizer(const HistoryPathResolver& paths);

  const HistoryPathResolver& paths() const { return m_paths; }

  // ---- bundle folders (layouts 1 and 2)
  // The folder's description: asset.json, or metadata.json with the
  // manifest's "cover" and "motion".
  std::optional<Json> readBundleAsset(const QString& folder);
  // The declared file name of "cover" or "motion"; none when absent.
  static std::optional<QString> bundleAssetResourceName(const Json& description, const QString& kind);
  bool isMotionBundleDirectory(const QString& folder);
  // The folder itself when it is a bundle folder, else its first direct
  // sub-folder that is one.
  std::optional<QString> findMotionBundleInPath(const std::optional<QString>& path);
  std::optional<MotionBundleInfo> readMotionBundleInfo(const std::optional<QString>& path);
  std::optional<QString> motionBundleDisplayName(const std::optional<QString>& path);
  static QString resolveMotionBundleDisplayName(const Json& object, const QString& fallback);

  // ---- flat bundles (layout 3)
  QList<MotionBundleInfo> findFlatMotionBundleInfos(const std::optional<QString>& folder);
  std::optional<MotionBundleInfo> findFlatMotionBundleInfo(const std::optional<QString>& folder);
  // The lower-case names the bundle's files may carry, renamed duplicates
  // ("img_1 (1).heic" to "img_1 (32).heic") included.
  static QSet<QString> internalNamesForMotionBundle(const MotionBundleInfo& info);
  bool matchesFlatMotionBundleResult(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved,
                                     const MotionBundleInfo& info, bool strict) const;
  std::optional<MotionBundleInfo> flatMotionBundleInfoForResult(const RecentTransferResult& entry,
                                                                const ResolvedHistoryPaths& resolved,
                                                                bool requireCompleteInternalMatch = false);

  // ---- an entry
  // The folder itself, the parent of a file, or the text before the last
  // native separator of a missing path.
  std::optional<QString> directoryForPath(const std::optional<QString>& path) const;
  std::optional<QString> flatMotionBundleInfoDirectory(const RecentTransferResult& entry,
                                                       const ResolvedHistoryPaths& resolved) const;
  std::optional<QString> motionBundlePath(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved);
  bool isStandaloneLivePhotoResult(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved);
  // A folder holding a bundle folder (itself or one level down) or an
  // image and a ".mov" video of one stem (any case).
  bool isLivePhotoDirectory(const QString& folder);
  // The names of the folder's direct entries that are not folders.
  QStringList directoryEntryNames(const QString& folder);
  static bool isFragmentedLivePhoto(const RecentTransferResult& entry);

  // ---- for tests
  qsizetype cachedFolderFiles() const { return m_files.size(); }

 private:
  // The modification times of the folders a finding looked into.
  using Stamps = QHash<QString, std::optional<qint64>>;
  template <typename V>
  struct Cached {
    V value;
    Stamps stamps;
  };
  template <typename V>
  using Cache = BoundedCache<Cached<V>>;

  // The cache rule: a remembered value that is not none and whose folders
  // are unchanged; otherwise the computation, remembered.
  template <typename V, typename F>
  V remember(Cache<V>& cache, const QString& key, F compute);
  bool fresh(const Stamps& stamps);
  void looked(const QString& folder);
  void lookedAll(const Stamps& stamps);

  PathType probeType(const QString& path);
  std::optional<QList<DirEntry>> probeList(const QString& folder);
  std::optional<Json> decodeJsonFile(const QString& path);
  QList<QString> directoryFiles(const QString& folder);

  // Held by every public call that reads or fills the caches; calls made
  // from inside one take it again.
  QRecursiveMutex m_mutex;
  const HistoryPathResolver& m_paths;
  FileProbe& m_probe;
  paths::PathStyle m_style;
  std::vector<Stamps*> m_recording;

  Cache<QList<QString>> m_files{kCacheLimit, kCacheDrop};
  Cache<QStringList> m_entryNames{kCacheLimit, kCacheDrop};
  Cache<std::optional<Json>> m_assets{kCacheLimit, kCacheDrop};
  Cache<bool> m_bundleFolders{kCacheLimit, kCacheDrop};
  Cache<std::optional<MotionBundleInfo>> m_infos{kCacheLimit, kCacheDrop};
  Cache<bool> m_liveFolders{kCacheLimit, kCacheDrop};
};

}  // namespace drovel::app
