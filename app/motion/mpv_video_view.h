#pragma once
// Draws the frames of an MpvVideoPlayer, scaled into the item (mpv keeps
// the video's aspect ratio and fills the rest with black).
//
// Two ways, chosen once by the scene graph the window runs:
// - OpenGL: mpv's OpenGL render API draws into the item's framebuffer
//   object on the scene graph's render thread, in its GL context;
// - any other scene graph (the software one, Direct3D): mpv's software
//   render API draws into an image on the GUI thread, shown as a texture.
// `renderPath` says which ("opengl" or "software"; empty until the first
// frame of the window decided it), `framesDrawn` counts the frames mpv drew.
//
// The item must be visible (it may lie under other items) from the moment
// it gets its player: mpv loads the file only once a render context
// exists, and the item makes one when it is first drawn.
#include <QImage>
#include <QPointer>
#include <QQuickFramebufferObject>
#include <QtQml/qqmlregistration.h>
#include <memory>

#include "motion/mpv_video_player.h"

namespace drovel::app {

namespace detail {
struct MpvViewLink;
}

class MpvVideoView : public QQuickFramebufferObject {
  Q_OBJECT
  QML_ELEMENT

  // An MpvVideoPlayer; anything else draws nothing.
  Q_PROPERTY(QObject* player READ player WRITE setPlayer NOTIFY playerChanged)
  Q_PROPERTY(QString renderPath READ renderPath NOTIFY renderPathChanged)
  Q_PROPERTY(int framesDrawn READ framesDrawn NOTIFY framesDrawnChanged)

 public:
  explicit MpvVideoView(QQuickItem* parent = nullptr);
  ~MpvVideoView() override;

  QObject* player() const { return m_player; }
  void setPlayer(QObject* player);
  QString renderPath() const;
  int framesDrawn() const { return m_frames; }

  Renderer* createRenderer() const override;

 signals:
  void playerChanged();
  void renderPathChanged();
  void framesDrawnChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  friend class MpvGlRenderer;
  friend struct detail::MpvViewLink;
  enum class Path { Unknown, OpenGL, Software };

  void followCore();
  void pathChosen();
  void surfaceReady(const MpvCore* core);
  void surfaceFailed(const MpvCore* core, const QString& why);
  void frameDrawn();
  void attachSoftware();
  void drawSoftware(bool force);
  void releaseSoftware();

  QPointer<MpvVideoPlayer> m_player;
  QMetaObject::Connection m_coreConnection;
  // What the render thread reads while the GUI thread waits (synchronize):
  // the core to draw and the way back to this item.
  std::shared_ptr<MpvCore> m_core;
  std::shared_ptr<detail::MpvViewLink> m_link;
  Path m_path = Path::Unknown;
  int m_frames = 0;

  // The software way, all on the GUI thread.
  mpv_render_context* m_sw = nullptr;
  std::shared_ptr<MpvCore> m_swCore;
  // What mpv drew (the frame as stored), and what shows.
  QImage m_drawn;
  QImage m_frame;
  bool m_frameChanged = false;
};

}  // namespace drovel::app
