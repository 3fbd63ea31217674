#pragma once
// Time as a seam. Everything in the app that waits, polls or measures a
// budget (daemon manager, health watchdog, bridge polls, the shell's ensure
// timer) takes a Scheduler, so tests run it in virtual time: QtScheduler is
// the real one (QTimer and the system clocks), VirtualScheduler a test clock
// that only moves when told to and then fires the due timers in order.
//
// Timers are bound to a context object: when it is destroyed first, the
// timer never fires. `co_await scheduler.sleep(d, this)` suspends a
// coroutine for d; it is simply never resumed when the context dies.
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimeZone>
#include <chrono>
#include <coroutine>
#include <functional>
#include <map>
#include <unordered_map>

namespace drovel::app {

using std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock, milliseconds since the Unix epoch.
  virtual qint64 nowMs() const = 0;
  // A clock that never jumps, for waits, limits and budgets.
  virtual qint64 monotonicMs() const = 0;
  QDateTime now() const { return QDateTime::fromMSecsSinceEpoch(nowMs(), Qt::UTC); }
};

class Scheduler : public Clock {
 public:
  using TimerId = quint64;

  virtual TimerId singleShot(milliseconds delay, QObject* context, std::function<void()> fn) = 0;
  virtual TimerId repeating(milliseconds period, QObject* context, std::function<void()> fn) = 0;
  // Cancelling an unknown, fired or cancelled timer is harmless.
  virtual void cancel(TimerId id) = 0;

  struct SleepAwaiter {
    Scheduler* scheduler;
    milliseconds delay;
    QObject* context;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      scheduler->singleShot(delay, context, [h] { h.resume(); });
    }
    void await_resume() const noexcept {}
  };
  SleepAwaiter sleep(milliseconds delay, QObject* context = nullptr) { return {this, delay, context}; }
};

class QtScheduler : public QObject, public Scheduler {
  Q_OBJECT
 public:
  explicit QtScheduler(QObject* parent = nullptr);
  qint64 nowMs() const override;
  qint64 monotonicMs() const override;
  TimerId singleShot(milliseconds delay, QObject* context, std::function<void()> fn) override;
  TimerId repeating(milliseconds period, QObject* context, std::function<void()> fn) override;
  void cancel(TimerId id) override;

 private:
  TimerId add(milliseconds delay, bool repeat, QObject* context, std::function<void()> fn);
  QElapsedTimer m_mono;
  TimerId m_next = 1;
  std::unordered_map<TimerId, QPointer<QObject>> m_timers;
};

// Test clock. Starts at a fixed wall time (2024-01-01T00:00:00Z unless
// given) and monotonic 0. advance() moves time forward, firing every timer
// that falls due on the way, earliest first and, for equal times, in the
// order they were set; a timer set by a firing callback fires in the same
// advance() when it falls due within it.
class VirtualScheduler : public Scheduler {
 public:
  explicit VirtualScheduler(qint64 startWallMs = 1704067200000);
  qint64 nowMs() const override { return m_wall + m_mono; }
  qint64 monotonicMs() const override { return m_mono; }
  TimerId singleShot(milliseconds delay, QObject* context, std::function<void()> fn) override;
  TimerId repeating(milliseconds period, QObject* context, std::function<void()> fn) override;
  void cancel(TimerId id) override;

  void advance(milliseconds by);
  // Advances in steps to each next timer until pred() holds or `limit` has
  // passed; returns pred().
  bool advanceUntil(const std::function<bool()>& pred, milliseconds limit);
  // Fires what is due now (zero-delay timers) without moving time.
  void runDue() { advance(milliseconds(0)); }
  size_t pendingTimers() const { return m_queue.size(); }

 private:
  struct Entry {
    TimerId id;
    qint64 period;  // 0 = single shot
    QPointer<QObject> context;
    bool hasContext;
    std::function<void()> fn;
  };
  TimerId add(milliseconds delay, qint64 period, QObject* context, std::function<void()> fn);
  bool fireNext(qint64 until);

  qint64 m_wall;
  qint64 m_mono = 0;
  TimerId m_next = 1;
  quint64 m_seq = 0;
  std::map<std::pair<qint64, quint64>, Entry> m_queue;  // (due, seq) -> timer
};

}  // namespace drovel::app
