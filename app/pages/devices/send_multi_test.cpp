// Sends to several devices and the routing of dropped files: no device,
// one device, the device sheet (placeholders are not offered), the counts
// note, one task id per target, the multi-select Send's files, folder and
// text paths and their cancel points.
#include <QFile>
#include <QtTest>

#include "pages/devices/send_review.h"
#include "testsupport/live_fixtures.h"
#include "testsupport/send_rig.h"
#include "l10n/language_controller.h"
#include "testsupport/test_main.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace std::chrono_literals;

class SendMultiTest : public QObject {
  Q_OBJECT

  std::unique_ptr<SendRig> m_rig;
  QTemporaryDir m_files;
  // English counts come from the plural forms the language loads.
  LanguageController m_language{nullptr, [] { return QStringList{"en-US"}; }};

  SendRig& rig() { return *m_rig; }

  QString file(const QString& name) {
    const QString p = m_files.filePath(name);
    QFile f(p);
    if (f.open(QIODevice::WriteOnly)) f.write("data");
    return p;
  }

  // Three peers, and a placeholder of a fourth that went away with a
  // failed send.
  void threePeersAndAPlaceholder() {
    rig().snapshot(Json::array({SendRig::device("A", "Alpha", "10.0.0.2"), SendRig::device("B", "Beta", "10.0.0.3"),
                                SendRig::device("C", "", "fd00::4")}));
    RecentTransferResult gone = fixtures::entry("70", "send", "failed");
    gone.retryDeviceId = QStringLiteral("D");
    gone.deviceName = QStringLiteral("Delta");
    gone.retryPaths = {"/x"};
    rig().setHistory({gone});
  }

  // The tab's devices, in key order (A, B, C, D) whatever the tab's sort.
  QList<Device> shownByKey() {
    QList<Device> out = rig().live->sortedDevices();
    std::sort(out.begin(), out.end(), [](const Device& a, const Device& b) { return a.key() < b.key(); });
    return out;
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

  // Only devices with an address are drop targets.
  void dropTargetsHaveAnAddress() {
    threePeersAndAPlaceholder();
    const QList<Device> shown = rig().live->sortedDevices();
    QCOMPARE(shown.size(), 4);
    QStringList keys;
    for (const Device& d : dropTargets(shown)) keys << d.key();
    keys.sort();
    QCOMPARE(keys, (QStringList{"A", "B", "C"}));
  }

  // No device: a note, nothing opened. One device (a placeholder beside it
  // does not count): its review dialog at once.
  void dropWithNoneOrOneDevice() {
    const QString a = file("a.txt");
    QVERIFY(rig().finish(rig().flows->dropTargetFlow({}, {a})));
    QCOMPARE(rig().shownNotes, QStringList{"No nearby devices found"});
    QCOMPARE(rig().navigator()->openPopups(), 0);

    rig().snapshot(Json::array({SendRig::device("A", "Alpha", "10.0.0.2")}));
    RecentTransferResult gone = fixtures::entry("70", "send", "failed");
    gone.retryDeviceId = QStringLiteral("D");
    gone.retryPaths = {"/x"};
    rig().setHistory({gone});
    QCOMPARE(rig().live->sortedDevices().size(), 2);
    auto flow = rig().flows->dropTargetFlow(rig().live->sortedDevices(), {a});
    NavHandle* review = rig().waitFor("sendReviewDialog");
    QVERIFY(review);
    QCOMPARE(rig().inside(review, "reviewTarget")->property("text").toString(), QStringLiteral("Send to Alpha"));
    review->close();
    QVERIFY(rig().finish(std::move(flow)));
    QCOMPARE(rig().asked(), QStringList());
  }

  // Three devices: the sheet lists them (not the placeholder) with the
  // first checked; unchecking it disables the send; two chosen get the
  // pairing, then the review with both labels, then one send each with
  // its own task id, and the 3 s note of the counts (one 500).
  void dropOnThreeDevices() {
    threePeersAndAPlaceholder();
    rig().control({{"POST /tasks/send-local", Json::array({Json{{"status", 500}, {"raw", "no"}},
                                                           Json{{"body", {{"ok", true}, {"sessionId", "2"}}}}})}});
    const QStringList dropped{file("p.jpg"), file("p.mov")};
    auto flow = rig().flows->dropTargetFlow(shownByKey(), dropped);
    NavHandle* sheet = rig().waitFor("dropTargetSheet");
    QVERIFY(sheet);
    auto* targets = sheet->item()->property("targets").value<DropTargetSheetModel*>();
    QCOMPARE(targets->rowCount(), 3);
    QCOMPARE(targets->title(), QStringLiteral("Send 2 files"));
    QCOMPARE(targets->data(targets->index(2), DropTargetSheetModel::TitleRole).toString(),
             QStringLiteral("[fd00::4]:53317"));
    QCOMPARE(targets->sendText(), QStringLiteral("Send to 1 device"));
    targets->toggle(0);
    QVERIFY(!rig().inside(sheet, "dropTargetSend")->isEnabled());
    targets->toggle(1);
    targets->toggle(2);
    QCOMPARE(targets->sendText(), QStringLiteral("Send to 2 devices"));
    QVERIFY(rig().press(sheet, "dropTargetSend"));

    NavHandle* merge = rig().waitFor("livePhotoMergeDialog");
    QVERIFY(merge);
    QVERIFY(rig().press(merge, "mergeOk"));
    NavHandle* review = rig().waitFor("sendReviewDialog");
    QVERIFY(review);
    QCOMPARE(rig().inside(review, "reviewTarget")->property("text").toString(), QStringLiteral("Send to Beta, fd00::4"));
    QVERIFY(rig().press(review, "reviewSend"));
    QVERIFY(rig().finish(std::move(flow)));

    const QList<Json> sends = rig().bodies("POST /tasks/send-local");
    QCOMPARE(sends.size(), 2);
    QCOMPARE(sends.at(0)["target"], Json("10.0.0.3:53317"));
    QCOMPARE(sends.at(1)["target"], Json("[fd00::4]:53317"));
    QVERIFY(sends.at(0)["taskId"] != sends.at(1)["taskId"]);
    QCOMPARE(sends.at(1)["items"][0]["assetId"], Json("live_pair:p"));
    QCOMPARE(rig().shownNotes, QStringList{"Sent to 1, 1 failed"});
    // No preparing sheet, no primed session, no retry context.
    QVERIFY(rig().live->state().sessions.isEmpty());
    QVERIFY(!rig().history->sendContext("2"));
    rig().clock.advance(2900ms);
    QVERIFY(rig().notes().showing());
    rig().clock.advance(100ms);
    QVERIFY(!rig().notes().showing());
  }

  // Choosing one device in the sheet is the single-device send.
  void dropSheetWithOneChosen() {
    threePeersAndAPlaceholder();
    rig().control({{"POST /tasks/send-local", Json{{"body", {{"ok", true}, {"sessionId", "5"}}}}}});
    auto flow = rig().flows->dropTargetFlow(shownByKey(), {file("one.txt")});
    NavHandle* sheet = rig().waitFor("dropTargetSheet");
    QVERIFY(rig().press(sheet, "dropTargetSend"));
    NavHandle* review = rig().waitFor("sendReviewDialog");
    QCOMPARE(rig().inside(review, "reviewTarget")->property("text").toString(), QStringLiteral("Send to Alpha"));
    QVERIFY(rig().press(review, "reviewSend"));
    QVERIFY(rig().finish(std::move(flow)));
    QCOMPARE(rig().shownNotes, QStringList{"Sending… [Trust this device]"});
    QVERIFY(rig().history->sendContext("5"));
  }

  // Multi-select: offline devices are left out; every selected device
  // offline gives the note and keeps the mode; each cancel point keeps
  // the mode and sends nothing.
  void multiSelectCancelPoints_data() {
    QTest::addColumn<QString>("point");
    QTest::newRow("all offline") << "offline";
    QTest::newRow("action sheet") << "action";
    QTest::newRow("file picker") << "files";
    QTest::newRow("folder picker") << "folder";
    QTest::newRow("review") << "review";
    QTest::newRow("text sheet") << "text";
  }
  void multiSelectCancelPoints() {
    QFETCH(QString, point);
    rig().snapshot(Json::array({SendRig::device("A", "Alpha", "10.0.0.2"),
                                SendRig::device("B", "Beta", "10.0.0.3", false, "offline")}));
    auto flow = rig().flows->multiSendFlow(point == "offline" ? QStringList{"B"} : QStringList{"A", "B"});
    if (point != "offline") {
      NavHandle* actions = rig().waitFor("sendActionSheet");
      QVERIFY(actions);
      if (point == "action") actions->close();
      if (point == "files" || point == "review") {
        if (point == "review") rig().picker.queueFiles(QStringList{file("r.txt")});
        QVERIFY(rig().press(actions, "sendActionFiles"));
      }
      if (point == "folder") QVERIFY(rig().press(actions, "sendActionFolder"));
      if (point == "text") QVERIFY(rig().press(actions, "sendActionText"));
      if (point == "review") {
        NavHandle* review = rig().waitFor("sendReviewDialog");
        QVERIFY(review);
        QCOMPARE(rig().inside(review, "reviewTarget")->property("text").toString(), QStringLiteral("Send to Alpha"));
        QVERIFY(rig().press(review, "reviewCancel"));
      }
      if (point == "text") {
        NavHandle* sheet = rig().waitFor("textComposerSheet");
        QVERIFY(sheet);
        QCOMPARE(rig().inside(sheet, "composerTitle")->property("text").toString(), QStringLiteral("Send Text → Alpha"));
        sheet->close();
      }
    }
    QVERIFY(rig().finish(std::move(flow)));
    QCOMPARE(rig().asked(), QStringList());
    QCOMPARE(rig().multiSelectExits, 0);
    QCOMPARE(rig().shownNotes, point == "offline" ? QStringList{"No nearby devices found"} : QStringList());
  }

  // A folder to two devices: the one folder item reviewed, multi-select
  // left, one send each with its own task id.
  void multiSelectFolder() {
    rig().snapshot(Json::array({SendRig::device("A", "Alpha", "10.0.0.2"), SendRig::device("B", "", "10.0.0.3")}));
    rig().control({{"POST /tasks/send-local", Json{{"body", {{"ok", true}, {"sessionId", "1"}}}}}});
    const QString folder = m_files.filePath("album");
    QVERIFY(QDir().mkpath(folder));
    rig().picker.queueDirectory(folder);
    auto flow = rig().flows->multiSendFlow({"B", "A"});
    QVERIFY(rig().press(rig().waitFor("sendActionSheet"), "sendActionFolder"));
    NavHandle* review = rig().waitFor("sendReviewDialog");
    QVERIFY(review);
    QCOMPARE(rig().inside(review, "reviewTarget")->property("text").toString(), QStringLiteral("Send to Alpha, 10.0.0.3"));
    auto* model = review->item()->property("review").value<SendReviewModel*>();
    QCOMPARE(model->items().size(), 1);
    QVERIFY(rig().settle([&] { return model->pendingBatches() == 0; }));
    QVERIFY(model->data(model->index(0), SendReviewModel::FolderRole).toBool());
    QCOMPARE(model->summary(), QStringLiteral("1 selected"));
    QVERIFY(rig().press(review, "reviewSend"));
    QVERIFY(rig().finish(std::move(flow)));
    QCOMPARE(rig().multiSelectExits, 1);
    const QList<Json> sends = rig().bodies("POST /tasks/send-local");
    QCOMPARE(sends.size(), 2);
    QCOMPARE(sends.at(0)["paths"], Json::array({toStd(folder)}));
    QVERIFY(sends.at(0)["taskId"] != sends.at(1)["taskId"]);
    QCOMPARE(rig().shownNotes, QStringList{"Sent to 2, 0 failed"});
  }

  // A text to two devices of which one request fails.
  void multiSelectText() {
    rig().snapshot(Json::array({SendRig::device("A", "Alpha", "10.0.0.2"), SendRig::device("B", "Beta", "fd00::3")}));
    rig().control({{"POST /send-text", Json::array({Json{{"body", {{"ok", true}}}}, Json{{"status", 500}}})}});
    auto flow = rig().flows->multiSendFlow({"A", "B"});
    QVERIFY(rig().press(rig().waitFor("sendActionSheet"), "sendActionText"));
    NavHandle* sheet = rig().waitFor("textComposerSheet");
    rig().inside(sheet, "composerField")->setProperty("text", " hi ");
    QVERIFY(rig().press(sheet, "composerSend"));
    QVERIFY(rig().finish(std::move(flow)));
    const QList<Json> texts = rig().bodies("POST /send-text");
    QCOMPARE(texts.size(), 2);
    QCOMPARE(texts.at(0), (Json{{"target", "10.0.0.2:53317"}, {"text", "hi"}}));
    QCOMPARE(texts.at(1)["target"], Json("[fd00::3]:53317"));
    QCOMPARE(rig().shownNotes, QStringList{"Sent to 1, 1 failed"});
    QCOMPARE(rig().multiSelectExits, 1);
  }
};

DROVEL_TEST_MAIN(SendMultiTest)
#include "send_multi_test.moc"
