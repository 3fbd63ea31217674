/*
 * Resolves a history entry's recorded paths against what a FileProbe reports at the moment of the
 * call. resolve() cleans the root paths, picks the open path, then picks the reveal path from
 * both; its result is the input of the deletion, scope, parent and base-folder lookups, so it has
 * to run before them. The resolver keeps only the probe reference and the path style, so the probe
 * must outlive it. A path set in the result can still be missing on disk, which is why the later
 * lookups probe again before they rely on one.
 */
#include "pages/history/history_paths.h"

#include "providers/history_paths.h"

#include <QSet>
#include <algorithm>

namespace drovel::app {

namespace {

// An absent path stays absent, but a blank one becomes a present, empty string; isAvailable()
// turns both down.
std::optional<QString> trimmed(const std::optional<QString>& s) {
  if (!s) return std::nullopt;
  return s->trimmed();
}

// Appends each path once; "C:/a" and "C:\\a" are one path on Windows.
class OrderedSet {
 public:
  explicit OrderedSet(paths::PathStyle style) : m_style(style) {}
  void add(const QString& p) {
    // Only the key is normalised: the list keeps the spelling that was added first, and later
    // spellings of the same path are dropped.
    const QString key = paths::normalizedKey(p, m_style);
    if (m_seen.contains(key)) return;
    m_seen.insert(key);
    m_list.append(p);
  }
  void add(const QStringList& ps) {
    for (const QString& p : ps) add(p);
  }
  QStringList list() const { return m_list; }

 private:
  paths::PathStyle m_style;
  QSet<QString> m_seen;
  QStringList m_list;
};

}  // namespace

HistoryPathResolver::HistoryPathResolver(FileProbe& probe, paths::PathStyle style) : m_probe(probe), m_style(style) {}

bool HistoryPathResolver::isAvailable(const std::optional<QString>& path) const {
  // Trimming serves the blank test alone; the probe gets the path as it stands.
  if (!path || path->trimmed().isEmpty()) return false;
  return m_probe.type(*path) != PathType::NotFound;
}

QString HistoryPathResolver::folderOf(const QString& path) const {
  // A missing path also gives its parent, which may be missing too, so callers that need an
  // existing folder test the result.
  return m_probe.type(path) == PathType::Folder ? path : parentFolder(path);
}

ResolvedHistoryPaths HistoryPathResolver::resolve(const RecentTransferResult& entry, const QString& downloadDir) const {
  ResolvedHistoryPaths r;
  OrderedSet roots(m_style);
  for (const QString& p : entry.rootPaths) {
    const QString t = p.trimmed();
    if (!t.isEmpty()) roots.add(t);
  }
  r.rootPaths = roots.list();
  std::sort(r.rootPaths.begin(), r.rootPaths.end());
  // The open path has to be settled first, because the reveal path may fall back to the folder
  // that holds it.
  r.openPath = resolveOpenPath(entry, downloadDir.trimmed());
  r.revealPath = resolveRevealPath(entry, r.openPath, r.rootPaths);
  return r;
}

std::optional<QString> HistoryPathResolver::resolveOpenPath(const RecentTransferResult& entry,
                                                            const QString& downloadDir) const {
  // Also the last resort: when nothing is found it is returned even though nothing exists there.
  const std::optional<QString> recorded = trimmed(entry.openPath);
  if (isAvailable(recorded)) return recorded;

  const std::optional<QString> name = history_paths::onlyName(entry.topLevelNames);
  const std::optional<QString> reveal = trimmed(entry.revealPath);
  if (isAvailable(reveal)) {
    const PathType t = m_probe.type(*reveal);
    // The recorded reveal path can be the file itself, and then no name is needed to open it.
    if (t == PathType::File) return reveal;
    if (t == PathType::Folder && name) {
      const QString direct = join(*reveal, *name);
      // The exact name goes before the stem, so IMG_0001.jpg is taken for IMG_0001.HEIC only when
      // the latter is gone.
      if (isAvailable(direct)) return direct;
      if (auto hit = findByStem(*reveal, *name)) return hit;
    }
  }
  if (!name) return recorded;
  // Both tests run for one root before the next is tried, so a stem match in the download folder
  // beats an exact name under Documents.
  for (const QString& root : candidateRoots(downloadDir)) {
    const QString direct = join(root, *name);
    if (isAvailable(direct)) return direct;
    if (auto hit = findByStem(root, *name)) return hit;
  }
  return recorded;
}

std::optional<QString> HistoryPathResolver::resolveRevealPath(const RecentTransferResult& entry,
                                                              const std::optional<QString>& open,
                                                              const QStringList& roots) const {
  if (!roots.isEmpty()) {
    const auto shared = sharedRevealDirectory(roots);
    // The shared folder is worked out partly from the path text and may not exist, so it is probed
    // before it displaces the recorded reveal path.
    if (isAvailable(shared)) return shared;
  }
  const std::optional<QString> recorded = trimmed(entry.revealPath);
  if (isAvailable(recorded)) return recorded;
  // With no open path to lead to a folder, the recorded value is returned, missing or absent as it
  // may be.
  if (!isAvailable(open)) return recorded;
  return folderOf(*open);
}

QStringList HistoryPathResolver::candidateRoots(const QString& downloadDirIn) const {
  const QString downloadDir = downloadDirIn.trimmed();
  OrderedSet out(m_style);
  if (!downloadDir.isEmpty() && downloadDir != QLatin1String("downloads")) out.add(downloadDir);
  const QString form = paths::comparisonForm(downloadDir, m_style);
  const QLatin1String documents("/Documents");
  // For C:\Users\A\Documents\Inbox the match is at 10 and the part is 10 long, so the first 20
  // characters, C:\Users\A\Documents, become the root.
  const qsizetype at = form.indexOf(documents);
  if (at >= 0) {
    // The comparison form changes separators only, one character for one:
    // the root is cut from the folder as the user's settings wrote it.
    const QString root = downloadDir.left(at + documents.size());
    out.add(join(root, QStringLiteral("Downloads")));
    // When the download folder is that Documents folder itself, the set drops this second copy and
    // the folder keeps its first place.
    out.add(root);
  }
  return out.list();
}

std::optional<QString> HistoryPathResolver::findByStem(const QString& folder, const QString& name) const {
  const QString stem = paths::stem(name);
  if (!isAvailable(folder) || stem.trimmed().isEmpty()) return std::nullopt;
  const auto entries = m_probe.list(folder);
  if (!entries) return std::nullopt;
  for (const DirEntry& e : *entries) {
    if (e.kind == EntryKind::Folder) continue;
    // Letter case counts here, unlike in stemGroup(), and the probe's listing order decides
    // between several matches.
    if (paths::stem(e.name) == stem) return e.path;
  }
  return std::nullopt;
}

QStringList HistoryPathResolver::stemGroup(const QString& folder, const QString& name) const {
  const QString key = paths::stem(name).toLower();
  if (key.isEmpty()) return {};
  const auto entries = m_probe.list(folder);
  if (!entries) return {};
  OrderedSet out(m_style);
  for (const DirEntry& e : *entries) {
    if (e.kind == EntryKind::Folder) continue;
    if (paths::stem(e.name).toLower() == key) out.add(e.path);
  }
  return out.list();
}

std::optional<QString> HistoryPathResolver::sharedRevealDirectory(const QStringList& list) const {
  if (list.isEmpty()) return std::nullopt;
  if (list.size() == 1) {
    const QString& p = list.first();
    switch (m_probe.type(p)) {
      case PathType::Folder:
        return p;
      case PathType::File:
        return parentFolder(p);
      default:
        // A single missing path gives no folder, so resolveRevealPath() goes on to the recorded
        // reveal path.
        return std::nullopt;
    }
  }
  std::optional<QString> candidate;
  for (const QString& p : list) {
    const QString folder = folderOf(p);
    if (!candidate) {
      // The first folder is the starting guess, and later ones make it climb. For a/b/c/x and
      // a/b/y it starts at a/b/c, fails to match a/b, climbs once and stops at a/b.
      candidate = folder;
      continue;
    }
    const QString key = normalizedKey(folder);
    while (candidate) {
      const QString mine = normalizedKey(*candidate);
      // The added separator keeps a/b from passing as the parent of a/bc.
      if (key.startsWith(mine + u'/')) break;
      if (parentFolder(*candidate) == *candidate) {
        // A root holds nothing in common with the next path: the path
        // after this one starts again.
        candidate.reset();
        break;
      }
      if (key == mine) break;
      candidate = parentFolder(*candidate);
    }
  }
  return candidate;
}

QStringList HistoryPathResolver::deletionTargets(const RecentTransferResult& entry,
                                                 const ResolvedHistoryPaths& resolved) const {
  if (entry.direction != Direction::Receive) return {};
  OrderedSet out(m_style);
  // The recorded open path is used, not resolved.openPath, which may be another file found by its
  // stem.
  const std::optional<QString> open = trimmed(entry.openPath);
  if (isAvailable(open)) out.add(*open);
  for (const QString& root : resolved.rootPaths) {
    if (isAvailable(root)) out.add(root);
  }
  if (isAvailable(resolved.revealPath)) {
    const QString& reveal = *resolved.revealPath;
    if (m_probe.type(reveal) == PathType::Folder) {
      for (const QString& n : entry.topLevelNames) {
        const QString name = n.trimmed();
        if (name.isEmpty()) continue;
        // Only exact names inside the folder count; this step does not add the folder itself.
        const QString direct = join(reveal, name);
        if (isAvailable(direct)) out.add(direct);
      }
    } else {
      // Here the reveal path is the recorded one and not a folder; if it is also the open path or
      // a root, the set keeps it once.
      out.add(reveal);
    }
  }
  return out.list();
}

QStringList HistoryPathResolver::scopedRootPaths(const RecentTransferResult& entry,
                                                 const ResolvedHistoryPaths& resolved) const {
  // Recorded roots are returned without a probe; the search below serves entries that have none.
  if (!resolved.rootPaths.isEmpty()) return resolved.rootPaths;
  OrderedSet out(m_style);
  if (isAvailable(resolved.openPath)) out.add(*resolved.openPath);
  if (isAvailable(resolved.revealPath) && m_probe.type(*resolved.revealPath) == PathType::Folder) {
    const QString& folder = *resolved.revealPath;
    for (const QString& n : entry.topLevelNames) {
      const QString name = n.trimmed();
      if (name.isEmpty()) continue;
      const QString direct = join(folder, name);
      // An exact file stands alone; otherwise the whole stem group is taken, so IMG_9.live brings
      // in both IMG_9.HEIC and img_9.mov.
      if (isAvailable(direct))
        out.add(direct);
      else
        out.add(stemGroup(folder, name));
    }
  }
  QStringList list = out.list();
  std::sort(list.begin(), list.end());
  return list;
}

QStringList HistoryPathResolver::scopedEntries(const RecentTransferResult& entry) const {
  if (!entry.topLevelNames.isEmpty()) return entry.topLevelNames;
  const QString open = entry.openPath.value_or(QString());
  if (open.trimmed().isEmpty()) return {};
  // The last component, trailing separators ignored.
  QString p = open;
  while (p.size() > 1 && paths::isSeparator(p.back(), m_style)) p.chop(1);
  // A path such as dl/sub/ has lost its last separator by now and gives sub, not an empty name.
  return {paths::baseName(p, m_style)};
}

std::optional<QString> HistoryPathResolver::existingParent(const RecentTransferResult& entry,
                                                           const ResolvedHistoryPaths& resolved) const {
  QStringList candidates;
  for (const auto& p : {resolved.revealPath, resolved.openPath}) {
    if (p) candidates << *p;
  }
  candidates << resolved.rootPaths;
  for (const QString& c : candidates) {
    const QString p = c.trimmed();
    if (p.isEmpty()) continue;
    // A deleted file still leads to the folder it was in, but only one level up, so that folder is
    // probed as well.
    const QString folder = folderOf(p);
    if (isAvailable(folder)) return folder;
  }
  if (entry.direction == Direction::Send) {
    for (const QString& r : entry.rootPaths) {
      const QString p = r.trimmed();
      if (p.isEmpty()) continue;
      const QString parent = parentFolder(p);
      if (isAvailable(parent)) return parent;
    }
  }
  return std::nullopt;
}

std::optional<QString> HistoryPathResolver::folderBasePath(const RecentTransferResult& entry,
                                                           const ResolvedHistoryPaths& resolved,
                                                           const QString& downloadDir) const {
  // A reveal path that is set wins even when it is missing; the open path is not tried in its
  // place.
  const std::optional<QString> base = resolved.revealPath ? resolved.revealPath : resolved.openPath;
  if (isAvailable(base)) return base;
  const ResolvedHistoryPaths again = resolve(entry, resolveMobileDownloadDir(downloadDir));
  const std::optional<QString> other = again.revealPath ? again.revealPath : again.openPath;
  if (isAvailable(other)) return other;
  // Neither attempt found anything, so the first choice is returned and the caller may get a
  // missing path or none.
  return base;
}

}  // namespace drovel::app
