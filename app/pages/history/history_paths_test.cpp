// Where history entries' files are found: the path rules over real
// folder trees in a temporary folder, the same rules in the Windows style
// over a tree held in memory, the deletion targets (only the entry's own
// files) and the cards' probe cache.
#include <QtTest>

#include "pages/history/history_paths.h"
#include "pages/history/history_probe_cache.h"
#include "testsupport/file_probes.h"
#include "testsupport/live_fixtures.h"
#include "testsupport/test_main.h"

using namespace drovel::app;
using namespace drovel::app::fixtures;
using drovel::app::testing::CountingFileProbe;
using drovel::app::testing::MemoryFileProbe;
using paths::PathStyle;
using drovel::app::testing::writeTestFile;

namespace {

RecentTransferResult received(const QStringList& roots, std::optional<QString> open, std::optional<QString> reveal,
                              const QStringList& names) {
  RecentTransferResult e = entry("s1", "receive", "completed");
  e.rootPaths = roots;
  e.openPath = std::move(open);
  e.revealPath = std::move(reveal);
  e.topLevelNames = names;
  e.itemCount = names.size();
  return e;
}

}  // namespace

class HistoryPathsTest : public QObject {
  Q_OBJECT

  QTemporaryDir m_tmp;
  QString m_root;

  // Native form, as the daemon records paths.
  QString p(const QString& rel) const { return paths::join(m_root, rel); }

 private slots:
  void init() {
    QDir(m_tmp.path()).removeRecursively();
    QVERIFY(QDir().mkpath(m_tmp.path()));
    m_root = m_tmp.path();
  }

  // ---------------------------------------------------------------- disk

  // A recorded open path that exists wins without any listing; the reveal
  // path is the folder the roots share.
  void existingOpenPathNeedsNoListing() {
    writeTestFile(p("dl/a.jpg"));
    writeTestFile(p("dl/b.jpg"));
    DiskFileProbe disk;
    CountingFileProbe counting(disk);
    HistoryPathResolver paths(counting);
    const auto e = received({p("dl/b.jpg"), p("dl/a.jpg"), "  "}, p("dl/a.jpg"), p("gone"), {"a.jpg", "b.jpg"});
    const auto r = paths.resolve(e, p("dl"));
    QCOMPARE(r.openPath, p("dl/a.jpg"));
    QCOMPARE(r.revealPath, p("dl"));
    QCOMPARE(r.rootPaths, (QStringList{p("dl/a.jpg"), p("dl/b.jpg")}));
    QCOMPARE(counting.lists(), 0);
  }

  void sharedFolders_data() {
    QTest::addColumn<QStringList>("make");
    QTest::addColumn<QStringList>("roots");
    QTest::addColumn<QString>("shared");
    QTest::newRow("two files of one folder") << QStringList{"a/x.jpg", "a/y.jpg"} << QStringList{"a/x.jpg", "a/y.jpg"}
                                             << "a";
    QTest::newRow("a file and a folder side by side")
        << QStringList{"a/x.jpg", "a/sub/z.jpg"} << QStringList{"a/sub", "a/x.jpg"} << "a";
    QTest::newRow("nested") << QStringList{"a/b/c/x", "a/b/y"} << QStringList{"a/b/c/x", "a/b/y"} << "a/b";
    QTest::newRow("one folder") << QStringList{"a/b/x"} << QStringList{"a/b"} << "a/b";
    QTest::newRow("one file") << QStringList{"a/b/x"} << QStringList{"a/b/x"} << "a/b";
    QTest::newRow("one missing path") << QStringList{} << QStringList{"a/b/x"} << "";
  }

  void sharedFolders() {
    QFETCH(QStringList, make);
    QFETCH(QStringList, roots);
    QFETCH(QString, shared);
    for (const QString& m : make) writeTestFile(p(m));
    DiskFileProbe disk;
    HistoryPathResolver paths(disk);
    QStringList full;
    for (const QString& r : roots) full << p(r);
    const auto got = paths.sharedRevealDirectory(full);
    if (shared.isEmpty())
      QVERIFY(!got);
    else
      QCOMPARE(got, p(shared));
  }

  // IMG_0001.HEIC is gone; IMG_0001.jpg lies in the recorded reveal
  // folder: Open finds it by its stem. A stem of another letter case is
  // not found by the search, but is by a stem group.
  void movedFileFoundByStem() {
    writeTestFile(p("dl/IMG_0001.jpg"));
    writeTestFile(p("dl/img_0002.jpg"));
    DiskFileProbe disk;
    HistoryPathResolver paths(disk);
    auto e = received({}, p("dl/IMG_0001.HEIC"), p("dl"), {"IMG_0001.HEIC"});
    QCOMPARE(paths.resolve(e, p("other")).openPath, p("dl/IMG_0001.jpg"));
    e = received({}, p("dl/IMG_0002.HEIC"), p("dl"), {"IMG_0002.HEIC"});
    QCOMPARE(paths.resolve(e, p("other")).openPath, p("dl/IMG_0002.HEIC"));
    QCOMPARE(paths.stemGroup(p("dl"), "IMG_0002.HEIC"), QStringList{p("dl/img_0002.jpg")});
    // Folders never match.
    QVERIFY(QDir().mkpath(p("dl/IMG_0003.d")));
    QVERIFY(!paths.findByStem(p("dl"), "IMG_0003.HEIC"));
  }

  // Two names: no search by name; the recorded (missing) path stays.
  void severalNamesAreNotSearched() {
    writeTestFile(p("dl/a.jpg"));
    DiskFileProbe disk;
    CountingFileProbe counting(disk);
    HistoryPathResolver paths(counting);
    const auto e = received({}, p("gone/a.jpg"), p("gone"), {"a.jpg", "b.jpg"});
    const auto r = paths.resolve(e, p("dl"));
    QCOMPARE(r.openPath, p("gone/a.jpg"));
    QCOMPARE(r.revealPath, p("gone"));
    QCOMPARE(counting.lists(), 0);
  }

  // A name found again in a candidate root (the download folder).
  void foundAgainInTheDownloadFolder() {
    writeTestFile(p("dl/report.pdf"));
    DiskFileProbe disk;
    HistoryPathResolver paths(disk);
    const auto e = received({}, p("old/report.pdf"), p("old"), {"report.pdf"});
    const auto r = paths.resolve(e, p("dl") + "  ");
    QCOMPARE(r.openPath, p("dl/report.pdf"));
    QCOMPARE(r.revealPath, p("dl"));
    QVERIFY(!paths.candidateRoots("downloads").contains("downloads"));
  }

  // Only the entry's own files are deletion targets.
  void deletionTargets_data() {
    QTest::addColumn<QStringList>("make");
    QTest::addColumn<QString>("direction");
    QTest::addColumn<QStringList>("roots");
    QTest::addColumn<QString>("open");
    QTest::addColumn<QString>("reveal");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("targets");
    QTest::newRow("a sent entry has none")
        << QStringList{"src/a.txt"} << "send" << QStringList{"src/a.txt"} << "src/a.txt" << "src" << QStringList{"a.txt"}
        << QStringList{};
    QTest::newRow("a received folder, never the download folder")
        << QStringList{"dl/Photos/1.jpg", "dl/Photos (1)/1.jpg"} << "receive" << QStringList{} << "dl/Photos"
        << "dl" << QStringList{"Photos"} << QStringList{"dl/Photos"};
    QTest::newRow("the files of a received folder")
        << QStringList{"dl/F/a", "dl/F/b", "dl/other"} << "receive" << QStringList{"dl/F/a", "dl/F/b"} << ""
        << "dl/F" << QStringList{"F", "F (2)"} << QStringList{"dl/F/a", "dl/F/b"};
    QTest::newRow("a pair by its names")
        << QStringList{"dl/IMG_1.HEIC", "dl/IMG_1.MOV", "dl/IMG_1.jpg"} << "receive" << QStringList{} << ""
        << "dl" << QStringList{"IMG_1.HEIC", "IMG_1.MOV"} << QStringList{"dl/IMG_1.HEIC", "dl/IMG_1.MOV"};
    // The gone IMG_0001.HEIC is not IMG_0001.jpg, which Open would show.
    QTest::newRow("an unrelated file of the same stem survives")
        << QStringList{"dl/IMG_0001.jpg", "dl/img_0001.png"} << "receive" << QStringList{"dl/IMG_0001.HEIC"}
        << "dl/IMG_0001.HEIC" << "dl" << QStringList{"IMG_0001.HEIC"} << QStringList{};
    QTest::newRow("report.docx is not report.pdf")
        << QStringList{"dl/report.docx"} << "receive" << QStringList{} << "dl/report.pdf" << "dl"
        << QStringList{"report.pdf"} << QStringList{};
    QTest::newRow("a received file whose reveal path is the file")
        << QStringList{"dl/a.zip"} << "receive" << QStringList{"dl/a.zip"} << "dl/a.zip" << "dl/a.zip"
        << QStringList{"a.zip"} << QStringList{"dl/a.zip"};
  }

  void deletionTargets() {
    QFETCH(QStringList, make);
    QFETCH(QString, direction);
    QFETCH(QStringList, roots);
    QFETCH(QString, open);
    QFETCH(QString, reveal);
    QFETCH(QStringList, names);
    QFETCH(QStringList, targets);
    for (const QString& m : make) writeTestFile(p(m));
    DiskFileProbe disk;
    HistoryPathResolver paths(disk);
    RecentTransferResult e = entry("s1", direction, "completed");
    for (const QString& r : roots) e.rootPaths << p(r);
    if (!open.isEmpty()) e.openPath = p(open);
    if (!reveal.isEmpty()) e.revealPath = p(reveal);
    e.topLevelNames = names;
    e.itemCount = names.size();
    QStringList want;
    for (const QString& t : targets) want << p(t);
    QCOMPARE(paths.deletionTargets(e, paths.resolve(e, p("dl"))), want);
  }

  void scopes() {
    writeTestFile(p("dl/IMG_9.HEIC"));
    writeTestFile(p("dl/img_9.mov"));
    writeTestFile(p("dl/x.txt"));
    DiskFileProbe disk;
    HistoryPathResolver paths(disk);
    auto e = received({}, std::nullopt, p("dl"), {"IMG_9.live", "x.txt"});
    const auto r = paths.resolve(e, p("dl"));
    QCOMPARE(paths.scopedRootPaths(e, r), (QStringList{p("dl/IMG_9.HEIC"), p("dl/img_9.mov"), p("dl/x.txt")}));
    QCOMPARE(paths.scopedEntries(e), (QStringList{"IMG_9.live", "x.txt"}));
    e.topLevelNames = {};
    e.openPath = p("dl/sub/");
    QCOMPARE(paths.scopedEntries(e), QStringList{"sub"});
    // A sent entry whose folders are gone: the parent of a recorded root.
    RecentTransferResult s = entry("s2", "send", "completed");
    s.rootPaths = {p("dl/gone/a.txt")};
    s.revealPath = p("no/where");
    QCOMPARE(paths.existingParent(s, paths.resolve(s, p("dl"))), std::nullopt);
    s.rootPaths = {p("dl/a.txt")};
    QCOMPARE(paths.existingParent(s, paths.resolve(s, p("dl"))), p("dl"));
  }

  // ---------------------------------------------------------------- Windows rules

  void windowsParents_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QString>("key");
    QTest::newRow("under a drive root") << "C:\\a" << "C:\\" << "C:/a";
    QTest::newRow("trailing separator") << "C:\\a\\b\\" << "C:\\a" << "C:/a/b";
    QTest::newRow("drive root") << "C:\\" << "C:\\" << "C:";
    QTest::newRow("forward slashes") << "C:/x/y.jpg" << "C:/x" << "C:/x/y.jpg";
    QTest::newRow("mixed") << "C:\\Users/A\\b.txt" << "C:\\Users/A" << "C:/Users/A/b.txt";
    QTest::newRow("doubled") << "C:\\a\\\\b" << "C:\\a" << "C:/a//b";
    QTest::newRow("share") << "\\\\srv\\share\\a" << "\\\\srv\\share" << "//srv/share/a";
    QTest::newRow("bare name") << "x.jpg" << "." << "x.jpg";
    QTest::newRow("relative") << "a\\b" << "a" << "a/b";
  }

  void windowsParents() {
    QFETCH(QString, path);
    QFETCH(QString, parent);
    QFETCH(QString, key);
    MemoryFileProbe mem;
    HistoryPathResolver paths(mem, PathStyle::Windows);
    QCOMPARE(paths.parentFolder(path), parent);
    QCOMPARE(paths.normalizedKey(path), key);
  }

  void windowsResolution() {
    MemoryFileProbe mem;
    HistoryPathResolver paths(mem, PathStyle::Windows);
    QCOMPARE(paths.candidateRoots("C:\\Users\\A\\Documents\\Inbox"),
             (QStringList{"C:\\Users\\A\\Documents\\Inbox", "C:\\Users\\A\\Documents\\Downloads", "C:\\Users\\A\\Documents"}));
    // Qt's form of the same folder: every new path with one separator.
    QCOMPARE(paths.candidateRoots("C:/Users/A/Documents/Inbox"),
             (QStringList{"C:/Users/A/Documents/Inbox", "C:\\Users\\A\\Documents\\Downloads", "C:/Users/A/Documents"}));
    QCOMPARE(paths.candidateRoots("downloads"), QStringList{});

    mem.addFile("C:\\d\\x\\a.jpg");
    mem.addFile("C:\\d\\y.jpg");
    mem.addFile("D:\\e\\z.jpg");
    QCOMPARE(paths.sharedRevealDirectory({"C:\\d\\x\\a.jpg", "C:\\d\\y.jpg"}), "C:\\d");
    // Roots on two drives share nothing: the recorded reveal path stays.
    QCOMPARE(paths.sharedRevealDirectory({"C:\\d\\y.jpg", "D:\\e\\z.jpg"}), std::nullopt);
    auto e = received({"C:\\d\\y.jpg", "D:\\e\\z.jpg"}, std::nullopt, "C:\\d", {"y.jpg", "z.jpg"});
    QCOMPARE(paths.resolve(e, "C:\\d").revealPath, "C:\\d");

    // A name found again under the "Documents" roots of the download
    // folder, joined with a backslash.
    mem.addFile("C:\\Users\\A\\Documents\\Downloads\\IMG_7.jpg");
    e = received({}, "C:\\gone\\IMG_7.HEIC", "C:\\gone", {"IMG_7.HEIC"});
    const auto r = paths.resolve(e, "C:\\Users\\A\\Documents\\Inbox");
    QCOMPARE(r.openPath, "C:\\Users\\A\\Documents\\Downloads\\IMG_7.jpg");
    QCOMPARE(r.revealPath, "C:\\Users\\A\\Documents\\Downloads");
    // Found by name in the reveal folder, joined with a backslash.
    mem.addFile("C:\\in\\a b.txt");
    e = received({}, "C:\\old\\a b.txt", "C:\\in", {"a b.txt"});
    QCOMPARE(paths.resolve(e, "").openPath, "C:\\in\\a b.txt");
    QCOMPARE(paths.deletionTargets(e, paths.resolve(e, "")), QStringList{"C:\\in\\a b.txt"});
  }

  // ---------------------------------------------------------------- the probe cache

  // A found path's type is remembered while its folder is unchanged within
  // a pass, and forgotten when cleared or when the folder changed; a
  // missing path is probed at every lookup.
  void pathTypesFollowTheirFolders() {
    writeTestFile(p("a.txt"));
    writeTestFile(p("c.txt"));
    DiskFileProbe disk;
    CountingFileProbe counting(disk);
    HistoryProbeCache cache(counting);
    HistoryPathResolver paths(cache);
    QVERIFY(paths.isAvailable(p("a.txt")));
    QVERIFY(QFile::remove(p("a.txt")));
    QVERIFY(paths.isAvailable(p("a.txt")));  // the same pass
    cache.beginPass();
    QVERIFY(!paths.isAvailable(p("a.txt")));
    QVERIFY(paths.isAvailable(p("c.txt")));
    cache.clearPathTypes();
    counting.reset();
    QVERIFY(paths.isAvailable(p("c.txt")));
    QVERIFY(paths.isAvailable(p("c.txt")));
    QCOMPARE(counting.types(), 1);
    counting.reset();
    QVERIFY(!paths.isAvailable(p("b.txt")));
    QVERIFY(!paths.isAvailable(p("b.txt")));
    QCOMPARE(counting.types(), 2);
    writeTestFile(p("b.txt"));
    QVERIFY(paths.isAvailable(p("b.txt")));
    QVERIFY(!paths.isAvailable(std::optional<QString>(" ")));
    QVERIFY(!paths.isAvailable(std::nullopt));
  }

  // At most 513 types; the next lookup that misses drops the 100 oldest.
  void pathTypeEviction() {
    MemoryFileProbe mem;
    for (int i = 0; i < 520; ++i) mem.addFile(QStringLiteral("C:\\f\\%1").arg(i));
    HistoryProbeCache cache(mem);
    for (int i = 0; i < 513; ++i) cache.type(QStringLiteral("C:\\f\\%1").arg(i));
    QCOMPARE(cache.cachedTypes(), 513);
    cache.type(QStringLiteral("C:\\f\\0"));  // a hit: nothing goes
    QCOMPARE(cache.cachedTypes(), 513);
    cache.type(QStringLiteral("C:\\missing"));  // a miss, not found
    QCOMPARE(cache.cachedTypes(), 413);
    cache.type(QStringLiteral("C:\\f\\513"));
    QCOMPARE(cache.cachedTypes(), 414);
  }

  // A listing is taken again only when its folder changed, and only once
  // per pass.
  void listingsFollowTheFolder() {
    MemoryFileProbe mem;
    mem.addFile("C:\\dl\\a.jpg");
    CountingFileProbe counting(mem);
    HistoryProbeCache cache(counting);
    HistoryPathResolver paths(cache, PathStyle::Windows);
    const auto e = received({}, "C:\\gone\\b.HEIC", "C:\\dl", {"b.HEIC"});
    QCOMPARE(paths.resolve(e, "").openPath, "C:\\gone\\b.HEIC");
    cache.beginPass();
    QCOMPARE(paths.resolve(e, "").openPath, "C:\\gone\\b.HEIC");
    QCOMPARE(counting.listsByFolder().value("C:\\dl"), 1);
    const quint64 generation = cache.generation();
    mem.addFile("C:\\dl\\b.jpg");
    // The same pass still uses what it read.
    QCOMPARE(paths.resolve(e, "").openPath, "C:\\gone\\b.HEIC");
    cache.beginPass();
    QCOMPARE(paths.resolve(e, "").openPath, "C:\\dl\\b.jpg");
    QCOMPARE(counting.listsByFolder().value("C:\\dl"), 2);
    QCOMPARE(cache.generation(), generation + 1);
  }
};

DROVEL_TEST_GUILESS_MAIN(HistoryPathsTest)
#include "history_paths_test.moc"
