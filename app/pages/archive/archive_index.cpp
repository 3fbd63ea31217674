/*
 * Turns the flat list of archive members into folder levels that can be looked up by path.
 * archiveEntries reads the parsed listing and normalises the names, build creates and sorts the
 * levels once, and level then returns finished rows. The finished index is handed out as const, so
 * building and reading never overlap. Two helpers work on names alone: one makes a file name fit
 * for disk, the other finds the folder above.
 */
#include "pages/archive/archive_index.h"

#include <algorithm>

namespace drovel::app {

QList<ArchiveEntry> archiveEntries(const Json& listing) {
  QList<ArchiveEntry> out;
  if (!listing.is_object()) return out;
  auto entries = listing.find("entries");
  if (entries == listing.end() || !entries->is_array()) return out;
  out.reserve(qsizetype(entries->size()));
  for (const Json& e : *entries) {
    if (!e.is_object()) continue;
    auto name = e.find("name");
    QString n = name != e.end() && !name->is_null() ? jsonToText(*name).trimmed() : QString();
    if (n.isEmpty()) continue;
    // Backslashes become slashes before the trailing ones are cut, so "docs\" ends as "docs". A
    // name made only of slashes ends up empty, and build skips it.
    n.replace(u'\\', u'/');
    while (n.endsWith(u'/')) n.chop(1);
    ArchiveEntry entry;
    entry.name = n;
    auto size = e.find("size");
    if (size != e.end() && size->is_number_integer()) entry.size = size->get<qint64>();
    auto isDir = e.find("isDir");
    entry.isDir = isDir != e.end() && isDir->is_boolean() && isDir->get<bool>();
    out.append(std::move(entry));
  }
  return out;
}

namespace {

struct LevelBuilder {
  QHash<QString, int> folderAt;  // component -> index in folders
  QList<ArchiveNode> folders;
  QList<ArchiveNode> files;

  // Finds the folder or adds it, so a folder listed by itself and also implied by its files gets
  // one row. The reference holds only until the next folder is added.
  ArchiveNode& folder(const QString& name, const QString& path) {
    auto it = folderAt.constFind(name);
    if (it != folderAt.constEnd()) return folders[*it];
    folderAt.insert(name, int(folders.size()));
    ArchiveNode node;
    node.name = name;
    node.path = path;
    node.isDir = true;
    folders.append(std::move(node));
    return folders.last();
  }
};

void sortByLowerName(QList<ArchiveNode>& nodes) {
  QList<std::pair<QString, int>> keys;
  keys.reserve(nodes.size());
  for (int i = 0; i < nodes.size(); ++i) keys.append({nodes[i].name.toLower(), i});
  // Names that differ only in case compare equal and keep their archive order.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QList<ArchiveNode> sorted;
  sorted.reserve(nodes.size());
  for (const auto& k : keys) sorted.append(std::move(nodes[k.second]));
  nodes = std::move(sorted);
}

}  // namespace

std::shared_ptr<const ArchiveIndex> ArchiveIndex::build(const QList<ArchiveEntry>& entries) {
  QHash<QString, LevelBuilder> levels;
  levels.insert(QString(), LevelBuilder());
  for (const ArchiveEntry& e : entries) {
    const QStringList parts = e.name.split(u'/', Qt::SkipEmptyParts);
    if (parts.isEmpty()) continue;
    QString level;  // the folder path of parts[0..i)
    for (int i = 0; i + 1 < parts.size(); ++i) {
      const QString path = level.isEmpty() ? parts[i] : level + u'/' + parts[i];
      // For docs/img/b.png this raises docs at the top level, then img within docs.
      ++levels[level].folder(parts[i], path).count;
      level = path;
    }
    // Taken after the loop because adding levels can move the builders and would leave an earlier
    // reference dangling.
    LevelBuilder& here = levels[level];
    const QString& last = parts.constLast();
    if (e.isDir) {
      here.folder(last, level.isEmpty() ? last : level + u'/' + last);
    } else {
      ArchiveNode node;
      node.name = last;
      // The full normalised name, not the rejoined parts: this is what the extraction request
      // sends.
      node.path = e.name;
      node.size = e.size;
      here.files.append(std::move(node));
    }
  }
  auto index = std::make_shared<ArchiveIndex>();
  index->m_entries = int(entries.size());
  for (auto it = levels.begin(); it != levels.end(); ++it) {
    LevelBuilder& b = it.value();
    sortByLowerName(b.folders);
    sortByLowerName(b.files);
    QList<ArchiveNode> rows = std::move(b.folders);
    rows.append(std::move(b.files));
    index->m_levels.insert(it.key(), std::move(rows));
  }
  return index;
}

// A folder with nothing below it has no level of its own and gets the shared empty list. The
// reference is otherwise valid as long as the index.
const QList<ArchiveNode>& ArchiveIndex::level(const QString& prefix) const {
  static const QList<ArchiveNode> none;
  auto it = m_levels.constFind(prefix);
  return it == m_levels.constEnd() ? none : *it;
}

// Keeps only the last component: "../../x.txt" gives "x.txt", while ".." gives "entry".
QString safeEntryFileName(const QString& name) {
  QString base = name.mid(name.lastIndexOf(u'/') + 1);
  if (base.isEmpty() || base == QLatin1String(".") || base == QLatin1String("..") || base.contains(u'\\') ||
      base.contains(QChar(u'\0')))
    return QStringLiteral("entry");
  constexpr qsizetype kMaxBytes = 255;
  if (base.toUtf8().size() <= kMaxBytes) return base;
  const qsizetype dot = base.lastIndexOf(u'.');
  QString ext = dot > 0 ? base.mid(dot) : QString();
  // An extension over 127 bytes is treated as part of the stem, so it cannot use up the room.
  if (ext.toUtf8().size() > kMaxBytes / 2) ext.clear();
  QString stem = ext.isEmpty() ? base : base.left(dot);
  // For 300 letters plus ".txt", 251 bytes remain for the stem and the result is exactly 255.
  const qsizetype room = kMaxBytes - ext.toUtf8().size();
  // Whole characters (never half a surrogate pair) while they fit.
  qsizetype used = 0;
  qsizetype keep = 0;
  while (keep < stem.size()) {
    const bool pair = stem.at(keep).isHighSurrogate() && keep + 1 < stem.size();
    const qsizetype units = pair ? 2 : 1;
    const char32_t c = pair ? QChar::surrogateToUcs4(stem.at(keep), stem.at(keep + 1)) : stem.at(keep).unicode();
    const qsizetype bytes = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (used + bytes > room) break;
    used += bytes;
    keep += units;
  }
  stem.truncate(keep);
  return stem + ext;
}

QString parentPrefix(const QString& prefix) {
  const qsizetype slash = prefix.lastIndexOf(u'/');
  return slash < 0 ? QString() : prefix.left(slash);
}

}  // namespace drovel::app
