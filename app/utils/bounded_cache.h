#pragma once
// A map that remembers the order its keys were first stored in and drops
// the oldest ones to stay bounded: makeRoom() removes the `drop` entries
// stored first when the map holds `limit` or more. A key stored again keeps
// its place. Not thread-safe.
#include <QHash>
#include <QList>
#include <QString>

namespace drovel::app {

template <typename V>
class BoundedCache {
 public:
  BoundedCache(qsizetype limit, qsizetype drop) : m_limit(limit), m_drop(drop) {}

  const V* find(const QString& key) const {
    auto it = m_values.constFind(key);
    return it == m_values.constEnd() ? nullptr : &*it;
  }

  void makeRoom() {
    if (m_values.size() < m_limit) return;
    const qsizetype n = std::min(m_drop, m_order.size());
    for (qsizetype i = 0; i < n; ++i) m_values.remove(m_order.at(i));
    m_order.remove(0, n);
  }

  // Stores without making room.
  void put(const QString& key, V value) {
    auto it = m_values.find(key);
    if (it != m_values.end()) {
      *it = std::move(value);
      return;
    }
    m_order.append(key);
    m_values.insert(key, std::move(value));
  }

  void remove(const QString& key) {
    if (m_values.remove(key)) m_order.removeOne(key);
  }

  void clear() {
    m_values.clear();
    m_order.clear();
  }

  qsizetype size() const { return m_values.size(); }
  // Oldest first.
  const QList<QString>& keys() const { return m_order; }

 private:
  qsizetype m_limit;
  qsizetype m_drop;
  QHash<QString, V> m_values;
  QList<QString> m_order;
};

}  // namespace drovel::app
