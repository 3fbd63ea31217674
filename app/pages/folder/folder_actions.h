#pragma once
// What the folder page's rows do, and the page's model made for the
// history tab. Images and videos open in the media preview, live photos in
// the live-photo preview (whose play action opens the live-photo player,
// or the motion video with the system when there is no still image),
// archives in their action sheet, anything else with the system. Opening
// and revealing are the history tab's own actions (through the daemon,
// behind a busy dialog, failures as notes).
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <qcoro/qcorotask.h>

#include "motion/motion_recognizer.h"
#include "pages/folder/folder_page_model.h"
#include "pages/history/history_actions.h"
#include "utils/file_probe.h"

namespace drovel::app {

class Navigator;

// Pushes the live-photo player on the still image and the motion video,
// titled, and completes when it is closed.
using LivePhotoPlayerOpener = std::function<QCoro::Task<void>(Navigator*, QString, QString, QString)>;

struct FolderPageDeps {
  Navigator* navigator = nullptr;
  // Open and reveal; the page does nothing for them once it is gone.
  QPointer<HistoryActions> history;
  // What the loader reads: the disk itself and the process's recognizer.
  FileProbe& disk;
  MotionRecognizer& recognizer;
  std::function<QCoro::Task<void>(QString)> showArchiveActions = {};
  LivePhotoPlayerOpener openInlineLivePhotoPreview = {};
};

// What the live-photo preview's picture plays: nothing without a motion
// video, the player with a still image (and a player), else the video
// with the system.
enum class LivePhotoPlay { None, Player, System };
LivePhotoPlay livePhotoPlay(const FolderEntry& entry, bool hasPlayer);

// Opens the path with the system through the history tab's action while
// that exists.
QCoro::Task<void> openWithSystem(QPointer<HistoryActions> history, QString path);

FolderScope folderScope(const FolderPageRequest& request, paths::PathStyle style = paths::kNativeStyle);

// What a tap on `entry` does (all but stepping into a folder).
QCoro::Task<void> actOnFolderEntry(FolderPageDeps deps, FolderTap what, FolderEntry entry);

// The model of one folder page, loading its base folder already.
FolderPageModel* makeFolderPageModel(const FolderPageDeps& deps, const FolderPageRequest& request,
                                     QObject* parent = nullptr);

}  // namespace drovel::app
