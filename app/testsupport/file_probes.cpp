/*
 * Provides one probe that records questions before passing them on and one that answers them from
 * a tree in memory. The recording probe keeps its totals in atomics and its per-path details under
 * a mutex. The memory tree is a flat hash from normalized path to node, where a folder lists only
 * its children's names, so add() and remove() must update both the node and its parent.
 * Modification times come from a counter that grows with each change.
 */
#include "testsupport/file_probes.h"

namespace drovel::app::testing {

PathType CountingFileProbe::type(const QString& path) {
  ++m_types;
  {
    // The lock covers only the bookkeeping and is released before the inner probe is asked, so a
    // slow answer does not hold up other threads.
    QMutexLocker lock(&m_mutex);
    ++m_typesByPath[path];
    m_touched << path;
  }
  return m_inner.type(path);
}

std::optional<QList<DirEntry>> CountingFileProbe::list(const QString& folder) {
  ++m_lists;
  {
    QMutexLocker lock(&m_mutex);
    ++m_listsByFolder[folder];
    m_touched << folder;
  }
  return m_inner.list(folder);
}

std::optional<QByteArray> CountingFileProbe::read(const QString& path, qint64 maxBytes) {
  ++m_reads;
  {
    QMutexLocker lock(&m_mutex);
    m_touched << path;
  }
  return m_inner.read(path, maxBytes);
}

std::optional<qint64> CountingFileProbe::modifiedNs(const QString& path) {
  ++m_stamps;
  {
    QMutexLocker lock(&m_mutex);
    m_touched << path;
  }
  return m_inner.modifiedNs(path);
}

QHash<QString, int> CountingFileProbe::typesByPath() const {
  QMutexLocker lock(&m_mutex);
  return m_typesByPath;
}

QHash<QString, int> CountingFileProbe::listsByFolder() const {
  QMutexLocker lock(&m_mutex);
  return m_listsByFolder;
}

QStringList CountingFileProbe::touched() const {
  QMutexLocker lock(&m_mutex);
  return m_touched;
}

void CountingFileProbe::reset() {
  m_types = m_lists = m_reads = m_stamps = 0;
  QMutexLocker lock(&m_mutex);
  m_typesByPath.clear();
  m_listsByFolder.clear();
  m_touched.clear();
}

QString MemoryFileProbe::key(const QString& path) const { return paths::normalizedKey(path, m_style); }

MemoryFileProbe::Node* MemoryFileProbe::find(const QString& path) {
  // A blank path names nothing, so it is turned away before it is normalized into a key.
  if (path.trimmed().isEmpty()) return nullptr;
  auto it = m_nodes.find(key(path));
  return it == m_nodes.end() ? nullptr : &*it;
}

// Works upwards until it meets an existing node, or a path whose parent is itself or ".", then
// creates the folders from the top down.
MemoryFileProbe::Node& MemoryFileProbe::ensureFolder(const QString& path) {
  if (Node* n = find(path)) return *n;
  const QString parent = paths::parentFolder(path, m_style);
  if (parent != path && parent != QLatin1String(".")) {
    Node& p = ensureFolder(parent);
    p.children << paths::baseName(key(path), m_style);
    p.stamp = ++m_clock;
  }
  Node& n = m_nodes[key(path)];
  n.kind = EntryKind::Folder;
  n.stamp = ++m_clock;
  return n;
}

void MemoryFileProbe::add(const QString& path, EntryKind kind, const QByteArray& content) {
  // Removing the old node first keeps the name from being listed twice and starts the new one
  // without leftovers. Replacing a file at clock 10 stamps the parent 11, then 12, and the file
  // 13.
  remove(path);
  Node& parent = ensureFolder(paths::parentFolder(path, m_style));
  parent.children << paths::baseName(key(path), m_style);
  // The parent is finished with before the next insertion, because inserting into the hash may
  // move its nodes and leave this reference dangling.
  parent.stamp = ++m_clock;
  Node& n = m_nodes[key(path)];
  n.kind = kind;
  n.content = content;
  n.stamp = ++m_clock;
}

void MemoryFileProbe::addFile(const QString& path, const QByteArray& content) { add(path, EntryKind::File, content); }
void MemoryFileProbe::addFolder(const QString& path) { ensureFolder(path); }
void MemoryFileProbe::addFolderLink(const QString& path) { add(path, EntryKind::Link, {}); }

void MemoryFileProbe::remove(const QString& path) {
  if (!find(path)) return;
  m_nodes.remove(key(path));
  if (Node* parent = find(paths::parentFolder(path, m_style))) {
    // Names are stored as the base name of the normalized key, so the same form must be used here
    // to find them.
    parent->children.removeAll(paths::baseName(key(path), m_style));
    parent->stamp = ++m_clock;
  }
}

PathType MemoryFileProbe::type(const QString& path) {
  const Node* n = find(path);
  if (!n) return PathType::NotFound;
  switch (n->kind) {
    case EntryKind::File:
      return PathType::File;
    case EntryKind::Folder:
    case EntryKind::Link:
      return PathType::Folder;
    default:
      return PathType::Other;
  }
}

std::optional<QList<DirEntry>> MemoryFileProbe::list(const QString& folder) {
  const Node* n = find(folder);
  // A link gives no listing although type() calls it a folder. An empty folder gives an empty
  // list, not nullopt.
  if (!n || n->kind != EntryKind::Folder) return std::nullopt;
  QList<DirEntry> out;
  for (const QString& name : n->children) {
    DirEntry e;
    e.name = name;
    e.path = paths::join(folder, name, m_style);
    const Node* child = find(e.path);
    e.kind = child ? child->kind : EntryKind::Other;
    e.isFolder = e.kind == EntryKind::Folder || e.kind == EntryKind::Link;
    out << e;
  }
  return out;
}

std::optional<QByteArray> MemoryFileProbe::read(const QString& path, qint64 maxBytes) {
  const Node* n = find(path);
  // Content over the limit is refused, not cut: 5 bytes are returned whole for maxBytes 5 and give
  // nullopt for 4.
  if (!n || n->kind != EntryKind::File || n->content.size() > maxBytes) return std::nullopt;
  return n->content;
}

std::optional<qint64> MemoryFileProbe::modifiedNs(const QString& path) {
  const Node* n = find(path);
  if (!n) return std::nullopt;
  return n->stamp;
}

}  // namespace drovel::app::testing
