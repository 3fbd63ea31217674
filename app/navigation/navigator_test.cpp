// The Navigator's pages, dialogs and sheets in a real QML window (offscreen),
// and the note queue.
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <QCoro/QCoroTask>

#include <memory>

#include "testsupport/test_main.h"
#include "navigation/navigator.h"
#include "navigation/note_queue.h"
#include "theme/app_theme.h"

using drovel::app::AppTheme;
using drovel::app::NavHandle;
using drovel::app::Navigator;
using drovel::app::NoteQueue;
using drovel::app::VirtualScheduler;
using namespace std::chrono_literals;

namespace {

// The navigator is a required property, handed in when the window is created, and NavigatorHost
// takes it from there.
const QByteArray kWindow = R"(
  import QtQuick
  import QtQuick.Controls.Material
  import Drovel
  ApplicationWindow {
      required property Navigator navigator
      width: 640; height: 480; visible: true
      NavigatorHost { anchors.fill: parent; navigator: parent.ApplicationWindow.window.navigator }
  })";

// A dialog that closes itself through its handle with the text it holds.
const QByteArray kDialog = R"(
  import QtQuick
  import Drovel
  AppDialog {
      property string answer
      title: "Question"
      function reply() { navHandle.close(answer) }
  })";

// Declares no navHandle and has no closed() signal, so it works as a page and also as a source
// that openDialog must refuse.
const QByteArray kPage = R"(
  import QtQuick
  import QtQuick.Controls.Material
  Page { property string name }
)";

}  // namespace

// The navigation tests share one window and one Navigator and compare absolute counts, so each has
// to close what it opened. The note tests need neither: they build their own NoteQueue on a
// virtual clock and move time by hand.
class NavigatorTest : public QObject {
  Q_OBJECT

  drovel::app::QtScheduler scheduler_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  std::unique_ptr<AppTheme> theme_;
  std::unique_ptr<Navigator> navigator_;
  std::unique_ptr<QQmlComponent> dialog_, page_;
  QQuickWindow* window_ = nullptr;

  // Each call creates a separate dialog from the one compiled component; the answer is what its
  // reply() later closes with.
  NavHandle* openDialog(const QString& answer) {
    return navigator_->openDialog(QVariant::fromValue(dialog_.get()), {{QStringLiteral("answer"), answer}});
  }

 private slots:
  void initTestCase() {
    engine_ = std::make_unique<QQmlApplicationEngine>();
    theme_ = std::make_unique<AppTheme>();
    theme_->setAnimationMs(0);
    navigator_ = std::make_unique<Navigator>(engine_.get(), scheduler_);
    AppTheme::install(engine_.get(), theme_.get());
    // Must come before loadData(): the window cannot be created while its required navigator is
    // unset.
    engine_->setInitialProperties({{QStringLiteral("navigator"), QVariant::fromValue(navigator_.get())}});
    engine_->loadData(kWindow);
    QVERIFY(!engine_->rootObjects().isEmpty());
    window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().constFirst());
    QVERIFY(QTest::qWaitForWindowExposed(window_));

    dialog_ = std::make_unique<QQmlComponent>(engine_.get());
    // The URL only names the inline text and serves as its base; no file is read from it.
    dialog_->setData(kDialog, QUrl(QStringLiteral("qrc:/test/Dialog.qml")));
    QVERIFY2(dialog_->isReady(), qPrintable(dialog_->errorString()));
    page_ = std::make_unique<QQmlComponent>(engine_.get());
    page_->setData(kPage, QUrl(QStringLiteral("qrc:/test/Page.qml")));
    QVERIFY2(page_->isReady(), qPrintable(page_->errorString()));
  }

  void cleanupTestCase() {
    // The Navigator goes first, since its destructor deletes pages and popups that were created in
    // this engine.
    navigator_.reset();
    engine_.reset();
  }

  // Closing a handle closes its own dialog, not the one on top of it.
  void handleClosesExactlyItsDialog() {
    // Held in QPointers because the handles and their popups delete themselves during the test.
    QPointer<NavHandle> lower = openDialog(QStringLiteral("lower"));
    QPointer<NavHandle> upper = openDialog(QStringLiteral("upper"));
    QVERIFY(lower && upper);
    QPointer<QObject> lowerPopup = lower->item();
    QPointer<QObject> upperPopup = upper->item();
    // `opened` turns true only after the enter transition, so both dialogs are fully up before one
    // is closed.
    QTRY_VERIFY(lowerPopup->property("opened").toBool() && upperPopup->property("opened").toBool());
    QCOMPARE(navigator_->openPopups(), 2);

    // The task is taken before close() and is already waiting. It holds the shared outcome, so it
    // still completes if the handle is deleted while waitFor() runs the event loop.
    auto lowerResult = lower->result();
    lower->close(QStringLiteral("closed by handle"));
    const QVariant result = QCoro::waitFor(std::move(lowerResult));
    QCOMPARE(result.toString(), QStringLiteral("closed by handle"));
    QTRY_VERIFY(!lowerPopup);  // the popup is destroyed once closed
    QVERIFY(upper && upper->isOpen());
    QVERIFY(upperPopup->property("visible").toBool());
    QCOMPARE(navigator_->openPopups(), 1);

    // A second close of a closed handle does nothing (the handle may be gone).
    if (lower) lower->close(QStringLiteral("again"));

    // The dialog closes itself through the handle it was given.
    auto upperResult = upper->result();
    // reply() can reach its handle only if create() filled in navHandle. The result is then the
    // dialog's own answer, "upper".
    QVERIFY(QMetaObject::invokeMethod(upperPopup, "reply"));
    QCOMPARE(QCoro::waitFor(std::move(upperResult)).toString(), QStringLiteral("upper"));
    QTRY_COMPARE(navigator_->openPopups(), 0);
  }

  void dismissedDialogGivesNoResult() {
    QPointer<NavHandle> handle = openDialog(QStringLiteral("x"));
    QVERIFY(handle);
    QTRY_VERIFY(handle->item()->property("opened").toBool());
    auto result = handle->result();
    // Escape makes the popup close itself, so close() is never called and the result keeps its
    // initial invalid QVariant. The wait above matters: the key has to reach a dialog that is
    // already open.
    QTest::keyClick(window_, Qt::Key_Escape);
    QVERIFY(!QCoro::waitFor(std::move(result)).isValid());
    QTRY_VERIFY(!handle);
  }

  // Opens from a URL, not from a ready component, so this also covers the path where create()
  // builds a temporary component that the sheet outlives.
  void sheetOpensAndCloses() {
    QPointer<NavHandle> sheet =
        navigator_->openSheet(QUrl(QStringLiteral("qrc:/Drovel/widgets/BottomSheet.qml")));
    QVERIFY(sheet);
    QCOMPARE(sheet->kind(), NavHandle::Kind::Sheet);
    QPointer<QObject> drawer = sheet->item();
    QTRY_VERIFY(drawer->property("opened").toBool());
    QCOMPARE(drawer->property("navHandle").value<QObject*>(), sheet.data());
    sheet->close(42);
    QTRY_VERIFY(!drawer);
  }

  void pagesStackAndCloseExactly() {
    QSignalSpy depth(navigator_.get(), &Navigator::pagesChanged);
    QPointer<NavHandle> first = navigator_->pushPage(QVariant::fromValue(page_.get()), {{"name", "first"}});
    QPointer<NavHandle> second = navigator_->pushPage(QVariant::fromValue(page_.get()), {{"name", "second"}});
    QVERIFY(first && second);
    // The depth counts handles and changes within pushPage(), so no waiting is needed, unlike for
    // the item's visibility below.
    QCOMPARE(navigator_->pageDepth(), 2);
    QPointer<QQuickItem> firstPage = qobject_cast<QQuickItem*>(first->item());
    QPointer<QQuickItem> secondPage = qobject_cast<QQuickItem*>(second->item());
    QCOMPARE(secondPage->property("name").toString(), QStringLiteral("second"));
    QTRY_VERIFY(secondPage->isVisible() && secondPage->window() == window_);

    // Closing the lower page leaves the top one where it is.
    auto firstResult = first->result();
    // For a page, close() runs through to finish() before it returns. Only the item lingers, until
    // the host has reported its removal and the deferred deletion has run, which is why it is
    // awaited separately below.
    first->close(QStringLiteral("done"));
    QCOMPARE(QCoro::waitFor(std::move(firstResult)).toString(), QStringLiteral("done"));
    QCOMPARE(navigator_->pageDepth(), 1);
    QTRY_VERIFY(!firstPage);
    QVERIFY(secondPage && secondPage->isVisible());

    // Back closes the top page.
    navigator_->popPage();
    // Checked without a wait because the handle leaves the list inside popPage().
    QCOMPARE(navigator_->pageDepth(), 0);
    QTRY_VERIFY(!secondPage);
    navigator_->popPage();  // nothing left: no effect
    QCOMPARE(navigator_->pageDepth(), 0);
  }

  void badSourcesOpenNothing() {
    // Each ignoreMessage() expects one warning and fails the test if it does not appear. The first
    // source cannot be loaded; the second loads but is a page, so it is refused only after its
    // object was created.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(".*")));
    QCOMPARE(navigator_->openDialog(QUrl(QStringLiteral("qrc:/Drovel/NoSuchDialog.qml"))), nullptr);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("must be a Popup")));
    QCOMPARE(navigator_->openDialog(QVariant::fromValue(page_.get())), nullptr);
    QCOMPARE(navigator_->openPopups(), 0);
  }

  void notesShowOneAfterAnother() {
    VirtualScheduler clock;
    NoteQueue notes(clock);
    QSignalSpy changed(&notes, &NoteQueue::currentChanged);
    // The long first duration ensures that only dismiss() can bring up the second note.
    notes.show(QStringLiteral("first"), 60000);
    notes.show(QStringLiteral("second"), 50);
    QVERIFY(notes.showing());
    QCOMPARE(notes.text(), QStringLiteral("first"));
    QCOMPARE(notes.queued(), 1);

    notes.dismiss();
    QCOMPARE(notes.text(), QStringLiteral("second"));
    // Each note lasts its own duration, then the queue is empty; the
    // dismissed note's time runs out without effect.
    clock.advance(49ms);
    QVERIFY(notes.showing());
    clock.advance(1ms);
    QVERIFY(!notes.showing());
    QCOMPARE(notes.text(), QString());
    // Three changes: the first note appears, the second replaces it, and the second expires at 50
    // ms. Queuing the second note changed nothing on show.
    QCOMPARE(changed.count(), 3);
    // Moves the clock from 50 ms to 60050 ms, past the 60000 ms at which the dismissed first note
    // would have ended.
    clock.advance(60s);
    QCOMPARE(changed.count(), 3);
  }

  void clearRemovesShownAndQueuedNotes() {
    VirtualScheduler clock;
    NoteQueue notes(clock);
    notes.show(QStringLiteral("a"));
    notes.show(QStringLiteral("b"));
    notes.show(QStringLiteral("c"));
    notes.clear();
    QVERIFY(!notes.showing());
    QCOMPARE(notes.queued(), 0);
    // A new note must show at once after clear(), with no leftover "b" or "c" ahead of it.
    notes.show(QStringLiteral("d"));
    QCOMPARE(notes.text(), QStringLiteral("d"));
  }

  void actionEndsTheNoteThenRuns() {
    VirtualScheduler clock;
    NoteQueue notes(clock);
    // Starts at -1 so that an action that never ran fails the comparison below.
    int serialAtAction = -1;
    QString shownAtAction;
    NoteQueue::Note note;
    note.text = QStringLiteral("Text copied");
    note.actionText = QStringLiteral("View");
    note.onAction = [&] {
      serialAtAction = notes.serial();
      shownAtAction = notes.text();
      notes.show(QStringLiteral("from the action"));
    };
    notes.show(std::move(note));
    notes.show(QStringLiteral("waiting"));
    QCOMPARE(notes.actionText(), QStringLiteral("View"));
    notes.triggerAction();
    QCOMPARE(shownAtAction, QStringLiteral("waiting"));  // the note was gone before the action ran
    QCOMPARE(serialAtAction, 2);
    // The action's own note lines up behind "waiting", which took the screen before the action
    // ran, so exactly one note is queued.
    QCOMPARE(notes.queued(), 1);
    notes.dismiss();
    QCOMPARE(notes.text(), QStringLiteral("from the action"));
  }

  void defaultDurationIsFourSeconds() {
    QCOMPARE(NoteQueue::Note{}.durationMs, 4000);
    VirtualScheduler clock;
    NoteQueue notes(clock);
    // Both notes fall back to 4000 ms. The second one's time starts when it appears: the first
    // shows until 4000 ms, the second from there until 8000 ms.
    notes.show(QStringLiteral("no duration given"), 0);  // 0 or less: the default
    notes.show(QStringLiteral("none given either"), -5);
    clock.advance(3999ms);
    QCOMPARE(notes.text(), QStringLiteral("no duration given"));
    clock.advance(1ms);
    QCOMPARE(notes.text(), QStringLiteral("none given either"));
    clock.advance(4s);
    QVERIFY(!notes.showing());
  }
};

// The test class is declared in a .cpp file, so the moc output has to be included here for its
// slots to be found.
DROVEL_TEST_MAIN(NavigatorTest)
#include "navigator_test.moc"
