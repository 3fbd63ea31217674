// The preview pages: what they show as a table, and the real pages in a
// window (a video's picture plays, an image's does not react, a live
// photo without its still image shows the glyph, its badge and the play
// badge), with the live-photo play choice of the folder page.
#include <QtTest>

#include "pages/folder/folder_actions.h"
#include "pages/preview/preview_pages.h"
#include "testsupport/navigator_window.h"
#include "testsupport/quick_items.h"
#include "testsupport/test_main.h"

using namespace drovel::app;
using drovel::app::testing::findItem;
using drovel::app::testing::NavigatorWindow;
using drovel::app::testing::shownOnScreen;

namespace {

PreviewTexts texts() {
  PreviewTexts t;
  t.openFolder = "OPEN";
  t.imageHint = "IMAGE";
  t.videoHint = "VIDEO";
  t.livePhotoHint = "LIVE";
  return t;
}

QCoro::Task<void> flagWhenDone(QCoro::Task<void> task, std::shared_ptr<bool> done) {
  co_await std::move(task);
  *done = true;
}

QCoro::Task<void> count(std::shared_ptr<int> n) {
  ++*n;
  co_return;
}

}  // namespace

class PreviewPagesTest : public QObject {
  Q_OBJECT

  VirtualScheduler m_scheduler;
  std::unique_ptr<NavigatorWindow> m_window;
  QTemporaryDir m_tmp;

  QQuickItem* pageItem(const QString& name) {
    QObject* page = m_window->waitForPage();
    auto* item = qobject_cast<QQuickItem*>(page);
    return item ? findItem(item, name) : nullptr;
  }

  void click(QQuickItem* item) {
    QVERIFY(item);
    QTest::mouseClick(m_window->window(), Qt::LeftButton, {}, testing::centreOf(item));
  }

 private slots:
  void initTestCase() {
    m_window = std::make_unique<NavigatorWindow>(m_scheduler);
    QVERIFY(m_window->load());
  }

  void cleanup() {
    m_window->closeAll();
    // Until the closed pages have left the window.
    QTRY_VERIFY(!m_window->waitForPage(0));
  }

  void views_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("openFolder");
    QTest::addColumn<bool>("isVideo");
    QTest::addColumn<bool>("hasImage");
    QTest::addColumn<QString>("glyph");
    QTest::addColumn<QString>("hint");
    QTest::newRow("image") << "/d/a.PNG" << true << false << true << "image" << "IMAGE";
    QTest::newRow("video") << "/d/a.mov" << true << true << false << "movie" << "VIDEO";
    QTest::newRow("no folder action: no hint") << "/d/a.jpg" << false << false << true << "image" << "";
  }

  void views() {
    QFETCH(QString, path);
    QFETCH(bool, openFolder);
    QFETCH(bool, isVideo);
    QFETCH(bool, hasImage);
    QFETCH(QString, glyph);
    QFETCH(QString, hint);
    const PreviewView v = mediaPreview("T", path, openFolder, texts());
    QCOMPARE(v.isVideo, isVideo);
    QCOMPARE(v.imageSource, hasImage ? QUrl::fromLocalFile(path).toString() : QString());
    QCOMPARE(v.glyph, glyph);
    QCOMPARE(v.hint, hint);

    const PreviewView live = livePhotoPreview("L", std::nullopt, texts());
    QVERIFY(live.imageSource.isEmpty());
    QCOMPARE(live.hint, QString("LIVE"));
  }

  void livePhotoPlayChoice() {
    FolderEntry e;
    QCOMPARE(livePhotoPlay(e, true), LivePhotoPlay::None);
    e.motionPath = "/d/x.mov";
    QCOMPARE(livePhotoPlay(e, true), LivePhotoPlay::System);
    e.previewPath = "/d/x.heic";
    QCOMPARE(livePhotoPlay(e, true), LivePhotoPlay::Player);
    QCOMPARE(livePhotoPlay(e, false), LivePhotoPlay::System);
  }

  // A video's picture runs the play action; the page's "Open Folder"
  // runs its own; closing the page ends the awaited preview.
  void videoPlays() {
    // Shared: the page and its actions may outlive this function.
    auto plays = std::make_shared<int>(0);
    auto reveals = std::make_shared<int>(0);
    auto ended = std::make_shared<bool>(false);
    auto task = flagWhenDone(showMediaPreview(
                                 m_window->navigator.get(), "clip.mov", m_tmp.filePath("clip.mov"),
                                 [plays] { return count(plays); }, [reveals] { return count(reveals); }),
                             ended);
    QTRY_VERIFY(pageItem("previewPlayBadge") && shownOnScreen(pageItem("previewPlayBadge")));
    QVERIFY(shownOnScreen(pageItem("previewGlyph")));
    QVERIFY(pageItem("previewPicture")->property("enabled").toBool());
    click(pageItem("previewPicture"));
    QTRY_COMPARE(*plays, 1);
    click(pageItem("previewOpenFolder"));
    QTRY_COMPARE(*reveals, 1);
    QVERIFY(!*ended);
    m_window->navigator->popPage();
    QTRY_VERIFY(*ended);
  }

  // An image shows itself (decoded at most 1280 wide) and does not react.
  void imageDoesNotReact() {
    QImage img(3000, 1000, QImage::Format_RGB32);
    img.fill(Qt::darkCyan);
    const QString path = m_tmp.filePath("wide.png");
    QVERIFY(img.save(path));
    auto plays = std::make_shared<int>(0);
    auto task = showMediaPreview(m_window->navigator.get(), "wide.png", path, [plays] { return count(plays); }, {});
    QQuickItem* image = pageItem("previewImage");
    QVERIFY(image);
    QTRY_VERIFY(image->isVisible());
    QCOMPARE(image->property("sourceSize").toSize().width(), 1280);
    QVERIFY(!pageItem("previewPicture")->property("enabled").toBool());
    QVERIFY(!shownOnScreen(pageItem("previewPlayBadge")));
    QVERIFY(!shownOnScreen(pageItem("previewOpenFolder")));
    QVERIFY(!shownOnScreen(pageItem("previewHint")));
  }

  // A live photo whose still image is missing: the glyph, the badge and,
  // with a play action, the play badge.
  void livePhotoWithoutItsImage() {
    auto plays = std::make_shared<int>(0);
    auto task = showLivePhotoPreview(m_window->navigator.get(), "IMG_1", m_tmp.filePath("gone.jpg"),
                                     [plays] { return count(plays); }, {});
    QTRY_VERIFY(pageItem("livePhotoBadge"));
    QTRY_VERIFY(shownOnScreen(pageItem("previewGlyph")));
    QVERIFY(shownOnScreen(pageItem("livePhotoBadge")));
    QVERIFY(shownOnScreen(pageItem("previewPlayBadge")));
    click(pageItem("previewPicture"));
    QTRY_COMPARE(*plays, 1);
  }
};

DROVEL_TEST_MAIN(PreviewPagesTest)
#include "preview_pages_test.moc"
