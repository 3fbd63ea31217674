// The diagnostics page's view-model behind the real bridge, with
// tests/app/fake_daemon.py as the daemon: the report, the error view for a
// 500 and for silence, Retry, and a refresh that keeps the old report on
// screen until the new one arrives.
#include <QtTest>

#include "bridge/http_bridge.h"
#include "pages/diagnostics/diagnostics_model.h"
#include "testsupport/await.h"
#include "testsupport/fake_daemon_process.h"
#include "testsupport/test_main.h"
#include "utils/http_client.h"
#include "utils/scheduler.h"

using namespace drovel::app;
using namespace drovel::app::testing;

namespace {

// A report that scores 100, or 85 when cgnat is set, since isCgnat costs 15 points. The JSON Patch
// "add" needs its parent object, so "network" has to stay in the base text; the empty patch "[]"
// leaves the report as it is.
Json report(bool cgnat) {
  return Json::parse(R"({
    "strategies": {"broadcastIPv4": {"bound": true}, "multicastIPv4": {"bound": true}},
    "network": {"currentIp": "192.168.1.5"},
    "service": {"debugApi": {"state": "ok"}, "discoveryLanAccess": {"state": "ok"},
                "transferLanAccess": {"state": "ok"}, "transferPortStatus": {"state": "ok"}},
    "deviceDiscovery": {"selfTest": {"state": "ok"}}})")
      .patch(Json::parse(cgnat ? R"([{"op": "add", "path": "/network/isCgnat", "value": true}])" : "[]"));
}

}  // namespace

class DiagnosticsModelTest : public QObject {
  Q_OBJECT

  std::unique_ptr<FakeDaemonProcess> m_fake;
  // Doubles as the bridge's scheduler and as the model's Clock. It and m_http stand before
  // m_bridge, so they are destroyed after it.
  QtScheduler m_scheduler;
  QtHttpClient m_http;
  std::unique_ptr<HttpBridge> m_bridge;

  void answer(const Json& a) { m_fake->setControl(Json{{"routes", Json{{"/discovery/diagnostics", a}}}}); }
  std::unique_ptr<DiagnosticsModel> model() {
    return std::make_unique<DiagnosticsModel>(DiagnosticsModel::Deps{*m_bridge, m_scheduler});
  }
  // Counts the diagnostics requests recorded since init() cleared the list; each comparison adds 0
  // or 1.
  int asked() {
    int n = 0;
    for (const Json& r : m_fake->requests()) n += r["path"] == "/discovery/diagnostics";
    return n;
  }

 private slots:
  // Runs once before the first test, so all tests share one daemon process and one bridge. The
  // port is copied into the lambda, which therefore stays valid after this method returns.
  void initTestCase() {
    m_fake = std::make_unique<FakeDaemonProcess>();
    QVERIFY(m_fake->start());
    const int port = m_fake->port();
    m_bridge = std::make_unique<HttpBridge>(m_http, [port] { return port; }, m_scheduler);
  }
  // Runs before every test and every data row, which lets asked() be compared with exact counts.
  void init() { m_fake->clearRequests(); }

  void reportRenders() {
    answer(Json{{"body", report(false)}});
    auto m = model();
    // Nothing has been asked yet: a new model starts in its loading state with no report, and that
    // is the spinner.
    QCOMPARE(m->content(), DiagnosticsModel::Content::Spinner);
    await(m->load());
    QCOMPARE(m->content(), DiagnosticsModel::Content::Report);
    QCOMPARE(m->headlineTitle(), QStringLiteral("Network OK"));
    QCOMPARE(m->score(), 100);
    QCOMPARE(m->infoRows().first().toMap().value("value").toString(), QStringLiteral("192.168.1.5"));
    QCOMPARE(asked(), 1);
  }

  void errorView_data() {
    QTest::addColumn<QString>("answer");
    QTest::newRow("500") << R"({"status": 500, "body": {"error": "boom"}})";
    QTest::newRow("silence") << R"({"silent": true})";
    // Valid JSON whose "network" is an array instead of an object; it has to end in the error view
    // just like a failed request.
    QTest::newRow("not a report") << R"({"body": {"network": []}})";
  }
  void errorView() {
    QFETCH(QString, answer);
    // QFETCH declares a local variable named answer that hides the method, hence the this->.
    this->answer(parseJson(answer.toUtf8()));
    auto m = model();
    await(m->load());
    QCOMPARE(m->content(), DiagnosticsModel::Content::Error);
    QVERIFY(!m->refreshing());

    // Retry asks again and shows the report.
    this->answer(Json{{"body", report(true)}});
    await(m->refreshNow());
    QCOMPARE(m->content(), DiagnosticsModel::Content::Report);
    // 100 - 15 for CGNAT, so the score comes from the answer set for the retry.
    QCOMPARE(m->score(), 85);
    QVERIFY(!m->refreshing());
  }

  void refreshKeepsTheOldReport() {
    answer(Json{{"body", report(false)}});
    auto m = model();
    await(m->load());
    // The delay holds the answer back long enough to look at the model while the refresh is still
    // running.
    answer(Json{{"body", report(true)}, {"delay", 1.5}});
    QSignalSpy changed(m.get(), &DiagnosticsModel::changed);
    auto refreshing = m->refreshNow();
    QVERIFY(m->refreshing());
    QCOMPARE(m->content(), DiagnosticsModel::Content::Report);
    QCOMPARE(m->score(), 100);  // the old one, until the new one arrives
    auto second = m->refreshNow();  // nothing while one runs
    // Both tasks are awaited, the ignored one too, so nothing is still running when the model is
    // destroyed.
    await(std::move(refreshing));
    await(std::move(second));
    QCOMPARE(m->score(), 85);
    QVERIFY(!m->refreshing());
    // One request from load() and one from the first refresh; the second refresh added none.
    QCOMPARE(asked(), 2);
  }

  void failedRefreshShowsTheErrorOverAReport() {
    answer(Json{{"body", report(false)}});
    auto m = model();
    await(m->load());
    answer(Json{{"status", 500}});
    await(m->refreshNow());
    // The model got a good report before, yet the failed request decides what shows.
    QCOMPARE(m->content(), DiagnosticsModel::Content::Error);
  }

  void closedPageDropsTheAnswer() {
    answer(Json{{"body", report(false)}, {"delay", 0.5}});
    auto m = model();
    // The task is kept in a local, so it can still be awaited after the model is destroyed.
    auto loading = m->load();
    m.reset();  // the page closed
    // The answer arrives after the model is gone and changes nothing.
    await(std::move(loading));
    // The request had already gone out before the page closed, and closing it caused no second
    // one.
    QCOMPARE(asked(), 1);
  }
};

DROVEL_TEST_MAIN(DiagnosticsModelTest)
#include "diagnostics_model_test.moc"
