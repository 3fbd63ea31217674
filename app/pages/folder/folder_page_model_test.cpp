// The folder page's state over a scripted loader in virtual time: only
// the newest load changes anything, the 16-listing cache, failures, the
// back arrow's walk, and what taps do (a preview reloads the folder on
// return).
#include <QtTest>

#include "pages/folder/folder_page_model.h"
#include "testsupport/test_main.h"
#include "utils/scheduler.h"

using namespace drovel::app;

namespace {

FolderEntry file(const QString& folder, const QString& name, bool exists = true) {
  FolderEntry e;
  e.path = folder + u'/' + name;
  e.name = e.displayName = name;
  e.type = exists ? PathType::File : PathType::NotFound;
  e.exists = exists;
  return e;
}

FolderEntry folderRow(const QString& folder, const QString& name) {
  FolderEntry e = file(folder, name);
  e.type = PathType::Folder;
  return e;
}

// What the disk lists, how long each listing takes, and what the actions
// were asked.
struct World {
  VirtualScheduler scheduler;
  QHash<QString, FolderListing> listings;  // a folder not here fails
  QHash<QString, int> delayMs;
  QStringList loads;
  QList<QPair<FolderTap, QString>> acts;
  int actMs = 50;
};

QCoro::Task<std::optional<FolderListing>> fakeLoad(World* w, QString folder) {
  w->loads << folder;
  // Taken now: the listing as it is when the load starts.
  const std::optional<FolderListing> found =
      w->listings.contains(folder) ? std::optional(w->listings.value(folder)) : std::nullopt;
  co_await w->scheduler.sleep(std::chrono::milliseconds(w->delayMs.value(folder, 0)));
  co_return found;
}

QCoro::Task<void> fakeAct(World* w, FolderTap what, FolderEntry entry) {
  w->acts.append({what, entry.path});
  co_await w->scheduler.sleep(std::chrono::milliseconds(w->actMs));
}

FolderListing listing(QList<FolderEntry> entries) { return FolderListing{true, std::move(entries)}; }

QStringList shown(const FolderPageModel& m) {
  QStringList out;
  if (m.listing())
    for (const FolderEntry& e : m.listing()->entries) out << e.name;
  return out;
}

}  // namespace

class FolderPageModelTest : public QObject {
  Q_OBJECT

  std::unique_ptr<World> w;

  std::unique_ptr<FolderPageModel> make(QString root = "/r") {
    FolderScope scope;
    scope.rootPath = root;
    scope.isReceive = true;
    scope.style = paths::PathStyle::Posix;
    World* world = w.get();
    FolderTexts texts;
    texts.missing = "MISSING";
    texts.empty = "EMPTY";
    return std::make_unique<FolderPageModel>(FolderPageModel::Deps{
        scope, [world](QString f) { return fakeLoad(world, f); },
        [world](FolderTap what, FolderEntry e) { return fakeAct(world, what, e); }, {}, texts});
  }

  void settle() { w->scheduler.advance(std::chrono::milliseconds(1000)); }

 private slots:
  void init() { w = std::make_unique<World>(); }

  // A slow load of an earlier folder ends after a quick one of a later
  // folder: it changes nothing, not even the cache; the same for two
  // loads of one folder.
  void onlyTheNewestLoadCounts() {
    w->listings["/r"] = listing({folderRow("/r", "a")});
    w->listings["/r/a"] = listing({file("/r/a", "x.txt")});
    w->delayMs["/r"] = 300;
    w->delayMs["/r/a"] = 10;
    auto m = make();
    QCOMPARE(m->status(), FolderPageModel::Loading);
    m->setCurrentPath("/r/a");
    w->scheduler.advance(std::chrono::milliseconds(20));
    QCOMPARE(shown(*m), QStringList{"x.txt"});
    settle();
    QCOMPARE(shown(*m), QStringList{"x.txt"});
    QCOMPARE(m->cachedFolders(), QStringList{"/r/a"});

    // Reloading one folder: the older answer arrives last and is dropped.
    w->delayMs["/r/a"] = 300;
    m->setCurrentPath("/r/a");
    w->listings["/r/a"] = listing({file("/r/a", "y.txt")});
    w->delayMs["/r/a"] = 10;
    m->setCurrentPath("/r/a");
    // The cached listing shows meanwhile.
    QCOMPARE(shown(*m), QStringList{"x.txt"});
    settle();
    QCOMPARE(shown(*m), QStringList{"y.txt"});
    QCOMPARE(m->generation(), quint64(4));
  }

  // Seventeen folders on one page: the oldest listing that is not the
  // folder shown is dropped; a folder seen before shows its listing at
  // once.
  void sixteenListings() {
    auto m = make();
    QStringList folders{"/r"};
    for (int i = 1; i <= 16; ++i) folders << QStringLiteral("/r/f%1").arg(i);
    for (const QString& f : folders) w->listings[f] = listing({file(f, "in-" + f.section('/', -1))});
    settle();
    for (const QString& f : folders.mid(1)) {
      m->setCurrentPath(f);
      settle();
    }
    QCOMPARE(m->cachedFolders(), folders.mid(1));
    m->setCurrentPath("/r/f1");
    QCOMPARE(m->status(), FolderPageModel::Rows);
    QCOMPARE(shown(*m), QStringList{"in-f1"});
    m->setCurrentPath("/r");
    QCOMPARE(m->status(), FolderPageModel::Loading);
    settle();
    // "/r" comes back; the oldest goes (a reload keeps a folder's place).
    QCOMPARE(m->cachedFolders(), folders.mid(2) << "/r");
  }

  // A failed load shows the moved-or-deleted line only while no listing
  // is shown; a listing that does not exist shows it too; no rows shows
  // the empty line.
  void failuresAndStates() {
    auto m = make();
    settle();
    QCOMPARE(m->status(), FolderPageModel::Missing);
    QCOMPARE(m->message(), QString("MISSING"));
    w->listings["/r"] = listing({});
    m->setCurrentPath("/r");
    settle();
    QCOMPARE(m->status(), FolderPageModel::Empty);
    QCOMPARE(m->message(), QString("EMPTY"));
    w->listings["/r"] = listing({file("/r", "a.txt")});
    m->setCurrentPath("/r");
    settle();
    QCOMPARE(m->status(), FolderPageModel::Rows);
    w->listings.remove("/r");
    m->setCurrentPath("/r");
    settle();
    QCOMPARE(m->status(), FolderPageModel::Rows);
    QVERIFY(!m->hasError());
    w->listings["/r"] = FolderListing{false, {}};
    m->setCurrentPath("/r");
    settle();
    QCOMPARE(m->status(), FolderPageModel::Missing);
    QCOMPARE(m->rows()->count(), 0);
  }

  // Down three folders and back: the back arrow walks up, then closes.
  void backWalksUpThenCloses() {
    auto m = make();
    m->setCurrentPath("/r/a/b/c");
    QCOMPARE(m->location(), QString("/r/a/b/c"));
    QVERIFY(!m->back());
    QCOMPARE(m->currentPath(), QString("/r/a/b"));
    QVERIFY(!m->back());
    QVERIFY(!m->back());
    QCOMPARE(m->currentPath(), QString("/r"));
    QVERIFY(m->back());
  }

  // Taps: a folder is stepped into; a preview, once closed, loads the
  // folder again; a gone row does nothing; archives and other files go
  // to their actions without a reload.
  void taps() {
    w->listings["/r"] = listing({folderRow("/r", "Sub"), file("/r", "a.jpg"), file("/r", "b.zip"),
                                 file("/r", "gone.txt", false)});
    w->listings["/r/Sub"] = listing({});
    auto m = make();
    settle();
    m->tap(0);
    QCOMPARE(m->currentPath(), QString("/r/Sub"));
    QVERIFY(m->back() == false);
    settle();
    const int loads = w->loads.size();
    m->tap(1);
    QCOMPARE(w->acts.size(), 1);
    QCOMPARE(w->acts[0].first, FolderTap::MediaPreview);
    QCOMPARE(w->loads.size(), loads);
    w->listings["/r"] = listing({file("/r", "gone.txt", false)});
    settle();
    QCOMPARE(w->loads.size(), loads + 1);
    QCOMPARE(shown(*m), QStringList{"gone.txt"});
    QVERIFY(m->rows()->get(0).value<FolderRowView>().dimmed);
    m->tap(0);
    QCOMPARE(w->acts.size(), 1);

    w->listings["/r"] = listing({file("/r", "b.zip")});
    m->setCurrentPath("/r");
    settle();
    m->tap(0);
    settle();
    QCOMPARE(w->acts.last().first, FolderTap::ArchiveActions);
    QCOMPARE(w->loads.size(), loads + 2);
  }

  // The page is closed while a load and a preview are under way: their
  // ends are dropped.
  void endsAfterTheModelAreDropped() {
    w->listings["/r"] = listing({file("/r", "a.jpg")});
    auto m = make();
    settle();
    w->delayMs["/r"] = 100;
    m->tap(0);
    m.reset();
    settle();
    QCOMPARE(w->loads.size(), 1);
  }
};

DROVEL_TEST_GUILESS_MAIN(FolderPageModelTest)
#include "folder_page_model_test.moc"
