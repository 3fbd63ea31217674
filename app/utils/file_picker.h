#pragma once
// The file and folder pickers of the send paths, as one small interface:
// the program uses the platform's dialogs through QtQuick.Dialogs
// (QuickFilePicker), tests a scripted picker. Both answer nothing when the
// user cancels; an empty list or path counts as cancelled too.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QQmlEngine;
class QQuickItem;

namespace drovel::app {

namespace detail {
// Turns a dialog's untyped "finished" signal into one a coroutine can
// await; a dialog destroyed before it answered counts as cancelled.
class PickWaiter : public QObject {
  Q_OBJECT
 public:
  bool finished = false;
  QVariant urls;
 public slots:
  void finish(const QVariant& value) {
    if (finished) return;
    finished = true;
    urls = value;
    emit done();
  }
  void gone() { finish({}); }
 signals:
  void done();
};
}  // namespace detail

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // Several files; only images when `imagesOnly`. The local paths of the
  // chosen files (those without one are left out), or none.
  virtual QCoro::Task<std::optional<QStringList>> pickFiles(bool imagesOnly = false) = 0;
  // One folder, the dialog titled `dialogTitle` when it is not empty.
  virtual QCoro::Task<std::optional<QString>> pickDirectory(QString dialogTitle = {}) = 0;
};

// FileDialog and FolderDialog of QtQuick.Dialogs, made for one pick each
// over the window (widgets/PickFilesDialog.qml, PickFolderDialog.qml):
// where the platform has native dialogs (Windows, a desktop portal) they
// are shown, elsewhere Qt Quick's own. Each dialog opens in the folder of
// the previous pick, at first in the user's home.
class QuickFilePicker : public QObject, public FilePicker {
  Q_OBJECT
 public:
  // `host` is the item the dialogs are made over (its window is theirs);
  // it may be null until the window exists, and then nothing is picked.
  QuickFilePicker(QQmlEngine* engine, std::function<QQuickItem*()> host, QObject* parent = nullptr);

  QCoro::Task<std::optional<QStringList>> pickFiles(bool imagesOnly = false) override;
  QCoro::Task<std::optional<QString>> pickDirectory(QString dialogTitle = {}) override;

  QUrl startFolder() const { return m_folder; }

 signals:
  // A dialog was opened (its QML root object); for the end-to-end tests.
  void dialogOpened(QObject* dialog);

 private:
  // Opens `source` and waits for its answer: the chosen URLs, or none.
  QCoro::Task<std::optional<QList<QUrl>>> run(QString source, QVariantMap properties);

  QPointer<QQmlEngine> m_engine;
  std::function<QQuickItem*()> m_host;
  QUrl m_folder;
};

// The local paths of `urls`, in order, without those that have none.
QStringList localPaths(const QList<QUrl>& urls);

}  // namespace drovel::app
