#pragma once
// The choosing sheets of the sends to several devices: the device sheet
// of a drop (DropTargetSheet.qml: which listed devices get the dropped
// files; the first one starts checked) and the action sheet of the
// multi-select Send (SendActionSheet.qml: files, a folder or a text).
// Each answers through its NavHandle: the device sheet true for its send
// button (the devices are then read from chosen()), the action sheet the
// action's name; nothing when dismissed.
#include <QAbstractListModel>
#include <QList>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <optional>

#include "bridge/models.h"

namespace drovel::app {

enum class SendAction { Files, Folder, Text };
// "files", "folder", "text"; none for anything else (a dismissed sheet).
std::optional<SendAction> sendActionFromAnswer(const QVariant& answer);

class DropTargetSheetModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the send flows")

  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString sendText READ sendText NOTIFY selectionChanged)
  Q_PROPERTY(bool canSend READ canSend NOTIFY selectionChanged)

 public:
  enum Role { KeyRole = Qt::UserRole + 1, TitleRole, SubtitleRole, CheckedRole };

  // `devices` in list order; `pathCount` the number of dropped paths.
  DropTargetSheetModel(QList<Device> devices, qsizetype pathCount, QObject* parent = nullptr);

  QString title() const;
  QString sendText() const;
  bool canSend() const { return !m_selection.isEmpty(); }
  // The checked devices, in list order.
  QList<Device> chosen() const;

  Q_INVOKABLE void toggle(int row);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void selectionChanged();

 private:
  QList<Device> m_devices;
  qsizetype m_pathCount;
  QSet<QString> m_selection;
};

}  // namespace drovel::app
