// Which session, progress and failed send a peer's card shows, on small
// live states; and the index that answers the same for many devices.
#include <QRandomGenerator>
#include <QtTest>

#include "testsupport/test_main.h"
#include "pages/devices/device_binding.h"
#include "testsupport/live_fixtures.h"

using namespace drovel::app;
using namespace drovel::app::fixtures;

namespace {

// The fixed 10 of 100 bytes tell a stored entry from a made-up one, which has zero counts. The ms
// offset sets receivedAt and so decides which receive is the latest.
TransferProgress progress(const QString& sessionId, const QString& type, const QString& direction = "send",
                          qint64 ms = 0) {
  TransferProgress p;
  p.sessionId = sessionId;
  p.eventType = EventType::fromText(type);
  p.direction = Direction::fromText(direction);
  p.sentBytes = 10;
  p.totalBytes = 100;
  p.receivedAt = at(ms);
  return p;
}

// A failed send that counts as a pending retry as it stands; tests change single fields to take it
// out of the running.
RecentTransferResult retryEntry(const QString& sessionId, const QString& deviceId, qint64 sent, qint64 total) {
  RecentTransferResult r = entry(sessionId, "send", "failed");
  r.retryPaths = {"/data/a.bin"};
  r.retryDeviceId = deviceId;
  r.sentBytes = sent;
  r.totalBytes = total;
  r.errorMessage = "send request rejected: declined by user";
  return r;
}

}  // namespace

class DeviceBindingTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs the slot of the same name once for each row, so each row here takes one path
  // through sessionHost.
  void hostOfARemoteAddress_data() {
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("host");
    QTest::newRow("bare v4") << "10.0.0.2" << "10.0.0.2";
    // One colon, at position 8, so the first eight characters remain.
    QTest::newRow("v4 with port") << "10.0.0.2:53317" << "10.0.0.2";
    // Two colons, so the text is returned whole.
    QTest::newRow("bare v6") << "fd00::2" << "fd00::2";
    QTest::newRow("bracketed v6 with port") << "[fd00::2]:53317" << "fd00::2";
    // The closing bracket is the last character, so no colon has to follow it.
    QTest::newRow("bracketed v6") << "[fd00::2]" << "fd00::2";
    // The zone is part of the host and must survive, since the result is compared with the device
    // ip as text.
    QTest::newRow("link-local with zone") << "fe80::1%dv0" << "fe80::1%dv0";
    // No bracket and no colon, so the empty text comes back unchanged.
    QTest::newRow("empty") << "" << "";
  }
  void hostOfARemoteAddress() {
    QFETCH(QString, remote);
    QFETCH(QString, host);
    QCOMPARE(sessionHost(remote), host);
  }

  void sessionMatchesDevice_data() {
    QTest::addColumn<QString>("remoteIp");
    QTest::addColumn<qint64>("remotePort");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<qint64>("port");
    QTest::addColumn<bool>("match");
    // A remotePort of 0 puts no limit on the device's port.
    QTest::newRow("bare, port 0: any port") << "10.0.0.2" << qint64(0) << "10.0.0.2" << qint64(1234) << true;
    QTest::newRow("bare, same port") << "10.0.0.2" << qint64(53317) << "10.0.0.2" << qint64(53317) << true;
    QTest::newRow("bare, other port") << "10.0.0.2" << qint64(53317) << "10.0.0.2" << qint64(53318) << false;
    QTest::newRow("ip:port") << "10.0.0.2:53317" << qint64(0) << "10.0.0.2" << qint64(53317) << true;
    // The 9 in the text is not compared: the host is equal and remotePort is 0.
    QTest::newRow("ip:other port, host decides") << "10.0.0.2:9" << qint64(0) << "10.0.0.2" << qint64(53317) << true;
    QTest::newRow("other ip") << "10.0.0.3" << qint64(0) << "10.0.0.2" << qint64(53317) << false;
    QTest::newRow("bare v6") << "fd00::2" << qint64(0) << "fd00::2" << qint64(53317) << true;
    QTest::newRow("bare v6, same port") << "fd00::2" << qint64(53317) << "fd00::2" << qint64(53317) << true;
    QTest::newRow("bracketed v6") << "[fd00::2]:53317" << qint64(0) << "fd00::2" << qint64(53317) << true;
    // The host matches, but a remotePort that is not 0 must equal the device's port, and 53318 is
    // not 53317.
    QTest::newRow("bracketed v6, other port") << "[fd00::2]:53317" << qint64(53318) << "fd00::2" << qint64(53317)
                                              << false;
    // The host is the whole text here, as it has more than one colon. The match comes from
    // comparing with ip, colon and port, and in the index from the key for the whole remote
    // address.
    QTest::newRow("v6 and port unbracketed") << "fd00::2:53317" << qint64(0) << "fd00::2" << qint64(53317) << true;
    QTest::newRow("other v6") << "fd00::2" << qint64(0) << "fd00::3" << qint64(53317) << false;
    // Cutting at the first ":" would have bound this to a device "fd00".
    QTest::newRow("v6 prefix is not a host") << "fd00::2" << qint64(0) << "fd00" << qint64(53317) << false;
  }
  void sessionMatchesDevice() {
    QFETCH(QString, remoteIp);
    QFETCH(qint64, remotePort);
    QFETCH(QString, ip);
    QFETCH(qint64, port);
    QFETCH(bool, match);
    const Session s = session("s", "transferring", remoteIp, remotePort);
    const Device d = device("id", "Peer", ip, port);
    // The qualified name is needed because this slot has the same name and would hide the
    // function.
    QCOMPARE(drovel::app::sessionMatchesDevice(s, d), match);
    // The index finds the same.
    LiveState state;
    // The session is active, so whether the index binds it depends on the address and port alone.
    state.sessions = {s};
    DeviceBindingIndex index;
    index.update(state);
    QCOMPARE(index.snapshotFor(d, at()).binding.activeSession.has_value(), match);
  }

  void progressMatchesDevice_data() {
    QTest::addColumn<QString>("peerId");
    QTest::addColumn<QString>("peerIp");
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<bool>("match");
    QTest::newRow("same id") << "B" << "" << "B" << "10.0.0.2" << true;
    QTest::newRow("id of another") << "C" << "" << "B" << "10.0.0.2" << false;
    // Empty columns leave the optional fields unset, so this row compares a missing peer id with a
    // device that has none.
    QTest::newRow("empty ids never match") << "" << "" << "" << "10.0.0.2" << false;
    QTest::newRow("ip") << "" << "10.0.0.2" << "B" << "10.0.0.2" << true;
    QTest::newRow("ip:port") << "" << "10.0.0.2:53317" << "B" << "10.0.0.2" << true;
    // The port in the text counts here, unlike for sessions: a progress has to name the ip alone
    // or the ip with the device's own port, 53317.
    QTest::newRow("ip:other port") << "" << "10.0.0.2:1" << "B" << "10.0.0.2" << false;
    QTest::newRow("bare v6") << "" << "fd00::2" << "B" << "fd00::2" << true;
    QTest::newRow("bracketed v6") << "" << "[fd00::2]:53317" << "B" << "fd00::2" << true;
    QTest::newRow("other ip") << "" << "10.0.0.9" << "B" << "10.0.0.2" << false;
  }
  void progressMatchesDevice() {
    QFETCH(QString, peerId);
    QFETCH(QString, peerIp);
    QFETCH(QString, deviceId);
    QFETCH(QString, ip);
    QFETCH(bool, match);
    TransferProgress p = progress("r", "session_progress", "receive");
    // An empty column stands for an unset field, not for an empty string stored in it.
    if (!peerId.isEmpty()) p.peerDeviceId = peerId;
    if (!peerIp.isEmpty()) p.peerIp = peerIp;
    QCOMPARE(matchesDeviceProgress(device(deviceId, "Peer", ip, 53317), p), match);
  }

  // Of two active sessions with the peer the first is shown; a completed
  // one in front is passed over.
  void firstActiveSessionIsShown() {
    LiveState state;
    // All three share the fixture's address, so activity and list order alone decide: "done" is
    // skipped and "one" comes before "two".
    state.sessions = {session("done", "completed"), session("one", "transferring"), session("two", "paused")};
    state.progressMap.insert("one", progress("one", "session_progress"));
    // The mark is keyed by session id and shows up because "one" is the session chosen.
    state.sessionActionLoading.insert("one", SessionState::Paused);
    const DeviceCardBinding b = deviceCardBindingForState(state, device("B", "Beta", "10.0.0.2"), at());
    QCOMPARE(b.activeSession->sessionId, QStringLiteral("one"));
    QCOMPARE(b.progress->sessionId, QStringLiteral("one"));
    // A made-up progress would have 0 here, so 10 proves that the stored entry was used.
    QCOMPARE(b.progress->sentBytes, 10);
    QCOMPARE(b.detailSessionId.value(), QStringLiteral("one"));
    QCOMPARE(b.sessionActionLoading.value(), SessionState::Paused);
  }

  // An active session without an active progress entry is shown with one
  // made up from its state.
  void syntheticProgressFromState_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("entryType");  // "" = no entry
    QTest::addColumn<QString>("type");
    QTest::newRow("scanning") << "scanning" << "" << "session_scanning";
    QTest::newRow("awaiting_confirm") << "awaiting_confirm" << "" << "session_awaiting_confirm";
    QTest::newRow("finalizing") << "finalizing" << "" << "session_finalizing";
    QTest::newRow("hashing") << "hashing" << "" << "session_hashing";
    QTest::newRow("waiting_ack") << "waiting_ack" << "" << "session_waiting_ack";
    QTest::newRow("connecting") << "connecting" << "" << "session_progress";
    QTest::newRow("transferring") << "transferring" << "" << "session_progress";
    QTest::newRow("paused") << "paused" << "" << "session_progress";
    // The entry exists but has ended, so the paused session gets a made-up progress in its place.
    QTest::newRow("entry no longer active") << "paused" << "session_completed" << "session_progress";
  }
  void syntheticProgressFromState() {
    QFETCH(QString, state);
    QFETCH(QString, entryType);
    QFETCH(QString, type);
    LiveState live;
    live.sessions = {session("s", state)};
    if (!entryType.isEmpty()) live.progressMap.insert("s", progress("s", entryType));
    // The time given here becomes the receive time of the made-up progress.
    const DeviceCardBinding b = deviceCardBindingForState(live, device("B", "Beta", "10.0.0.2"), at(5));
    QVERIFY(b.progress);
    QCOMPARE(b.progress->eventType.text(), type);
    QCOMPARE(b.progress->sessionId, QStringLiteral("s"));
    // The stored entry has a total of 100, so 0 shows that it was not copied in the row with an
    // ended entry.
    QCOMPARE(b.progress->totalBytes, 0);
    // A binding's progress has to be active, and that holds for made-up ones too.
    QVERIFY(b.progress->isActive());
  }

  // A receive that the session list does not hold binds by the sender's id
  // or address; the latest one wins; sends and ended receives do not bind.
  void receiveFallback() {
    LiveState state;
    // An active session of some other peer must not stop the search among the receives.
    state.sessions = {session("other", "transferring", "10.0.0.9")};
    TransferProgress early = progress("r1", "session_progress", "receive", 100);
    early.peerDeviceId = "B";
    // Bound by address where the earlier one is bound by id, and later by 100 ms, so it wins
    // whichever way each one matched.
    TransferProgress late = progress("r2", "file_progress", "receive", 200);
    late.peerIp = "10.0.0.2:53317";
    // This ended receive and the send below are later than r2, at 300 and 400, so either would win
    // if its filter were dropped.
    TransferProgress ended = progress("r3", "session_completed", "receive", 300);
    ended.peerDeviceId = "B";
    TransferProgress send = progress("s4", "session_progress", "send", 400);
    send.peerDeviceId = "B";
    for (const auto& p : {early, late, ended, send}) state.progressMap.insert(p.sessionId, p);
    const Device b = device("B", "Beta", "10.0.0.2");
    const DeviceCardSnapshot s = deviceCardSnapshotForState(state, b, at());
    QVERIFY(!s.binding.activeSession);
    QCOMPARE(s.binding.progress->sessionId, QStringLiteral("r2"));
    QCOMPARE(s.binding.detailSessionId.value(), QStringLiteral("r2"));
    // No session is active for this peer, so no action mark is looked up.
    QVERIFY(!s.binding.sessionActionLoading);

    DeviceBindingIndex index;
    index.update(state);
    // The index keeps its own list of active receives, which must lead to the same choice of r2.
    QVERIFY(sameSnapshot(index.snapshotFor(b, at()), s));
  }

  void pendingRetry() {
    LiveState state;
    // Sits ahead of the usable retries in the list, so it would be taken if displaced entries were
    // not skipped.
    RecentTransferResult displaced = retryEntry("old", "B", 50, 100);
    displaced.displaced = true;
    // A failed receive is no pending retry, even with a retry device id set.
    RecentTransferResult received = entry("rcv", "receive", "failed");
    received.retryDeviceId = "B";
    // The first two entries are passed over and "half" is taken; "older" qualifies as well but
    // comes later.
    state.recentResults = {received, displaced, retryEntry("half", "B", 500, 1000), retryEntry("older", "B", 1, 2)};
    // These rows exist so that the check below means something: a retry sets no detail session, so
    // they must not reach the card.
    state.fileProgressMap.insert("half", {fileRow("half", "send", "/a")});

    const DeviceCardSnapshot s = deviceCardSnapshotForState(state, device("B", "Beta", "10.0.0.2"), at());
    QVERIFY(s.hasPendingRetry);
    QCOMPARE(s.failedMessage, QStringLiteral("send request rejected: declined by user"));
    QCOMPARE(s.retryProgressHint, QStringLiteral("500 B / 1.0 KB"));
    // 500 of 1000 bytes; the value 0.5 is exact, so a plain comparison will do.
    QCOMPARE(s.retryProgressRatio, 0.5);
    // No binding: no file list either.
    QVERIFY(s.fileItems.isEmpty());

    // With nothing sent the card still offers the retry, but gets neither a hint nor a ratio.
    state.recentResults = {retryEntry("none sent", "B", 0, 1000)};
    const DeviceCardSnapshot zero = deviceCardSnapshotForState(state, device("B", "Beta", "10.0.0.2"), at());
    QVERIFY(zero.hasPendingRetry);
    QCOMPARE(zero.retryProgressHint, QString());
    QCOMPARE(zero.retryProgressRatio, 0.0);

    // A device without an id never has one.
    RecentTransferResult blank = retryEntry("blank", "", 1, 2);
    // The entry's device id and the device's own id are both empty and would compare equal, so the
    // guard on the device id is what keeps them apart.
    state.recentResults = {blank};
    QVERIFY(!deviceCardSnapshotForState(state, device("", "NoId", "10.0.0.2"), at()).hasPendingRetry);
  }

  void fileItemsOfTheDetailSession() {
    LiveState state;
    state.sessions = {session("s", "transferring")};
    const QList<TransferProgress> files = {fileRow("s", "send", "/x/a.bin", {}, "file_progress"),
                                           fileRow("s", "send", "/x/b.bin")};
    state.fileProgressMap.insert("s", files);
    const DeviceCardSnapshot s = deviceCardSnapshotForState(state, device("B", "Beta", "10.0.0.2"), at());
    QCOMPARE(s.fileItems.size(), 2);
    // The snapshot shares the list's storage and copies no rows, which also lets sameFileItems
    // finish at its first check.
    QVERIFY(s.fileItems.isSharedWith(files));
  }

  // The index gives every device the snapshot of the plain functions, over
  // random states and updates that replace one collection at a time.
  void indexAgreesWithThePlainFunctions() {
    // The fixed seed gives the same states on each run, so a failure can be repeated.
    QRandomGenerator rng(17);
    const QStringList states = {"transferring", "paused", "completed", "failed", "scanning", "connecting",
                                "awaiting_confirm", "cancelled", "waiting_ack"};
    const QStringList types = {"session_progress", "file_progress", "session_completed", "session_scanning",
                               "session_hashing"};
    QList<Device> devices;
    for (int i = 0; i < 30; ++i) {
      // Every third device has an IPv6 address and the others IPv4, which exercises both forms of
      // key in the index.
      const QString ip = i % 3 == 0 ? QStringLiteral("fd00::%1").arg(i) : QStringLiteral("10.0.0.%1").arg(i);
      // Devices 0, 7, 14, 21 and 28 have no id, so they can bind by address but must get no retry.
      // The ports alternate between 53317 and 53318, which lets a session match by host and still
      // fail on its port.
      devices << device(i % 7 == 0 ? QString() : QStringLiteral("D%1").arg(i), "Peer", ip, 53317 + i % 2);
    }
    // Indexes up to 99 wrap around the 30 devices.
    auto remoteOf = [&](int i) {
      const Device& d = devices.at(i % devices.size());
      switch (rng.bounded(4)) {
        case 0: return d.ip;
        case 1: return peerAddress(d.ip, d.port);
        // For an IPv6 device this form has no brackets, so it can be found by the whole address
        // but not by its host.
        case 2: return d.ip + ":" + QString::number(d.port);
        // An address that none of the devices has, so some sessions and entries stay without a
        // match.
        default: return QStringLiteral("10.9.9.9");
      }
    };
    LiveState state;
    DeviceBindingIndex index;
    for (int round = 0; round < 40; ++round) {
      // One part of the state is replaced in each round while the others keep their storage, so
      // update() has to keep the old lookups and they must still fit the new state.
      switch (round % 3) {
        case 0: {
          QList<Session> sessions;
          // Sixty sessions over 30 devices put several on one device, so the order in which the
          // index merges its candidates is put to the test.
          for (int i = 0; i < 60; ++i)
            sessions << session(QStringLiteral("s%1").arg(rng.bounded(80)), states.at(rng.bounded(states.size())),
                                remoteOf(rng.bounded(100)), rng.bounded(3) == 0 ? 0 : 53317 + rng.bounded(2));
          state.sessions = sessions;
          break;
        }
        case 1: {
          ProgressMap map;
          for (int i = 0; i < 40; ++i) {
            // Ids come from the same s0 to s79 as the sessions, so some sessions find an entry of
            // their own. Times below 1000 may repeat, and then both ways have to break the tie
            // alike.
            TransferProgress p = progress(QStringLiteral("s%1").arg(rng.bounded(80)), types.at(rng.bounded(types.size())),
                                          rng.bounded(2) ? "receive" : "send", rng.bounded(1000));
            const Device& d = devices.at(rng.bounded(devices.size()));
            // The chosen device may have no id, in which case the entry carries an empty one that
            // must match nothing.
            if (rng.bounded(2)) p.peerDeviceId = d.deviceId;
            else p.peerIp = remoteOf(rng.bounded(100));
            map.insert(p.sessionId, p);
          }
          state.progressMap = map;
          state.sessionActionLoading = {};
          // A single mark for a random session; it shows on a card when that session is the one
          // bound.
          state.sessionActionLoading.insert(QStringLiteral("s%1").arg(rng.bounded(80)), SessionState::Paused);
          break;
        }
        default: {
          RecentResults list;
          for (int i = 0; i < 20; ++i) {
            // The sent count runs from 0 to 99 of 100, so entries with and without a hint can
            // occur, and a device drawn twice tests that the first pending entry is kept.
            RecentTransferResult r = retryEntry(QStringLiteral("h%1").arg(i), devices.at(rng.bounded(30)).deviceId,
                                                rng.bounded(100), 100);
            // About a third are displaced, so the first entry for a device is often not the one to
            // use.
            r.displaced = rng.bounded(3) == 0;
            list << r;
          }
          state.recentResults = list;
          break;
        }
      }
      index.update(state);
      for (const Device& d : devices) {
        // Both calls get the same time, so made-up progress cannot differ between them.
        const DeviceCardSnapshot plain = deviceCardSnapshotForState(state, d, at());
        const DeviceCardSnapshot indexed = index.snapshotFor(d, at());
        // The message names the round and the device; the round modulo 3 tells which collection
        // was replaced last.
        QVERIFY2(sameSnapshot(plain, indexed), qPrintable(QStringLiteral("round %1, device %2").arg(round).arg(d.ip)));
      }
    }
  }
};

DROVEL_TEST_GUILESS_MAIN(DeviceBindingTest)
#include "device_binding_test.moc"
