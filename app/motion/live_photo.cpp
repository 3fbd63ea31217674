/*
 * Recognises live photos by their file names and folds the progress rows of files inside a bundle
 * into one row for the bundle. The folding uses the bundle root found in each row's path as its
 * key, gathers sums and flags in a first pass, and derives the final event type in a second one.
 */
#include "motion/live_photo.h"

#include <QHash>

#include "utils/paths.h"

namespace drovel::app {

QString filenameStem(const QString& name) { return paths::stem(name); }

// The extension tests ignore case but the stems do not: "IMG_1.MOV" with "IMG_1.heic" matches,
// "img_1.mov" with "IMG_1.heic" does not.
bool looksLikeLivePhotoNames(const QStringList& names) {
  if (names.size() == 1) return names[0].trimmed().toLower().endsWith(QLatin1String(".live"));
  if (names.size() != 2) return false;
  int movIndex = -1;
  int imageIndex = -1;
  int movCount = 0;
  int imageCount = 0;
  for (int i = 0; i < 2; ++i) {
    const QString lower = names[i].toLower();
    if (lower.endsWith(QLatin1String(".mov"))) {
      ++movCount;
      movIndex = i;
    }
    if (lower.endsWith(QLatin1String(".heic")) || lower.endsWith(QLatin1String(".heif")) ||
        lower.endsWith(QLatin1String(".jpg")) || lower.endsWith(QLatin1String(".jpeg"))) {
      ++imageCount;
      imageIndex = i;
    }
  }
  // Rejects two videos, two images or an unrelated extension, and guarantees that both indexes are
  // set before they are used below.
  if (movCount != 1 || imageCount != 1) return false;
  return filenameStem(names[movIndex]) == filenameStem(names[imageIndex]);
}

std::optional<QString> livePhotoBundleRoot(const std::optional<QString>& path) {
  if (!path || path->isEmpty()) return std::nullopt;
  const QStringList parts = paths::components(*path);
  for (qsizetype i = 0; i < parts.size(); ++i) {
    // The outermost bundle wins when bundles are nested. For the parts "a", "b.live", "c.mov" the
    // match is at i = 1, so two parts are kept: "a/b.live".
    if (paths::isLiveBundleName(parts[i])) return parts.mid(0, i + 1).join(u'/');
  }
  return std::nullopt;
}

QList<TransferProgress> aggregateLivePhotoBundles(const QList<TransferProgress>& rows) {
  if (rows.isEmpty()) return rows;
  struct Agg {
    QString root;
    // Supplies the fields of the folded row that are not overwritten at the end.
    TransferProgress first;
    qint64 sent = 0;
    qint64 total = 0;
    int count = 0;
    int completed = 0;
    bool failed = false;
    bool inProgress = false;
    std::optional<QString> failMessage;
    QDateTime latest = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
  };
  QList<TransferProgress> out;
  QList<Agg> bundles;
  // Maps a root to its position in `bundles`; a position stays valid when an append reallocates
  // the list, a pointer would not.
  QHash<QString, qsizetype> index;
  for (const TransferProgress& row : rows) {
    const auto root = livePhotoBundleRoot(row.filePath);
    if (!root) {
      out.append(row);
      continue;
    }
    auto it = index.find(*root);
    if (it == index.end()) {
      it = index.insert(*root, bundles.size());
      Agg a;
      a.root = *root;
      a.first = row;
      bundles.append(a);
    }
    // Taken after the append above, so the reference holds for the rest of this pass.
    Agg& a = bundles[*it];
    ++a.count;
    a.sent += row.sentBytes;
    a.total += row.totalBytes;
    if (row.receivedAt > a.latest) a.latest = row.receivedAt;
    if (row.eventType == EventType::FileCompleted) ++a.completed;
    if (row.eventType == EventType::FileFailed) {
      // Tested before the flag is set, so the message of the first failed row is kept.
      if (!a.failed) a.failMessage = row.message;
      a.failed = true;
    }
    if (row.eventType == EventType::FileProgress) a.inProgress = true;
  }
  for (const Agg& a : bundles) {
    TransferProgress p = a.first;
    p.filePath = a.root;
    p.sentBytes = a.sent;
    p.totalBytes = a.total;
    p.receivedAt = a.latest;
    // One failure outranks everything else. Without one, completion needs every row: with 2 of 3
    // rows completed the bundle still counts as in progress, whatever the type of the third.
    if (a.failed) {
      p.eventType = EventType::FileFailed;
      p.message = a.failMessage;
    } else if (a.inProgress || a.completed < a.count) {
      p.eventType = EventType::FileProgress;
    } else {
      p.eventType = EventType::FileCompleted;
    }
    out.append(p);
  }
  return out;
}

}  // namespace drovel::app
