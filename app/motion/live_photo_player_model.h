#pragma once
// The live-photo player page's state: the still image with its "LIVE"
// badge, and the motion video played once on a tap or while the picture is
// pressed and held. The model decides everything (loading, failure, the
// gestures, when a play-through ends); LivePhotoInlinePreviewPage.qml only
// draws it and forwards the pointer.
//
// Opening: a missing video file fails at once ("Load failed"); without a
// video backend (no libmpv) the page shows the still image alone and the
// gestures do nothing; otherwise the player is made and initialised, and
// the page is ready once it has opened the file. The model owns the player
// and disposes of it exactly once: on a failure, or when the page closes,
// at once, even while the player is still opening.
//
// A play-through: seek to 0, play, then `playing`. It ends with pause,
// seek to 0 and `playing` cleared, when the press that started it ends,
// when the position reaches the duration less 50 ms, when the player
// reports the end of the file (a duration that reads 0 never reaches the
// first test) or a failure. While one starts, runs or ends, taps and new
// presses do nothing. A step that completes after the page closed, or
// after the play-through it belonged to was stopped, changes nothing.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "motion/video_player.h"
#include "utils/scheduler.h"

namespace drovel::app {

class LivePhotoPlayerModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by openInlineLivePhotoPreview")

  Q_PROPERTY(QUrl imageSource READ imageSource CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(bool ready READ ready NOTIFY stateChanged)
  Q_PROPERTY(bool failed READ failed NOTIFY stateChanged)
  Q_PROPERTY(bool playing READ playing NOTIFY stateChanged)
  // The still image with the progress ring: the player is still opening.
  Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
  Q_PROPERTY(double aspectRatio READ aspectRatio NOTIFY aspectRatioChanged)
  // The player being opened or played, for the view that draws its frames;
  // null before, without a backend and once disposed of.
  Q_PROPERTY(QObject* player READ playerObject NOTIFY playerChanged)

 public:
  // A press held this long is a long press, not a tap.
  static constexpr std::chrono::milliseconds kLongPressDelay{500};
  // A play-through ends this close to the duration.
  static constexpr std::chrono::milliseconds kEndTolerance{50};

  struct Config {
    QString imagePath;
    QString videoPath;
    QString title;
  };
  struct Deps {
    // Times the long press; must outlive the model.
    Scheduler& scheduler;
    // Null, or returning null: no video backend.
    VideoPlayerFactory players;
  };

  LivePhotoPlayerModel(Config config, Deps deps, QObject* parent = nullptr);
  ~LivePhotoPlayerModel() override;

  // Starts opening the player (once).
  void open();
  // The page closed: the player is disposed of at once and nothing changes
  // any more.
  Q_INVOKABLE void close();

  // The pointer over the picture.
  Q_INVOKABLE void press();
  Q_INVOKABLE void release();
  // The press was taken away (the pointer left, a grab ended): a long
  // press ends as on a release, a tap is dropped.
  Q_INVOKABLE void cancelPress();

  QUrl imageSource() const;
  QString title() const { return m_title; }
  bool ready() const { return m_ready; }
  bool failed() const { return m_failed; }
  bool playing() const { return m_playing; }
  bool loading() const { return !m_failed && !m_ready && m_player && !m_closed; }
  double aspectRatio() const;
  bool closed() const { return m_closed; }
  VideoPlayer* player() const { return m_disposed ? nullptr : m_player.get(); }
  QObject* playerObject() const { return player(); }

 signals:
  void stateChanged();
  void aspectRatioChanged();
  void playerChanged();

 private:
  enum class Phase { Idle, Starting, Playing, Stopping };

  QCoro::Task<void> initController();
  QCoro::Task<void> playOnce();
  QCoro::Task<void> stopAndReset();
  void onPlayerValue();
  void disposePlayer();
  void setState(bool ready, bool failed, bool playing);
  void longPressStarted();
  // Ends the press; none when there was none, else whether it was long.
  std::optional<bool> endPress();
  void updateAspectRatio();

  Config m_config;
  Deps m_deps;
  QString m_title;
  std::shared_ptr<VideoPlayer> m_player;
  // The player once it opened (the page's controller).
  VideoPlayer* m_controller = nullptr;
  QMetaObject::Connection m_listener;
  bool m_opened = false;
  bool m_closed = false;
  bool m_disposed = false;
  bool m_ready = false;
  bool m_failed = false;
  bool m_playing = false;
  double m_aspect = 1.0;
  Phase m_phase = Phase::Idle;
  // Bumped whenever a play-through is stopped: the steps of an older one
  // see it and go no further.
  quint64 m_epoch = 0;
  bool m_pointerDown = false;
  bool m_longPress = false;
  std::optional<Scheduler::TimerId> m_pressTimer;
};

}  // namespace drovel::app
