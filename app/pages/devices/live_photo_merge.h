#pragma once
// The pairing dialog of a send (LivePhotoMergeDialog.qml): which of the
// same-name image and video pairs found among the items go out as live
// photos. Every pair starts chosen; the dialog answers through its
// NavHandle: true for OK (the chosen stems are then read from selected(),
// possibly none), nothing for Cancel or a tap outside.
#include <QAbstractListModel>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "bridge/send_payload.h"

namespace drovel::app {

class Navigator;

// The last component of a path split at every slash and backslash; from
// its last dot on, in capitals, when it has a dot after its first
// character, else the whole component ("JPG" for "a/b.jpg" is ".JPG").
QString pairExtension(const QString& path);
// The part after the last slash once backslashes are slashes.
QString pairBaseName(const QString& path);

class LivePhotoMergeModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the send flows")

  Q_PROPERTY(int count READ count CONSTANT)
  Q_PROPERTY(bool canSelectAll READ canSelectAll NOTIFY selectionChanged)
  Q_PROPERTY(bool canClearAll READ canClearAll NOTIFY selectionChanged)

 public:
  enum Role { StemRole = Qt::UserRole + 1, ImageUrlRole, ExtensionsRole, SelectedRole };

  // `navigator` opens the details of a pair; may be null.
  LivePhotoMergeModel(QList<LivePairCandidate> candidates, Navigator* navigator, QObject* parent = nullptr);

  const QList<LivePairCandidate>& candidates() const { return m_candidates; }
  QSet<QString> selected() const { return m_selected; }
  int count() const { return int(m_candidates.size()); }
  bool canSelectAll() const { return m_selected.size() < distinctStems(); }
  bool canClearAll() const { return !m_selected.isEmpty(); }

  Q_INVOKABLE void toggle(int row);
  Q_INVOKABLE void selectAll();
  Q_INVOKABLE void clearAll();
  Q_INVOKABLE void showDetails(int row);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void selectionChanged();

 private:
  int distinctStems() const;
  void changed();

  QList<LivePairCandidate> m_candidates;
  QSet<QString> m_selected;
  QPointer<Navigator> m_navigator;
};

}  // namespace drovel::app
