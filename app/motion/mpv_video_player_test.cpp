// The real player: libmpv opening, playing and ending the checked-in clips
// (H.264 and HEVC .mov, and one stored turned as phones store portrait
// clips) in an MpvVideoView on this test's platform (offscreen: mpv's
// software render API; under tests/app/xvfb: its OpenGL one), files
// it must refuse, a received "video" that is really a playlist of an
// address, and letting go of the core when disposed of. Skipped when
// libmpv cannot be loaded.
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QtTest>

#include "motion/mpv_video_player.h"
#include "motion/mpv_video_view.h"
#include "testsupport/await.h"
#include "testsupport/test_main.h"

using namespace drovel::app;
using drovel::app::testing::await;
using drovel::app::testing::outcome;
using std::chrono::milliseconds;

namespace {

constexpr int kWait = 30000;

QString clip(const QString& name) { return QFINDTESTDATA(QStringLiteral("testdata/") + name); }

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& content) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(content);
}

// The share of pixels of `image` that are not (nearly) black.
double litShare(const QImage& image) {
  const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
  qint64 lit = 0;
  for (int y = 0; y < rgb.height(); ++y)
    for (int x = 0; x < rgb.width(); ++x) {
      const QRgb p = rgb.pixel(x, y);
      if (qRed(p) + qGreen(p) + qBlue(p) > 96) ++lit;
    }
  return rgb.isNull() ? 0 : double(lit) / double(rgb.width() * rgb.height());
}

// Opens `player` without waiting; `result` is "OK" or the failure.
QCoro::Task<void> openInto(std::shared_ptr<MpvVideoPlayer> player, QString* result, bool* finished) {
  try {
    co_await player->initialize();
    *result = QStringLiteral("OK");
  } catch (const VideoPlayerError& e) {
    *result = QString::fromUtf8(e.what());
  }
  *finished = true;
}

// A window with one view filling it.
struct Stage {
  Stage() {
    window.resize(320, 240);
    view = new MpvVideoView(window.contentItem());
    view->setSize(QSizeF(320, 240));
    window.show();
  }
  QQuickWindow window;
  MpvVideoView* view = nullptr;
};

}  // namespace

class MpvVideoPlayerTest : public QObject {
  Q_OBJECT

  VideoBackend m_backend;

  std::shared_ptr<MpvVideoPlayer> make(const QString& path) {
    return std::make_shared<MpvVideoPlayer>(m_backend.sharedClient(), path);
  }

 private slots:
  void initTestCase() {
    m_backend = VideoBackend::initialize();
    if (!m_backend.available()) QSKIP(qPrintable(QStringLiteral("libmpv is not available: ") + m_backend.error()));
    QVERIFY(!clip(QStringLiteral("live_h264.mov")).isEmpty());
  }

  void playsToTheEnd_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QSize>("size");
    QTest::newRow("H.264") << QStringLiteral("live_h264.mov") << QSize(192, 144);
    QTest::newRow("HEVC") << QStringLiteral("live_hevc.mov") << QSize(192, 144);
    // Stored landscape, shown turned a quarter (as phones store portrait
    // clips): the size is the one shown.
    QTest::newRow("turned") << QStringLiteral("live_h264_turned.mov") << QSize(144, 192);
  }

  void playsToTheEnd() {
    QFETCH(QString, file);
    QFETCH(QSize, size);
    Stage stage;
    auto player = make(clip(file));
    stage.view->setPlayer(player.get());
    QCOMPARE(outcome(player->initialize()), QStringLiteral("OK"));
    qInfo().noquote() << "frames drawn through mpv's" << stage.view->renderPath() << "render API on"
                      << QGuiApplication::platformName();
    const VideoPlayerValue opened = player->value();
    QVERIFY(opened.initialized);
    QCOMPARE(opened.size, size);
    QVERIFY2(qAbs(opened.duration.count() - 2000) <= 100, qPrintable(QString::number(opened.duration.count())));
    QVERIFY(!opened.completed);
    // The first frame shows while paused.
    QTRY_VERIFY_WITH_TIMEOUT(stage.view->framesDrawn() > 0, kWait);
    QVERIFY(!stage.view->renderPath().isEmpty());

    int changes = 0;
    QImage midPlay;
    connect(player.get(), &VideoPlayer::valueChanged, this, [&] {
      ++changes;
      if (midPlay.isNull() && player->value().position >= milliseconds(700)) midPlay = stage.window.grabWindow();
    });
    const int framesBefore = stage.view->framesDrawn();
    await(player->seekTo(milliseconds(0)));
    await(player->play());
    QTRY_VERIFY_WITH_TIMEOUT(player->value().completed, kWait);
    const VideoPlayerValue ended = player->value();
    QVERIFY2(ended.position >= ended.duration - milliseconds(100), qPrintable(QString::number(ended.position.count())));
    QVERIFY(ended.error.isEmpty());
    QVERIFY2(changes >= 5, qPrintable(QString::number(changes)));
    QVERIFY2(stage.view->framesDrawn() >= framesBefore + 5, qPrintable(QString::number(stage.view->framesDrawn())));
    // A frame of the clip (testsrc2 is bright), not a black box.
    QVERIFY(!midPlay.isNull());
    QVERIFY2(litShare(midPlay) > 0.3, qPrintable(QString::number(litShare(midPlay))));
    // Shown as the file asks: a turned clip stands upright, black beside it.
    const double side = litShare(midPlay.copy(0, 0, 60, midPlay.height()));
    QVERIFY2(size.width() < size.height() ? side < 0.05 : side > 0.3, qPrintable(QString::number(side)));

    // Rewound for the next play-through.
    await(player->pause());
    await(player->seekTo(milliseconds(0)));
    QTRY_VERIFY_WITH_TIMEOUT(!player->value().completed && player->value().position < milliseconds(100), kWait);
    player->dispose();
  }

  void refusesWhatItCannotPlay_data() {
    QTest::addColumn<QByteArray>("content");
    QByteArray garbage;
    for (int i = 0; i < 64 * 1024; ++i) garbage.append(char((i * 7919 + 13) % 251));
    QTest::newRow("not a video") << garbage;
    // The sample entry's codec renamed: no decoder knows "zzzz".
    QByteArray unknown = readAll(clip(QStringLiteral("live_h264.mov")));
    const qsizetype stsd = unknown.indexOf("stsd");
    const qsizetype entry = unknown.indexOf("avc1", stsd);
    QVERIFY(stsd > 0 && entry > stsd);
    unknown.replace(entry, 4, "zzzz");
    QTest::newRow("no decoder for its codec") << unknown;
    QTest::newRow("empty") << QByteArray();
  }

  void refusesWhatItCannotPlay() {
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("IMG_0001.MOV"));
    writeFile(path, content);
    Stage stage;
    auto player = make(path);
    stage.view->setPlayer(player.get());
    QVERIFY(outcome(player->initialize()) != QLatin1String("OK"));
    QVERIFY(!player->value().initialized);
    player->dispose();
  }

  // A received "video" that is a playlist naming an address opens nothing
  // beyond the file.
  void followsNoReferenceOutOfTheFile() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("IMG_0002.MOV"));
    writeFile(path, QStringLiteral("#EXTM3U\nhttp://127.0.0.1:%1/clip.mov\n").arg(server.serverPort()).toUtf8());
    Stage stage;
    auto player = make(path);
    stage.view->setPlayer(player.get());
    QVERIFY(outcome(player->initialize()) != QLatin1String("OK"));
    QVERIFY(!server.waitForNewConnection(500));
    player->dispose();
  }

  void disposingLetsGoOfTheCore_data() {
    QTest::addColumn<bool>("opened");
    QTest::newRow("while opening") << false;
    QTest::newRow("once open") << true;
  }

  void disposingLetsGoOfTheCore() {
    QFETCH(bool, opened);
    Stage stage;
    auto player = make(clip(QStringLiteral("live_h264.mov")));
    stage.view->setPlayer(player.get());
    QString result;
    bool finished = false;
    auto opening = openInto(player, &result, &finished);
    QVERIFY(player->core());
    if (opened) QTRY_VERIFY_WITH_TIMEOUT(finished, kWait);
    const std::weak_ptr<MpvCore> core = player->core();
    QVERIFY(!core.expired());
    player->dispose();
    QVERIFY(!player->core());
    // Opening ends at once; the core goes as soon as the view has freed
    // its render context (at once in software, at the next frame in GL).
    QVERIFY(finished);
    QCOMPARE(result == QLatin1String("OK"), opened);
    QTRY_VERIFY_WITH_TIMEOUT(core.expired(), kWait);
    QVERIFY(outcome(player->play()) != QLatin1String("OK"));
  }
};

DROVEL_TEST_MAIN(MpvVideoPlayerTest)
#include "mpv_video_player_test.moc"
