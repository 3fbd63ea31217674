#include "motion/mpv_video_player.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLoggingCategory>
#include <clocale>

namespace drovel::app {

namespace {

Q_LOGGING_CATEGORY(lcPlayer, "drovel.video")

using std::chrono::milliseconds;

// The player's own options, after VideoBackend::baseOptions().
const VideoBackend::Options& playerOptions() {
  static const VideoBackend::Options options = {
      // Frames go only to the render API.
      {"vo", "libmpv"},
      // Opened on its first frame, and held on the last one at the end.
      {"pause", "yes"},
      {"keep-open", "yes"},
      {"idle", "yes"},
      // A received file opens nothing else: no playlist entries, no
      // references to other files or addresses, no subtitle or audio files
      // found beside it, no remembered position.
      {"access-references", "no"},
      {"load-unsafe-playlists", "no"},
      {"sub-auto", "no"},
      {"audio-file-auto", "no"},
      {"resume-playback", "no"},
      // A cover picture of an audio file is not a video.
      {"audio-display", "no"},
      {"osd-level", "0"},
      // Decoding is done in software; no hardware interop is probed.
      {"gpu-hwdec-interop", "no"},
  };
  return options;
}

enum ObservedProperty : quint64 { kDuration = 1, kTimePos, kWidth, kHeight, kEof };

milliseconds fromSeconds(double s) { return milliseconds(qint64(s * 1000.0 + 0.5)); }

}  // namespace

MpvCore::~MpvCore() { api->terminateDestroy(handle); }

int mpvFrameRotation(const MpvCore& core) {
  int64_t degrees = 0;
  // The file's own turn, kept also when the output is told not to turn
  // (the software view turns the frames itself).
  if (core.api->getProperty(core.handle, "current-tracks/video/demux-rotation", MPV_FORMAT_INT64, &degrees) < 0 &&
      core.api->getProperty(core.handle, "video-params/rotate", MPV_FORMAT_INT64, &degrees) < 0)
    return 0;
  const int d = int(((degrees % 360) + 360) % 360);
  return d == 90 || d == 180 || d == 270 ? d : 0;
}

MpvVideoPlayer::MpvVideoPlayer(std::shared_ptr<const MpvClient> api, QString path, QObject* parent)
    : VideoPlayer(parent), m_api(std::move(api)), m_path(std::move(path)) {}

MpvVideoPlayer::~MpvVideoPlayer() { dispose(); }

VideoPlayerFactory MpvVideoPlayer::factory(const VideoBackend& backend) {
  std::shared_ptr<const MpvClient> api = backend.sharedClient();
  if (!api) return {};
  return [api](const QString& path) -> std::shared_ptr<VideoPlayer> {
    return std::make_shared<MpvVideoPlayer>(api, path);
  };
}

QString MpvVideoPlayer::errorText(int code) const { return QString::fromUtf8(m_api->errorString(code)); }

QCoro::Task<void> MpvVideoPlayer::initialize() {
  if (m_stage != Stage::Created) throw VideoPlayerError("the player was opened already");
  // libmpv refuses to start unless numbers are formatted the C way.
  std::setlocale(LC_NUMERIC, "C");
  mpv_handle* h = m_api->create();
  if (!h) throw VideoPlayerError("libmpv could not create a player");
  auto core = std::make_shared<MpvCore>(m_api, h);
  VideoBackend::Options options = VideoBackend::baseOptions();
  options += playerOptions();
  for (const auto& [name, value] : options) {
    const int rc = m_api->setOptionString(h, name.constData(), value.constData());
    if (rc < 0) throw VideoPlayerError(QStringLiteral("libmpv option %1: %2").arg(QString::fromUtf8(name), errorText(rc)).toStdString());
  }
  if (const int rc = m_api->initialize(h); rc < 0)
    throw VideoPlayerError(QStringLiteral("libmpv initialise: %1").arg(errorText(rc)).toStdString());
  m_api->observeProperty(h, kDuration, "duration", MPV_FORMAT_DOUBLE);
  m_api->observeProperty(h, kTimePos, "time-pos", MPV_FORMAT_DOUBLE);
  m_api->observeProperty(h, kWidth, "dwidth", MPV_FORMAT_INT64);
  m_api->observeProperty(h, kHeight, "dheight", MPV_FORMAT_INT64);
  m_api->observeProperty(h, kEof, "eof-reached", MPV_FORMAT_FLAG);
  // Called on one of mpv's threads, never after dispose() has cleared it:
  // the events are read on this object's thread.
  m_api->setWakeupCallback(
      h,
      [](void* player) {
        QMetaObject::invokeMethod(static_cast<MpvVideoPlayer*>(player), "drainEvents", Qt::QueuedConnection);
      },
      this);
  m_core = std::move(core);
  m_stage = Stage::WaitingForSurface;
  m_opening = std::make_shared<Pending>();
  const std::shared_ptr<Pending> opening = m_opening;
  emit coreChanged();
  co_await opening->gate.wait();
  if (!opening->error.isEmpty()) throw VideoPlayerError(opening->error.toStdString());
}

void MpvVideoPlayer::surfaceAttached(const MpvCore* core) {
  if (m_stage != Stage::WaitingForSurface || !m_core || m_core.get() != core) return;
  m_stage = Stage::Loading;
  const QByteArray file = QFileInfo(m_path).absoluteFilePath().toUtf8();
  const char* args[] = {"loadfile", file.constData(), nullptr};
  if (const int rc = m_api->command(m_core->handle, args); rc < 0) {
    std::vector<std::shared_ptr<Pending>> done;
    failOpening(errorText(rc), &done);
    for (const auto& p : done) p->gate.open();
  }
}

void MpvVideoPlayer::surfaceFailed(const MpvCore* core, const QString& why) {
  if (m_stage != Stage::WaitingForSurface || !m_core || m_core.get() != core) return;
  std::vector<std::shared_ptr<Pending>> done;
  failOpening(QStringLiteral("no video output: ") + why, &done);
  for (const auto& p : done) p->gate.open();
}

void MpvVideoPlayer::drainEvents() {
  if (!m_core) return;
  bool changed = false;
  std::vector<std::shared_ptr<Pending>> done;
  while (m_core) {
    const mpv_event* e = m_api->waitEvent(m_core->handle, 0);
    if (!e || e->event_id == MPV_EVENT_NONE) break;
    handleEvent(*e, &changed, &done);
  }
  // Listeners and awaiting steps run last: they may dispose of the player.
  if (changed && m_stage == Stage::Open) emit valueChanged();
  for (const auto& p : done) p->gate.open();
}

void MpvVideoPlayer::handleEvent(const mpv_event& e, bool* changed,
                                 std::vector<std::shared_ptr<Pending>>* done) {
  switch (e.event_id) {
    case MPV_EVENT_PROPERTY_CHANGE: {
      const auto* p = static_cast<const mpv_event_property*>(e.data);
      const bool has = p->format != MPV_FORMAT_NONE && p->data;
      VideoPlayerValue v = m_value;
      switch (e.reply_userdata) {
        case kDuration: v.duration = has ? fromSeconds(*static_cast<double*>(p->data)) : milliseconds(0); break;
        case kTimePos: v.position = has ? fromSeconds(*static_cast<double*>(p->data)) : milliseconds(0); break;
        case kWidth: m_storedSize.setWidth(has ? int(*static_cast<int64_t*>(p->data)) : 0); break;
        case kHeight: m_storedSize.setHeight(has ? int(*static_cast<int64_t*>(p->data)) : 0); break;
        case kEof: v.completed = has && *static_cast<int*>(p->data) != 0; break;
        default: break;
      }
      v.size = m_rotation == 90 || m_rotation == 270 ? m_storedSize.transposed() : m_storedSize;
      if (m_stage != Stage::Open) {
        // Read again when opening completes; the frame size and duration
        // reported before then count from there.
        v.initialized = false;
      }
      if (!(v == m_value)) {
        m_value = v;
        *changed = true;
      }
      break;
    }
    case MPV_EVENT_FILE_LOADED:
      m_fileLoaded = true;
      break;
    case MPV_EVENT_PLAYBACK_RESTART:
      // The first one after loading: the first frame is decoded and shown.
      if (m_stage == Stage::Loading && m_fileLoaded) finishOpening(done);
      break;
    case MPV_EVENT_END_FILE: {
      const auto* end = static_cast<const mpv_event_end_file*>(e.data);
      if (m_stage == Stage::Loading) {
        failOpening(end->reason == MPV_END_FILE_REASON_ERROR ? errorText(end->error)
                                                             : QStringLiteral("the file ended before it showed"),
                    done);
      } else if (m_stage == Stage::Open) {
        if (end->reason == MPV_END_FILE_REASON_ERROR) {
          m_value.error = errorText(end->error);
          *changed = true;
        } else if (end->reason == MPV_END_FILE_REASON_EOF) {
          m_value.completed = true;
          *changed = true;
        }
      }
      break;
    }
    case MPV_EVENT_COMMAND_REPLY:
    case MPV_EVENT_SET_PROPERTY_REPLY: {
      auto it = m_pending.find(e.reply_userdata);
      if (it == m_pending.end()) break;
      if (e.error < 0) it->second->error = errorText(e.error);
      done->push_back(it->second);
      m_pending.erase(it);
      break;
    }
    case MPV_EVENT_SHUTDOWN:
      if (m_stage == Stage::Loading || m_stage == Stage::WaitingForSurface)
        failOpening(QStringLiteral("the player shut down"), done);
      else if (m_stage == Stage::Open && m_value.error.isEmpty()) {
        m_value.error = QStringLiteral("the player shut down");
        *changed = true;
      }
      break;
    default:
      break;
  }
}

void MpvVideoPlayer::finishOpening(std::vector<std::shared_ptr<Pending>>* done) {
  mpv_handle* h = m_core->handle;
  double duration = 0;
  int64_t width = 0;
  int64_t height = 0;
  // A duration the file does not give reads as 0.
  if (m_api->getProperty(h, "duration", MPV_FORMAT_DOUBLE, &duration) < 0) duration = 0;
  if (m_api->getProperty(h, "dwidth", MPV_FORMAT_INT64, &width) < 0 ||
      m_api->getProperty(h, "dheight", MPV_FORMAT_INT64, &height) < 0 || width <= 0 || height <= 0) {
    failOpening(QStringLiteral("the file has no video that can be shown"), done);
    return;
  }
  m_storedSize = QSize(int(width), int(height));
  m_rotation = mpvFrameRotation(*m_core);
  m_value.initialized = true;
  m_value.duration = fromSeconds(duration);
  m_value.size = m_rotation == 90 || m_rotation == 270 ? m_storedSize.transposed() : m_storedSize;
  m_value.error.clear();
  m_stage = Stage::Open;
  if (m_opening) done->push_back(std::exchange(m_opening, nullptr));
}

void MpvVideoPlayer::failOpening(const QString& why, std::vector<std::shared_ptr<Pending>>* done) {
  qCInfo(lcPlayer).noquote() << "cannot play" << m_path << "-" << why;
  if (!m_opening) return;
  m_opening->error = why.isEmpty() ? QStringLiteral("cannot be played") : why;
  done->push_back(std::exchange(m_opening, nullptr));
}

QCoro::Task<void> MpvVideoPlayer::request(std::function<int(mpv_handle*, quint64)> send) {
  if (m_stage != Stage::Open || !m_core) throw VideoPlayerError("the player is not open");
  const quint64 id = m_nextReply++;
  auto pending = std::make_shared<Pending>();
  if (const int rc = send(m_core->handle, id); rc < 0) throw VideoPlayerError(errorText(rc).toStdString());
  m_pending.emplace(id, pending);
  co_await pending->gate.wait();
  if (!pending->error.isEmpty()) throw VideoPlayerError(pending->error.toStdString());
}

QCoro::Task<void> MpvVideoPlayer::play() {
  const std::shared_ptr<const MpvClient> api = m_api;
  return request([api](mpv_handle* h, quint64 id) {
    int no = 0;
    return api->setPropertyAsync(h, id, "pause", MPV_FORMAT_FLAG, &no);
  });
}

QCoro::Task<void> MpvVideoPlayer::pause() {
  const std::shared_ptr<const MpvClient> api = m_api;
  return request([api](mpv_handle* h, quint64 id) {
    int yes = 1;
    return api->setPropertyAsync(h, id, "pause", MPV_FORMAT_FLAG, &yes);
  });
}

QCoro::Task<void> MpvVideoPlayer::seekTo(milliseconds position) {
  const std::shared_ptr<const MpvClient> api = m_api;
  const QByteArray seconds = QByteArray::number(double(position.count()) / 1000.0, 'f', 3);
  QPointer<MpvVideoPlayer> self(this);
  // Made before it is awaited: GCC 12 mishandles temporaries in a
  // co_await expression.
  QCoro::Task<void> sent = request([api, seconds](mpv_handle* h, quint64 id) {
    const char* args[] = {"seek", seconds.constData(), "absolute+exact", nullptr};
    return api->commandAsync(h, id, args);
  });
  co_await std::move(sent);
  // The position and the end flag follow at once, not only when mpv
  // reports them (a step awaiting this one reads them next).
  if (!self || m_stage != Stage::Open) co_return;
  VideoPlayerValue v = m_value;
  v.position = position;
  v.completed = false;
  if (v == m_value) co_return;
  m_value = v;
  emit valueChanged();
}

void MpvVideoPlayer::dispose() {
  if (m_stage == Stage::Disposed) return;
  m_stage = Stage::Disposed;
  std::vector<std::shared_ptr<Pending>> done;
  if (m_opening) {
    m_opening->error = QStringLiteral("the player was closed");
    done.push_back(std::exchange(m_opening, nullptr));
  }
  for (auto& [id, p] : m_pending) {
    p->error = QStringLiteral("the player was closed");
    done.push_back(p);
  }
  m_pending.clear();
  if (m_core) {
    mpv_handle* h = m_core->handle;
    m_api->setWakeupCallback(h, nullptr, nullptr);
    const char* stop[] = {"stop", nullptr};
    m_api->command(h, stop);
    // The views let go of their render contexts (see coreChanged); the
    // core goes with the last of them.
    m_core.reset();
    emit coreChanged();
  }
  for (const auto& p : done) p->gate.open();
}

}  // namespace drovel::app
