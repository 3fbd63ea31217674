// The live-photo player's decisions, in virtual time over a scripted
// player: opening, taps and long presses, every way a play-through ends,
// and closing at any moment (the player disposed of exactly once).
#include <QtTest>

#include "motion/live_photo_player_model.h"
#include "testsupport/test_main.h"
#include "utils/scheduler.h"

using namespace drovel::app;
using std::chrono::milliseconds;

namespace {

// A player that opens, steps and plays on a virtual clock, as scripted.
class ScriptedPlayer : public VideoPlayer {
 public:
  struct Script {
    milliseconds openAfter{200};
    bool openFails = false;
    // Play, pause and seek each wait this long, so a tap that seeks and then plays needs 20 ms
    // before playback begins.
    milliseconds stepAfter{10};
    // What the player reports, and where the file really ends.
    milliseconds duration{1500};
    milliseconds fileEnds{1500};
    QSize size{1440, 1080};
    // A decoding failure while playing, at this position.
    std::optional<milliseconds> errorAt;
  };

  // The clock and the call list are borrowed and have to outlive the player.
  ScriptedPlayer(VirtualScheduler& clock, Script script, QStringList* calls)
      : m_clock(clock), m_script(script), m_calls(calls) {}

  VideoPlayerValue value() const override { return m_value; }

  QCoro::Task<void> initialize() override {
    *m_calls << QStringLiteral("init");
    co_await m_clock.sleep(m_script.openAfter, this);
    // A wait that resumes after dispose() ends like a failed opening, so the model can see this
    // exception after it has been closed.
    if (m_disposed || m_script.openFails) throw VideoPlayerError("cannot open");
    m_value.initialized = true;
    m_value.duration = m_script.duration;
    m_value.size = m_script.size;
  }
  QCoro::Task<void> play() override {
    *m_calls << QStringLiteral("play");
    co_await step();
    // Ticking starts when the step is over, so the first 40 ms count from there and not from the
    // call to play().
    m_ticker = m_clock.repeating(kTick, this, [this] { tick(); });
  }
  QCoro::Task<void> pause() override {
    *m_calls << QStringLiteral("pause");
    co_await step();
    stopTicking();
  }
  QCoro::Task<void> seekTo(milliseconds position) override {
    *m_calls << QStringLiteral("seek %1").arg(position.count());
    co_await step();
    m_value.position = position;
    // Cleared together with the new position, so a rewound player does not go on reporting its
    // end.
    m_value.completed = false;
    emit valueChanged();
  }
  // Takes effect without waiting: ticking stops at once, and a step that resumes later throws
  // instead of changing the value.
  void dispose() override {
    *m_calls << QStringLiteral("dispose");
    m_disposed = true;
    stopTicking();
  }

 private:
  static constexpr milliseconds kTick{40};

  QCoro::Task<void> step() {
    co_await m_clock.sleep(m_script.stepAfter, this);
    if (m_disposed) throw VideoPlayerError("disposed");
  }
  // May be called when nothing ticks; resetting the id keeps the same timer from being cancelled
  // twice.
  void stopTicking() {
    if (m_ticker) m_clock.cancel(*m_ticker);
    m_ticker.reset();
  }
  void tick() {
    // The step is clamped to the end of the file: with 1500 ms, tick 37 gives 1480 and tick 38
    // gives 1500, not 1520.
    m_value.position = std::min(m_value.position + kTick, m_script.fileEnds);
    // Tested before the end, so an error placed on the last frame counts as an error and not as
    // completion.
    if (m_script.errorAt && m_value.position >= *m_script.errorAt) {
      m_value.error = QStringLiteral("decoding failed");
      stopTicking();
    } else if (m_value.position >= m_script.fileEnds) {
      // Held on the last frame, as mpv does.
      m_value.completed = true;
      stopTicking();
    }
    // Sent once the fields are set, so a listener sees the position together with completed or
    // error.
    emit valueChanged();
  }

  VirtualScheduler& m_clock;
  Script m_script;
  QStringList* m_calls;
  VideoPlayerValue m_value;
  bool m_disposed = false;
  std::optional<Scheduler::TimerId> m_ticker;
};

// One model with its own folder, clock and call log. The player factory captures this, so a rig
// has to stay where it was built.
struct Rig {
  explicit Rig(ScriptedPlayer::Script script, bool backend = true, bool videoExists = true) {
    QVERIFY(dir.isValid());
    video = dir.filePath(QStringLiteral("IMG_0001.MOV"));
    if (videoExists) {
      // An empty file is enough, because the scripted player looks at neither the path nor the
      // contents.
      QFile f(video);
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // Stays empty without a backend, which is how the model learns that there is no player to
    // create.
    VideoPlayerFactory players;
    if (backend) {
      players = [this, script](const QString&) -> std::shared_ptr<VideoPlayer> {
        return std::make_shared<ScriptedPlayer>(clock, script, &calls);
      };
    }
    // The blanks around the title are for the trimming check in titleImageAndAspect(). The JPG is
    // only named, not created.
    model = std::make_unique<LivePhotoPlayerModel>(
        LivePhotoPlayerModel::Config{dir.filePath(QStringLiteral("IMG_0001.JPG")), video, QStringLiteral(" IMG_0001 ")},
        LivePhotoPlayerModel::Deps{clock, players});
  }

  // "r1 f0 p0 l0": ready, failed, playing, loading.
  QString state() const {
    return QStringLiteral("r%1 f%2 p%3 l%4")
        .arg(int(model->ready()))
        .arg(int(model->failed()))
        .arg(int(model->playing()))
        .arg(int(model->loading()));
  }

  // Runs steps separated by blanks: open, close, tap, press, release,
  // cancel, +N (virtual milliseconds), and "=STATE" checks (the state with
  // '_' for blanks). Returns the first failed check, or "ok".
  QString run(const QString& steps) {
    for (const QString& s : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
      if (s == QLatin1String("open")) {
        model->open();
      } else if (s == QLatin1String("close")) {
        model->close();
      } else if (s == QLatin1String("tap")) {
        // The clock does not move between the two calls, so this cannot turn into a long press.
        model->press();
        model->release();
      } else if (s == QLatin1String("press")) {
        model->press();
      } else if (s == QLatin1String("release")) {
        model->release();
      } else if (s == QLatin1String("cancel")) {
        model->cancelPress();
      } else if (s.startsWith(QLatin1Char('+'))) {
        clock.advance(milliseconds(s.mid(1).toInt()));
      } else if (s.startsWith(QLatin1Char('='))) {
        const QString want = s.mid(1).replace(QLatin1Char('_'), QLatin1Char(' '));
        if (state() != want) return QStringLiteral("at %1: %2").arg(s, state());
      } else {
        // Callers compare the result with "ok", so a misspelt step fails its row instead of being
        // skipped.
        return QStringLiteral("unknown step ") + s;
      }
    }
    return QStringLiteral("ok");
  }

  QTemporaryDir dir;
  QString video;
  VirtualScheduler clock;
  QStringList calls;
  // Declared last and so destroyed first, while the clock and the call log that its player uses
  // still exist.
  std::unique_ptr<LivePhotoPlayerModel> model;
};

}  // namespace

// Gives the script a meta type for addColumn() and QFETCH. The macro belongs outside any
// namespace.
Q_DECLARE_METATYPE(ScriptedPlayer::Script)

class LivePhotoPlayerModelTest : public QObject {
  Q_OBJECT

 private slots:
  void sequences_data() {
    QTest::addColumn<ScriptedPlayer::Script>("script");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("calls");

    const ScriptedPlayer::Script clip;
    // The calls of one whole play-through: rewind and play, then pause and rewind again when it
    // ends.
    const QString once = QStringLiteral("init,seek 0,play,pause,seek 0");

    // 199 ms is one short of the opening delay, so the ring must still show; the next millisecond
    // ends the loading.
    QTest::newRow("opens on the still image with the ring")
        << clip << "=r0_f0_p0_l0 open =r0_f0_p0_l1 +199 =r0_f0_p0_l1 +1 =r1_f0_p0_l0" << "init";
    // Playback starts at 220 ms. At 1620 ms the position is about 1400 of 1500, so it still plays;
    // by 1820 ms the end and both 10 ms stopping steps have passed.
    QTest::newRow("a tap plays once, to the end and back")
        << clip << "open +200 tap =r1_f0_p0_l0 +20 =r1_f0_p1_l0 +1400 =r1_f0_p1_l0 +200 =r1_f0_p0_l0 +3000" << once;
    QTest::newRow("taps while loading do nothing")
        << clip << "open tap +100 tap +100 =r1_f0_p0_l0 +2000" << "init";
    QTest::newRow("taps while starting or playing do nothing")
        << clip << "open +200 tap +5 tap +100 tap =r1_f0_p1_l0 +2000 =r1_f0_p0_l0" << once;
    // Seek and play take the last 20 of the 520 ms, so the press has to count as long by 500 ms,
    // yet nothing may play at 499.
    QTest::newRow("a long press ended early stops and rewinds")
        << clip << "open +200 press +499 =r1_f0_p0_l0 +21 =r1_f0_p1_l0 +300 release =r1_f0_p1_l0 +20 =r1_f0_p0_l0 +3000"
        << once;
    // The release falls into the first seek. Play is then never called, but the pause and the
    // rewind still are.
    QTest::newRow("a release while the long press still starts stops it")
        << clip << "open +200 press +505 release +100 =r1_f0_p0_l0 +3000 =r1_f0_p0_l0" << "init,seek 0,pause,seek 0";
    QTest::newRow("a long press during a tap's play does not restart it; its release stops")
        << clip << "open +200 tap +100 press +600 =r1_f0_p1_l0 release +20 =r1_f0_p0_l0 +3000" << once;
    // After 2500 ms the clip has ended and rewound by itself, so the release finds nothing to
    // stop.
    QTest::newRow("a release after the end changes nothing")
        << clip << "open +200 press +2500 =r1_f0_p0_l0 release +100 =r1_f0_p0_l0" << once;
    QTest::newRow("a cancelled long press stops like a release")
        << clip << "open +200 press +700 cancel +20 =r1_f0_p0_l0" << once;

    ScriptedPlayer::Script shortFile = clip;
    shortFile.duration = milliseconds(3000);  // the file ends before its stated duration
    // The clip completes at 1500 of the stated 3000 ms, and the second tap shows that the model is
    // ready to play again.
    QTest::newRow("the end of the file ends it without reaching the duration")
        << shortFile << "open +200 tap +1600 =r1_f0_p0_l0 tap +20 =r1_f0_p1_l0" << once + ",seek 0,play";

    ScriptedPlayer::Script zero = clip;
    zero.duration = milliseconds(0);
    QTest::newRow("duration 0: the end of the file still ends it, and taps work again")
        << zero << "open +200 tap +1600 =r1_f0_p0_l0 tap +20 =r1_f0_p1_l0" << once + ",seek 0,play";
    ScriptedPlayer::Script endless = zero;
    endless.fileEnds = milliseconds(600000);
    QTest::newRow("duration 0: plays on until the long press ends")
        << endless << "open +200 press +20000 =r1_f0_p1_l0 release +20 =r1_f0_p0_l0" << once;

    ScriptedPlayer::Script broken = clip;
    broken.errorAt = milliseconds(600);
    // Tick 15 brings the position to 600 ms and raises the error; the calls that follow are those
    // of a normal end.
    QTest::newRow("an error while playing stops and rewinds")
        << broken << "open +200 tap +700 =r1_f0_p0_l0" << once;

    // The 500 ms run past the 200 ms opening delay, so a late result would show up here as ready
    // or failed.
    QTest::newRow("close while loading: disposed once, state unchanged")
        << clip << "open +100 close =r0_f0_p0_l0 +500 =r0_f0_p0_l0 tap +1000" << "init,dispose";
    // The state keeps p1 after the close; what must stop are the calls, so neither a pause nor a
    // rewind may follow dispose.
    QTest::newRow("close while playing: disposed at once, nothing after")
        << clip << "open +200 tap +100 close +3000 =r1_f0_p1_l0" << "init,seek 0,play,dispose";
    // Closed 5 ms into the 10 ms pause. Cutting the text at its last comma drops the final rewind,
    // which must not be called any more.
    QTest::newRow("close while stopping: nothing after")
        << clip << "open +200 press +600 release +5 close +100" << once.left(once.lastIndexOf(',')) + ",dispose";

    ScriptedPlayer::Script failing = clip;
    failing.openFails = true;
    QTest::newRow("a file the player cannot open fails, disposed once")
        << failing << "open +300 =r0_f1_p0_l0 tap +100 close" << "init,dispose";
  }

  void sequences() {
    QFETCH(ScriptedPlayer::Script, script);
    QFETCH(QString, steps);
    QFETCH(QString, calls);
    Rig rig(script);
    QCOMPARE(rig.run(steps), QStringLiteral("ok"));
    // Compared as one string, so order and repeats count; a second dispose would fail the row.
    QCOMPARE(rig.calls.join(QLatin1Char(',')), calls);
  }

  // The failure shows before the clock moves, and the empty log proves that no player was
  // initialized.
  void missingVideoFailsAtOnce() {
    Rig rig({}, true, false);
    QCOMPARE(rig.run("open =r0_f1_p0_l0 +1000 tap +1000"), QStringLiteral("ok"));
    QVERIFY(rig.calls.isEmpty());
  }

  // A missing backend is not a failure: all four flags stay 0 and presses have no effect.
  void withoutBackendOnlyTheStillShows() {
    Rig rig({}, false);
    QCOMPARE(rig.run("open =r0_f0_p0_l0 tap press +2000 release"), QStringLiteral("ok"));
    QCOMPARE(rig.model->player(), nullptr);
  }

  void titleImageAndAspect() {
    Rig rig({});
    QCOMPARE(rig.model->title(), QStringLiteral("IMG_0001"));
    QCOMPARE(rig.model->imageSource(), QUrl::fromLocalFile(rig.dir.filePath(QStringLiteral("IMG_0001.JPG"))));
    QCOMPARE(rig.model->aspectRatio(), 1.0);
    rig.run("open +200");
    QCOMPARE(rig.model->aspectRatio(), 1440.0 / 1080.0);

    ScriptedPlayer::Script noSize;
    // With a width of 0 there is no usable ratio, so the model must answer 1.0 although it is
    // ready.
    noSize.size = QSize(0, 1080);
    Rig flat(noSize);
    flat.run("open +200");
    QVERIFY(flat.model->ready());
    QCOMPARE(flat.model->aspectRatio(), 1.0);

    LivePhotoPlayerModel blank({QString(), QString(), QStringLiteral(" \t ")}, {rig.clock, {}});
    QCOMPARE(blank.title(), QString());
  }
};

DROVEL_TEST_GUILESS_MAIN(LivePhotoPlayerModelTest)
#include "live_photo_player_model_test.moc"
