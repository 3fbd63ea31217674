/*
 * Turns a tap on a folder row into the preview, action sheet or system call that serves it, and
 * builds the page model that sends taps here. makeFolderPageModel() binds a FolderLoader and these
 * actions into the model's Deps, so the model itself knows neither the navigator nor the history
 * actions. Each open or reveal carries a QPointer to HistoryActions and checks it when it starts,
 * so an action that outlives that object ends without doing anything.
 */
#include "pages/folder/folder_actions.h"

#include "pages/folder/folder_loader.h"
#include "pages/preview/preview_pages.h"

namespace drovel::app {

QCoro::Task<void> openWithSystem(QPointer<HistoryActions> history, QString path) {
  if (!history) co_return;
  QCoro::Task<void> opening = history->openPath(path);
  co_await std::move(opening);
}

namespace {

QCoro::Task<void> revealWithSystem(QPointer<HistoryActions> history, QString path) {
  if (!history) co_return;
  QCoro::Task<void> revealing = history->revealPath(path);
  co_await std::move(revealing);
}

// Nothing is opened here: the returned action holds its own copies and calls openWithSystem() when
// invoked, so history is checked at that moment and not when the preview is shown.
PreviewActions::Action opening(QPointer<HistoryActions> history, QString path) {
  return [history, path] { return openWithSystem(history, path); };
}

PreviewActions::Action revealing(QPointer<HistoryActions> history, QString path) {
  return [history, path] { return revealWithSystem(history, path); };
}

}  // namespace

// With a motion path, a still image and a player the result is Player; take away either the image
// or the player and it is System. Without a motion path it is None whatever else is set, so
// callers may dereference motionPath for both other results.
LivePhotoPlay livePhotoPlay(const FolderEntry& entry, bool hasPlayer) {
  if (!entry.motionPath) return LivePhotoPlay::None;
  return entry.previewPath && hasPlayer ? LivePhotoPlay::Player : LivePhotoPlay::System;
}

FolderScope folderScope(const FolderPageRequest& request, paths::PathStyle style) {
  FolderScope s;
  s.rootPath = request.folder;
  s.scopedEntries = request.scopeNames;
  s.scopedRootPaths = request.scopeRoots;
  // listFolder() filters the rows found on disk by scopedEntries, and takes the rows for absent
  // items from topLevelNames.
  s.topLevelNames = request.names;
  s.isReceive = request.receive;
  s.isSend = request.send;
  s.title = request.title;
  s.style = style;
  return s;
}

// The parameters are taken by value because the coroutine suspends while a preview is open. By
// then the model, and with it the closure that holds deps, may be gone.
QCoro::Task<void> actOnFolderEntry(FolderPageDeps deps, FolderTap what, FolderEntry entry) {
  switch (what) {
    case FolderTap::MediaPreview: {
      QCoro::Task<void> showing = showMediaPreview(deps.navigator, entry.displayName, entry.path,
                                                   opening(deps.history, entry.path),
                                                   revealing(deps.history, entry.path));
      co_await std::move(showing);
      break;
    }
    case FolderTap::LivePhotoPreview: {
      // Stays empty for LivePhotoPlay::None, so the preview is then handed no play action.
      PreviewActions::Action play;
      switch (livePhotoPlay(entry, bool(deps.openInlineLivePhotoPreview))) {
        case LivePhotoPlay::Player: {
          Navigator* navigator = deps.navigator;
          const auto player = deps.openInlineLivePhotoPreview;
          const QString image = *entry.previewPath;
          const QString motion = *entry.motionPath;
          const QString title = entry.displayName;
          play = [player, navigator, image, motion, title] { return player(navigator, image, motion, title); };
          break;
        }
        case LivePhotoPlay::System: play = opening(deps.history, *entry.motionPath); break;
        case LivePhotoPlay::None: break;
      }
      QCoro::Task<void> showing = showLivePhotoPreview(deps.navigator, entry.displayName, entry.previewPath,
                                                       std::move(play), opening(deps.history, entry.path));
      co_await std::move(showing);
      break;
    }
    case FolderTap::ArchiveActions:
      if (deps.showArchiveActions) {
        QCoro::Task<void> acting = deps.showArchiveActions(entry.path);
        co_await std::move(acting);
      }
      break;
    case FolderTap::OpenWithSystem: {
      QCoro::Task<void> opening = openWithSystem(deps.history, entry.path);
      co_await std::move(opening);
      break;
    }
    // FolderPageModel::tapEntry() handles these two before it calls act, so they need nothing
    // here.
    case FolderTap::EnterFolder:
    case FolderTap::None:
      break;
  }
}

FolderPageModel* makeFolderPageModel(const FolderPageDeps& deps, const FolderPageRequest& request, QObject* parent) {
  const FolderScope scope = folderScope(request);
  auto loader = std::make_shared<FolderLoader>(scope, deps.disk, deps.recognizer);
  // The closure shares ownership of the loader, which lives as long as the model's Deps. A load
  // still running after that is fine, since FolderLoader::load() copies what it needs before it
  // suspends.
  FolderPageModel::Deps m{scope, [loader](QString folder) { return loader->load(std::move(folder)); },
                          [deps](FolderTap what, FolderEntry entry) { return actOnFolderEntry(deps, what, entry); },
                          [history = deps.history](QString path) { return revealWithSystem(history, path); }};
  return new FolderPageModel(std::move(m), parent);
}

}  // namespace drovel::app
