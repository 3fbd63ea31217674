#pragma once
// The file list of one transfer session, live: FileProgressSheetViewModel
// follows the session's file list in the live state and keeps a row model
// keyed by file path (folded live-photo bundles, running files first). A
// completed received archive can be opened, revealed or extracted, with
// one password prompt when the archive asks for one.
//
// The sheet lives as long as its dialog. Work a tap started belongs to the
// sheet: after every wait it goes on only while the sheet still exists,
// and a result that arrives later is dropped without a message.
#include <QCoreApplication>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <qcoro/qcorotask.h>

#include "bridge/bridge.h"
#include "bridge/models.h"
#include "utils/keyed_list_model.h"

namespace drovel::app {

class LiveStateStore;
class LanguageController;
class Navigator;

// The sheet's texts in the active language (context "FileProgressSheet").
struct FileSheetTexts {
  QString completed;
  QString transferFailed;
  QString receiving;
  QString transferring;
  QString open;
  QString extractArchive;
  QString openFolder;
  QString extractFailed;
  QString passwordRequired;
  QString enterPassword;
  QString cancel;  // the toolkit's own label of a cancel button

  static FileSheetTexts current();
};

struct FileRowView {
  Q_GADGET
  Q_PROPERTY(QString filePath MEMBER filePath)
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(QString subtitle MEMBER subtitle)
  Q_PROPERTY(QString statusLabel MEMBER statusLabel)
  Q_PROPERTY(QString statusTone MEMBER statusTone)
  Q_PROPERTY(QString statusGlyph MEMBER statusGlyph)
  Q_PROPERTY(bool tappable MEMBER tappable)

 public:
  QString filePath;
  QString name;
  QString subtitle;
  QString statusLabel;
  QString statusTone;  // theme/tone.h
  QString statusGlyph;
  bool tappable = false;
  // Not shown: what a tap acts on.
  QString finalPath;

  bool operator==(const FileRowView&) const = default;
};

// The lower-cased path ends with one of the archive suffixes.
bool isArchivePath(const QString& path);
// The text after the last "/" once every backslash is a "/"; "" for none.
QString fileBasename(const std::optional<QString>& path);
QString fileRowSubtitle(const TransferProgress& row);
// The session's list folded (live-photo bundles as one row) and ordered:
// running files first, then the others, each group in folded order.
QList<TransferProgress> fileSheetRows(const QList<TransferProgress>& list);
FileRowView fileRowView(const TransferProgress& row, const FileSheetTexts& texts);

class FileProgressSheetViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the devices screen")

  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString sessionId READ sessionId CONSTANT)
  Q_PROPERTY(QString countText READ countText NOTIFY countTextChanged)
  Q_PROPERTY(drovel::app::KeyedListModel* rows READ rows CONSTANT)

 public:
  struct Deps {
    LiveStateStore& live;
    DrovelBridge& bridge;
    // Sheets, dialogs and notes; may be null (nothing is opened).
    Navigator* navigator = nullptr;
    LanguageController* language = nullptr;
  };

  FileProgressSheetViewModel(Deps deps, QString title, QString sessionId, QObject* parent = nullptr);

  QString title() const { return m_title; }
  QString sessionId() const { return m_sessionId; }
  QString countText() const;
  KeyedListModel* rows() { return &m_rows; }

  // A tap on the row with this key: the archive actions of a completed
  // archive; nothing for other rows.
  Q_INVOKABLE void tapRow(const QString& key);
  // The action sheet of a completed archive and what follows from it.
  QCoro::Task<void> showArchiveActions(QString path);

 signals:
  void countTextChanged();

 private:
  void update(bool force);

  Deps m_deps;
  QString m_title;
  QString m_sessionId;
  FileSheetTexts m_texts;
  QList<TransferProgress> m_source;
  bool m_hasSource = false;
  KeyedListModel m_rows;
};

}  // namespace drovel::app

Q_DECLARE_METATYPE(drovel::app::FileRowView)
