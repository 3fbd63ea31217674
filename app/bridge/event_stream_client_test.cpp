// EventStreamClient alone, in virtual time, against tests/app/fake_daemon.py:
// the reconnect delays and the pending poll while no daemon answers,
// silence, a cut stream and an overlong line, a head that never comes, an
// error answer, a backlog handled in order, bad lines dropped alone, and
// the single-flight resynchronisation. What it hands on is recorded from
// its signals.
#include <QtTest>

#include "testsupport/test_main.h"
#include "bridge/event_stream_client.h"
#include "testsupport/fake_daemon_process.h"
#include "testsupport/live_fixtures.h"
#include "testsupport/stream_lines.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace drovel::app::fixtures;
using namespace std::chrono_literals;

namespace {

// Everything the client handed on, in order.
struct Heard {
  QList<StateSnapshot> snapshots;
  QList<TransferProgress> events;
  QList<QList<PendingReceive>> pending;

  // The own device's id of every snapshot ("-" for none).
  QStringList selves() const {
    QStringList out;
    for (const StateSnapshot& s : snapshots) out << (s.self ? s.self->deviceId : QStringLiteral("-"));
    return out;
  }
  QStringList messages() const {
    QStringList out;
    for (const TransferProgress& e : events) out << e.message.value_or(QStringLiteral("-"));
    return out;
  }
};

// The client on the fake daemon (or a dead port), in virtual time.
struct StreamRig : StreamDaemon {
  explicit StreamRig(std::optional<Json> control = streamControl(),
                     qsizetype maxLine = LineSplitter::kDefaultMaxLine)
      : StreamDaemon(std::move(control)), counting(http, sched) {
    EventStreamClient::Deps deps{sched, counting, [this] { return port(); }};
    deps.maxLineBytes = maxLine;
    stream = std::make_unique<EventStreamClient>(deps);
    QObject::connect(stream.get(), &EventStreamClient::snapshot,
                     [this](const StateSnapshot& s) { heard.snapshots << s; });
    QObject::connect(stream.get(), &EventStreamClient::transferEvent,
                     [this](const TransferProgress& e) { heard.events << e; });
    QObject::connect(stream.get(), &EventStreamClient::pendingReceives,
                     [this](const QList<PendingReceive>& p) { heard.pending << p; });
  }

  void advance(std::chrono::milliseconds ms) { sched.advance(ms); }

  VirtualScheduler sched;
  QtHttpClient http;
  CountingClient counting;
  Heard heard;
  std::unique_ptr<EventStreamClient> stream;
};

}  // namespace

class EventStreamClientTest : public QObject {
  Q_OBJECT

 private slots:
  void noDaemonReconnectsAndPolls() {
    StreamRig r(std::nullopt);
    r.stream->start();
    QCOMPARE(r.stream->connectionGeneration(), 1u);
    QTRY_COMPARE(r.stream->reconnectAttempts(), 1);
    int attempts = 1;
    for (int delay : {2, 4, 6, 8, 8}) {
      const quint64 g = r.stream->connectionGeneration();
      r.advance(std::chrono::milliseconds(delay * 1000 - 1));
      QCOMPARE(r.stream->connectionGeneration(), g);
      r.advance(1ms);
      QCOMPARE(r.stream->connectionGeneration(), g + 1);
      ++attempts;
      QTRY_COMPARE(r.stream->reconnectAttempts(), attempts);
    }
    QVERIFY(!r.stream->connected());
    // The pending receives are polled every 2 s all along.
    const QList<qint64> polls = r.counting.timesOf("/receive/pending");
    QCOMPARE(polls.size(), 14);
    for (int i = 0; i < polls.size(); ++i) QCOMPARE(polls.at(i), 2000LL * (i + 1));
  }

  void silentStreamIsDroppedAndReopened() {
    StreamRig r;
    QVERIFY(r.started);
    r.stream->start();
    QTRY_VERIFY(r.stream->connected());
    QTRY_COMPARE(r.heard.selves(), QStringList{"first"});
    for (int i = 0; i < 4; ++i) r.advance(15s);  // 60 s of silence is not yet too much
    QVERIFY(r.stream->connected());
    r.advance(15s);
    QVERIFY(!r.stream->connected());
    QCOMPARE(r.eventsRequests(), 1);
    r.advance(2s);
    QTRY_COMPARE(r.eventsRequests(), 2);
    QTRY_VERIFY(r.stream->connected());

    // Any line, also one of another field, counts as activity.
    const qint64 opened = r.sched.monotonicMs();
    r.advance(50s);
    r.feed("event: ping");
    QTRY_COMPARE(r.stream->lastActivityMs(), opened + 50000);
    r.advance(25s);  // 75 s after the opening, 25 s after the line
    QVERIFY(r.stream->connected());
  }

  void brokenLinesAreDroppedAlone() {
    StreamRig r;
    QVERIFY(r.started);
    r.stream->start();
    QTRY_COMPARE(r.heard.selves(), QStringList{"first"});
    r.feed(R"(data:{"type":"state","self":{"DeviceID":"no-blank"}})");
    r.feed(R"(event: state)");
    r.feed(R"(id: 7)");
    r.feed(R"(data: {broken)");
    r.feed(R"(data: [1,2])");
    r.feed(R"(data: {"type":5,"self":{"DeviceID":"typed"}})");
    r.feed(R"(data: {"type":"state","self":{"DeviceID":7}})");
    r.feed(R"(data: {"type":"state","sessions":{}})");
    r.feed(R"(data: {"type":"transfer_event","event":3})");
    r.feed(R"(data: {"type":"transfer_event","event":null})");
    r.feed(R"(data: {"type":"transfer_event","event":{"type":"text_received","message":"x","sentBytes":1.5}})");
    // Not UTF-8 inside a text: the line goes, the stream stays.
    r.feed("#hex:" + QByteArray(R"(data: {"type":"state","self":{"DeviceID":"bad)").toHex() + "ff" +
           QByteArray(R"("}})").toHex() + "0a");
    r.feed(R"(data: {"type":"transfer_event","event":{"type":"text_received","message":""}})");
    r.feed(R"(data: {"type":"transfer_event","event":{"type":"text_received","message":"hello"}})");
    // CRLF endings.
    r.feed("#hex:" + QByteArray(R"(data: {"type":"state","self":{"DeviceID":"crlf"}})").toHex() + "0d0a");
    QTRY_COMPARE(r.heard.selves(), (QStringList{"first", "crlf"}));
    QCOMPARE(r.heard.messages(), (QStringList{"", "hello"}));
    QVERIFY(r.stream->connected());
    QCOMPARE(r.eventsRequests(), 1);
  }

  void cutStreamAndOverlongLineReconnect() {
    StreamRig r(streamControl(), 1024);
    QVERIFY(r.started);
    r.stream->start();
    QTRY_VERIFY(r.stream->connected());
    r.feed("#end");
    QTRY_VERIFY(!r.stream->connected());
    r.advance(2s);
    QTRY_COMPARE(r.eventsRequests(), 2);
    QTRY_VERIFY(r.stream->connected());
    QCOMPARE(r.stream->reconnectAttempts(), 0);

    r.feed("data: " + QByteArray(2000, 'x'));
    QTRY_VERIFY(!r.stream->connected());
    r.advance(2s);
    QTRY_COMPARE(r.eventsRequests(), 3);
    QTRY_VERIFY(r.stream->connected());
  }

  void backlogIsHandledInOrderBeforeTheEnd() {
    QList<QByteArray> lines;
    for (int i = 1; i <= 3000; ++i) lines << progressLine("a", i, 3000) << "";
    lines << stateLine(R"({"self":{"DeviceID":"last"},"sessions":[{"sessionId":"a","state":"transferring"}]})");
    Json c = streamControl(lines);
    c["routes"]["GET /events"]["stream"]["follow"] = false;  // the body ends right after them
    StreamRig r(c);
    QVERIFY(r.started);
    r.stream->start();
    QTRY_COMPARE(r.heard.selves(), QStringList{"last"});
    QTRY_COMPARE(r.stream->reconnectAttempts(), 1);  // the end is handled after the last line
    QList<qint64> sent;
    for (const TransferProgress& e : std::as_const(r.heard.events)) sent << e.sentBytes;
    QCOMPARE(sent.size(), 3000);
    QCOMPARE(sent.last(), 3000);
    QVERIFY(std::is_sorted(sent.cbegin(), sent.cend()));
  }

  void headThatNeverComesTimesOut() {
    Json c = streamControl();
    c["routes"]["GET /events"] = json(R"({"silent":true})");
    StreamRig r(c);
    QVERIFY(r.started);
    r.stream->start();
    QTRY_COMPARE(r.eventsRequests(), 1);
    r.advance(4999ms);
    QTest::qWait(50);
    QCOMPARE(r.stream->reconnectAttempts(), 0);
    r.advance(1ms);
    QTRY_COMPARE(r.stream->reconnectAttempts(), 1);
    QVERIFY(!r.stream->connected());
  }

  void errorAnswerAndPendingPoll() {
    Json c = streamControl({}, json(R"([{"sessionId":"p1","remoteDeviceName":"Beta","files":[{"size":3}]}])"));
    c["routes"]["GET /events"] = json(R"({"status":500,"raw":"streaming unsupported"})");
    StreamRig r(c);
    QVERIFY(r.started);
    r.stream->start();
    QTRY_VERIFY(!r.heard.pending.isEmpty());
    QCOMPARE(r.heard.pending.last().size(), 1);
    QCOMPARE(r.heard.pending.last().first().remoteDeviceName, QStringLiteral("Beta"));
    QTRY_COMPARE(r.stream->reconnectAttempts(), 1);  // the error page ended: a reconnect follows

    // The reopened stream's snapshot comes through; while it is open the
    // poll rests (the snapshots carry the pending receives).
    r.fake->setControl(streamControl({stateLine(R"({"pending":null})")}));
    r.advance(2s);
    QTRY_VERIFY(r.stream->connected());
    QTRY_COMPARE(r.heard.snapshots.size(), 1);
    QVERIFY(r.heard.snapshots.first().pending.isEmpty());
    const qsizetype polls = r.counting.timesOf("/receive/pending").size();
    r.advance(6s);
    QCOMPARE(r.counting.timesOf("/receive/pending").size(), polls);
  }

  void resynchronisationRunsOnce() {
    StreamRig r;
    QVERIFY(r.started);
    r.stream->start();
    QTRY_VERIFY(r.stream->connected());
    bool firstDone = false;
    bool secondDone = false;
    auto run = [&](bool* done) -> QCoro::Task<void> {
      co_await r.stream->recoverAfterBridgeReady();
      *done = true;
    };
    run(&firstDone);
    run(&secondDone);
    QTRY_VERIFY(firstDone && secondDone);
    QTRY_COMPARE(r.eventsRequests(), 2);
    QTRY_VERIFY(r.stream->connected());
    QTest::qWait(100);
    QCOMPARE(r.eventsRequests(), 2);

    // A stuck one is waited for at most 10 s, then a new one starts.
    Json c = streamControl();
    c["routes"]["/receive/pending"] = json(R"({"silent":true})");
    r.fake->setControl(c);
    firstDone = secondDone = false;
    run(&firstDone);
    const quint64 g = r.stream->connectionGeneration();
    run(&secondDone);
    r.advance(10s);
    QCOMPARE(r.stream->connectionGeneration(), g + 1);  // the second started its own
    QTRY_VERIFY_WITH_TIMEOUT(firstDone && secondDone, 30000);
  }

  // When the manager's port changes (it replaced its daemon), the stream
  // leaves the old daemon at once: never a stream on one daemon while the
  // requests go to another.
  void followsTheManagersPort() {
    StreamDaemon a(streamControl());
    StreamDaemon b(streamControl());
    QVERIFY(a.started && b.started);
    VirtualScheduler sched;
    QtHttpClient http;
    int port = a.port();
    EventStreamClient stream({sched, http, [&port] { return port; }});
    stream.start();
    QTRY_VERIFY(stream.connected());
    stream.followPort();  // the same port: the stream stays
    QTest::qWait(100);
    QCOMPARE(a.eventsRequests(), 1);
    port = b.port();
    stream.followPort();
    QTRY_COMPARE(b.eventsRequests(), 1);
    QTRY_VERIFY(stream.connected());
    QCOMPARE(a.eventsRequests(), 1);
    stream.dispose();
  }
};

DROVEL_TEST_GUILESS_MAIN(EventStreamClientTest)
#include "event_stream_client_test.moc"
