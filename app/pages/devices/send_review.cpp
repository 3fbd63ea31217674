/*
 * Keeps the list of items about to be sent, has a worker read their kinds and sizes, and turns
 * both into rows and a summary line. Items enter through the constructor, a picker or a drop; the
 * last two meet in appendItems, which filters repeats and passes the new paths to primeMetadata.
 * That coroutine resumes later, stores what was read and announces it. The counts in m_listed have
 * to follow each change of m_items, and m_total is reset whenever items or metadata change.
 */
#include "pages/devices/send_review.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include "utils/byte_count.h"
#include "utils/byte_format.h"

namespace drovel::app {

PathMetadata readPathMetadata(const QString& path) {
  PathMetadata m;
  if (path.isEmpty()) return m;
  const QFileInfo info(path);
  // The order matters: isSymLink is true of a working link too, so a link to a folder has to be
  // caught by isDir first.
  if (info.isDir()) {
    m.kind = PathMetadata::Kind::Folder;
  } else if (info.isFile()) {
    m.kind = PathMetadata::Kind::File;
    m.size = info.size();
  } else if (info.isSymLink()) {
    m.kind = PathMetadata::Kind::Link;  // a link that leads nowhere
  }
  return m;
}

SendReviewModel::SendReviewModel(QString targetLabel, QList<SendItem> items, AddMore addMore, DropRouter* drops,
                                 QObject* parent)
    : QAbstractListModel(parent),
      m_targetLabel(std::move(targetLabel)),
      m_items(std::move(items)),
      m_addMore(std::move(addMore)),
      m_drops(drops) {
  m_listed.reserve(m_items.size());
  QStringList paths;
  paths.reserve(m_items.size());
  for (const SendItem& item : m_items) {
    countPath(item.path, 1);
    paths << item.path;
  }
  // A QCoro task starts at once and goes on after its handle is destroyed, so the constructor need
  // not wait for the reading.
  auto reading = primeMetadata(std::move(paths));
  if (m_drops) {
    QPointer<SendReviewModel> self(this);
    m_dropToken = m_drops->push([self](const QStringList& dropped) {
      if (self) self->onFilesDropped(dropped);
    });
  }
}

SendReviewModel::~SendReviewModel() {
  // The guarded pointer is null here if the router was destroyed first.
  if (m_drops) m_drops->release(m_dropToken);
}

// Counts rows per path, since given items may repeat one. For a, a, b it holds a=2, b=1; removing
// one a leaves 1, so a still counts as listed. At 0 the entry is erased, because appendItems tests
// only for its presence.
void SendReviewModel::countPath(const QString& path, int delta) {
  auto it = m_listed.find(path);
  if (it == m_listed.end()) {
    if (delta > 0) m_listed.insert(path, delta);
    return;
  }
  *it += delta;
  if (*it <= 0) m_listed.erase(it);
}

QString SendReviewModel::targetText() const { return QCoreApplication::translate("SendReviewDialog", "Send to %1").arg(m_targetLabel); }

QString SendReviewModel::summary() const {
  const qint64 total = estimatedTotalBytes();
  if (total < 1) return QCoreApplication::translate("SendReviewDialog", "%1 selected").arg(m_items.size());
  return QCoreApplication::translate("SendReviewDialog", "%1 selected • %2").arg(m_items.size()).arg(formatBytes(total));
}

qint64 SendReviewModel::estimatedTotalBytes() const {
  // Summed on first use after a reset. A path listed twice counts twice: two rows of a 1500-byte
  // file give 3000.
  if (!m_total) {
    qint64 sum = 0;
    if (!m_metadata.isEmpty()) {
      for (const SendItem& item : m_items) {
        auto it = m_metadata.constFind(item.path);
        if (it != m_metadata.constEnd() && it->kind == PathMetadata::Kind::File && it->size)
          sum = addBytes(sum, *it->size);
      }
    }
    m_total = sum;
  }
  return *m_total;
}

std::optional<PathMetadata> SendReviewModel::metadataOf(const QString& path) const {
  auto it = m_metadata.constFind(path);
  if (it == m_metadata.constEnd()) return std::nullopt;
  return *it;
}

QCoro::Task<void> SendReviewModel::primeMetadata(QStringList paths) {
  QStringList batch;
  for (const QString& p : paths) {
    if (m_requested.contains(p)) continue;
    // Marked before the first suspension, so an overlapping batch skips the path. Removing a row
    // does not unmark it; a path added again uses the stored metadata.
    m_requested.insert(p);
    batch << p;
  }
  if (batch.isEmpty()) co_return;
  QPointer<SendReviewModel> self(this);
  ++m_pendingBatches;
  // Named locals: GCC 12 destroys temporaries of a co_await
  // full-expression twice.
  QFuture<QList<PathMetadata>> future = QtConcurrent::run([batch] {
    // Runs on a pool thread, so it works on its own copy of the paths and touches no member.
    QList<PathMetadata> out;
    out.reserve(batch.size());
    for (const QString& p : batch) out << readPathMetadata(p);
    return out;
  });
  const QList<PathMetadata> read = co_await future;
  // A batch read before the await began would be stored inside the call
  // that listed it; it is stored on a later turn, like every other.
  QTimer turn;
  turn.setSingleShot(true);
  turn.start(0);
  co_await qCoro(&turn, &QTimer::timeout);
  // The model may have been destroyed during either wait, so no member is used before this check.
  if (!self) co_return;
  --m_pendingBatches;
  // Results are in batch order, so equal positions belong together. Storing by path, not row,
  // stays right when rows were removed meanwhile.
  for (qsizetype i = 0; i < batch.size() && i < read.size(); ++i) m_metadata.insert(batch.at(i), read.at(i));
  m_total.reset();
  // The batch's rows may have moved, so the whole list is announced; an empty list has no valid
  // first index.
  if (!m_items.isEmpty()) emit dataChanged(index(0), index(int(m_items.size()) - 1), {DetailRole, FolderRole});
  emit summaryChanged();
  emit metadataStored();
}

bool SendReviewModel::appendItems(const QList<SendItem>& items) {
  QList<SendItem> added;
  QSet<QString> batch;
  for (const SendItem& item : items) {
    // With a, a, b listed, adding b, c, c appends one c: m_listed stops b, and the batch set stops
    // the second c.
    if (m_listed.contains(item.path) || batch.contains(item.path)) continue;
    batch.insert(item.path);
    added << item;
  }
  // Leaves before beginInsertRows, which needs a range of at least one row.
  if (added.isEmpty()) return false;
  const int first = int(m_items.size());
  beginInsertRows(QModelIndex(), first, first + int(added.size()) - 1);
  QStringList paths;
  paths.reserve(added.size());
  for (const SendItem& item : added) {
    countPath(item.path, 1);
    paths << item.path;
  }
  m_items.append(added);
  endInsertRows();
  m_total.reset();
  emit summaryChanged();
  auto reading = primeMetadata(std::move(paths));
  return true;
}

void SendReviewModel::onFilesDropped(const QStringList& paths) {
  if (paths.isEmpty()) return;
  QList<SendItem> items;
  items.reserve(paths.size());
  for (const QString& p : paths) items << SendItem::fromPath(p);
  appendItems(items);
}

void SendReviewModel::remove(int row) {
  if (row < 0 || row >= m_items.size()) return;
  beginRemoveRows(QModelIndex(), row, row);
  // Has to precede removeAt, which destroys the item the path is read from.
  countPath(m_items.at(row).path, -1);
  m_items.removeAt(row);
  endRemoveRows();
  m_total.reset();
  emit summaryChanged();
}

void SendReviewModel::addMore() { auto running = runAddMore(); }

QCoro::Task<void> SendReviewModel::runAddMore() {
  if (!m_addMore) co_return;
  QPointer<SendReviewModel> self(this);
  std::optional<QList<SendItem>> more = co_await m_addMore();
  if (!self || !more || more->isEmpty()) co_return;
  appendItems(*more);
}

int SendReviewModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(m_items.size());
}

QVariant SendReviewModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= m_items.size()) return {};
  const SendItem& item = m_items.at(index.row());
  switch (role) {
    case NameRole:
      return item.displayName;
    case PathRole:
      return item.path;
    case FolderRole: {
      auto it = m_metadata.constFind(item.path);
      return it != m_metadata.constEnd() && it->kind == PathMetadata::Kind::Folder;
    }
    case DetailRole: {
      auto it = m_metadata.constFind(item.path);
      if (it != m_metadata.constEnd() && it->kind != PathMetadata::Kind::Folder && it->size)
        return formatBytes(*it->size) + QStringLiteral(" • ") + item.path;
      return item.path;
    }
    default:
      return {};
  }
}

QHash<int, QByteArray> SendReviewModel::roleNames() const {
  return {{NameRole, "name"}, {PathRole, "path"}, {DetailRole, "detail"}, {FolderRole, "isFolder"}};
}

}  // namespace drovel::app
