// The folder page's loader over real folder trees: scoping the base folder
// to a transfer, live photos in bundle folders and loose files, a base
// folder that is gone, and each load seeing the disk as it is now (a file
// deleted or created between two loads), with the work on a worker.
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include "motion/motion_recognizer.h"
#include "pages/folder/folder_loader.h"
#include "testsupport/await.h"
#include "testsupport/file_probes.h"
#include "testsupport/test_main.h"
#include "utils/paths.h"

using namespace drovel::app;
using drovel::app::testing::await;
using drovel::app::testing::writeTestFile;

namespace {

struct Row {
  QString name;
  bool exists;
  bool operator==(const Row&) const = default;
};

QList<Row> rowsOf(const FolderListing& l) {
  QList<Row> out;
  for (const FolderEntry& e : l.entries) out << Row{e.displayName, e.exists};
  return out;
}

// How QCOMPARE shows a row that differs (found by argument lookup).
char* toString(const Row& r) { return qstrdup(qPrintable(r.name + (r.exists ? "" : " (gone)"))); }

}  // namespace

class FolderLoaderTest : public QObject {
  Q_OBJECT

  QTemporaryDir m_tmp;
  QString m_root;
  DiskFileProbe m_disk;
  HistoryPathResolver m_paths{m_disk};
  MotionRecognizer m_recognizer{m_paths};

  // Native form, as the daemon records paths.
  QString p(const QString& rel) const { return paths::join(m_root, rel); }

  FolderScope scope(const QStringList& names, const QStringList& roots, bool send = false) {
    FolderScope s;
    s.rootPath = m_root;
    s.scopedEntries = names;
    s.scopedRootPaths = roots;
    s.topLevelNames = names;
    s.isReceive = !send;
    s.isSend = send;
    return s;
  }

  FolderListing load(const FolderScope& s, const QString& folder) {
    const auto listing = await(FolderLoader(s, m_disk, m_recognizer).load(folder));
    if (!listing) qWarning() << "no listing of" << folder;
    return listing.value_or(FolderListing{});
  }

 private slots:
  void init() {
    QDir(m_tmp.path()).removeRecursively();
    QVERIFY(QDir().mkpath(m_tmp.path()));
    m_root = m_tmp.path();
  }

  // The base folder with the transfer's root paths: only its items that
  // are there, though the folder holds more; a sent page keeps the gone
  // ones. Below the base the folder is listed whole.
  void baseByRootPaths() {
    writeTestFile(p("b.txt"));
    writeTestFile(p("Album/one.jpg"));
    writeTestFile(p("Album/Sub/two.txt"));
    writeTestFile(p("unrelated.txt"));
    const QStringList roots{p("b.txt"), p("Album"), p("gone.txt")};
    QCOMPARE(rowsOf(load(scope({}, roots), m_root)), (QList<Row>{{"Album", true}, {"b.txt", true}}));
    QCOMPARE(rowsOf(load(scope({}, roots, true), m_root)),
             (QList<Row>{{"Album", true}, {"b.txt", true}, {"gone.txt", false}}));
    QCOMPARE(rowsOf(load(scope({}, roots), p("Album"))), (QList<Row>{{"Sub", true}, {"one.jpg", true}}));
    const FolderListing album = load(scope({}, roots), p("Album"));
    QCOMPARE(album.entries[1].stat->size, 1);
    QCOMPARE(album.entries[0].type, PathType::Folder);
  }

  // Each load asks the disk again: a file deleted since the last load is
  // gone (dimmed at a base scoped by names), one created since is there.
  void everyLoadSeesTheDiskAsItIsNow() {
    writeTestFile(p("a.txt"));
    const FolderScope s = scope({"a.txt", "b.txt"}, {});
    QCOMPARE(rowsOf(load(s, m_root)), (QList<Row>{{"a.txt", true}, {"b.txt", false}}));
    QVERIFY(QFile::remove(p("a.txt")));
    writeTestFile(p("b.txt"));
    QCOMPARE(rowsOf(load(s, m_root)), (QList<Row>{{"a.txt", false}, {"b.txt", true}}));
    // Unscoped, the same holds below the base.
    writeTestFile(p("Sub/c.txt"));
    QCOMPARE(rowsOf(load(s, p("Sub"))), (QList<Row>{{"c.txt", true}}));
    QVERIFY(QFile::remove(p("Sub/c.txt")));
    writeTestFile(p("Sub/d.txt"));
    QCOMPARE(rowsOf(load(s, p("Sub"))), (QList<Row>{{"d.txt", true}}));
  }

  // Live photos: a bundle folder lists as its one live photo; loose
  // bundle files fold into one row; a ".live" folder with a pair is a
  // live-photo row in its parent.
  void livePhotos() {
    writeTestFile(p("Trip/B.live/asset.json"),
          R"({"display_name": "Sunset", "resources": {"cover": {"filename": "S.HEIC"}, "motion": {"filename": "S.MOV"}}})");
    writeTestFile(p("Trip/B.live/S.HEIC"));
    writeTestFile(p("Trip/B.live/S.MOV"));
    writeTestFile(p("Trip/manifest_7F.json"), R"({"cover": "IMG_1.HEIC", "motion": "IMG_1.MOV"})");
    writeTestFile(p("Trip/metadata_7F.json"), R"({"original_primary_name": "IMG_1.HEIC", "original_motion_name": "IMG_1.MOV"})");
    writeTestFile(p("Trip/IMG_1_7F.HEIC"));
    writeTestFile(p("Trip/IMG_1_7F.MOV"));
    writeTestFile(p("Trip/P.live/P.HEIC"));
    writeTestFile(p("Trip/P.live/P.MOV"));
    writeTestFile(p("Trip/note.txt"));
    const FolderScope s = scope({}, {});
    const FolderListing trip = load(s, p("Trip"));
    QStringList shown;
    for (const FolderEntry& e : trip.entries) shown << e.displayName + (e.isLivePhoto ? "*" : "");
    QCOMPARE(shown.size(), 4);
    QVERIFY2(shown.contains("Sunset*") && shown.contains("P.live*") && shown.contains("note.txt"),
             qPrintable(shown.join(", ")));
    const FolderListing bundle = load(s, p("Trip/B.live"));
    QCOMPARE(bundle.entries.size(), 1);
    QCOMPARE(bundle.entries[0].displayName, QString("Sunset"));
    QCOMPARE(bundle.entries[0].previewPath, std::optional<QString>(p("Trip/B.live/S.HEIC")));
    QCOMPARE(bundle.entries[0].motionPath, std::optional<QString>(p("Trip/B.live/S.MOV")));
  }

  // The base folder is gone: nothing on a received page; a sent page
  // lists its items as gone, by root paths, else by names.
  void goneBaseFolder() {
    FolderScope s = scope({"a.txt", "b.live"}, {});
    s.rootPath = p("gone");
    QCOMPARE(load(s, s.rootPath), (FolderListing{false, {}}));
    s.isSend = true;
    s.isReceive = false;
    const FolderListing byNames = load(s, s.rootPath);
    QVERIFY(byNames.exists);
    QCOMPARE(rowsOf(byNames), (QList<Row>{{"a.txt", false}, {"b", false}}));
    s.scopedRootPaths = {p("gone/z.txt")};
    QCOMPARE(rowsOf(load(s, s.rootPath)), (QList<Row>{{"z.txt", false}}));
  }

  // Loads on workers while this thread asks the same recognizer about the
  // same folders, whose files change meanwhile: every call sees whole
  // caches (one call at a time) and nothing is lost or torn.
  void recognizerSharedWithWorkers() {
    for (int i = 0; i < 40; ++i) {
      writeTestFile(p(QStringLiteral("F%1/IMG_%1.HEIC").arg(i)));
      writeTestFile(p(QStringLiteral("F%1/IMG_%1.MOV").arg(i)));
    }
    const FolderScope s = scope({}, {});
    QList<QFuture<std::optional<FolderListing>>> loads;
    for (int round = 0; round < 8; ++round)
      for (int i = 0; i < 40; ++i)
        loads << QtConcurrent::run([this, s, i] { return listFolder(s, p(QStringLiteral("F%1").arg(i)), m_disk, m_recognizer); });
    for (int round = 0; round < 8; ++round) {
      for (int i = 0; i < 40; ++i) {
        const QString folder = p(QStringLiteral("F%1").arg(i));
        QVERIFY(m_recognizer.isLivePhotoDirectory(folder));
        writeTestFile(folder + QStringLiteral("/extra%1.txt").arg(round));
      }
    }
    for (auto& f : loads) {
      f.waitForFinished();
      QVERIFY(f.result().has_value());
      QVERIFY(f.result()->entries.size() >= 2);
    }
  }

  // A path whose stat fails reads as not found.
  void statOfWhatIsThere() {
    writeTestFile(p("f.bin"), QByteArray(10, 'x'));
    QVERIFY(QDir().mkpath(p("d")));
    QCOMPARE(statPath(p("f.bin")).type, PathType::File);
    QCOMPARE(statPath(p("f.bin")).stat->size, 10);
    QVERIFY(qAbs(statPath(p("f.bin")).stat->modifiedMs - QFileInfo(p("f.bin")).lastModified().toMSecsSinceEpoch()) <
            1000);
    QCOMPARE(statPath(p("d")).type, PathType::Folder);
    QCOMPARE(statPath(p("nothing")).type, PathType::NotFound);
    QVERIFY(!statPath(p("nothing")).stat);
    QCOMPARE(statPath("").type, PathType::NotFound);
#ifndef Q_OS_WIN  // QFile::link makes a shortcut file there, not a link
    QVERIFY(QFile::link(p("nothing"), p("dangling")));
    QCOMPARE(statPath(p("dangling")).type, PathType::NotFound);
#endif
  }
};

DROVEL_TEST_GUILESS_MAIN(FolderLoaderTest)
#include "folder_loader_test.moc"
