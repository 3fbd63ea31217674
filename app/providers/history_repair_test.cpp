// Repair of stored history entries and the retry items, against a real
// folder tree in a temporary folder.
#include <QtTest>
#include <qcoro/qcorotask.h>

#include "testsupport/test_main.h"
#include "providers/history_repair.h"
#include "providers/retry_items.h"
#include "testsupport/file_probes.h"
#include "testsupport/live_fixtures.h"

using namespace drovel::app;
using namespace drovel::app::fixtures;

namespace {

// Creates missing parent folders first, then a file of one byte, so a test can name a deep path in
// a single call. QVERIFY returns only from this helper, so a failed open is recorded while the
// calling test runs on.
void touch(const QString& path) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write("x");
}

}  // namespace

// The slots share one temporary tree, and nothing is cleaned up between them. Files made by one
// slot are still there for the later ones, so a new test needs folder or file names of its own,
// above all for names it expects to be missing.
class HistoryRepairTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir m_tmp;
  QString R;  // root of the fixture
  QString docs;
  QString dl;  // a download folder under "Documents"
  DiskFileProbe disk;

  // Builds a completed receive with exactly the paths under test. Nothing is created on disk, so a
  // path given here is missing unless the test also calls touch for it.
  RecentTransferResult received(const QStringList& roots, const std::optional<QString>& open,
                                const std::optional<QString>& reveal, const QStringList& names) {
    RecentTransferResult r = entry("s", "receive", "completed");
    r.rootPaths = roots;
    r.openPath = open;
    r.revealPath = reveal;
    r.topLevelNames = names;
    return r;
  }

 private slots:
  // Qt Test runs this once before the other slots, which rely on the paths set here. The download
  // folder sits directly below a "Documents" folder, so documentsRoot(dl) gives docs.
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    R = m_tmp.path();
    docs = R + "/home/u/Documents";
    dl = docs + "/Downloads";
    QDir().mkpath(dl);
  }

  void rootsThatExistStay() {
    touch(dl + "/keep/a.txt");
    touch(dl + "/keep/b.txt");
    // The roots are given in the order b, a and the reveal folder does not exist, so the entry
    // must change in two ways: the roots get sorted and the reveal path becomes the folder holding
    // them.
    const auto e = received({dl + "/keep/b.txt", dl + "/keep/a.txt"}, std::nullopt, dl + "/gone", {"a.txt", "b.txt"});
    const auto r = repairRecentTransferResult(e, dl, disk);
    QCOMPARE(r.rootPaths, (QStringList{dl + "/keep/a.txt", dl + "/keep/b.txt"}));  // sorted
    QCOMPARE(r.revealPath.value(), dl + "/keep");
    QVERIFY(!r.openPath);
    // Repairing again changes nothing: the same entry comes back.
    QCOMPARE(repairRecentTransferResult(r, dl, disk), r);
  }

  void fileFoundAgainByItsStem() {
    touch(dl + "/IMG_1.heic");
    touch(dl + "/IMG_10.jpg");
    // The stored IMG_1.jpg is gone. IMG_1.heic has the same stem with another extension, while
    // IMG_10.jpg has the same extension but only begins with that stem, so matching by prefix
    // would make this test ambiguous.
    const auto e = received({dl + "/IMG_1.jpg"}, dl + "/IMG_1.jpg", dl, {"IMG_1.jpg"});
    const auto r = repairRecentTransferResult(e, dl, disk);
    QCOMPARE(r.rootPaths, QStringList{dl + "/IMG_1.heic"});
    QCOMPARE(r.openPath.value(), dl + "/IMG_1.heic");
    QCOMPARE(r.revealPath.value(), dl);
  }

  void rerootedPaths_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("onDisk");   // relative to the fixture root, "" = nothing made
    QTest::addColumn<bool>("underDocuments");
    QTest::addColumn<QString>("expected");  // relative to the fixture root, or "=" for the stored path
    QTest::newRow("sandbox") << "sandbox:/Downloads/s1.jpg" << "/home/u/Documents/Downloads/s1.jpg" << true
                             << "/home/u/Documents/Downloads/s1.jpg";
    QTest::newRow("old Downloads folder") << "/var/mobile/X/Documents/Downloads/sub/d1.txt"
                                          << "/home/u/Documents/Downloads/sub/d1.txt" << true
                                          << "/home/u/Documents/Downloads/sub/d1.txt";
    QTest::newRow("old Documents folder") << "/var/mobile/Y/Documents/notes/n1.txt"
                                          << "/home/u/Documents/notes/n1.txt" << true
                                          << "/home/u/Documents/notes/n1.txt";
    QTest::newRow("old Library folder") << "/var/mobile/Y/Library/Caches/c1.bin" << "/home/u/Library/Caches/c1.bin"
                                        << true << "/home/u/Library/Caches/c1.bin";
    // The file exists below the download folder, yet the stored path is expected back: this row
    // uses R/plain, which has no "Documents" part and so gives no root to move the path to.
    QTest::newRow("Downloads without a Documents root") << "/old/Downloads/sub/d2.txt" << "/plain/sub/d2.txt"
                                                         << false << "=";
    QTest::newRow("candidate missing") << "/old/Downloads/none.txt" << "" << true << "=";
  }
  void rerootedPaths() {
    QFETCH(QString, stored);
    QFETCH(QString, onDisk);
    QFETCH(bool, underDocuments);
    QFETCH(QString, expected);
    if (!onDisk.isEmpty()) touch(R + onDisk);
    const QString folder = underDocuments ? dl : R + "/plain";
    // The stored path is padded with blanks, so every row also checks trimming: a row expecting
    // "=" compares with the path without its padding.
    const auto got = rehydrateSandboxPath(QStringLiteral("  ") + stored + QStringLiteral(" "), folder, disk);
    QCOMPARE(got.value(), expected == "=" ? stored : R + expected);
  }

  void blankAndExistingPathsUnchanged() {
    QVERIFY(!rehydrateSandboxPath(std::nullopt, dl, disk));
    // A path of blanks only comes back with its blanks, unlike a path with text, which is trimmed.
    QCOMPARE(rehydrateSandboxPath(QStringLiteral("  "), dl, disk).value(), QStringLiteral("  "));
    QCOMPARE(rehydrateSandboxPath(QStringLiteral("sandbox:/x"), R + "/plain", disk).value(),
             QStringLiteral("sandbox:/x"));
    QCOMPARE(documentsRoot(dl).value(), docs);
    QVERIFY(!documentsRoot("  "));
    QVERIFY(!documentsRoot(R + "/plain"));
  }

  void openPathFromCandidateRoots() {
    // Only the name is known; the file lies in the documents root's
    // Downloads folder, another download folder is configured.
    touch(docs + "/Downloads/only.pdf");
    // This folder lies under the same documents root but is not its Downloads folder, so the file
    // can't be found through the configured folder alone.
    const QString other = docs + "/Elsewhere";
    QDir().mkpath(other);
    const auto e = received({}, R + "/gone/only.pdf", R + "/gone", {"only.pdf"});
    const auto r = repairRecentTransferResult(e, other, disk);
    QCOMPARE(r.openPath.value(), docs + "/Downloads/only.pdf");
    QCOMPARE(r.revealPath.value(), docs + "/Downloads");
    QVERIFY(r.rootPaths.isEmpty());

    // Nothing found: the stored open path stays, the stored reveal path too.
    const auto lost = received({}, R + "/gone/lost.pdf", R + "/gone", {"lost.pdf"});
    const auto l = repairRecentTransferResult(lost, other, disk);
    QCOMPARE(l.openPath.value(), R + "/gone/lost.pdf");
    QCOMPARE(l.revealPath.value(), R + "/gone");
  }

  void sendKeepsItsOpenPath() {
    RecentTransferResult e = entry("s", "send", "completed");
    // The missing open path of a send is kept and loses only its leading blanks, while the equally
    // missing root path is dropped from the list.
    e.openPath = "  " + R + "/src/missing.txt";
    e.rootPaths = {R + "/src/missing.txt"};
    e.revealPath = R + "/src";
    const auto r = repairRecentTransferResult(e, dl, disk);
    QCOMPARE(r.openPath.value(), R + "/src/missing.txt");
    QVERIFY(r.rootPaths.isEmpty());
  }

  void oneListingPerFolderPerLoad() {
    const QString folder = R + "/many";
    touch(folder + "/p1.heic");
    touch(folder + "/p2.heic");
    touch(folder + "/p3.heic");
    // This local probe hides the member of the same name. The counter sits between it and the
    // memo, so it counts only the questions the memo could not answer itself.
    DiskFileProbe disk;
    testing::CountingFileProbe counting(disk);
    MemoFileProbe memo(counting);
    // All three repairs go through the same memo. For i = 2 the stored p2.jpg is missing and
    // p2.heic is found from the folder's listing, which the first repair already fetched.
    for (int i = 1; i <= 3; ++i) {
      const auto e = received({folder + QStringLiteral("/p%1.jpg").arg(i)}, std::nullopt, folder,
                              {QStringLiteral("p%1.jpg").arg(i)});
      const auto r = repairRecentTransferResult(e, dl, memo);
      QCOMPARE(r.rootPaths, QStringList{folder + QStringLiteral("/p%1.heic").arg(i)});
    }
    QCOMPARE(counting.listsByFolder().value(folder), 1);
    const auto types = counting.typesByPath();
    // The limit holds for file types too: no path may reach the inner probe twice, even though the
    // download folder and reveal folder are the same in each repair.
    for (auto it = types.cbegin(); it != types.cend(); ++it) QCOMPARE(it.value(), 1);
  }

  void retryItems() {
    const QString src = R + "/src";
    touch(src + "/kept.txt");
    touch(src + "/done.txt");
    touch(src + "/folder/inner.txt");
    RecentTransferResult e = entry("s", "send", "failed");
    SendItem bad = SendItem::fromPath(src + "/kept.txt");
    Json badJson = bad.toRetryJson();
    // Puts text where a boolean belongs. The item names kept.txt again, and the expected result
    // holds that file only once.
    badJson["isOriginal"] = "yes";
    e.retrySendItems = {SendItem::fromPath(src + "/kept.txt").toRetryJson(),
                        SendItem::fromPath(src + "/deleted.txt").toRetryJson(),
                        SendItem::fromPath(src + "/folder").toRetryJson(),
                        SendItem::fromPath(src + "/done.txt").toRetryJson(), badJson};
    // Of the five stored items, done.txt falls out because it is listed here and deleted.txt
    // because it is not on disk, which leaves kept.txt and the folder.
    e.retryCompletedPaths = {src + "/done.txt"};
    e.retryPaths = {src + "/kept.txt"};
    QList<SendItem> items = resolveRetryItems(e, disk);
    QCOMPARE(items.size(), 2);
    QCOMPARE(items.at(0).path, src + "/kept.txt");
    QCOMPARE(items.at(1).path, src + "/folder");  // a failed folder send can be retried

    // Without stored items: the paths still to send that exist.
    e.retrySendItems.clear();
    // The completed list still names done.txt and the last path does not exist, so two of these
    // four paths remain.
    e.retryPaths = {src + "/kept.txt", src + "/done.txt", src + "/folder", src + "/missing"};
    items = resolveRetryItems(e, disk);
    QCOMPARE(items.size(), 2);
    QCOMPARE(items.at(1).displayName, QStringLiteral("folder"));
    QCOMPARE(items.at(1).source, QStringLiteral("file"));
    QVERIFY(items.at(1).isOriginal);
    QVERIFY(!items.at(1).transferPath);

    e.retryPaths = {src + "/missing"};
    QVERIFY(resolveRetryItems(e, disk).isEmpty());
    e.retrySendItems = {SendItem::fromPath(src + "/missing").toRetryJson()};
    QVERIFY(resolveRetryItems(e, disk).isEmpty());

    e.retrySendItems = {SendItem::fromPath(src + "/kept.txt").toRetryJson()};
    // waitFor runs an event loop until the coroutine finishes, so the test can check its result
    // like that of a plain call.
    const QList<SendItem> async = QCoro::waitFor(resolveRetryItemsAsync(e));
    QCOMPARE(async.size(), 1);
  }
};

// The .moc include after this line is needed because the Q_OBJECT class is defined in a source
// file and not in a header.
DROVEL_TEST_GUILESS_MAIN(HistoryRepairTest)
#include "history_repair_test.moc"
