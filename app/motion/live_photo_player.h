#pragma once
// The live-photo player page (LivePhotoInlinePreviewPage.qml over a
// LivePhotoPlayerModel) and how openers show it.
//
//   co_await openInlineLivePhotoPreview(navigator, imagePath, videoPath, title);
//
// pushes the page through the Navigator and completes once it has closed.
// Closing the page disposes of the video player at once. The page plays
// with the players installed for the navigator's QML engine (the app
// installs libmpv's once); without any it shows the still image only.
#include <QString>
#include <qcoro/qcorotask.h>

#include "motion/video_player.h"
#include "utils/scheduler.h"

class QQmlEngine;

namespace drovel::app {

class Navigator;

inline const QString kLivePhotoPlayerPage = QStringLiteral("qrc:/Drovel/motion/LivePhotoInlinePreviewPage.qml");

// Makes `players` and `scheduler` (which times the long press; it must
// outlive the engine's pages) those of every player page of `engine`.
void installLivePhotoPlayer(QQmlEngine* engine, VideoPlayerFactory players, Scheduler& scheduler);

QCoro::Task<void> openInlineLivePhotoPreview(Navigator* navigator, QString imagePath, QString videoPath,
                                             QString title);

}  // namespace drovel::app
