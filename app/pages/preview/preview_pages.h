#pragma once
// The two preview pages: one image or video file, and one live photo (its
// still image; its motion video plays elsewhere). The pages read nothing
// but the image they show and hold no state: what they show is worked out
// here, and what a tap or "Open Folder" does is the opener's, given as
// actions (none: the page offers nothing for it).
//
// show*Preview() pushes the page through the Navigator and completes once
// it is closed.
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace drovel::app {

class Navigator;

// What the page's picture and its button do; each may be none.
class PreviewActions : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the preview's opener")
  Q_PROPERTY(bool canPlay READ canPlay CONSTANT)
  Q_PROPERTY(bool canOpenFolder READ canOpenFolder CONSTANT)

 public:
  using Action = std::function<QCoro::Task<void>()>;
  PreviewActions(Action play, Action openFolder, QObject* parent = nullptr)
      : QObject(parent), m_play(std::move(play)), m_openFolder(std::move(openFolder)) {}

  bool canPlay() const { return bool(m_play); }
  bool canOpenFolder() const { return bool(m_openFolder); }
  Q_INVOKABLE void play();
  Q_INVOKABLE void openFolder();

 private:
  Action m_play;
  Action m_openFolder;
};

// The pages' texts in the active language (context "PreviewPage").
struct PreviewTexts {
  QString openFolder;
  QString imageHint;
  QString videoHint;
  QString livePhotoHint;
  static PreviewTexts current();
};

// What a preview page shows (its QML properties).
struct PreviewView {
  QString title;
  QString imageSource;  // a file URL; "" when there is no image to try
  bool isVideo = false;
  QString glyph;  // shown when the image cannot be
  QString hint;   // "" when there is none
  QString openFolderText;
  bool operator==(const PreviewView&) const = default;
  QVariantMap properties(PreviewActions* actions) const;
};

// An image or a video file; `hasOpenFolder`: an "Open Folder" action is
// given.
PreviewView mediaPreview(const QString& title, const QString& path, bool hasOpenFolder, const PreviewTexts& texts);
PreviewView livePhotoPreview(const QString& title, const std::optional<QString>& previewPath,
                             const PreviewTexts& texts);

inline const QString kMediaPreviewPage = QStringLiteral("qrc:/Drovel/pages/preview/MediaPreviewPage.qml");
inline const QString kLivePhotoPreviewPage = QStringLiteral("qrc:/Drovel/pages/preview/LivePhotoPreviewPage.qml");

QCoro::Task<void> showMediaPreview(Navigator* navigator, QString title, QString path, PreviewActions::Action onPlay,
                                   PreviewActions::Action onOpenFolder);
QCoro::Task<void> showLivePhotoPreview(Navigator* navigator, QString title, std::optional<QString> previewPath,
                                       PreviewActions::Action onPlay, PreviewActions::Action onOpenFolder);

}  // namespace drovel::app
