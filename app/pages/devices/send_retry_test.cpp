// Sending a failed send again: Retry on a device card and Continue on an
// unfinished card (addresses, items, task ids, notes), and the unfinished
// section's rows.
#include <QFile>
#include <QtTest>

#include "pages/devices/unfinished_tasks.h"
#include "testsupport/live_fixtures.h"
#include "testsupport/send_rig.h"
#include "l10n/language_controller.h"
#include "testsupport/test_main.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace std::chrono_literals;

namespace {

Device dev(const QString& id, const QString& ip, const QString& status = "online", qint64 port = 53317) {
  Device d;
  d.deviceId = id;
  d.deviceName = id;
  d.ip = ip;
  d.port = port;
  d.status = status;
  return d;
}

}  // namespace

Q_DECLARE_METATYPE(drovel::app::Device)

class SendRetryTest : public QObject {
  Q_OBJECT

  std::unique_ptr<SendRig> m_rig;
  // English counts come from the plural forms the language loads.
  LanguageController m_language{nullptr, [] { return QStringList{"en-US"}; }};
  QTemporaryDir m_files;

  SendRig& rig() { return *m_rig; }

  QString file(const QString& name) {
    const QString p = m_files.filePath(name);
    QFile f(p);
    if (f.open(QIODevice::WriteOnly)) f.write("data");
    return p;
  }

  // A failed send to `deviceId` of `paths`, with the given task id.
  RecentTransferResult failed(const QString& sessionId, const QString& deviceId, const QStringList& paths,
                              const QString& taskId, bool displaced = false) {
    RecentTransferResult r = fixtures::entry(sessionId, "send", "failed");
    r.deviceName = QStringLiteral("Beta");
    r.retryPaths = paths;
    for (const QString& p : paths) r.retrySendItems << SendItem::fromPath(p).toRetryJson();
    if (!deviceId.isEmpty()) r.retryDeviceId = deviceId;
    r.retryTargetAddress = QStringLiteral("10.0.0.9:53317");
    if (!taskId.isEmpty()) r.taskId = taskId;
    r.errorMessage = QStringLiteral("send request rejected: declined by user");
    r.displaced = displaced;
    return r;
  }

  Device listed(const QString& key) {
    for (const Device& d : rig().live->sortedDevices())
      if (d.key() == key) return d;
    return {};
  }

 private slots:
  void initTestCase() {
    m_language.setSetting(QStringLiteral("en"));
    m_rig = std::make_unique<SendRig>();
    QVERIFY(m_rig->ok());
  }

  void init() { rig().reset(); }
  void cleanup() { rig().closeAll(); }
  void cleanupTestCase() { m_rig.reset(); }

  // Where a retry goes: the device itself when it has an address, else a
  // listed device with its id; none otherwise.
  void retryAddresses_data() {
    QTest::addColumn<Device>("device");
    QTest::addColumn<QList<Device>>("listedDevices");
    QTest::addColumn<QString>("address");  // "" = none
    QTest::newRow("live device") << dev("B", "10.0.0.2") << QList<Device>{} << "10.0.0.2:53317";
    QTest::newRow("live IPv6 device") << dev("B", "fd00::2") << QList<Device>{} << "[fd00::2]:53317";
    QTest::newRow("placeholder, found by id")
        << dev("B", "", "disconnected", 0) << QList<Device>{dev("A", "10.0.0.1"), dev("B", "10.0.0.7", "online", 4000)}
        << "10.0.0.7:4000";
    QTest::newRow("placeholder, twin without address")
        << dev("B", "", "disconnected", 0) << QList<Device>{dev("B", "", "disconnected", 0)} << "";
    QTest::newRow("disconnected with a stale address")
        << dev("B", "10.0.0.2", "disconnected") << QList<Device>{} << "";
  }
  void retryAddresses() {
    QFETCH(Device, device);
    QFETCH(QList<Device>, listedDevices);
    QFETCH(QString, address);
    QCOMPARE(retryAddressFor(device, listedDevices).value_or(QString()), address);
  }

  // Where a Continue goes: the listed device of its retry id, else its
  // stored target.
  void continueAddresses_data() {
    QTest::addColumn<QString>("retryDeviceId");
    QTest::addColumn<QString>("storedTarget");
    QTest::addColumn<QList<Device>>("listedDevices");
    QTest::addColumn<QString>("address");
    QTest::newRow("listed device wins") << "B" << "10.0.0.9:53317" << QList<Device>{dev("B", "fd00::7")}
                                        << "[fd00::7]:53317";
    QTest::newRow("device gone: stored target") << "B" << " 10.0.0.9:53317 " << QList<Device>{dev("C", "10.0.0.3")}
                                                << "10.0.0.9:53317";
    QTest::newRow("placeholder only: stored target")
        << "B" << "10.0.0.9:53317" << QList<Device>{dev("B", "", "disconnected", 0)} << "10.0.0.9:53317";
    QTest::newRow("no device id") << "" << "10.0.0.9:53317" << QList<Device>{dev("B", "10.0.0.2")} << "10.0.0.9:53317";
    QTest::newRow("nothing") << "B" << "  " << QList<Device>{} << "";
  }
  void continueAddresses() {
    QFETCH(QString, retryDeviceId);
    QFETCH(QString, storedTarget);
    QFETCH(QList<Device>, listedDevices);
    QFETCH(QString, address);
    RecentTransferResult r = fixtures::entry("s", "send", "failed");
    if (!retryDeviceId.isEmpty()) r.retryDeviceId = retryDeviceId;
    r.retryTargetAddress = storedTarget;
    QCOMPARE(continueAddressFor(r, listedDevices).value_or(QString()), address);
  }

  // Retry from the card: the same task id, the items still on disk, the
  // device's present address; the retry data of the device is cleared
  // after the new send was registered. An entry without a task id gets a
  // new one.
  void retryFromTheCard_data() {
    QTest::addColumn<QString>("taskId");
    QTest::newRow("task id kept") << "tsk-1700000000000-00beef";
    QTest::newRow("new task id") << "";
  }
  void retryFromTheCard() {
    QFETCH(QString, taskId);
    rig().control({{"POST /tasks/send-local", Json{{"body", {{"ok", true}, {"sessionId", "71"}}}}}});
    rig().snapshot(Json::array({SendRig::device("B", "Beta", "10.0.0.2")}));
    const QString kept = file("kept.txt");
    rig().setHistory({failed("70", "B", {kept, m_files.filePath("gone.txt")}, taskId)});
    QVERIFY(rig().finish(rig().flows->retryFlow(listed("B"))));
    const QList<Json> sends = rig().bodies("POST /tasks/send-local");
    QCOMPARE(sends.size(), 1);
    QCOMPARE(sends.first()["target"], Json("10.0.0.2:53317"));
    QCOMPARE(sends.first()["paths"], Json::array({toStd(kept)}));
    const QString posted = fromStd(sends.first()["taskId"].get<std::string>());
    if (taskId.isEmpty())
      QVERIFY(QRegularExpression("^tsk-\\d+-[0-9a-f]{6}$").match(posted).hasMatch());
    else
      QCOMPARE(posted, taskId);
    QCOMPARE(rig().history->sendContext("71")->taskId, posted);
    const RecentTransferResult* old = findSession(rig().live->state().recentResults, "70");
    QVERIFY(old && !old->canRetry());
    // A retry shows no sheet and no note on success.
    QCOMPARE(rig().shownNotes, QStringList());
  }

  // A placeholder with no live twin, and files that are all gone: a note
  // each, no request.
  void retryThatCannotGo() {
    rig().snapshot(Json::array());
    rig().setHistory({failed("70", "B", {file("a.txt")}, "tsk-1-000001")});
    const Device placeholder = listed("B");
    QCOMPARE(placeholder.status, QStringLiteral("disconnected"));
    QVERIFY(rig().finish(rig().flows->retryFlow(placeholder)));

    rig().snapshot(Json::array({SendRig::device("B", "Beta", "10.0.0.2")}));
    rig().setHistory({failed("72", "B", {m_files.filePath("never.txt")}, "tsk-1-000002")});
    QVERIFY(rig().finish(rig().flows->retryFlow(listed("B"))));
    QCOMPARE(rig().asked(), QStringList());
    QVERIFY(rig().playOutNotes());
    QCOMPARE(rig().shownNotes,
             (QStringList{"Device is offline, try again when it reconnects", "Files no longer exist on this device"}));
    // The entry stays as it was.
    QVERIFY(findSession(rig().live->state().recentResults, "72")->canRetry());
  }

  // Continue: the note naming the peer, then the send with the entry's
  // task id to the listed device; the card leaves the section. A failure
  // says why.
  void continueAnUnfinishedTask() {
    rig().control({{"POST /tasks/send-local", Json::array({Json{{"body", {{"ok", true}, {"sessionId", "81"}}}},
                                                           Json{{"status", 500}, {"raw", "busy"}}})}});
    rig().snapshot(Json::array({SendRig::device("B", "Beta", "fd00::2")}));
    const QString kept = file("cont.txt");
    rig().setHistory({failed("80", "B", {kept}, "tsk-1-0000aa", true)});
    UnfinishedTasksModel model;
    model.update(rig().live->state(), DeviceCardTexts::current());
    QCOMPARE(model.count(), 1);
    QCOMPARE(model.header(), QStringLiteral("Unfinished (1)"));
    QVERIFY(model.valueAt(0).value<UnfinishedTaskView>().reachable);

    QVERIFY(rig().finish(rig().flows->continueFlow("80")));
    QCOMPARE(rig().shownNotes, QStringList{"Reconnecting to Beta…"});
    const Json sent = rig().bodies("POST /tasks/send-local").first();
    QCOMPARE(sent["target"], Json("[fd00::2]:53317"));
    QCOMPARE(sent["taskId"], Json("tsk-1-0000aa"));
    model.update(rig().live->state(), DeviceCardTexts::current());
    QCOMPARE(model.count(), 0);

    QVERIFY(rig().playOutNotes());
    rig().shownNotes.clear();
    rig().setHistory({failed("82", "", {kept}, "tsk-1-0000bb", true)});
    QVERIFY(rig().finish(rig().flows->continueFlow("82")));
    QVERIFY(rig().playOutNotes());
    QCOMPARE(rig().shownNotes, (QStringList{"Reconnecting to Beta…",
                                            "Send failed: BridgeException: POST /tasks/send-local failed: 500\nbusy"}));
    QCOMPARE(rig().bodies("POST /tasks/send-local").last()["target"], Json("10.0.0.9:53317"));
  }

  void continueWithoutAnAddress() {
    RecentTransferResult r = failed("90", "B", {file("n.txt")}, "tsk-1-0000cc", true);
    r.retryTargetAddress.reset();
    rig().setHistory({r});
    QVERIFY(rig().finish(rig().flows->continueFlow("90")));
    QCOMPARE(rig().shownNotes, QStringList{"Device is offline, try again when it reconnects"});
    QCOMPARE(rig().asked(), QStringList());
  }

  // The summary line of an unfinished card.
  void unfinishedSummary_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<qint64>("items");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("summary");
    QTest::newRow("one name of three") << QStringList{"a.txt"} << qint64(3) << qint64(0) << "a.txt +2";
    QTest::newRow("one name alone") << QStringList{"a.txt"} << qint64(1) << qint64(0) << "a.txt";
    QTest::newRow("no names") << QStringList{} << qint64(3) << qint64(1500) << "3 files +3  ·  1.5 KB";
    QTest::newRow("size alone") << QStringList{} << qint64(0) << qint64(2000) << "2.0 KB";
    QTest::newRow("nothing") << QStringList{} << qint64(0) << qint64(0) << "";
    QTest::newRow("a name without items") << QStringList{"x"} << qint64(0) << qint64(1) << "x  ·  1 B";
  }
  void unfinishedSummary() {
    QFETCH(QStringList, names);
    QFETCH(qint64, items);
    QFETCH(qint64, bytes);
    QFETCH(QString, summary);
    RecentTransferResult r = fixtures::entry("s", "send", "failed");
    r.topLevelNames = names;
    r.itemCount = items;
    r.totalBytes = bytes;
    QCOMPARE(drovel::app::unfinishedSummary(r), summary);
  }

  // The section: only retryable displaced entries, newest first; a peer
  // not listed waits ("Waiting for peer", Continue disabled); the failure
  // line in the user's words; a change of the live state that touches
  // neither set nor reachability announces nothing.
  void unfinishedSection() {
    rig().snapshot(Json::array({SendRig::device("B", "Beta", "10.0.0.2")}));
    RecentTransferResult waiting = failed("2", "C", {"/x"}, "", true);
    waiting.deviceName = "  ";
    waiting.peerIp = "10.0.0.5";
    waiting.errorMessage.reset();
    rig().setHistory({failed("1", "B", {"/x"}, "", true), waiting, failed("3", "B", {"/x"}, "", false)});
    UnfinishedTasksModel model;
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.update(rig().live->state(), DeviceCardTexts::current());
    QCOMPARE(model.count(), 2);
    QCOMPARE(model.header(), QStringLiteral("Unfinished (2)"));
    const auto first = model.valueAt(0).value<UnfinishedTaskView>();
    QCOMPARE(first.badgeText, QStringLiteral("Transfer Failed"));
    QCOMPARE(first.failure, QStringLiteral("Peer declined the transfer"));
    const auto second = model.valueAt(1).value<UnfinishedTaskView>();
    QVERIFY(!second.reachable);
    QCOMPARE(second.title, QStringLiteral("10.0.0.5"));
    QCOMPARE(second.badgeText, QStringLiteral("Waiting for peer"));
    QCOMPARE(second.failure, QStringLiteral("Transfer Failed"));
    QCOMPARE(model.keyAt(0), QStringLiteral("pending_1"));

    rig().event(Json{{"type", "session_progress"}, {"direction", "send"}, {"sessionId", "9"}, {"sentBytes", 5}});
    model.update(rig().live->state(), DeviceCardTexts::current());
    QCOMPARE(changed.count(), 0);
    rig().snapshot(Json::array({SendRig::device("B", "Beta", "10.0.0.2"), SendRig::device("C", "Gamma", "10.0.0.5")}));
    model.update(rig().live->state(), DeviceCardTexts::current());
    QVERIFY(model.valueAt(1).value<UnfinishedTaskView>().reachable);
  }
};

DROVEL_TEST_MAIN(SendRetryTest)
#include "send_retry_test.moc"
