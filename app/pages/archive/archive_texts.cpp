/*
 * Looks up the archive screens' texts through Qt's translation system, in the language installed
 * at the moment of the call. current() returns a struct of finished strings, so a language change
 * reaches a screen only through a new call. The two counted texts are functions because their
 * wording depends on the number.
 */
#include "pages/archive/archive_texts.h"

#include <QCoreApplication>

#include "l10n/toolkit_texts.h"

namespace drovel::app {

ArchiveTexts ArchiveTexts::current() {
  ArchiveTexts t;
  t.archiveContents = QCoreApplication::translate("Archive", "Archive Contents");
  t.extractAll = QCoreApplication::translate("Archive", "Extract All");
  t.open = QCoreApplication::translate("Archive", "Open");
  t.openFolder = QCoreApplication::translate("Archive", "Open Folder");
  t.openExtractedFolder = QCoreApplication::translate("Archive", "Open extracted folder");
  t.extractAgain = QCoreApplication::translate("Archive", "Extract again");
  t.passwordRequired = QCoreApplication::translate("Archive", "Password Required");
  t.enterPassword = QCoreApplication::translate("Archive", "Enter archive password");
  t.extractArchive = QCoreApplication::translate("Archive", "Extract Archive");
  t.wrongPassword = QCoreApplication::translate("Archive", "Wrong password, please try again");
  t.extractFailed = QCoreApplication::translate("Archive", "Extract failed");
  t.extracting = QCoreApplication::translate("Archive", "Extracting...");
  t.cancel = QCoreApplication::translate("Archive", "Cancel");
  t.opening = QCoreApplication::translate("Archive", "Opening…");
  t.archiveEmpty = QCoreApplication::translate("Archive", "Archive is empty");
  t.back = QCoreApplication::translate("Archive", "Back");
  // These two come from the shared toolkit texts, not from the "Archive" context.
  t.toolkitOk = toolkitOkText();
  t.toolkitCancel = toolkitCancelText();
  return t;
}

QString ArchiveTexts::extracted(int count) {
  // The count replaces %n and also selects the plural form when a translation is loaded.
  return QCoreApplication::translate("Archive", "Extracted %n file(s)", nullptr, count);
}

QString ArchiveTexts::files(int count) {
  return QCoreApplication::translate("Archive", "%n file(s)", nullptr, count);
}

}  // namespace drovel::app
