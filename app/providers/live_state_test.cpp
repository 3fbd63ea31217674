// The pure merges of the live state: snapshots, file lists, progress and
// speed rules, the session state table, placeholders and sorting.
#include <QtTest>

#include "testsupport/test_main.h"
#include "providers/live_state.h"
#include "testsupport/live_fixtures.h"

using namespace drovel::app;
using namespace drovel::app::fixtures;

namespace {

LiveState withProgress(LiveState s, const TransferProgress& p) {
  s.progressMap.insert(p.sessionId, p);
  return s;
}

QStringList paths(const QList<TransferProgress>& rows) {
  QStringList out;
  for (const auto& r : rows) out << r.filePath.value_or(QString());
  return out;
}

}  // namespace

class LiveStateTest : public QObject {
  Q_OBJECT

 private slots:
  void snapshotReadsKeysAndClearsSelf() {
    LiveState prev;
    prev.self = SelfInfo{QStringLiteral("me"), QStringLiteral("Me"), QStringLiteral("10.0.0.1"), QStringLiteral("ABC"), 53317};
    const LiveState s = live::fromStateJson(json(R"({"type":"state","pending":null,"devices":null,
        "sessions":[{"sessionId":"s1","state":"transferring"}]})"), prev, at());
    QVERIFY(!s.self.has_value());
    QVERIFY(s.pendingReceives.isEmpty());
    QVERIFY(s.devices.isEmpty());
    QCOMPARE(s.sessions.size(), 1);
    QCOMPARE(s.sessionRefs.value("s1").state, SessionState::Transferring);
    QVERIFY(s.sessionActionLoading.isEmpty());

    const LiveState t = live::fromStateJson(json(R"({"self":{"DeviceID":"me","Port":53317},
        "pending":[{"sessionId":"p1","files":[{"size":10,"kind":"file"}]}]})"), s, at());
    QCOMPARE(t.self->deviceId, QStringLiteral("me"));
    QCOMPARE(t.pendingReceives.size(), 1);
    QCOMPARE(t.pendingReceives.first().totalBytes, 10);
    // Session references are kept for the life of the state.
    QCOMPARE(t.sessionRefs.value("s1").sessionId, QStringLiteral("s1"));
  }

  void snapshotTypeErrorsFailWhole() {
    const char* bad[] = {
        R"({"sessions":{}})", R"({"sessions":[1]})", R"({"self":[]})", R"({"devices":[{"port":"1"}]})",
        R"({"pending":[{"files":[3]}]})", R"({"sessions":[{"remotePort":1.5}]})"};
    for (const char* b : bad) {
      QVERIFY_THROWS_EXCEPTION(JsonTypeError, live::fromStateJson(json(b), LiveState(), at()));
    }
  }

  void snapshotPrunesProgress() {
    LiveState prev;
    prev = withProgress(prev, ev(R"({"type":"session_progress","sessionId":"done","direction":"send"})"));
    prev = withProgress(prev, ev(R"({"type":"session_progress","sessionId":"recv","direction":"receive"})"));
    prev = withProgress(prev, ev(R"({"type":"session_completed","sessionId":"recvDone","direction":"receive"})"));
    prev = withProgress(prev, ev(R"({"type":"session_started","sessionId":"run","direction":"send"})"));
    const LiveState s = live::fromStateJson(json(R"({"sessions":[
        {"sessionId":"done","state":"completed"},{"sessionId":"recv","state":"completed"},
        {"sessionId":"recvDone","state":"completed"},{"sessionId":"run","state":"transferring"}]})"), prev, at());
    QCOMPARE(s.progressMap.keys(), (QStringList{"recv", "run"}));
  }

  void snapshotKeepsOrDropsFileLists_data() {
    QTest::addColumn<QString>("direction");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("inHistory");
    QTest::addColumn<QString>("sessionState");
    QTest::addColumn<qint64>("mergeAfterMs");
    QTest::addColumn<bool>("kept");
    QTest::newRow("finished receive 5 s later") << "receive" << "file_completed" << true << "completed" << 5000LL << true;
    QTest::newRow("finished receive 12 s later") << "receive" << "file_completed" << true << "completed" << 12000LL << false;
    QTest::newRow("send with a started file, no entry") << "send" << "file_started" << false << "completed" << 600000LL << true;
    QTest::newRow("send finished, entry written") << "send" << "file_completed" << true << "completed" << 0LL << false;
    QTest::newRow("active session") << "send" << "file_progress" << true << "transferring" << 600000LL << true;
    QTest::newRow("receive still running") << "receive" << "file_progress" << true << "completed" << 600000LL << true;
    QTest::newRow("progress only, no entry") << "send" << "file_progress" << false << "failed" << 0LL << false;
  }
  void snapshotKeepsOrDropsFileLists() {
    QFETCH(QString, direction);
    QFETCH(QString, type);
    QFETCH(bool, inHistory);
    QFETCH(QString, sessionState);
    QFETCH(qint64, mergeAfterMs);
    QFETCH(bool, kept);
    LiveState prev;
    prev.fileProgressMap.insert("s", {fileRow("s", direction, "/a", "/dl/a", type)});
    if (inHistory) prev.recentResults = {entry("s", direction, "completed")};
    Json snap = json(R"({"sessions":[{"sessionId":"s"}]})");
    snap["sessions"][0]["state"] = sessionState.toStdString();
    const LiveState s = live::fromStateJson(snap, prev, at(mergeAfterMs));
    QCOMPARE(s.fileProgressMap.contains("s"), kept);
  }

  void snapshotThatRepeatsKeepsCollections() {
    const Json snap = json(R"({"devices":[{"deviceId":"d","lastSeenAt":"2024-01-01T00:00:00Z"}],
        "sessions":[{"sessionId":"s","state":"transferring","createdAt":"2024-01-01T00:00:00Z"}]})");
    const LiveState a = live::fromStateJson(snap, LiveState(), at());
    const LiveState b = live::fromStateJson(snap, a, at(2000));
    QVERIFY(b.devices.isSharedWith(a.devices));
    QVERIFY(b.sessions.isSharedWith(a.sessions));
    QVERIFY(b.sessionRefs.isSharedWith(a.sessionRefs));
  }

  void unchangedFileEventReturnsSameRecord() {
    LiveState s0;
    s0.recentResults = {entry("x", "send", "completed")};
    const auto p = ev(R"({"type":"file_progress","sessionId":"s","filePath":"/a","sentBytes":5,"totalBytes":10})");
    const LiveState s1 = live::mergeFileTransferEvent(s0, p);
    QVERIFY(!s1.sameAs(s0));
    QVERIFY(s1.recentResults.isSharedWith(s0.recentResults));
    const LiveState s2 = live::mergeFileTransferEvent(s1, ev(R"({"type":"file_progress","sessionId":"s",
        "filePath":"/a","sentBytes":5,"totalBytes":10})", 100));
    QVERIFY(s2.sameAs(s1));
    // No file path: nothing to fold.
    QVERIFY(live::mergeFileTransferEvent(s1, ev(R"({"type":"session_progress","sessionId":"s"})")).sameAs(s1));
  }

  void fileListIsBoundedAndSorted() {
    LiveState s;
    QList<TransferProgress> rows;
    for (int i = 0; i < 100; ++i) rows << fileRow("s", "send", QStringLiteral("/run/%1").arg(i, 3, 10, QChar('0')), {}, "file_started");
    for (int i = 0; i < 100; ++i) rows << fileRow("s", "send", QStringLiteral("/done/%1").arg(i + 100, 3, 10, QChar('0')));
    s.fileProgressMap.insert("s", rows);

    // The 201st running file is not listed.
    const LiveState a = live::mergeFileTransferEvent(s, ev(R"({"type":"file_started","sessionId":"s","filePath":"/run/new"})"));
    QVERIFY(a.sameAs(s));
    // A finished file that sorts first among the finished ones pushes the
    // last finished entry out.
    const LiveState b = live::mergeFileTransferEvent(s, ev(R"({"type":"file_completed","sessionId":"s","filePath":"/done/000"})"));
    const auto list = b.fileProgressMap.value("s");
    QCOMPARE(list.size(), 200);
    QCOMPARE(list.at(100).filePath.value(), QStringLiteral("/done/000"));
    QVERIFY(!paths(list).contains("/done/199"));
    QCOMPARE(list.last().filePath.value(), QStringLiteral("/done/198"));
    // One sorting after all others is cut off, and changes nothing.
    const LiveState c = live::mergeFileTransferEvent(s, ev(R"({"type":"file_failed","sessionId":"s","filePath":"/zzz"})"));
    QVERIFY(c.sameAs(s));

    // An unsorted list is sorted whole: running first, then finished, each by path.
    LiveState u;
    u.fileProgressMap.insert("s", {fileRow("s", "send", "/b"), fileRow("s", "send", "/c", {}, "file_started"),
                                   fileRow("s", "send", "/a")});
    const auto sorted = live::mergeFileTransferEvent(u, ev(R"({"type":"file_completed","sessionId":"s","filePath":"/0"})"))
                            .fileProgressMap.value("s");
    QCOMPARE(paths(sorted), (QStringList{"/c", "/0", "/a", "/b"}));
  }

  void speedAndByteRules_data() {
    QTest::addColumn<QString>("previous");
    QTest::addColumn<qint64>("previousAtMs");
    QTest::addColumn<QString>("next");
    QTest::addColumn<qint64>("nextAtMs");
    QTest::addColumn<QString>("type");
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<double>("speed");
    QTest::addColumn<bool>("scanComplete");
    QTest::addColumn<bool>("growing");
    QTest::addColumn<qint64>("fileCount");
    QTest::newRow("speed over 250 ms")
        << R"({"type":"session_progress","sessionId":"s","sentBytes":1000,"totalBytes":900000})" << 0LL
        << R"({"type":"session_progress","sessionId":"s","sentBytes":251000,"totalBytes":900000})" << 250LL
        << "session_progress" << 251000LL << 900000LL << 1000000.0 << false << false << 0LL;
    QTest::newRow("same instant gives no speed")
        << R"({"type":"session_progress","sessionId":"s","sentBytes":1000,"totalBytes":900000})" << 0LL
        << R"({"type":"session_progress","sessionId":"s","sentBytes":251000,"totalBytes":900000})" << 0LL
        << "session_progress" << 251000LL << 900000LL << 0.0 << false << false << 0LL;
    QTest::newRow("scan complete keeps sent bytes")
        << R"({"type":"session_progress","sessionId":"s","sentBytes":300,"totalBytes":1000})" << 0LL
        << R"({"type":"session_scan_complete","sessionId":"s","sentBytes":500,"totalBytes":1000,"fileCount":4})" << 10LL
        << "session_scan_complete" << 300LL << 1000LL << 0.0 << true << false << 4LL;
    QTest::newRow("late scan keeps a running transfer")
        << R"({"type":"session_progress","sessionId":"s","sentBytes":300,"totalBytes":1000,"fileCount":2})" << 0LL
        << R"({"type":"session_scanning","sessionId":"s","sentBytes":0,"totalBytes":5000,"fileCount":9})" << 10LL
        << "session_progress" << 300LL << 5000LL << 0.0 << false << true << 9LL;
    QTest::newRow("total never shrinks")
        << R"({"type":"session_progress","sessionId":"s","sentBytes":300,"totalBytes":1000})" << 0LL
        << R"({"type":"session_progress","sessionId":"s","sentBytes":400,"totalBytes":800})" << 100LL
        << "session_progress" << 400LL << 1000LL << 1000.0 << false << false << 0LL;
    QTest::newRow("sent above every total raises it")
        << R"({"type":"session_progress","sessionId":"s","sentBytes":300,"totalBytes":1000})" << 0LL
        << R"({"type":"session_progress","sessionId":"s","sentBytes":1500,"totalBytes":900})" << 1000LL
        << "session_progress" << 1500LL << 1500LL << 1200.0 << false << true << 0LL;
    QTest::newRow("sent never shrinks")
        << R"({"type":"session_progress","sessionId":"s","sentBytes":300,"totalBytes":1000})" << 0LL
        << R"({"type":"session_finalizing","sessionId":"s","sentBytes":0})" << 100LL
        << "session_finalizing" << 300LL << 1000LL << 0.0 << false << false << 0LL;
  }
  void speedAndByteRules() {
    QFETCH(QString, previous);
    QFETCH(qint64, previousAtMs);
    QFETCH(QString, next);
    QFETCH(qint64, nextAtMs);
    const TransferProgress p = ev(json(previous.toUtf8().constData()), previousAtMs);
    const TransferProgress r = live::withSpeed(&p, ev(json(next.toUtf8().constData()), nextAtMs));
    QTEST(r.eventType.text(), "type");
    QTEST(r.sentBytes, "sent");
    QTEST(r.totalBytes, "total");
    QTEST(r.speedBytesPerSec, "speed");
    QTEST(r.scanComplete, "scanComplete");
    QTEST(r.totalGrowing, "growing");
    QTEST(r.fileCount, "fileCount");
  }

  void peerFieldsCompletedFromPrevious() {
    const auto p = ev(R"({"type":"session_started","sessionId":"s","peerIp":"10.0.0.2","peerDeviceId":"d",
        "peerDeviceName":"Beta"})");
    const auto r = live::withSpeed(&p, ev(R"({"type":"session_progress","sessionId":"s","peerDeviceName":"Other"})"));
    QCOMPARE(r.peerIp.value(), QStringLiteral("10.0.0.2"));
    QCOMPARE(r.peerDeviceId.value(), QStringLiteral("d"));
    QCOMPARE(r.peerDeviceName.value(), QStringLiteral("Other"));
  }

  void sessionStateTable_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("current");  // "-" = no session
    QTest::addColumn<QString>("expected");  // "" = no change
    QTest::newRow("started keeps paused") << "session_started" << "paused" << "";
    QTest::newRow("failed replaces completed") << "session_failed" << "completed" << "failed";
    QTest::newRow("scanning replaces finalizing") << "session_scanning" << "finalizing" << "scanning";
    QTest::newRow("scanning blocked by awaiting") << "session_scanning" << "awaiting_confirm" << "";
    QTest::newRow("awaiting blocked by transferring") << "session_awaiting_confirm" << "transferring" << "";
    QTest::newRow("awaiting after scanning") << "session_awaiting_confirm" << "scanning" << "awaiting_confirm";
    QTest::newRow("progress after connecting") << "session_progress" << "connecting" << "transferring";
    QTest::newRow("hashing blocked by cancelled") << "session_hashing" << "cancelled" << "";
    QTest::newRow("waiting ack") << "session_waiting_ack" << "transferring" << "waiting_ack";
    QTest::newRow("completed always") << "session_completed" << "failed" << "completed";
    QTest::newRow("scan complete never") << "session_scan_complete" << "scanning" << "";
    QTest::newRow("no session") << "session_finalizing" << "-" << "finalizing";
    QTest::newRow("file event") << "file_completed" << "transferring" << "";
  }
  void sessionStateTable() {
    QFETCH(QString, type);
    QFETCH(QString, current);
    QFETCH(QString, expected);
    const auto r = live::sessionStateFor(
        EventType::fromText(type), current == "-" ? std::nullopt : std::optional(SessionState::fromText(current)));
    QCOMPARE(r.value_or(SessionState()).text(), expected);
  }

  void sessionLevelMergeUpdatesListRefsAndHistory() {
    LiveState s;
    s.sessions = {session("s", "transferring"), session("t", "paused")};
    s.sessionRefs.insert("s", s.sessions.at(0));
    s.devices = {device("dev-b", "Beta", "10.0.0.2")};
    s.fileProgressMap.insert("s", {fileRow("s", "send", "/src/a.txt")});
    const QList<Session> before = s.sessions;

    const LiveState r = live::mergeTransferEvent(
        s, ev(R"({"type":"session_completed","sessionId":"s","direction":"send","sentBytes":5,"totalBytes":5})"),
        "/dl", std::nullopt, at());
    QCOMPARE(r.sessions.at(0).state, SessionState::Completed);
    QCOMPARE(r.sessions.at(1).state, SessionState::Paused);
    QCOMPARE(before.at(0).state, SessionState::Transferring);  // the input is untouched
    QCOMPARE(r.sessionRefs.value("s").state, SessionState::Completed);
    QCOMPARE(r.recentResults.size(), 1);
    QCOMPARE(r.recentResults.first().deviceName, QStringLiteral("Beta"));
    QCOMPARE(r.recentResults.first().rootPaths, QStringList{"/src/a.txt"});
    QVERIFY(r.fileProgressMap.isSharedWith(s.fileProgressMap));

    // Blocked by the table: only the progress map changes.
    const LiveState p = live::mergeTransferEvent(s, ev(R"({"type":"session_started","sessionId":"t"})"), "/dl",
                                                 std::nullopt, at());
    QVERIFY(p.sessions.isSharedWith(s.sessions));
    QVERIFY(!p.progressMap.isSharedWith(s.progressMap));

    // A session no snapshot listed still reaches the history, without a
    // session record.
    const LiveState u = live::mergeTransferEvent(LiveState(), ev(R"({"type":"session_completed","sessionId":"u",
        "direction":"receive","peerIp":"10.0.0.9"})"), "/dl", std::nullopt, at());
    QVERIFY(u.progressMap.contains("u"));
    QVERIFY(u.sessions.isEmpty());
    QVERIFY(!u.sessionRefs.contains("u"));
    QCOMPARE(u.recentResults.first().deviceName, QStringLiteral("10.0.0.9"));
  }

  void placeholdersAndSorting() {
    Device a = device("a", "Alpha", "10.0.0.2");
    Device dup = device("a", "Alpha again", "10.0.0.3");
    Device scan = device("scan:1", "", "10.0.0.2");
    Device scanOther = device("scan:2", "", "10.0.0.7");
    RecentTransferResult failed = entry("f", "send", "failed");
    failed.retryPaths = {"/x"};
    failed.retryDeviceId = "gone";
    failed.deviceName = "Gone device";
    RecentTransferResult displaced = failed;
    displaced.sessionId = "g";
    displaced.retryDeviceId = "old";
    displaced.displaced = true;
    RecentTransferResult ofKnown = failed;
    ofKnown.sessionId = "h";
    ofKnown.retryDeviceId = "a";
    const auto list = live::devicesWithPlaceholders({a, dup, scan, scanOther}, {failed, displaced, ofKnown});
    QCOMPARE(list.size(), 3);
    QCOMPARE(list.at(0).deviceName, QStringLiteral("Alpha"));
    QCOMPARE(list.at(1).deviceId, QStringLiteral("scan:2"));
    QCOMPARE(list.at(2).deviceId, QStringLiteral("gone"));
    QCOMPARE(list.at(2).status, QStringLiteral("disconnected"));
    QCOMPARE(list.at(2).deviceName, QStringLiteral("Gone device"));
    QCOMPARE(list.at(2).port, 0);

    const auto sorted = live::sortDevices({device("2", "Beta", "x", 1, 60000), device("1", "alpha", "y", 1, 60000),
                                           device("3", "zed", "z", 1, 0)},
                                          at());
    QCOMPARE(sorted.at(0).deviceName, QStringLiteral("zed"));  // online first
    QCOMPARE(sorted.at(1).deviceName, QStringLiteral("alpha"));
    QCOMPARE(sorted.at(2).deviceName, QStringLiteral("Beta"));
  }
};

DROVEL_TEST_GUILESS_MAIN(LiveStateTest)
#include "live_state_test.moc"
