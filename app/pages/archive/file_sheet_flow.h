#pragma once
// The file progress sheet's own archive actions: its three-row sheet
// (open, extract, show in folder) and extracting through the bridge's
// extractArchive, with one password prompt when the archive asks for one.
// The result of an extraction shows as a note. Opening and revealing from
// the sheet report nothing. (The history screens' fuller flows are in
// archive_actions.h.)
//
// Each flow belongs to `owner`: after every wait it goes on only while
// the owner exists, and a result that arrives later is dropped without a
// message.
#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "bridge/bridge.h"
#include "pages/file_progress/file_progress_sheet.h"

namespace drovel::app {

class Navigator;

struct FileSheetArchiveDeps {
  Navigator* navigator;
  DrovelBridge& bridge;
  FileSheetTexts texts;
};

QCoro::Task<void> runFileSheetArchiveActions(FileSheetArchiveDeps deps, QString path, QPointer<QObject> owner);
QCoro::Task<void> runFileSheetExtraction(FileSheetArchiveDeps deps, QString path, QPointer<QObject> owner);

}  // namespace drovel::app
