// The bridge over the real HTTP client against the scripted fake daemon:
// exact request bodies, error texts, the send watch's clean-up and the
// extraction poll.
#include <QElapsedTimer>
#include <QtTest>
#include <qcoro/qcorotask.h>

#include "testsupport/test_main.h"
#include "bridge/http_bridge.h"
#include "testsupport/await.h"
#include "testsupport/counting_preparer.h"
#include "testsupport/fake_daemon_process.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace std::chrono_literals;

namespace {

// Starts from SendItem::fromPath, so displayName is the path's base name and the other fields keep
// their defaults, and then overwrites the two optional texts. std::nullopt leaves a field absent,
// which is not the same as a present but blank text: requestBodies() passes blanks to see their
// keys left out of the request.
SendItem item(const QString& path, std::optional<QString> transferPath, std::optional<QString> assetId) {
  SendItem s = SendItem::fromPath(path);
  s.transferPath = std::move(transferPath);
  s.assetId = std::move(assetId);
  return s;
}

}  // namespace

// One fake daemon, one HTTP client and one bridge serve the whole class, and init() resets the
// fake and the clean-up count between tests. Tests that drive the send watch or change the port
// build a bridge of their own on the shared client. Members are destroyed in reverse order, so
// m_bridge goes before the client, the scheduler and the fake process that it refers to; keep it
// declared last.
class HttpBridgeTest : public QObject {
  Q_OBJECT
  std::unique_ptr<FakeDaemonProcess> m_fake;
  QtScheduler m_scheduler;
  QtHttpClient m_client;
  // Shared with the preparers made by countingPreparer(), so a test reads here how many prepared
  // sends have been cleaned up.
  std::shared_ptr<int> m_cleanups = std::make_shared<int>(0);
  std::unique_ptr<HttpBridge> m_bridge;

  // Hands the fake a control document: routes keyed by path, each with one answer or a list of
  // answers for successive requests. The empty object scripts no route, and tests that still
  // expect success then rely on the fake's default answers.
  void script(const QByteArray& json) { m_fake->setControl(parseJson(json)); }

  // Keeps the recorded order, so element 0 is the earliest match. The path must be equal, not just
  // a prefix: asking for "/fs/extract" does not bring in the "/fs/extract/status" polls, which
  // extractPolling() depends on.
  QList<Json> requestsTo(const std::string& path) {
    QList<Json> out;
    for (const Json& r : m_fake->requests()) {
      if (r["path"] == path) out.append(r);
    }
    return out;
  }

 private slots:
  // Qt Test runs this once, before the first test. The bridge gets a function for the port, not a
  // number, so m_fake->port() is asked at each request.
  void initTestCase() {
    m_fake = std::make_unique<FakeDaemonProcess>();
    QVERIFY(m_fake->start());
    auto counter = m_cleanups;
    m_bridge = std::make_unique<HttpBridge>(
        m_client, [this] { return m_fake->port(); }, m_scheduler, nullptr,
        countingPreparer(counter));
  }

  // Qt Test runs this before each test function and each data row, so routes, recorded requests
  // and clean-ups from one row do not count in the next.
  void init() {
    script("{}");
    m_fake->clearRequests();
    *m_cleanups = 0;
  }

  void requestBodies() {
    // `target` is the path with its query as sent, and an empty `body` means that the request must
    // carry none.
    struct Row {
      const char* name;
      // A function and not a task: QCoro tasks start running as soon as they are created, so a
      // stored task would have sent its request before the loop clears the record.
      std::function<QCoro::Task<void>()> call;
      const char* method;
      const char* target;
      const char* body;
    };
    HttpBridge& b = *m_bridge;
    // Padded and blank on purpose. The first row expects " x " to arrive as "x" and " c/c.mov " as
    // the relativePath "c/c.mov", while the blank transferPath and the blank assetId leave their
    // keys out.
    const QList<SendItem> items{item("/a/b.jpg", QString("  "), QString(" x ")),
                                item("/a/c.mov", QString(" c/c.mov "), QString("  "))};
    // Turns a task with a result into Task<void>, so that it fits Row::call. The task is moved in
    // by value and thus lives in this coroutine's frame until it ends; an exception from it still
    // reaches the caller.
    auto ignore = [](auto task) -> QCoro::Task<void> {
      co_await std::move(task);
    };
    const std::vector<Row> rows = {
        {"send, blank task id", [&] { return ignore(b.startSendFiles("10.0.0.2:53317", items, QString("  "))); },
         "POST", "/tasks/send-local",
         R"({"target":"10.0.0.2:53317","paths":["/a/b.jpg","/a/c.mov"],"items":[)"
         R"({"path":"/a/b.jpg","source":"file","intent":"file","assetId":"x","isOriginal":true,"isSubtype":false,"mediaExpanded":false},)"
         R"({"path":"/a/c.mov","relativePath":"c/c.mov","source":"file","intent":"file","isOriginal":true,"isSubtype":false,"mediaExpanded":false}]})"},
        {"send, task id", [&] { return ignore(b.startSendFiles("fe80::1:53317", {}, QString(" tsk-1-00abcd "))); },
         "POST", "/tasks/send-local", R"({"target":"[fe80::1]:53317","taskId":"tsk-1-00abcd","paths":[],"items":[]})"},
        {"text", [&] { return b.sendText("10.0.0.2:53317", QString::fromUtf8("hi ✓\n")); }, "POST", "/send-text",
         R"({"target":"10.0.0.2:53317","text":"hi ✓\n"})"},
        {"text to a stored IPv6 target", [&] { return b.sendText("fd00::2:53317", "x"); }, "POST", "/send-text",
         R"({"target":"[fd00::2]:53317","text":"x"})"},
        {"state", [&] { return b.updateSessionState("17", SessionState::Paused); }, "POST", "/tasks/state",
         R"({"sessionId":"17","state":"paused"})"},
        {"cleanup", [&] { return ignore(b.cleanupPeerTask("10.0.0.2:53317", "tsk-1-000001")); }, "POST",
         "/tasks/cleanup-peer", R"({"target":"10.0.0.2:53317","taskId":"tsk-1-000001"})"},
        {"cleanup, IPv6", [&] { return ignore(b.cleanupPeerTask("fd00::2:53317", "tsk-1-000001")); }, "POST",
         "/tasks/cleanup-peer", R"({"target":"[fd00::2]:53317","taskId":"tsk-1-000001"})"},
        {"accept", [&] { return ignore(b.acceptReceive("17", true)); }, "POST", "/receive/accept",
         R"({"sessionId":"17","trustDevice":true})"},
        {"decline", [&] { return b.declineReceive("17"); }, "POST", "/receive/decline", R"({"sessionId":"17"})"},
        {"trust", [&] { return b.trustDevice("id1", "Desk", "10.0.0.2", "linux", 53317); }, "POST", "/device/trust",
         R"({"deviceId":"id1","deviceName":"Desk","ip":"10.0.0.2","port":53317,"platform":"linux"})"},
        {"untrust", [&] { return b.untrustDevice("id1"); }, "POST", "/device/untrust", R"({"deviceId":"id1"})"},
        {"reset pin", [&] { return b.resetTrustedPeer("id1"); }, "POST", "/trust/reset-peer", R"({"deviceId":"id1"})"},
        {"name", [&] { return b.setDeviceName(" Desk "); }, "POST", "/config/device-name", R"({"deviceName":" Desk "})"},
        {"integrity", [&] { return b.setIntegrityCheck(true); }, "POST", "/config/integrity-check", R"({"enabled":true})"},
        {"confirm", [&] { return b.setReceiveConfirm(false); }, "POST", "/config/receive-confirm", R"({"enabled":false})"},
        {"open", [&] { return b.openPath("/d/a b.txt"); }, "POST", "/fs/open", R"({"path":"/d/a b.txt"})"},
        {"reveal", [&] { return b.revealPath("/d/x"); }, "POST", "/fs/reveal", R"({"path":"/d/x"})"},
        {"list", [&] { return ignore(b.listArchive("/d/a.zip", "")); }, "POST", "/fs/archive/list", R"({"path":"/d/a.zip"})"},
        {"list with password", [&] { return ignore(b.listArchive("/d/a.zip", "pw")); }, "POST", "/fs/archive/list",
         R"({"path":"/d/a.zip","password":"pw"})"},
        {"extract entry", [&] { return ignore(b.extractArchiveEntry("/d/a.zip", "x/y.txt", "/t/y.txt", "/t", "pw")); },
         "POST", "/fs/archive/extract-entry",
         R"({"path":"/d/a.zip","entryName":"x/y.txt","destPath":"/t/y.txt","destRoot":"/t","password":"pw"})"},
        {"status", [&] { return ignore(b.getExtractStatus("ex-1")); }, "POST", "/fs/extract/status", R"({"jobId":"ex-1"})"},
        {"cancel", [&] { return b.cancelExtract("ex-1"); }, "POST", "/fs/extract/cancel", R"({"jobId":"ex-1"})"},
        {"refresh", [&] { return b.refreshDiscovery(); }, "POST", "/refresh", ""},
        {"resolve", [&] { return ignore(b.connectByCode("ab+c d")); }, "GET", "/resolve-code?code=ab%2Bc%20d", ""},
        {"sessions", [&] { return ignore(b.getSessions()); }, "GET", "/sessions", ""},
        {"health", [&] { return ignore(b.pingHealth()); }, "GET", "/healthz", ""},
    };
    for (const Row& row : rows) {
      // Cleared for each row, so that reqs.first() below is not the request of an earlier row.
      m_fake->clearRequests();
      QCOMPARE(outcome(row.call()), QStringLiteral("OK"));
      const QList<Json> reqs = m_fake->requests();
      // On failure this names the row and leaves the test function before first() is called on an
      // empty list.
      QVERIFY2(!reqs.isEmpty(), row.name);
      const Json& r = reqs.first();
      QCOMPARE(QString::fromStdString(r["method"]), QString::fromLatin1(row.method));
      QCOMPARE(QString::fromStdString(r["target"]), QString::fromLatin1(row.target));
      QCOMPARE(QString::fromStdString(r["body"]), QString::fromUtf8(row.body));
      // Only a POST with a body is labelled as JSON; "/refresh" is a POST without one and must
      // have no Content-Type. The std::string makes the comparison one of characters, where two
      // const char pointers would be compared by address.
      const bool json = row.method == std::string("POST") && row.body[0] != 0;
      QCOMPARE(r["headers"].contains("Content-Type"), json);
      if (json) QCOMPARE(r["headers"]["Content-Type"], Json("application/json"));
      // Browsers add Origin to their cross-origin requests; a request from the bridge must not
      // carry one.
      QVERIFY2(!r["headers"].contains("Origin"), row.name);
    }
  }

  // Each row scripts the fake, names the operation that errorTexts() runs and gives the expected
  // text: "OK" with the result, or the exception's what().
  void errorTexts_data() {
    QTest::addColumn<QByteArray>("control");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("expected");  // a trailing "*" compares a prefix
    // An HTTP error puts method, path and status on the first line and the daemon's answer below
    // it. The fake ends a "body" answer with a newline, hence the final \n here, but sends "raw"
    // as given, so "boom" further down has none.
    QTest::newRow("decline 404") << QByteArray(R"({"routes":{"/receive/decline":{"status":404,"body":{"error":"no pending request"}}}})")
                                 << "decline" << "BridgeException: POST /receive/decline failed: 404\n{\"error\":\"no pending request\"}\n";
    QTest::newRow("resolve self") << QByteArray(R"({"routes":{"/resolve-code":{"status":400,"body":{"error":"cannot connect to self"}}}})")
                                  << "resolve" << "BridgeException: GET /resolve-code failed: 400\n{\"error\":\"cannot connect to self\"}\n";
    // A POST wraps a parse failure in a BridgeException that names the request. A GET lets the
    // parser's own error through, as "get not json" shows.
    QTest::newRow("post not json") << QByteArray(R"({"routes":{"/send-text":{"raw":"fine"}}})")
                                   << "text" << "BridgeException: POST /send-text failed\n[json.exception.parse_error.101]*";
    // Only the bridge's own first line is compared; the rest of the text is left to the network
    // layer.
    QTest::newRow("post cut") << QByteArray(R"({"routes":{"/tasks/state":{"body":{"ok":true,"pad":"aaaaaaaaaaaaaaaaaaaaaaaa"},"cut":true}}})")
                              << "state" << "BridgeException: POST /tasks/state failed\n*";
    QTest::newRow("get not json") << QByteArray(R"({"routes":{"/sessions":{"raw":"<html>"}}})")
                                  << "sessions" << "[json.exception.parse_error.101]*";
    QTest::newRow("get 500") << QByteArray(R"({"routes":{"/sessions":{"status":500,"raw":"boom"}}})")
                             << "sessions" << "BridgeException: GET /sessions failed: 500\nboom";
    // An answer that is no list counts as no sessions, whereas a list holding something other than
    // an object is an error, as "session not an object" expects.
    QTest::newRow("sessions not a list") << QByteArray(R"({"routes":{"/sessions":{"body":{"a":1}}}})") << "sessions" << "OK 0";
    // The second session has no state. Session::fromJson accepts that, so both are counted.
    QTest::newRow("sessions list") << QByteArray(R"({"routes":{"/sessions":{"body":[{"sessionId":"1","state":"paused"},{"sessionId":"2"}]}}})")
                                   << "sessions" << "OK 2";
    QTest::newRow("session not an object") << QByteArray(R"({"routes":{"/sessions":{"body":[5]}}})")
                                           << "sessions" << "Session: expected a JSON object*";
    QTest::newRow("healthz list") << QByteArray(R"({"routes":{"/healthz":{"body":[1]}}})")
                                  << "health" << "BridgeException: unexpected healthz payload\n[1]";
    // The text "12" spells a number but is not a JSON number, so Reader::truncated() refuses it.
    QTest::newRow("healthz mistyped") << QByteArray(R"({"routes":{"/healthz":{"body":{"uptimeSecs":"12"}}}})")
                                      << "health" << "DaemonHealth.uptimeSecs: expected a number*";
    // A blank job id is treated like a missing one, since it could not be used to ask for the
    // job's status.
    QTest::newRow("no job id") << QByteArray(R"({"routes":{"/fs/extract":{"body":{"jobId":"  "}}}})")
                               << "extract" << "BridgeException: start extract failed\nno jobId in response";
    QTest::newRow("job id trimmed") << QByteArray(R"({"routes":{"/fs/extract":{"body":{"jobId":" ex-9 "}}}})") << "extract" << "OK ex-9";
    QTest::newRow("refresh 500") << QByteArray(R"({"routes":{"/refresh":{"status":500,"raw":"busy"}}})")
                                 << "refresh" << "BridgeException: POST /refresh failed: 500\nbusy";
    QTest::newRow("archive list not an object") << QByteArray(R"({"routes":{"/fs/archive/list":{"body":[1]}}})")
                                                << "list" << "/fs/archive/list: expected a JSON object*";
    // Answers over a megabyte are parsed on a worker, with the same outcomes.
    QTest::newRow("large answer parsed") << QByteArray(R"({"routes":{"/fs/archive/list":{"size":1500000}}})")
                                         << "list" << "/fs/archive/list: expected a JSON object*";
    // 1,500,000 characters exceed kParseOnWorkerBytes (1 << 20 = 1,048,576). The parse error
    // therefore arises on the worker and must still reach the awaiting caller, worded as for a
    // small answer.
    QTest::newRow("large answer not json")
        << QByteArray(R"({"routes":{"/fs/archive/list":{"raw":")" + QByteArray(1500000, 'x') + R"("}}})")
        << "list" << "BridgeException: POST /fs/archive/list failed\n[json.exception.parse_error.101]*";
    // An "error" key in a successful answer is not thrown; the caller gets the object and has to
    // look for the key.
    QTest::newRow("archive password_required") << QByteArray(R"({"routes":{"/fs/archive/list":{"body":{"error":"password_required"}}}})")
                                               << "list" << "OK {\"error\":\"password_required\"}";
    // Candidates that are not text are converted, not refused: the number 5 becomes "5". An absent
    // list gives no candidates, but a value that is no list is an error, as the two rows below
    // expect.
    QTest::newRow("candidates") << QByteArray(R"({"routes":{"/resolve-code":{"body":{"ok":true,"candidates":["10.0.0.2:53317",5]}}}})")
                                << "resolve" << "OK 10.0.0.2:53317,5";
    QTest::newRow("no candidates") << QByteArray(R"({"routes":{"/resolve-code":{"body":{"ok":true}}}})") << "resolve" << "OK ";
    QTest::newRow("candidates text") << QByteArray(R"({"routes":{"/resolve-code":{"body":{"candidates":"x"}}}})")
                                     << "resolve" << "/resolve-code: candidates is not a list";
    // Where declineReceive() throws for the same 404, acceptReceive() reports false.
    QTest::newRow("accept 404") << QByteArray(R"({"routes":{"/receive/accept":{"status":404,"body":{"error":"no pending request"}}}})")
                                << "accept" << "OK false";
    QTest::newRow("accept 200") << QByteArray("{}") << "accept" << "OK true";
    QTest::newRow("accept 200 not json") << QByteArray(R"({"routes":{"/receive/accept":{"raw":""}}})") << "accept" << "OK true";
    // Unlike acceptReceive(), this call reads the answer: "ok":false means failure even with a
    // successful status.
    QTest::newRow("cleanup ok false") << QByteArray(R"({"routes":{"/tasks/cleanup-peer":{"body":{"ok":false,"error":"dial"}}}})")
                                      << "cleanup" << "OK false";
    QTest::newRow("cleanup ok") << QByteArray("{}") << "cleanup" << "OK true";
    QTest::newRow("cleanup 500") << QByteArray(R"({"routes":{"/tasks/cleanup-peer":{"status":500,"raw":"x"}}})") << "cleanup" << "OK false";
    // A failed cancel is not reported; noDaemon() expects the same when the connection is refused.
    QTest::newRow("cancel 404 swallowed") << QByteArray(R"({"routes":{"/fs/extract/cancel":{"status":404,"body":{"error":"job not found"}}}})")
                                          << "cancel" << "OK";
  }

  // Folds result and exception into the one text `got`, so that a single column can state either
  // outcome. An operation missing from the chain leaves `got` empty, which matches no row.
  void errorTexts() {
    QFETCH(QByteArray, control);
    QFETCH(QString, op);
    QFETCH(QString, expected);
    script(control);
    HttpBridge& b = *m_bridge;
    QString got;
    try {
      if (op == "decline") {
        await(b.declineReceive("17"));
        got = "OK";
      } else if (op == "resolve") {
        got = "OK " + await(b.connectByCode("ABC234")).join(u',');
      } else if (op == "text") {
        await(b.sendText("t", "x"));
        got = "OK";
      } else if (op == "state") {
        await(b.updateSessionState("1", SessionState::Paused));
        got = "OK";
      } else if (op == "sessions") {
        got = "OK " + QString::number(await(b.getSessions()).size());
      } else if (op == "health") {
        await(b.pingHealth());
        got = "OK";
      } else if (op == "extract") {
        got = "OK " + await(b.startExtract("/d/a.zip", ""));
      } else if (op == "refresh") {
        await(b.refreshDiscovery());
        got = "OK";
      } else if (op == "list") {
        got = "OK " + dumpJsonText(await(b.listArchive("/d/a.zip", "")));
      } else if (op == "accept") {
        got = await(b.acceptReceive("17", false)) ? "OK true" : "OK false";
      } else if (op == "cleanup") {
        got = await(b.cleanupPeerTask("t", "tsk")) ? "OK true" : "OK false";
      } else if (op == "cancel") {
        await(b.cancelExtract("ex-1"));
        got = "OK";
      }
    } catch (const std::exception& e) {
      // Catching std::exception covers the bridge's errors, the JsonTypeError of the models and
      // the JSON library's own errors alike.
      got = QString::fromUtf8(e.what());
    }
    // The asterisk is cut off and the rest must be a prefix, for texts whose end is worded by a
    // library or repeats the offending value.
    if (expected.endsWith(u'*')) {
      QVERIFY2(got.startsWith(expected.chopped(1)), qPrintable(got));
    } else {
      QCOMPARE(got, expected);
    }
  }

  // One refused connection shows up in several ways: a GET passes the network's text on, a POST
  // puts its request in front, refreshDiscovery() names the address, the two yes-or-no calls
  // answer false, and cancelExtract() ends normally.
  void noDaemon() {
    const int port = freeLoopbackPort();
    HttpBridge b(m_client, [port] { return port; }, m_scheduler);
    QCOMPARE(outcome(b.getSessions()), QStringLiteral("Connection refused"));
    QCOMPARE(outcome(b.sendText("t", "x")), QStringLiteral("BridgeException: POST /send-text failed\nConnection refused"));
    QCOMPARE(outcome(b.refreshDiscovery()),
             QStringLiteral("BridgeException: core daemon not reachable at http://127.0.0.1:%1\nConnection refused").arg(port));
    QCOMPARE(await(b.acceptReceive("1", false)), false);
    QCOMPARE(await(b.cleanupPeerTask("t", "x")), false);
    QCOMPARE(outcome(b.cancelExtract("x")), QStringLiteral("OK"));
  }

  // The port is read at every request, so the bridge follows the daemon.
  void followsThePort() {
    // Captured by reference, so the assignment below moves the same bridge to the fake's port.
    int port = freeLoopbackPort();
    HttpBridge b(m_client, [&port] { return port; }, m_scheduler);
    QCOMPARE(outcome(b.pingHealth()), QStringLiteral("Connection refused"));
    port = m_fake->port();
    QCOMPARE(outcome(b.pingHealth()), QStringLiteral("OK"));
  }

  // The send watch in virtual time (its requests are real): each look at
  // the sessions comes when the test moves the clock, however slow the
  // machine.
  void sendWatchWithoutSessionId() {
    // Declared before the bridge, which keeps a reference to it, and so destroyed after it.
    VirtualScheduler clock;
    HttpBridge b(m_client, [this] { return m_fake->port(); }, clock, nullptr, countingPreparer(m_cleanups));
    // The fake's default answer brings no session id, so the session is made up from the request:
    // the whole target, port included, stands in remoteIp and remotePort stays 0.
    const Session s = await(b.startSendFiles("10.0.0.2:53317", {SendItem::fromPath("/a")}, std::nullopt));
    QCOMPARE(s.sessionId, QString());
    QCOMPARE(s.state, SessionState::Connecting);
    QCOMPARE(s.remoteIp, QStringLiteral("10.0.0.2:53317"));
    QCOMPARE(s.remotePort, qint64(0));
    // The send has returned but nothing is cleaned up yet: the daemon was given paths, not
    // contents, and may still be reading the files.
    QCOMPARE(*m_cleanups, 0);
    // The watch must have set its timer before the clock moves, or the advance would find nothing
    // to fire.
    QTRY_VERIFY(clock.pendingTimers() > 0);
    clock.advance(HttpBridge::kSendWatchInterval);
    QTRY_COMPARE(*m_cleanups, 1);
    QCOMPARE(requestsTo("/sessions").size(), qsizetype(1));
  }

  void sendWatchUntilTheSessionEnds() {
    // The two "/sessions" answers are given out one per look: session 77 is still transferring at
    // the first and completed at the second.
    script(R"({"routes":{"/tasks/send-local":{"body":{"ok":true,"sessionId":"77"}},
               "/sessions":[{"body":[{"sessionId":"77","state":"transferring"}]},
                            {"body":[{"sessionId":"76","state":"completed"},{"sessionId":"77","state":"completed"}]}]}})");
    VirtualScheduler clock;
    HttpBridge b(m_client, [this] { return m_fake->port(); }, clock, nullptr, countingPreparer(m_cleanups));
    const Session s = await(b.startSendFiles("10.0.0.2:53317", {SendItem::fromPath("/a")}, std::nullopt));
    QCOMPARE(s.sessionId, QStringLiteral("77"));
    QTRY_VERIFY(clock.pendingTimers() > 0);
    clock.advance(HttpBridge::kSendWatchInterval);
    // Still transferring: the watch sleeps again and cleans nothing up.
    QTRY_VERIFY(requestsTo("/sessions").size() == 1 && clock.pendingTimers() > 0);
    QCOMPARE(*m_cleanups, 0);
    clock.advance(HttpBridge::kSendWatchInterval);
    QTRY_COMPARE(*m_cleanups, 1);
    QCOMPARE(requestsTo("/sessions").size(), qsizetype(2));
  }

  // When the daemon refuses the send, the prepared files must be cleaned up before the caller sees
  // the exception, and no watch may start.
  void failedSendCleansUpFirst() {
    script(R"({"routes":{"/tasks/send-local":{"status":500,"body":{"error":"disk"}}}})");
    VirtualScheduler clock;
    HttpBridge b(m_client, [this] { return m_fake->port(); }, clock, nullptr, countingPreparer(m_cleanups));
    // Starts at -1, so a send that does not throw fails the comparison with 1.
    int cleanupsWhenCaught = -1;
    try {
      await(b.startSendFiles("10.0.0.2:53317", {SendItem::fromPath("/a")}, std::nullopt));
    } catch (const BridgeException& e) {
      // Read inside the handler, because a later reading could not tell whether the clean-up came
      // before the exception.
      cleanupsWhenCaught = *m_cleanups;
      // message() holds the first line only; the daemon's answer is part of what().
      QCOMPARE(e.message(), QStringLiteral("POST /tasks/send-local failed: 500"));
    }
    QCOMPARE(cleanupsWhenCaught, 1);
    QCOMPARE(clock.pendingTimers(), size_t(0));  // no watch waits to look at the sessions
    // Ten intervals are 20 s of virtual time, enough for a stray watch to ask for the sessions or
    // to clean up a second time.
    clock.advance(10 * HttpBridge::kSendWatchInterval);
    QCOMPARE(requestsTo("/sessions").size(), qsizetype(0));
    QCOMPARE(*m_cleanups, 1);
  }

  // `statuses` is the list of answers to successive polls and `polls` the exact number of status
  // requests expected.
  void extractPolling_data() {
    QTest::addColumn<QByteArray>("statuses");
    QTest::addColumn<QString>("result");
    QTest::addColumn<int>("polls");
    // The result takes outDir and count from the last status, so count is 3 and not the sum of 1,
    // 2 and 3; currentFile is not passed on.
    QTest::newRow("done") << QByteArray(R"([{"body":{"jobId":"ex-1","state":"running","count":1}},{"body":{"jobId":"ex-1","state":"running","count":2}},
                                          {"body":{"jobId":"ex-1","state":"done","count":3,"currentFile":"c","outDir":"/d/a"}}])")
                          << R"({"ok":true,"outDir":"/d/a","count":3})" << 3;
    QTest::newRow("error without text") << QByteArray(R"([{"body":{"state":"error"}}])") << R"({"error":"unknown error"})" << 1;
    QTest::newRow("error") << QByteArray(R"([{"body":{"state":"error","error":"bad crc"}}])") << R"({"error":"bad crc"})" << 1;
    // Every end other than "done" comes back as an object with an "error" key and not as an
    // exception.
    QTest::newRow("cancelled") << QByteArray(R"([{"body":{"state":"cancelled"}}])") << R"({"error":"cancelled"})" << 1;
    QTest::newRow("password") << QByteArray(R"([{"body":{"state":"password_required"}}])") << R"({"error":"password_required"})" << 1;
    // A status without a state ends nothing, so the bridge asks again. A "done" without outDir and
    // count still yields both keys, as null.
    QTest::newRow("no state keeps polling") << QByteArray(R"([{"body":{}},{"body":{"state":"done"}}])")
                                            << R"({"ok":true,"outDir":null,"count":null})" << 2;
  }

  void extractPolling() {
    QFETCH(QByteArray, statuses);
    QFETCH(QString, result);
    QFETCH(int, polls);
    script(R"({"routes":{"/fs/extract":{"body":{"jobId":"ex-1"}},"/fs/extract/status":)" + statuses + "}}");
    // Uses the class's bridge on the Qt scheduler, so the waits of kExtractPollInterval (300 ms)
    // between polls pass in real time.
    const Json out = await(m_bridge->extractArchive("/d/a.zip"));
    QCOMPARE(dumpJsonText(out), result);
    const auto reqs = requestsTo("/fs/extract/status");
    QCOMPARE(reqs.size(), qsizetype(polls));
    QCOMPARE(QString::fromStdString(reqs[0]["body"]), QStringLiteral(R"({"jobId":"ex-1"})"));
    // Called without a password, so the start request must have no "password" key.
    QCOMPARE(QString::fromStdString(requestsTo("/fs/extract")[0]["body"]), QStringLiteral(R"({"path":"/d/a.zip"})"));
  }
};

DROVEL_TEST_GUILESS_MAIN(HttpBridgeTest)
#include "http_bridge_test.moc"
