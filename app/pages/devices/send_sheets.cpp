/*
 * Turns a sheet's answer into a send action and keeps the ticked devices of the device sheet.
 * Ticks are stored as device keys in m_selection, not as row numbers; the button text, the tick of
 * each row and the final choice are all derived from that set. toggle changes it and then
 * announces both the rows and the selection.
 */
#include "pages/devices/send_sheets.h"

#include <QCoreApplication>
#include <climits>

#include "bridge/peer_address.h"

namespace drovel::app {

std::optional<SendAction> sendActionFromAnswer(const QVariant& answer) {
  // Checked first because toString would also convert other types, such as numbers, to text.
  if (answer.typeId() != QMetaType::QString) return std::nullopt;
  const QString a = answer.toString();
  if (a == QLatin1String("files")) return SendAction::Files;
  if (a == QLatin1String("folder")) return SendAction::Folder;
  if (a == QLatin1String("text")) return SendAction::Text;
  return std::nullopt;
}

DropTargetSheetModel::DropTargetSheetModel(QList<Device> devices, qsizetype pathCount, QObject* parent)
    : QAbstractListModel(parent), m_devices(std::move(devices)), m_pathCount(pathCount) {
  if (!m_devices.isEmpty()) m_selection.insert(m_devices.first().key());
}

QString DropTargetSheetModel::title() const {
  // The plural form takes an int, so a larger count is capped instead of wrapping to a wrong
  // number.
  const int paths = m_pathCount > INT_MAX ? INT_MAX : int(m_pathCount);
  return QCoreApplication::translate("DropTargetSheet", "Send %n file(s)", nullptr, paths);
}

QString DropTargetSheetModel::sendText() const {
  const int targets = int(m_selection.size());
  return QCoreApplication::translate("DropTargetSheet", "Send to %n device(s)", nullptr, targets);
}

QList<Device> DropTargetSheetModel::chosen() const {
  QList<Device> out;
  // Walks the devices, not the set, because a QSet has no defined order.
  for (const Device& d : m_devices)
    if (m_selection.contains(d.key())) out << d;
  return out;
}

void DropTargetSheetModel::toggle(int row) {
  if (row < 0 || row >= m_devices.size()) return;
  const QString key = m_devices.at(row).key();
  // remove returns false when the key was absent, which makes it both the test and the untick.
  if (!m_selection.remove(key)) m_selection.insert(key);
  // Devices that share a key share the box.
  emit dataChanged(index(0), index(int(m_devices.size()) - 1), {CheckedRole});
  emit selectionChanged();
}

int DropTargetSheetModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(m_devices.size());
}

QVariant DropTargetSheetModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= m_devices.size()) return {};
  const Device& d = m_devices.at(index.row());
  switch (role) {
    case KeyRole:
      return d.key();
    case TitleRole:
      return d.deviceName.isEmpty() ? peerAddress(d.ip, d.port) : d.deviceName;
    case SubtitleRole:
      return peerAddress(d.ip, d.port);
    case CheckedRole:
      return m_selection.contains(d.key());
    default:
      return {};
  }
}

QHash<int, QByteArray> DropTargetSheetModel::roleNames() const {
  return {{KeyRole, "key"}, {TitleRole, "title"}, {SubtitleRole, "subtitle"}, {CheckedRole, "ticked"}};
}

}  // namespace drovel::app
