// The history tab end to end: the application root the program entry
// builds (AppStores and DrovelApp, the real QML) in a real window on an
// Xvfb display, inside side a of a namespace pair made by run.py, with the
// real drovel-daemon started by the window. A second daemon ("Beta") runs
// in side b and sends the window's daemon a folder, a HEIC and MOV pair, a
// ".live" folder and a zip; the window sends Beta one file. The program
// then works the tab as a user does: cards, the Sent segment, the actions
// sheet (open and reveal reach the system through a stand-in xdg-open put
// first on the daemon's PATH), the folder page (its scoped rows, the
// previews, a file deleted meanwhile, a gone item dimmed), deleting one
// result and Clear
// History with its local files, which must leave the files that were in
// the download folder before (same stems included) as they were.
// Screenshots in the light and the dark look go to $DROVEL_SCREENSHOT_DIR.
// This program is a test entry point only.
#include <QDir>
#include <QDirIterator>
#include <QAbstractItemModel>
#include <QImage>
#include <QFile>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "navigation/navigator.h"
#include "pages/history/history_view_model.h"
#include "testsupport/quick_items.h"
#include "testsupport/window_e2e.h"
#include "utils/json.h"

Q_IMPORT_QML_PLUGIN(DrovelPlugin)

using namespace drovel::app;
using drovel::app::testing::shownOnScreen;
using drovel::app::testing::WindowE2E;

namespace {

void writeFile(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(content);
}

// A real picture, so thumbnails and previews have something to decode.
void writeImage(const QString& path, Qt::GlobalColor colour) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QImage image(640, 480, QImage::Format_RGB32);
  image.fill(colour);
  QVERIFY(image.save(path, "JPG"));
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every file under `root` (links too), relative, with its content.
QMap<QString, QByteArray> tree(const QString& root) {
  QMap<QString, QByteArray> out;
  for (QDirIterator it(root, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
       it.hasNext();) {
    const QString p = it.next();
    out.insert(QDir(root).relativeFilePath(p), readFile(p));
  }
  return out;
}

}  // namespace

class HistoryE2E : public WindowE2E {
  Q_OBJECT

  // What the download folder held before anything was received.
  QMap<QString, QByteArray> m_before;

  HistoryViewModel* vm() { return app().history(); }
  Navigator* nav() { return app().navigator(); }


  // The received entry whose first name is `name`, and its card.
  QString sessionOf(HistoryListModel* model, const QString& name) {
    for (const RecentTransferResult& e : model->entries())
      if (!e.topLevelNames.isEmpty() && e.topLevelNames.constFirst() == name) return e.sessionId;
    return {};
  }
  QQuickItem* card(const QString& name, HistoryListModel* model = nullptr) {
    const QString id = sessionOf(model ? model : vm()->received(), name);
    return id.isEmpty() ? nullptr : item(QStringLiteral("historyCard_") + id);
  }

  // Beta sends `paths` (under the work folder) to the window's daemon;
  // returns once the received list holds `count` entries.
  void betaSends(const QStringList& paths, int count) {
    Json list = Json::array();
    for (const QString& p : paths) list.push_back(toStd(QDir(work()).filePath(p)));
    const auto started = apiB("POST", QStringLiteral("/tasks/send-local"),
                                    Json{{"target", toStd(m_ipA + QStringLiteral(":53317"))}, {"paths", list}});
    QVERIFY2(started.first == 200, started.second.dump().c_str());
    if (!QTest::qWaitFor([&] { return vm()->received()->count() == count; }, 60000)) {
      for (const RecentTransferResult& e : stores().live().state().recentResults)
        qWarning() << "history:" << e.sessionId << e.direction.text() << e.state.text() << e.topLevelNames
                   << e.errorMessage.value_or(QString());
      qWarning() << "received files:" << tree(downloadsA()).keys();
      QFAIL("the receive did not reach the history");
    }
  }


  // The display names of the folder page's rows, in order.
  QStringList folderRows() {
    QStringList out;
    auto* list = qobject_cast<QQuickItem*>(anywhere(QStringLiteral("folderRows")));
    auto* model = list ? list->property("model").value<QAbstractItemModel*>() : nullptr;
    if (!model) return out;
    const int role = model->roleNames().key("displayName");
    for (int i = 0; i < model->rowCount(); ++i) out << model->index(i, 0).data(role).toString();
    return out;
  }

  // Opens the actions sheet of a card through its "more" button.
  QPointer<NavHandle> actionsOf(QQuickItem* c) {
    if (!c) return {};
    // A sheet or dialog still closing would take the press.
    if (!QTest::qWaitFor([&] { return nav()->openPopups() == 0; }, 30000)) return {};
    QTest::qWait(300);
    press(item(QStringLiteral("historyCardMore"), c));
    // Sheets are popups, not items: their rows are looked for.
    if (!QTest::qWaitFor([&] { return shown(QStringLiteral("historyAction_delete")); }, 30000)) return {};
    return nav()->topPopup();
  }

 private slots:
  void initTestCase() {
    installOpenStandIn();

    setUpWindow(QStringLiteral("history"), [](SettingsNotifier& s) { s.setReceiveConfirm(false); });
    // Files of the user's own, two of them sharing a stem with what will
    // arrive: deleting the received results must leave all of them.
    writeFile(downloadsA() + QStringLiteral("/keep/sentinel.txt"), "mine");
    writeFile(downloadsA() + QStringLiteral("/photos.txt"), "not the zip");
    writeFile(downloadsA() + QStringLiteral("/IMG_0001.jpg"), "an older picture");
    m_before = tree(downloadsA());
  }

  void cleanup() { closePopupsAndPages(); }

  void cleanupTestCase() { tearDownWindow(); }

  // The tab before anything happened: the empty state, no Clear History.
  void emptyHistory() {
    QTRY_VERIFY_WITH_TIMEOUT(portA() > 0, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(apiA("GET", QStringLiteral("/healthz")).first, 200, 30000);
    // A session that ends before the window follows the event stream never
    // reaches its history: nothing is sent before that.
    QTRY_VERIFY_WITH_TIMEOUT(stores().stream().connected(), 30000);
    press(anywhere(QStringLiteral("rail_transfers")));
    QTRY_VERIFY(shown(QStringLiteral("transfersPage")));
    QTRY_VERIFY(shown(QStringLiteral("historyEmptyState")));
    QVERIFY(!shown(QStringLiteral("clearHistoryButton")));
    QCOMPARE(text(QStringLiteral("emptyStateTitle"), anywhere(QStringLiteral("historyEmptyState"))),
             L("No transfer records", "暂无传输记录"));
    screenshot(QStringLiteral("empty"));
  }

  // Four receives, four cards: the folder by its name, both live-photo
  // layouts by their stem, the zip by its name; the kinds in English in
  // both languages.
  void receivedResultsAppear() {
    startBeta(false);

    // The folder holds a picture, a text, a sub-folder and a live photo
    // as a bundle folder (its still image a real picture too).
    writeImage(work() + QStringLiteral("/Album/a.jpg"), Qt::darkCyan);
    writeFile(work() + QStringLiteral("/Album/b.txt"), "b");
    writeFile(work() + QStringLiteral("/Album/Sub/c.txt"), "c");
    writeFile(work() + QStringLiteral("/Album/Sunset.live/asset.json"),
              R"({"display_name": "Sunset", "resources": {"cover": {"filename": "S.JPG"}, "motion": {"filename": "S.MOV"}}})");
    writeImage(work() + QStringLiteral("/Album/Sunset.live/S.JPG"), Qt::darkMagenta);
    writeFile(work() + QStringLiteral("/Album/Sunset.live/S.MOV"), QByteArray(5000, 'm'));
    writeFile(work() + QStringLiteral("/IMG_0001.HEIC"), QByteArray(2000, 'h'));
    writeFile(work() + QStringLiteral("/IMG_0001.MOV"), QByteArray(5000, 'm'));
    writeFile(work() + QStringLiteral("/IMG_0002.live/IMG_0002.HEIC"), QByteArray(2000, 'h'));
    writeFile(work() + QStringLiteral("/IMG_0002.live/IMG_0002.MOV"), QByteArray(5000, 'm'));
    writeFile(work() + QStringLiteral("/zipsrc/one.txt"), "one");
    writeFile(work() + QStringLiteral("/zipsrc/two.txt"), "two");
    QProcess z;
    z.setWorkingDirectory(work() + QStringLiteral("/zipsrc"));
    z.start(QStringLiteral("zip"), {QStringLiteral("-q"), work() + QStringLiteral("/photos.zip"),
                                    QStringLiteral("one.txt"), QStringLiteral("two.txt")});
    QVERIFY(z.waitForFinished(30000) && z.exitCode() == 0);

    betaSends({QStringLiteral("Album")}, 1);
    betaSends({QStringLiteral("IMG_0001.HEIC"), QStringLiteral("IMG_0001.MOV")}, 2);
    betaSends({QStringLiteral("IMG_0002.live")}, 3);
    betaSends({QStringLiteral("photos.zip")}, 4);

    // The folder's entry counts its two files.
    struct Expect {
      const char* name;
      const char* title;
      const char* kind;
    };
    // Cards are made and dropped as the list changes: each is found anew.
    auto cardText = [&](const char* name, const char* field) {
      QQuickItem* c = card(QString::fromUtf8(name));
      return c ? text(QString::fromLatin1(field), c) : QStringLiteral("<no card>");
    };
    const QByteArray album = L("Album and 3 more", "Album 等 4 个文件").toUtf8();
    for (const Expect& x : {Expect{"Album", album.constData(), "File"}, Expect{"IMG_0001.HEIC", "IMG_0001", "Live Photo"},
                            Expect{"IMG_0002.live", "IMG_0002", "Live Photo"},
                            Expect{"photos.zip", "photos.zip", "Archive"}}) {
      QTRY_COMPARE_WITH_TIMEOUT(cardText(x.name, "historyCardTitle"), QString::fromUtf8(x.title), 10000);
      const QString meta = cardText(x.name, "historyCardMeta");
      QVERIFY2(meta.endsWith(QStringLiteral(" · ") + QString::fromUtf8(x.kind)), qPrintable(meta));
      QCOMPARE(cardText(x.name, "historyCardStatus"), L("Completed", "已完成"));
    }
    QVERIFY(shown(QStringLiteral("clearHistoryButton")));
    screenshot(QStringLiteral("received"));
  }

  // A send of the window's own shows under Sent; Received comes back.
  void sentResultUnderSent() {
    writeFile(work() + QStringLiteral("/note.txt"), "a note");
    const auto started =
        apiA("POST", QStringLiteral("/tasks/send-local"),
             Json{{"target", toStd(m_ipB + QStringLiteral(":53317"))},
                  {"paths", {toStd(work() + QStringLiteral("/note.txt"))}}});
    QCOMPARE(started.first, 200);
    QTRY_COMPARE_WITH_TIMEOUT(vm()->sent()->count(), 1, 60000);
    press(anywhere(QStringLiteral("segmentSent")));
    QTRY_VERIFY(shown(QStringLiteral("content_send")));
    QTRY_VERIFY_WITH_TIMEOUT(card(QStringLiteral("note.txt"), vm()->sent()) &&
                                 shownOnScreen(card(QStringLiteral("note.txt"), vm()->sent())),
                             10000);
    QCOMPARE(text(QStringLiteral("historyCardTitle"), card(QStringLiteral("note.txt"), vm()->sent())),
             QStringLiteral("note.txt"));
    screenshot(QStringLiteral("sent"));
    // A sent result offers deletion only.
    QPointer<NavHandle> sheet = actionsOf(card(QStringLiteral("note.txt"), vm()->sent()));
    QVERIFY(sheet);
    QVERIFY(shown(QStringLiteral("historyAction_delete")));
    QVERIFY(!shown(QStringLiteral("historyAction_open")));
    sheet->close();
    QTRY_VERIFY(!sheet || !sheet->isOpen());
    press(anywhere(QStringLiteral("segmentReceived")));
    QTRY_VERIFY(shown(QStringLiteral("content_receive")));
  }

  // The zip's sheet: Open Folder, Open, Extract Archive, Delete result.
  // Open and Open Folder reach the system (the stand-in records them).
  void openAndRevealFromTheSheet() {
    const QString zip = QDir(downloadsA()).filePath(QStringLiteral("photos.zip"));
    QVERIFY(QFileInfo::exists(zip));
    QPointer<NavHandle> sheet = actionsOf(card(QStringLiteral("photos.zip")));
    QVERIFY(sheet);
    for (const char* row : {"historyAction_reveal", "historyAction_open", "historyAction_extract",
                            "historyAction_delete"})
      QVERIFY2(shown(QString::fromLatin1(row)), row);
    QCOMPARE(text(QStringLiteral("historyActionLabel"), anywhere(QStringLiteral("historyAction_open"))),
             L("Open", "打开"));
    screenshot(QStringLiteral("actions"));
    press(anywhere(QStringLiteral("historyAction_open")));
    QTRY_VERIFY_WITH_TIMEOUT(opened().contains(zip), 30000);
    QTRY_VERIFY(!shown(QStringLiteral("historyLoadingLabel")));

    sheet = actionsOf(card(QStringLiteral("photos.zip")));
    QVERIFY(sheet);
    press(anywhere(QStringLiteral("historyAction_reveal")));
    // No file manager answers on a session bus here: its folder is opened.
    QTRY_VERIFY_WITH_TIMEOUT(opened().contains(downloadsA()), 30000);
    QTRY_VERIFY(!shown(QStringLiteral("historyLoadingLabel")));
    QVERIFY(!nav()->notes()->showing());
  }

  // The folder page from a received folder's card: it opens on the
  // folder, scoped to what the transfer delivered (its files, the live
  // photo's bundle folder as one row, a file of a sub-folder); the live
  // photo's and a picture's previews; a file deleted meanwhile is gone on
  // return; the back arrow at the base closes the page.
  void folderPageWalk() {
    QVERIFY(card(QStringLiteral("Album")));
    // Something of the user's own in the received folder is not listed.
    writeFile(downloadsA() + QStringLiteral("/Album/mine.txt"), "mine");
    press(item(QStringLiteral("historyCardTitle"), card(QStringLiteral("Album"))));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("folderPage")), 30000);
    QCOMPARE(text(QStringLiteral("topBarTitle"), anywhere(QStringLiteral("folderPage"))), L("File List", "文件列表"));
    QCOMPARE(text(QStringLiteral("folderLocation")), downloadsA() + QStringLiteral("/Album"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("folderRow_a.jpg")), 30000);
    QCOMPARE(folderRows(), (QStringList{"Sunset", "a.jpg", "b.txt", "c.txt"}));
    QCOMPARE(text(QStringLiteral("folderRowSubtitle"), anywhere(QStringLiteral("folderRow_Sunset"))),
             QStringLiteral("Live Photo"));
    QCOMPARE(text(QStringLiteral("folderRowSubtitle"), anywhere(QStringLiteral("folderRow_b.txt"))),
             QStringLiteral("1 B · File"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("folderRowImage"), anywhere(QStringLiteral("folderRow_a.jpg"))),
                             30000);
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("folderRowImage"), anywhere(QStringLiteral("folderRow_Sunset"))),
                             30000);
    QVERIFY(shown(QStringLiteral("folderRowReveal"), anywhere(QStringLiteral("folderRow_b.txt"))));
    QVERIFY(!shown(QStringLiteral("folderRowReveal"), anywhere(QStringLiteral("folderRow_a.jpg"))));
    screenshot(QStringLiteral("folder-page"));

    // A plain file's "Open Folder" shows it in the file manager.
    press(item(QStringLiteral("folderRowReveal"), anywhere(QStringLiteral("folderRow_c.txt"))));
    QTRY_VERIFY_WITH_TIMEOUT(opened().contains(downloadsA() + QStringLiteral("/Album/Sub")), 30000);
    QTRY_VERIFY(!shown(QStringLiteral("historyLoadingLabel")));

    // The live photo: its still image, the badge, and a tap opens the
    // player on the cover and the motion video.
    press(item(QStringLiteral("folderRowSurface"), anywhere(QStringLiteral("folderRow_Sunset"))));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("livePhotoPreviewPage")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("previewImage"), anywhere(QStringLiteral("livePhotoPreviewPage"))),
                             30000);
    QVERIFY(shown(QStringLiteral("livePhotoBadge")));
    QCOMPARE(text(QStringLiteral("previewHint"), anywhere(QStringLiteral("livePhotoPreviewPage"))),
             L("You can save this Live Photo to Photos or open its location.", "可将此动态照片保存到相册，或打开其所在位置。"));
    screenshot(QStringLiteral("live-preview"));
    press(item(QStringLiteral("previewPicture"), anywhere(QStringLiteral("livePhotoPreviewPage"))));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("livePhotoPlayerPage")), 30000);
    QCOMPARE(text(QStringLiteral("livePhotoPlayerTitle"), anywhere(QStringLiteral("livePhotoPlayerPage"))),
             QStringLiteral("Sunset"));
    QVERIFY(!opened().contains(downloadsA() + QStringLiteral("/Album/Sunset.live/S.MOV")));
    press(item(QStringLiteral("livePhotoPlayerBack"), anywhere(QStringLiteral("livePhotoPlayerPage"))));
    QTRY_VERIFY_WITH_TIMEOUT(nav()->pageDepth() == 2 && !anywhere(QStringLiteral("livePhotoPlayerPage")), 30000);
    press(item(QStringLiteral("previewBack"), anywhere(QStringLiteral("livePhotoPreviewPage"))));
    // The preview has slid out, so presses reach the folder page again.
    QTRY_VERIFY_WITH_TIMEOUT(nav()->pageDepth() == 1 && !anywhere(QStringLiteral("livePhotoPreviewPage")), 30000);

    // The picture's preview; the text file is deleted meanwhile and is
    // gone from the folder once the preview is closed.
    press(item(QStringLiteral("folderRowSurface"), anywhere(QStringLiteral("folderRow_a.jpg"))));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("mediaPreviewPage")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("previewImage"), anywhere(QStringLiteral("mediaPreviewPage"))), 30000);
    QVERIFY(!shown(QStringLiteral("previewPlayBadge"), anywhere(QStringLiteral("mediaPreviewPage"))));
    QCOMPARE(text(QStringLiteral("previewOpenFolder"), anywhere(QStringLiteral("mediaPreviewPage"))),
             L("Open Folder", "打开所在位置"));
    QCOMPARE(text(QStringLiteral("previewHint"), anywhere(QStringLiteral("mediaPreviewPage"))),
             L("You can save this image to Photos or open its location.", "可将此图片保存到相册，或打开其所在位置。"));
    screenshot(QStringLiteral("image-preview"));
    QVERIFY(QFile::remove(downloadsA() + QStringLiteral("/Album/b.txt")));
    press(item(QStringLiteral("previewBack"), anywhere(QStringLiteral("mediaPreviewPage"))));
    QTRY_VERIFY_WITH_TIMEOUT(nav()->pageDepth() == 1 && !anywhere(QStringLiteral("mediaPreviewPage")), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(folderRows(), (QStringList{"Sunset", "a.jpg", "c.txt"}), 30000);
    QVERIFY(QFile::remove(downloadsA() + QStringLiteral("/Album/mine.txt")));

    press(anywhere(QStringLiteral("folderPageBack")));
    QTRY_VERIFY_WITH_TIMEOUT(nav()->pageDepth() == 0 && !anywhere(QStringLiteral("folderPage")), 30000);
  }

  // A received file deleted from disk, in a record that knows its items
  // only by name (no root paths): its card's folder page, scoped by the
  // name at the download folder, lists it dimmed as gone, and a tap does
  // nothing. (A record with root paths leaves a gone item out.)
  void goneItemDimmed() {
    writeFile(work() + QStringLiteral("/notes.md"), "notes");
    betaSends({QStringLiteral("notes.md")}, 5);
    QVERIFY(QFile::remove(downloadsA() + QStringLiteral("/notes.md")));
    const QString session = sessionOf(vm()->received(), QStringLiteral("notes.md"));
    QVERIFY(stores().history().modify([&](const RecentResults& list) -> std::optional<RecentResults> {
      RecentResults out = list;
      for (RecentTransferResult& e : out)
        if (e.sessionId == session) e.rootPaths.clear();
      return out;
    }));
    QTRY_VERIFY_WITH_TIMEOUT(card(QStringLiteral("notes.md")), 30000);
    press(item(QStringLiteral("historyCardTitle"), card(QStringLiteral("notes.md"))));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("folderPage")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("folderRow_notes.md")), 30000);
    QCOMPARE(folderRows(), QStringList{QStringLiteral("notes.md")});
    QQuickItem* row = anywhere(QStringLiteral("folderRow_notes.md"));
    QCOMPARE(row->opacity(), 0.48);
    QCOMPARE(text(QStringLiteral("folderRowSubtitle"), row),
             L("The file may have been moved or deleted in the system.", "文件可能已在系统中被移动或删除。"));
    QVERIFY(shown(QStringLiteral("folderRowTrailingGlyph"), row));
    QVERIFY(!shown(QStringLiteral("folderRowReveal"), row));
    screenshot(QStringLiteral("folder-gone"));
    press(item(QStringLiteral("folderRowSurface"), row));
    QTest::qWait(500);
    QCOMPARE(nav()->pageDepth(), 1);
    press(anywhere(QStringLiteral("folderPageBack")));
    QTRY_VERIFY_WITH_TIMEOUT(nav()->pageDepth() == 0 && !anywhere(QStringLiteral("folderPage")), 30000);
  }

  // Deleting the pair with its local files removes exactly its two files.
  void deleteOneResultWithItsFiles() {
    QPointer<NavHandle> sheet = actionsOf(card(QStringLiteral("IMG_0001.HEIC")));
    QVERIFY(sheet);
    // Names that look like one live photo offer deletion only.
    QVERIFY(!shown(QStringLiteral("historyAction_open")));
    press(anywhere(QStringLiteral("historyAction_delete")));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("deleteSheetTitle")), 30000);
    QCOMPARE(text(QStringLiteral("deleteSheetTitle")), L("Delete result", "删除此结果"));
    QCOMPARE(text(QStringLiteral("deleteSheetBody")), L("Delete record only.", "仅删除记录。"));
    press(anywhere(QStringLiteral("deleteLocalFilesSwitch")));
    QTRY_VERIFY(text(QStringLiteral("deleteSheetBody"))
                    .startsWith(L("Local files will also be deleted permanently.", "会同时删除本地文件，且无法撤销。")));
    screenshot(QStringLiteral("delete-sheet"));
    press(anywhere(QStringLiteral("deleteSheetConfirm")));
    QTRY_COMPARE_WITH_TIMEOUT(vm()->received()->count(), 4, 30000);
    QVERIFY(!QFileInfo::exists(downloadsA() + QStringLiteral("/IMG_0001.HEIC")));
    QVERIFY(!QFileInfo::exists(downloadsA() + QStringLiteral("/IMG_0001.MOV")));
    QCOMPARE(readFile(downloadsA() + QStringLiteral("/IMG_0001.jpg")), QByteArray("an older picture"));
  }

  // Clear History with its local files: the received files are gone, the
  // folder holds exactly the files it held before, the sent entry stays.
  // (The received folder's own files go; the folder itself, which is not
  // one of the entry's recorded paths, stays empty.)
  void clearHistoryWithLocalFiles() {
    QVERIFY(QFileInfo(downloadsA() + QStringLiteral("/Album")).isDir());
    press(anywhere(QStringLiteral("clearHistoryButton")));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("deleteSheetTitle")), 30000);
    QCOMPARE(text(QStringLiteral("deleteSheetTitle")), L("Clear History", "清除历史记录"));
    QCOMPARE(text(QStringLiteral("deleteSheetBody")), L("Clear Received history?", "确认清除已接收历史记录？"));
    QVERIFY(shown(QStringLiteral("deleteLocalFilesSwitch")));
    screenshot(QStringLiteral("clear-sheet"));
    press(anywhere(QStringLiteral("deleteLocalFilesSwitch")));
    QTRY_VERIFY(anywhere(QStringLiteral("deleteLocalFilesSwitch"))->property("checked").toBool());
    press(anywhere(QStringLiteral("deleteSheetConfirm")));
    QTRY_COMPARE_WITH_TIMEOUT(vm()->received()->count(), 0, 30000);
    QTRY_VERIFY(shown(QStringLiteral("historyEmptyState")));
    QCOMPARE(tree(downloadsA()), m_before);
    QCOMPARE(vm()->sent()->count(), 1);
    screenshot(QStringLiteral("cleared"));
  }
};

QTEST_MAIN(HistoryE2E)
#include "history_e2e.moc"
