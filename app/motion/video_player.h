#pragma once
// What the live-photo player needs of video playback: one player per local
// file, opened asynchronously, then played, paused and sought, each step
// awaited, and a value that changes as it plays. MpvVideoPlayer is the real
// one (libmpv); tests script their own.
#include <QObject>
#include <QSize>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace drovel::app {

// A step of a player that could not be done: the file cannot be opened or
// decoded, or the player was disposed of meanwhile.
class VideoPlayerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct VideoPlayerValue {
  // Opened: the duration and the frame size are known.
  bool initialized = false;
  std::chrono::milliseconds duration{0};
  std::chrono::milliseconds position{0};
  QSize size;
  // Playback reached the end of the file and stopped there.
  bool completed = false;
  // Why playback cannot go on (a decoding failure while playing); empty
  // while all is well.
  QString error;
  bool operator==(const VideoPlayerValue&) const = default;
};

class VideoPlayer : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~VideoPlayer() override = default;

  virtual VideoPlayerValue value() const = 0;
  // Opens the file; completes once it can be played (value().initialized),
  // throws VideoPlayerError when it cannot or when the player is disposed
  // of first.
  virtual QCoro::Task<void> initialize() = 0;
  // Each completes once the player has done it; throws VideoPlayerError
  // when it could not (or the player was disposed of).
  virtual QCoro::Task<void> play() = 0;
  virtual QCoro::Task<void> pause() = 0;
  virtual QCoro::Task<void> seekTo(std::chrono::milliseconds position) = 0;
  // Lets go of the file and every resource at once; what is still pending
  // fails. The object itself stays until its owner deletes it.
  virtual void dispose() = 0;

 signals:
  // The value changed: the position while playing, the end of the file, a
  // failure, the frame size.
  void valueChanged();
};

// Makes a player for a local file; null when the app cannot play video.
using VideoPlayerFactory = std::function<std::shared_ptr<VideoPlayer>(const QString& path)>;

}  // namespace drovel::app
