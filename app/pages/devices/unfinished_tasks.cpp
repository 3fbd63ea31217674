/*
 * Builds the cards for unfinished sends from the live state and skips the rebuild when nothing
 * relevant changed. update condenses the state into two strings, the session ids and a
 * reachability flag per entry, and compares them with those of the last rebuild. Only on a
 * difference, or when forced, does it make new views through unfinishedTaskView and replace the
 * rows.
 */
#include "pages/devices/unfinished_tasks.h"

#include <QCoreApplication>

#include "pages/devices/device_card.h"
#include "utils/byte_format.h"

namespace drovel::app {

QString unfinishedSummary(const RecentTransferResult& entry) {
  QString first;
  qint64 extra = 0;
  if (!entry.topLevelNames.isEmpty()) {
    first = entry.topLevelNames.first();
    // The name shown stands for one item: with 3 items and the first name a.txt, the text begins
    // "a.txt +2".
    extra = entry.itemCount >= 1 ? entry.itemCount - 1 : 0;
  } else if (entry.itemCount >= 1) {
    first = fileCountText(entry.itemCount);
    extra = entry.itemCount;
  }
  QString out = first;
  if (extra >= 1) out += QStringLiteral(" +") + QString::number(extra);
  if (entry.totalBytes >= 1) {
    const QString size = formatBytes(entry.totalBytes);
    out = out.isEmpty() ? size : out + QStringLiteral("  ·  ") + size;
  }
  return out;
}

bool unfinishedReachable(const RecentTransferResult& entry, const QList<Device>& devices) {
  const QString id = entry.retryDeviceId.value_or(QString());
  // Without this, an entry with no retry device would match a listed device whose id is empty.
  if (id.isEmpty()) return false;
  for (const Device& d : devices) {
    if (d.deviceId == id && d.status != QLatin1String("disconnected") && !d.ip.isEmpty()) return true;
  }
  return false;
}

UnfinishedTaskView unfinishedTaskView(const RecentTransferResult& entry, bool reachable, const DeviceCardTexts& texts) {
  UnfinishedTaskView v;
  v.sessionId = entry.sessionId;
  // A name of blanks counts as missing and gives way to the peer's address, or to an empty title
  // if there is none.
  v.title = !entry.deviceName.trimmed().isEmpty() ? entry.deviceName : entry.peerIp.value_or(QString());
  v.reachable = reachable;
  v.badgeText = reachable ? QCoreApplication::translate("UnfinishedTasks", "Transfer Failed") : QCoreApplication::translate("UnfinishedTasks", "Waiting for peer");
  v.summary = unfinishedSummary(entry);
  const QString message = entry.errorMessage.value_or(QString());
  v.failure = message.trimmed().isEmpty() ? QCoreApplication::translate("UnfinishedTasks", "Transfer Failed") : localizeTransferFailure(message, texts);
  v.continueText = QCoreApplication::translate("UnfinishedTasks", "Continue");
  v.cancelText = QCoreApplication::translate("UnfinishedTasks", "Cancel");
  return v;
}

UnfinishedTasksModel::UnfinishedTasksModel(QObject* parent)
    : KeyedListModel(UnfinishedTaskView::staticMetaObject, parent) {}

QString UnfinishedTasksModel::header() const { return QCoreApplication::translate("UnfinishedTasks", "Unfinished (%1)").arg(count()); }

void UnfinishedTasksModel::update(const LiveState& state, const DeviceCardTexts& texts, bool force) {
  // The key of the section: the entries both retryable and displaced.
  QStringList ids;
  for (const RecentTransferResult& r : state.recentResults)
    if (r.canRetry() && r.displaced) ids << r.sessionId;
  const QString key = ids.join(u'|');
  QList<const RecentTransferResult*> entries;
  if (!key.isEmpty()) {
    // The pointers refer into state.recentResults, so they are used within this call and not kept.
    for (const RecentTransferResult& r : state.recentResults)
      if (r.belongsInUnfinishedSection()) entries << &r;
  }
  QString reachable;
  reachable.reserve(entries.size());
  // One character per entry, in entry order: "10" means the first is reachable and the second is
  // not. The row loop reads the same positions.
  for (const RecentTransferResult* r : entries) reachable += unfinishedReachable(*r, state.devices) ? u'1' : u'0';
  // A change to other fields alone, such as the error message, does not pass this test. The first
  // call with no entries also stops here, as both members start empty.
  if (!force && key == m_key && reachable == m_reachable) return;
  m_key = key;
  m_reachable = reachable;
  QList<Row> rows;
  rows.reserve(entries.size());
  for (qsizetype i = 0; i < entries.size(); ++i) {
    const RecentTransferResult& r = *entries.at(i);
    rows.append({QStringLiteral("pending_") + r.sessionId,
                 QVariant::fromValue(unfinishedTaskView(r, reachable.at(i) == u'1', texts)), true});
  }
  setRows(rows);
  // Sent after setRows because the header text contains the row count.
  emit headerChanged();
}

}  // namespace drovel::app
