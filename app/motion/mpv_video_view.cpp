/*
 * Draws an mpv core's video into a Qt Quick item, through mpv's OpenGL render API when the scene
 * graph runs on OpenGL and through its software API otherwise. The choice is made at the first
 * paint. A core reaches the view from the player, a render context is made on it, and that is
 * reported back so the player can load its file. From then on mpv's update callback asks for each
 * redraw. OpenGL contexts live on the render thread and software ones on the GUI thread; on both,
 * a context is freed before its core is let go.
 */
#include "motion/mpv_video_view.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMutex>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QQuickOpenGLUtils>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSGSimpleTextureNode>
#include <QTransform>
#include <mpv/render_gl.h>

namespace drovel::app {

namespace {
Q_LOGGING_CATEGORY(lcView, "drovel.video")
}

namespace detail {

// The way from mpv's threads and the render thread back to the item on the
// GUI thread. The item clears `view` (under the lock) before it goes, so a
// message posted later is simply not sent.
struct MpvViewLink {
  QMutex mutex;
  MpvVideoView* view = nullptr;

  template <typename Fn>
  void post(Fn fn) {
    // Held until the call is queued, so the item cannot be destroyed between the check and the
    // posting. If it goes after that, Qt drops the queued call along with its receiver.
    QMutexLocker lock(&mutex);
    if (!view) return;
    MpvVideoView* v = view;
    QMetaObject::invokeMethod(v, [v, fn = std::move(fn)] { fn(v); }, Qt::QueuedConnection);
  }

  // mpv's update callback: a new frame is due.
  static void frameDue(void* link) {
    // Nothing is drawn inside the callback: mpv does not allow its API to be called from there.
    // The path is also read only once back on the GUI thread.
    static_cast<MpvViewLink*>(link)->post([](MpvVideoView* v) {
      if (v->m_path == MpvVideoView::Path::Software)
        v->drawSoftware(false);
      else
        v->update();
    });
  }
};

}  // namespace detail

// Lets go of a core on the GUI thread, where the player's other calls run.
static void releaseOnGuiThread(std::shared_ptr<MpvCore> core) {
  if (!core) return;
  // The queued call owns this reference. If it is the last one, the core is destroyed when that
  // call runs, not in the middle of a frame.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [core = std::move(core)]() mutable { core.reset(); }, Qt::QueuedConnection);
}

// The OpenGL way: lives on the render thread, with the scene graph's GL
// context current in every call (its destructor included).
class MpvGlRenderer : public QQuickFramebufferObject::Renderer {
 public:
  ~MpvGlRenderer() override { release(); }

  // The GUI thread is blocked during this call, so the item's members can be read here without a
  // lock; render() then works from these copies alone.
  void synchronize(QQuickFramebufferObject* item) override {
    auto* view = static_cast<MpvVideoView*>(item);
    m_wanted = view->m_core;
    m_link = view->m_link;
  }

  void render() override {
    // A changed core, or one that became null after dispose(), is noticed only here, so the old
    // context lasts until the next frame.
    if (m_wanted != m_core) {
      release();
      if (m_wanted) create();
    }
    QOpenGLFramebufferObject* fbo = framebufferObject();
    // True without a core and also after a failed create(); the item is then plain black.
    if (!m_context) {
      QOpenGLContext::currentContext()->functions()->glClearColor(0, 0, 0, 1);
      QOpenGLContext::currentContext()->functions()->glClear(GL_COLOR_BUFFER_BIT);
      return;
    }
    mpv_opengl_fbo target{int(fbo->handle()), fbo->width(), fbo->height(), 0};
    int flipY = 0;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_OPENGL_FBO, &target},
        {MPV_RENDER_PARAM_FLIP_Y, &flipY},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    m_core->api->render(m_context, params);
    // mpv leaves its own bindings and state in the context it shares with the scene graph, which
    // would otherwise draw the rest of the window with them.
    QQuickOpenGLUtils::resetOpenGLState();
    m_link->post([](MpvVideoView* v) { v->frameDrawn(); });
  }

 private:
  static void* procAddress(void*, const char* name) {
    QOpenGLContext* gl = QOpenGLContext::currentContext();
    return gl ? reinterpret_cast<void*>(gl->getProcAddress(name)) : nullptr;
  }

  void create() {
    mpv_opengl_init_params gl{&MpvGlRenderer::procAddress, nullptr};
    char api[] = MPV_RENDER_API_TYPE_OPENGL;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_API_TYPE, api},
        {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    // The posted calls carry a bare pointer. The player only compares it with its current core, so
    // a report about an earlier core is ignored.
    const MpvCore* core = m_wanted.get();
    if (const int rc = m_wanted->api->renderCreate(&m_context, m_wanted->handle, params); rc < 0) {
      m_context = nullptr;
      const QString why = QString::fromUtf8(m_wanted->api->errorString(rc));
      m_link->post([core, why](MpvVideoView* v) { v->surfaceFailed(core, why); });
      // Not tried again for this core.
      m_core = m_wanted;
      return;
    }
    m_core = m_wanted;
    m_core->api->renderSetUpdateCallback(m_context, &detail::MpvViewLink::frameDue, m_link.get());
    // Posted only once the context exists, because this report makes the player load its file, and
    // mpv needs the context to set up video.
    m_link->post([core](MpvVideoView* v) { v->surfaceReady(core); });
  }

  void release() {
    if (m_context) {
      m_core->api->renderFree(m_context);
      m_context = nullptr;
    }
    releaseOnGuiThread(std::move(m_core));
    m_core.reset();
  }

  // The core the item wants now, while m_core is the one last tried; they differ only between a
  // change and the next render().
  std::shared_ptr<MpvCore> m_wanted;
  std::shared_ptr<MpvCore> m_core;
  // Kept while the context may call back through it.
  std::shared_ptr<detail::MpvViewLink> m_link;
  mpv_render_context* m_context = nullptr;
};

MpvVideoView::MpvVideoView(QQuickItem* parent)
    : QQuickFramebufferObject(parent), m_link(std::make_shared<detail::MpvViewLink>()) {
  // No lock is needed yet, as nothing else holds the link.
  m_link->view = this;
}

MpvVideoView::~MpvVideoView() {
  {
    QMutexLocker lock(&m_link->mutex);
    m_link->view = nullptr;
  }
  releaseSoftware();
}

QString MpvVideoView::renderPath() const {
  switch (m_path) {
    case Path::OpenGL: return QStringLiteral("opengl");
    case Path::Software: return QStringLiteral("software");
    case Path::Unknown: break;
  }
  return {};
}

// An object of another type casts to null and counts as no player. The core is fetched at once as
// well as on coreChanged, since the player may have been initialized earlier.
void MpvVideoView::setPlayer(QObject* player) {
  auto* p = qobject_cast<MpvVideoPlayer*>(player);
  if (p == m_player) return;
  QObject::disconnect(m_coreConnection);
  m_player = p;
  if (p) m_coreConnection = connect(p, &MpvVideoPlayer::coreChanged, this, &MpvVideoView::followCore);
  followCore();
  emit playerChanged();
}

void MpvVideoView::followCore() {
  std::shared_ptr<MpvCore> core = m_player ? m_player->core() : nullptr;
  if (core == m_core) return;
  m_core = std::move(core);
  // The software context goes at once (and the core with it, when nothing
  // else holds it); the OpenGL one at the next frame, on the render thread.
  if (m_swCore != m_core) releaseSoftware();
  // While the path is still unknown nothing is attached here; pathChosen() does it later.
  if (m_path == Path::Software) attachSoftware();
  update();
}

QQuickFramebufferObject::Renderer* MpvVideoView::createRenderer() const { return new MpvGlRenderer; }

QSGNode* MpvVideoView::updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) {
  // On the render thread, the GUI thread waiting.
  if (m_path == Path::Unknown) {
    // The graphics API is settled only once the scene graph runs, hence the choice at first paint.
    // Anything but OpenGL takes the software path.
    const auto api = window()->rendererInterface()->graphicsApi();
    m_path = api == QSGRendererInterface::OpenGL ? Path::OpenGL : Path::Software;
    // Queued because making the software context and telling listeners belong on the GUI thread.
    QMetaObject::invokeMethod(this, &MpvVideoView::pathChosen, Qt::QueuedConnection);
  }
  if (m_path == Path::OpenGL) return QQuickFramebufferObject::updatePaintNode(old, data);

  auto* node = static_cast<QSGSimpleTextureNode*>(old);
  if (m_frame.isNull() || width() <= 0 || height() <= 0) {
    delete node;
    return nullptr;
  }
  if (!node) {
    node = new QSGSimpleTextureNode;
    node->setOwnsTexture(true);
    node->setFiltering(QSGTexture::Linear);
    // A new node has no texture, so the current frame must be uploaded even if it was already
    // shown by an earlier node.
    m_frameChanged = true;
  }
  if (m_frameChanged) {
    node->setTexture(window()->createTextureFromImage(m_frame));
    m_frameChanged = false;
  }
  node->setRect(boundingRect());
  return node;
}

void MpvVideoView::pathChosen() {
  qCInfo(lcView).noquote() << "video frames drawn by mpv's" << renderPath() << "render API";
  emit renderPathChanged();
  if (m_path == Path::Software) attachSoftware();
}

void MpvVideoView::surfaceReady(const MpvCore* core) {
  if (m_player) m_player->surfaceAttached(core);
}

void MpvVideoView::surfaceFailed(const MpvCore* core, const QString& why) {
  qCWarning(lcView).noquote() << "mpv cannot draw here:" << why;
  if (m_player) m_player->surfaceFailed(core, why);
}

void MpvVideoView::frameDrawn() {
  ++m_frames;
  emit framesDrawnChanged();
}

void MpvVideoView::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickFramebufferObject::geometryChange(newGeometry, oldGeometry);
  // A paused video brings no new frame, so without a forced draw the old image would just be
  // stretched to the new size.
  if (m_sw && newGeometry.size() != oldGeometry.size()) drawSoftware(true);
}

void MpvVideoView::attachSoftware() {
  if (m_sw || !m_core) return;
  char api[] = MPV_RENDER_API_TYPE_SW;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_API_TYPE, api},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  if (const int rc = m_core->api->renderCreate(&m_sw, m_core->handle, params); rc < 0) {
    m_sw = nullptr;
    surfaceFailed(m_core.get(), QString::fromUtf8(m_core->api->errorString(rc)));
    return;
  }
  m_swCore = m_core;
  // mpv's software renderer cannot turn frames (libmpv 0.35 aborts on a
  // turned clip): it draws them as stored, and drawSoftware() turns them.
  const char* noTurn[] = {"set", "video-rotate", "no", nullptr};
  // Sent before surfaceReady(), which starts the loading, so that the first frame already comes
  // unturned.
  m_swCore->api->command(m_swCore->handle, noTurn);
  m_swCore->api->renderSetUpdateCallback(m_sw, &detail::MpvViewLink::frameDue, m_link.get());
  surfaceReady(m_swCore.get());
}

void MpvVideoView::drawSoftware(bool force) {
  if (!m_sw) return;
  // Asked even for a forced draw, since mpv expects this call after its update callback.
  const uint64_t flags = m_swCore->api->renderUpdate(m_sw);
  if (!force && !(flags & MPV_RENDER_UPDATE_FRAME)) return;
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  // Device pixels: 320x240 at a ratio of 2 gives 640x480. An empty item still gets a 1x1 buffer.
  const QSize pixels = (size() * dpr).toSize().expandedTo(QSize(1, 1));
  // A turned clip is drawn as stored into the item's size turned back,
  // then turned.
  const int rotation = mpvFrameRotation(*m_swCore);
  // For an item of 144x192 pixels and a turn of 90, mpv draws 192x144, and turning that image
  // gives 144x192 again.
  const QSize stored = rotation == 90 || rotation == 270 ? pixels.transposed() : pixels;
  if (m_drawn.size() != stored) m_drawn = QImage(stored, QImage::Format_RGBX8888);
  int surface[2] = {stored.width(), stored.height()};
  char format[] = "rgb0";
  size_t stride = size_t(m_drawn.bytesPerLine());
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_SW_SIZE, surface},
      {MPV_RENDER_PARAM_SW_FORMAT, format},
      {MPV_RENDER_PARAM_SW_STRIDE, &stride},
      {MPV_RENDER_PARAM_SW_POINTER, m_drawn.bits()},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  // On failure the previous frame stays on screen.
  if (m_swCore->api->render(m_sw, params) < 0) return;
  // Unturned, both images share one buffer; the next bits() call detaches m_drawn, so mpv does not
  // write into the frame being shown.
  m_frame = rotation ? m_drawn.transformed(QTransform().rotate(rotation)) : m_drawn;
  m_frameChanged = true;
  frameDrawn();
  update();
}

void MpvVideoView::releaseSoftware() {
  if (m_sw) {
    m_swCore->api->renderFree(m_sw);
    m_sw = nullptr;
  }
  // Comes after renderFree(), as this may be the last reference and destroy the core on the spot.
  m_swCore.reset();
}

}  // namespace drovel::app
