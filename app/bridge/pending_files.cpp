/*
 * Turns the entries of a pending receive into rows: one for each loose file and one for each
 * top-level folder, with summed size and count. Rows stand in the order of their first entry.
 */
#include "bridge/pending_files.h"

#include <QHash>

#include "utils/byte_count.h"

namespace drovel::app {

namespace {

QString textOf(const Json& entry, const char* key, bool* present = nullptr) {
  auto it = entry.find(key);
  const bool ok = it != entry.end() && it->is_string();
  if (present) *present = ok;
  return ok ? fromStd(it->get<std::string>()) : QString();
}

qint64 sizeOf(const Json& entry) {
  auto it = entry.find("size");
  if (it == entry.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // Capped before the cast, which could otherwise give a negative size.
    return v > std::uint64_t(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(v);
  }
  if (it->is_number_integer()) return peerSize(it->get<std::int64_t>());
  return 0;
}

}  // namespace

QList<PendingGroup> groupPendingFiles(const QList<Json>& files) {
  QList<PendingGroup> out;
  QHash<QString, qsizetype> groups;  // top-level folder -> its row
  for (const Json& entry : files) {
    if (!entry.is_object()) continue;
    if (textOf(entry, "kind").toLower() == QLatin1String("directory")) continue;
    bool hasName = false;
    const QString name = textOf(entry, "name", &hasName);
    const QString rel = textOf(entry, "relativePath").trimmed();
    const qint64 size = sizeOf(entry);
    QString normal = rel;
    normal.replace(u'\\', u'/');
    const qsizetype slash = normal.indexOf(u'/');
    // No slash (-1) or a leading one (0) leaves no folder name, so the entry gets its own row.
    if (slash <= 0) {
      out.append(PendingGroup{hasName ? name : QStringLiteral("unknown"), rel, size, 1, false});
      continue;
    }
    const QString top = normal.left(slash);
    auto it = groups.constFind(top);
    if (it == groups.constEnd()) {
      // The index is stored, not a pointer, because appending may move the rows; the size before
      // the append is the new row's index.
      groups.insert(top, out.size());
      out.append(PendingGroup{top, top, size, 1, true});
      continue;
    }
    PendingGroup& g = out[*it];
    g.size = addBytes(g.size, size);
    ++g.count;
  }
  return out;
}

}  // namespace drovel::app
