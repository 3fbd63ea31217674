#pragma once
// What can be done with a received archive from the screens that list one
// (the file progress sheet, the history tab): its action sheet (open,
// extract, show in folder) and extracting it, with one password prompt
// when the archive asks for one. The result of an extraction shows as a
// note. Opening and revealing from the sheet report nothing.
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

struct ArchiveFlowDeps {
  Navigator* navigator;
  DrovelBridge& bridge;
  FileSheetTexts texts;
};

QCoro::Task<void> runArchiveActions(ArchiveFlowDeps deps, QString path, QPointer<QObject> owner);
QCoro::Task<void> runArchiveExtraction(ArchiveFlowDeps deps, QString path, QPointer<QObject> owner);

}  // namespace drovel::app
