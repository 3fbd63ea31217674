// Live-photo pairing of a send, name heuristics and the folding of bundle
// progress rows.
#include <QtTest>
#include <qcoro/qcorotask.h>

#include "testsupport/test_main.h"
#include "bridge/send_payload.h"
#include "motion/live_photo.h"
#include "testsupport/await.h"

using namespace drovel::app;
using drovel::app::testing::await;

namespace {

// The tests expect fromPath() to take the bare name as displayName, here the part after "/in/".
SendItem item(const QString& name, std::optional<QString> assetId = std::nullopt) {
  SendItem s = SendItem::fromPath("/in/" + name);
  s.assetId = std::move(assetId);
  return s;
}

// Writes a pair as "a=a.jpg+a.mov" and joins pairs with commas in the order found; no pairs give
// an empty string.
QString describe(const QList<LivePairCandidate>& cs) {
  QStringList out;
  for (const auto& c : cs) out << c.stem + "=" + c.image.displayName + "+" + c.video.displayName;
  return out.join(u',');
}

// The rows share one session, and receivedAt differs only by the given second, so a test can tell
// which row of a bundle is the latest.
TransferProgress row(const QString& type, const QString& path, qint64 sent, qint64 total,
                     std::optional<QString> message = std::nullopt, int second = 0) {
  TransferProgress p;
  p.sessionId = "s";
  p.eventType = EventType::fromText(type);
  p.filePath = path;
  p.sentBytes = sent;
  p.totalBytes = total;
  p.message = std::move(message);
  p.receivedAt = QDateTime(QDate(2024, 1, 1), QTime(0, 0, second), Qt::UTC);
  return p;
}

}  // namespace

// A slot ending in _data fills the table for the slot of the same name, which then runs once per
// row; the others run once.
class LivePhotoTest : public QObject {
  Q_OBJECT
 private slots:
  void candidates_data() {
    QTest::addColumn<QList<SendItem>>("items");
    QTest::addColumn<QString>("expected");
    // The stem is lower-cased because it serves as the key of the pair, while the display names
    // keep their letter case.
    QTest::newRow("upper case pair") << QList<SendItem>{item("IMG_1.HEIC"), item("IMG_1.MOV")} << "img_1=IMG_1.HEIC+IMG_1.MOV";
    // Two images compete for one video, so the pair would be a guess and none is offered.
    QTest::newRow("two images, one video") << QList<SendItem>{item("a.jpg"), item("a.png"), item("a.mp4")} << "";
    // The ids are equal once trimmed, so the two items already belong together and are not offered
    // again.
    QTest::newRow("already paired by asset id")
        << QList<SendItem>{item("a.jpg", QString(" id1 ")), item("a.mov", QString("id1"))} << "";
    // Ids that differ do not tie the items to each other, so the names still decide.
    QTest::newRow("unrelated asset ids pair by name")
        << QList<SendItem>{item("a.jpg", QString("x")), item("a.mov", QString("y"))} << "a=a.jpg+a.mov";
    // With the dot in first place nothing is left for a stem, and empty stems must not pair.
    QTest::newRow("dot only at start") << QList<SendItem>{item(".jpg"), item(".mov")} << "";
    // A video may stand before its image. Pairs follow the order of the images and are not sorted,
    // so b comes before a.
    QTest::newRow("order of images")
        << QList<SendItem>{item("b.mov"), item("b.jpeg"), item("a.qt"), item("a.heif"), item("c.txt")}
        << "b=b.jpeg+b.mov,a=a.heif+a.qt";
    QTest::newRow("video without image") << QList<SendItem>{item("a.m4v")} << "";
  }

  void candidates() {
    QFETCH(QList<SendItem>, items);
    QFETCH(QString, expected);
    QCOMPARE(describe(MotionAssetBundleBuilder::detectLivePairCandidates(items)), expected);
  }

  // Merging rewrites only the pairs whose stem was chosen, and leaves the number and order of the
  // items as they were.
  void merges() {
    const QList<SendItem> items{item("x.txt"), item("IMG.JPG"), item("IMG.MOV"), item("b.jpg"), item("b.mov")};
    const auto candidates = MotionAssetBundleBuilder::detectLivePairCandidates(items);
    QCOMPARE(candidates.size(), 2);
    // Neither an empty choice nor an unknown stem may change an item.
    QCOMPARE(MotionAssetBundleBuilder::applyLivePairMerges(items, candidates, {}), items);
    QCOMPARE(MotionAssetBundleBuilder::applyLivePairMerges(items, candidates, {"nothing"}), items);

    // Chosen by the lower-case stem "img", although the files are IMG.JPG and IMG.MOV.
    const auto merged = MotionAssetBundleBuilder::applyLivePairMerges(items, candidates, {"img"});
    QCOMPARE(merged.size(), items.size());
    QCOMPARE(merged[0], items[0]);
    // This item is half of the other candidate, which was found but not chosen, so it stays as it
    // was.
    QCOMPARE(merged[3], items[3]);
    const SendItem& image = merged[1];
    const SendItem& video = merged[2];
    QCOMPARE(image.path, items[1].path);
    QCOMPARE(image.intent, QStringLiteral("media_asset"));
    // Both halves get the same id, built from the stem; that is what ties them together after the
    // merge.
    QCOMPARE(image.assetId, std::optional<QString>("live_pair:img"));
    QCOMPARE(image.source, QStringLiteral("file"));
    QVERIFY(image.isOriginal && !image.isSubtype && image.mediaExpanded);
    QCOMPARE(video.source, QStringLiteral("live_photo"));
    QCOMPARE(video.assetId, std::optional<QString>("live_pair:img"));
    // The video differs from its image in being the subtype, which marks it as the second half of
    // the asset.
    QVERIFY(video.isOriginal && video.isSubtype && video.mediaExpanded);
  }

  void prepareLeavesItems() {
    const QList<SendItem> items{item("a.jpg")};
    const PreparedSendPayload p = await(MotionAssetBundleBuilder::prepare(items));
    QCOMPARE(p.items, items);
    // The cleanup must be set even when the items were left alone, because it is called and
    // awaited without a condition.
    QVERIFY(p.cleanup);
    await(p.cleanup());
  }

  void names_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<bool>("live");
    // One name ending in .live is enough, in any letter case and with blanks after it.
    QTest::newRow(".LIVE with blanks") << QStringList{"Trip.LIVE  "} << true;
    QTest::newRow("image and .MOV") << QStringList{"IMG_1.HEIC", "IMG_1.MOV"} << true;
    QTest::newRow("jpeg and mov") << QStringList{"a.mov", "a.jpeg"} << true;
    // Stems are compared with their letter case here, unlike the stems of the send candidates
    // above.
    QTest::newRow("stems differ in case") << QStringList{"img_1.heic", "IMG_1.MOV"} << false;
    QTest::newRow("three names") << QStringList{"a.jpg", "a.mov", "a.txt"} << false;
    // An .mp4 beside an image is not taken as a live photo by its name.
    QTest::newRow("mp4 video") << QStringList{"a.jpg", "a.mp4"} << false;
    QTest::newRow("two videos") << QStringList{"a.mov", "a.mov"} << false;
    QTest::newRow("empty") << QStringList{} << false;
  }

  void names() {
    QFETCH(QStringList, names);
    QFETCH(bool, live);
    QCOMPARE(looksLikeLivePhotoNames(names), live);
  }

  void bundleRoots_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("root");  // "<none>" for none
    QTest::newRow("middle folder") << "Pics/Trip.LIVE/IMG.HEIC" << "Pics/Trip.LIVE";
    // The path is cut after the first .live folder, so a nested one stays inside the outer bundle.
    QTest::newRow("first of two") << "a.live/b.live/c" << "a.live";
    QTest::newRow("no bundle") << "Pics/IMG.HEIC" << "<none>";
    QTest::newRow("empty") << "" << "<none>";
#ifdef Q_OS_WIN
    QTest::newRow("backslashes") << "C:\\Pics\\Trip.live\\IMG.HEIC" << "C:/Pics/Trip.live";
#else
    // Outside Windows the whole text is a single name ending in .HEIC, so it has no .live folder.
    QTest::newRow("backslash is a name character") << "Pics\\Trip.live\\IMG.HEIC" << "<none>";
#endif
  }

  void bundleRoots() {
    QFETCH(QString, path);
    QFETCH(QString, root);
    // The placeholder makes a missing root visible in the table and keeps it apart from an empty
    // one.
    QCOMPARE(livePhotoBundleRoot(path).value_or("<none>"), root);
    QVERIFY(!livePhotoBundleRoot(std::nullopt));
  }

  // Rows under the same .live folder fold into one, named after the folder. Each of the three
  // bundles mixes its rows differently: all completed, one failed, one only started.
  void aggregate() {
    QVERIFY(aggregateLivePhotoBundles({}).isEmpty());
    const QList<TransferProgress> rows{
        row("file_completed", "A.live/a.heic", 10, 10, std::nullopt, 1),
        row("file_progress", "plain.txt", 1, 2),
        row("file_completed", "A.live/a.mov", 20, 20, std::nullopt, 5),
        row("file_failed", "B.live/b.heic", 1, 10, QString("disk full"), 2),
        row("file_completed", "B.live/b.mov", 5, 5, QString("fine")),
        row("file_completed", "C.live/c.heic", 3, 3),
        row("file_started", "C.live/c.mov", 0, 4),
    };
    const auto out = aggregateLivePhotoBundles(rows);
    QCOMPARE(out.size(), 4);
    // Second in the input but first in the result: rows outside a bundle come before the folded
    // ones.
    QCOMPARE(out[0].filePath, std::optional<QString>("plain.txt"));
    QCOMPARE(out[1].filePath, std::optional<QString>("A.live"));
    QCOMPARE(out[1].eventType, EventType::FileCompleted);
    // The sizes are summed over the bundle: 10 + 20 = 30.
    QCOMPARE(out[1].sentBytes, qint64(30));
    QCOMPARE(out[1].totalBytes, qint64(30));
    // The folded row takes the latest time of its rows, 5 and not 1.
    QCOMPARE(out[1].receivedAt.time().second(), 5);
    // One failed row outweighs a completed one, and the message comes from the failed row, not the
    // "fine" of the other.
    QCOMPARE(out[2].eventType, EventType::FileFailed);
    QCOMPARE(out[2].message, std::optional<QString>("disk full"));
    // Not every row completed, none in progress: still in progress.
    QCOMPARE(out[3].eventType, EventType::FileProgress);
  }
};

DROVEL_TEST_GUILESS_MAIN(LivePhotoTest)
#include "live_photo_test.moc"
