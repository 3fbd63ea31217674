// The real HTTP client against the scripted fake daemon on loopback: no
// proxy, no redirects, no Origin, the deadline, the size cap, cut answers.
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QtTest>
#include <qcoro/qcorotask.h>

#include "testsupport/test_main.h"
#include "testsupport/await.h"
#include "testsupport/fake_daemon_process.h"
#include "utils/http_client.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace std::chrono_literals;

// All tests share one fake daemon process. A test scripts the daemon's routes, sends through a
// fresh client, then checks the response and, where it matters, the requests the daemon recorded.
class HttpClientTest : public QObject {
  Q_OBJECT
  std::unique_ptr<FakeDaemonProcess> m_fake;

  // Blocks until the exchange is over. The content type is set only along with a body, so the GET
  // tests send none.
  HttpResponse run(QtHttpClient& c, QByteArray method, const QString& path, std::chrono::milliseconds timeout = 30s,
                   QList<std::pair<QString, QString>> query = {}, QByteArray body = {}) {
    HttpRequest r;
    r.method = method;
    r.url = loopbackUrl(m_fake->port(), path, query);
    r.timeout = timeout;
    r.body = body;
    if (!body.isEmpty()) r.contentType = "application/json";
    return await(c.send(r));
  }

  // Replaces the whole script, so a second call in one test drops the routes of the first.
  void script(const char* json) { m_fake->setControl(parseJson(json)); }

 private slots:
  // Runs once, before the tests. The application proxy stays set for the whole process, so each
  // exchange that succeeds below also shows that the proxy was bypassed.
  void initTestCase() {
    // A proxy that goes nowhere: the client must never use it.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", 9));
    m_fake = std::make_unique<FakeDaemonProcess>();
    QVERIFY(m_fake->start());
  }

  // QtTest calls this before every test and data row. Without it, requests recorded earlier would
  // upset the checks that expect exactly one.
  void init() {
    m_fake->setControl(Json::object());
    m_fake->clearRequests();
  }

  void plainExchange() {
    QtHttpClient c;
    // 201 rather than 200 shows that the daemon's status is passed on as it came.
    script(R"({"routes":{"POST /echo":{"status":201,"raw":"made"}}})");
    const HttpResponse r = run(c, "POST", "/echo", 30s, {}, R"({"a":1})");
    QVERIFY2(r.answered, qPrintable(r.error));
    QCOMPARE(r.status, 201);
    QCOMPARE(r.body, QByteArray("made"));
    const auto reqs = m_fake->requests();
    QCOMPARE(reqs.size(), qsizetype(1));
    const Json& h = reqs[0]["headers"];
    // Sent straight to the server (origin-form target), without Origin.
    QCOMPARE(reqs[0]["target"].get<std::string>(), std::string("/echo"));
    QVERIFY(!h.contains("Origin"));
    QCOMPARE(h["Content-Type"].get<std::string>(), std::string("application/json"));
    QCOMPARE(h["Host"].get<std::string>(), "127.0.0.1:" + std::to_string(m_fake->port()));
    QCOMPARE(reqs[0]["body"].get<std::string>(), std::string(R"({"a":1})"));
  }

  void errorStatusIsAnAnswer() {
    QtHttpClient c;
    script(R"({"routes":{"/gone":{"status":404,"body":{"error":"no pending request"}}}})");
    const HttpResponse r = run(c, "GET", "/gone");
    QVERIFY(r.answered);
    QCOMPARE(r.status, 404);
    // The line break at the end comes from the daemon, which adds it to a scripted "body"; the
    // "raw" text in plainExchange comes back without one.
    QCOMPARE(r.body, QByteArray("{\"error\":\"no pending request\"}\n"));
  }

  void redirectsAreNotFollowed() {
    QtHttpClient c;
    script(R"({"routes":{"/from":{"redirect":"/to"}}})");
    const HttpResponse r = run(c, "GET", "/from");
    QVERIFY(r.answered);
    QCOMPARE(r.status, 302);
    // The 302 alone could not rule out a further request, so the daemon's record is searched for
    // the target as well.
    for (const Json& req : m_fake->requests()) QVERIFY(req["path"] != "/to");
  }

  void queryIsFullyEncoded() {
    QtHttpClient c;
    run(c, "GET", "/resolve-code", 30s, {{"code", "a+b c&d=é"}});
    const auto reqs = m_fake->requests();
    QCOMPARE(reqs.size(), qsizetype(1));
    // "+" is %2B, the blank %20, "&" %26, "=" %3D, and "é" its two UTF-8 bytes %C3%A9. A bare "&"
    // would have split the value into two parameters.
    QCOMPARE(reqs[0]["query"].get<std::string>(), std::string("code=a%2Bb%20c%26d%3D%C3%A9"));
  }

  void deadlineAbortsASilentServer() {
    QtHttpClient c;
    script(R"({"routes":{"/slow":{"silent":true}}})");
    QElapsedTimer t;
    t.start();
    const HttpResponse r = run(c, "GET", "/slow", 300ms);
    QVERIFY(!r.answered);
    // The exact text shows that the client's own reason wins over the one Qt gives an aborted
    // reply.
    QCOMPARE(r.error, QStringLiteral("request timed out after 300 ms"));
    QVERIFY(t.elapsed() < 30000);  // ended by the deadline, not left waiting
  }

  void deadlineCoversATrickle() {
    // Headers at once, then nothing: an idle limit alone would not end it
    // before the body's delay; the deadline does.
    QtHttpClient c;
    script(R"({"routes":{"/late":{"delay":20}}})");
    const HttpResponse r = run(c, "GET", "/late", 500ms);
    // The headers had already brought a status, so this also shows that the deadline outranks it.
    QVERIFY(!r.answered);
  }

  void cappedAnswers_data() {
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("answered");
    // The rows come in pairs, at the limit and one byte over, since the client has to read that
    // extra byte to notice the excess. The second pair repeats this at the default limit, where
    // the body arrives in many pieces.
    QTest::newRow("small cap, at cap") << qint64(100000) << qint64(100000) << true;
    QTest::newRow("small cap, one over") << qint64(100000) << qint64(100001) << false;
    QTest::newRow("64 MiB exactly") << QtHttpClient::kMaxAnswerBytes << QtHttpClient::kMaxAnswerBytes << true;
    QTest::newRow("64 MiB and one") << QtHttpClient::kMaxAnswerBytes << QtHttpClient::kMaxAnswerBytes + 1 << false;
  }

  void cappedAnswers() {
    QFETCH(qint64, cap);
    QFETCH(qint64, size);
    QFETCH(bool, answered);
    QtHttpClient c(nullptr, cap);
    m_fake->setControl(parseJson(QStringLiteral(R"({"routes":{"/big":{"size":%1}}})").arg(size).toUtf8()));
    // More time than usual, so that the size and not the deadline decides the 64 MiB rows.
    const HttpResponse r = run(c, "GET", "/big", 60s);
    QCOMPARE(r.answered, answered);
    if (answered) {
      QCOMPARE(qint64(r.body.size()), size);
    } else {
      QCOMPARE(r.error, QStringLiteral("answer larger than %1 bytes").arg(cap));
      // What was read before the cut is dropped, so a caller cannot mistake it for a short answer.
      QVERIFY(r.body.isEmpty());
    }
  }

  void cutAnswerIsNoAnswer() {
    QtHttpClient c;
    script(R"({"routes":{"/cut":{"body":{"sessions":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"]},"cut":true}}})");
    // The connection ends before the promised body is complete. Such a reply can carry a valid
    // status, and only its transport error makes it a failure. The error text is Qt's own, so it
    // is just checked for being there.
    const HttpResponse r = run(c, "GET", "/cut");
    QVERIFY(!r.answered);
    QVERIFY(!r.error.isEmpty());
  }

  void refusedIsNoAnswer() {
    QtHttpClient c;
    HttpRequest r;
    r.url = loopbackUrl(freeLoopbackPort(), "/healthz");
    r.timeout = 5s;
    const HttpResponse res = await(c.send(r));
    QVERIFY(!res.answered);
    // Reached through errorString(), so an installed Qt translation would change this text.
    QCOMPARE(res.error, QStringLiteral("Connection refused"));
  }
};

DROVEL_TEST_GUILESS_MAIN(HttpClientTest)
#include "http_client_test.moc"
