#pragma once
// What an incoming transfer would write, grouped as the confirmation shows
// it: one row per top-level folder (its files counted and their sizes
// summed) and one per file at the top, in the order each first appears.
// Entries of kind "directory" (any case) add nothing. Missing keys read as
// empty (kind, relative path), "unknown" (name) and 0 (size); sizes come
// from the peer: negatives count as 0 and sums saturate (utils/byte_count.h).
#include <QList>
#include <QString>

#include "utils/json.h"

namespace drovel::app {

struct PendingGroup {
  QString name;
  // A single file's relative path as the peer wrote it (trimmed); the
  // folder's name for a group.
  QString relativePath;
  qint64 size = 0;
  qint64 count = 0;
  bool isGroup = false;
  bool operator==(const PendingGroup&) const = default;
};

// `files` are the manifest entries of a PendingReceive (JSON objects; a
// value of another type than expected reads as missing). Linear in the
// number of entries.
QList<PendingGroup> groupPendingFiles(const QList<Json>& files);

}  // namespace drovel::app
