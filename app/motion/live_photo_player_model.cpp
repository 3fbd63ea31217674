/*
 * Loads the motion video of a live photo and turns pointer presses into single play-throughs. The
 * player calls are coroutines, so the page may close, or a play-through may be stopped, while one
 * is suspended; each step therefore checks the model, m_closed and, where needed, the epoch before
 * going on. m_phase admits one play-through at a time, and both gestures and player values end it
 * through stopAndReset.
 */
#include "motion/live_photo_player_model.h"

#include <QFileInfo>

namespace drovel::app {

// m_title reads m_config, which works because m_config is declared, and so initialised, before it.
LivePhotoPlayerModel::LivePhotoPlayerModel(Config config, Deps deps, QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_deps(std::move(deps)), m_title(m_config.title.trimmed()) {}

LivePhotoPlayerModel::~LivePhotoPlayerModel() { close(); }

QUrl LivePhotoPlayerModel::imageSource() const {
  return m_config.imagePath.isEmpty() ? QUrl() : QUrl::fromLocalFile(m_config.imagePath);
}

double LivePhotoPlayerModel::aspectRatio() const { return m_aspect; }

// Falls back to 1.0 until an opened player reports a size with no zero side; 1920 by 1080 then
// gives about 1.78.
void LivePhotoPlayerModel::updateAspectRatio() {
  double aspect = 1.0;
  if (m_controller) {
    const VideoPlayerValue v = m_controller->value();
    if (v.initialized && v.size.width() != 0 && v.size.height() != 0) {
      const double q = double(v.size.width()) / double(v.size.height());
      if (q > 0) aspect = q;
    }
  }
  if (aspect == m_aspect) return;
  m_aspect = aspect;
  emit aspectRatioChanged();
}

void LivePhotoPlayerModel::setState(bool ready, bool failed, bool playing) {
  if (ready == m_ready && failed == m_failed && playing == m_playing) return;
  m_ready = ready;
  m_failed = failed;
  m_playing = playing;
  emit stateChanged();
}

void LivePhotoPlayerModel::open() {
  if (m_opened || m_closed) return;
  m_opened = true;
  // The task starts running at the call and continues after this Task object is dropped; the same
  // holds for the other `running` variables.
  auto running = initController();
}

QCoro::Task<void> LivePhotoPlayerModel::initController() {
  if (!QFileInfo(m_config.videoPath).isFile()) {
    setState(false, true, false);
    co_return;
  }
  std::shared_ptr<VideoPlayer> player = m_deps.players ? m_deps.players(m_config.videoPath) : nullptr;
  // No backend: the still image stays, without the ring.
  if (!player) co_return;
  // Stored before the wait below, so close() can dispose of a player that is still opening.
  m_player = player;
  emit playerChanged();
  // Sent directly because setState would see its three flags unchanged, while `loading` also
  // depends on m_player.
  emit stateChanged();  // loading

  QPointer<LivePhotoPlayerModel> self(this);
  bool opened = true;
  try {
    co_await player->initialize();
  } catch (const VideoPlayerError&) {
    opened = false;
  }
  // Closed meanwhile: close() has disposed of the player already.
  if (!self || m_closed) co_return;
  if (!opened) {
    disposePlayer();
    setState(false, true, false);
    co_return;
  }
  m_listener = connect(player.get(), &VideoPlayer::valueChanged, this, &LivePhotoPlayerModel::onPlayerValue);
  // Set only after a successful open; until then playOnce finds no controller and gestures start
  // nothing.
  m_controller = player.get();
  updateAspectRatio();
  setState(true, false, false);
}

void LivePhotoPlayerModel::disposePlayer() {
  if (!m_player || m_disposed) return;
  // Set before dispose() so that player() already returns null if the player signals during the
  // call.
  m_disposed = true;
  QObject::disconnect(m_listener);
  m_player->dispose();
  emit playerChanged();
}

void LivePhotoPlayerModel::close() {
  if (m_closed) return;
  // Set first, so that anything triggered by the disposal below already finds the model closed.
  m_closed = true;
  if (m_pressTimer) m_deps.scheduler.cancel(*m_pressTimer);
  m_pressTimer.reset();
  ++m_epoch;
  disposePlayer();
  m_controller = nullptr;
}

void LivePhotoPlayerModel::press() {
  if (m_closed || m_pointerDown) return;
  m_pointerDown = true;
  m_longPress = false;
  m_pressTimer = m_deps.scheduler.singleShot(kLongPressDelay, this, [this] {
    // The timer has fired, so endPress must not find an id to cancel.
    m_pressTimer.reset();
    longPressStarted();
  });
}

void LivePhotoPlayerModel::longPressStarted() {
  if (!m_pointerDown || m_closed) return;
  m_longPress = true;
  auto running = playOnce();
}

// Clears the press as it reads it, so a release following a cancel gets none and does nothing.
std::optional<bool> LivePhotoPlayerModel::endPress() {
  if (!m_pointerDown) return std::nullopt;
  m_pointerDown = false;
  if (m_pressTimer) m_deps.scheduler.cancel(*m_pressTimer);
  m_pressTimer.reset();
  return std::exchange(m_longPress, false);
}

// A release after 200 ms cancels the timer and plays as a tap. After 600 ms the video was already
// started by the timer at 500 ms, so the release stops it.
void LivePhotoPlayerModel::release() {
  const std::optional<bool> longPress = endPress();
  if (!longPress || m_closed) return;
  if (*longPress) {
    auto running = stopAndReset();
  } else {
    auto running = playOnce();
  }
}

void LivePhotoPlayerModel::cancelPress() {
  const std::optional<bool> longPress = endPress();
  // No press and a short press are treated alike here: neither has started anything that needs
  // stopping.
  if (longPress.value_or(false) && !m_closed) {
    auto running = stopAndReset();
  }
}

QCoro::Task<void> LivePhotoPlayerModel::playOnce() {
  VideoPlayer* controller = m_controller;
  if (m_closed || !controller || !controller->value().initialized || m_phase != Phase::Idle) co_return;
  // Set before the first wait, so a second call made meanwhile is turned away by the Idle check.
  m_phase = Phase::Starting;
  // stopAndReset and close() raise m_epoch, so a changed value after a wait means this
  // play-through was ended.
  const quint64 epoch = m_epoch;
  QPointer<LivePhotoPlayerModel> self(this);
  // The player outlives this step even when the page goes meanwhile.
  const std::shared_ptr<VideoPlayer> keep = m_player;
  try {
    co_await controller->seekTo(std::chrono::milliseconds(0));
    if (!self || m_closed || epoch != m_epoch) co_return;
    co_await controller->play();
  } catch (const VideoPlayerError&) {
    // Only the current play-through may reset the phase; after a stop, the phase belongs to
    // stopAndReset.
    if (self && !m_closed && epoch == m_epoch) m_phase = Phase::Idle;
    co_return;
  }
  if (!self || m_closed || epoch != m_epoch) co_return;
  m_phase = Phase::Playing;
  setState(m_ready, m_failed, true);
  // The end may have come while play() was still on its way.
  onPlayerValue();
}

QCoro::Task<void> LivePhotoPlayerModel::stopAndReset() {
  VideoPlayer* controller = m_controller;
  // Nothing runs (a release after the end already rewound), or it is
  // already being stopped.
  if (m_closed || !controller || m_phase == Phase::Idle || m_phase == Phase::Stopping) co_return;
  m_phase = Phase::Stopping;
  // Also invalidates a playOnce still waiting in its Starting phase, which then leaves without
  // setting Playing.
  const quint64 epoch = ++m_epoch;
  QPointer<LivePhotoPlayerModel> self(this);
  const std::shared_ptr<VideoPlayer> keep = m_player;
  try {
    co_await controller->pause();
    if (!self || m_closed) co_return;
    // Skipped when pause() throws; the state is reset below either way, and the next playOnce
    // seeks to 0 itself.
    co_await controller->seekTo(std::chrono::milliseconds(0));
  } catch (const VideoPlayerError&) {
    // The still image comes back all the same.
  }
  if (!self || m_closed || epoch != m_epoch) co_return;
  m_phase = Phase::Idle;
  setState(m_ready, m_failed, false);
}

void LivePhotoPlayerModel::onPlayerValue() {
  if (m_closed || !m_controller) return;
  updateAspectRatio();
  const VideoPlayerValue v = m_controller->value();
  if (!v.initialized || m_phase != Phase::Playing) return;
  // With a duration of 3000 ms the end is reached at 2950 ms. A duration of 0 turns this test off,
  // since position 0 would otherwise count as the end.
  const bool atEnd = v.duration > std::chrono::milliseconds(0) && v.position >= v.duration - kEndTolerance;
  if (atEnd || v.completed || !v.error.isEmpty()) {
    // The phase becomes Stopping before the first wait, so further values arriving meanwhile do
    // not start a second stop.
    auto running = stopAndReset();
  }
}

}  // namespace drovel::app
