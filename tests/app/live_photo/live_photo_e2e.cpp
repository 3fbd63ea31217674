// The live-photo player page end to end: the real page and the real
// libmpv player (the program's own factory) in a real window on an Xvfb
// display, opened through openInlineLivePhotoPreview as the folder page
// opens it, and driven with QTest mouse events on items found by
// objectName. In English and in Chinese, light and dark, it checks and
// saves as screenshots: the still image while the player opens (ring), the
// still image with the "LIVE" badge, a frame of the motion video while it
// plays (not black, not the still image), the still image again after the
// play-through (a tap, and a press held and let go before the end), and
// "Load failed" for a file that is no video; the still image alone (no
// ring, no badge, taps do nothing) without a video backend; and that closing
// the page ends the opener. Screenshots go to
// $DROVEL_SCREENSHOT_DIR. This program is a test entry point only.
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "l10n/language_controller.h"
#include "motion/live_photo_player.h"
#include "motion/live_photo_player_model.h"
#include "motion/mpv_video_player.h"
#include "testsupport/navigator_window.h"
#include "testsupport/quick_items.h"
#include "testsupport/test_language.h"
#include "theme/app_fonts.h"
#include "utils/async_gate.h"
#include "utils/scheduler.h"
#include "utils/theme_mode.h"
#include "utils/video_backend.h"

Q_IMPORT_QML_PLUGIN(DrovelPlugin)

using namespace drovel::app;
using drovel::app::testing::centreOf;
using drovel::app::testing::findInWindow;
using drovel::app::testing::NavigatorWindow;
using drovel::app::testing::shownOnScreen;
using drovel::app::testing::TestLanguage;
using std::chrono::milliseconds;

namespace {

constexpr int kWait = 30000;
// The still image's colour: a frame of the clip never is this one.
const QColor kStillColour(0x6A, 0x1B, 0x9A);

// A player that never finishes opening: the page stays on its ring.
class NeverOpens : public VideoPlayer {
 public:
  VideoPlayerValue value() const override { return {}; }
  QCoro::Task<void> initialize() override {
    co_await m_gate.wait();
    throw VideoPlayerError("disposed");
  }
  QCoro::Task<void> play() override { co_return; }
  QCoro::Task<void> pause() override { co_return; }
  QCoro::Task<void> seekTo(milliseconds) override { co_return; }
  void dispose() override { m_gate.open(); }

 private:
  AsyncGate m_gate;
};

// How much of `image` in `rect` is near `colour`, and how much is lit.
struct Pixels {
  double nearColour = 0;
  double lit = 0;
};
Pixels pixelsIn(const QImage& image, const QRect& rect, const QColor& colour) {
  qint64 near = 0, lit = 0, all = 0;
  const QRect r = rect.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); y += 2)
    for (int x = r.left(); x <= r.right(); x += 2) {
      const QColor p = image.pixelColor(x, y);
      ++all;
      if (qAbs(p.red() - colour.red()) + qAbs(p.green() - colour.green()) + qAbs(p.blue() - colour.blue()) < 40) ++near;
      if (p.red() + p.green() + p.blue() > 96) ++lit;
    }
  return all ? Pixels{double(near) / all, double(lit) / all} : Pixels{};
}

}  // namespace

class LivePhotoE2E : public QObject {
  Q_OBJECT

  QTemporaryDir m_dir;
  QString m_shots;
  QString m_still;
  VideoBackend m_backend;
  QtScheduler m_scheduler;
  std::unique_ptr<NavigatorWindow> m_window;
  std::unique_ptr<TestLanguage> m_language;

  QQuickWindow* window() { return m_window->window(); }
  QQuickItem* item(const QString& name) { return findInWindow(window(), name); }
  LivePhotoPlayerModel* model() {
    QQuickItem* page = item(QStringLiteral("livePhotoPlayerPage"));
    return page ? page->property("model").value<LivePhotoPlayerModel*>() : nullptr;
  }

  void shoot(const QString& stem, const QString& lang) {
    // No button under the pointer.
    QTest::mouseMove(window(), QPoint(window()->width() / 2, window()->height() - 10));
    for (auto [mode, look] : {std::pair{ThemeMode::Light, "light"}, std::pair{ThemeMode::Dark, "dark"}}) {
      m_window->theme->setMode(mode);
      QTest::qWait(150);
      const QString path = QDir(m_shots).filePath(QStringLiteral("live-photo-%1-%2-%3.png").arg(stem, QLatin1String(look), lang));
      QVERIFY2(window()->grabWindow().save(path), qPrintable(path));
      qInfo().noquote() << "screenshot" << path;
    }
    m_window->theme->setMode(ThemeMode::Light);
  }

  // Opens the page for `video` and waits until it shows; `done` turns true
  // when the opener completes.
  QCoro::Task<void> open(QString video, QString title, bool* done) {
    co_await openInlineLivePhotoPreview(m_window->navigator.get(), m_still, video, title);
    *done = true;
  }

  void closePage(bool* done) {
    QQuickItem* back = item(QStringLiteral("livePhotoPlayerBack"));
    QVERIFY(back);
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centreOf(back));
    QTRY_VERIFY_WITH_TIMEOUT(*done, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->navigator->pageDepth(), 0, kWait);
  }

 private slots:
  void initTestCase() {
    QVERIFY(m_dir.isValid());
    m_shots = qEnvironmentVariable("DROVEL_SCREENSHOT_DIR", m_dir.filePath(QStringLiteral("shots")));
    QVERIFY(QDir().mkpath(m_shots));
    m_backend = VideoBackend::initialize();
    if (!m_backend.available()) QSKIP(qPrintable(QStringLiteral("libmpv is not available: ") + m_backend.error()));
    QVERIFY(QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/MaterialIcons-Regular.ttf")) >= 0);
    installCjkFontFallback();
    QQuickStyle::setStyle(QStringLiteral("Material"));

    // The still image: one flat colour with a frame, 4:3 like the clip.
    QImage still(1440, 1080, QImage::Format_RGB32);
    still.fill(kStillColour);
    QPainter p(&still);
    p.setPen(QPen(Qt::white, 24));
    p.drawRect(still.rect().adjusted(40, 40, -40, -40));
    p.end();
    m_still = m_dir.filePath(QStringLiteral("IMG_0001.JPG"));
    QVERIFY(still.save(m_still, "JPEG", 90));
  }

  void page_data() {
    QTest::addColumn<QString>("lang");
    QTest::newRow("English") << QStringLiteral("en");
    QTest::newRow("Chinese") << QStringLiteral("zh");
  }

  void page() {
    QFETCH(QString, lang);
    m_language = std::make_unique<TestLanguage>(lang);
    m_window = std::make_unique<NavigatorWindow>(m_scheduler);
    // The "Drovel" module from the resources, as the program loads it.
    m_window->engine->addImportPath(QStringLiteral("qrc:/"));
    QVERIFY(m_window->load());
    QVERIFY(QTest::qWaitForWindowExposed(window()));
    const QString clip = QFINDTESTDATA("../../../app/motion/testdata/live_h264.mov");
    QVERIFY(!clip.isEmpty());

    // Opening: the still image with the ring.
    installLivePhotoPlayer(m_window->engine.get(),
                           [](const QString&) -> std::shared_ptr<VideoPlayer> { return std::make_shared<NeverOpens>(); },
                           m_scheduler);
    bool done = false;
    auto opening = open(clip, QStringLiteral("  IMG_0001  "), &done);
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("livePhotoLoading")) && shownOnScreen(item(QStringLiteral("livePhotoLoading"))), kWait);
    QVERIFY(shownOnScreen(item(QStringLiteral("livePhotoStill"))));
    QCOMPARE(item(QStringLiteral("livePhotoPlayerTitle"))->property("text").toString(), QStringLiteral("IMG_0001"));
    QTest::qWait(300);
    shoot(QStringLiteral("loading"), lang);
    closePage(&done);

    // The real player: ready shows the still image and the badge.
    installLivePhotoPlayer(m_window->engine.get(), MpvVideoPlayer::factory(m_backend), m_scheduler);
    done = false;
    opening = open(clip, QStringLiteral("IMG_0001"), &done);
    QTRY_VERIFY_WITH_TIMEOUT(model() && model()->ready(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(shownOnScreen(item(QStringLiteral("livePhotoBadge"))), kWait);
    QVERIFY(!shownOnScreen(item(QStringLiteral("livePhotoLoading"))));
    QCOMPARE(model()->aspectRatio(), 192.0 / 144.0);
    QTest::qWait(300);
    QQuickItem* box = item(QStringLiteral("livePhotoBox"));
    const QRect boxRect = box->mapRectToScene(QRectF(0, 0, box->width(), box->height())).toRect();
    const QRect inner = boxRect.adjusted(boxRect.width() / 4, boxRect.height() / 4, -boxRect.width() / 4, -boxRect.height() / 4);
    QVERIFY(pixelsIn(window()->grabWindow(), inner, kStillColour).nearColour > 0.9);
    shoot(QStringLiteral("still"), lang);

    // A tap plays the video once: a frame of it, mid-play, in each look.
    auto* view = item(QStringLiteral("livePhotoVideo"));
    auto* player = qobject_cast<VideoPlayer*>(model()->player());
    QVERIFY(player);
    for (auto [mode, look] : {std::pair{ThemeMode::Light, "light"}, std::pair{ThemeMode::Dark, "dark"}}) {
      m_window->theme->setMode(mode);
      QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centreOf(item(QStringLiteral("livePhotoGestures"))));
      QTRY_VERIFY_WITH_TIMEOUT(model()->playing(), kWait);
      QVERIFY(!shownOnScreen(item(QStringLiteral("livePhotoBadge"))));
      QTRY_VERIFY_WITH_TIMEOUT(player->value().position >= milliseconds(600) || !model()->playing(), kWait);
      const QImage frame = window()->grabWindow();
      QVERIFY2(model()->playing(), "the play-through ended before a frame could be taken");
      const Pixels mid = pixelsIn(frame, inner, kStillColour);
      QVERIFY2(mid.nearColour < 0.2 && mid.lit > 0.3,
               qPrintable(QStringLiteral("still-coloured %1, lit %2").arg(mid.nearColour).arg(mid.lit)));
      const QString path =
          QDir(m_shots).filePath(QStringLiteral("live-photo-playing-%1-%2.png").arg(QLatin1String(look), lang));
      QVERIFY(frame.save(path));
      qInfo().noquote() << "screenshot" << path;
      // A tap while playing does nothing; the play-through ends by itself.
      QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centreOf(item(QStringLiteral("livePhotoGestures"))));
      QTRY_VERIFY_WITH_TIMEOUT(!model()->playing(), kWait);
      QTRY_VERIFY_WITH_TIMEOUT(shownOnScreen(item(QStringLiteral("livePhotoBadge"))), kWait);
      QVERIFY(player->value().position < milliseconds(100));
    }
    m_window->theme->setMode(ThemeMode::Light);
    // Pressed and held: plays while held, and a release before the end
    // stops and rewinds.
    const QPoint centre = centreOf(item(QStringLiteral("livePhotoGestures")));
    QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, centre);
    QTRY_VERIFY_WITH_TIMEOUT(model()->playing(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(player->value().position >= milliseconds(300), kWait);
    QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier, centre);
    QTRY_VERIFY_WITH_TIMEOUT(!model()->playing(), kWait);
    QVERIFY(player->value().position < milliseconds(100));
    QTRY_VERIFY_WITH_TIMEOUT(shownOnScreen(item(QStringLiteral("livePhotoBadge"))), kWait);
    qInfo().noquote() << "video frames drawn through mpv's" << view->property("renderPath").toString()
                      << "render API on" << QGuiApplication::platformName() << "-"
                      << view->property("framesDrawn").toInt() << "frames";
    QTest::qWait(300);
    QVERIFY(pixelsIn(window()->grabWindow(), inner, kStillColour).nearColour > 0.9);

    // Closing ends the opener; the player is disposed of.
    QPointer<LivePhotoPlayerModel> closing(model());
    closePage(&done);
    QVERIFY(!closing || !closing->player());

    // A file that is no video: "Load failed".
    const QString broken = m_dir.filePath(QStringLiteral("IMG_0002.MOV"));
    {
      QFile f(broken);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(4096, 'x'));
    }
    done = false;
    opening = open(broken, QStringLiteral("IMG_0002"), &done);
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("livePhotoLoadFailed")) && shownOnScreen(item(QStringLiteral("livePhotoLoadFailed"))), kWait);
    QCOMPARE(item(QStringLiteral("livePhotoLoadFailed"))->property("text").toString(),
             lang == QLatin1String("zh") ? QStringLiteral("加载失败") : QStringLiteral("Load failed"));
    QVERIFY(!shownOnScreen(item(QStringLiteral("livePhotoStill"))));
    QTest::qWait(300);
    shoot(QStringLiteral("failed"), lang);
    closePage(&done);

    // Without a video backend: the still image alone, and a tap does nothing.
    installLivePhotoPlayer(m_window->engine.get(), {}, m_scheduler);
    done = false;
    opening = open(clip, QStringLiteral("IMG_0001"), &done);
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("livePhotoStill")) && shownOnScreen(item(QStringLiteral("livePhotoStill"))), kWait);
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, QPoint(window()->width() / 2, window()->height() / 2));
    QTest::qWait(800);
    QVERIFY(model() && !model()->ready() && !model()->failed() && !model()->playing() && !model()->player());
    QVERIFY(!shownOnScreen(item(QStringLiteral("livePhotoLoading"))));
    QVERIFY(!shownOnScreen(item(QStringLiteral("livePhotoBadge"))));
    closePage(&done);

    m_window.reset();
    m_language.reset();
  }
};

QTEST_MAIN(LivePhotoE2E)
#include "live_photo_e2e.moc"
