#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <memory>
#include <vector>

#include "navigation/note_queue.h"

class QQmlComponent;
class QQmlEngine;

namespace drovel::app {

namespace detail {
// Tells awaiting coroutines that a handle has closed; outlives the handle.
class NavOutcomeSignal : public QObject {
  Q_OBJECT
 signals:
  void done();
};
}  // namespace detail

// One page, dialog or bottom sheet opened through the Navigator. Closing the
// handle closes exactly that page, dialog or sheet, whatever lies on top of
// it. The handle is deleted soon after it has closed: C++ callers that keep
// it across an event-loop turn hold it in a QPointer (QML references turn
// null by themselves); `result()` may be awaited at any time before that.
class NavHandle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("returned by the Navigator")

  Q_PROPERTY(bool open READ isOpen NOTIFY closed)
  Q_PROPERTY(QObject* item READ item CONSTANT)

 public:
  enum class Kind { Page, Dialog, Sheet };

  NavHandle(Kind kind, QObject* item, QObject* parent);

  Kind kind() const { return kind_; }
  bool isOpen() const { return open_; }
  QObject* item() const { return item_; }

  // Closes this handle's own page or popup with `result`; nothing when it is
  // already closed or closing.
  Q_INVOKABLE void close(const QVariant& result = {});

  // Completes with the result once closed: the value given to close(), or
  // an invalid QVariant when the user dismissed it (Escape, outside tap).
  QCoro::Task<QVariant> result();

 signals:
  void closed(const QVariant& result);
  // Asks the Navigator to take the page or popup down (internal).
  void closeRequested();

 private slots:
  void finish();

 private:
  friend class Navigator;

  struct Outcome {
    detail::NavOutcomeSignal signal;
    bool done = false;
    QVariant result;
  };

  Kind kind_;
  QPointer<QObject> item_;
  std::shared_ptr<Outcome> outcome_;
  bool open_ = true;
  bool closing_ = false;
  QVariant result_;
};

// Opens pages, dialogs, bottom sheets and notes for the whole window. Pages
// stack above the main shell (NavigatorHost.qml draws them); dialogs and
// sheets are Popups (Dialog, BottomSheet) shown over everything; notes go
// through one queue. A `source` is a QML Component or the URL of a QML file
// ("qrc:/Drovel/..."). `properties` are set on the new object before it
// completes; an object that declares a `navHandle` property gets its handle
// there, so it can close itself.
class Navigator : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("built by the application")

  Q_PROPERTY(NoteQueue* notes READ notes CONSTANT)
  Q_PROPERTY(int pageDepth READ pageDepth NOTIFY pagesChanged)
  Q_PROPERTY(int openPopups READ openPopups NOTIFY popupsChanged)

 public:
  // `scheduler` times the notes and must outlive the navigator.
  Navigator(QQmlEngine* engine, Scheduler& scheduler, QObject* parent = nullptr);
  ~Navigator() override;

  // Called once by NavigatorHost.qml: the item that covers the window, with
  // the functions addPage(item) and removePage(item).
  Q_INVOKABLE void attachHost(QQuickItem* host);
  // NavigatorHost.qml reports a page whose exit transition has finished.
  Q_INVOKABLE void pageRemoved(QQuickItem* page);

  Q_INVOKABLE drovel::app::NavHandle* pushPage(const QVariant& source, const QVariantMap& properties = {});
  Q_INVOKABLE drovel::app::NavHandle* openDialog(const QVariant& source, const QVariantMap& properties = {});
  Q_INVOKABLE drovel::app::NavHandle* openSheet(const QVariant& source, const QVariantMap& properties = {});
  // Closes the top page (the back action); nothing when only the shell shows.
  Q_INVOKABLE void popPage();

  Q_INVOKABLE void showNote(const QString& text, int durationMs = NoteQueue::kDefaultDurationMs) {
    notes_.show(text, durationMs);
  }
  quint64 showNote(NoteQueue::Note note) { return notes_.show(std::move(note)); }
  Q_INVOKABLE void clearNotes() { notes_.clear(); }

  NoteQueue* notes() { return &notes_; }
  QQmlEngine* engine() const { return engine_; }
  // The item NavigatorHost.qml attached (null before): what else the app
  // shows over the window (the file pickers) is parented there too.
  QQuickItem* hostItem() const { return host_; }
  // The most recently opened dialog or sheet that is still open; null
  // when none is.
  NavHandle* topPopup() const;
  int pageDepth() const { return int(pages_.size()); }
  int openPopups() const { return int(popups_.size()); }

 signals:
  void pagesChanged();
  void popupsChanged();

 private:
  QObject* create(const QVariant& source, const QVariantMap& properties, NavHandle** handle, NavHandle::Kind kind);
  NavHandle* openPopup(const QVariant& source, const QVariantMap& properties, NavHandle::Kind kind);
  void closePage(NavHandle* handle);
  void closePopup(NavHandle* handle);

  QQmlEngine* engine_;
  QPointer<QQuickItem> host_;
  NoteQueue notes_;
  std::vector<QPointer<NavHandle>> pages_;   // bottom to top
  std::vector<QPointer<NavHandle>> popups_;  // in opening order
};

}  // namespace drovel::app
