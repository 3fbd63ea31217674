/*
 * Answers probes from memory after comparing a folder's modification time with the one stored
 * beside the answer. Both lookups take that time from modifiedNs(), whose map lasts until
 * beginPass() empties it, so within a pass a change to a folder already asked about goes unseen. A
 * stale listing advances the generation; a stale type does not.
 */
#include "pages/history/history_probe_cache.h"

namespace drovel::app {

HistoryProbeCache::HistoryProbeCache(FileProbe& disk, paths::PathStyle style) : m_disk(disk), m_style(style) {}

PathType HistoryProbeCache::type(const QString& path) {
  const auto folderStamp = modifiedNs(paths::parentFolder(path, m_style));
  const Type* hit = m_types.find(path);
  // Two empty stamps compare equal, so the last test keeps an unreadable time from passing as
  // proof that nothing changed.
  if (hit && hit->folderStamp == folderStamp && folderStamp) return hit->type;
  const PathType t = m_disk.type(path);
  if (!hit) m_types.makeRoom();
  if (t != PathType::NotFound)
    m_types.put(path, {t, folderStamp});
  else if (hit)
    m_types.remove(path);
  return t;
}

std::optional<qint64> HistoryProbeCache::modifiedNs(const QString& path) {
  auto it = m_stamps.constFind(path);
  if (it != m_stamps.constEnd()) return *it;
  const auto stamp = m_disk.modifiedNs(path);
  m_stamps.insert(path, stamp);
  return stamp;
}

std::optional<QList<DirEntry>> HistoryProbeCache::list(const QString& folder) {
  const auto stamp = modifiedNs(folder);
  if (const Listing* hit = m_listings.find(folder)) {
    if (hit->stamp == stamp && stamp) return hit->entries;
    ++m_generation;
  }
  Listing fresh{stamp, m_disk.list(folder)};
  m_listings.makeRoom();
  m_listings.put(folder, fresh);
  return fresh.entries;
}

void HistoryProbeCache::beginPass() { m_stamps.clear(); }

}  // namespace drovel::app
