// The history card's actions: the sheet rows and the tap's routing over
// real folder trees, the folder page's scope (and its push through the
// Navigator, in a real QML window), deleting and clearing with local files,
// and opening and revealing through the real bridge against
// tests/app/fake_daemon.py, behind the busy dialog.
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QtTest>

#include <functional>
#include <memory>

#include "motion/live_photo.h"
#include "navigation/navigator.h"
#include "pages/folder/folder_page_model.h"
#include "pages/history/history_actions.h"
#include "pages/history/local_delete.h"
#include "testsupport/await.h"
#include "testsupport/fake_daemon_process.h"
#include "testsupport/history_rig.h"
#include "testsupport/live_fixtures.h"
#include "testsupport/navigator_window.h"
#include "testsupport/quick_items.h"
#include "testsupport/file_probes.h"
#include "testsupport/test_main.h"
#include "theme/app_theme.h"

using namespace drovel::app;
using namespace drovel::app::fixtures;
using namespace drovel::app::testing;
using namespace std::chrono_literals;
using drovel::app::testing::writeTestFile;

namespace {

const QByteArray kOtherDialog = R"(
  import QtQuick
  import Drovel
  AppDialog { title: "Incoming" })";

// Builds a completed entry. itemCount follows the longer of names and roots, so an entry with
// neither has count 0 and hasMultipleItems sees no sign of several items, which lets the nameless
// sent rows reach the open and reveal branches of tapDecision.
RecentTransferResult make(const QString& id, const QString& direction, const QStringList& names,
                          const QStringList& roots, std::optional<QString> open, std::optional<QString> reveal) {
  RecentTransferResult e = entry(id, direction, "completed");
  e.topLevelNames = names;
  e.itemCount = std::max<qsizetype>(names.size(), roots.size());
  e.rootPaths = roots;
  e.openPath = std::move(open);
  e.revealPath = std::move(reveal);
  return e;
}

// Awaits `task` and then sets the flag. A coroutine of its own that holds
// its arguments (never a lambda capturing the test's locals): a test that
// fails early leaves it suspended, and it must not write into a frame
// that is gone when it resumes later.
QCoro::Task<void> flagWhenDone(QCoro::Task<void> task, std::shared_ptr<bool> done) {
  co_await std::move(task);
  *done = true;
}

QStringList ids(const QList<HistorySheetRow>& rows) {
  QStringList out;
  for (const HistorySheetRow& r : rows) out << r.id;
  return out;
}

}  // namespace

// One fake daemon and one window serve all the tests, as initTestCase starts them once; the disk
// tree, the rig and the actions are made afresh by init. Tests that answer a sheet start the flow
// without waiting for it, spin the event loop until the sheet is there, close it through its
// handle with the answer and then wait for the flow to end.
class HistoryActionsTest : public QObject {
  Q_OBJECT

  QtScheduler m_scheduler;
  std::unique_ptr<FakeDaemonProcess> m_fake;
  std::unique_ptr<NavigatorWindow> m_win;
  QQuickWindow* m_window = nullptr;
  QTemporaryDir m_tmp;
  QString m_root;
  std::unique_ptr<HistoryRig> m_rig;
  DiskFileProbe m_disk;
  // Read through a lambda set up in init at each removal, so a test can swap it after the actions
  // have been built.
  PathRemover m_remover = removeLocalPath;
  QStringList m_archiveCalls;
  // The folder pages' models, as made.
  QList<QPointer<FolderPageModel>> m_folderModels;
  std::unique_ptr<HistoryActions> m_actions;

  QString p(const QString& rel) const { return m_root + u'/' + rel; }
  QString dl() const { return p("dl"); }

  void script(const QByteArray& json) { m_fake->setControl(parseJson(json)); }
  QList<Json> requestsTo(const std::string& path) {
    QList<Json> out;
    for (const Json& r : m_fake->requests()) {
      if (r["path"] == path) out.append(r);
    }
    return out;
  }

  // The sheet or dialog on top, once it is there.
  NavHandle* waitForPopup(const QString& objectName) {
    NavHandle* h = nullptr;
    // The handle can be there before its item, hence the check of both before the name. The wait
    // runs the event loop, which the flow needs to go on and open its popup. After 30 seconds the
    // result is null.
    const bool found = QTest::qWaitFor(
        [&] {
          h = m_win->navigator->topPopup();
          return h && h->item() && h->item()->objectName() == objectName;
        },
        30000);
    return found ? h : nullptr;
  }

  // Runs `task`, answering the sheet it opens with `answer` (none: the
  // sheet is dismissed).
  void answerSheet(QCoro::Task<void> task, const QString& sheet, const QVariant& answer) {
    auto done = std::make_shared<bool>(false);
    // QCoro tasks start at once, so the flow is already on its way to the sheet when this line
    // returns. clearHistory looks for files on a worker first and gets there later, which the wait
    // below covers.
    auto watch = flagWhenDone(std::move(task), done);
    NavHandle* h = waitForPopup(sheet);
    QVERIFY2(h, qPrintable(sheet + " did not open"));
    h->close(answer);
    QVERIFY(QTest::qWaitFor([&] { return *done; }, 30000));
  }

 private slots:
  void initTestCase() {
    m_fake = std::make_unique<FakeDaemonProcess>();
    QVERIFY(m_fake->start());
    m_win = std::make_unique<NavigatorWindow>(m_scheduler);
    QVERIFY(m_win->load(QSize(800, 600)));
    m_window = m_win->window();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    m_root = m_tmp.path();
  }

  // The tree is wiped, root included, and mkpath makes the root again along with dl. Then whatever
  // the previous test left in the shared daemon and window is reset: scripted answers, recorded
  // requests and notes.
  void init() {
    QDir(m_root).removeRecursively();
    QVERIFY(QDir().mkpath(dl()));
    script("{}");
    m_fake->clearRequests();
    m_win->navigator->clearNotes();
    m_archiveCalls.clear();
    m_folderModels.clear();
    m_remover = removeLocalPath;
    m_rig = std::make_unique<HistoryRig>(m_scheduler, [this] { return m_fake->port(); }, dl());
    // Positional, so the order must follow the fields of Deps: scheduler, bridge, history,
    // settings, navigator, disk.
    HistoryActions::Deps deps{m_scheduler, m_rig->bridge, m_rig->store, m_rig->settings, m_win->navigator.get(), m_disk};
    deps.remover = [this](const QString& path) { return m_remover(path); };
    deps.showArchiveActions = [this](QString path) -> QCoro::Task<void> {
      m_archiveCalls << "actions " + path;
      co_return;
    };
    deps.extractArchive = [this](QString path) -> QCoro::Task<void> {
      m_archiveCalls << "extract " + path;
      co_return;
    };
    // The model is made without a parent, so pushFolderPage adopts it, and its loader answers at
    // once without reading the disk. The QPointer kept in m_folderModels lets a test see when the
    // model has been deleted.
    deps.folderPageModel = [this](const FolderPageRequest& r, HistoryActions&) -> QObject* {
      FolderScope scope;
      scope.rootPath = r.folder;
      auto* model = new FolderPageModel(
          {scope, [](QString) -> QCoro::Task<std::optional<FolderListing>> { co_return FolderListing{true, {}}; }});
      m_folderModels << model;
      return model;
    };
    m_actions = std::make_unique<HistoryActions>(deps);
  }

  // Popups go first, then pages, then the actions, then the rig: the actions hold references to
  // the rig's bridge, store and settings and must not outlive it. Closing first also lets
  // suspended flows resume while the actions are still there.
  void cleanup() {
    while (NavHandle* h = m_win->navigator->topPopup()) {
      // close may lead to the handle's deletion, so the wait accepts either a vanished handle or
      // one that is no longer open.
      QPointer<NavHandle> g(h);
      h->close();
      QTRY_VERIFY(!g || !g->isOpen());
    }
    while (m_win->navigator->pageDepth() > 0) {
      const int depth = m_win->navigator->pageDepth();
      m_win->navigator->popPage();
      QTRY_VERIFY(m_win->navigator->pageDepth() < depth);
    }
    m_actions.reset();
    m_rig.reset();
  }

  void cleanupTestCase() {
    m_win.reset();
  }

  // ---------------------------------------------------------------- choices

  void stateRowsAndTaps_data() {
    // Paths in the rows are relative to the test's root and made absolute in stateRowsAndTaps; an
    // empty open or reveal stands for none. Each row gives the files on disk, the entry, the sheet
    // ids in order, and where the tap leads.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("direction");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("roots");
    QTest::addColumn<QString>("open");
    QTest::addColumn<QString>("reveal");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<int>("tap");
    QTest::addColumn<QString>("tapPath");
    const int folder = TapDecision::FolderPage;
    QTest::newRow("a received file") << QStringList{"dl/a.txt"} << "receive" << QStringList{"a.txt"}
                                     << QStringList{"dl/a.txt"} << "dl/a.txt" << "dl/a.txt"
                                     << QStringList{"reveal", "open", "delete"} << folder << "";
    QTest::newRow("a received zip") << QStringList{"dl/a.zip"} << "receive" << QStringList{"a.zip"}
                                    << QStringList{"dl/a.zip"} << "dl/a.zip" << "dl/a.zip"
                                    << QStringList{"reveal", "open", "extract", "delete"} << folder << "";
    QTest::newRow("two received items") << QStringList{"dl/a", "dl/b"} << "receive" << QStringList{"a", "b"}
                                        << QStringList{"dl/a", "dl/b"} << "" << "dl"
                                        << QStringList{"reveal", "delete"} << folder << "";
    QTest::newRow("a received .live folder")
        << QStringList{"dl/X.live/X.HEIC", "dl/X.live/X.MOV"} << "receive" << QStringList{"X.live"}
        << QStringList{"dl/X.live"} << "dl/X.live" << "dl/X.live" << QStringList{"delete"} << folder << "";
    // The two names form one live photo, so the sheet keeps delete alone, whereas the two plain
    // items above, a and b, still get reveal.
    QTest::newRow("a received pair") << QStringList{"dl/I.HEIC", "dl/I.MOV"} << "receive"
                                     << QStringList{"I.HEIC", "I.MOV"} << QStringList{"dl/I.HEIC", "dl/I.MOV"} << ""
                                     << "dl" << QStringList{"delete"} << folder << "";
    // Received entries go to the folder page without a look at the disk, so the tap's answer is
    // the same as with the file present; the missing note comes later, from the page's request.
    QTest::newRow("everything gone") << QStringList{} << "receive" << QStringList{"a.txt"}
                                     << QStringList{"dl/a.txt"} << "dl/a.txt" << "dl/a.txt"
                                     << QStringList{"delete"} << folder << "";
    // The file is there, but reveal, open and extract are for received entries. The name alone
    // sends the tap to the folder page.
    QTest::newRow("a sent entry with names") << QStringList{"src/a.txt"} << "send" << QStringList{"a.txt"}
                                             << QStringList{"src/a.txt"} << "src/a.txt" << "src"
                                             << QStringList{"delete"} << folder << "";
    // No names and no roots give an item count of 0, so the tap goes past the folder page and
    // canOpen decides.
    QTest::newRow("a sent file without names")
        << QStringList{"src/a.txt"} << "send" << QStringList{} << QStringList{} << "src/a.txt" << "src"
        << QStringList{"delete"} << int(TapDecision::OpenPath) << "src/a.txt";
    QTest::newRow("a sent archive without names")
        << QStringList{"src/a.tar.gz"} << "send" << QStringList{} << QStringList{} << "src/a.tar.gz" << "src"
        << QStringList{"delete"} << int(TapDecision::ArchiveActions) << "src/a.tar.gz";
    // src/b is written so that src exists: the file to open is missing, canOpen is false, and
    // canReveal holds through the folder. The path stays empty, as openResultLocation finds it
    // again.
    QTest::newRow("a sent entry whose file is gone")
        << QStringList{"src/b"} << "send" << QStringList{} << QStringList{} << "src/a.txt" << "src"
        << QStringList{"delete"} << int(TapDecision::OpenLocation) << "";
    QTest::newRow("a sent entry with nothing left")
        << QStringList{} << "send" << QStringList{} << QStringList{} << "src/a.txt" << "src"
        << QStringList{"delete"} << int(TapDecision::Missing) << "";
  }

  void stateRowsAndTaps() {
    QFETCH(QStringList, files);
    QFETCH(QString, direction);
    QFETCH(QStringList, names);
    QFETCH(QStringList, roots);
    QFETCH(QString, open);
    QFETCH(QString, reveal);
    QFETCH(QStringList, rows);
    QFETCH(int, tap);
    QFETCH(QString, tapPath);
    for (const QString& f : files) writeTestFile(p(f));
    QStringList fullRoots;
    for (const QString& r : roots) fullRoots << p(r);
    const auto e = make("s1", direction, names, fullRoots, open.isEmpty() ? std::nullopt : std::optional(p(open)),
                        reveal.isEmpty() ? std::nullopt : std::optional(p(reveal)));
    HistoryPathResolver paths(m_disk);
    MotionRecognizer r(paths);
    const auto resolved = paths.resolve(e, dl());
    const auto state = resolveActionState(e, resolved, r);
    QCOMPARE(ids(sheetRows(e, resolved, state, looksLikeLivePhotoNames(names), HistoryActionTexts::current())), rows);
    const TapDecision d = tapDecision(e, resolved, r);
    QCOMPARE(int(d.kind), tap);
    QCOMPARE(d.path, tapPath.isEmpty() ? QString() : p(tapPath));
  }

  // The folder page's folder and scope.
  void scopedFolder() {
    HistoryPathResolver paths(m_disk);
    MotionRecognizer r(paths);
    const HistoryActionTexts texts = HistoryActionTexts::current();
    // Resolves and scopes with the same download folder, as openScopedFolder does; the second
    // argument lets a case treat dl as an ordinary folder.
    auto request = [&](const RecentTransferResult& e, const QString& downloadDir) {
      return scopedFolderRequest(e, paths.resolve(e, downloadDir), downloadDir, r, texts);
    };

    writeTestFile(p("dl/a.txt"));
    auto e = make("s1", "receive", {"a.txt"}, {p("dl/a.txt")}, p("dl/a.txt"), p("dl/a.txt"));
    auto got = request(e, dl());
    QVERIFY(got);
    // A single file opens the folder that holds it, here the download folder, limited to a.txt by
    // name and by root.
    QCOMPARE(got->folder, dl());
    QCOMPARE(got->scopeNames, QStringList{"a.txt"});
    QCOMPARE(got->scopeRoots, QStringList{p("dl/a.txt")});
    QVERIFY(got->receive && !got->send);
    QCOMPARE(got->title, QString("File List"));

    // A ".live" bundle folder opens unscoped on itself.
    writeTestFile(p("dl/X.live/X.HEIC"));
    writeTestFile(p("dl/X.live/X.MOV"));
    e = make("s2", "receive", {"X.live"}, {p("dl/X.live")}, p("dl/X.live"), p("dl/X.live"));
    got = request(e, dl());
    QVERIFY(got);
    QCOMPARE(got->folder, p("dl/X.live"));
    QVERIFY(got->scopeNames.isEmpty() && got->scopeRoots.isEmpty());

    // A pair loose in the download folder makes it a live-photo folder; the
    // page still shows only this entry's files there. The same folder as
    // any other folder opens unscoped.
    writeTestFile(p("dl/I.HEIC"));
    writeTestFile(p("dl/I.MOV"));
    e = make("s3", "receive", {"I.HEIC", "I.MOV"}, {p("dl/I.HEIC"), p("dl/I.MOV")}, std::nullopt, dl());
    got = request(e, dl());
    QVERIFY(got);
    QCOMPARE(got->folder, dl());
    QCOMPARE(got->scopeNames, (QStringList{"I.HEIC", "I.MOV"}));
    QCOMPARE(got->scopeRoots, (QStringList{p("dl/I.HEIC"), p("dl/I.MOV")}));
    // Same entry and files, but dl is no longer the download folder, so the check that kept the
    // scope does not apply.
    got = request(e, p("elsewhere"));
    QVERIFY(got);
    QVERIFY(got->scopeNames.isEmpty() && got->scopeRoots.isEmpty());

    // A sent entry whose folders are all gone: a folder that never exists.
    e = make("s4", "send", {"c.txt"}, {p("gone/src/c.txt")}, p("gone/src/c.txt"), p("gone/src"));
    got = request(e, dl());
    QVERIFY(got);
    // Neither gone/src nor gone exists, so the last step applies: the fixed folder name joined
    // with the session id. The title comes from the send direction.
    QCOMPARE(got->folder, paths::join(".history-sent", "s4"));
    QCOMPARE(got->title, QString("Sent"));
    QVERIFY(got->send);

    // A received entry whose files and folders are gone: nothing to show.
    e = make("s5", "receive", {"b.txt"}, {p("gone/x/b.txt")}, p("gone/x/b.txt"), p("gone/x"));
    // The download folder passed here, gone, is missing as well, so none of the steps finds a
    // folder, and the last step is for sent entries.
    QVERIFY(!request(e, p("gone")));
    // While the folder that held them is there, the page opens on it,
    // scoped to the entry's names.
    e = make("s6", "receive", {"b.txt"}, {p("dl/x/b.txt")}, p("dl/x/b.txt"), p("dl/x"));
    got = request(e, p("gone"));
    QVERIFY(got);
    // dl/x is missing, but dl is there and is taken as the existing parent. The page opens one
    // level up and needs the scope to leave out the other files of dl.
    QCOMPARE(got->folder, dl());
    QCOMPARE(got->scopeNames, QStringList{"b.txt"});
  }

  // A tap on a received entry pushes the folder page; the tap ends when
  // the page is closed.
  void tapPushesTheFolderPage() {
    writeTestFile(p("dl/a.txt"));
    const auto e = make("s1", "receive", {"a.txt"}, {p("dl/a.txt")}, p("dl/a.txt"), p("dl/a.txt"));
    // Waiting for the tap here would block until the page closes, so it runs beside the test and
    // reports through the flag.
    auto done = std::make_shared<bool>(false);
    auto running = flagWhenDone(m_actions->tap(e), done);
    QTRY_COMPARE(m_win->navigator->pageDepth(), 1);
    QQuickItem* page = findItem(m_window->contentItem(), "folderPage");
    QVERIFY(page);
    QCOMPARE(page->property("folder").toString(), dl());
    QCOMPARE(page->property("sessionId").toString(), QString("s1"));
    QCOMPARE(page->property("scopeNames").toStringList(), QStringList{"a.txt"});
    QCOMPARE(page->property("scopeRoots").toStringList(), QStringList{p("dl/a.txt")});
    QCOMPARE(page->property("names").toStringList(), QStringList{"a.txt"});
    QCOMPARE(page->property("receive").toBool(), true);
    QCOMPARE(page->property("title").toString(), QString("File List"));
    // The page draws its own model, which goes once the page is closed.
    QCOMPARE(m_folderModels.size(), 1);
    QCOMPARE(page->property("model").value<QObject*>(), m_folderModels[0].data());
    // Still false: pushFolderPage waits on the page's result, and the pop below provides it.
    QVERIFY(!*done);
    m_win->navigator->popPage();
    QTRY_VERIFY(*done);
    // Tried repeatedly because the model goes through deleteLater, which needs a further turn of
    // the event loop.
    QTRY_VERIFY(!m_folderModels[0]);
  }

  // A tap on a received entry whose files are gone shows the note and
  // opens nothing.
  void tapOnAGoneEntry() {
    const auto e = make("s1", "receive", {"a.txt"}, {p("gone/x/a.txt")}, p("gone/x/a.txt"), p("gone/x"));
    // dl exists, but no path of the entry leads to it, so it is not taken as a fallback and the
    // note appears.
    await(m_actions->tap(e));
    QCOMPARE(m_win->navigator->notes()->text(), QString("The file may have been moved or deleted in the system."));
    QCOMPARE(m_win->navigator->pageDepth(), 0);
  }

  // The sheet's rows lead where they say.
  void sheetChoices() {
    writeTestFile(p("dl/a.zip"));
    const auto e = make("s1", "receive", {"a.zip"}, {p("dl/a.zip")}, p("dl/a.zip"), p("dl/a.zip"));
    NavHandle* sheet = nullptr;
    {
      auto running = m_actions->showActions(e);
      sheet = waitForPopup("historyActionsSheet");
      QVERIFY(sheet);
      const QVariantList rows = sheet->item()->property("rows").toList();
      // reveal, open, extract and delete, in that order, so index 3 is the destructive one.
      QCOMPARE(rows.size(), 4);
      QCOMPARE(rows[3].toMap().value("destructive").toBool(), true);
      // Closing with a row's id has the effect of choosing that row, since showActions goes by the
      // answer alone.
      sheet->close(QStringLiteral("extract"));
      QTRY_COMPARE(m_archiveCalls, QStringList{"extract " + p("dl/a.zip")});
    }
    // Open Folder on a single file reveals it through the daemon.
    answerSheet(m_actions->showActions(e), "historyActionsSheet", QStringLiteral("reveal"));
    QTRY_COMPARE(requestsTo("/fs/reveal").size(), 1);
    // The entry names dl/a.zip as its reveal path, yet the daemon is asked for dl: a reveal goes
    // to the folder that holds the file.
    QVERIFY(parseJson(QByteArray::fromStdString(requestsTo("/fs/reveal")[0]["body"].get<std::string>())) ==
            Json({{"path", toStd(dl())}}));
  }

  // ---------------------------------------------------------------- opening

  // The daemon is asked with the path; a 500 answer shows the bridge's
  // text; a missing path shows the note and asks nothing.
  void openAndReveal() {
    writeTestFile(p("dl/a b.txt"));
    await(m_actions->openPath(p("dl/a b.txt")));
    QCOMPARE(requestsTo("/fs/open").size(), 1);
    QVERIFY(parseJson(QByteArray::fromStdString(requestsTo("/fs/open")[0]["body"].get<std::string>())) ==
            Json({{"path", toStd(p("dl/a b.txt"))}}));
    QVERIFY(!m_win->navigator->notes()->showing());
    QTRY_COMPARE(m_win->navigator->openPopups(), 0);

    script(R"({"routes": {"POST /fs/open": {"status": 500, "body": {"error": "no such program"}}}})");
    await(m_actions->openPath(p("dl/a b.txt")));
    const QString note = m_win->navigator->notes()->text();
    // "Load failed: " comes from askSystem, the rest from the bridge's exception. The start alone
    // is matched, so the wording after the status may change without breaking the test.
    QVERIFY2(note.startsWith("Load failed: BridgeException: POST /fs/open failed: 500"), qPrintable(note));
    QTRY_COMPARE(m_win->navigator->openPopups(), 0);

    m_win->navigator->clearNotes();
    m_fake->clearRequests();
    await(m_actions->revealPath(p("dl/gone.txt")));
    QCOMPARE(m_win->navigator->notes()->text(), QString("The file may have been moved or deleted in the system."));
    QVERIFY(requestsTo("/fs/reveal").isEmpty());
    // Checked without a retry: the path is probed before the dialog would open, so there is none
    // to wait for.
    QCOMPARE(m_win->navigator->openPopups(), 0);
  }

  // The busy dialog closes by its own handle: a dialog opened over it
  // meanwhile stays.
  void busyDialogWithAnotherOverIt() {
    writeTestFile(p("dl/a.txt"));
    // The delay of 1.5 seconds holds the request open long enough to put a second dialog over the
    // busy one.
    script(R"({"routes": {"POST /fs/reveal": {"delay": 1.5, "body": {"ok": true}}}})");
    auto done = std::make_shared<bool>(false);
    auto running = flagWhenDone(m_actions->revealPath(p("dl/a.txt")), done);
    QPointer<NavHandle> busy = waitForPopup("historyLoadingDialog");
    QVERIFY(busy);
    QCOMPARE(busy->item()->property("label").toString(), QString("Open Folder"));
    QQmlComponent other(m_win->engine.get());
    other.setData(kOtherDialog, QUrl("qrc:/test/Other.qml"));
    QVERIFY2(other.isReady(), qPrintable(other.errorString()));
    QPointer<NavHandle> incoming = m_win->navigator->openDialog(QVariant::fromValue(&other));
    QVERIFY(incoming);
    QTRY_VERIFY_WITH_TIMEOUT(*done, 30000);
    // The busy handle sits below incoming; closing the top popup instead would leave it open and
    // close the wrong one.
    QTRY_VERIFY(!busy || !busy->isOpen());
    QVERIFY(incoming && incoming->isOpen());
    incoming->close();
  }

  // ---------------------------------------------------------------- deleting

  // "Also delete local files" with a file that cannot go: the note names
  // the error, the entry stays, what went before it is gone.
  void deleteStopsAtTheFirstFailure() {
    for (const char* f : {"dl/a.txt", "dl/b.txt", "dl/c.txt"}) writeTestFile(p(f));
    const auto e = make("s1", "receive", {"a.txt", "b.txt", "c.txt"}, {p("dl/a.txt"), p("dl/b.txt"), p("dl/c.txt")},
                        std::nullopt, dl());
    m_rig->setHistory({e});
    int calls = 0;
    // Fails on the second call. a.txt goes first, b.txt gives the error, and c.txt is not reached,
    // which the file checks at the end confirm. init puts the real remover back before the next
    // test, as calls is a local of this one.
    m_remover = [&](const QString& path) -> std::optional<QString> {
      if (++calls == 2) return QStringLiteral("cannot delete %1: Permission denied").arg(path);
      return removeLocalPath(path);
    };
    answerSheet(m_actions->confirmDelete(e), "deleteResultSheet", true);
    QCOMPARE(m_win->navigator->notes()->text(),
             "Also delete local files: cannot delete " + p("dl/b.txt") + ": Permission denied");
    QCOMPARE(sessionIds(m_rig->history()), QStringList{"s1"});
    QVERIFY(!QFileInfo::exists(p("dl/a.txt")));
    QVERIFY(QFileInfo::exists(p("dl/b.txt")));
    QVERIFY(QFileInfo::exists(p("dl/c.txt")));
  }

  // The sheet's switch off removes the record only; dismissing changes
  // nothing; an entry without local files has no switch.
  void deleteRecordOnly() {
    writeTestFile(p("dl/a.txt"));
    const auto e = make("s1", "receive", {"a.txt"}, {p("dl/a.txt")}, p("dl/a.txt"), p("dl/a.txt"));
    // This entry points at a file that exists, so a false hasLocalFiles below shows that a sent
    // entry offers no files for deletion even when they are on disk.
    const auto sent = make("s2", "send", {"a.txt"}, {p("dl/a.txt")}, p("dl/a.txt"), dl());
    m_rig->setHistory({e, sent});
    // An invalid variant is not a bool, so askDelete gives none and both records stay.
    answerSheet(m_actions->confirmDelete(e), "deleteResultSheet", QVariant());
    QCOMPARE(sessionIds(m_rig->history()), (QStringList{"s1", "s2"}));
    // A real false removes the record and leaves the file, as the check on a.txt below shows.
    answerSheet(m_actions->confirmDelete(e), "deleteResultSheet", false);
    QCOMPARE(sessionIds(m_rig->history()), QStringList{"s2"});
    QVERIFY(QFileInfo::exists(p("dl/a.txt")));
    auto done = std::make_shared<bool>(false);
    auto running = flagWhenDone(m_actions->confirmDelete(sent), done);
    NavHandle* sheet = waitForPopup("deleteResultSheet");
    QVERIFY(sheet);
    QCOMPARE(sheet->item()->property("hasLocalFiles").toBool(), false);
    QCOMPARE(sheet->item()->property("message").toString(), QString("Delete record only."));
    sheet->close(false);
    QTRY_VERIFY(*done);
    QVERIFY(m_rig->history().isEmpty());
  }

  // Clear History with local files removes the direction's entries and
  // exactly their own files; the other direction and other files stay.
  void clearHistoryWithLocalFiles() {
    for (const char* f : {"dl/a.txt", "dl/Photos/1.jpg", "dl/Photos/2.jpg", "dl/IMG_0001.jpg", "dl/keep/k.txt",
                          "src/s.txt"})
      writeTestFile(p(f));
    // r2 has two names, but its roots are files inside dl/Photos. r3 has no file of its own on
    // disk: IMG_0001.HEIC is missing while IMG_0001.jpg, which shares the stem, is there and must
    // survive. s1 stands for the other direction.
    RecentResults list{
        make("r1", "receive", {"a.txt"}, {p("dl/a.txt")}, p("dl/a.txt"), p("dl/a.txt")),
        make("r2", "receive", {"Photos", "Photos (2)"}, {p("dl/Photos/1.jpg"), p("dl/Photos/2.jpg")}, std::nullopt,
             p("dl/Photos")),
        make("r3", "receive", {"IMG_0001.HEIC"}, {p("dl/IMG_0001.HEIC")}, p("dl/IMG_0001.HEIC"), dl()),
        make("s1", "send", {"s.txt"}, {p("src/s.txt")}, p("src/s.txt"), p("src")),
    };
    list[2].state = SessionState::Failed;
    m_rig->setHistory(list);
    QList<RecentTransferResult> shown{list[0], list[1], list[2]};
    {
      auto done = std::make_shared<bool>(false);
      auto running = flagWhenDone(m_actions->clearHistory(Direction::Receive, shown), done);
      NavHandle* sheet = waitForPopup("deleteResultSheet");
      QVERIFY(sheet);
      QCOMPARE(sheet->item()->property("title").toString(), QString("Clear History"));
      QCOMPARE(sheet->item()->property("message").toString(), QString("Clear Received history?"));
      QCOMPARE(sheet->item()->property("hasLocalFiles").toBool(), true);
      sheet->close(true);
      QTRY_VERIFY_WITH_TIMEOUT(*done, 30000);
    }
    QCOMPARE(sessionIds(m_rig->history()), QStringList{"s1"});
    for (const char* gone : {"dl/a.txt", "dl/Photos/1.jpg", "dl/Photos/2.jpg"}) QVERIFY2(!QFileInfo::exists(p(gone)), gone);
    for (const char* kept : {"dl/IMG_0001.jpg", "dl/keep/k.txt", "src/s.txt"}) QVERIFY2(QFileInfo::exists(p(kept)), kept);
    QVERIFY(QFileInfo(dl()).isDir());

    // Sent entries have no local files to delete.
    answerSheet(m_actions->clearHistory(Direction::Send, {list[3]}), "deleteResultSheet", true);
    // The answer is true, yet s.txt survives: this sent entry gives no targets, so only the record
    // goes.
    QVERIFY(m_rig->history().isEmpty());
    QVERIFY(QFileInfo::exists(p("src/s.txt")));
  }

  // ---------------------------------------------------------------- removing

  // A link is removed as a link: the folder it points to keeps its files.
  // A folder goes with what it holds, without following the links in it.
  void linksAreRemovedAsLinks() {
    writeTestFile(p("outside/sentinel.txt"));
    QVERIFY(QFile::link(p("outside"), p("dl/link")));
    // isDir follows the link, so a removal that went by it would descend into outside and delete
    // the sentinel.
    QVERIFY(QFileInfo(p("dl/link")).isDir());
    QCOMPARE(removeLocalPath(p("dl/link")), std::nullopt);
    QVERIFY(!QFileInfo(p("dl/link")).isSymLink());
    QVERIFY(QFileInfo::exists(p("outside/sentinel.txt")));

    writeTestFile(p("dl/folder/own.txt"));
    QVERIFY(QFile::link(p("outside"), p("dl/folder/inner")));
    QCOMPARE(removeLocalPath(p("dl/folder")), std::nullopt);
    QVERIFY(!QFileInfo::exists(p("dl/folder")));
    QVERIFY(QFileInfo::exists(p("outside/sentinel.txt")));
    // A path that is already gone counts as removed, so a stale target raises no error.
    QCOMPARE(removeLocalPath(p("dl/never")), std::nullopt);
  }

  // The download folder, a root and the home folder are never removed,
  // whatever an entry names.
  void protectedFolders() {
    writeTestFile(p("dl/a.txt"));
    QVERIFY(isProtectedPath(dl(), dl()));
    // A trailing slash and a .. step are other spellings of the same folder. dl/sub does not
    // exist, so the second one has to be recognised without the disk's help.
    QVERIFY(isProtectedPath(dl() + "/", dl()));
    QVERIFY(isProtectedPath(p("dl/sub/.."), dl()));
    QVERIFY(isProtectedPath("/", dl()));
    QVERIFY(isProtectedPath(QDir::homePath(), dl()));
    QVERIFY(!isProtectedPath(p("dl/a.txt"), dl()));
    QVERIFY(QFile::link(dl(), p("dl-link")));
    QVERIFY(!isProtectedPath(p("dl-link"), dl()));  // removed as a link
    QStringList removed;
    // The remover here records instead of deleting, so a protected path that got through would
    // show up in the list and cost no files. dl and / are passed over without an error, and even
    // with true, which stops at a failure, a.txt between them is reached.
    const auto error = await(removeLocalPaths({dl(), p("dl/a.txt"), "/"}, dl(),
                                              [&](const QString& path) -> std::optional<QString> {
                                                removed << path;
                                                return std::nullopt;
                                              },
                                              true));
    QCOMPARE(error, std::nullopt);
    QCOMPARE(removed, QStringList{p("dl/a.txt")});
  }
};

// Q_OBJECT in a source file needs its moc output included, so the include after this main has to
// stay.
DROVEL_TEST_MAIN(HistoryActionsTest)
#include "history_actions_test.moc"
