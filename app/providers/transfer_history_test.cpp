// Building history entries, their stored form and the list operations.
#include <QtTest>

#include "testsupport/test_main.h"
#include "providers/transfer_history.h"
#include "testsupport/live_fixtures.h"

using namespace drovel::app;
using namespace drovel::app::fixtures;

namespace {

// Makes the event that closes a session, always with 10 of 20 bytes sent, so a test has to vary
// only type, session and direction.
TransferProgress ended(const char* type, const QString& sid, const QString& direction) {
  Json j = json("{}");
  j["type"] = type;
  j["sessionId"] = sid.toStdString();
  j["direction"] = direction.toStdString();
  j["sentBytes"] = 10;
  j["totalBytes"] = 20;
  return ev(j);
}

// Merges into an empty list, so first() is the entry just built. Any state text other than
// "completed" is paired with a session_failed event. The state must be a final one: the merge adds
// nothing for others, and first() on an empty list is invalid.
RecentTransferResult build(const QList<TransferProgress>& rows, const QString& direction,
                           const QString& state = QStringLiteral("completed"),
                           const QString& downloadDir = QStringLiteral("/home/u/Downloads"),
                           const std::optional<SendRetryContext>& ctx = std::nullopt) {
  const auto list = mergeRecentResult(
      {}, {}, std::nullopt, rows, ended(state == "completed" ? "session_completed" : "session_failed", "s", direction),
      SessionState::fromText(state), downloadDir, ctx, at(5000));
  return list.first();
}

// Each row has the same relative path "rel", so the names and roots a test sees can come only from
// the final paths.
QList<TransferProgress> received(const QStringList& finals) {
  QList<TransferProgress> rows;
  for (const QString& f : finals) rows << fileRow("s", "receive", "rel", f);
  return rows;
}

// A full retry context with two paths, one a file and one a folder, and send items for the same
// two. Tests call it again for expected values, so it must return equal content each time.
SendRetryContext context() {
  SendRetryContext c;
  c.targetAddress = "10.0.0.2:53317";
  c.paths = {"/src/a.txt", "/src/folder"};
  c.deviceId = "dev-b";
  c.deviceName = "Beta";
  c.assetIds = {"asset-1"};
  c.sendItems = {SendItem::fromPath("/src/a.txt").toRetryJson(), SendItem::fromPath("/src/folder").toRetryJson()};
  c.taskId = "tsk-1-abcdef";
  return c;
}

}  // namespace

// Calls the history functions directly with hand-made values. No store, storage or event loop
// takes part, so a failure points at the function itself.
class TransferHistoryTest : public QObject {
  Q_OBJECT

 private slots:
  // Empty text in the open and reveal columns stands for a path that is not set.
  void receivedNamesAndPaths_data() {
    QTest::addColumn<QStringList>("finals");
    QTest::addColumn<QStringList>("roots");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("open");
    QTest::addColumn<QString>("reveal");
    QTest::addColumn<bool>("media");
    const QString dl = "/home/u/Downloads";
    // Roots come out sorted although the input is b, a, c. Each file is named after its first
    // folder below the download folder, so three files in Album give the same name three times and
    // the repeats are numbered.
    QTest::newRow("folder in the download folder")
        << QStringList{dl + "/Album/b.txt", dl + "/Album/a.txt", dl + "/Album/c.txt"}
        << QStringList{dl + "/Album/a.txt", dl + "/Album/b.txt", dl + "/Album/c.txt"}
        << QStringList{"Album", "Album (2)", "Album (3)"} << "" << dl + "/Album" << false;
    // Outside the download folder the file's own name is used, and the number goes before the
    // extension. The folder to reveal is the deepest one common to both files, /data.
    QTest::newRow("same names outside the download folder")
        << QStringList{"/data/x/notes.txt", "/data/y/notes.txt"}
        << QStringList{"/data/x/notes.txt", "/data/y/notes.txt"}
        << QStringList{"notes.txt", "notes (2).txt"} << "" << "/data" << false;
    // Both files inside the .live folder collapse into that folder, so three received files make
    // two items.
    QTest::newRow("live bundle is one item")
        << QStringList{dl + "/IMG_1.live/IMG_1.jpg", dl + "/IMG_1.live/IMG_1.mov", dl + "/z.txt"}
        << QStringList{dl + "/IMG_1.live", dl + "/z.txt"} << QStringList{"IMG_1.live", "z.txt"} << "" << dl << true;
    // Bundles are told apart by full path, so equal names do not merge them. Their display names
    // are the first folders below the download folder, a and b, which need no numbers.
    QTest::newRow("two bundles of one name")
        << QStringList{dl + "/a/P.live/1.jpg", dl + "/b/P.live/1.jpg"}
        << QStringList{dl + "/a/P.live", dl + "/b/P.live"} << QStringList{"a", "b"} << "" << dl << true;
    // Only a single root gets a path to open, and it is also the one revealed. The upper-case
    // extension still counts as media.
    QTest::newRow("single file") << QStringList{dl + "/photo.JPG"} << QStringList{dl + "/photo.JPG"}
                                 << QStringList{"photo.JPG"} << dl + "/photo.JPG" << dl + "/photo.JPG" << true;
    QTest::newRow("paths sharing only the root")
        << QStringList{"/a/x", "/b/y"} << QStringList{"/a/x", "/b/y"} << QStringList{"x", "y"} << "" << "/" << false;
  }
  void receivedNamesAndPaths() {
    QFETCH(QStringList, finals);
    const RecentTransferResult r = build(received(finals), "receive");
    QTEST(r.rootPaths, "roots");
    QTEST(r.topLevelNames, "names");
    // Counts roots, not files: the live bundle row receives three files and expects 2.
    QCOMPARE(r.itemCount, r.rootPaths.size());
    QTEST(r.openPath.value_or(QString()), "open");
    QTEST(r.revealPath.value_or(QString()), "reveal");
    QTEST(r.hasImportableMedia, "media");
    QCOMPARE(r.displaced, false);
    QCOMPARE(r.createdAt, at(5000));
  }

  // Only the last extension is split off, so a.tar.gz becomes a.tar (3).gz. The live extension is
  // recognised in any case and written back in lower case. A leading dot starts a name, not an
  // extension, so the number goes at the end of .hidden.
  void numberedNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("numbered");
    QTest::newRow("extension") << "a.tar.gz" << "a.tar (3).gz";
    QTest::newRow("live") << "IMG.LIVE" << "IMG (3).live";
    QTest::newRow("dot first") << ".hidden" << ".hidden (3)";
    QTest::newRow("plain") << "Folder" << "Folder (3)";
  }
  void numberedNames() {
    QFETCH(QString, name);
    QTEST(history_paths::numberedName(name, 3), "numbered");
  }

  void sentFileAndRetryFields() {
    // The second row has only started, so its path must not count as completed in the failed send
    // below.
    const QList<TransferProgress> rows = {fileRow("s", "send", "/src/a.txt"),
                                          fileRow("s", "send", "/src/folder/x", {}, "file_started")};
    const RecentTransferResult done = build({rows.first()}, "send");
    QCOMPARE(done.openPath.value(), QStringLiteral("/src/a.txt"));
    // A sent file is revealed through its folder, while a received one is revealed by its own
    // path.
    QCOMPARE(done.revealPath.value(), QStringLiteral("/src"));

    const RecentTransferResult failed = build(rows, "send", "failed", "/dl", context());
    QCOMPARE(failed.retryPaths, context().paths);
    QCOMPARE(failed.retryAssetIds, context().assetIds);
    QCOMPARE(failed.retrySendItems.size(), 2);
    QCOMPARE(failed.taskId.value(), context().taskId);
    // Of the two paths in the context only /src/a.txt was completed, which leaves /src/folder as
    // the one still to send.
    QCOMPARE(failed.retryCompletedPaths, QStringList{"/src/a.txt"});
    QCOMPARE(failed.retryPendingPaths(), QStringList{"/src/folder"});
    QCOMPARE(failed.retryDeviceId.value(), QStringLiteral("dev-b"));
    QCOMPARE(failed.retryTargetAddress.value(), QStringLiteral("10.0.0.2:53317"));
    // No device list was given to the merge, so this name can come only from the retry context.
    QCOMPARE(failed.deviceName, QStringLiteral("Beta"));
    QVERIFY(failed.canRetry());

    RecentTransferResult all = failed;
    all.retryCompletedPaths = all.retryPaths;
    QVERIFY(all.retryPendingPaths().isEmpty());
  }

  void completedSendClearsItsTask() {
    RecentTransferResult oldFail = entry("old", "send", "failed");
    oldFail.retryPaths = {"/a"};
    oldFail.taskId = context().taskId;
    RecentTransferResult oldDone = entry("oldDone", "send", "completed");
    oldDone.taskId = context().taskId;
    RecentTransferResult otherTask = oldFail;
    otherTask.sessionId = "other";
    otherTask.taskId = "tsk-2";
    // The finished send shares its task id with oldFail and oldDone. Only the failed attempt is
    // cleared; the completed one stays as history, and so does the failure of another task. The
    // new entry goes to the front.
    const auto list =
        mergeRecentResult({oldFail, oldDone, otherTask}, {}, std::nullopt, {}, ended("session_completed", "s", "send"),
                          SessionState::Completed, "/dl", context(), at());
    QStringList ids;
    for (const auto& e : list) ids << e.sessionId;
    QCOMPARE(ids, (QStringList{"s", "oldDone", "other"}));
    // Not a final state: nothing changes.
    QCOMPARE(mergeRecentResult({oldFail}, {}, std::nullopt, {}, ended("session_progress", "s", "send"),
                               SessionState::Transferring, "/dl", std::nullopt, at())
                 .size(),
             1);
  }

  void rebuildKeepsWhatItCannotSee() {
    RecentTransferResult existing = build(received({"/dl/a.jpg"}), "receive", "completed", "/dl");
    existing.mediaImportedToPhotos = true;
    // The merge gets no file rows, so paths, names and item count have to be carried over from the
    // existing entry, as does the mark that media was imported, which no event reports.
    const auto list = mergeRecentResult({entry("x", "send", "failed"), existing}, {}, std::nullopt, {},
                                        ended("session_completed", "s", "receive"), SessionState::Completed, "/dl",
                                        std::nullopt, at(9000));
    // The rebuilt entry replaces the old one instead of joining it: it moves from second place to
    // first, and its time goes from 5000 to 9000.
    QCOMPARE(list.size(), 2);
    const auto& r = list.first();
    QCOMPARE(r.sessionId, QStringLiteral("s"));
    QCOMPARE(r.rootPaths, existing.rootPaths);
    QCOMPARE(r.topLevelNames, existing.topLevelNames);
    QCOMPARE(r.openPath, existing.openPath);
    QCOMPARE(r.itemCount, 1);
    QVERIFY(r.mediaImportedToPhotos);
    QVERIFY(r.hasImportableMedia);
    QCOMPARE(r.createdAt, at(9000));
  }

  void peerAddressAndDevice_data() {
    QTest::addColumn<QString>("eventPeer");
    QTest::addColumn<QString>("remoteIp");
    QTest::addColumn<qint64>("remotePort");
    QTest::addColumn<QString>("peerIp");
    QTest::addColumn<QString>("deviceName");
    QTest::addColumn<QString>("deviceKey");
    QTest::newRow("v4 with port") << "" << "10.0.0.2:53317" << 0LL << "10.0.0.2" << "Beta" << "dev-b";
    QTest::newRow("bare v6") << "fd00:231::2" << "" << 0LL << "fd00:231::2" << "Six" << "dev-6";
    QTest::newRow("bracketed v6 with port") << "" << "[fd00:231::2]:53317" << 0LL << "fd00:231::2" << "Six" << "dev-6";
    // Without brackets the last group could be part of the address, so the text is kept whole as
    // the peer address. The device is still found.
    QTest::newRow("v6 and port without brackets") << "" << "fd00:231::2:53317" << 0LL << "fd00:231::2:53317" << "Six"
                                                  << "dev-6";
    // The address equals Beta's, but port 9999 keeps it from matching that device. The address
    // then serves as both name and key.
    QTest::newRow("other port") << "10.0.0.2" << "10.0.0.2" << 9999LL << "10.0.0.2" << "10.0.0.2" << "10.0.0.2";
    QTest::newRow("unknown") << "" << "" << 0LL << "" << "Unknown device" << "Unknown device";
  }
  void peerAddressAndDevice() {
    QFETCH(QString, eventPeer);
    QFETCH(QString, remoteIp);
    QFETCH(qint64, remotePort);
    Json j = json(R"({"type":"session_completed","sessionId":"s","direction":"receive"})");
    // Empty text leaves the key out altogether, so the row tests a missing address and not a blank
    // one.
    if (!eventPeer.isEmpty()) j["peerIp"] = eventPeer.toStdString();
    std::optional<Session> sess;
    if (!remoteIp.isEmpty()) sess = session("s", "completed", remoteIp, remotePort);
    const QList<Device> devices = {device("dev-b", "Beta", "10.0.0.2"), device("dev-6", "Six", "fd00:231::2")};
    const auto r =
        mergeRecentResult({}, devices, sess, {}, ev(j), SessionState::Completed, "/dl", std::nullopt, at()).first();
    QTEST(r.peerIp.value_or(QString()), "peerIp");
    QTEST(r.deviceName, "deviceName");
    QTEST(r.deviceKey, "deviceKey");
  }

  // One colon separates a port. Several colons without brackets mean an IPv6 address, which stays
  // as it is. With brackets, the text inside them is the result, with or without a port.
  void stripPortRule_data() {
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("host:port") << "10.0.0.2:53317" << "10.0.0.2";
    QTest::newRow("name:port") << "beta.local:1" << "beta.local";
    QTest::newRow("host") << "10.0.0.2" << "10.0.0.2";
    QTest::newRow("v6") << "fd00:231::2" << "fd00:231::2";
    QTest::newRow("[v6]:port") << "[fd00::2]:53317" << "fd00::2";
    QTest::newRow("[v6]") << "[fd00::2]" << "fd00::2";
  }
  void stripPortRule() {
    QFETCH(QString, in);
    QTEST(stripPort(in), "out");
  }

  void storedFormRoundTrip() {
    // A space, quotes and a comma in one path make sure that the stored text escapes what could
    // otherwise split or end a value.
    RecentTransferResult r = build(received({"/dl/a b/\"q\",x.txt", "/dl/c.jpg"}), "receive", "completed", "/dl");
    r.peerIp = "10.0.0.2";
    r.errorMessage = "boom";
    r.retryPaths = {"/p"};
    r.retryCompletedPaths = {"/p"};
    r.retryAssetIds = {"a"};
    r.retrySendItems = {SendItem::fromPath("/p").toRetryJson()};
    r.retryDeviceId = "d";
    r.retryTargetAddress = "10.0.0.2:53317";
    r.taskId = " tsk-1 ";
    // Built from local time and then converted to UTC. The stored text is expected to show
    // 05:06:07.890 again, so it holds local time without a zone, and the check works in whatever
    // zone the test runs.
    r.createdAt = QDateTime(QDate(2024, 3, 4), QTime(5, 6, 7, 890)).toUTC();
    const Json j = recentResultToJson(r);
    // The flag is written only when it is true; the bare entry further down shows the other case.
    QVERIFY(!j.contains("displaced"));
    QCOMPARE(QString::fromStdString(j["createdAt"].get<std::string>()), QStringLiteral("2024-03-04T05:06:07.890"));
    QCOMPARE(QString::fromStdString(j["taskId"].get<std::string>()), QStringLiteral(" tsk-1 "));  // untrimmed
    const auto back = decodeStoredEntry(encodeStoredEntry(r), at());
    QVERIFY(back);
    RecentTransferResult want = r;
    want.taskId = "tsk-1";
    want.displaced = true;  // whatever was stored
    // The time is compared as an instant and then copied over, so the comparison of whole entries
    // does not depend on how each side represents its zone.
    QCOMPARE(back->createdAt, r.createdAt);
    want.createdAt = back->createdAt;
    QCOMPARE(*back, want);

    // Keys written only when set.
    RecentTransferResult bare = entry("s", "receive", "completed");
    // A task id of blanks counts as not set, so its key is expected to be missing as well.
    bare.taskId = "  ";
    bare.displaced = true;
    const Json b = recentResultToJson(bare);
    for (const char* k : {"retryPaths", "retryDeviceId", "retryTargetAddress", "retryCompletedPaths",
                          "retryAssetIds", "retrySendItems", "taskId"}) {
      QVERIFY2(!b.contains(k), k);
    }
    // Unlike the optional keys above, an unset peer address is written as an explicit null.
    QVERIFY(b["peerIp"].is_null());
    QCOMPARE(b["displaced"], Json(true));
  }

  // An object is never rejected for a bad field: each row expects a default for that field, or the
  // part that could be read, and the entry still decodes.
  void storedFormWhenMissingOrMistyped_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::newRow("no direction") << R"({"sessionId":"s"})" << "direction" << "receive";
    QTest::newRow("mistyped direction") << R"({"direction":3})" << "direction" << "receive";
    // A missing or unreadable time falls back to the one passed to the decoder, here at().
    QTest::newRow("no time") << R"({})" << "createdAt" << "2024-01-01T00:00:00.000Z";
    QTest::newRow("time not a time") << R"({"createdAt":"yesterday"})" << "createdAt" << "2024-01-01T00:00:00.000Z";
    QTest::newRow("time with zone") << R"({"createdAt":"2023-05-06T07:08:09Z"})" << "createdAt"
                                    << "2023-05-06T07:08:09.000Z";
    QTest::newRow("bytes as text") << R"({"sentBytes":"12"})" << "sentBytes" << "0";
    // The value is 2 to the power of 33, which a 32-bit integer would cut to 0.
    QTest::newRow("bytes beyond 32 bits") << R"({"totalBytes":8589934592})" << "totalBytes" << "8589934592";
    // Of four elements two survive: the number 3 is turned into text, while the blank string and
    // the null are dropped.
    QTest::newRow("list elements as text") << R"({"rootPaths":[" ", 3, "/a", null]})" << "rootPaths" << "3|/a";
    QTest::newRow("list not a list") << R"({"rootPaths":"/a"})" << "rootPaths" << "";
    QTest::newRow("blank task id") << R"({"taskId":"  "})" << "taskId" << "-";
    QTest::newRow("trimmed task id") << R"({"taskId":" t "})" << "taskId" << "t";
    QTest::newRow("peer ip mistyped") << R"({"peerIp":5})" << "peerIp" << "-";
    QTest::newRow("items only objects") << R"({"retrySendItems":[{"path":"/a"},"x",1]})" << "retrySendItems" << "1";
    QTest::newRow("displaced false still displaced") << R"({"displaced":false})" << "displaced" << "true";
    QTest::newRow("flag mistyped") << R"({"hasImportableMedia":"true"})" << "hasImportableMedia" << "false";
  }
  void storedFormWhenMissingOrMistyped() {
    QFETCH(QString, text);
    QFETCH(QString, field);
    const auto r = decodeStoredEntry(text, at());
    QVERIFY(r);
    // Turns the field named by the row into text, with "-" for an optional that is not set. A new
    // field name in the table needs its own line here, or the text stays empty.
    QString got;
    if (field == "direction") got = r->direction.text();
    if (field == "createdAt") got = r->createdAt.toUTC().toString(Qt::ISODateWithMs);
    if (field == "sentBytes") got = QString::number(r->sentBytes);
    if (field == "totalBytes") got = QString::number(r->totalBytes);
    if (field == "rootPaths") got = r->rootPaths.join('|');
    if (field == "taskId") got = r->taskId.value_or("-");
    if (field == "peerIp") got = r->peerIp.value_or("-");
    if (field == "retrySendItems") got = QString::number(r->retrySendItems.size());
    if (field == "displaced") got = r->displaced ? "true" : "false";
    if (field == "hasImportableMedia") got = r->hasImportableMedia ? "true" : "false";
    QTEST(got, "value");
  }

  // Covers empty text, broken JSON and valid JSON of other kinds. The text itself is the failure
  // message, so the case that broke can be told apart.
  void storedTextsThatAreNotObjects() {
    for (const char* t : {"", "[]", "3", "{", "\"x\"", "null"}) QVERIFY2(!decodeStoredEntry(t, at()), t);
  }

  void listOperations() {
    // Entries a and c are failed sends that can be retried, to devices d1 and d2. Entry b shares
    // d1 with a but is a completed receive, so device operations have to look at more than the
    // device id.
    RecentTransferResult a = entry("a", "send", "failed");
    a.retryPaths = {"/x"};
    a.retryDeviceId = "d1";
    a.retryTargetAddress = "10.0.0.2:1";
    a.retryAssetIds = {"z"};
    a.taskId = "t";
    RecentTransferResult b = entry("b", "receive", "completed");
    b.retryDeviceId = "d1";
    RecentTransferResult c = a;
    c.sessionId = "c";
    c.retryDeviceId = "d2";
    const RecentResults list = {a, b, c};

    QCOMPARE(withoutSession(list, "b").size(), 2);
    QCOMPARE(withoutDirection(list, Direction::Send).size(), 1);
    QCOMPARE(withoutDirection(list, Direction::Receive).size(), 2);

    // Dismissing keeps the entry in the list and removes only what a retry needs; the task id
    // stays.
    const RecentResults dismissed = dismissDevice(list, "d1");
    QVERIFY(!dismissed.at(0).canRetry());
    QVERIFY(dismissed.at(0).retryAssetIds.isEmpty());
    QVERIFY(!dismissed.at(0).retryTargetAddress);
    QCOMPARE(dismissed.at(0).taskId.value(), QStringLiteral("t"));
    QCOMPARE(dismissed.at(1), b);  // not retryable: untouched
    QCOMPARE(dismissed.at(2), c);

    const auto displaced = displaceDevice(list, "d2");
    QVERIFY(displaced);
    QVERIFY(displaced->at(2).displaced);
    QVERIFY(displaced->at(2).belongsInUnfinishedSection());
    QVERIFY(!displaced->at(0).displaced);
    QVERIFY(!displaceDevice(*displaced, "d2"));  // nothing left to change
    QVERIFY(!displaceDevice(list, ""));
    // Session c is the only entry for d2 and is exempted by the third argument, so nothing changes
    // and the result is none.
    QVERIFY(!displaceDevice(list, "d2", "c"));
  }

  void lateContextFillsRetryFields() {
    RecentTransferResult failed = build({}, "send", "failed", "/dl");
    // A name that stands for an unknown device may be replaced by the one from the late context,
    // as the check for Beta below shows.
    failed.deviceName = "Unknown device";
    QVERIFY(!failed.canRetry());
    RecentTransferResult oldTry = entry("old", "send", "failed");
    oldTry.retryPaths = {"/src/a.txt"};
    oldTry.taskId = context().taskId;
    const auto list = applyLateSendContext({failed, oldTry}, "s", context());
    QVERIFY(list);
    const auto& r = list->first();
    QVERIFY(r.canRetry());
    QCOMPARE(r.retryPaths, context().paths);
    QCOMPARE(r.taskId.value(), context().taskId);
    QCOMPARE(r.retryTargetAddress.value(), context().targetAddress);
    QCOMPARE(r.deviceName, QStringLiteral("Beta"));
    QCOMPARE(list->size(), 2);  // a failed send clears no earlier attempt
    // There is no entry for session s in this list, so the late context has nothing to fill.
    QVERIFY(!applyLateSendContext({oldTry}, "s", context()));

    // A completed send registered late clears the earlier failed attempts.
    const RecentTransferResult done = build({}, "send", "completed", "/dl");
    const auto cleared = applyLateSendContext({done, oldTry}, "s", context());
    QCOMPARE(cleared->size(), 1);
  }

  void equalityComparesShownFields() {
    const RecentTransferResult a = entry("a", "send", "failed");
    RecentTransferResult b = a;
    // Retry data and the displaced flag are left out of the comparison, so a difference in these
    // alone does not count as a change.
    b.retryPaths = {"/x"};
    b.displaced = true;
    QVERIFY(recentResultsEqual({a}, {b}));
    b.createdAt = a.createdAt.toLocalTime();
    QVERIFY(!recentResultsEqual({a}, {b}));  // same instant, other zone flag
    b = a;
    b.rootPaths = {"/r"};
    QVERIFY(!recentResultsEqual({a}, {b}));
    QVERIFY(!recentResultsEqual({a}, {a, a}));
  }
};

// The test class is declared in this source file with Q_OBJECT, so the moc output has to be
// included after it; otherwise its meta-object would be undefined at link time.
DROVEL_TEST_GUILESS_MAIN(TransferHistoryTest)
#include "transfer_history_test.moc"
