// The main road of a send end to end: the application root the program
// entry builds (AppStores and DrovelApp, the real QML) in a real window on
// an Xvfb display, inside side a of a namespace pair made by run.py, with
// the real drovel-daemon started by the window. Daemon B ("Beta",
// confirmation on) runs in side b; run.py answers its confirmations as
// this program writes to $DROVEL_E2E_ROOT/b-answer and logs what B saw in
// $DROVEL_E2E_ROOT/b-log. The cable is slowed to about 50 Mbit/s.
//
// The road: a file picked in the real FileDialog, three more dropped onto
// the review dialog (real drag-and-drop events), a jpg and a mov paired,
// sent; B accepts; the card shows the progress; the send completes and the
// stored history holds it with its names and task id. A text to B. A file
// dropped on the page, declined by B: the card says "Peer declined the
// transfer"; Retry; B accepts. Screenshots in the light and dark looks go
// to $DROVEL_SCREENSHOT_DIR. This program is a test entry point only.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <functional>
#include <memory>

#include "app.h"
#include "navigation/drop_router.h"
#include "navigation/navigator.h"
#include "pages/devices/devices_view_model.h"
#include "pages/devices/live_photo_merge.h"
#include "pages/devices/send_review.h"
#include "providers/history_file.h"
#include "testsupport/app_window.h"
#include "testsupport/await.h"
#include "testsupport/quick_items.h"
#include "testsupport/window_e2e.h"
#include "theme/app_theme.h"
#include "utils/file_picker.h"
#include "utils/json.h"

Q_IMPORT_QML_PLUGIN(DrovelPlugin)

using namespace drovel::app;
using drovel::app::testing::await;
using drovel::app::testing::centreOf;
using drovel::app::testing::findItem;
using drovel::app::testing::g_previousHandler;
using drovel::app::testing::g_qmlWarnings;
using drovel::app::testing::recordQmlWarnings;
using drovel::app::testing::shownOnScreen;
using drovel::app::testing::writeRandomFile;
using namespace std::chrono_literals;

namespace {

constexpr int kLong = 120000;

QString env(const char* name) { return qEnvironmentVariable(name); }

// A real picture, so the pairing dialog's thumbnail has something to show.
void writePhoto(const QString& path) {
  QImage image(640, 480, QImage::Format_RGB32);
  image.fill(QColor(40, 110, 200));
  QPainter p(&image);
  p.setBrush(QColor(250, 200, 40));
  p.drawEllipse(QPoint(320, 240), 150, 150);
  p.end();
  QVERIFY(image.save(path, "JPG"));
}

}  // namespace

class SendE2E : public QObject {
  Q_OBJECT

  std::unique_ptr<AppStores> m_stores;
  std::unique_ptr<DrovelApp> m_app;
  QQuickWindow* m_window = nullptr;
  QString m_shots;
  bool m_zh = false;
  QString m_root;
  QString m_work;
  QString m_keyB;
  QString m_downloadsB;

  DevicesViewModel* vm() { return m_app->devices(); }
  QString L(const char* en, const char* zh) const { return QString::fromUtf8(m_zh ? zh : en); }

  QQuickItem* anywhere(const QString& name) {
    for (QQuickItem* root : {m_window->contentItem()->parentItem(), m_window->contentItem()})
      if (QQuickItem* hit = findItem(root, name)) return hit;
    return nullptr;
  }
  bool shown(const QString& name, QQuickItem* under = nullptr) {
    QQuickItem* i = under ? findItem(under, name) : anywhere(name);
    return i && shownOnScreen(i);
  }
  void click(QQuickItem* target) {
    QVERIFY(target);
    // A dialog that has just opened may still be rising.
    QTRY_VERIFY2_WITH_TIMEOUT(shownOnScreen(target), qPrintable(target->objectName() + " is not shown"), 30000);
    QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, centreOf(target));
  }
  QQuickItem* card() { return anywhere(QStringLiteral("deviceCard_") + m_keyB); }
  QQuickItem* inCard(const QString& name) { return card() ? findItem(card(), name) : nullptr; }
  NavHandle* top() { return m_app->navigator()->topPopup(); }
  bool topIs(const QString& name) { return top() && top()->item() && top()->item()->objectName() == name; }
  QQuickItem* inTop(const QString& name) {
    return top() && top()->item() ? findItem(top()->item()->property("contentItem").value<QQuickItem*>(), name)
                                  : nullptr;
  }

  void screenshot(const QString& name) {
    const QString lang = m_zh ? QStringLiteral("zh") : QStringLiteral("en");
    for (auto [mode, look] : {std::pair{ThemeMode::Light, "light"}, std::pair{ThemeMode::Dark, "dark"}}) {
      m_stores->settings().setThemeMode(mode);
      QTest::qWait(450);
      const QString path =
          QDir(m_shots).filePath(QStringLiteral("send-%1-%2-%3.png").arg(name, QLatin1String(look), lang));
      QVERIFY2(m_window->grabWindow().save(path), qPrintable(path));
      qInfo().noquote() << "screenshot" << path;
    }
    m_stores->settings().setThemeMode(ThemeMode::Light);
  }

  // ---- daemon B, through run.py
  void answerB(const char* answer) {
    QFile f(QDir(m_root).filePath(QStringLiteral("b-answer")));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(answer);
  }
  QStringList bLog() {
    QFile f(QDir(m_root).filePath(QStringLiteral("b-log")));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
  }
  int bLines(const QString& prefix) {
    int n = 0;
    for (const QString& l : bLog())
      if (l.startsWith(prefix)) ++n;
    return n;
  }

  // ---- drag and drop, as the window gets it from the desktop
  void drag(const QPoint& at, QMimeData* mime) {
    QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_window, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_window, &move);
  }
  void drop(const QPoint& at, QMimeData* mime) {
    QDropEvent d(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_window, &d);
  }

  // Drops `name` of the work folder on the page and sends it from the
  // review dialog that opens for the one listed device.
  void dropAndSend(const QString& name) {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QDir(m_work).filePath(name))});
    const QPoint at = centreOf(card());
    drag(at, &mime);
    drop(at, &mime);
    QTRY_VERIFY_WITH_TIMEOUT(topIs(QStringLiteral("sendReviewDialog")), 30000);
    click(inTop(QStringLiteral("reviewSend")));
  }

  // ---- the file dialog of QtQuick.Dialogs (Qt Quick's own under Xvfb)
  QQuickItem* fileDelegate(const QString& path) {
    QQuickItem* list = anywhere(QStringLiteral("fileDialogListView"));
    if (!list) return nullptr;
    const QUrl want = QUrl::fromLocalFile(path);
    QQuickItem* found = nullptr;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      if (!found && i->objectName().startsWith(QLatin1String("fileDialogDelegate")) && i->property("file").toUrl() == want)
        found = i;
      for (QQuickItem* c : i->childItems()) walk(c);
    };
    walk(list);
    return found;
  }
  void chooseInFileDialog(const QString& path) {
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("fileDialogListView")), 30000);
    // From the home folder into the work folder, then the file.
    QQuickItem* folder = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((folder = fileDelegate(m_work)) != nullptr, 30000);
    screenshot(QStringLiteral("file-dialog"));
    QTest::mouseDClick(m_window, Qt::LeftButton, Qt::NoModifier, centreOf(folder));
    QQuickItem* file = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((file = fileDelegate(path)) != nullptr && shownOnScreen(file), 30000);
    QTest::mouseDClick(m_window, Qt::LeftButton, Qt::NoModifier, centreOf(file));
  }

  std::optional<RecentTransferResult> storedEntry(const QString& sessionId) {
    HistoryFile file(QFileInfo(m_stores->preferences().path()).dir().filePath(QStringLiteral("history.ini")));
    const std::optional<RecentResults> stored =
        await(file.load(m_stores->settings().value().downloadDir, QDateTime::currentDateTimeUtc()));
    if (!stored) return std::nullopt;
    if (const RecentTransferResult* r = findSession(*stored, sessionId)) return *r;
    return std::nullopt;
  }

  // The newest send entry of the live history once it ended.
  const RecentTransferResult* newestSend() {
    for (const RecentTransferResult& r : m_stores->live().state().recentResults)
      if (r.direction == Direction::Send) return &r;
    return nullptr;
  }

 private slots:
  void initTestCase() {
    g_previousHandler = qInstallMessageHandler(recordQmlWarnings);
    m_shots = env("DROVEL_SCREENSHOT_DIR");
    QVERIFY(QDir().mkpath(m_shots));
    m_zh = env("DROVEL_E2E_LOCALE") == QLatin1String("zh");
    m_root = env("DROVEL_E2E_ROOT");
    m_keyB = env("DROVEL_E2E_B_ID");
    m_downloadsB = env("DROVEL_E2E_B_DOWNLOADS");
    QVERIFY(!m_root.isEmpty() && !m_keyB.isEmpty());
    // In the (isolated) home folder, where the file dialog opens.
    m_work = QDir::home().filePath(QStringLiteral("send-work"));
    QVERIFY(QDir().mkpath(m_work));
    writeRandomFile(QDir(m_work).filePath(QStringLiteral("big.bin")), 24 << 20);
    writePhoto(QDir(m_work).filePath(QStringLiteral("IMG_0001.JPG")));
    writeRandomFile(QDir(m_work).filePath(QStringLiteral("IMG_0001.MOV")), 3 << 20);
    writeRandomFile(QDir(m_work).filePath(QStringLiteral("notes.txt")), 2048);
    writeRandomFile(QDir(m_work).filePath(QStringLiteral("declined.bin")), 6 << 20);
    writeRandomFile(QDir(m_work).filePath(QStringLiteral("later.bin")), 4 << 20);
    writeRandomFile(QDir(m_work).filePath(QStringLiteral("meanwhile.txt")), 4096);

    auto makeStores = [] {
      AppStores::Options stores;
      stores.daemon = DaemonManagerConfig::fromEnvironment();
      return std::make_unique<AppStores>(std::move(stores));
    };
    {
      auto first = makeStores();
      SettingsNotifier& settings = first->settings();
      settings.setReceiveConfirm(false);
      settings.setDownloadDir(QDir(m_root).filePath(QStringLiteral("alpha-downloads")));
      settings.setCustomDeviceName(QStringLiteral("Alpha"));
      settings.setThemeMode(ThemeMode::Light);
      settings.setLocale(m_zh ? QStringLiteral("zh") : QStringLiteral("en"));
    }
    m_stores = makeStores();

    DrovelApp::Options options;
    options.uiLanguages = [] { return QStringList{QStringLiteral("en-US")}; };
    m_app = std::make_unique<DrovelApp>(*m_stores, std::move(options));
    testing::showAppWindow(*m_app, m_window);
  }

  void cleanupTestCase() {
    while (NavHandle* h = m_app ? top() : nullptr) {
      QPointer<NavHandle> p(h);
      h->close();
      QTRY_VERIFY(!p || !p->isOpen());
    }
    if (m_stores) await(m_stores->daemonManager().stop());
    m_app.reset();
    m_stores.reset();
    qInstallMessageHandler(g_previousHandler);
    QVERIFY2(g_qmlWarnings.isEmpty(), qPrintable(g_qmlWarnings.join(QLatin1Char('\n'))));
  }

  void thePeerIsListed() {
    QTRY_VERIFY_WITH_TIMEOUT(card() && shownOnScreen(card()), 60000);
    QCOMPARE(findItem(card(), QStringLiteral("cardName"))->property("text").toString(), QStringLiteral("Beta"));
  }

  // Picked, dropped, paired, sent, accepted, shown, completed, stored.
  void pickDropPairAndSend() {
    answerB("accept");
    const QString big = QDir(m_work).filePath(QStringLiteral("big.bin"));
    const QStringList more{QDir(m_work).filePath(QStringLiteral("IMG_0001.JPG")),
                           QDir(m_work).filePath(QStringLiteral("IMG_0001.MOV")),
                           QDir(m_work).filePath(QStringLiteral("notes.txt"))};

    click(inCard(QStringLiteral("cardSelectFilesButton")));
    chooseInFileDialog(big);

    QTRY_VERIFY_WITH_TIMEOUT(topIs(QStringLiteral("sendReviewDialog")), 30000);
    auto* review = top()->item()->property("review").value<SendReviewModel*>();
    QCOMPARE(review->count(), 1);
    QCOMPARE(review->items().first().path, big);
    QTRY_VERIFY_WITH_TIMEOUT(review->pendingBatches() == 0, 30000);
    QCOMPARE(inTop(QStringLiteral("reviewTarget"))->property("text").toString(), L("Send to Beta", "发送到 Beta"));

    // Three more, dragged in from the desktop: the list lights up, then
    // takes them.
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& p : more) urls << QUrl::fromLocalFile(p);
    mime.setUrls(urls);
    const QPoint at = centreOf(inTop(QStringLiteral("reviewListFrame")));
    drag(at, &mime);
    QTRY_VERIFY(m_app->drops()->hovering());
    QVERIFY(!m_app->drops()->hintShown());
    screenshot(QStringLiteral("review-drag"));
    drop(at, &mime);
    QVERIFY(!m_app->drops()->hovering());
    QCOMPARE(review->count(), 4);
    QTRY_VERIFY_WITH_TIMEOUT(review->pendingBatches() == 0, 30000);
    QVERIFY2(review->summary().startsWith(L("4 selected • 2", "已选 4 项 • 2")), qPrintable(review->summary()));
    screenshot(QStringLiteral("review"));
    click(inTop(QStringLiteral("reviewSend")));

    QTRY_VERIFY_WITH_TIMEOUT(topIs(QStringLiteral("livePhotoMergeDialog")), 30000);
    auto* pairs = top()->item()->property("pairs").value<LivePhotoMergeModel*>();
    QCOMPARE(pairs->count(), 1);
    QCOMPARE(pairs->candidates().first().stem, QStringLiteral("img_0001"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("thumbnailImage"), top()->item()->property("contentItem").value<QQuickItem*>()),
                             30000);
    screenshot(QStringLiteral("pairing"));
    // The pair's details, over the pairing dialog.
    NavHandle* pairing = top();
    click(inTop(QStringLiteral("mergeRowDetails")));
    QTRY_VERIFY_WITH_TIMEOUT(topIs(QStringLiteral("pairDetailsDialog")), 30000);
    screenshot(QStringLiteral("pair-details"));
    click(inTop(QStringLiteral("pairDetailsClose")));
    QTRY_VERIFY_WITH_TIMEOUT(top() == pairing, 30000);
    click(inTop(QStringLiteral("mergeOk")));

    // B is asked, accepts; the card shows the transfer.
    QTRY_VERIFY_WITH_TIMEOUT(bLines(QStringLiteral("accepted ")) == 1, 60000);
    QVERIFY(bLog().first().startsWith(QLatin1String("pending ")));
    QTRY_VERIFY_WITH_TIMEOUT(vm()->devices()->view(m_keyB).progressValue > 0.05, 60000);
    QVERIFY(shown(QStringLiteral("cardProgressBar"), card()));
    screenshot(QStringLiteral("sending"));

    // Completed: the card lets go, the history has it, stored with its
    // names and task id.
    QTRY_VERIFY_WITH_TIMEOUT(newestSend() && newestSend()->state == SessionState::Completed, kLong);
    const RecentTransferResult sent = *newestSend();
    QTRY_VERIFY_WITH_TIMEOUT(!shown(QStringLiteral("cardProgress"), card()), 30000);
    screenshot(QStringLiteral("sent"));
    QVERIFY(sent.taskId && sent.taskId->startsWith(QLatin1String("tsk-")));
    std::optional<RecentTransferResult> stored;
    QTRY_VERIFY_WITH_TIMEOUT((stored = storedEntry(sent.sessionId)).has_value(), 30000);
    QCOMPARE(stored->taskId, sent.taskId);
    QCOMPARE(stored->state, SessionState::Completed);
    for (const char* name : {"big.bin", "notes.txt"})
      QVERIFY2(stored->topLevelNames.contains(QString::fromLatin1(name)), qPrintable(stored->topLevelNames.join(", ")));
    QCOMPARE(QFileInfo(QDir(m_downloadsB).filePath(QStringLiteral("big.bin"))).size(), qint64(24 << 20));
    QVERIFY(QFileInfo::exists(QDir(m_downloadsB).filePath(QStringLiteral("notes.txt"))));
  }

  // A text to B through the composer.
  void aTextToB() {
    click(inCard(QStringLiteral("cardSendTextButton")));
    QTRY_VERIFY_WITH_TIMEOUT(topIs(QStringLiteral("textComposerSheet")), 30000);
    QQuickItem* field = inTop(QStringLiteral("composerField"));
    QTRY_VERIFY_WITH_TIMEOUT(field->hasActiveFocus(), 30000);
    for (const char c : QByteArray("hello from Alpha")) QTest::keyClick(m_window, c);
    QCOMPARE(field->property("text").toString(), QStringLiteral("hello from Alpha"));
    screenshot(QStringLiteral("composer"));
    click(inTop(QStringLiteral("composerSend")));
    NoteQueue* notes = m_app->navigator()->notes();
    QTRY_VERIFY_WITH_TIMEOUT(notes->showing() && notes->text() == L("Text sent", "文本已发送"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(bLog().contains(QStringLiteral("text \"hello from Alpha\"")), 30000);
  }

  // The multi-select Send: the action sheet, a text through the
  // composer, one request per selected device and the counts note.
  void multiSelectText() {
    // The previous note would cover the sheet's button.
    m_app->navigator()->notes()->clear();
    click(anywhere(QStringLiteral("selectButton")));
    vm()->toggleMultiSelect(m_keyB);
    QTRY_VERIFY(vm()->isSelected(m_keyB));
    click(anywhere(QStringLiteral("multiSendButton")));
    QTRY_VERIFY_WITH_TIMEOUT(topIs(QStringLiteral("sendActionSheet")), 30000);
    screenshot(QStringLiteral("action-sheet"));
    click(inTop(QStringLiteral("sendActionText")));
    QTRY_VERIFY_WITH_TIMEOUT(topIs(QStringLiteral("textComposerSheet")), 30000);
    QQuickItem* field = inTop(QStringLiteral("composerField"));
    QTRY_VERIFY_WITH_TIMEOUT(field->hasActiveFocus(), 30000);
    for (const char c : QByteArray("to every selected device")) QTest::keyClick(m_window, c);
    click(inTop(QStringLiteral("composerSend")));
    NoteQueue* notes = m_app->navigator()->notes();
    QTRY_VERIFY_WITH_TIMEOUT(notes->showing() && notes->text() == L("Sent to 1, 0 failed", "已发送 1 台，失败 0 台"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(bLog().contains(QStringLiteral("text \"to every selected device\"")), 30000);
    QVERIFY(!vm()->multiSelectMode());
    screenshot(QStringLiteral("multi-sent"));
    notes->clear();
  }

  // A file dropped on the page goes to the one listed device; B declines;
  // the card says so; Retry; B accepts.
  void declinedThenRetried() {
    answerB("decline");
    const QString file = QDir(m_work).filePath(QStringLiteral("declined.bin"));
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(file)});
    const QPoint at = centreOf(card());
    drag(at, &mime);
    QTRY_VERIFY(m_app->drops()->hintShown());
    QVERIFY(shown(QStringLiteral("dropHint")));
    screenshot(QStringLiteral("page-drag"));
    drop(at, &mime);
    QVERIFY(!shown(QStringLiteral("dropHint")));
    QTRY_VERIFY_WITH_TIMEOUT(topIs(QStringLiteral("sendReviewDialog")), 30000);
    click(inTop(QStringLiteral("reviewSend")));

    QTRY_VERIFY_WITH_TIMEOUT(bLines(QStringLiteral("declined ")) == 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("cardFailureMessage"), card()), 60000);
    QCOMPARE(inCard(QStringLiteral("cardFailureMessage"))->property("text").toString(),
             L("Peer declined the transfer", "对方拒绝了传输"));
    screenshot(QStringLiteral("declined"));

    answerB("accept");
    const int accepted = bLines(QStringLiteral("accepted "));
    click(inCard(QStringLiteral("cardRetryButton")));
    QTRY_VERIFY_WITH_TIMEOUT(bLines(QStringLiteral("accepted ")) == accepted + 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!shown(QStringLiteral("cardFailureMessage"), card()), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(QDir(m_downloadsB).filePath(QStringLiteral("declined.bin"))).size(),
                              qint64(6 << 20), kLong);
    QTRY_VERIFY_WITH_TIMEOUT(newestSend() && newestSend()->state == SessionState::Completed, kLong);
    screenshot(QStringLiteral("retried"));
  }

  // A declined send that another send to the same device displaced moves
  // to the unfinished section; Continue sends it again with its task id.
  void displacedThenContinued() {
    m_app->navigator()->notes()->clear();
    answerB("decline");
    const int declined = bLines(QStringLiteral("declined "));
    dropAndSend(QStringLiteral("later.bin"));
    QTRY_VERIFY_WITH_TIMEOUT(bLines(QStringLiteral("declined ")) == declined + 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("cardFailureMessage"), card()), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(newestSend() && newestSend()->canRetry(), 30000);
    const QString failedSession = newestSend()->sessionId;
    const QString failedTask = newestSend()->taskId.value_or(QString());
    QVERIFY(!failedTask.isEmpty());

    answerB("accept");
    const int accepted = bLines(QStringLiteral("accepted "));
    dropAndSend(QStringLiteral("meanwhile.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(bLines(QStringLiteral("accepted ")) == accepted + 1, 60000);
    QQuickItem* unfinished = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((unfinished = anywhere(QStringLiteral("unfinishedCard_") + failedSession)) &&
                                 shownOnScreen(unfinished),
                             60000);
    QCOMPARE(findItem(unfinished, QStringLiteral("unfinishedTitle"))->property("text").toString(), QStringLiteral("Beta"));
    QVERIFY(findItem(unfinished, QStringLiteral("unfinishedContinue"))->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!shown(QStringLiteral("cardProgress"), card()), kLong);
    m_app->navigator()->notes()->clear();
    screenshot(QStringLiteral("unfinished"));

    click(findItem(unfinished, QStringLiteral("unfinishedContinue")));
    QTRY_VERIFY_WITH_TIMEOUT(bLines(QStringLiteral("accepted ")) == accepted + 2, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(QDir(m_downloadsB).filePath(QStringLiteral("later.bin"))).size(),
                              qint64(4 << 20), kLong);
    QTRY_VERIFY_WITH_TIMEOUT(!anywhere(QStringLiteral("unfinishedCard_") + failedSession) ||
                                 !shownOnScreen(anywhere(QStringLiteral("unfinishedCard_") + failedSession)),
                             60000);
    // The same task, completed.
    auto completedTask = [&] {
      for (const RecentTransferResult& r : m_stores->live().state().recentResults)
        if (r.direction == Direction::Send && r.state == SessionState::Completed && r.taskId == failedTask) return true;
      return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(completedTask(), kLong);
  }
};

QTEST_MAIN(SendE2E)
#include "send_e2e.moc"
