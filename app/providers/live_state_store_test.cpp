// LiveStateStore in virtual time, fed line by line through the stream
// client as the application wires them: the publish throttle, the slices'
// signals, optimistic states and session actions, and the interleavings
// that used to lose data (a direct publication undone by the timer, a
// snapshot dropped while a state waits, a send that ended before it was
// primed, a final event the stream lost).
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

// Each test builds its own LiveRig, so publication counts and saved lists start fresh. Input goes
// in through handleLine, and advance moves the clock: a merge that should be visible in state()
// needs 33 ms to pass unless its kind publishes at once.
class LiveStateStoreTest : public QObject {
  Q_OBJECT

 private slots:
  // ------------------------------------------------------------ throttle

  void throttledPublication() {
    LiveRig r(std::nullopt);
    LiveStateStore& s = *r.live;
    r.handleLine(progressLine("a", 1));
    QCOMPARE(s.publications(), 0u);
    // 32 ms is the last moment before kThrottle runs out; the single millisecond after it must
    // fire the timer.
    r.advance(32ms);
    QCOMPARE(s.publications(), 0u);
    r.advance(1ms);
    QCOMPARE(s.publications(), 1u);
    QCOMPARE(s.state().progressMap.find("a")->sentBytes, 1);

    // A burst every 10 ms: one publication per 33 ms, the newest merge wins.
    QList<qint64> at;
    connect(&s, &LiveStateStore::stateChanged, [&] { at << r.sched.monotonicMs(); });
    const qint64 t0 = r.sched.monotonicMs();
    for (int i = 0; i < 11; ++i) {
      r.handleLine(progressLine("a", 10 + i));
      r.advance(10ms);
    }
    r.advance(100ms);
    // Events come at 0, 10 and so on up to 100 ms. The first starts a timer that fires at 33; the
    // next one to find no timer comes at 40 and fires at 73, and the one at 80 fires at 113. The
    // last event, at 100, still falls into that third window, so its value 20 is the final one.
    QCOMPARE(at, (QList<qint64>{t0 + 33, t0 + 73, t0 + 113}));
    QCOMPARE(s.state().progressMap.find("a")->sentBytes, 20);

    // The three immediate types publish at once, with what waited.
    for (const char* type : {"session_started", "session_completed", "session_failed"}) {
      const quint64 before = s.publications();
      // From the second round on this repeats the value 100, yet a state waits all the same:
      // throttled stores the merge without comparing, and only publish does that.
      r.handleLine(progressLine("a", 100));
      QVERIFY(s.hasWaitingState());
      Json e = json(R"({"sessionId":"b","direction":"send"})");
      e["type"] = type;
      r.handleLine(line(Json{{"type", "transfer_event"}, {"event", e}}));
      // No time has passed since the event, so this publication cannot come from the timer.
      QCOMPARE(s.publications(), before + 1);
      QVERIFY(!s.hasWaitingState());
      QCOMPARE(s.state().progressMap.find("a")->sentBytes, 100);
      // Goes beyond the time at which the first timer would have fired. An unchanged count shows
      // that publishNow cancelled it.
      r.advance(50ms);
      QCOMPARE(s.publications(), before + 1);
    }
  }

  // Guards the rule that merges hand back untouched containers as they were. publish compares by
  // shared data, so a merge that copied an equal list would show up here as an extra signal.
  void slicesSignalOnlyWhatChanged() {
    LiveRig r(std::nullopt);
    LiveStateStore& s = *r.live;
    const char* snapshot = R"({"sessions":[{"sessionId":"a","state":"transferring","createdAt":"2024-01-01T00:00:00Z"}],
        "devices":[{"deviceId":"d","deviceName":"Beta","lastSeenAt":"2024-01-01T00:00:00Z"}]})";
    r.handleLine(stateLine(snapshot));
    QCOMPARE(s.liveDevices().size(), 1);
    // The spies are attached after the first snapshot, so its own signals are not counted.
    QSignalSpy sessions(&s, &LiveStateStore::sessionsChanged);
    QSignalSpy progress(&s, &LiveStateStore::progressChanged);
    QSignalSpy files(&s, &LiveStateStore::fileProgressChanged);
    QSignalSpy history(&s, &LiveStateStore::recentResultsChanged);
    QSignalSpy devices(&s, &LiveStateStore::devicesChanged);
    QSignalSpy any(&s, &LiveStateStore::stateChanged);
    r.handleLine(progressLine("a", 5));
    // 40 ms is enough for the 33 ms window, so the progress is published before the spies are
    // read.
    r.advance(40ms);
    QCOMPARE(progress.size(), 1);
    QCOMPARE(sessions.size(), 0);
    QCOMPARE(history.size(), 0);
    QCOMPARE(devices.size(), 0);
    r.handleLine(eventLine(R"({"type":"file_progress","sessionId":"a","filePath":"/f","sentBytes":1,"totalBytes":2})"));
    r.advance(40ms);
    QCOMPARE(files.size(), 1);
    // Still 1 from the earlier progress event: a record about one file must not replace the
    // session's progress map.
    QCOMPARE(progress.size(), 1);
    // The same file record again: nothing is published.
    const int before = any.size();
    r.handleLine(eventLine(R"({"type":"file_progress","sessionId":"a","filePath":"/f","sentBytes":1,"totalBytes":2})"));
    r.advance(40ms);
    // The timer does fire here, but publish finds the waiting state the same as the published one
    // and returns before any signal.
    QCOMPARE(any.size(), before);
    // The same snapshot again: no slice changes.
    r.handleLine(stateLine(snapshot));
    // A snapshot is merged and handed on at once, so no advance is needed before checking.
    QCOMPARE(sessions.size(), 0);
    QCOMPARE(devices.size(), 0);
  }

  // ------------------------------------------------------------ session actions

  void optimisticPauseResumeCancel() {
    LiveRig r(std::nullopt);
    LiveStateStore& s = *r.live;
    const char* transferring = R"({"sessions":[{"sessionId":"s","state":"transferring"}]})";
    r.handleLine(stateLine(transferring));
    r.handleLine(progressLine("s", 5));
    s.setSessionStateOptimistic("s", SessionState::Paused);
    QCOMPARE(stateOf(s.state(), "s"), SessionState::Paused);
    QCOMPARE(s.state().progressMap.find("s")->eventType, EventType::SessionProgress);
    // One second is inside the 3 s limit, so the snapshot that still says transferring is overlaid
    // with Paused.
    r.advance(1s);
    r.handleLine(stateLine(transferring));
    QCOMPARE(stateOf(s.state(), "s"), SessionState::Paused);
    // The overlay changes the session list only; the reference keeps what the daemon sent.
    QCOMPARE(s.state().sessionRefs.value("s").state, SessionState::Transferring);
    // Four seconds have now passed since the pause was set, so its timer has fired and the next
    // snapshot is shown as it is.
    r.advance(3s);
    r.handleLine(stateLine(transferring));
    QCOMPARE(stateOf(s.state(), "s"), SessionState::Transferring);

    // Resume confirmed by the next progress event.
    r.handleLine(stateLine(R"({"sessions":[{"sessionId":"s","state":"paused"}]})"));
    s.setSessionStateOptimistic("s", SessionState::Transferring);
    r.handleLine(progressLine("s", 6));
    // Stays below the 3 s limit on purpose of the check: the paused snapshot can get through only
    // because the progress event confirmed Transferring and ended the overlay.
    r.advance(1s);
    r.handleLine(stateLine(R"({"sessions":[{"sessionId":"s","state":"paused"}]})"));
    QCOMPARE(stateOf(s.state(), "s"), SessionState::Paused);  // confirmed, so the daemon's word counts again

    // Cancel removes the progress and the file list at once.
    r.handleLine(eventLine(R"({"type":"file_started","sessionId":"s","filePath":"/f"})"));
    r.handleLine(progressLine("s", 7));
    // Lets the waiting merge be published, because the next check reads state(), which does not
    // include waiting merges.
    r.advance(40ms);
    QVERIFY(s.state().fileProgressMap.contains("s"));
    s.setSessionStateOptimistic("s", SessionState::Cancelled);
    // Checked without advancing the clock, since setting an optimistic state publishes at once.
    QVERIFY(!s.state().progressMap.contains("s"));
    QVERIFY(!s.state().fileProgressMap.contains("s"));
    QCOMPARE(stateOf(s.state(), "s"), SessionState::Cancelled);
  }

  // Covers the ways a mark goes away: a matching snapshot, a session-level event and an explicit
  // clear.
  void sessionActionMarks() {
    LiveRig r(std::nullopt);
    LiveStateStore& s = *r.live;
    r.handleLine(stateLine(R"({"sessions":[{"sessionId":"s","state":"transferring"},{"sessionId":"t","state":"transferring"}]})"));
    s.setSessionActionLoading("s", SessionState::Paused);
    s.setSessionActionLoading("t", SessionState::Cancelled);
    QCOMPARE(s.state().sessionActionLoading.keys(), (QStringList{"s", "t"}));
    // A snapshot that still shows the old state keeps the marks.
    r.handleLine(stateLine(R"({"sessions":[{"sessionId":"s","state":"transferring"},{"sessionId":"t","state":"transferring"}]})"));
    QCOMPARE(s.state().sessionActionLoading.size(), 2);
    // The awaited state clears one, a session-level event the other (at once).
    r.handleLine(stateLine(R"({"sessions":[{"sessionId":"s","state":"paused"},{"sessionId":"t","state":"transferring"}]})"));
    // The mark of s asked for Paused and the snapshot says paused, so it goes; t waits for
    // Cancelled and is still transferring, so it stays.
    QCOMPARE(s.state().sessionActionLoading.keys(), QStringList{"t"});
    const quint64 before = s.publications();
    // A progress event would normally wait for the timer. It is published at once here because t
    // has a mark that the event answers.
    r.handleLine(progressLine("t", 1));
    QCOMPARE(s.publications(), before + 1);
    QVERIFY(s.state().sessionActionLoading.isEmpty());
    s.setSessionActionLoading("u", SessionState::Paused);
    s.clearSessionActionLoading("u");
    QVERIFY(s.state().sessionActionLoading.isEmpty());
    const quint64 quiet = s.publications();
    // Nothing is left to remove, so the call returns before publishing and the count stays the
    // same.
    s.clearSessionActionLoading("u");
    QCOMPARE(s.publications(), quiet);
  }

  // ------------------------------------------------------------ mended interleavings

  void directPublishIsNotUndoneByTheTimer() {
    LiveRig r(std::nullopt);
    LiveStateStore& s = *r.live;
    // The gate holds the load back until open is called, so a progress event can arrive in
    // between.
    r.storage.gate = std::make_shared<AsyncGate>();
    r.storage.next = storedEntries(3);
    bool loaded = false;
    // The closure must stay alive while the coroutine is suspended, because the coroutine reaches
    // its captures through it; the named variable lives until the end of the test.
    auto run = [&]() -> QCoro::Task<void> {
      co_await r.history->loadPersistedRecentResults();
      loaded = true;
    };
    run();
    r.handleLine(progressLine("a", 1));  // waits for the timer
    QVERIFY(s.hasWaitingState());
    r.storage.gate->open();
    // Opening the gate resumes the load in the same call, so the history is published while the
    // progress merge has not yet had its 33 ms.
    QVERIFY(loaded);
    QCOMPARE(s.state().recentResults.size(), 3);
    QCOMPARE(s.state().progressMap.find("a")->sentBytes, 1);  // the waiting merge went along
    // Passes the moment the old timer was due. Had it survived with its state from before the
    // load, the three entries would be gone again.
    r.advance(50ms);
    QCOMPARE(s.state().recentResults.size(), 3);

    // The same for a list operation and a session action.
    r.handleLine(progressLine("a", 2));
    r.history->removeRecentResult("old0");
    // Must come before the mark is set: a session-level event arriving afterwards would count as
    // the daemon's answer and remove it.
    r.handleLine(progressLine("a", 3));
    s.setSessionActionLoading("a", SessionState::Paused);
    r.advance(50ms);
    // All three changes have to survive together: the removed entry, the latest byte count and the
    // mark.
    QCOMPARE(sessionIds(s.state().recentResults), (QStringList{"old1", "old2"}));
    QCOMPARE(s.state().progressMap.find("a")->sentBytes, 3);
    QCOMPARE(s.state().sessionActionLoading.value("a"), SessionState::Paused);

    // The next end persists the whole history, not a short list.
    r.handleLine(progressLine("b", 1));
    r.handleLine(eventLine(R"({"type":"session_completed","sessionId":"b","direction":"send"})"));
    // The finished session goes in front of the two entries left after the removal, and the saved
    // list holds all of them.
    QCOMPARE(sessionIds(r.storage.saves.last()), (QStringList{"b", "old1", "old2"}));
  }

  // The snapshot must not push aside the merge that waits, nor be held back by it: one publication
  // carries both.
  void snapshotIsMergedWhileAStateWaits() {
    LiveRig r(std::nullopt);
    LiveStateStore& s = *r.live;
    r.handleLine(progressLine("a", 1));
    QVERIFY(s.hasWaitingState());
    r.handleLine(stateLine(R"({"sessions":[{"sessionId":"a","state":"transferring"}],
        "pending":[{"sessionId":"p","remoteDeviceName":"Beta","files":[]}]})"));
    // The clock has not moved, so the waiting state was taken along by the snapshot and not by the
    // timer.
    QVERIFY(!s.hasWaitingState());
    QCOMPARE(s.state().pendingReceives.size(), 1);
    QCOMPARE(s.state().progressMap.find("a")->sentBytes, 1);
  }

  // Follows a send whose end is known before the bridge's session and its retry context reach the
  // store, and checks that both still find their place.
  void sendThatFailedBeforeItWasPrimed() {
    LiveRig r(std::nullopt);
    LiveStateStore& s = *r.live;
    // The peer refused within milliseconds: the end arrives first.
    r.handleLine(eventLine(R"({"type":"session_started","sessionId":"x","direction":"send"})"));
    r.handleLine(eventLine(R"({"type":"session_failed","sessionId":"x","direction":"send",
        "message":"send request rejected: declined by user"})"));
    s.primeOutgoingSession(session("x", "connecting", "10.0.0.2:53317", 0));
    // The session is handed over as connecting, but the history already has an entry for x, and
    // its final state wins.
    QCOMPARE(stateOf(s.state(), "x"), SessionState::Failed);
    QCOMPARE(s.state().sessions.first().sessionId, QStringLiteral("x"));
    // The failure was merged before a retry context was registered, so the entry has nothing to
    // retry with yet.
    QVERIFY(!s.state().recentResults.first().canRetry());

    SendRetryContext ctx;
    ctx.targetAddress = "10.0.0.2:53317";
    ctx.paths = {"/src/a"};
    ctx.deviceId = "dev-b";
    ctx.deviceName = "Beta";
    ctx.sendItems = {SendItem::fromPath("/src/a").toRetryJson()};
    ctx.taskId = "tsk-x";
    // Registering late fills in the entry that already exists.
    r.history->registerSendContext("x", ctx);
    // Refers into the published list, so it is read before the next publication, which may replace
    // that list.
    const auto& e = s.state().recentResults.first();
    QVERIFY(e.canRetry());
    QVERIFY(!e.displaced);
    QCOMPARE(e.taskId.value(), QStringLiteral("tsk-x"));
    QCOMPARE(e.retryTargetAddress.value(), QStringLiteral("10.0.0.2:53317"));
    QCOMPARE(e.deviceName, QStringLiteral("Beta"));
    // The context was used up by the finished entry and is no longer held for later events.
    QVERIFY(!r.history->sendContext("x"));
    QVERIFY(r.storage.saves.last().first().canRetry());

    // A send that is still unknown is primed as given, first in the list.
    s.primeOutgoingSession(session("y", "connecting", "10.0.0.2:53317", 0));
    QCOMPARE(s.state().sessions.first().sessionId, QStringLiteral("y"));
    // Nothing is known about y in the history, the progress or the references, so the given state
    // is kept.
    QCOMPARE(stateOf(s.state(), "y"), SessionState::Connecting);
  }

  // Takes the final states from a snapshot alone and then lets the late events come in, checking
  // the entries, the announcements and the saves at each step.
  void lostFinalEventIsRecoveredFromTheSnapshot() {
    LiveRig r(std::nullopt);
    LiveStateStore& s = *r.live;
    QSignalSpy results(&s, &LiveStateStore::transferResult);
    SendRetryContext ctx;
    ctx.targetAddress = "10.0.0.2:53317";
    ctx.paths = {"/src/dir"};
    ctx.taskId = "tsk-1";
    r.history->registerSendContext("s", ctx);
    // The session old is already completed when first seen. It was never held as running, so it
    // must yield neither an entry nor an announcement.
    r.handleLine(stateLine(R"({"sessions":[{"sessionId":"s","state":"transferring","remoteIp":"10.0.0.2"},
        {"sessionId":"f","state":"transferring"},{"sessionId":"old","state":"completed"}]})"));
    r.handleLine(eventLine(R"({"type":"session_started","sessionId":"s","direction":"send","totalBytes":10})"));
    r.handleLine(eventLine(R"({"type":"file_completed","sessionId":"s","direction":"send","filePath":"/src/dir/a"})"));
    // f has no send context, so its direction can come only from its events; without one the
    // snapshot would not build its entry.
    r.handleLine(eventLine(R"({"type":"session_started","sessionId":"f","direction":"receive","peerDeviceName":"Gamma"})"));
    // This merge still waits when the snapshot arrives, so the recovered end must start from
    // newest() to see the 10 bytes.
    r.handleLine(progressLine("s", 10, 10));
    // "session_completed" and "session_failed" never arrive; the snapshot says it.
    r.handleLine(stateLine(R"({"sessions":[{"sessionId":"s","state":"completed","remoteIp":"10.0.0.2"},
        {"sessionId":"f","state":"failed"},{"sessionId":"old","state":"completed"}]})"));
    // The snapshot lists s before f and the ends are merged in that order, each new entry going to
    // the front, so f comes first.
    QCOMPARE(sessionIds(s.state().recentResults), (QStringList{"f", "s"}));
    const auto& sent = s.state().recentResults.at(1);
    QCOMPARE(sent.state, SessionState::Completed);
    QCOMPARE(sent.rootPaths, QStringList{"/src/dir/a"});
    QCOMPARE(sent.totalBytes, 10);
    QCOMPARE(sent.taskId.value(), QStringLiteral("tsk-1"));
    // The final snapshot gives no name for f; it is carried over from the peer fields of the
    // session's last progress.
    QCOMPARE(s.state().recentResults.at(0).deviceName, QStringLiteral("Gamma"));
    // One announcement each for s and f, none for old.
    QCOMPARE(results.size(), 2);
    QVERIFY(!r.history->sendContext("s"));
    QCOMPARE(sessionIds(r.storage.saves.last()), (QStringList{"f", "s"}));
    // The next snapshot does not build them again.
    const int saves = r.storage.saves.size();
    r.handleLine(stateLine(R"({"sessions":[{"sessionId":"s","state":"completed","remoteIp":"10.0.0.2"},
        {"sessionId":"f","state":"failed"}]})"));
    // Both sessions are now held in a final state, so they no longer count as running and nothing
    // is announced or saved again.
    QCOMPARE(results.size(), 2);
    QCOMPARE(r.storage.saves.size(), saves);
    // The final event written after the snapshot refreshes the entry and is
    // not announced a second time.
    r.handleLine(eventLine(R"({"type":"session_failed","sessionId":"f","direction":"receive","message":"peer gone"})"));
    QCOMPARE(results.size(), 2);
    QCOMPARE(s.state().recentResults.first().errorMessage.value_or(QString()), QStringLiteral("peer gone"));
    // The late event is reported to the history although it is not announced, so the improved
    // entry is saved once more.
    QCOMPARE(r.storage.saves.size(), saves + 1);
    r.handleLine(eventLine(R"({"type":"session_failed","sessionId":"f","direction":"receive"})"));
    QCOMPARE(results.size(), 3);  // a second end of the same session counts as usual
  }

  // Sends snapshots above the client's size limit for large messages and expects the same merging
  // as for small ones, the recovered end included.
  void largeSnapshots() {
    LiveRig r(std::nullopt);
    LiveStateStore& s = *r.live;
    // Builds 300 sessions of which only s0 varies. The other 299 are completed from the start, so
    // they must not add entries to the history.
    auto big = [](const char* stateOfFirst) {
      Json sessions = Json::array();
      for (int i = 0; i < 300; ++i) {
        sessions.push_back(Json{{"sessionId", "s" + std::to_string(i)},
                                {"remoteIp", "10.0.0.2"},
                                {"state", i == 0 ? stateOfFirst : "completed"},
                                {"createdAt", "2024-01-01T00:00:00Z"}});
      }
      return line(Json{{"type", "state"}, {"self", Json{{"DeviceID", "me"}}}, {"sessions", sessions}});
    };
    // Makes sure the message really is a large one; if the limit were raised above its size, the
    // test would fail here instead of quietly covering small messages.
    QVERIFY(big("transferring").size() > EventStreamClient::kLargeMessageBytes);
    // Gives s0 a progress entry before the first snapshot; its end is later built from that, as no
    // send context exists.
    r.handleLine(progressLine("s0", 5, 10));
    r.handleLine(big("transferring"));
    QCOMPARE(s.state().sessions.size(), 300);
    QCOMPARE(stateOf(s.state(), "s0"), SessionState::Transferring);
    QCOMPARE(s.state().self->deviceId, QStringLiteral("me"));
    // The end of s0 comes only with the snapshot: its entry is built.
    r.handleLine(big("completed"));
    QCOMPARE(stateOf(s.state(), "s0"), SessionState::Completed);
    QCOMPARE(sessionIds(s.state().recentResults), QStringList{"s0"});
    // A broken large snapshot is dropped whole.
    QByteArray broken = big("failed");
    // Without its last two bytes the JSON is cut short. The message says failed, so a partly
    // applied one would show in the state of s0.
    broken.chop(2);
    r.handleLine(broken);
    QCOMPARE(stateOf(s.state(), "s0"), SessionState::Completed);
  }

  void extractionCounts() {
    LiveRig r(std::nullopt);
    QSignalSpy spy(r.live.get(), &LiveStateStore::extractProgress);
    r.handleLine(eventLine(R"({"type":"extract_progress","direction":"receive","fileCount":7,"message":"a"})"));
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.first().first().toLongLong(), 7);
    // applyEvent emits the count and returns before any merge, so the state is not published at
    // all.
    QCOMPARE(r.live->publications(), 0u);
  }
};

DROVEL_TEST_GUILESS_MAIN(LiveStateStoreTest)
#include "live_state_store_test.moc"
