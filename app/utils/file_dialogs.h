#pragma once
// The system's file and folder pickers behind one small interface, so
// flows that pick are tested with a scripted picker. QuickFileDialogs is
// the real one: QtQuick.Dialogs (the platform's native dialog where there
// is one, Qt Quick's own otherwise), parented to the window.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QQmlEngine;
class QQuickWindow;

namespace drovel::app {

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The chosen folder's local path, or nothing when the user cancelled.
  virtual QCoro::Task<std::optional<QString>> pickDirectory(QString title) = 0;
};

namespace detail {
// Hears how a dialog ended (FolderPickerDialog.qml calls finish()).
class DialogRelay : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE void finish(bool accepted, const QUrl& folder);
  bool ended = false;
  bool accepted = false;
  QUrl folder;
 signals:
  void finished();
};
}  // namespace detail

class QuickFileDialogs : public QObject, public FileDialogs {
  Q_OBJECT

 public:
  // `window` gives the window the dialogs belong to (may give null).
  QuickFileDialogs(QQmlEngine* engine, std::function<QQuickWindow*()> window, QObject* parent = nullptr);
  ~QuickFileDialogs() override;

  QCoro::Task<std::optional<QString>> pickDirectory(QString title) override;

  // The dialog that is open now, else null (end-to-end tests drive it).
  QObject* openDialog() const { return m_open; }

 private:
  QQmlEngine* m_engine;
  std::function<QQuickWindow*()> m_window;
  QPointer<QObject> m_open;
};

}  // namespace drovel::app
