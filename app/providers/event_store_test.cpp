// EventStore in virtual time: the stream against tests/app/fake_daemon.py
// (reconnects, silence, cuts, broken lines, the pending poll, the
// resynchronisation) and the store's rules fed line by line (throttle,
// optimistic states, session actions, the history and its writes, and the
// interleavings that used to lose data).
#include <QSignalSpy>
#include <QtTest>

#include "bridge/http_bridge.h"
#include "providers/event_store.h"
#include "testsupport/await.h"
#include "testsupport/fake_daemon_process.h"
#include "testsupport/live_fixtures.h"
#include "utils/async_gate.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace drovel::app::fixtures;
using namespace std::chrono_literals;

namespace {

// Records every request with its virtual time before handing it on.
class CountingClient : public HttpClient {
 public:
  CountingClient(HttpClient& inner, Scheduler& scheduler) : m_inner(inner), m_scheduler(scheduler) {}
  // Not a coroutine itself: the call is noted when the store asks, before anything is awaited, so
  // a request that never gets an answer still counts. The path must be read before the request is
  // moved on to the inner client.
  QCoro::Task<HttpResponse> send(HttpRequest request) override {
    calls.append({m_scheduler.monotonicMs(), request.url.path()});
    return m_inner.send(std::move(request));
  }
  QList<qint64> timesOf(const QString& path) const {
    QList<qint64> out;
    for (const auto& [t, p] : calls) {
      if (p == path) out << t;
    }
    return out;
  }
  // The virtual time in milliseconds and the path of each request, in the order they were made.
  QList<std::pair<qint64, QString>> calls;

 private:
  HttpClient& m_inner;
  Scheduler& m_scheduler;
};

// History storage in memory. Every write is kept as its own list, so the size of saves counts the
// writes and its last element is what a restart would find.
class FakeHistory : public HistoryStorage {
 public:
  void save(const RecentResults& list) override { saves.append(list); }
  // The counters are raised before the gate is awaited, so a test can see a load that has begun
  // but not ended. The gate is copied into a local pointer to keep it alive if the test replaces
  // the member meanwhile, and next is read only after the gate opens.
  QCoro::Task<std::optional<RecentResults>> load(QString downloadDir, QDateTime) override {
    ++loads;
    loadDirs << downloadDir;
    std::shared_ptr<AsyncGate> g = gate;
    if (g) co_await g->wait();
    co_return next;
  }
  QList<RecentResults> saves;
  int loads = 0;
  QStringList loadDirs;
  std::optional<RecentResults> next;
  std::shared_ptr<AsyncGate> gate;
};

// One stream line without its line end, as handleLine takes it; Rig::feed adds the newline when
// the line goes through the fake daemon instead.
QByteArray line(const Json& message) { return "data: " + dumpJson(message); }

QByteArray stateLine(const char* body) {
  Json j = json(body);
  j["type"] = "state";
  return line(j);
}

QByteArray eventLine(const char* body) {
  Json j = Json::object();
  j["type"] = "transfer_event";
  j["event"] = json(body);
  return line(j);
}

// Always a send, whatever the session. With the default total of 1000 a value such as 100 stays
// short of the end, so the event is plain progress.
QByteArray progressLine(const QString& sid, qint64 sent, qint64 total = 1000) {
  Json e = Json::object();
  e["type"] = "session_progress";
  e["sessionId"] = sid.toStdString();
  e["direction"] = "send";
  e["sentBytes"] = sent;
  e["totalBytes"] = total;
  Json j = Json::object();
  j["type"] = "transfer_event";
  j["event"] = e;
  return line(j);
}

// The defaults give a stream that opens with one snapshot whose device id is "first", and an empty
// list of pending receives. Tests change single routes in the returned object before handing it to
// Rig.
Json streamControl(const QList<QByteArray>& lines = {stateLine(R"({"self":{"DeviceID":"first"}})")},
                   const Json& pending = Json::array()) {
  Json l = Json::array();
  for (const auto& x : lines) l.push_back(x.toStdString());
  Json c = Json::object();
  c["routes"]["GET /events"]["stream"]["lines"] = l;
  c["routes"]["/receive/pending"]["body"] = pending;
  return c;
}

// One store with everything around it.
struct Rig {
  // With a control object a fake daemon process is started; with nullopt there is none, and
  // requests go to a free loopback port where the connection fails. Nothing is started in the
  // store: tests that only feed lines through handleLine never call start(), so no stream or poll
  // disturbs their counts.
  explicit Rig(std::optional<Json> control = streamControl(), qsizetype maxLine = LineSplitter::kDefaultMaxLine)
      : prefs(dir.filePath("app.ini")), settings(prefs), counting(http, sched) {
    feedPath = dir.filePath("feed");
    // The feed file is created empty before the daemon process gets its path, so it exists from
    // the start and feed() only appends.
    QFile(feedPath).open(QIODevice::WriteOnly);
    if (control) {
      fake = std::make_unique<FakeDaemonProcess>(*control, QList<std::pair<QString, QString>>{{"DROVEL_FAKE_STREAM", feedPath}});
      started = fake->start();
    } else {
      deadPort = freeLoopbackPort();
    }
    // Set before the store is built, so the store sees this folder as its starting value and not
    // as a change that would reload the history.
    settings.setDownloadDir(dir.filePath("dl"));
    auto port = [this] { return fake ? fake->port() : deadPort; };
    // The bridge gets the plain client and the store the counting one, so the recorded calls are
    // the store's own requests and leave out what the bridge sends, such as the peer cleanup.
    bridge = std::make_unique<HttpBridge>(http, port, sched);
    EventStore::Deps deps{sched, counting, *bridge, settings, history, port};
    deps.maxLineBytes = maxLine;
    store = std::make_unique<EventStore>(deps);
  }

  // The file is closed at the end of the call, which flushes the line to the daemon. Lines
  // starting with "#" are orders to the fake daemon: "#end" ends the answer and "#hex:" carries
  // raw bytes that include their own line end.
  void feed(const QByteArray& l) {
    QFile f(feedPath);
    f.open(QIODevice::Append);
    f.write(l + "\n");
  }
  // Needs a rig with a fake daemon, since it reads that process's request log. It counts streams
  // asked for, including those that never got an answer.
  int eventsRequests() const {
    int n = 0;
    for (const Json& r : fake->requests()) n += r["path"] == "/events";
    return n;
  }
  void advance(std::chrono::milliseconds ms) { sched.advance(ms); }

  // The order of the members matters. The preferences need the directory and the counting client
  // needs the client and the scheduler, so these come first; in destruction the order is reversed,
  // so the store goes before the bridge, the history, the clients and the scheduler it holds
  // references to.
  QTemporaryDir dir;
  QString feedPath;
  PreferenceStore prefs;
  SettingsNotifier settings;
  std::unique_ptr<FakeDaemonProcess> fake;
  bool started = true;
  int deadPort = 0;
  VirtualScheduler sched;
  QtHttpClient http;
  CountingClient counting;
  FakeHistory history;
  std::unique_ptr<HttpBridge> bridge;
  std::unique_ptr<EventStore> store;
};

QStringList sessionIds(const RecentResults& list) {
  QStringList out;
  for (const auto& r : list) out << r.sessionId;
  return out;
}

// The state as published, not the one waiting for the timer. An id that is not in the list gives a
// default-constructed value.
SessionState stateOf(const EventStore& s, const QString& id) {
  for (const Session& x : s.state().sessions) {
    if (x.sessionId == id) return x.state;
  }
  return {};
}

RecentResults storedEntries(int n) {
  RecentResults out;
  for (int i = 0; i < n; ++i) out << entry(QStringLiteral("old%1").arg(i), "receive", "completed");
  return out;
}

}  // namespace

// Each private slot is one test and builds its own Rig, so no state passes between them. Timers
// move only with advance(), while sockets and the daemon process need the real event loop; that is
// why QTRY macros and advance() alternate.
class EventStoreTest : public QObject {
  Q_OBJECT

 private slots:
  // ------------------------------------------------------------ stream

  void noDaemonReconnectsAndPolls() {
    Rig r(std::nullopt);
    r.store->start();
    QCOMPARE(r.store->connectionGeneration(), 1u);
    QTRY_COMPARE(r.store->reconnectAttempts(), 1);
    int attempts = 1;
    // The last 8 is there twice to show that the delay stops growing. Each round stops 1 ms short
    // of the delay, where the generation must be unchanged, and then takes the last millisecond,
    // which must open exactly one new connection.
    for (int delay : {2, 4, 6, 8, 8}) {
      const quint64 g = r.store->connectionGeneration();
      r.advance(std::chrono::milliseconds(delay * 1000 - 1));
      QCOMPARE(r.store->connectionGeneration(), g);
      r.advance(1ms);
      QCOMPARE(r.store->connectionGeneration(), g + 1);
      ++attempts;
      // The failure of the connection arrives through the real event loop, and only then is the
      // next reconnect timer set. Advancing before that would let the virtual time pass with no
      // timer waiting, and the next round would miss its moment.
      QTRY_COMPARE(r.store->reconnectAttempts(), attempts);
    }
    QVERIFY(!r.store->connected());
    // The pending receives are polled every 2 s all along.
    const QList<qint64> polls = r.counting.timesOf("/receive/pending");
    // The delays add up to 2 + 4 + 6 + 8 + 8 = 28 s, which holds 14 polls at 2 s each. The first
    // comes at 2000 ms, not at the start, and the reconnects neither shift nor repeat one.
    QCOMPARE(polls.size(), 14);
    for (int i = 0; i < polls.size(); ++i) QCOMPARE(polls.at(i), 2000LL * (i + 1));
  }

  void silentStreamIsDroppedAndReopened() {
    Rig r;
    QVERIFY(r.started);
    r.store->start();
    QTRY_VERIFY(r.store->connected());
    QTRY_VERIFY(r.store->state().self.has_value());
    for (int i = 0; i < 4; ++i) r.advance(15s);  // 60 s of silence is not yet too much
    QVERIFY(r.store->connected());
    // Silence is checked every 15 s and must be longer than 60 s. The check at 60 s finds exactly
    // the limit and keeps the stream, so the drop comes with the next one, at 75 s.
    r.advance(15s);
    QVERIFY(!r.store->connected());
    // Dropping does not reopen at once: the stream goes through the usual reconnect delay, which
    // starts at 2 s.
    QCOMPARE(r.eventsRequests(), 1);
    r.advance(2s);
    QTRY_COMPARE(r.eventsRequests(), 2);
    QTRY_VERIFY(r.store->connected());

    // Any line, also one of another field, counts as activity.
    const qint64 opened = r.sched.monotonicMs();
    r.advance(50s);
    r.feed("event: ping");
    QTRY_COMPARE(r.store->lastActivityMs(), opened + 50000);
    // Without the fed line the check at 75 s would find the stream silent for too long, as in the
    // first half. With it the silence is 75 - 50 = 25 s.
    r.advance(25s);  // 75 s after the opening, 25 s after the line
    QVERIFY(r.store->connected());
  }

  void brokenLinesAreDroppedAlone() {
    Rig r;
    QVERIFY(r.started);
    // Collects the device id at every change of self. A bad line that was taken after all would
    // leave its own id here, or "-" if it had cleared self, so one comparison at the end covers
    // all of the lines.
    QStringList seen;
    connect(r.store.get(), &EventStore::selfChanged, [&] {
      seen << (r.store->state().self ? r.store->state().self->deviceId : QStringLiteral("-"));
    });
    QSignalSpy texts(r.store.get(), &EventStore::receivedText);
    r.store->start();
    QTRY_COMPARE(seen, QStringList{"first"});
    // The prefix is "data: " with its blank. This is a valid snapshot in every other way, so its
    // id would show up in seen if the shorter prefix were accepted.
    r.feed(R"(data:{"type":"state","self":{"DeviceID":"no-blank"}})");
    r.feed(R"(event: state)");
    r.feed(R"(id: 7)");
    r.feed(R"(data: {broken)");
    r.feed(R"(data: [1,2])");
    r.feed(R"(data: {"type":5,"self":{"DeviceID":"typed"}})");
    r.feed(R"(data: {"type":"state","self":{"DeviceID":7}})");
    // The field is present but is an object where a list belongs. That rejects the whole message,
    // instead of being read as an empty list that would wipe the sessions.
    r.feed(R"(data: {"type":"state","sessions":{}})");
    r.feed(R"(data: {"type":"transfer_event","event":3})");
    r.feed(R"(data: {"type":"transfer_event","event":null})");
    // The text itself is fine, but a fractional byte count makes the event malformed, so "x" must
    // not be announced. The count of one received text further down checks this.
    r.feed(R"(data: {"type":"transfer_event","event":{"type":"text_received","message":"x","sentBytes":1.5}})");
    // Not UTF-8 inside a text: the line goes, the stream stays.
    r.feed("#hex:" + QByteArray(R"(data: {"type":"state","self":{"DeviceID":"bad)").toHex() + "ff" +
           QByteArray(R"("}})").toHex() + "0a");
    // Well-formed, but an empty text is not announced; only the "hello" after it is.
    r.feed(R"(data: {"type":"transfer_event","event":{"type":"text_received","message":""}})");
    r.feed(R"(data: {"type":"transfer_event","event":{"type":"text_received","message":"hello"}})");
    // CRLF endings.
    r.feed("#hex:" + QByteArray(R"(data: {"type":"state","self":{"DeviceID":"crlf"}})").toHex() + "0d0a");
    // The stream is handled in order, so once "crlf" is seen all earlier lines have been dealt
    // with, and the checks that nothing else came of them need no extra waiting.
    QTRY_COMPARE(seen, (QStringList{"first", "crlf"}));
    QCOMPARE(texts.size(), 1);
    QCOMPARE(texts.first().first().toString(), QStringLiteral("hello"));
    QVERIFY(r.store->connected());
    QCOMPARE(r.eventsRequests(), 1);
  }

  void cutStreamAndOverlongLineReconnect() {
    Rig r(streamControl(), 1024);
    QVERIFY(r.started);
    r.store->start();
    QTRY_VERIFY(r.store->connected());
    r.feed("#end");
    QTRY_VERIFY(!r.store->connected());
    r.advance(2s);
    QTRY_COMPARE(r.eventsRequests(), 2);
    QTRY_VERIFY(r.store->connected());
    // A stream that opened again sets the count back to zero. The second break below therefore
    // waits 2 s again and not 4.
    QCOMPARE(r.store->reconnectAttempts(), 0);

    // 2006 bytes against the limit of 1024 given to the rig. Unlike a malformed line, which is
    // dropped alone, an overlong one costs the connection.
    r.feed("data: " + QByteArray(2000, 'x'));
    QTRY_VERIFY(!r.store->connected());
    r.advance(2s);
    QTRY_COMPARE(r.eventsRequests(), 3);
    QTRY_VERIFY(r.store->connected());
  }

  void backlogIsHandledInOrderBeforeTheEnd() {
    QList<QByteArray> lines;
    // Each event is followed by an empty line, as on a real event stream, so the backlog has 6000
    // lines before the closing snapshot. That is meant to be more than one slice of the event
    // loop, so the order must also hold across slices.
    for (int i = 1; i <= 3000; ++i) lines << progressLine("a", i, 3000) << "";
    lines << stateLine(R"({"self":{"DeviceID":"last"},"sessions":[{"sessionId":"a","state":"transferring"}]})");
    Json c = streamControl(lines);
    c["routes"]["GET /events"]["stream"]["follow"] = false;  // the body ends right after them
    Rig r(c);
    QVERIFY(r.started);
    QList<qint64> sent;
    // Virtual time stands still here, so the throttle timer does not fire. The closing snapshot
    // publishes at once and takes the waiting progress along, which is how 3000 becomes visible.
    connect(r.store.get(), &EventStore::progressChanged, [&] { sent << r.store->state().progressMap.find("a")->sentBytes; });
    r.store->start();
    QTRY_VERIFY(r.store->state().self && r.store->state().self->deviceId == QLatin1String("last"));
    QTRY_COMPARE(r.store->reconnectAttempts(), 1);  // the end is handled after the last line
    QCOMPARE(sent.last(), 3000);
    QVERIFY(std::is_sorted(sent.cbegin(), sent.cend()));
  }

  void headThatNeverComesTimesOut() {
    Json c = streamControl();
    // The daemon takes the request but never answers, so neither a head nor an error arrives and
    // only the store's own time limit can end the attempt.
    c["routes"]["GET /events"] = json(R"({"silent":true})");
    Rig r(c);
    QVERIFY(r.started);
    r.store->start();
    QTRY_COMPARE(r.eventsRequests(), 1);
    r.advance(4999ms);
    // Aborting a request may report back through the event loop. The short real wait gives a
    // timeout that came too early the chance to show before the count is checked.
    QTest::qWait(50);
    QCOMPARE(r.store->reconnectAttempts(), 0);
    r.advance(1ms);
    QTRY_COMPARE(r.store->reconnectAttempts(), 1);
    QVERIFY(!r.store->connected());
  }

  void errorAnswerAndPendingPoll() {
    Json c = streamControl({}, json(R"([{"sessionId":"p1","remoteDeviceName":"Beta","files":[{"size":3}]}])"));
    c["routes"]["GET /events"] = json(R"({"status":500,"raw":"streaming unsupported"})");
    Rig r(c);
    QVERIFY(r.started);
    r.store->start();
    // Virtual time has not moved, so these receives arrive without the 2 s poll. With no daemon at
    // all, as in noDaemonReconnectsAndPolls, the first request is made only at 2000 ms.
    QTRY_COMPARE(r.store->state().pendingReceives.size(), 1);
    QCOMPARE(r.store->state().pendingReceives.first().remoteDeviceName, QStringLiteral("Beta"));
    QTRY_COMPARE(r.store->reconnectAttempts(), 1);  // the error page ended: a reconnect follows

    // A snapshot without pending receives clears them.
    r.fake->setControl(streamControl({stateLine(R"({"pending":null})")}));
    r.advance(2s);
    QTRY_VERIFY(r.store->connected());
    QTRY_VERIFY(r.store->state().pendingReceives.isEmpty());
  }

  void resynchronisationRunsOnce() {
    Rig r;
    QVERIFY(r.started);
    r.store->start();
    QTRY_VERIFY(r.store->connected());
    bool firstDone = false;
    bool secondDone = false;
    // A QCoro task starts running when it is called and goes on after the returned object is
    // dropped, so two calls in a row overlap. The flag is passed as a parameter, which is copied
    // into the coroutine and so outlasts the call.
    auto run = [&](bool* done) -> QCoro::Task<void> {
      co_await r.store->recoverAfterBridgeReady();
      *done = true;
    };
    run(&firstDone);
    run(&secondDone);
    QTRY_VERIFY(firstDone && secondDone);
    // One request from start() and one from the resynchronisation that both callers share. A
    // second run of its own would make it three; the 100 ms of real waiting below leaves time for
    // that to show.
    QTRY_COMPARE(r.eventsRequests(), 2);
    QTRY_VERIFY(r.store->connected());
    QTest::qWait(100);
    QCOMPARE(r.eventsRequests(), 2);

    // A stuck one is waited for at most 10 s, then a new one starts.
    Json c = streamControl();
    c["routes"]["/receive/pending"] = json(R"({"silent":true})");
    r.fake->setControl(c);
    firstDone = secondDone = false;
    run(&firstDone);
    // Read once the first run is under way, so what that run has done to the generation so far is
    // already in g. The rise to g + 1 after 10 s then belongs to the second caller, which stops
    // waiting and starts its own.
    const quint64 g = r.store->connectionGeneration();
    run(&secondDone);
    r.advance(10s);
    QCOMPARE(r.store->connectionGeneration(), g + 1);  // the second started its own
    // Both runs hang on a request that is never answered, so their end may need more real time
    // than the 5 s a QTRY macro waits by default.
    QTRY_VERIFY_WITH_TIMEOUT(firstDone && secondDone, 15000);
  }

  // ------------------------------------------------------------ throttle

  void throttledPublication() {
    Rig r(std::nullopt);
    EventStore& s = *r.store;
    s.handleLine(progressLine("a", 1));
    QCOMPARE(s.publications(), 0u);
    r.advance(32ms);
    QCOMPARE(s.publications(), 0u);
    r.advance(1ms);
    QCOMPARE(s.publications(), 1u);
    QCOMPARE(s.state().progressMap.find("a")->sentBytes, 1);

    // A burst every 10 ms: one publication per 33 ms, the newest merge wins.
    QList<qint64> at;
    connect(&s, &EventStore::stateChanged, [&] { at << r.sched.monotonicMs(); });
    const qint64 t0 = r.sched.monotonicMs();
    for (int i = 0; i < 11; ++i) {
      s.handleLine(progressLine("a", 10 + i));
      r.advance(10ms);
    }
    r.advance(100ms);
    // The timer is set by the first merge after a publication and not restarted by later ones. The
    // line at 0 sets it for 33; the lines at 10, 20 and 30 join it. The line at 40 sets it for 73
    // and the one at 80 for 113. The last line, at 100, carries 10 + 10 = 20.
    QCOMPARE(at, (QList<qint64>{t0 + 33, t0 + 73, t0 + 113}));
    QCOMPARE(s.state().progressMap.find("a")->sentBytes, 20);

    // The three immediate types publish at once, with what waited.
    for (const char* type : {"session_started", "session_completed", "session_failed"}) {
      const quint64 before = s.publications();
      s.handleLine(progressLine("a", 100));
      QVERIFY(s.hasWaitingState());
      Json e = json(R"({"sessionId":"b","direction":"send"})");
      e["type"] = type;
      s.handleLine(line(Json{{"type", "transfer_event"}, {"event", e}}));
      QCOMPARE(s.publications(), before + 1);
      QVERIFY(!s.hasWaitingState());
      QCOMPARE(s.state().progressMap.find("a")->sentBytes, 100);
      // Longer than the 33 ms throttle: the timer set by the progress line must not publish a
      // second time after its state went out with the immediate event.
      r.advance(50ms);
      QCOMPARE(s.publications(), before + 1);
    }
  }

  void slicesSignalOnlyWhatChanged() {
    Rig r(std::nullopt);
    EventStore& s = *r.store;
    const char* snapshot = R"({"sessions":[{"sessionId":"a","state":"transferring","createdAt":"2024-01-01T00:00:00Z"}],
        "devices":[{"deviceId":"d","deviceName":"Beta","lastSeenAt":"2024-01-01T00:00:00Z"}]})";
    s.handleLine(stateLine(snapshot));
    QCOMPARE(s.liveDevices().size(), 1);
    QSignalSpy sessions(&s, &EventStore::sessionsChanged);
    QSignalSpy progress(&s, &EventStore::progressChanged);
    QSignalSpy files(&s, &EventStore::fileProgressChanged);
    QSignalSpy history(&s, &EventStore::recentResultsChanged);
    QSignalSpy devices(&s, &EventStore::devicesChanged);
    QSignalSpy any(&s, &EventStore::stateChanged);
    s.handleLine(progressLine("a", 5));
    // 40 ms is past the 33 ms throttle, so the merge is published before the counts are read.
    // Without it the spies would see nothing, whatever the event changed.
    r.advance(40ms);
    QCOMPARE(progress.size(), 1);
    QCOMPARE(sessions.size(), 0);
    QCOMPARE(history.size(), 0);
    QCOMPARE(devices.size(), 0);
    s.handleLine(eventLine(R"({"type":"file_progress","sessionId":"a","filePath":"/f","sentBytes":1,"totalBytes":2})"));
    r.advance(40ms);
    QCOMPARE(files.size(), 1);
    QCOMPARE(progress.size(), 1);
    // The same file record again: nothing is published.
    const int before = any.size();
    s.handleLine(eventLine(R"({"type":"file_progress","sessionId":"a","filePath":"/f","sentBytes":1,"totalBytes":2})"));
    r.advance(40ms);
    QCOMPARE(any.size(), before);
    // The same snapshot again: no slice changes.
    s.handleLine(stateLine(snapshot));
    // A snapshot is merged at once, so no advance is needed. Its sessions and devices equal the
    // ones held, and equal collections are kept instead of replaced, which is what keeps the
    // signals quiet.
    QCOMPARE(sessions.size(), 0);
    QCOMPARE(devices.size(), 0);
  }

  // ------------------------------------------------------------ session actions

  void optimisticPauseResumeCancel() {
    Rig r(std::nullopt);
    EventStore& s = *r.store;
    const char* transferring = R"({"sessions":[{"sessionId":"s","state":"transferring"}]})";
    s.handleLine(stateLine(transferring));
    s.handleLine(progressLine("s", 5));
    s.setSessionStateOptimistic("s", SessionState::Paused);
    QCOMPARE(stateOf(s, "s"), SessionState::Paused);
    // Pausing changes the session's state only. The last progress stays, unlike with a cancel,
    // which removes it.
    QCOMPARE(s.state().progressMap.find("s")->eventType, EventType::SessionProgress);
    r.advance(1s);
    s.handleLine(stateLine(transferring));
    QCOMPARE(stateOf(s, "s"), SessionState::Paused);
    // The daemon's own state is kept beside the shown one: the list says paused for the user while
    // sessionRefs still says transferring.
    QCOMPARE(s.state().sessionRefs.value("s").state, SessionState::Transferring);
    // 1 s + 3 s = 4 s since the pause, past the 3 s an unconfirmed state may last. The next
    // snapshot then wins, so a pause the daemon never carried out does not stay on the screen.
    r.advance(3s);
    s.handleLine(stateLine(transferring));
    QCOMPARE(stateOf(s, "s"), SessionState::Transferring);

    // Resume confirmed by the next progress event.
    s.handleLine(stateLine(R"({"sessions":[{"sessionId":"s","state":"paused"}]})"));
    s.setSessionStateOptimistic("s", SessionState::Transferring);
    s.handleLine(progressLine("s", 6));
    // Only 1 s, well inside the 3 s limit. That the next snapshot counts again is therefore due to
    // the progress event's confirmation and not to the limit running out.
    r.advance(1s);
    s.handleLine(stateLine(R"({"sessions":[{"sessionId":"s","state":"paused"}]})"));
    QCOMPARE(stateOf(s, "s"), SessionState::Paused);  // confirmed, so the daemon's word counts again

    // Cancel removes the progress and the file list at once.
    s.handleLine(eventLine(R"({"type":"file_started","sessionId":"s","filePath":"/f"})"));
    s.handleLine(progressLine("s", 7));
    r.advance(40ms);
    QVERIFY(s.state().fileProgressMap.contains("s"));
    s.setSessionStateOptimistic("s", SessionState::Cancelled);
    QVERIFY(!s.state().progressMap.contains("s"));
    QVERIFY(!s.state().fileProgressMap.contains("s"));
    QCOMPARE(stateOf(s, "s"), SessionState::Cancelled);
  }

  void sessionActionMarks() {
    Rig r(std::nullopt);
    EventStore& s = *r.store;
    s.handleLine(stateLine(R"({"sessions":[{"sessionId":"s","state":"transferring"},{"sessionId":"t","state":"transferring"}]})"));
    s.setSessionActionLoading("s", SessionState::Paused);
    s.setSessionActionLoading("t", SessionState::Cancelled);
    QCOMPARE(s.state().sessionActionLoading.keys(), (QStringList{"s", "t"}));
    // A snapshot that still shows the old state keeps the marks.
    s.handleLine(stateLine(R"({"sessions":[{"sessionId":"s","state":"transferring"},{"sessionId":"t","state":"transferring"}]})"));
    QCOMPARE(s.state().sessionActionLoading.size(), 2);
    // The awaited state clears one, a session-level event the other (at once).
    s.handleLine(stateLine(R"({"sessions":[{"sessionId":"s","state":"paused"},{"sessionId":"t","state":"transferring"}]})"));
    QCOMPARE(s.state().sessionActionLoading.keys(), QStringList{"t"});
    const quint64 before = s.publications();
    // Progress normally waits for the timer. This one is published without any advance because it
    // clears a mark, so a button does not stay busy for the length of the throttle.
    s.handleLine(progressLine("t", 1));
    QCOMPARE(s.publications(), before + 1);
    QVERIFY(s.state().sessionActionLoading.isEmpty());
    s.setSessionActionLoading("u", SessionState::Paused);
    s.clearSessionActionLoading("u");
    QVERIFY(s.state().sessionActionLoading.isEmpty());
    const quint64 quiet = s.publications();
    // Clearing a mark that is not there publishes nothing.
    s.clearSessionActionLoading("u");
    QCOMPARE(s.publications(), quiet);
  }

  // ------------------------------------------------------------ history

  void finishedSessionBecomesAnEntry() {
    Rig r(std::nullopt);
    EventStore& s = *r.store;
    QSignalSpy results(&s, &EventStore::transferResult);
    const QString dl = r.settings.value().downloadDir;
    s.handleLine(stateLine(R"({"sessions":[{"sessionId":"s","state":"transferring","remoteIp":"10.0.0.2"}]})"));
    s.handleLine(eventLine(R"({"type":"session_started","sessionId":"s","direction":"receive","peerIp":"10.0.0.2",
        "peerDeviceName":"Beta"})"));
    s.handleLine(line(Json{{"type", "transfer_event"},
                           {"event", Json{{"type", "file_completed"}, {"sessionId", "s"}, {"direction", "receive"},
                                          {"filePath", "a.txt"}, {"finalPath", (dl + "/a.txt").toStdString()}}}}));
    // The end event names neither the peer nor a file. The entry takes the name from
    // session_started and the path from file_completed, so both have to be merged before the end
    // arrives.
    s.handleLine(eventLine(R"({"type":"session_completed","sessionId":"s","direction":"receive","sentBytes":3,"totalBytes":3})"));
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.first().first().value<TransferResult>(), (TransferResult{true, Direction::Receive}));
    QCOMPARE(stateOf(s, "s"), SessionState::Completed);
    const auto& e = s.state().recentResults.first();
    QCOMPARE(e.deviceName, QStringLiteral("Beta"));
    QCOMPARE(e.rootPaths, QStringList{dl + "/a.txt"});
    QCOMPARE(r.history.saves.size(), 1);
    QCOMPARE(r.history.saves.last().size(), 1);
    const QDateTime built = e.createdAt;

    // A file reported after the end joins the entry; 350 ms after the end
    // the entry is built once more.
    s.handleLine(line(Json{{"type", "transfer_event"},
                           {"event", Json{{"type", "file_completed"}, {"sessionId", "s"}, {"direction", "receive"},
                                          {"filePath", "b.txt"}, {"finalPath", (dl + "/b.txt").toStdString()}}}}));
    // The late file is added and written at once, without waiting for the refresh; this is the
    // second write.
    QCOMPARE(s.state().recentResults.first().rootPaths, (QStringList{dl + "/a.txt", dl + "/b.txt"}));
    QCOMPARE(r.history.saves.size(), 2);
    r.advance(349ms);
    QCOMPARE(r.history.saves.size(), 2);
    r.advance(1ms);
    QCOMPARE(r.history.saves.size(), 3);
    // The entry is built anew by the refresh, not just written again, so its time moves on by the
    // delay: the time of the end plus 350 ms.
    QCOMPARE(s.state().recentResults.first().createdAt, built.addMSecs(350));

    // A failed send.
    s.handleLine(eventLine(R"({"type":"session_failed","sessionId":"f","direction":"send","message":"boom"})"));
    QCOMPARE(results.last().first().value<TransferResult>(), (TransferResult{false, Direction::Send}));
    QCOMPARE(sessionIds(s.state().recentResults), (QStringList{"f", "s"}));
    QCOMPARE(s.state().recentResults.first().errorMessage.value(), QStringLiteral("boom"));
  }

  void historyOperationsAndTheirWrites() {
    Rig r;
    QVERIFY(r.started);
    EventStore& s = *r.store;
    // "a" and "b" are failed sends to the same device and differ only in the task id, which
    // decides whether cancelling tells the peer. "c" is a finished receive that the send
    // operations must leave alone.
    r.history.next = [] {
      RecentResults l;
      RecentTransferResult a = entry("a", "send", "failed");
      a.retryPaths = {"/x"};
      a.retryDeviceId = "d1";
      a.retryTargetAddress = "10.0.0.2:53317";
      a.taskId = "tsk-a";
      a.displaced = false;
      RecentTransferResult b = a;
      b.sessionId = "b";
      b.taskId.reset();
      RecentTransferResult c = entry("c", "receive", "completed");
      l << a << b << c;
      return l;
    }();
    await(s.loadPersistedRecentResults());
    QCOMPARE(sessionIds(s.state().recentResults), (QStringList{"a", "b", "c"}));
    // The merged history is written back once after loading. The write counts below build on this
    // one.
    QCOMPARE(r.history.saves.size(), 1);

    s.removePendingTask("  ");
    s.removePendingTask("nope");
    QCOMPARE(r.history.saves.size(), 1);  // nothing removed, nothing written
    s.removeRecentResult("nope");
    QCOMPARE(r.history.saves.size(), 2);  // written even unchanged

    // Both "a" and "b" belong to d1 and are displaced together, in a single write.
    s.displacePendingTasksForDevice("d1");
    QCOMPARE(r.history.saves.size(), 3);
    QVERIFY(s.state().recentResults.at(0).belongsInUnfinishedSection());
    s.displacePendingTasksForDevice("d1");
    QCOMPARE(r.history.saves.size(), 3);  // nothing left to displace

    // The id is trimmed before the search, so the blanks do not matter. The entry goes at once;
    // the cleanup request to the peer follows on its own, which is why it is waited for below.
    s.cancelPendingTask(" a ");
    QCOMPARE(sessionIds(s.state().recentResults), (QStringList{"b", "c"}));
    QCOMPARE(r.history.saves.size(), 4);
    QTRY_VERIFY([&] {
      for (const Json& q : r.fake->requests()) {
        if (q["path"] == "/tasks/cleanup-peer") {
          // Compared as parsed JSON, so the order of the keys in the request does not matter. The
          // target is the entry's retry address with its port.
          return parseJson(QByteArray::fromStdString(q["body"].get<std::string>())) ==
                 json(R"({"target":"10.0.0.2:53317","taskId":"tsk-a"})");
        }
      }
      return false;
    }());
    s.cancelPendingTask("b");  // no task id: only removed
    QCOMPARE(sessionIds(s.state().recentResults), QStringList{"c"});

    s.dismissDisconnectedDevice("nobody");
    QCOMPARE(r.history.saves.size(), 6);  // written even unchanged
    s.clearRecentSendResults();
    QCOMPARE(sessionIds(r.history.saves.last()), QStringList{"c"});
    s.clearRecentReceiveResults();
    QVERIFY(r.history.saves.last().isEmpty());
    int cleanups = 0;
    for (const Json& q : r.fake->requests()) cleanups += q["path"] == "/tasks/cleanup-peer";
    QCOMPARE(cleanups, 1);
  }

  void loadMergesAndFollowsTheDownloadFolder() {
    Rig r(std::nullopt);
    EventStore& s = *r.store;
    s.handleLine(eventLine(R"({"type":"session_failed","sessionId":"new","direction":"send"})"));
    RecentResults stored = storedEntries(2);
    stored << entry("new", "send", "completed");  // an older copy of a live entry
    r.history.next = stored;
    await(s.loadPersistedRecentResults());
    // For an id present on both sides the stored entry wins and keeps its stored place: the live
    // "new" had failed, yet the result is completed and comes last.
    QCOMPARE(sessionIds(s.state().recentResults), (QStringList{"old0", "old1", "new"}));
    QCOMPARE(s.state().recentResults.last().state, SessionState::Completed);

    r.history.next = RecentResults{};
    s.start();
    // Taken after start(), which loads the history itself, so the difference below counts only the
    // reload caused by the new folder.
    const int loads = r.history.loads;
    r.settings.setDownloadDir(r.dir.filePath("other"));
    QTRY_COMPARE(r.history.loads, loads + 1);
    QCOMPARE(r.history.loadDirs.last(), r.dir.filePath("other"));
    QCOMPARE(s.state().recentResults.size(), 3);  // an empty load changes nothing
    r.settings.setIntegrityCheckEnabled(true);
    QTest::qWait(20);
    QCOMPARE(r.history.loads, loads + 1);  // other settings do not reload
  }

  void newSendDisplacesEarlierFailures() {
    Rig r(std::nullopt);
    EventStore& s = *r.store;
    SendRetryContext ctx;
    ctx.deviceId = "dev-b";
    ctx.targetAddress = "10.0.0.2:53317";
    ctx.paths = {"/x"};
    ctx.taskId = "tsk-1";
    s.registerSendContext("s1", ctx);
    // The context was registered before the end, so the entry gets its retry fields from it when
    // it is built. sendThatFailedBeforeItWasPrimed covers the opposite order.
    s.handleLine(eventLine(R"({"type":"session_failed","sessionId":"s1","direction":"send"})"));
    QVERIFY(s.state().recentResults.first().canRetry());
    QVERIFY(!s.state().recentResults.first().displaced);
    QVERIFY(!s.sendContext("s1"));  // dropped with the end of its session
    // Its device shows as a placeholder while the daemon does not list it.
    QCOMPARE(s.liveDevices().size(), 1);
    QCOMPARE(s.liveDevices().first().status, QStringLiteral("disconnected"));

    ctx.deviceId = " dev-b ";  // the registering id is trimmed
    // A new send to the same device takes the place of its earlier failed one. The old entry is
    // marked displaced and stays in the history, but no longer keeps a placeholder for the device.
    s.registerSendContext("s2", ctx);
    QVERIFY(s.state().recentResults.first().displaced);
    QVERIFY(s.liveDevices().isEmpty());
  }

  // ------------------------------------------------------------ mended interleavings

  void directPublishIsNotUndoneByTheTimer() {
    Rig r(std::nullopt);
    EventStore& s = *r.store;
    // The closed gate holds the load after it has begun, so that an event can be merged between
    // its start and its result.
    r.history.gate = std::make_shared<AsyncGate>();
    r.history.next = storedEntries(3);
    bool loaded = false;
    auto run = [&]() -> QCoro::Task<void> {
      co_await s.loadPersistedRecentResults();
      loaded = true;
    };
    run();
    s.handleLine(progressLine("a", 1));  // waits for the timer
    QVERIFY(s.hasWaitingState());
    // Opening the gate resumes the load within this call, so its result is published while the
    // progress still waits and before any timer can run.
    r.history.gate->open();
    QVERIFY(loaded);
    QCOMPARE(s.state().recentResults.size(), 3);
    QCOMPARE(s.state().progressMap.find("a")->sentBytes, 1);  // the waiting merge went along
    // Past the throttle time. If the timer published the state it was set for, which was merged
    // before the load, the three loaded entries would vanish again.
    r.advance(50ms);
    QCOMPARE(s.state().recentResults.size(), 3);

    // The same for a list operation and a session action.
    s.handleLine(progressLine("a", 2));
    s.removeRecentResult("old0");
    s.handleLine(progressLine("a", 3));
    s.setSessionActionLoading("a", SessionState::Paused);
    r.advance(50ms);
    QCOMPARE(sessionIds(s.state().recentResults), (QStringList{"old1", "old2"}));
    QCOMPARE(s.state().progressMap.find("a")->sentBytes, 3);
    QCOMPARE(s.state().sessionActionLoading.value("a"), SessionState::Paused);

    // The next end persists the whole history, not a short list.
    s.handleLine(progressLine("b", 1));
    s.handleLine(eventLine(R"({"type":"session_completed","sessionId":"b","direction":"send"})"));
    // Each end writes the list it finds in the newest state. Had an older state come back before,
    // the stored history would have been overwritten with only "b".
    QCOMPARE(sessionIds(r.history.saves.last()), (QStringList{"b", "old1", "old2"}));
  }

  void snapshotIsMergedWhileAStateWaits() {
    Rig r(std::nullopt);
    EventStore& s = *r.store;
    s.handleLine(progressLine("a", 1));
    QVERIFY(s.hasWaitingState());
    s.handleLine(stateLine(R"({"sessions":[{"sessionId":"a","state":"transferring"}],
        "pending":[{"sessionId":"p","remoteDeviceName":"Beta","files":[]}]})"));
    QVERIFY(!s.hasWaitingState());
    QCOMPARE(s.state().pendingReceives.size(), 1);
    QCOMPARE(s.state().progressMap.find("a")->sentBytes, 1);
  }

  void sendThatFailedBeforeItWasPrimed() {
    Rig r(std::nullopt);
    EventStore& s = *r.store;
    // The peer refused within milliseconds: the end arrives first.
    s.handleLine(eventLine(R"({"type":"session_started","sessionId":"x","direction":"send"})"));
    s.handleLine(eventLine(R"({"type":"session_failed","sessionId":"x","direction":"send",
        "message":"send request rejected: declined by user"})"));
    // The given session says "connecting", but the state already known is final and must win;
    // otherwise the screen would show a send under way that nothing will ever end.
    s.primeOutgoingSession(session("x", "connecting", "10.0.0.2:53317", 0));
    QCOMPARE(stateOf(s, "x"), SessionState::Failed);
    QCOMPARE(s.state().sessions.first().sessionId, QStringLiteral("x"));
    QVERIFY(!s.state().recentResults.first().canRetry());

    SendRetryContext ctx;
    ctx.targetAddress = "10.0.0.2:53317";
    ctx.paths = {"/src/a"};
    ctx.deviceId = "dev-b";
    ctx.deviceName = "Beta";
    ctx.sendItems = {SendItem::fromPath("/src/a").toRetryJson()};
    ctx.taskId = "tsk-x";
    // The session is over, so the context goes straight into its entry and is not kept for later;
    // no further event would come to use it or drop it.
    s.registerSendContext("x", ctx);
    const auto& e = s.state().recentResults.first();
    QVERIFY(e.canRetry());
    // Registering a context displaces earlier failed sends to the same device, and this entry now
    // carries that device id. The entry of the session being registered must be left out of that.
    QVERIFY(!e.displaced);
    QCOMPARE(e.taskId.value(), QStringLiteral("tsk-x"));
    QCOMPARE(e.retryTargetAddress.value(), QStringLiteral("10.0.0.2:53317"));
    QCOMPARE(e.deviceName, QStringLiteral("Beta"));
    QVERIFY(!s.sendContext("x"));
    QVERIFY(r.history.saves.last().first().canRetry());

    // A send that is still unknown is primed as given, first in the list.
    s.primeOutgoingSession(session("y", "connecting", "10.0.0.2:53317", 0));
    QCOMPARE(s.state().sessions.first().sessionId, QStringLiteral("y"));
    QCOMPARE(stateOf(s, "y"), SessionState::Connecting);
  }

  void lostFinalEventIsRecoveredFromTheSnapshot() {
    Rig r(std::nullopt);
    EventStore& s = *r.store;
    QSignalSpy results(&s, &EventStore::transferResult);
    SendRetryContext ctx;
    ctx.targetAddress = "10.0.0.2:53317";
    ctx.paths = {"/src/dir"};
    ctx.taskId = "tsk-1";
    s.registerSendContext("s", ctx);
    // "s" and "f" are held as running, "old" as finished from its first appearance. Only a change
    // from running to final counts as an end, so "old" never gets an entry below.
    s.handleLine(stateLine(R"({"sessions":[{"sessionId":"s","state":"transferring","remoteIp":"10.0.0.2"},
        {"sessionId":"f","state":"transferring"},{"sessionId":"old","state":"completed"}]})"));
    s.handleLine(eventLine(R"({"type":"session_started","sessionId":"s","direction":"send","totalBytes":10})"));
    s.handleLine(eventLine(R"({"type":"file_completed","sessionId":"s","direction":"send","filePath":"/src/dir/a"})"));
    s.handleLine(eventLine(R"({"type":"session_started","sessionId":"f","direction":"receive","peerDeviceName":"Gamma"})"));
    s.handleLine(progressLine("s", 10, 10));
    // "session_completed" and "session_failed" never arrive; the snapshot says it.
    s.handleLine(stateLine(R"({"sessions":[{"sessionId":"s","state":"completed","remoteIp":"10.0.0.2"},
        {"sessionId":"f","state":"failed"},{"sessionId":"old","state":"completed"}]})"));
    // The snapshot lists "s" before "f", and each new entry is put in front, so "f" ends up first.
    QCOMPARE(sessionIds(s.state().recentResults), (QStringList{"f", "s"}));
    const auto& sent = s.state().recentResults.at(1);
    QCOMPARE(sent.state, SessionState::Completed);
    // The path comes from the file_completed event, not from the folder in the send context. An
    // entry built from a snapshot therefore uses the same merged events as one built from a final
    // event.
    QCOMPARE(sent.rootPaths, QStringList{"/src/dir/a"});
    QCOMPARE(sent.totalBytes, 10);
    QCOMPARE(sent.taskId.value(), QStringLiteral("tsk-1"));
    QCOMPARE(s.state().recentResults.at(0).deviceName, QStringLiteral("Gamma"));
    QCOMPARE(results.size(), 2);
    QVERIFY(!s.sendContext("s"));
    QCOMPARE(sessionIds(r.history.saves.last()), (QStringList{"f", "s"}));
    // The next snapshot does not build them again.
    const int saves = r.history.saves.size();
    // The live state now holds both as final, so there is no change from running to final left to
    // act on.
    s.handleLine(stateLine(R"({"sessions":[{"sessionId":"s","state":"completed","remoteIp":"10.0.0.2"},
        {"sessionId":"f","state":"failed"}]})"));
    QCOMPARE(results.size(), 2);
    QCOMPARE(r.history.saves.size(), saves);
    // The final event written after the snapshot refreshes the entry and is
    // not announced a second time.
    s.handleLine(eventLine(R"({"type":"session_failed","sessionId":"f","direction":"receive","message":"peer gone"})"));
    QCOMPARE(results.size(), 2);
    QCOMPARE(s.state().recentResults.first().errorMessage.value_or(QString()), QStringLiteral("peer gone"));
    // The message of the late event is new to the entry, so it is written once more although
    // nothing is announced.
    QCOMPARE(r.history.saves.size(), saves + 1);
    // The note that the end came from a snapshot is used up by the first final event, so this one
    // is announced like any other.
    s.handleLine(eventLine(R"({"type":"session_failed","sessionId":"f","direction":"receive"})"));
    QCOMPARE(results.size(), 3);  // a second end of the same session counts as usual
  }

  void largeSnapshots() {
    Rig r(std::nullopt);
    EventStore& s = *r.store;
    auto big = [](const char* stateOfFirst) {
      Json sessions = Json::array();
      // 300 sessions of roughly 95 bytes each give about 28 KB, above the 16 KB from which
      // snapshots go through the SnapshotReader. The first session's state is the only thing that
      // differs between the calls.
      for (int i = 0; i < 300; ++i) {
        sessions.push_back(Json{{"sessionId", "s" + std::to_string(i)},
                                {"remoteIp", "10.0.0.2"},
                                {"state", i == 0 ? stateOfFirst : "completed"},
                                {"createdAt", "2024-01-01T00:00:00Z"}});
      }
      return line(Json{{"type", "state"}, {"self", Json{{"DeviceID", "me"}}}, {"sessions", sessions}});
    };
    QVERIFY(big("transferring").size() > EventStore::kLargeMessageBytes);
    s.handleLine(progressLine("s0", 5, 10));
    s.handleLine(big("transferring"));
    QCOMPARE(s.state().sessions.size(), 300);
    QCOMPARE(stateOf(s, "s0"), SessionState::Transferring);
    QCOMPARE(s.state().self->deviceId, QStringLiteral("me"));
    // The end of s0 comes only with the snapshot: its entry is built.
    s.handleLine(big("completed"));
    QCOMPARE(stateOf(s, "s0"), SessionState::Completed);
    // The other 299 sessions were already completed when they first appeared, so they make no
    // entries.
    QCOMPARE(sessionIds(s.state().recentResults), QStringList{"s0"});
    // A broken large snapshot is dropped whole.
    QByteArray broken = big("failed");
    // Cuts off the end of the JSON. The "failed" of s0 stands earlier in the message and is
    // readable by then, so a reader that applied sessions as it went would let it through.
    broken.chop(2);
    s.handleLine(broken);
    QCOMPARE(stateOf(s, "s0"), SessionState::Completed);
  }

  void extractionCounts() {
    Rig r(std::nullopt);
    QSignalSpy spy(r.store.get(), &EventStore::extractProgress);
    r.store->handleLine(eventLine(R"({"type":"extract_progress","direction":"receive","fileCount":7,"message":"a"})"));
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.first().first().toLongLong(), 7);
    // The count goes out as a signal only and never enters the state, so there is nothing to
    // publish.
    QCOMPARE(r.store->publications(), 0u);
  }
};

// Runs on a QCoreApplication: the event loop is needed for sockets, the daemon process and the
// QTRY macros, a display is not. The moc file is included because the class with Q_OBJECT is
// declared in this source file.
QTEST_GUILESS_MAIN(EventStoreTest)
#include "event_store_test.moc"
