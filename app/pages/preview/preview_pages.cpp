/*
 * Works out what a preview shows as a plain value, then pushes a page with it and waits until that
 * page closes. The two view builders need no navigator, so they can be checked on their own. Both
 * show functions end in showPage(), which wraps the callbacks in an object the page can call,
 * passes it along with the view's properties and releases it afterwards.
 */
#include "pages/preview/preview_pages.h"

#include <QCoreApplication>
#include <QPointer>
#include <QUrl>

#include "navigation/navigator.h"
#include "pages/history/history_card.h"

namespace drovel::app {

namespace {

QCoro::Task<void> showPage(Navigator* navigator, QString source, PreviewView view, PreviewActions::Action onPlay,
                           PreviewActions::Action onOpenFolder) {
  // Without a navigator the preview completes at once and neither action runs.
  if (!navigator) co_return;
  // Lives while the page does; the page only calls it.
  QPointer<PreviewActions> actions = new PreviewActions(std::move(onPlay), std::move(onOpenFolder), navigator);
  // Both pointers are guarded because the objects can be destroyed during the wait: the actions
  // are a child of the navigator and go with it. With a null page there is nothing to wait for,
  // and the actions are released right away.
  QPointer<NavHandle> page = navigator->pushPage(source, view.properties(actions));
  if (page) {
    const QVariant closed = co_await page->result();
    Q_UNUSED(closed);
  }
  // Deferred deletion keeps the object alive until control is back in the event loop, so a call
  // still running in it can finish.
  if (actions) actions->deleteLater();
}

}  // namespace

void PreviewActions::play() {
  // Started but not awaited, so the page stays usable while the action runs. An empty action makes
  // the call do nothing.
  if (m_play) auto running = m_play();
}

void PreviewActions::openFolder() {
  if (m_openFolder) auto running = m_openFolder();
}

// Translated anew at each call, so a preview opened after a language change gets the new texts.
// The result holds plain strings, which a later change does not touch.
PreviewTexts PreviewTexts::current() {
  PreviewTexts t;
  t.openFolder = QCoreApplication::translate("PreviewPage", "Open Folder");
  t.imageHint = QCoreApplication::translate("PreviewPage", "You can save this image to Photos or open its location.");
  t.videoHint = QCoreApplication::translate("PreviewPage", "You can save this video to Photos or open its location.");
  t.livePhotoHint =
      QCoreApplication::translate("PreviewPage", "You can save this Live Photo to Photos or open its location.");
  return t;
}

// The keys are property names in the QML pages, so renaming one means changing both sides. The map
// carries the actions as a bare pointer and does not own them.
QVariantMap PreviewView::properties(PreviewActions* actions) const {
  QVariantMap p{{QStringLiteral("title"), title},
                {QStringLiteral("imageSource"), imageSource},
                {QStringLiteral("glyph"), glyph},
                {QStringLiteral("hint"), hint},
                {QStringLiteral("openFolderText"), openFolderText},
                {QStringLiteral("actions"), QVariant::fromValue(static_cast<QObject*>(actions))}};
  // Only the media page has the property (false unless set).
  if (isVideo) p.insert(QStringLiteral("isVideo"), true);
  return p;
}

// The kind follows from the path, and the file need not exist: /d/a.mov gives the movie glyph and
// no image source, /d/a.PNG the image glyph and a file URL.
PreviewView mediaPreview(const QString& title, const QString& path, bool hasOpenFolder, const PreviewTexts& texts) {
  PreviewView v;
  v.title = title;
  v.isVideo = isVideoPath(path);
  if (isImagePath(path)) v.imageSource = QUrl::fromLocalFile(path).toString();
  // The page shows a file, never a folder.
  KnownTypeProbe probe(PathType::File);
  v.glyph = iconForPath(path, probe);
  // The hints mention opening the location, so without that action the hint stays empty. The
  // button's text is set either way.
  if (hasOpenFolder) v.hint = v.isVideo ? texts.videoHint : texts.imageHint;
  v.openFolderText = texts.openFolder;
  return v;
}

PreviewView livePhotoPreview(const QString& title, const std::optional<QString>& previewPath,
                             const PreviewTexts& texts) {
  PreviewView v;
  v.title = title;
  // A blank path counts as no still image and leaves the source empty; any other path is used
  // untrimmed.
  if (previewPath && !previewPath->trimmed().isEmpty()) v.imageSource = QUrl::fromLocalFile(*previewPath).toString();
  v.glyph = QStringLiteral("motion_photos_on");
  v.hint = texts.livePhotoHint;
  v.openFolderText = texts.openFolder;
  return v;
}

QCoro::Task<void> showMediaPreview(Navigator* navigator, QString title, QString path, PreviewActions::Action onPlay,
                                   PreviewActions::Action onOpenFolder) {
  // The view has to be built before onOpenFolder is moved from, because the hint depends on
  // whether that action is set.
  const PreviewView view = mediaPreview(title, path, bool(onOpenFolder), PreviewTexts::current());
  // Only a video's picture reacts to a tap.
  if (!view.isVideo) onPlay = {};
  QCoro::Task<void> showing = showPage(navigator, kMediaPreviewPage, view, std::move(onPlay), std::move(onOpenFolder));
  co_await std::move(showing);
}

QCoro::Task<void> showLivePhotoPreview(Navigator* navigator, QString title, std::optional<QString> previewPath,
                                       PreviewActions::Action onPlay, PreviewActions::Action onOpenFolder) {
  const PreviewView view = livePhotoPreview(title, previewPath, PreviewTexts::current());
  QCoro::Task<void> showing =
      showPage(navigator, kLivePhotoPreviewPage, view, std::move(onPlay), std::move(onOpenFolder));
  co_await std::move(showing);
}

}  // namespace drovel::app
