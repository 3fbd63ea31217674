// Live photos on disk in every layout, over real folder trees in a
// temporary folder (and a Windows-style tree in memory): bundle folders,
// flat bundles, pairs, the entry matching, the caches' bounds, findings
// that follow their folders, and bundle files a peer wrote to mislead.
#include <QtTest>

#include "motion/live_photo.h"
#include "motion/motion_recognizer.h"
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

// A recognizer over the real disk, as the actions use it.
struct Disk {
  DiskFileProbe probe;
  HistoryPathResolver paths{probe};
  MotionRecognizer recognizer{paths};
};

RecentTransferResult entryNamed(const QStringList& names, std::optional<QString> open,
                                std::optional<QString> reveal) {
  RecentTransferResult e = entry("s1", "receive", "completed");
  e.topLevelNames = names;
  e.itemCount = names.size();
  e.openPath = std::move(open);
  e.revealPath = std::move(reveal);
  return e;
}

const QByteArray kAsset = R"({"resources": {"cover": {"filename": "IMG_1.HEIC"}, "motion": {"filename": "IMG_1.MOV"}}})";

}  // namespace

class MotionRecognizerTest : public QObject {
  Q_OBJECT

  QTemporaryDir m_tmp;
  QString m_root;

  // Native form, as the daemon records paths.
  QString p(const QString& rel) const { return paths::join(m_root, rel); }

  // The flat-bundle folder of the Part's example: manifest_A.json,
  // metadata_A.json, IMG_1_A.HEIC and IMG_1_A.MOV.
  void flatBundle(const QString& folder, const QString& suffix, const QByteArray& displayName) {
    writeTestFile(p(folder + "/manifest" + suffix + ".json"),
          QByteArray(R"({"cover": "IMG_1.HEIC", "motion": "IMG_1.MOV"})"));
    writeTestFile(p(folder + "/metadata" + suffix + ".json"),
          R"({"original_primary_name": "IMG_1.HEIC", "original_motion_name": "IMG_1.MOV", "display_name": ")" +
              displayName + R"("})");
    writeTestFile(p(folder + "/IMG_1" + suffix + ".HEIC"));
    writeTestFile(p(folder + "/IMG_1" + suffix + ".MOV"));
  }

 private slots:
  void init() {
    QDir(m_tmp.path()).removeRecursively();
    QVERIFY(QDir().mkpath(m_tmp.path()));
    m_root = m_tmp.path();
  }

  void names_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stripped");
    QTest::newRow("prefixed") << "__drovel__tok__IMG_1.HEIC" << "IMG_1.HEIC";
    QTest::newRow("nothing after the token") << "__drovel__tok__" << "__drovel__tok__";
    QTest::newRow("empty token") << "__drovel____x.jpg" << "__drovel____x.jpg";
    QTest::newRow("other case") << "__DROVEL__tok__x" << "__DROVEL__tok__x";
    QTest::newRow("plain") << "a.jpg" << "a.jpg";
  }

  void names() {
    QFETCH(QString, name);
    QFETCH(QString, stripped);
    QCOMPARE(motion_names::stripUploadTokenPrefix(name), stripped);
  }

  void prefixedFiles() {
    using motion_names::matchesPrefixedFile;
    using motion_names::prefixedFileSuffix;
    QCOMPARE(prefixedFileSuffix("/d/manifest.json", "manifest"), QString(""));
    QCOMPARE(prefixedFileSuffix("/d/Manifest_7F.json", "manifest"), QString("_7F"));
    QCOMPARE(prefixedFileSuffix("/d/__drovel__t__metadata (1).JSON", "metadata"), QString(" (1)"));
    QVERIFY(matchesPrefixedFile("/d/__drovel__t__metadata (1).JSON", "metadata"));
    QVERIFY(!matchesPrefixedFile("/d/manifest.txt", "manifest"));
    QVERIFY(!prefixedFileSuffix("/d/a_manifest.json", "manifest"));
    QCOMPARE(motion_names::historyDisplayName(" IMG_7.LIVE"), QString("IMG_7"));
    QCOMPARE(motion_names::historyDisplayName("IMG_7.HEIC"), QString("IMG_7.HEIC"));
  }

  // Layout 1: "asset.json" with its resources; the record's name is the
  // cover's stem; without the video it is no bundle.
  void assetBundleFolder() {
    writeTestFile(p("b/asset.json"), kAsset);
    writeTestFile(p("b/IMG_1.HEIC"));
    writeTestFile(p("b/IMG_1.MOV"));
    Disk d;
    QVERIFY(d.recognizer.isMotionBundleDirectory(p("b")));
    const auto info = d.recognizer.readMotionBundleInfo(p("b"));
    QVERIFY(info);
    QCOMPARE(info->displayName, QString("IMG_1"));
    QCOMPARE(info->manifestName, QString("asset.json"));
    QCOMPARE(info->coverPath, p("b/IMG_1.HEIC"));
    QCOMPARE(info->motionPath, p("b/IMG_1.MOV"));
    // Found one level down too.
    QCOMPARE(d.recognizer.findMotionBundleInPath(m_root), p("b"));
    QVERIFY(d.recognizer.isLivePhotoDirectory(m_root));

    QVERIFY(QFile::remove(p("b/IMG_1.MOV")));
    Disk fresh;
    QVERIFY(!fresh.recognizer.isMotionBundleDirectory(p("b")));
  }

  // Layout 2, and a broken "asset.json", which is no error: the folder is
  // judged by its manifest and metadata; a manifest alone describes
  // nothing.
  void manifestBundleFolder() {
    writeTestFile(p("b/asset.json"), "{not json");
    writeTestFile(p("b/manifest.json"), R"({"cover": "c.jpg", "motion": "m.mov"})");
    writeTestFile(p("b/c.jpg"));
    writeTestFile(p("b/m.mov"));
    Disk d;
    QVERIFY(!d.recognizer.isMotionBundleDirectory(p("b")));
    writeTestFile(p("b/metadata.json"), R"({"id": 42, "display_name": null})");
    Disk d2;
    QVERIFY(d2.recognizer.isMotionBundleDirectory(p("b")));
    const auto info = d2.recognizer.readMotionBundleInfo(p("b"));
    QVERIFY(info);
    QCOMPARE(info->manifestName, QString("asset.json"));  // the folder holds one, broken as it is
    QCOMPARE(info->displayName, QString("42"));
    QVERIFY(d2.recognizer.readBundleAsset(p("b"))->value("asset_id", Json()) == Json(42));
  }

  // A peer's description cannot point outside its folder.
  void declaredNamesStayInTheirFolder_data() {
    QTest::addColumn<QByteArray>("asset");
    QTest::newRow("parent cover") << QByteArray(R"({"cover": "../x", "motion": "m.mov"})");
    QTest::newRow("dot dot") << QByteArray(R"({"cover": "..", "motion": "m.mov"})");
    QTest::newRow("absolute") << QByteArray(R"({"cover": "/etc/hosts", "motion": "m.mov"})");
    QTest::newRow("backslash") << QByteArray(R"({"resources": {"cover": {"filename": "..\\x"}}, "motion": "m.mov"})");
  }

  void declaredNamesStayInTheirFolder() {
    QFETCH(QByteArray, asset);
    writeTestFile(p("x"));
    writeTestFile(p("b/asset.json"), asset);
    writeTestFile(p("b/m.mov"));
    Disk d;
    QVERIFY(!d.recognizer.isMotionBundleDirectory(p("b")));
    QVERIFY(!d.recognizer.readMotionBundleInfo(p("b")));
  }

  // Bundle files are read up to 1 MiB.
  void oversizedDescriptionIsAbsent() {
    QByteArray big = kAsset;
    big.insert(1, QByteArray(R"("pad": ")") + QByteArray(MotionRecognizer::kMaxJsonBytes, 'a') + "\",");
    writeTestFile(p("b/asset.json"), big);
    writeTestFile(p("b/IMG_1.HEIC"));
    writeTestFile(p("b/IMG_1.MOV"));
    Disk d;
    QVERIFY(!d.recognizer.isMotionBundleDirectory(p("b")));
  }

  // Layout 3, the Part's example, and a second manifest for the same
  // files.
  void flatBundles() {
    flatBundle("f", "_A", "Beach");
    writeTestFile(p("f/other.txt"));
    Disk d;
    auto all = d.recognizer.findFlatMotionBundleInfos(p("f"));
    QCOMPARE(all.size(), 1);
    QCOMPARE(all[0].coverName, QString("IMG_1_A.HEIC"));
    QCOMPARE(all[0].motionName, QString("IMG_1_A.MOV"));
    QCOMPARE(all[0].displayName, QString("Beach"));
    QCOMPARE(all[0].metadataName, QString("metadata_A.json"));

    writeTestFile(p("f/manifest_B.json"), R"({"cover": "IMG_1_A.HEIC", "motion": "IMG_1_A.MOV"})");
    Disk d2;
    QCOMPARE(d2.recognizer.findFlatMotionBundleInfos(p("f")).size(), 1);
  }

  // A manifest that is not JSON spoils its folder; sorted by name.
  void brokenManifestSpoilsTheFolder() {
    flatBundle("f", "_A", "Zebra");
    flatBundle("f", "_B", "apple");
    flatBundle("f", "_C", "Mango");
    Disk d;
    const auto all = d.recognizer.findFlatMotionBundleInfos(p("f"));
    QCOMPARE(all.size(), 3);
    QCOMPARE(all[0].displayName, QString("apple"));
    QCOMPARE(all[2].displayName, QString("Zebra"));
    writeTestFile(p("f/manifest_D.json"), "[broken");
    Disk d2;
    QVERIFY(d2.recognizer.findFlatMotionBundleInfos(p("f")).isEmpty());
  }

  // A metadata file that names another image format matches only
  // loosely: it is taken only when none matches strictly.
  void looseMetadata() {
    writeTestFile(p("f/manifest_A.json"), R"({"cover": "IMG_1.HEIC", "motion": "IMG_1.MOV"})");
    writeTestFile(p("f/IMG_1_A.HEIC"));
    writeTestFile(p("f/IMG_1_A.MOV"));
    writeTestFile(p("f/metadata_1.json"),
          R"({"original_primary_name": "IMG_1.JPG", "original_motion_name": "IMG_1.MOV", "display_name": "Loose"})");
    Disk d;
    QCOMPARE(d.recognizer.findFlatMotionBundleInfo(p("f"))->displayName, QString("Loose"));
    writeTestFile(p("f/metadata_2.json"), R"({"cover_image": {"filename": "img_1_a.heic"}, "motion_video": {"filename": "IMG_1.MOV"}, "asset_id": "Strict.X"})");
    Disk d2;
    QCOMPARE(d2.recognizer.findFlatMotionBundleInfo(p("f"))->displayName, QString("Strict"));
  }

  // Upload prefixes and the bundle's suffix on the sibling files.
  void prefixedSiblings() {
    writeTestFile(p("f/__drovel__t1__manifest_7F.json"), R"({"cover": "IMG_0042.HEIC", "motion": "IMG_0042.MOV"})");
    writeTestFile(p("f/__drovel__t2__metadata_7F.json"), R"({"original_primary_name": "IMG_0042.HEIC", "original_motion_name": "img_0042_7f.mov"})");
    writeTestFile(p("f/img_0042_7f.heic"));
    writeTestFile(p("f/__drovel__t3__IMG_0042_7F.MOV"));
    Disk d;
    const auto info = d.recognizer.findFlatMotionBundleInfo(p("f"));
    QVERIFY(info);
    QCOMPARE(info->coverPath, p("f/img_0042_7f.heic"));
    QCOMPARE(info->motionPath, p("f/__drovel__t3__IMG_0042_7F.MOV"));
    QCOMPARE(info->displayName, QString("IMG_0042"));
  }

  // Entries whose names a receiver renamed match a flat bundle strictly.
  void entryMatching_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<bool>("strict");
    QTest::addColumn<bool>("loose");
    QTest::newRow("renamed pair") << QStringList{"IMG_1 (2).HEIC", "IMG_1 (2).MOV"} << true << true;
    QTest::newRow("beyond 32") << QStringList{"IMG_1 (33).HEIC"} << false << false;
    QTest::newRow("one foreign name") << QStringList{"IMG_1.HEIC", "IMG_1.MOV", "notes.txt"} << false << true;
    QTest::newRow("the bundle's files") << QStringList{" manifest_X.json ", "metadata_X.json", "IMG_1.HEIC", "IMG_1.MOV"}
                                        << true << true;
  }

  void entryMatching() {
    QFETCH(QStringList, names);
    QFETCH(bool, strict);
    QFETCH(bool, loose);
    // Suffixed, so the folder is no bundle folder of its own.
    writeTestFile(p("f/manifest_X.json"), R"({"cover": "IMG_1.HEIC", "motion": "IMG_1.MOV"})");
    writeTestFile(p("f/metadata_X.json"), R"({"original_primary_name": "IMG_1.HEIC", "original_motion_name": "IMG_1.MOV"})");
    writeTestFile(p("f/IMG_1.HEIC"));
    writeTestFile(p("f/IMG_1.MOV"));
    Disk d;
    const auto e = entryNamed(names, std::nullopt, p("f"));
    const ResolvedHistoryPaths resolved = d.paths.resolve(e, QString());
    const auto info = d.recognizer.findFlatMotionBundleInfo(p("f"));
    QVERIFY(info);
    QCOMPARE(d.recognizer.matchesFlatMotionBundleResult(e, resolved, *info, true), strict);
    QCOMPARE(d.recognizer.matchesFlatMotionBundleResult(e, resolved, *info, false), loose);
    QCOMPARE(d.recognizer.isStandaloneLivePhotoResult(e, resolved), strict || looksLikeLivePhotoNames(names));
  }

  void pairs_data() {
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("live");
    QTest::newRow("stems in another case") << QStringList{"a.JPG", "A.mov"} << true;
    QTest::newRow("png is no live photo") << QStringList{"a.png", "a.mov"} << false;
    QTest::newRow("heif") << QStringList{"x.heif", "x.MOV", "y.txt"} << true;
    QTest::newRow("different stems") << QStringList{"a.jpg", "b.mov"} << false;
  }

  void pairs() {
    QFETCH(QStringList, files);
    QFETCH(bool, live);
    for (const QString& f : files) writeTestFile(p("d/" + f));
    Disk d;
    QCOMPARE(d.recognizer.isLivePhotoDirectory(p("d")), live);
  }

  // The mend: a pair that arrives after the folder was examined is
  // recognised, and a bundle whose files were deleted is one no longer.
  void findingsFollowTheirFolders() {
    writeTestFile(p("d/a.txt"));
    DiskFileProbe disk;
    HistoryProbeCache cache(disk);
    HistoryPathResolver paths(cache);
    MotionRecognizer r(paths);
    QVERIFY(!r.isLivePhotoDirectory(p("d")));
    QTest::qWait(20);  // a new modification time on coarse file systems
    writeTestFile(p("d/IMG_5.HEIC"));
    writeTestFile(p("d/IMG_5.MOV"));
    cache.beginPass();
    QVERIFY(r.isLivePhotoDirectory(p("d")));

    writeTestFile(p("b/asset.json"), kAsset);
    writeTestFile(p("b/IMG_1.HEIC"));
    writeTestFile(p("b/IMG_1.MOV"));
    QVERIFY(r.readMotionBundleInfo(p("b")));
    QTest::qWait(20);
    QVERIFY(QFile::remove(p("b/IMG_1.HEIC")));
    cache.beginPass();
    QVERIFY(!r.readMotionBundleInfo(p("b")));
    QVERIFY(!r.isMotionBundleDirectory(p("b")));
  }

  // An unchanged folder is answered from the caches.
  void cachedFindingsDoNotListAgain() {
    flatBundle("f", "_A", "Beach");
    DiskFileProbe disk;
    CountingFileProbe counting(disk);
    HistoryPathResolver paths(counting);
    MotionRecognizer r(paths);
    QVERIFY(r.isLivePhotoDirectory(p("f")));
    QCOMPARE(r.directoryEntryNames(p("f")).size(), 4);
    const int lists = counting.lists();
    for (int i = 0; i < 3; ++i) {
      QVERIFY(r.isLivePhotoDirectory(p("f")));
      QCOMPARE(r.directoryEntryNames(p("f")).size(), 4);
    }
    QCOMPARE(counting.lists(), lists);
  }

  // With 256 entries, a lookup that misses first drops the 64 oldest.
  void cacheEviction() {
    MemoryFileProbe mem;
    HistoryPathResolver paths(mem, PathStyle::Windows);
    MotionRecognizer r(paths);
    for (int i = 0; i < 257; ++i) mem.addFolder(QStringLiteral("C:\\f%1").arg(i));
    for (int i = 0; i < 256; ++i) r.directoryEntryNames(QStringLiteral("C:\\f%1").arg(i));
    QCOMPARE(r.cachedFolderFiles(), 0);
    for (int i = 0; i < 256; ++i) r.findFlatMotionBundleInfos(QStringLiteral("C:\\f%1").arg(i));
    QCOMPARE(r.cachedFolderFiles(), 256);
    r.findFlatMotionBundleInfos(QStringLiteral("C:\\f256"));
    QCOMPARE(r.cachedFolderFiles(), 193);
  }

  void windowsFolders() {
    MemoryFileProbe mem;
    HistoryPathResolver paths(mem, PathStyle::Windows);
    MotionRecognizer r(paths);
    mem.addFile("C:\\in\\x.jpg");
    QCOMPARE(r.directoryForPath("C:\\gone\\x.jpg"), QString("C:\\gone"));
    QCOMPARE(r.directoryForPath("x.jpg"), std::nullopt);
    QCOMPARE(r.directoryForPath("C:\\in\\x.jpg"), QString("C:\\in"));
    QCOMPARE(r.directoryForPath("C:\\in"), QString("C:\\in"));
    QCOMPARE(motion_names::basename("C:\\in\\a/b.jpg", PathStyle::Windows), QString("b.jpg"));
    QCOMPARE(motion_names::basename("C:/in/manifest.json", PathStyle::Windows), QString("manifest.json"));
    QCOMPARE(r.directoryForPath("C:/gone/x.jpg"), QString("C:/gone"));
  }
};

DROVEL_TEST_GUILESS_MAIN(MotionRecognizerTest)
#include "motion_recognizer_test.moc"
