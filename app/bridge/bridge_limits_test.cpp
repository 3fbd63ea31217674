// The bridge's time limits and background polls in virtual time: POSTs
// that get no answer, each operation's limit, the send watch's 30 minutes
// and the unbounded extraction poll.
#include <QtTest>

#include "testsupport/test_main.h"
#include "bridge/http_bridge.h"
#include "testsupport/await.h"
#include "testsupport/counting_preparer.h"
#include "testsupport/fake_world.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace std::chrono_literals;

namespace {

// Gives a void task a value, so that a test can compare its end with true. An exception from the
// task passes through the co_await and lands in the outcome's error.
QCoro::Task<bool> asBool(QCoro::Task<void> t) {
  co_await std::move(t);
  co_return true;
}

// The same for a task with a result that the test has no use for; the result is dropped, an
// exception still passes through.
template <typename T>
QCoro::Task<bool> discard(QCoro::Task<T> t) {
  co_await std::move(t);
  co_return true;
}

}  // namespace

class BridgeLimitsTest : public QObject {
  Q_OBJECT

  struct World {
    // Declared first because the net, the daemon and the bridge are built from it: members are
    // built in this order and destroyed in reverse.
    VirtualScheduler scheduler;
    FakeNet net{scheduler};
    FakeDaemon daemon{net, scheduler, 53319, Json::object()};
    std::shared_ptr<int> cleanups = std::make_shared<int>(0);
    // The port must be the one given to the daemon above, or no request would reach it. The shared
    // counter tells the tests how often a payload was cleaned up.
    HttpBridge bridge{net, [] { return 53319; }, scheduler, nullptr,
                      countingPreparer(cleanups)};
  };

 private slots:
  // Each call gets 11 s of virtual time, one more than the 10 s limit, so the time-out ends it.
  // The same silence shows as a BridgeException from a POST, as the client's bare text from a GET,
  // and as plain false from the two calls that never throw.
  void silentDaemon() {
    World w;
    w.daemon.hung = true;
    const auto text = runVirtual(w.scheduler, asBool(w.bridge.sendText("t", "x")), 11s);
    QVERIFY(text.ended);
    QCOMPARE(text.error, QStringLiteral("BridgeException: POST /send-text failed\nrequest timed out after 10000 ms"));
    const auto sessions = runVirtual(w.scheduler, w.bridge.getSessions(), 11s);
    QCOMPARE(sessions.error, QStringLiteral("request timed out after 10000 ms"));
    const auto cleanup = runVirtual(w.scheduler, w.bridge.cleanupPeerTask("t", "x"), 11s);
    QCOMPARE(cleanup.value, std::optional<bool>(false));
    const auto accept = runVirtual(w.scheduler, w.bridge.acceptReceive("1", true), 11s);
    QCOMPARE(accept.value, std::optional<bool>(false));
    // cancelExtract has no result, so the true comes from asBool and proves that the time-out was
    // swallowed.
    const auto cancel = runVirtual(w.scheduler, asBool(w.bridge.cancelExtract("x")), 11s);
    QCOMPARE(cancel.value, std::optional<bool>(true));
  }

  // Reads each limit from the request log instead of waiting for it. The outcomes are dropped, as
  // only the logged requests matter; their order is the order of the calls.
  void limitsPerOperation() {
    World w;
    HttpBridge& b = w.bridge;
    runVirtual(w.scheduler, discard(b.connectByCode("ABC234")), 1s);
    runVirtual(w.scheduler, discard(b.extractArchiveEntry("a.zip", "e", "/t/e", "/t", "")), 1s);
    runVirtual(w.scheduler, asBool(b.refreshDiscovery()), 1s);
    runVirtual(w.scheduler, asBool(b.declineReceive("1")), 1s);
    runVirtual(w.scheduler, discard(b.getDiagnostics()), 1s);
    runVirtual(w.scheduler, discard(b.pingHealth(2s)), 1s);
    QStringList got;
    for (const auto& e : w.net.log) got << e.path + "=" + QString::number(e.timeoutMs);
    QCOMPARE(got, (QStringList{"/resolve-code=6000", "/fs/archive/extract-entry=300000", "/refresh=60000",
                               "/receive/decline=10000", "/discovery/diagnostics=10000", "/healthz=2000"}));
    // Entry 2 is the third call, refreshDiscovery, which sends neither a body nor a content type.
    QCOMPARE(w.net.log[2].body, QByteArray());
    QCOMPARE(w.net.log[2].contentType, QByteArray());
  }

  void sendWatchStopsAfterHalfAnHour() {
    World w;
    w.daemon.routes["/tasks/send-local"] = {FakeAnswer{200, R"({"ok":true,"sessionId":"5"})"}};
    // A paused session has not ended, so nothing but the time limit can stop this watch.
    w.daemon.routes["/sessions"] = {FakeAnswer{200, R"([{"sessionId":"5","state":"paused"}])"}};
    const auto s = runVirtual(w.scheduler, w.bridge.startSendFiles("t", {SendItem::fromPath("/a")}, std::nullopt), 1s);
    QCOMPARE(s.value->sessionId, QStringLiteral("5"));
    // 1795 s stays short of the 1800 s limit, and the next 10 s pass it.
    w.scheduler.advance(1795s);
    QCOMPARE(*w.cleanups, 0);
    w.scheduler.advance(10s);
    QCOMPARE(*w.cleanups, 1);
    const auto polls = w.net.requestsTo("/sessions").size();
    // 1800 s at one poll every 2 s makes 900, with one either way for the edges.
    QVERIFY(polls >= 899 && polls <= 901);
    w.scheduler.advance(60s);
    QCOMPARE(w.net.requestsTo("/sessions").size(), polls);
  }

  void sendWatchEndsWhenTheDaemonIsGone() {
    World w;
    w.daemon.routes["/tasks/send-local"] = {FakeAnswer{200, R"({"ok":true,"sessionId":"5"})"}};
    w.daemon.routes["/sessions"] = {FakeAnswer{200, R"([{"sessionId":"5","state":"transferring"}])"}};
    runVirtual(w.scheduler, w.bridge.startSendFiles("t", {SendItem::fromPath("/a")}, std::nullopt), 1s);
    w.scheduler.advance(5s);
    QCOMPARE(*w.cleanups, 0);
    // The session was still transferring at the last answer, so the clean-up can only come from
    // the daemon no longer answering.
    w.daemon.exit(0);
    w.scheduler.advance(3s);
    QCOMPARE(*w.cleanups, 1);
  }

  void extractionPollHasNoLimitOfItsOwn() {
    World w;
    w.daemon.routes["/fs/extract"] = {FakeAnswer{200, R"({"jobId":"ex-1"})"}};
    w.daemon.routes["/fs/extract/status"] = {FakeAnswer{200, R"({"jobId":"ex-1","state":"running"})"}};
    // Started by hand instead of with runVirtual, because the job must be looked at while it is
    // still running. The outcome is shared with the runner, which fills it in later.
    auto out = std::make_shared<Outcome<Json>>();
    auto runner = detail::captureOutcome(w.bridge.extractArchive("/d/a.zip", "pw"), out);
    w.scheduler.advance(3600s);
    QVERIFY(!out->ended);
    // One poll every 300 ms makes about 12000 in 3600 s; the lower bound leaves room for the time
    // each request takes.
    QVERIFY(w.net.requestsTo("/fs/extract/status").size() > 11000);
    w.daemon.routes["/fs/extract/status"] = {FakeAnswer{200, R"({"state":"done","outDir":"/d/a","count":7})"}};
    w.scheduler.advance(1s);
    QVERIFY(out->ended);
    QCOMPARE(dumpJsonText(*out->value), QStringLiteral(R"({"ok":true,"outDir":"/d/a","count":7})"));
    QCOMPARE(w.net.requestsTo("/fs/extract")[0].body, QByteArray(R"({"path":"/d/a.zip","password":"pw"})"));
  }
};

DROVEL_TEST_GUILESS_MAIN(BridgeLimitsTest)
#include "bridge_limits_test.moc"
