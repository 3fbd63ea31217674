// TransferHistoryStore in virtual time over the live state it attaches
// to: the entry a finished session becomes and its later refreshes, the
// list operations and which of them write, the load that merges with what
// was built meanwhile and follows the download folder, the retry contexts
// of sends, and the one modify-and-persist path against a real history
// file that cannot be written.
#include <QSignalSpy>
#include <QtTest>

#include "testsupport/test_main.h"
#include "testsupport/await.h"
#include "testsupport/live_fixtures.h"
#include "testsupport/live_rig.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace drovel::app::fixtures;
using namespace std::chrono_literals;

class TransferHistoryStoreTest : public QObject {
  Q_OBJECT

 private slots:
  void finishedSessionBecomesAnEntry() {
    LiveRig r(std::nullopt);
    LiveStateStore& s = *r.live;
    QSignalSpy results(&s, &LiveStateStore::transferResult);
    const QString dl = r.settings.value().downloadDir;
    r.handleLine(stateLine(R"({"sessions":[{"sessionId":"s","state":"transferring","remoteIp":"10.0.0.2"}]})"));
    r.handleLine(eventLine(R"({"type":"session_started","sessionId":"s","direction":"receive","peerIp":"10.0.0.2",
        "peerDeviceName":"Beta"})"));
    r.handleLine(line(Json{{"type", "transfer_event"},
                           {"event", Json{{"type", "file_completed"}, {"sessionId", "s"}, {"direction", "receive"},
                                          {"filePath", "a.txt"}, {"finalPath", (dl + "/a.txt").toStdString()}}}}));
    r.handleLine(eventLine(R"({"type":"session_completed","sessionId":"s","direction":"receive","sentBytes":3,"totalBytes":3})"));
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.first().first().value<TransferResult>(), (TransferResult{true, Direction::Receive}));
    QCOMPARE(stateOf(s.state(), "s"), SessionState::Completed);
    const auto& e = s.state().recentResults.first();
    QCOMPARE(e.deviceName, QStringLiteral("Beta"));
    QCOMPARE(e.rootPaths, QStringList{dl + "/a.txt"});
    QCOMPARE(r.storage.saves.size(), 1);
    QCOMPARE(r.storage.saves.last().size(), 1);
    const QDateTime built = e.createdAt;

    // A file reported after the end joins the entry; 350 ms after the end
    // the entry is built once more.
    r.handleLine(line(Json{{"type", "transfer_event"},
                           {"event", Json{{"type", "file_completed"}, {"sessionId", "s"}, {"direction", "receive"},
                                          {"filePath", "b.txt"}, {"finalPath", (dl + "/b.txt").toStdString()}}}}));
    QCOMPARE(s.state().recentResults.first().rootPaths, (QStringList{dl + "/a.txt", dl + "/b.txt"}));
    QCOMPARE(r.storage.saves.size(), 2);
    r.advance(349ms);
    QCOMPARE(r.storage.saves.size(), 2);
    r.advance(1ms);
    QCOMPARE(r.storage.saves.size(), 3);
    QCOMPARE(s.state().recentResults.first().createdAt, built.addMSecs(350));

    // A failed send.
    r.handleLine(eventLine(R"({"type":"session_failed","sessionId":"f","direction":"send","message":"boom"})"));
    QCOMPARE(results.last().first().value<TransferResult>(), (TransferResult{false, Direction::Send}));
    QCOMPARE(sessionIds(s.state().recentResults), (QStringList{"f", "s"}));
    QCOMPARE(s.state().recentResults.first().errorMessage.value(), QStringLiteral("boom"));
  }

  void historyOperationsAndTheirWrites() {
    LiveRig r;
    QVERIFY(r.started);
    LiveStateStore& s = *r.live;
    r.storage.next = [] {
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
    await(r.history->loadPersistedRecentResults());
    QCOMPARE(sessionIds(s.state().recentResults), (QStringList{"a", "b", "c"}));
    QCOMPARE(r.storage.saves.size(), 1);

    r.history->removePendingTask("  ");
    r.history->removePendingTask("nope");
    QCOMPARE(r.storage.saves.size(), 1);  // nothing removed, nothing written
    r.history->removeRecentResult("nope");
    QCOMPARE(r.storage.saves.size(), 2);  // written even unchanged

    r.history->displacePendingTasksForDevice("d1");
    QCOMPARE(r.storage.saves.size(), 3);
    QVERIFY(s.state().recentResults.at(0).belongsInUnfinishedSection());
    r.history->displacePendingTasksForDevice("d1");
    QCOMPARE(r.storage.saves.size(), 3);  // nothing left to displace

    r.history->cancelPendingTask(" a ");
    QCOMPARE(sessionIds(s.state().recentResults), (QStringList{"b", "c"}));
    QCOMPARE(r.storage.saves.size(), 4);
    QTRY_VERIFY([&] {
      for (const Json& q : r.fake->requests()) {
        if (q["path"] == "/tasks/cleanup-peer") {
          return parseJson(QByteArray::fromStdString(q["body"].get<std::string>())) ==
                 json(R"({"target":"10.0.0.2:53317","taskId":"tsk-a"})");
        }
      }
      return false;
    }());
    r.history->cancelPendingTask("b");  // no task id: only removed
    QCOMPARE(sessionIds(s.state().recentResults), QStringList{"c"});

    r.history->dismissDisconnectedDevice("nobody");
    QCOMPARE(r.storage.saves.size(), 6);  // written even unchanged
    r.history->clearRecentSendResults();
    QCOMPARE(sessionIds(r.storage.saves.last()), QStringList{"c"});
    r.history->clearRecentReceiveResults();
    QVERIFY(r.storage.saves.last().isEmpty());
    int cleanups = 0;
    for (const Json& q : r.fake->requests()) cleanups += q["path"] == "/tasks/cleanup-peer";
    QCOMPARE(cleanups, 1);
  }

  void loadMergesAndFollowsTheDownloadFolder() {
    LiveRig r(std::nullopt);
    LiveStateStore& s = *r.live;
    r.handleLine(eventLine(R"({"type":"session_failed","sessionId":"new","direction":"send"})"));
    RecentResults stored = storedEntries(2);
    stored << entry("new", "send", "completed");  // an older copy of a live entry
    r.storage.next = stored;
    await(r.history->loadPersistedRecentResults());
    QCOMPARE(sessionIds(s.state().recentResults), (QStringList{"old0", "old1", "new"}));
    QCOMPARE(s.state().recentResults.last().state, SessionState::Completed);

    r.storage.next = RecentResults{};
    r.start();
    const int loads = r.storage.loads;
    r.settings.setDownloadDir(r.dir.filePath("other"));
    QTRY_COMPARE(r.storage.loads, loads + 1);
    QCOMPARE(r.storage.loadDirs.last(), r.dir.filePath("other"));
    QCOMPARE(s.state().recentResults.size(), 3);  // an empty load changes nothing
    r.settings.setIntegrityCheckEnabled(true);
    QTest::qWait(20);
    QCOMPARE(r.storage.loads, loads + 1);  // other settings do not reload
  }

  void newSendDisplacesEarlierFailures() {
    LiveRig r(std::nullopt);
    LiveStateStore& s = *r.live;
    SendRetryContext ctx;
    ctx.deviceId = "dev-b";
    ctx.targetAddress = "10.0.0.2:53317";
    ctx.paths = {"/x"};
    ctx.taskId = "tsk-1";
    r.history->registerSendContext("s1", ctx);
    r.handleLine(eventLine(R"({"type":"session_failed","sessionId":"s1","direction":"send"})"));
    QVERIFY(s.state().recentResults.first().canRetry());
    QVERIFY(!s.state().recentResults.first().displaced);
    QVERIFY(!r.history->sendContext("s1"));  // dropped with the end of its session
    // Its device shows as a placeholder while the daemon does not list it.
    QCOMPARE(s.liveDevices().size(), 1);
    QCOMPARE(s.liveDevices().first().status, QStringLiteral("disconnected"));

    ctx.deviceId = " dev-b ";  // the registering id is trimmed
    r.history->registerSendContext("s2", ctx);
    QVERIFY(s.state().recentResults.first().displaced);
    QVERIFY(s.liveDevices().isEmpty());
  }

  // The one path by which the list changes outside the merges: computed
  // from the newest list, published at once with the merges that wait,
  // then written; a change that changes nothing publishes and writes
  // nothing; a write that fails is logged and the list stays in memory.
  void modifyPublishesThenWrites() {
    QTemporaryDir dir;
    VirtualScheduler sched;
    QtHttpClient http;
    PreferenceStore prefs(dir.filePath("app.ini"));
    SettingsNotifier settings(prefs);
    const int port = freeLoopbackPort();
    HttpBridge bridge(http, [port] { return port; }, sched);
    EventStreamClient stream({sched, http, [port] { return port; }});
    LiveStateStore live({sched, stream});
    // A file where the history file's folder should be: every write fails.
    QFile blocker(dir.filePath("blocked"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    HistoryFile file(dir.filePath("blocked/history.ini"));
    TransferHistoryStore history({sched, live, file, settings, bridge});

    stream.handleLine(progressLine("a", 1));
    QVERIFY(live.hasWaitingState());
    const quint64 before = live.publications();
    QVERIFY(!history.modify([](const RecentResults&) { return std::nullopt; }));
    QCOMPARE(live.publications(), before);
    QVERIFY(live.hasWaitingState());
    file.flush();
    QCOMPARE(file.writeCount(), 0u);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("transfer history could not be written"));
    QVERIFY(history.modify([](const RecentResults& list) {
      RecentResults next = list;
      next.prepend(entry("new", "receive", "completed"));
      return next;
    }));
    QCOMPARE(live.publications(), before + 1);
    QVERIFY(!live.hasWaitingState());
    QCOMPARE(live.state().progressMap.find("a")->sentBytes, 1);
    file.flush();
    QCOMPARE(file.writeCount(), 1u);
    QVERIFY(!QFileInfo::exists(dir.filePath("blocked/history.ini")));
    QCOMPARE(sessionIds(live.state().recentResults), QStringList{"new"});

    // The next change starts from the list in memory and writes it whole.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("transfer history could not be written"));
    history.removeRecentResult("nope");
    file.flush();
    QCOMPARE(file.writeCount(), 2u);
    QCOMPARE(sessionIds(live.state().recentResults), QStringList{"new"});
  }
};

DROVEL_TEST_GUILESS_MAIN(TransferHistoryStoreTest)
#include "transfer_history_store_test.moc"
