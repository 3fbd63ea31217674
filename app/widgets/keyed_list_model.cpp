/*
 * Turns successive full lists of keyed values into fine-grained model signals, so that views keep
 * their items for rows that stay. setRows() matches old and new rows by key and reports removals,
 * moves, insertions and value changes one row at a time. data() serves the key, the whole value,
 * the value's gadget properties and the extra roles. Keys are expected to be unique within a list.
 */
#include "widgets/keyed_list_model.h"

#include <QMetaProperty>
#include <QSet>

namespace drovel::app {

// Property roles are numbered in a row from FirstPropertyRole and the extra roles follow: with 4
// properties the first extra role is FirstPropertyRole + 4.
KeyedListModel::KeyedListModel(const QMetaObject& gadget, QObject* parent)
    : QAbstractListModel(parent), m_gadget(gadget), m_firstExtraRole(FirstPropertyRole + gadget.propertyCount()) {}

int KeyedListModel::indexOf(const QString& key) const {
  for (qsizetype i = 0; i < m_rows.size(); ++i) {
    if (m_rows.at(i).key == key) return int(i);
  }
  return -1;
}

QVariant KeyedListModel::valueOf(const QString& key) const {
  const int i = indexOf(key);
  return i < 0 ? QVariant() : m_rows.at(i).value;
}

void KeyedListModel::changed(int row) {
  ++m_changedRows;
  const QModelIndex i = index(row);
  emit dataChanged(i, i);
}

void KeyedListModel::setRows(const QList<Row>& rows) {
  const int before = count();

  // Fast path: the same keys in the same order.
  bool sameKeys = rows.size() == m_rows.size();
  for (qsizetype i = 0; sameKeys && i < rows.size(); ++i) sameKeys = rows.at(i).key == m_rows.at(i).key;
  if (sameKeys) {
    for (qsizetype i = 0; i < rows.size(); ++i) {
      const Row& next = rows.at(i);
      // A false maybeChanged is the caller's word that the value is the same: the comparison is
      // skipped and the old value stays.
      if (!next.maybeChanged) continue;
      Row& mine = m_rows[i];
      if (next.value == mine.value) continue;
      mine.value = next.value;
      changed(int(i));
    }
    return;
  }

  QSet<QString> keep;
  keep.reserve(rows.size());
  for (const Row& r : rows) keep.insert(r.key);
  // Backwards, so that a removal does not shift the indexes still to be visited.
  for (qsizetype i = m_rows.size() - 1; i >= 0; --i) {
    if (keep.contains(m_rows.at(i).key)) continue;
    beginRemoveRows({}, int(i), int(i));
    m_rows.removeAt(i);
    endRemoveRows();
  }

  // Before step i, rows 0 to i-1 already have their final keys, so a key is searched for only
  // behind i. From [A, B, C] to [C, A, D]: B is gone by now, C moves from 1 to 0, A matches, D is
  // inserted at 2.
  for (qsizetype i = 0; i < rows.size(); ++i) {
    const Row& next = rows.at(i);
    if (i < m_rows.size() && m_rows.at(i).key == next.key) {
      if (next.maybeChanged && !(next.value == m_rows.at(i).value)) {
        m_rows[i].value = next.value;
        changed(int(i));
      }
      continue;
    }
    qsizetype from = -1;
    for (qsizetype j = i + 1; j < m_rows.size(); ++j) {
      if (m_rows.at(j).key == next.key) {
        from = j;
        break;
      }
    }
    if (from >= 0) {
      beginMoveRows({}, int(from), int(from), {}, int(i));
      m_rows.move(from, i);
      endMoveRows();
      if (next.maybeChanged && !(next.value == m_rows.at(i).value)) {
        m_rows[i].value = next.value;
        changed(int(i));
      }
    } else {
      beginInsertRows({}, int(i), int(i));
      m_rows.insert(i, Row{next.key, next.value, true});
      endInsertRows();
    }
  }
  if (count() != before) emit countChanged();
}

int KeyedListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant KeyedListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const Row& r = m_rows.at(index.row());
  if (role == KeyRole) return r.key;
  if (role == ValueRole) return r.value;
  // The role's offset is the property's index. The read works on the variant's raw storage, so the
  // value must hold the gadget type given to the constructor.
  if (role >= FirstPropertyRole && role < m_firstExtraRole)
    return m_gadget.property(role - FirstPropertyRole).readOnGadget(r.value.constData());
  if (role >= m_firstExtraRole) return extraData(index.row(), role);
  return {};
}

QHash<int, QByteArray> KeyedListModel::roleNames() const {
  QHash<int, QByteArray> names{{KeyRole, "key"}, {ValueRole, "value"}};
  for (int i = 0; i < m_gadget.propertyCount(); ++i) names.insert(FirstPropertyRole + i, m_gadget.property(i).name());
  // Inserted last, so an extra name replaces an earlier one under the same role number.
  names.insert(extraRoleNames());
  return names;
}

}  // namespace drovel::app
