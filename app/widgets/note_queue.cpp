/*
 * Shows notes one at a time, in the order they came, each for its own duration. show() queues a
 * note and calls next() only when nothing is showing; after that the single-shot timer, or a
 * caller, runs dismiss(), which moves on to the next note.
 */
#include "widgets/note_queue.h"

namespace drovel::app {

NoteQueue::NoteQueue(QObject* parent) : QObject(parent) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &NoteQueue::dismiss);
}

void NoteQueue::show(Note note) {
  if (note.durationMs <= 0) note.durationMs = kDefaultDurationMs;
  queue_.push_back(std::move(note));
  if (!showing_) next();
}

void NoteQueue::show(const QString& text, int durationMs) {
  Note note;
  note.text = text;
  note.durationMs = durationMs;
  show(std::move(note));
}

void NoteQueue::showWithAction(const QString& text, const QString& actionText, const QJSValue& onAction,
                               int durationMs) {
  Note note;
  note.text = text;
  note.durationMs = durationMs;
  note.actionText = actionText;
  // With a value that cannot be called, onAction stays empty and triggerAction() merely dismisses
  // the note.
  if (onAction.isCallable()) note.onAction = [onAction]() mutable { onAction.call(); };
  show(std::move(note));
}

void NoteQueue::clear() {
  queue_.clear();
  timer_.stop();
  if (!showing_) return;
  showing_ = false;
  current_ = {};
  emit currentChanged();
}

void NoteQueue::dismiss() {
  timer_.stop();
  if (!showing_) return;
  showing_ = false;
  current_ = {};
  next();
  // next() has already signalled if it found another note, so a dismissal gives one currentChanged
  // either way.
  if (!showing_) emit currentChanged();
}

void NoteQueue::triggerAction() {
  if (!showing_) return;
  // The action may show notes of its own: they queue behind whatever was
  // waiting, after this note has gone.
  auto action = current_.onAction;
  dismiss();
  if (action) action();
}

void NoteQueue::next() {
  if (queue_.empty()) return;
  current_ = std::move(queue_.front());
  queue_.pop_front();
  showing_ = true;
  ++serial_;
  timer_.start(current_.durationMs);
  emit currentChanged();
}

}  // namespace drovel::app
