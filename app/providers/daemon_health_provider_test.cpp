// The health watchdog in virtual time, through the real bridge, against a
// simulated daemon that answers or not.
#include <QtTest>

#include "testsupport/test_main.h"
#include "bridge/http_bridge.h"
#include "providers/daemon_health_provider.h"
#include "testsupport/await.h"
#include "testsupport/fake_world.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace std::chrono_literals;
using S = DaemonHealthStatus;

namespace {

QCoro::Task<void> restartTakes(VirtualScheduler* s, qint64 ms, bool fail) {
  co_await s->sleep(milliseconds(ms));
  if (fail) throw std::runtime_error("restart failed");
}

}  // namespace

class HealthTest : public QObject {
  Q_OBJECT

  struct World {
    VirtualScheduler scheduler;
    FakeNet net{scheduler};
    std::unique_ptr<FakeDaemon> daemon;
    HttpBridge bridge{net, [] { return 53319; }, scheduler};
    QList<qint64> restartsAt;  // virtual seconds * 10
    qint64 restartMs = 0;
    bool restartFails = false;
    std::unique_ptr<DaemonHealthNotifier> watchdog;

    World() {
      watchdog = std::make_unique<DaemonHealthNotifier>(
          bridge,
          [this] {
            restartsAt.append(scheduler.monotonicMs() / 100);
            return restartTakes(&scheduler, restartMs, restartFails);
          },
          scheduler);
    }
    ~World() { watchdog.reset(); }
    void up() {
      if (!daemon) daemon = std::make_unique<FakeDaemon>(net, scheduler, 53319, Json::object());
    }
    void down() { daemon.reset(); }
    const DaemonHealthState& state() const { return watchdog->state(); }
    QList<qint64> checksAt() const {
      QList<qint64> out;
      for (const auto& e : net.requestsTo("/healthz")) out << e.atMs / 100;
      return out;
    }
  };

 private slots:
  void pollPeriods() {
    World w;
    w.up();
    w.scheduler.advance(12s);
    // A check at once, then every 5 s while online.
    QCOMPARE(w.checksAt(), (QList<qint64>{0, 50, 100}));
    QCOMPARE(w.state().status, S::Online);
    QVERIFY(w.state().lastOkAt.has_value());
    QCOMPARE(w.net.requestsTo("/healthz")[0].timeoutMs, qint64(2000));
    w.down();
    w.scheduler.advance(7s);
    // From the first failure on, every 1.5 s.
    QCOMPARE(w.checksAt(), (QList<qint64>{0, 50, 100, 150, 165, 180}));
    QCOMPARE(w.state().status, S::Offline);
    QVERIFY(w.restartsAt.isEmpty());
    w.up();
    w.scheduler.advance(8s);
    // Back to 5 s after the first success.
    QCOMPARE(w.checksAt().mid(6), (QList<qint64>{195, 245}));
    QCOMPARE(w.state().status, S::Online);
    QCOMPARE(w.state().consecutiveFailures, 0);
  }

  void failureCountsAndRestarts() {
    World w;
    QCOMPARE(w.state().status, S::Unknown);
    w.scheduler.advance(10ms);
    QCOMPARE(w.state().status, S::Degraded);
    QCOMPARE(w.state().consecutiveFailures, 1);
    QCOMPARE(w.state().lastError, std::optional<QString>("Connection refused"));
    w.scheduler.advance(1500ms);
    QCOMPARE(w.state().status, S::Degraded);
    w.scheduler.advance(1500ms);
    QCOMPARE(w.state().status, S::Offline);
    QVERIFY(w.restartsAt.isEmpty());
    // The fourth failure restarts at once (and checks again right after).
    w.scheduler.advance(1500ms);
    QVERIFY(w.state().consecutiveFailures >= 4);
    QCOMPARE(w.restartsAt, QList<qint64>{45});
    // Then after 10 s and 30 s; a fourth within 5 minutes is refused.
    w.scheduler.advance(60s);
    QCOMPARE(w.restartsAt, (QList<qint64>{45, 145, 445}));
    QCOMPARE(w.state().autoRestartAttempts, 3);
    QVERIFY(w.state().restartBudgetExhausted);
    QVERIFY(!w.state().restartInFlight);
    // The oldest leaves the 5-minute window; the next restart waits 30 s.
    w.scheduler.advance(280s);
    QCOMPARE(w.restartsAt.size(), 4);
    QVERIFY(w.restartsAt[3] >= 45 + 3000 + 300);
    // A success clears the flags; the history stays.
    w.up();
    w.scheduler.advance(2s);
    QCOMPARE(w.state().status, S::Online);
    QVERIFY(!w.state().restartBudgetExhausted);
    QCOMPARE(w.state().autoRestartAttempts, 0);
    QCOMPARE(w.state().lastError, std::nullopt);
  }

  void restartInFlightIsNotRepeated() {
    World w;
    w.restartMs = 20000;  // a slow restart
    w.scheduler.advance(40s);
    // Checks go on meanwhile, but the next restart is only planned once the
    // first has ended: 10 s after its end.
    QVERIFY(w.checksAt().size() > 15);
    QCOMPARE(w.restartsAt, (QList<qint64>{45, 45 + 200 + 100}));
  }

  void newStartedAtIsReported() {
    World w;
    w.up();
    w.scheduler.advance(1s);
    QCOMPARE(w.state().lastError, std::nullopt);
    const qint64 first = w.daemon->startedAt;
    QCOMPARE(w.state().startedAtMs, std::optional<qint64>(first));
    w.down();
    w.scheduler.advance(3s);
    w.up();  // a new process: another startedAt
    QVERIFY(w.daemon->startedAt != first);
    w.scheduler.advance(2s);
    QCOMPARE(w.state().status, S::Online);
    QCOMPARE(w.state().lastError, std::optional<QString>("daemon restarted (new startedAt)"));
  }

  void badHealthAnswersAreFailures_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    QTest::newRow("500") << 500 << QByteArray("down") << "BridgeException: GET /healthz failed: 500\ndown";
    QTest::newRow("not an object") << 200 << QByteArray("[]") << "BridgeException: unexpected healthz payload\n[]";
    QTest::newRow("mistyped") << 200 << QByteArray(R"({"startedAt":"x"})") << "DaemonHealth.startedAt: expected a number, got string \"x\"";
  }

  void badHealthAnswersAreFailures() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    World w;
    w.up();
    w.daemon->routes["/healthz"] = {FakeAnswer{status, body}};
    w.scheduler.runDue();
    w.scheduler.advance(10ms);
    QCOMPARE(w.state().status, S::Degraded);
    QCOMPARE(w.state().lastError, std::optional<QString>(error));
  }

  void silentDaemonTimesOut() {
    World w;
    w.up();
    w.daemon->hung = true;
    w.scheduler.advance(2100ms);
    QCOMPARE(w.state().status, S::Degraded);
    QCOMPARE(w.state().lastError, std::optional<QString>("request timed out after 2000 ms"));
    // No second check while the first still waits.
    QCOMPARE(w.net.requestsTo("/healthz").size(), 1);
  }

  void manualRestart_data() {
    QTest::addColumn<bool>("fails");
    QTest::newRow("succeeds") << false;
    QTest::newRow("fails") << true;
  }

  void manualRestart() {
    QFETCH(bool, fails);
    World w;
    w.scheduler.advance(60s);  // three automatic restarts, budget exhausted
    QVERIFY(w.state().restartBudgetExhausted);
    w.restartMs = 1000;
    w.restartFails = fails;
    bool threw = false;
    auto run = [&]() -> QCoro::Task<void> {
      try {
        co_await w.watchdog->manualRestart();
      } catch (const std::exception&) {
        threw = true;
      }
    };
    auto t = run();
    QVERIFY(w.state().restartInFlight);
    // A second request while one runs does nothing.
    auto again = w.watchdog->manualRestart();
    w.scheduler.advance(1000ms);
    QCOMPARE(threw, fails);
    QCOMPARE(w.restartsAt.size(), 4);
    QVERIFY(!w.state().restartInFlight);
    QCOMPARE(w.state().restartBudgetExhausted, fails);
    w.scheduler.advance(100ms);
    if (fails) {
      QCOMPARE(w.restartsAt.size(), 4);
    } else {
      // The budget is whole again: the check right after the user's
      // restart fails, and that restarts at once.
      QCOMPARE(w.restartsAt, (QList<qint64>{45, 145, 445, 600, 610}));
    }
  }
};

DROVEL_TEST_GUILESS_MAIN(HealthTest)
#include "daemon_health_provider_test.moc"
