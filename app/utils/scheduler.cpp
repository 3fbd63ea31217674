/*
 * Runs callbacks after a delay or at a fixed period, in real or in virtual time. The real
 * scheduler gives each request a QTimer and keeps a map from id to timer for cancelling. The
 * virtual one keeps a queue ordered by due time and then by setting order; fireNext() takes one
 * entry off it and moves the clock there, and the advancing methods are loops around that step.
 */
#include "utils/scheduler.h"

#include <QTimer>

namespace drovel::app {

QtScheduler::QtScheduler(QObject* parent) : QObject(parent) { m_mono.start(); }

qint64 QtScheduler::nowMs() const { return QDateTime::currentMSecsSinceEpoch(); }
qint64 QtScheduler::monotonicMs() const { return m_mono.elapsed(); }

Scheduler::TimerId QtScheduler::singleShot(milliseconds delay, QObject* context, std::function<void()> fn) {
  return add(delay, false, context, std::move(fn));
}

Scheduler::TimerId QtScheduler::repeating(milliseconds period, QObject* context, std::function<void()> fn) {
  return add(period, true, context, std::move(fn));
}

Scheduler::TimerId QtScheduler::add(milliseconds delay, bool repeat, QObject* context, std::function<void()> fn) {
  const TimerId id = m_next++;
  // Parented to the context, so the timer dies with it and never fires.
  auto* t = new QTimer(context ? context : this);
  t->setSingleShot(!repeat);
  t->setTimerType(delay < milliseconds(2000) ? Qt::PreciseTimer : Qt::CoarseTimer);
  // The guarded pointer turns null when the context deletes the timer, so a later cancel() does
  // not touch a dead object.
  m_timers.emplace(id, QPointer<QObject>(t));
  connect(t, &QTimer::timeout, this, [this, id, repeat, t, fn = std::move(fn)] {
    // A single shot is forgotten before its callback runs, so cancelling its own id from inside
    // does nothing. The timer is still emitting, hence the deferred deletion.
    if (!repeat) {
      m_timers.erase(id);
      t->deleteLater();
    }
    fn();
  });
  t->start(static_cast<int>(std::max<qint64>(0, delay.count())));
  return id;
}

void QtScheduler::cancel(TimerId id) {
  auto it = m_timers.find(id);
  if (it == m_timers.end()) return;
  if (QObject* t = it->second.data()) {
    // Stopping takes effect at once, whereas the deletion waits for the event loop, because a
    // repeating callback may cancel its own timer while that timer is emitting.
    static_cast<QTimer*>(t)->stop();
    t->deleteLater();
  }
  m_timers.erase(it);
}

VirtualScheduler::VirtualScheduler(qint64 startWallMs) : m_wall(startWallMs) {}

Scheduler::TimerId VirtualScheduler::singleShot(milliseconds delay, QObject* context, std::function<void()> fn) {
  return add(delay, 0, context, std::move(fn));
}

Scheduler::TimerId VirtualScheduler::repeating(milliseconds period, QObject* context, std::function<void()> fn) {
  // A period of 0 would mark the entry as single shot, and a repeat that adds no time would keep
  // advance() looping forever, so the least step is 1 ms.
  return add(period, std::max<qint64>(1, period.count()), context, std::move(fn));
}

Scheduler::TimerId VirtualScheduler::add(milliseconds delay, qint64 period, QObject* context,
                                         std::function<void()> fn) {
  const TimerId id = m_next++;
  const qint64 due = m_mono + std::max<qint64>(0, delay.count());
  // Whether a context was given is stored separately, since a null QPointer alone could mean
  // either none or a destroyed one.
  m_queue.emplace(std::make_pair(due, m_seq++), Entry{id, period, context, context != nullptr, std::move(fn)});
  return id;
}

void VirtualScheduler::cancel(TimerId id) {
  for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
    if (it->second.id == id) {
      m_queue.erase(it);
      return;
    }
  }
}

bool VirtualScheduler::fireNext(qint64 until) {
  if (m_queue.empty()) return false;
  auto it = m_queue.begin();
  if (it->first.first > until) return false;
  const qint64 due = it->first.first;
  // The entry leaves the queue before its callback runs, as the callback may add or cancel timers.
  Entry e = std::move(it->second);
  m_queue.erase(it);
  m_mono = std::max(m_mono, due);
  // Returning true counts the dropped entry as a step, so advance() goes on to later timers. A
  // repeating timer ends here too, because it is not queued again.
  if (e.hasContext && !e.context) return true;  // its owner is gone
  if (e.period > 0) {
    // Re-armed before the call, so the callback can cancel it.
    m_queue.emplace(std::make_pair(m_mono + e.period, m_seq++), Entry{e.id, e.period, e.context, e.hasContext, e.fn});
  }
  e.fn();
  return true;
}

void VirtualScheduler::advance(milliseconds by) {
  const qint64 target = m_mono + std::max<qint64>(0, by.count());
  while (fireNext(target)) {
  }
  m_mono = target;
}

// The condition is checked after each timer together with whatever is then due at that moment. If
// the next timer lies beyond the limit, the clock jumps to the limit and the condition gets one
// last check.
bool VirtualScheduler::advanceUntil(const std::function<bool()>& pred, milliseconds limit) {
  const qint64 end = m_mono + limit.count();
  runDue();
  while (!pred()) {
    if (m_queue.empty() || m_queue.begin()->first.first > end) {
      m_mono = std::max(m_mono, end);
      return pred();
    }
    fireNext(end);
    runDue();
  }
  return true;
}

}  // namespace drovel::app
