#pragma once
// The listing of an archive, indexed once for browsing level by level.
//
// An entry's name is its path inside the archive with "/" separators
// (backslashes read as "/", trailing "/" dropped). Levels are built from
// its components with empty ones dropped, so a name with a leading or
// doubled "/" never makes a nameless folder. A folder row counts the
// entries anywhere below it, folders included; a level lists its folders,
// then its files, each sorted by lower-case name.
//
// Built off the user-interface thread (a listing may hold 200,000
// members); the index is immutable once built and shared read-only.
#include <QHash>
#include <QList>
#include <QString>
#include <memory>

#include "utils/json.h"

namespace drovel::app {

struct ArchiveEntry {
  QString name;  // the entry's path inside the archive, as the daemon names it
  qint64 size = 0;
  bool isDir = false;
  bool operator==(const ArchiveEntry&) const = default;
};

// One row of a level.
struct ArchiveNode {
  QString name;  // the component at this level
  // A file: the entry's own name (what the daemon extracts). A folder: its
  // path inside the archive (the level it opens).
  QString path;
  bool isDir = false;
  qint64 size = 0;  // files
  int count = 0;    // folders: entries anywhere below
  bool operator==(const ArchiveNode&) const = default;
};

// The entries of a listing answer: each object element of "entries" with a
// non-empty trimmed "name"; "size" when an integer, else 0; "isDir" only
// when true.
QList<ArchiveEntry> archiveEntries(const Json& listing);

class ArchiveIndex {
 public:
  static std::shared_ptr<const ArchiveIndex> build(const QList<ArchiveEntry>& entries);

  // The rows of the folder `prefix` ("" is the top; no trailing "/"); empty
  // for a folder the archive does not have.
  const QList<ArchiveNode>& level(const QString& prefix) const;
  int entryCount() const { return m_entries; }

 private:
  QHash<QString, QList<ArchiveNode>> m_levels;
  int m_entries = 0;
};

// The file name an entry is opened under: its last name component. "", ".",
// "..", or a name holding a backslash or NUL becomes "entry"; a name over
// 255 UTF-8 bytes is cut to 255, keeping its extension.
QString safeEntryFileName(const QString& name);
// The parent folder of a level ("" for a top-level folder).
QString parentPrefix(const QString& prefix);

}  // namespace drovel::app
