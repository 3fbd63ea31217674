#include "providers/retry_items.h"

#include <QSet>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace drovel::app {

namespace {

bool isFileOrFolder(FileProbe& probe, const QString& path) {
  if (path.trimmed().isEmpty()) return false;
  const PathType t = probe.type(path);
  return t == PathType::File || t == PathType::Folder;
}

}  // namespace

QList<SendItem> resolveRetryItems(const RecentTransferResult& entry, FileProbe& probe) {
  QList<SendItem> out;
  if (!entry.retrySendItems.isEmpty()) {
    const QSet<QString> done(entry.retryCompletedPaths.cbegin(), entry.retryCompletedPaths.cend());
    for (const Json& j : entry.retrySendItems) {
      SendItem item;
      try {
        item = SendItem::fromRetryJson(j);
      } catch (const std::exception&) {
        continue;
      }
      if (done.contains(item.path)) continue;
      // A folder is sent again like a file: the daemon scans it anew.
      if (isFileOrFolder(probe, item.path)) out.append(std::move(item));
    }
    return out;
  }
  for (const QString& p : entry.retryPendingPaths()) {
    if (isFileOrFolder(probe, p)) out.append(SendItem::fromPath(p));
  }
  return out;
}

QCoro::Task<QList<SendItem>> resolveRetryItemsAsync(RecentTransferResult entry) {
  // The future is a named local: GCC 12 destroys temporaries of a co_await
  // full-expression twice.
  QFuture<QList<SendItem>> future = QtConcurrent::run([entry] {
    DiskFileProbe probe;
    return resolveRetryItems(entry, probe);
  });
  QList<SendItem> items = co_await future;
  co_return items;
}

}  // namespace drovel::app
