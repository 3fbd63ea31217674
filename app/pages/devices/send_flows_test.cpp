// The send to one device, end to end below the window: the scripted
// picker, the real review, pairing, preparing and composer views through
// the real Navigator, the real bridge against tests/app/fake_daemon.py, the
// live state and the history in virtual time.
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include "pages/devices/send_review.h"
#include "testsupport/send_rig.h"
#include "testsupport/test_main.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace std::chrono_literals;

namespace {

// Plays the user against a running flow: a test scripts the daemon's answers, queues paths for the
// picker, starts a flow, presses buttons in the views it waits for, and lets the flow finish
// before it reads back requests, notes, history and live state. One rig serves the whole run; init
// resets it and lists the same three devices before each test. Session ids given to sendAnswer are
// the keys under which the tests later look up retry contexts, sessions and results. An answer
// with a delay holds the send open while the test acts in between.
Json sendAnswer(const char* sessionId, double delay = 0) {
  Json a{{"body", {{"ok", true}, {"sessionId", sessionId}}}};
  if (delay > 0) a["delay"] = delay;
  return a;
}

}  // namespace

// As the class has Q_OBJECT in a .cpp file, the .moc include at the end of the file is needed for
// its slots to be found and run.
class SendFlowsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<SendRig> m_rig;
  // Shared by all tests of the run and removed with the object, so equal names in two tests mean
  // the same path.
  QTemporaryDir m_files;
  // A copy of the listed device B, taken anew in init after each snapshot.
  Device m_beta;

  SendRig& rig() { return *m_rig; }

  // The default of 10 bytes feeds the totals checked in the review. The content is just x, yet
  // pairs are still offered, so file names are enough for pairing in these tests.
  QString file(const QString& name, int size = 10) {
    const QString p = m_files.filePath(name);
    QFile f(p);
    if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(size, 'x'));
    return p;
  }

  Device listed(const char* id) {
    for (const Device& d : rig().live->state().devices)
      if (d.deviceId == QLatin1String(id)) return d;
    // An unknown id gives a default Device rather than a test failure.
    return {};
  }

  // Runs the single-device send of `paths` and answers review and pairing
  // with their confirming buttons.
  bool sendThrough(const Device& to, const QStringList& paths) {
    // Queued before the flow starts, because a QCoro task runs at once up to its first real wait
    // and may ask the picker right away.
    rig().picker.queueFiles(paths);
    auto flow = rig().flows->pickAndSendFilesFlow(to);
    NavHandle* review = rig().waitFor("sendReviewDialog");
    if (!review || !rig().press(review, "reviewSend")) return false;
    // No pairing dialog is a normal outcome: files without a pair, such as c.txt alone, go
    // straight on to the send, and waitFor then gives null.
    if (NavHandle* merge = rig().waitFor("livePhotoMergeDialog"); merge && !rig().press(merge, "mergeOk")) return false;
    return rig().finish(std::move(flow));
  }

 private slots:
  void initTestCase() {
    m_rig = std::make_unique<SendRig>();
    // When this fails, Qt Test runs none of the test functions, so they may rely on the rig being
    // there.
    QVERIFY(m_rig->ok());
  }

  void init() {
    rig().reset();
    // B is untrusted, T is trusted through the last argument, and V6 has no name and an IPv6
    // address, which exercises both the label fallback and the bracketed target.
    rig().snapshot(Json::array({SendRig::device("B", "Beta", "10.0.0.2"), SendRig::device("T", "Trusted", "10.0.0.3", true),
                                SendRig::device("V6", "", "fd00::2")}));
    m_beta = listed("B");
  }

  // Also clears what a test left open when a failed check made it return early.
  void cleanup() { rig().closeAll(); }

  void cleanupTestCase() { m_rig.reset(); }

  // Every cancel point ends the flow: no request, no sheet, no note.
  void cancelPointsSendNothing_data() {
    // The column name has to match the variable in QFETCH. Each row runs the test once, with its
    // own init and cleanup.
    QTest::addColumn<QString>("point");
    QTest::newRow("picker") << "picker";
    QTest::newRow("review cancel") << "review cancel";
    QTest::newRow("review dismissed") << "review dismissed";
    QTest::newRow("review emptied") << "review emptied";
    QTest::newRow("pairing cancel") << "pairing cancel";
    QTest::newRow("pairing dismissed") << "pairing dismissed";
    QTest::newRow("composer dismissed") << "composer dismissed";
    QTest::newRow("composer blank") << "composer blank";
  }
  void cancelPointsSendNothing() {
    QFETCH(QString, point);
    // The names differ in case and extension but still form a pair, which the two pairing rows
    // need to reach their dialog.
    const QStringList paths{file("IMG_1.JPG"), file("img_1.mov")};
    // Optional because the branches below start different flows, and the task is later moved out
    // to be finished.
    std::optional<QCoro::Task<void>> flow;
    if (point.startsWith("composer")) {
      flow = rig().flows->textComposerFlow(m_beta);
      NavHandle* sheet = rig().waitFor("textComposerSheet");
      QVERIFY(sheet);
      if (point == "composer blank") {
        // The send button still works with blanks only, so it is the flow that has to trim the
        // text and stop.
        rig().inside(sheet, "composerField")->setProperty("text", "  \n\t ");
        QVERIFY(rig().press(sheet, "composerSend"));
      } else {
        sheet->close();
      }
    } else if (point == "picker") {
      // Nothing is queued for the picker in this row, which plays a file dialog that was
      // cancelled.
      flow = rig().flows->pickAndSendFilesFlow(m_beta);
    } else {
      rig().picker.queueFiles(paths);
      flow = rig().flows->pickAndSendFilesFlow(m_beta);
      NavHandle* review = rig().waitFor("sendReviewDialog");
      QVERIFY(review);
      if (point == "review cancel") {
        QVERIFY(rig().press(review, "reviewCancel"));
      } else if (point == "review dismissed") {
        review->close();
      } else if (point == "review emptied") {
        auto* model = review->item()->property("review").value<SendReviewModel*>();
        // Removing index 0 twice empties the list of two, as the second item moves up after the
        // first removal.
        model->remove(0);
        model->remove(0);
        QVERIFY(!rig().press(review, "reviewSend"));  // disabled
        QVERIFY(rig().inside(review, "reviewEmpty")->isVisible());
        review->close();
      } else {
        QVERIFY(rig().press(review, "reviewSend"));
        NavHandle* merge = rig().waitFor("livePhotoMergeDialog");
        QVERIFY(merge);
        if (point == "pairing cancel")
          QVERIFY(rig().press(merge, "mergeCancel"));
        else
          merge->close();
      }
    }
    QVERIFY(rig().finish(std::move(*flow)));
    // The checks below are for things that must not happen, so a late request or note gets some
    // real time to show up first.
    QTest::qWait(200);
    QCOMPARE(rig().asked(), QStringList());
    QCOMPARE(rig().shownNotes, QStringList());
    QCOMPARE(rig().navigator()->openPopups(), 0);
  }

  // Chosen pairs go out as one media asset; unchosen and other items as
  // they were. The send registers its retry context and says so, with the
  // trust action for an untrusted peer.
  void chosenPairsPostLivePairItems() {
    rig().control({{"POST /tasks/send-local", sendAnswer("41")}, {"POST /device/trust", Json{{"body", {{"ok", true}}}}}});
    const QString jpg = file("IMG_7.JPG"), mov = file("img_7.MOV"), png = file("solo.png"), txt = file("notes.txt");
    rig().picker.queueFiles(QStringList{jpg, mov, png, txt});
    auto flow = rig().flows->pickAndSendFilesFlow(m_beta);
    NavHandle* review = rig().waitFor("sendReviewDialog");
    QVERIFY(review);
    QCOMPARE(rig().inside(review, "reviewTarget")->property("text").toString(), QStringLiteral("Send to Beta"));
    // Polled, since the text may be filled in after the dialog has opened. Four files of 10 bytes
    // make 40 B.
    QTRY_COMPARE_WITH_TIMEOUT(rig().inside(review, "reviewSummary")->property("text").toString(),
                              QStringLiteral("4 selected • 40 B"), 30000);
    QVERIFY(rig().press(review, "reviewSend"));
    NavHandle* merge = rig().waitFor("livePhotoMergeDialog");
    QVERIFY(merge);
    // One pair: no select-all row.
    QVERIFY(!rig().inside(merge, "mergeSelectAll")->isVisible());
    // No checkbox was touched, so the paired items checked below also show that a pair starts out
    // chosen.
    QVERIFY(rig().press(merge, "mergeOk"));
    QVERIFY(rig().finish(std::move(flow)));

    const QList<Json> sends = rig().bodies("POST /tasks/send-local");
    QCOMPARE(sends.size(), 1);
    const Json& body = sends.first();
    QCOMPARE(body["target"], Json("10.0.0.2:53317"));
    const QString task = fromStd(body["taskId"].get<std::string>());
    QVERIFY2(QRegularExpression("^tsk-\\d+-[0-9a-f]{6}$").match(task).hasMatch(), qPrintable(task));
    const Json& items = body["items"];
    // Pairing does not reduce the count: the photo and its movie stay two items and are tied by
    // the same asset id.
    QCOMPARE(items.size(), 4u);
    // The id is built on the lower-case name without extension, so IMG_7.JPG and img_7.MOV both
    // give live_pair:img_7.
    QCOMPARE(items[0]["assetId"], Json("live_pair:img_7"));
    QCOMPARE(items[0]["intent"], Json("media_asset"));
    QCOMPARE(items[0]["source"], Json("file"));
    QCOMPARE(items[0]["isSubtype"], Json(false));
    QCOMPARE(items[1]["assetId"], Json("live_pair:img_7"));
    QCOMPARE(items[1]["source"], Json("live_photo"));
    QCOMPARE(items[1]["isSubtype"], Json(true));
    QCOMPARE(items[1]["mediaExpanded"], Json(true));
    QVERIFY(!items[2].contains("assetId"));
    QCOMPARE(items[3]["intent"], Json("file"));

    const std::optional<SendRetryContext> context = rig().history->sendContext("41");
    QVERIFY(context);
    QCOMPARE(context->targetAddress, QStringLiteral("10.0.0.2:53317"));
    QCOMPARE(context->paths, (QStringList{jpg, mov, png, txt}));
    // Two items carry this id, but the context lists it once.
    QCOMPARE(context->assetIds, QStringList{"live_pair:img_7"});
    // The stored id must equal the posted one, because a retry sends with the same task id.
    QCOMPARE(context->taskId, task);
    QCOMPARE(context->deviceId, QStringLiteral("B"));
    QCOMPARE(rig().live->state().sessions.first().sessionId, QStringLiteral("41"));

    // The recorded form is the note's text followed by its action in square brackets; a note
    // without an action has no brackets.
    QCOMPARE(rig().shownNotes, QStringList{"Sending… [Trust this device]"});
    rig().notes().triggerAction();
    // The trust request goes out after the action was triggered, so the test waits until the
    // daemon has been asked.
    QVERIFY(rig().settle([&] { return rig().asked().contains("POST /device/trust"); }));
    QCOMPARE(rig().bodies("POST /device/trust").first()["deviceId"], Json("B"));
    QCOMPARE(rig().navigator()->openPopups(), 0);
  }

  // Unchecking every pair sends the reviewed items as they were; the
  // trust action is not offered for a trusted peer; an IPv6 peer is
  // addressed in brackets.
  void noPairChosenAndTrustedPeers() {
    rig().control({{"POST /tasks/send-local", sendAnswer("42")}});
    // Two pairs, a.jpg with a.mov and b.heic with b.mp4, so the select-all row appears, unlike
    // with a single pair.
    const QStringList paths{file("a.jpg"), file("a.mov"), file("b.heic"), file("b.mp4")};
    rig().picker.queueFiles(paths);
    auto flow = rig().flows->pickAndSendFilesFlow(listed("T"));
    NavHandle* review = rig().waitFor("sendReviewDialog");
    QVERIFY(rig().press(review, "reviewSend"));
    NavHandle* merge = rig().waitFor("livePhotoMergeDialog");
    QVERIFY(merge);
    QVERIFY(rig().inside(merge, "mergeSelectAll")->isVisible());
    // Both pairs are already chosen at the start, which leaves nothing to select; after clearing,
    // the other button is disabled in the same way.
    QVERIFY(!rig().inside(merge, "mergeSelectAll")->isEnabled());
    QVERIFY(rig().press(merge, "mergeClearAll"));
    QVERIFY(!rig().inside(merge, "mergeClearAll")->isEnabled());
    QVERIFY(rig().press(merge, "mergeOk"));
    QVERIFY(rig().finish(std::move(flow)));
    const Json items = rig().bodies("POST /tasks/send-local").first()["items"];
    for (const Json& i : items) QVERIFY(!i.contains("assetId"));
    QCOMPARE(rig().shownNotes, QStringList{"Sending…"});

    rig().control({{"POST /tasks/send-local", sendAnswer("43")}});
    QVERIFY(sendThrough(listed("V6"), {file("c.txt")}));
    // Without the brackets the port could not be told apart from the last group of the IPv6
    // address.
    QCOMPARE(rig().bodies("POST /tasks/send-local").first()["target"], Json("[fd00::2]:53317"));
    QCOMPARE(rig().history->sendContext("43")->targetAddress, QStringLiteral("[fd00::2]:53317"));
  }

  // A failed start closes the preparing sheet and says why; nothing is
  // registered and no session is shown.
  void aFailedStartSaysWhy() {
    // The delay keeps the request pending long enough for the preparing sheet to be seen before
    // the failure closes it.
    rig().control({{"POST /tasks/send-local", Json{{"status", 500}, {"raw", "disk on fire"}, {"delay", 0.2}}}});
    rig().picker.queueFiles(QStringList{file("x.txt")});
    auto flow = rig().flows->pickAndSendFilesFlow(m_beta);
    QVERIFY(rig().press(rig().waitFor("sendReviewDialog"), "reviewSend"));
    QVERIFY(rig().waitFor("preparingSheet"));
    QVERIFY(rig().finish(std::move(flow)));
    // The sheet may still be closing when the flow has ended, so the popup count is waited for.
    QVERIFY(rig().settle([&] { return rig().navigator()->openPopups() == 0; }));
    QCOMPARE(rig().shownNotes,
             QStringList{"Send failed: BridgeException: POST /tasks/send-local failed: 500\ndisk on fire"});
    // The flow must not leave a session or a result behind for a send that never got a session id.
    QVERIFY(rig().live->state().sessions.isEmpty());
    QVERIFY(rig().live->state().recentResults.isEmpty());
  }

  // The preparing sheet goes by its own handle: a dialog opened over it
  // meanwhile (an incoming transfer) stays open, to be answered.
  void preparingSheetClosesByHandle() {
    // The answer is held back so that the second dialog can open while the preparing sheet is
    // still up.
    rig().control({{"POST /tasks/send-local", sendAnswer("44", 0.5)}});
    rig().picker.queueFiles(QStringList{file("y.txt")});
    auto flow = rig().flows->pickAndSendFilesFlow(m_beta);
    QVERIFY(rig().press(rig().waitFor("sendReviewDialog"), "reviewSend"));
    NavHandle* preparing = rig().waitFor("preparingSheet");
    QVERIFY(preparing);
    // Guarded, because the handle may be deleted once its sheet has closed; the check below takes
    // a null or a closed handle as gone.
    QPointer<NavHandle> preparingHandle(preparing);
    // What counts is that a second popup lies on top: a flow that closed the topmost popup would
    // take this one and leave the preparing sheet.
    QPointer<NavHandle> incoming = rig().navigator()->openDialog(
        QStringLiteral("qrc:/Drovel/pages/devices/DeleteDevicesDialog.qml"), {{"text", "incoming"}});
    QVERIFY(incoming);
    QVERIFY(rig().finish(std::move(flow)));
    QVERIFY(rig().settle([&] { return !preparingHandle || !preparingHandle->isOpen(); }));
    QVERIFY(incoming && incoming->isOpen());
    QCOMPARE(rig().navigator()->topPopup(), incoming.data());
    QCOMPARE(rig().shownNotes, QStringList{"Sending… [Trust this device]"});
  }

  // The daemon fails the session before the app has its answer: the
  // failure wins (no "connecting" card), and the entry gets the retry data.
  void failureBeforeTheAnswer() {
    // The delay leaves room for both events to be handled before the answer with the same session
    // id arrives.
    rig().control({{"POST /tasks/send-local", sendAnswer("45", 0.6)}});
    const QString path = file("z.txt");
    rig().picker.queueFiles(QStringList{path});
    auto flow = rig().flows->pickAndSendFilesFlow(m_beta);
    QVERIFY(rig().press(rig().waitFor("sendReviewDialog"), "reviewSend"));
    // The events are sent only once the daemon has the request, which fixes the order: request,
    // start, failure, answer.
    QVERIFY(rig().settle([&] { return rig().asked().contains("POST /tasks/send-local"); }));
    rig().event(Json{{"type", "session_started"}, {"direction", "send"}, {"sessionId", "45"}, {"peerIp", "10.0.0.2"},
                     {"peerDeviceId", "B"}, {"totalBytes", 10}});
    rig().event(Json{{"type", "session_failed"}, {"direction", "send"}, {"sessionId", "45"}, {"peerIp", "10.0.0.2"},
                     {"peerDeviceId", "B"}, {"message", "dial tcp: connection refused"}});
    QVERIFY(rig().finish(std::move(flow)));
    const LiveState& s = rig().live->state();
    // An ended session 45 may still be listed; only an active one would mean that the late answer
    // brought the card back.
    for (const Session& x : s.sessions) QVERIFY2(!(x.sessionId == "45" && x.isActive()), "a phantom card");
    const RecentTransferResult* r = findSession(s.recentResults, "45");
    QVERIFY(r);
    QVERIFY(r->canRetry());
    // The failure event carries no paths, so these come from the context that the flow registers
    // after the answer.
    QCOMPARE(r->retryPaths, QStringList{path});
    QCOMPARE(r->retryTargetAddress, std::optional<QString>("10.0.0.2:53317"));
    QVERIFY(r->taskId && r->taskId->startsWith("tsk-"));
  }

  // A text goes out trimmed; a failure says why.
  void textComposer() {
    // The answers are used in turn: the first text succeeds, the second gets the 500.
    rig().control({{"POST /send-text", Json::array({Json{{"body", {{"ok", true}}}}, Json{{"status", 500}, {"raw", "no"}}})}});
    auto flow = rig().flows->textComposerFlow(listed("V6"));
    NavHandle* sheet = rig().waitFor("textComposerSheet");
    QVERIFY(sheet);
    // V6 has no name, so the title shows its bare address, while the request below carries it in
    // brackets with the port.
    QCOMPARE(rig().inside(sheet, "composerTitle")->property("text").toString(), QStringLiteral("Send Text → fd00::2"));
    // The field takes the keyboard 350 ms after the sheet opened.
    rig().inside(sheet, "composerField")->setProperty("text", "  hello\n ");
    QVERIFY(rig().press(sheet, "composerSend"));
    QVERIFY(rig().finish(std::move(flow)));
    // The whole body is compared, so an extra field, such as a task id, would fail here.
    QCOMPARE(rig().bodies("POST /send-text").first(), (Json{{"target", "[fd00::2]:53317"}, {"text", "hello"}}));
    QCOMPARE(rig().shownNotes, (QStringList{"Text sent"}));
    rig().notes().dismiss();

    auto again = rig().flows->textComposerFlow(m_beta);
    sheet = rig().waitFor("textComposerSheet");
    rig().inside(sheet, "composerField")->setProperty("text", "x");
    QVERIFY(rig().press(sheet, "composerSend"));
    QVERIFY(rig().finish(std::move(again)));
    // The record keeps growing through the test, so the first flow's note is still in it.
    QCOMPARE(rig().shownNotes, (QStringList{"Text sent", "Send failed: BridgeException: POST /send-text failed: 500\nno"}));
  }

  // The composer's field gets the keyboard 350 ms after the sheet opened.
  void composerFocusesAfter350ms() {
    auto flow = rig().flows->showTextSheet(m_beta);
    NavHandle* sheet = rig().waitFor("textComposerSheet");
    QVERIFY(sheet);
    QQuickItem* field = rig().inside(sheet, "composerField");
    QVERIFY(!field->hasActiveFocus());
    // Virtual time moves to 400 ms, past the 350 ms delay. Until then the clock stands still, so
    // the check above does not depend on how long the sheet took to open.
    rig().clock.advance(400ms);
    QTRY_VERIFY_WITH_TIMEOUT(field->hasActiveFocus(), 30000);
    sheet->close();
  }
};

DROVEL_TEST_MAIN(SendFlowsTest)
#include "send_flows_test.moc"
