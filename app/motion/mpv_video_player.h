#pragma once
// A VideoPlayer over libmpv (the client API resolved by VideoBackend).
//
// One mpv core per player, set up with VideoBackend::baseOptions() and
// the player's own: video only through the render API (vo=libmpv, drawn by
// an MpvVideoView), paused at first, kept open at the end of the file, and
// no references followed out of the file (a received file that is really
// a playlist or refers to other files or addresses opens nothing else).
//
// Opening waits for a view to attach its render context (mpv can set its
// video up only once there is one), then loads the file. It succeeds once
// the file is loaded and the first frame is shown (paused at 0) with the
// frame size known; the end of the file or an error before that fails it,
// so a file whose video cannot be decoded fails to open. After that, an
// error while playing shows in value().error, and the end of the file in
// value().completed (mpv pauses on the last frame).
//
// Events of the core arrive on the player's (the GUI) thread. dispose()
// stops playback and lets go of the core at once; the core is destroyed as
// soon as no view still holds a render context on it (a view on the render
// thread frees its own at its next frame).
#include <QPointer>
#include <QString>
#include <memory>
#include <unordered_map>

#include "motion/video_player.h"
#include "utils/async_gate.h"
#include "utils/video_backend.h"

namespace drovel::app {

// One mpv core; destroyed (mpv_terminate_destroy) with its last holder. A
// render context on it must be freed before that.
struct MpvCore {
  MpvCore(std::shared_ptr<const MpvClient> api, mpv_handle* handle) : api(std::move(api)), handle(handle) {}
  ~MpvCore();
  MpvCore(const MpvCore&) = delete;
  MpvCore& operator=(const MpvCore&) = delete;

  const std::shared_ptr<const MpvClient> api;
  mpv_handle* const handle;
};

// The clockwise turn (0, 90, 180 or 270 degrees) the file asks its frames
// to be shown with (phones store portrait clips as turned landscape ones);
// 0 when none is known yet.
int mpvFrameRotation(const MpvCore& core);

class MpvVideoPlayer : public VideoPlayer {
  Q_OBJECT

 public:
  MpvVideoPlayer(std::shared_ptr<const MpvClient> api, QString path, QObject* parent = nullptr);
  ~MpvVideoPlayer() override;

  // A factory over the backend; makes nothing when the backend is not
  // available.
  static VideoPlayerFactory factory(const VideoBackend& backend);

  VideoPlayerValue value() const override { return m_value; }
  QCoro::Task<void> initialize() override;
  QCoro::Task<void> play() override;
  QCoro::Task<void> pause() override;
  QCoro::Task<void> seekTo(std::chrono::milliseconds position) override;
  void dispose() override;

  // For the view: the core to draw from (null before initialize() and
  // after dispose()), and the view's report that a render context on it
  // exists, so the file can be loaded.
  std::shared_ptr<MpvCore> core() const { return m_core; }
  void surfaceAttached(const MpvCore* core);
  // The view could not make one: opening fails.
  void surfaceFailed(const MpvCore* core, const QString& why);

 signals:
  // The core is there to be drawn from; or it is gone (dispose()).
  void coreChanged();

 private:
  struct Pending {
    AsyncGate gate;
    QString error;
  };
  enum class Stage { Created, WaitingForSurface, Loading, Open, Disposed };

  Q_INVOKABLE void drainEvents();
  void handleEvent(const mpv_event& e, bool* changed, std::vector<std::shared_ptr<Pending>>* done);
  void finishOpening(std::vector<std::shared_ptr<Pending>>* done);
  void failOpening(const QString& why, std::vector<std::shared_ptr<Pending>>* done);
  // Sends an asynchronous request; the returned step completes with its
  // reply.
  QCoro::Task<void> request(std::function<int(mpv_handle*, quint64)> send);
  QString errorText(int code) const;

  std::shared_ptr<const MpvClient> m_api;
  QString m_path;
  std::shared_ptr<MpvCore> m_core;
  Stage m_stage = Stage::Created;
  bool m_fileLoaded = false;
  VideoPlayerValue m_value;
  // The frame as stored, and its turn: value().size is the frame shown.
  QSize m_storedSize;
  int m_rotation = 0;
  std::shared_ptr<Pending> m_opening;
  quint64 m_nextReply = 1;
  std::unordered_map<quint64, std::shared_ptr<Pending>> m_pending;
};

}  // namespace drovel::app
