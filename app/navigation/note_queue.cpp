/*
 * Keeps notes in a waiting line and shows them one at a time. next() moves the front of queue_
 * into current_ and starts its timer; a timeout, a withdrawal and an action all end the shown note
 * through dismiss(), which stops that timer before it advances. clear() empties the queue first,
 * so nothing follows the note it removes.
 */
#include "navigation/note_queue.h"

namespace drovel::app {

NoteQueue::NoteQueue(Scheduler& scheduler, QObject* parent) : QObject(parent), scheduler_(scheduler) {}

NoteQueue::~NoteQueue() { stopTimer(); }

void NoteQueue::stopTimer() {
  if (timer_) scheduler_.cancel(*timer_);
  timer_.reset();
}

quint64 NoteQueue::show(Note note) {
  if (note.durationMs <= 0) note.durationMs = kDefaultDurationMs;
  const quint64 ticket = nextTicket_++;
  queue_.emplace_back(ticket, std::move(note));
  if (!showing_) next();
  return ticket;
}

void NoteQueue::withdraw(quint64 ticket) {
  if (showing_ && currentTicket_ == ticket) {
    dismiss();
    return;
  }
  std::erase_if(queue_, [ticket](const auto& queued) { return queued.first == ticket; });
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
  if (onAction.isCallable()) note.onAction = [onAction]() mutable { onAction.call(); };
  show(std::move(note));
}

void NoteQueue::clear() {
  queue_.clear();
  stopTimer();
  if (!showing_) return;
  showing_ = false;
  current_ = {};
  emit currentChanged();
}

void NoteQueue::dismiss() {
  stopTimer();
  if (!showing_) return;
  showing_ = false;
  current_ = {};
  next();
  // next() has already signalled if it found a note, so this covers only the queue running dry.
  if (!showing_) emit currentChanged();
}

void NoteQueue::triggerAction() {
  if (!showing_) return;
  // The action may show notes of its own: they queue behind whatever was
  // waiting, after this note has gone.
  auto action = current_.onAction;
  // dismiss() overwrites current_, which is why the action was copied out first.
  dismiss();
  if (action) action();
}

void NoteQueue::next() {
  if (queue_.empty()) return;
  currentTicket_ = queue_.front().first;
  current_ = std::move(queue_.front().second);
  queue_.pop_front();
  showing_ = true;
  ++serial_;
  timer_ = scheduler_.singleShot(milliseconds(current_.durationMs), this, [this] {
    // This timer has fired, so its id is dropped before dismiss() calls stopTimer(), which would
    // otherwise cancel it.
    timer_.reset();
    dismiss();
  });
  emit currentChanged();
}

}  // namespace drovel::app
