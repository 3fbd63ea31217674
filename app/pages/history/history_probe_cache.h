#pragma once
// The disk as the history cards see it: a FileProbe in front of another
// one that remembers
//  - path types: every type found (not "not found", which is probed again
//    at every lookup), at most 513, the 100 oldest dropped when a lookup
//    misses with 513 held; a type is kept only while the folder that holds
//    the path keeps its modification time, and all are forgotten by
//    clearPathTypes(), which the history tab calls whenever the history or
//    the download folder changes;
//  - folder listings: at most 256, the 64 oldest dropped; a listing is
//    kept only while its folder's modification time is the one it was
//    taken at. Modification times are read at most once per pass
//    (beginPass()), so a rebuild of the tab costs map lookups, and a
//    folder that changed is listed once more, once.
// generation() counts the listings dropped as stale: what was worked out
// from them may be stale as well.
//
// One object for the process, made by the application root. Not
// thread-safe: the user-interface thread only.
#include <QHash>

#include "utils/bounded_cache.h"
#include "utils/file_probe.h"
#include "utils/paths.h"

namespace drovel::app {

class HistoryProbeCache : public FileProbe {
 public:
  static constexpr qsizetype kTypeLimit = 513;
  static constexpr qsizetype kTypeDrop = 100;
  static constexpr qsizetype kListingLimit = 256;
  static constexpr qsizetype kListingDrop = 64;

  explicit HistoryProbeCache(FileProbe& disk, paths::PathStyle style = paths::kNativeStyle);

  PathType type(const QString& path) override;
  std::optional<QList<DirEntry>> list(const QString& folder) override;
  // Not remembered.
  std::optional<QByteArray> read(const QString& path, qint64 maxBytes) override { return m_disk.read(path, maxBytes); }
  // Remembered for the pass.
  std::optional<qint64> modifiedNs(const QString& path) override;

  // Modification times are read again from now on.
  void beginPass();
  void clearPathTypes() { m_types.clear(); }
  quint64 generation() const { return m_generation; }

  qsizetype cachedTypes() const { return m_types.size(); }
  qsizetype cachedListings() const { return m_listings.size(); }

 private:
  struct Type {
    PathType type;
    std::optional<qint64> folderStamp;
  };
  struct Listing {
    std::optional<qint64> stamp;
    std::optional<QList<DirEntry>> entries;
  };

  FileProbe& m_disk;
  paths::PathStyle m_style;
  BoundedCache<Type> m_types{kTypeLimit, kTypeDrop};
  BoundedCache<Listing> m_listings{kListingLimit, kListingDrop};
  QHash<QString, std::optional<qint64>> m_stamps;
  quint64 m_generation = 0;
};

}  // namespace drovel::app
