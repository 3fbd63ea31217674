// The time seam: the virtual clock's ordering rules and the real one's
// timers.
#include <QElapsedTimer>
#include <QtTest>

#include "testsupport/test_main.h"
#include "testsupport/await.h"
#include "utils/scheduler.h"

using namespace drovel::app;
using namespace std::chrono_literals;

namespace {

// The name is taken by value so that it lives in the coroutine frame across the suspension. The
// scheduler and the log are only pointed to and must outlive the task.
QCoro::Task<void> sleeper(Scheduler* s, QStringList* log, QString name, milliseconds d) {
  co_await s->sleep(d);
  *log << name;
}

}  // namespace

class SchedulerTest : public QObject {
  Q_OBJECT
 private slots:
  void virtualOrder() {
    VirtualScheduler s(1000);
    QStringList log;
    // Set first but due last, so the order of firing cannot simply be the order of setting.
    s.singleShot(300ms, nullptr, [&] { log << "c@" + QString::number(s.monotonicMs()); });
    s.singleShot(100ms, nullptr, [&] {
      log << "a@" + QString::number(s.monotonicMs());
      // Set while firing, due within this advance: fires in it.
      s.singleShot(50ms, nullptr, [&] { log << "nested@" + QString::number(s.monotonicMs()); });
    });
    // Due at the same moment as "a" but set after it, so it fires second, and still before the
    // nested timer, which falls due at 150.
    s.singleShot(100ms, nullptr, [&] { log << "b@100"; });
    s.singleShot(0ms, nullptr, [&] { log << "zero"; });
    QCOMPARE(s.nowMs(), qint64(1000));
    s.advance(200ms);
    QCOMPARE(log, (QStringList{"zero", "a@100", "b@100", "nested@150"}));
    QCOMPARE(s.monotonicMs(), qint64(200));
    QCOMPARE(s.nowMs(), qint64(1200));
    s.advance(100ms);
    QCOMPARE(log.last(), QStringLiteral("c@300"));
    QCOMPARE(s.pendingTimers(), size_t(0));
  }

  void virtualRepeatCancelContext() {
    VirtualScheduler s;
    int ticks = 0;
    Scheduler::TimerId id = 0;
    // The callback captures `id` by reference because its value is assigned only after repeating()
    // returns. On the third tick the timer is already queued again for 4000, and the cancel
    // removes that entry; otherwise ten seconds would give ten ticks.
    id = s.repeating(1000ms, nullptr, [&] {
      if (++ticks == 3) s.cancel(id);
    });
    s.advance(10s);
    QCOMPARE(ticks, 3);
    auto* context = new QObject;
    bool fired = false;
    s.singleShot(10ms, context, [&] { fired = true; });
    delete context;
    // Deleting the context leaves the entry in the queue; it is discarded without a call when its
    // time comes.
    s.advance(1s);
    QVERIFY(!fired);
    s.cancel(12345);  // unknown: harmless
  }

  void virtualSleepAndAdvanceUntil() {
    VirtualScheduler s;
    QStringList log;
    // Each task runs up to its co_await as soon as it is called, so both sleeps are queued at time
    // 0, for 5000 and 1000.
    auto a = sleeper(&s, &log, "late", 5s);
    auto b = sleeper(&s, &log, "early", 1s);
    QVERIFY(s.advanceUntil([&] { return !log.isEmpty(); }, 10s));
    QCOMPARE(log, QStringList{"early"});
    QCOMPARE(s.monotonicMs(), qint64(1000));
    // The limit counts from the current time: 1000 + 2000 ends at 3000, short of the sleep due at
    // 5000. The next call ends at exactly 5000, and a timer due at the limit still fires.
    QVERIFY(!s.advanceUntil([&] { return log.size() == 2; }, 2s));
    QCOMPARE(s.monotonicMs(), qint64(3000));
    QVERIFY(s.advanceUntil([&] { return log.size() == 2; }, 2s));
  }

  void realTimers() {
    QtScheduler s;
    QElapsedTimer t;
    t.start();
    bool cancelled = false;
    int repeats = 0;
    const auto c = s.singleShot(50ms, nullptr, [&] { cancelled = true; });
    s.cancel(c);
    const auto r = s.repeating(20ms, nullptr, [&] { ++repeats; });
    auto* context = new QObject;
    bool orphan = false;
    s.singleShot(30ms, context, [&] { orphan = true; });
    delete context;
    QStringList log;
    // The 200 ms sleep outlasts the cancelled 50 ms timer and the orphaned 30 ms one, so either
    // would have fired by now had it survived.
    drovel::app::testing::await(sleeper(&s, &log, "slept", 200ms));
    QCOMPARE(log, QStringList{"slept"});
    QVERIFY(t.elapsed() >= 190);
    QVERIFY(!cancelled);
    QVERIFY(!orphan);
    // About ten ticks fit into the sleep; asking for two leaves room for a busy machine.
    QVERIFY(repeats >= 2);
    s.cancel(r);
    const int seen = repeats;
    // Five periods pass here, enough for a repeat that survived its cancel to show.
    QTest::qWait(100);
    QCOMPARE(repeats, seen);
    QVERIFY(qAbs(s.nowMs() - QDateTime::currentMSecsSinceEpoch()) < 1000);
  }
};

DROVEL_TEST_GUILESS_MAIN(SchedulerTest)
#include "scheduler_test.moc"
