/*
 * Holds keyed rows for Qt views and brings them to a new list in place. When setRows() gets the
 * same keys in the same order, it only compares values; otherwise it removes dropped keys first,
 * then walks the new list from the top, inserting, moving and updating one row at a time. Each
 * removal, insert and move sits between its begin and end call, which Qt needs to keep the views'
 * indexes right. data() then serves the stored values, reading single properties through the
 * gadget's meta-object.
 */
#include "utils/keyed_list_model.h"

#include <QMetaProperty>
#include <QSet>

namespace drovel::app {

// Extra roles follow the property roles directly: with three properties these take
// FirstPropertyRole + 0 to + 2, and a subclass starts at + 3. The meta-object is kept by
// reference, so it must outlive the model.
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
  // No role list is passed, so views treat every role of the row as changed.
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
  // Runs from the end so that a removal does not shift the rows still to be visited.
  for (qsizetype i = m_rows.size() - 1; i >= 0; --i) {
    if (keep.contains(m_rows.at(i).key)) continue;
    beginRemoveRows({}, int(i), int(i));
    m_rows.removeAt(i);
    endRemoveRows();
  }

  // The rows that keep their place: the longest run of kept rows whose
  // order is already the new one. Every other row moves once, right behind
  // its new predecessor, so a single row that changed its place is a single
  // move.
  QHash<QString, qsizetype> oldPos;
  oldPos.reserve(m_rows.size());
  for (qsizetype i = 0; i < m_rows.size(); ++i) oldPos.insert(m_rows.at(i).key, i);
  QList<qsizetype> seq;  // old positions, in the new order
  QList<QString> seqKeys;
  for (const Row& r : rows) {
    auto it = oldPos.constFind(r.key);
    if (it == oldPos.constEnd()) continue;
    seq << *it;
    seqKeys << r.key;
  }
  QSet<QString> stationary;
  {
    // Longest increasing subsequence (patience sorting with back links).
    QList<qsizetype> tails;  // index into seq of the smallest tail of each length
    QList<qsizetype> back(seq.size(), -1);
    // For old A B C D and new B C D A, seq is 1 2 3 0. The first three each extend the run; the
    // final 0 only replaces the tail of length one. Going back from the last tail gives D, C, B,
    // so A alone moves.
    for (qsizetype i = 0; i < seq.size(); ++i) {
      qsizetype lo = 0, hi = tails.size();
      while (lo < hi) {
        const qsizetype mid = (lo + hi) / 2;
        if (seq.at(tails.at(mid)) < seq.at(i)) lo = mid + 1; else hi = mid;
      }
      if (lo > 0) back[i] = tails.at(lo - 1);
      if (lo == tails.size()) tails.append(i); else tails[lo] = i;
    }
    for (qsizetype i = tails.isEmpty() ? -1 : tails.last(); i >= 0; i = back.at(i)) stationary.insert(seqKeys.at(i));
  }

  for (qsizetype k = 0; k < rows.size(); ++k) {
    const Row& next = rows.at(k);
    // Looked up afresh for each row, since every insert or move shifts positions.
    const int target = k == 0 ? 0 : indexOf(rows.at(k - 1).key) + 1;
    int at = indexOf(next.key);
    if (at < 0) {
      beginInsertRows({}, target, target);
      m_rows.insert(target, Row{next.key, next.value, true});
      endInsertRows();
      continue;
    }
    if (!stationary.contains(next.key) && at != target) {
      beginMoveRows({}, at, at, {}, target);
      // Qt wants the destination as counted before the move, while QList::move takes the final
      // index. Moving A from 0 behind D at 3 announces 4 but ends at 3, because taking A out
      // shifts the others up.
      const int to = at < target ? target - 1 : target;
      m_rows.move(at, to);
      endMoveRows();
      at = to;
    }
    if (next.maybeChanged && !(next.value == m_rows.at(at).value)) {
      m_rows[at].value = next.value;
      changed(at);
    }
  }
  // One removal plus one insert leaves the count as it was and emits nothing.
  if (count() != before) emit countChanged();
}

int KeyedListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant KeyedListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const Row& r = m_rows.at(index.row());
  if (role == KeyRole) return r.key;
  if (role == ValueRole) return r.value;
  if (role >= FirstPropertyRole && role < m_firstExtraRole)
    return m_gadget.property(role - FirstPropertyRole).readOnGadget(r.value.constData());
  if (role >= m_firstExtraRole) return extraData(index.row(), role);
  return {};
}

QHash<int, QByteArray> KeyedListModel::roleNames() const {
  QHash<int, QByteArray> names{{KeyRole, "key"}, {ValueRole, "value"}};
  for (int i = 0; i < m_gadget.propertyCount(); ++i) names.insert(FirstPropertyRole + i, m_gadget.property(i).name());
  names.insert(extraRoleNames());
  return names;
}

}  // namespace drovel::app
