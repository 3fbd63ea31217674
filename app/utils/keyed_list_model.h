#pragma once
// A list model of immutable row values (Q_GADGET records), each row known
// by a key. setRows() turns the rows it holds into the new list with
// removes, moves and inserts by key, so a row keeps its delegate (and the
// delegate's own state) when the order changes, and tells the view about a
// row's data only when the row's value really changed.
//
// Roles: every property of the gadget under its own name, plus "key" and
// "value" (the whole record).
#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace drovel::app {

class KeyedListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the view-models")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  struct Row {
    QString key;
    QVariant value;
    // False when the caller knows the value is the one the row already
    // holds: the comparison is skipped.
    bool maybeChanged = true;
  };

  // `gadget` is the static meta-object of the row values' type.
  explicit KeyedListModel(const QMetaObject& gadget, QObject* parent = nullptr);

  // Keys must be unique within `rows`.
  void setRows(const QList<Row>& rows);

  int count() const { return int(m_rows.size()); }
  int indexOf(const QString& key) const;
  QString keyAt(int row) const { return m_rows.value(row).key; }
  QVariant valueAt(int row) const { return m_rows.value(row).value; }
  // The value of the row with `key`; an invalid QVariant when none.
  QVariant valueOf(const QString& key) const;
  Q_INVOKABLE QVariant get(int row) const { return valueAt(row); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Rows announced as changed since the model was made (for tests and
  // benchmarks).
  quint64 changedRowsTotal() const { return m_changedRows; }

 signals:
  void countChanged();

 protected:
  // Roles of a subclass start here.
  int firstExtraRole() const { return m_firstExtraRole; }
  virtual QVariant extraData(int /*row*/, int /*role*/) const { return {}; }
  virtual QHash<int, QByteArray> extraRoleNames() const { return {}; }

 private:
  enum : int { KeyRole = Qt::UserRole + 1, ValueRole, FirstPropertyRole };
  void changed(int row);

  const QMetaObject& m_gadget;
  int m_firstExtraRole;
  QList<Row> m_rows;
  quint64 m_changedRows = 0;
};

}  // namespace drovel::app
