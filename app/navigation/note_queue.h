#pragma once

#include <QJSValue>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <deque>
#include <functional>
#include <optional>

#include "utils/scheduler.h"

namespace drovel::app {

// The short notes shown at the bottom of the window, one at a time and in
// the order they were asked for, each for its duration (4 s unless told
// otherwise, timed on the app's Scheduler). NoteHost.qml draws the current
// one.
class NoteQueue : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("owned by the Navigator")

  Q_PROPERTY(bool showing READ showing NOTIFY currentChanged)
  Q_PROPERTY(QString text READ text NOTIFY currentChanged)
  Q_PROPERTY(QString actionText READ actionText NOTIFY currentChanged)
  Q_PROPERTY(QString icon READ icon NOTIFY currentChanged)
  Q_PROPERTY(QString iconTone READ iconTone NOTIFY currentChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY currentChanged)
  // Counts every note shown, so the view can tell one note from the next
  // even when both have the same text.
  Q_PROPERTY(int serial READ serial NOTIFY currentChanged)

 public:
  static constexpr int kDefaultDurationMs = 4000;

  struct Note {
    QString text;
    int durationMs = kDefaultDurationMs;
    QString actionText;              // empty: no action button
    std::function<void()> onAction;  // run when the action is pressed
    QString icon;                    // an AppIcon name; empty: none
    QString iconTone;                // the icon's tone (theme/tone.h)
    bool busy = false;               // a small progress ring before the text
  };

  // `scheduler` times the notes and must outlive the queue.
  explicit NoteQueue(Scheduler& scheduler, QObject* parent = nullptr);
  ~NoteQueue() override;

  // Queues the note; it shows at once when no other note is shown. The
  // answer names this note for withdraw().
  quint64 show(Note note);
  Q_INVOKABLE void show(const QString& text, int durationMs = kDefaultDurationMs);
  // For QML: a note with an action button that calls `onAction`.
  Q_INVOKABLE void showWithAction(const QString& text, const QString& actionText, const QJSValue& onAction,
                                  int durationMs = kDefaultDurationMs);

  // Takes back one note: it ends now when shown (the next one follows),
  // and never shows when still queued; nothing once it has ended.
  void withdraw(quint64 ticket);

  // Removes the shown note and every queued one.
  Q_INVOKABLE void clear();
  // The shown note ends now (the user swiped it away); the next one follows.
  Q_INVOKABLE void dismiss();
  // The user pressed the shown note's action: the note ends, then its action runs.
  Q_INVOKABLE void triggerAction();

  bool showing() const { return showing_; }
  QString text() const { return showing_ ? current_.text : QString(); }
  QString actionText() const { return showing_ ? current_.actionText : QString(); }
  QString icon() const { return showing_ ? current_.icon : QString(); }
  QString iconTone() const { return showing_ ? current_.iconTone : QString(); }
  bool busy() const { return showing_ && current_.busy; }
  // The shown note's action (empty when none), for a caller that runs it
  // after the note may have timed out, as a window test does after its
  // screenshot.
  std::function<void()> action() const { return showing_ ? current_.onAction : std::function<void()>(); }
  int serial() const { return serial_; }
  int queued() const { return int(queue_.size()); }

 signals:
  void currentChanged();

 private:
  void next();
  void stopTimer();

  std::deque<std::pair<quint64, Note>> queue_;
  Note current_;
  quint64 currentTicket_ = 0;
  quint64 nextTicket_ = 1;
  bool showing_ = false;
  int serial_ = 0;
  Scheduler& scheduler_;
  std::optional<Scheduler::TimerId> timer_;
};

}  // namespace drovel::app
