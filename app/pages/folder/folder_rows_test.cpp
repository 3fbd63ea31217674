// The folder page's row rules as tables: scoping a listing to a
// transfer's names, folding loose live-photo files, missing rows, order,
// subtitles, taps, trailing controls, thumbnails and the location strip.
#include <QtTest>

#include "pages/folder/folder_rows.h"
#include "testsupport/test_main.h"
#include "utils/byte_format.h"

using namespace drovel::app;
using namespace drovel::app::folder_rows;
using paths::PathStyle;

// Lets QTest columns and QFETCH carry a FolderEntry in a QVariant. The macro has to stand outside
// any namespace.
Q_DECLARE_METATYPE(drovel::app::FolderEntry)

namespace {

const QString kDir = QStringLiteral("/d");

// A row found on disk in /d.
FolderEntry row(const QString& name, PathType type = PathType::File, qint64 modifiedMs = 0, bool live = false) {
  // Goes through builtEntry, so the aliases under test are the real ones. The Posix style is fixed
  // so that results do not depend on the platform running the test.
  PathFacts f;
  f.path = kDir + u'/' + name;
  f.type = type;
  // The size is always 100; the "unknown kind" subtitle row relies on it for its "100 B".
  f.stat = FileStat{100, modifiedMs};
  f.isLivePhotoFolder = live;
  return builtEntry(f, PathStyle::Posix);
}

// The suffix tells bundles of one folder apart: "_A" gives manifest_A.json and IMG_1_A.HEIC. The
// upper-case letters make the tests depend on names being lowered before they are compared.
MotionBundleInfo flatBundle(const QString& suffix, const QString& display) {
  MotionBundleInfo b;
  b.directory = kDir;
  b.manifestName = "manifest" + suffix + ".json";
  b.metadataName = "metadata" + suffix + ".json";
  b.coverName = "IMG_1" + suffix + ".HEIC";
  b.motionName = "IMG_1" + suffix + ".MOV";
  b.displayName = display;
  b.coverPath = kDir + u'/' + b.coverName;
  b.motionPath = kDir + u'/' + *b.motionName;
  return b;
}

// Cuts "/d/" from the front, so rows must lie below kDir. A folded bundle's path is kDir itself
// and would give an empty string, which is why folding() compares display names.
QStringList pathsOf(const QList<FolderEntry>& rows) {
  QStringList out;
  for (const FolderEntry& r : rows) out << r.path.mid(kDir.size() + 1);
  return out;
}

QStringList namesOf(const QList<FolderEntry>& rows) {
  QStringList out;
  for (const FolderEntry& r : rows) out << r.displayName;
  return out;
}

// Fixed words in place of FolderTexts::current(), so the expected subtitles do not depend on a
// translation.
FolderTexts texts() {
  FolderTexts t;
  t.missing = "MISSING";
  t.empty = "EMPTY";
  t.folder = "Folder";
  t.openFolder = "Open Folder";
  return t;
}

}  // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills a table, and the slot of
// the same name without that ending runs once per row of it.
class FolderRowsTest : public QObject {
  Q_OBJECT

 private slots:
  // Rows of a bundle folder carry its names as aliases, so a transfer
  // that names any of its files finds it; a cover or motion file that is
  // gone is not offered.
  void builtRows() {
    PathFacts f;
    // The trailing separator is deliberate: the name must still come out as "IMG_9.live".
    f.path = "/d/IMG_9.live/";
    f.type = PathType::Folder;
    // The folder stem, the display name and the file stem all differ, so each alias can be traced
    // back to its source.
    f.bundle = flatBundle("", "Beach");
    f.coverExists = true;
    f.motionExists = false;
    f.isLivePhotoFolder = true;
    const FolderEntry r = builtEntry(f, PathStyle::Posix);
    QCOMPARE(r.name, QString("IMG_9.live"));
    QCOMPARE(r.displayName, QString("Beach"));
    QCOMPARE(r.previewPath, std::optional<QString>("/d/IMG_1.HEIC"));
    // The bundle does carry a motion path; it is left out because motionExists is false.
    QCOMPARE(r.motionPath, std::nullopt);
    // The order is part of the check: the folder's own name first, then display, manifest,
    // metadata, cover and motion name.
    QCOMPARE(r.exactAliases,
             (QStringList{"img_9.live", "beach", "manifest.json", "metadata.json", "img_1.heic", "img_1.mov"}));
    // The cover and the motion file share the stem "img_1", which is listed once. The manifest and
    // metadata files add no stems.
    QCOMPARE(r.stemAliases, (QStringList{"img_9", "beach", "img_1"}));
    QVERIFY(r.exists && r.isLivePhoto);

    // Windows paths name their last component after either separator.
    QCOMPARE(basename("C:\\dl\\a\\b.txt", PathStyle::Windows), QString("b.txt"));
    QCOMPARE(basename("C:/dl/sub/", PathStyle::Windows), QString("sub"));
  }

  void missingRows_data() {
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("added");  // display names of the missing rows
    QTest::newRow("none given") << QStringList{"a.txt"} << QStringList{} << QStringList{};
    QTest::newRow("all there") << QStringList{"a.txt"} << QStringList{"a.txt"} << QStringList{};
    QTest::newRow("one gone") << QStringList{"a.txt"} << QStringList{"a.txt", "b.txt"} << QStringList{"b.txt"};
    // Trimming and lowering make all three the same name; the first spelling is the one shown.
    QTest::newRow("named twice") << QStringList{} << QStringList{"b.txt", " b.txt ", "B.TXT"}
                                 << QStringList{"b.txt"};
    QTest::newRow("blank skipped") << QStringList{} << QStringList{"  ", ""} << QStringList{};
    // The whole names differ, but both have the stem "img_1", so nothing is added.
    QTest::newRow("found by stem") << QStringList{"IMG_1.jpg"} << QStringList{"IMG_1.HEIC"} << QStringList{};
    // The ".live" ending is recognized in upper case too, and the display name drops it.
    QTest::newRow("live bundle by name") << QStringList{} << QStringList{"IMG_2.LIVE"} << QStringList{"IMG_2"};
  }

  void missingRows() {
    QFETCH(QStringList, present);
    QFETCH(QStringList, names);
    QFETCH(QStringList, added);
    QList<FolderEntry> rows;
    for (const QString& n : present) rows << row(n);
    const QList<FolderEntry> out = appendMissing(rows, names, kDir, PathStyle::Posix);
    // appendMissing keeps the given rows in front, so everything past rows.size() was added by it.
    QCOMPARE(namesOf(out.mid(rows.size())), added);
    for (const FolderEntry& m : out.mid(rows.size())) {
      QVERIFY(!m.exists && !m.stat && !m.previewPath);
      // The path is built from the trimmed name, so " b.txt " must not leave spaces in it.
      QCOMPARE(m.path, kDir + u'/' + m.name);
      QCOMPARE(m.isLivePhoto, m.name.toLower().endsWith(".live"));
      QCOMPARE(m.type, m.isLivePhoto ? PathType::Folder : PathType::File);
    }
  }

  // Loose bundle files become one live-photo row per bundle, with the
  // cover's size and time; other rows stay.
  void folding() {
    // The cover alone has the time 7, so a matching stat below proves it was read from the cover
    // and not from another file of the bundle.
    const QList<FolderEntry> rows{row("manifest_A.json"), row("metadata_A.json"), row("IMG_1_A.HEIC", PathType::File, 7),
                                  row("IMG_1_A.MOV"), row("note.txt")};
    QCOMPARE(foldFlatBundles(rows, {}), rows);
    const QList<FolderEntry> out = foldFlatBundles(rows, {flatBundle("_A", "IMG_1")});
    // The loose files are gone, and the bundle row follows the rows that stayed, although its
    // files came before note.txt.
    QCOMPARE(namesOf(out), (QStringList{"note.txt", "IMG_1"}));
    // Index 1 is valid here, because a failed QCOMPARE above would already have left the function.
    const FolderEntry& live = out[1];
    QVERIFY(live.isLivePhoto && live.exists);
    QCOMPARE(live.path, kDir);
    QCOMPARE(live.stat, (std::optional<FileStat>(FileStat{100, 7})));
    QCOMPARE(live.previewPath, std::optional<QString>("/d/IMG_1_A.HEIC"));
    QCOMPARE(live.motionPath, std::optional<QString>("/d/IMG_1_A.MOV"));
    // These aliases let a transfer that names the manifest or the cover's stem still find the
    // folded row.
    QVERIFY(live.exactAliases.contains("manifest_a.json") && live.stemAliases.contains("img_1_a"));
  }

  void groupKeys_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("key");
    QTest::newRow("mov") << "A.MOV" << "motion";
    QTest::newRow("heic") << "a.Heic" << "image";
    QTest::newRow("jpeg") << "a.jpeg" << "image";
    // PNG is not in the image group, so a png is kept beside a jpg or heic of the same stem.
    QTest::newRow("png is its own") << "a.PNG" << "png";
    // The only dot is at index 0, so the whole name is the key, lowered.
    QTest::newRow("dot first") << ".Hidden" << ".hidden";
    QTest::newRow("no dot") << "README" << "readme";
  }

  void groupKeys() {
    QFETCH(QString, name);
    QFETCH(QString, key);
    QCOMPARE(scopedGroupKey(name), key);
  }

  void scoping_data() {
    QTest::addColumn<QList<FolderEntry>>("rows");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("kept");  // paths under /d, in order
    const QList<FolderEntry> mixed{row("a.txt"), row("b.txt"), row("Album", PathType::Folder), row("other.txt")};
    // " A.TXT " matches after trimming and lowering. "album.x" has a dot, so it is compared with
    // whole names and does not bring in Album.
    QTest::newRow("exact names") << mixed << QStringList{" A.TXT ", "album.x"} << QStringList{"a.txt"};
    QTest::newRow("a folder by its stem") << mixed << QStringList{"Album"} << QStringList{"Album"};
    // An empty name list keeps no rows at all; it does not mean "no filter".
    QTest::newRow("nothing named") << mixed << QStringList{} << QStringList{};
    // Same stem and kind: the newer one; equal times: the later one.
    const QList<FolderEntry> versions{row("IMG_1.jpg", PathType::File, 5), row("IMG_1.heic", PathType::File, 9),
                                      row("IMG_1.MOV", PathType::File, 3), row("img_1.mov", PathType::File, 3),
                                      row("IMG_1.png", PathType::File, 1)};
    // For "image" the heic with time 9 replaces the jpg with time 5. For "motion" both times are
    // 3, so the later img_1.mov wins. The result follows the order in which the kinds first
    // appeared: image, motion, png.
    QTest::newRow("newer wins per kind")
        << versions << QStringList{"IMG_1"} << QStringList{"IMG_1.heic", "img_1.mov", "IMG_1.png"};
    // A live photo stands for its whole group.
    QList<FolderEntry> withLive = versions;
    // Neither first in the list nor newest, with time 0, so it can win only by being a live photo.
    withLive.insert(1, row("IMG_1.live", PathType::Folder, 0, true));
    QTest::newRow("live photo stands for the group") << withLive << QStringList{"img_1"}
                                                     << QStringList{"IMG_1.live"};
    // A stem already matched by an exact name gathers nothing more.
    QTest::newRow("exact match covers the stem")
        << versions << QStringList{"IMG_1.jpg", "IMG_1"} << QStringList{"IMG_1.jpg"};
  }

  void scoping() {
    QFETCH(QList<FolderEntry>, rows);
    QFETCH(QStringList, names);
    QFETCH(QStringList, kept);
    // Paths are compared, not display names, and the order counts as well.
    QCOMPARE(pathsOf(filterScoped(rows, names)), kept);
  }

  // Folders first, then by lower-case display name in code units; the
  // order of a gone sent folder ignores kinds.
  void sorting() {
    // The names are given out of order and mix cases, folders and characters on both sides of the
    // letters a to z.
    const QList<FolderEntry> rows{row("b.txt"), row("Zed", PathType::Folder), row("A.txt"), row("a", PathType::Folder),
                                  row("_x.txt"), row("Ä.txt")};
    // An underscore (0x5F) sorts before "a" (0x61), and "ä" (0xE4) after "z" (0x7A). No language
    // rules apply.
    QCOMPARE(namesOf(sorted(rows, true)), (QStringList{"a", "Zed", "_x.txt", "A.txt", "b.txt", "Ä.txt"}));
    // "a" comes before "a.txt" because it is a prefix of it, and Zed now falls between files.
    QCOMPARE(namesOf(sorted(rows, false)), (QStringList{"_x.txt", "a", "A.txt", "b.txt", "Zed", "Ä.txt"}));
  }

  void subtitles_data() {
    QTest::addColumn<FolderEntry>("entry");
    QTest::addColumn<bool>("isSend");
    QTest::addColumn<QString>("subtitle");
    FolderEntry pdf = row("doc.pdf");
    // The expected text calls formatBytes itself, so the table checks how the parts are joined and
    // not how a size is written.
    pdf.stat = FileStat{2048, 0};
    FolderEntry noStat = row("song.mp3");
    // Without a stat the separator must go away together with the size.
    noStat.stat.reset();
    QTest::newRow("size and kind") << pdf << false << formatBytes(2048) + " · Document";
    QTest::newRow("kind alone") << noStat << false << "Audio";
    QTest::newRow("unknown kind") << row("data.bin") << false << "100 B · File";
    QTest::newRow("folder") << row("Album", PathType::Folder) << false << "Folder";
    QTest::newRow("live photo") << row("X.live", PathType::Folder, 0, true) << false << "Live Photo";
    QTest::newRow("gone") << missingEntry("/d/a.jpg", PathStyle::Posix) << false << "MISSING";
    // For a sent item the missing line is not used. The kind still comes from the name, and there
    // is no size because there is no stat.
    QTest::newRow("gone, sent") << missingEntry("/d/a.jpg", PathStyle::Posix) << true << "Image";
    QTest::newRow("gone live, sent") << missingEntry("/d/a.live", PathStyle::Posix) << true << "Live Photo";
  }

  void subtitles() {
    QFETCH(FolderEntry, entry);
    QFETCH(bool, isSend);
    QFETCH(QString, subtitle);
    QCOMPARE(folderEntrySubtitle(entry, isSend, texts()), subtitle);
  }

  // What a tap does and what stands at the row's end.
  void controls_data() {
    QTest::addColumn<FolderEntry>("entry");
    QTest::addColumn<bool>("isSend");
    // Both enums travel as int, so they need no metatype declaration of their own.
    QTest::addColumn<int>("tap");
    QTest::addColumn<int>("trailing");
    QTest::addColumn<QString>("glyph");
    QTest::addColumn<QString>("thumbnail");
    using T = FolderTap;
    using E = FolderTrailing;
    FolderEntry live = row("X.live", PathType::Folder, 0, true);
    // Set by hand, because row() passes no bundle and would leave the thumbnail empty for a
    // folder.
    live.previewPath = "/d/X.live/X.HEIC";
    QTest::newRow("folder") << row("Album", PathType::Folder) << false << int(T::EnterFolder) << int(E::RevealButton)
                            << "folder" << "";
    QTest::newRow("live photo") << live << false << int(T::LivePhotoPreview) << int(E::Chevron) << "folder"
                                << "/d/X.live/X.HEIC";
    // The upper-case extension shows that image detection ignores case.
    QTest::newRow("image") << row("a.JPG") << false << int(T::MediaPreview) << int(E::Chevron) << "image"
                           << "/d/a.JPG";
    // A video opens in the media preview like an image, but its own path cannot serve as a
    // thumbnail.
    QTest::newRow("video") << row("a.mp4") << false << int(T::MediaPreview) << int(E::Chevron) << "movie" << "";
    QTest::newRow("archive") << row("a.tar.gz") << false << int(T::ArchiveActions) << int(E::Chevron) << "archive"
                             << "";
    QTest::newRow("other file") << row("a.txt") << false << int(T::OpenWithSystem) << int(E::RevealButton) << "notes"
                                << "";
    // The glyph still follows from the name, but no thumbnail is offered for an image that is not
    // there.
    QTest::newRow("gone") << missingEntry("/d/a.jpg", PathStyle::Posix) << false << int(T::None) << int(E::Blocked)
                          << "image" << "";
    // The file exists, yet being sent alone removes both the tap and the trailing control.
    QTest::newRow("sent: nothing") << row("a.txt") << true << int(T::None) << int(E::None) << "notes" << "";
  }

  void controls() {
    QFETCH(FolderEntry, entry);
    QFETCH(bool, isSend);
    QFETCH(int, tap);
    QFETCH(int, trailing);
    QFETCH(QString, glyph);
    QFETCH(QString, thumbnail);
    QCOMPARE(int(folderTap(entry, isSend)), tap);
    QCOMPARE(int(folderTrailing(entry, isSend)), trailing);
    QCOMPARE(folderEntryGlyph(entry), glyph);
    QCOMPARE(folderThumbnailPath(entry), thumbnail);
    // The view must agree with the single rules checked above, since it is built from them.
    const FolderRowView v = folderRowView(entry, isSend, texts());
    QCOMPARE(v.tappable, tap != int(FolderTap::None));
    QCOMPARE(v.dimmed, !entry.exists && !isSend);
  }

  // The strip shows the real folder, wherever it is.
  void location_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("shown");
    QTest::newRow("windows") << "C:\\Users\\me\\Downloads\\Drovel" << "C:/Users/me/Downloads/Drovel";
    // A path below Documents is shown in full, with no shortening.
    QTest::newRow("under Documents") << "C:\\Users\\me\\Documents\\Drovel\\x" << "C:/Users/me/Documents/Drovel/x";
    // With no backslash in it, the path must come back unchanged.
    QTest::newRow("posix") << "/home/me/Documents/in" << "/home/me/Documents/in";
  }

  void location() {
    QFETCH(QString, path);
    QFETCH(QString, shown);
    QCOMPARE(displayLocation(path), shown);
  }
};

// The Q_OBJECT class is defined in this .cpp, so its moc output has to be included after it, as
// the next line does.
DROVEL_TEST_GUILESS_MAIN(FolderRowsTest)
#include "folder_rows_test.moc"
