#pragma once
// The archive screens' texts in the active language (context "Archive").
#include <QString>

namespace drovel::app {

struct ArchiveTexts {
  QString archiveContents;
  QString extractAll;
  QString open;
  QString openFolder;
  QString openExtractedFolder;
  QString extractAgain;
  QString passwordRequired;
  QString enterPassword;
  QString extractArchive;
  QString wrongPassword;
  QString extractFailed;
  QString extracting;  // "Extracting..." (the count follows)
  QString cancel;
  QString opening;
  QString archiveEmpty;
  QString back;
  QString toolkitOk;
  QString toolkitCancel;

  static ArchiveTexts current();
  // "Extracted N files".
  static QString extracted(int count);
  // A folder row's subtitle: the entries below it.
  static QString files(int count);
};

}  // namespace drovel::app
