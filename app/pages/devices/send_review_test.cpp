// The review dialog's model and the pairing dialog's model, without a
// window: which items are listed, what is known of them and when, the
// summary, and the hold on the window's drops.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include "pages/devices/live_photo_merge.h"
#include "pages/devices/send_review.h"
#include "testsupport/test_main.h"

using namespace drovel::app;

namespace {

QList<SendItem> itemsOf(const QStringList& paths) {
  QList<SendItem> out;
  for (const QString& p : paths) out << SendItem::fromPath(p);
  return out;
}

QStringList pathsOf(const SendReviewModel& m) {
  QStringList out;
  for (const SendItem& i : m.items()) out << i.path;
  return out;
}

bool waitStored(SendReviewModel& m) {
  return QTest::qWaitFor([&] { return m.pendingBatches() == 0; }, 30000);
}

}  // namespace

class SendReviewTest : public QObject {
  Q_OBJECT

  QTemporaryDir m_dir;

  QString file(const QString& name, int size) {
    const QString p = m_dir.filePath(name);
    QFile f(p);
    if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(size, 'x'));
    return p;
  }

 private slots:
  // Given items keep duplicates; added ones (by Add Files or a drop) never
  // repeat a listed path, nor one earlier in the same batch.
  void listedPaths() {
    const QString a = file("a.txt", 1), b = file("b.txt", 2), c = file("c.txt", 3);
    DropRouter drops;
    std::optional<QList<SendItem>> more = itemsOf({b, c, c});
    SendReviewModel m("Beta", itemsOf({a, a, b}),
                      [&]() -> QCoro::Task<std::optional<QList<SendItem>>> { co_return more; }, &drops);
    QCOMPARE(pathsOf(m), (QStringList{a, a, b}));
    m.addMore();
    QCOMPARE(pathsOf(m), (QStringList{a, a, b, c}));
    drops.droppedPaths({a, m_dir.filePath("d.txt"), m_dir.filePath("d.txt"), ""});
    QCOMPARE(pathsOf(m), (QStringList{a, a, b, c, m_dir.filePath("d.txt")}));
    // Removing one of two equal rows keeps the path listed.
    m.remove(0);
    drops.droppedPaths({a});
    QCOMPARE(m.count(), 4);
    m.remove(0);
    drops.droppedPaths({a});
    QCOMPARE(pathsOf(m).last(), a);
    // An add that picked nothing changes nothing.
    more.reset();
    m.addMore();
    QCOMPARE(m.count(), 4);
  }

  // Sizes and kinds arrive per batch, in one step each; a folder and a
  // path that is gone count 0 bytes and show their path alone.
  void metadataAndSummary() {
    const QString a = file("big.bin", 1500), folder = m_dir.filePath("album");
    QVERIFY(QDir().mkpath(folder));
    const QString gone = m_dir.filePath("gone.txt");
    SendReviewModel m("Beta", itemsOf({a, folder, gone}), {}, nullptr);
    QCOMPARE(m.summary(), QStringLiteral("3 selected"));
    QCOMPARE(m.data(m.index(0), SendReviewModel::DetailRole).toString(), a);
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    QVERIFY(waitStored(m));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(m.summary(), QStringLiteral("3 selected • 1.5 KB"));
    QCOMPARE(m.data(m.index(0), SendReviewModel::DetailRole).toString(), QStringLiteral("1.5 KB • ") + a);
    QCOMPARE(m.data(m.index(1), SendReviewModel::FolderRole).toBool(), true);
    QCOMPARE(m.data(m.index(1), SendReviewModel::DetailRole).toString(), folder);
    QCOMPARE(m.data(m.index(2), SendReviewModel::DetailRole).toString(), gone);
    QCOMPARE(m.metadataOf(gone)->kind, PathMetadata::Kind::NotFound);
    QCOMPARE(m.targetText(), QStringLiteral("Send to Beta"));

    // Only folders: no size part.
    SendReviewModel folders("Beta", itemsOf({folder}), {}, nullptr);
    QVERIFY(waitStored(folders));
    QCOMPARE(folders.summary(), QStringLiteral("1 selected"));
  }

  // A path is read once per dialog: listing it again starts no batch.
  void eachPathReadOnce() {
    const QString a = file("once.txt", 4);
    DropRouter drops;
    SendReviewModel m("Beta", itemsOf({a}), {}, &drops);
    QVERIFY(waitStored(m));
    m.remove(0);
    QCOMPARE(m.summary(), QStringLiteral("0 selected"));
    drops.droppedPaths({a});
    QCOMPARE(m.pendingBatches(), 0);
    QCOMPARE(m.summary(), QStringLiteral("1 selected • 4 B"));
  }

  // The newest dialog takes the drops; an older one going away leaves it
  // in place; with none, the fallback (the devices tab) gets them.
  void dropsGoToTheNewestDialog() {
    DropRouter drops;
    QStringList fallback;
    drops.setFallback([&](const QStringList& p) { fallback << p; });
    auto first = std::make_unique<SendReviewModel>("A", QList<SendItem>{}, SendReviewModel::AddMore{}, &drops);
    auto second = std::make_unique<SendReviewModel>("B", QList<SendItem>{}, SendReviewModel::AddMore{}, &drops);
    first.reset();
    drops.droppedPaths({"/x/1"});
    QCOMPARE(second->count(), 1);
    second.reset();
    drops.droppedPaths({"/x/2"});
    QCOMPARE(fallback, QStringList{"/x/2"});
  }

  // A drag lights up the open dialog's list, else shows the full-window
  // hint; leaving or dropping ends both. A drop of no usable path does
  // nothing.
  void hoveringAndHint() {
    DropRouter drops;
    int delivered = 0;
    drops.setFallback([&](const QStringList&) { ++delivered; });
    drops.dragEntered();
    QVERIFY(drops.hintShown() && !drops.hovering());
    drops.dragLeft();
    QVERIFY(!drops.hintShown());
    drops.dropped({QUrl("https://example.com/a"), QUrl()});
    QCOMPARE(delivered, 0);
    SendReviewModel open("A", {}, {}, &drops);
    drops.dragEntered();
    QVERIFY(drops.hovering() && !drops.hintShown());
    drops.dropped({QUrl::fromLocalFile("/y/z")});
    QVERIFY(!drops.hovering());
    QCOMPARE(open.count(), 1);
  }

  void pairExtension_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("ext");
    QTest::newRow("extension") << "/a/b/IMG_1.jpg" << ".JPG";
    QTest::newRow("backslashes") << "C:\\pics\\clip.Mov" << ".MOV";
    QTest::newRow("only a leading dot") << "/home/u/.profile" << ".profile";
    QTest::newRow("no dot") << "/a/README" << "README";
    QTest::newRow("dot in a folder") << "/a.b/c" << "c";
  }
  void pairExtension() {
    QFETCH(QString, path);
    QFETCH(QString, ext);
    QCOMPARE(drovel::app::pairExtension(path), ext);
  }

  void pairBaseName() {
    QCOMPARE(drovel::app::pairBaseName("C:\\a\\b.mov"), QStringLiteral("b.mov"));
    QCOMPARE(drovel::app::pairBaseName("/a/b.jpg"), QStringLiteral("b.jpg"));
    QCOMPARE(drovel::app::pairBaseName("plain"), QStringLiteral("plain"));
  }

  // Every pair starts chosen; select all and clear all are enabled only
  // when they would change something.
  void pairSelection() {
    LivePairCandidate one{SendItem::fromPath("/a/x.jpg"), SendItem::fromPath("/a/x.mov"), "x"};
    LivePairCandidate two{SendItem::fromPath("/a/y.heic"), SendItem::fromPath("/a/y.mp4"), "y"};
    LivePhotoMergeModel m({one, two}, nullptr);
    QCOMPARE(m.selected(), (QSet<QString>{"x", "y"}));
    QVERIFY(!m.canSelectAll() && m.canClearAll());
    QCOMPARE(m.data(m.index(1), LivePhotoMergeModel::ExtensionsRole).toString(), QStringLiteral(".HEIC + .MP4"));
    m.toggle(0);
    QCOMPARE(m.selected(), QSet<QString>{"y"});
    QVERIFY(m.canSelectAll() && m.canClearAll());
    m.clearAll();
    QVERIFY(m.selected().isEmpty() && !m.canClearAll());
    m.selectAll();
    QCOMPARE(m.selected().size(), 2);

    LivePhotoMergeModel single({one}, nullptr);
    single.toggle(0);
    QVERIFY(single.selected().isEmpty());
  }
};

DROVEL_TEST_MAIN(SendReviewTest)
#include "send_review_test.moc"
