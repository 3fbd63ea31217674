#pragma once
// What a history card does when the user acts on it: the tap, the actions
// sheet (long press or "more"), opening and revealing through the daemon
// behind a busy dialog, deleting one result with or without its local
// files, clearing a direction of the history, and the folder page scoped to
// a result.
//
// The choices (action state, tap routing, sheet rows, the folder page's
// scope) are plain functions over an entry and its resolved paths. The
// actions read the settings and probe the disk when they run, directly and
// not through the cards' caches, so they act on the files as they are at
// that moment.
//
// Dialogs, sheets and pages go through the Navigator, each closed by its
// own handle; failures show as notes. After every wait an action goes on
// only while this object exists.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "bridge/bridge.h"
#include "motion/motion_recognizer.h"
#include "pages/history/history_paths.h"
#include "pages/history/local_delete.h"
#include "providers/settings_provider.h"
#include "providers/transfer_history_store.h"
#include "utils/file_probe.h"
#include "utils/scheduler.h"

namespace drovel::app {

class Navigator;

// The texts of the actions in the active language (context "HistoryActions").
struct HistoryActionTexts {
  QString open;
  QString openFolder;
  QString extractArchive;
  QString deleteResult;
  QString cancel;
  QString deleteRecordOnly;
  QString missing;
  QString loadFailed;
  QString alsoDeleteLocalFiles;
  QString sentTitle;
  QString fileListTitle;
  QString clearHistory;
  QString clearSummary;  // "Clear %1 history?"
  QString received;
  QString sent;
  QString deleteWarning;
  QString onlyLinkedFiles;
  QString ok;           // the toolkit's own label of an OK button
  QString toolkitCancel;

  static HistoryActionTexts current();
};

struct HistoryActionState {
  bool canOpen = false;
  bool canReveal = false;
  bool operator==(const HistoryActionState&) const = default;
};

// One row of the actions sheet; `id` is what choosing it answers.
struct HistorySheetRow {
  QString id;  // "reveal", "open", "extract", "delete"
  QString icon;
  QString label;
  bool destructive = false;
  bool operator==(const HistorySheetRow&) const = default;
  QVariantMap toMap() const;
};

// What the folder page is opened with.
struct FolderPageRequest {
  QString folder;
  QString sessionId;
  QStringList scopeNames;
  QStringList scopeRoots;
  QStringList names;
  bool receive = false;
  bool send = false;
  QString title;
  bool operator==(const FolderPageRequest&) const = default;
  QVariantMap toProperties() const;
};

// Where a tap leads.
struct TapDecision {
  enum Kind { FolderPage, ArchiveActions, OpenPath, OpenLocation, Missing };
  Kind kind = Missing;
  QString path;  // ArchiveActions, OpenPath
  bool operator==(const TapDecision&) const = default;
};

// Where "Open Folder" leads: the folder page, the system's file manager
// on a path, or the missing-file note.
struct LocationDecision {
  enum Kind { FolderPage, Reveal, Missing };
  Kind kind = Missing;
  QString path;
  bool operator==(const LocationDecision&) const = default;
};

// ---- the choices
bool hasMultipleItems(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved,
                      MotionRecognizer& recognizer);
HistoryActionState resolveActionState(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved,
                                      MotionRecognizer& recognizer);
TapDecision tapDecision(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved,
                        MotionRecognizer& recognizer);
LocationDecision locationDecision(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved,
                                  MotionRecognizer& recognizer);
// `livePhoto`: the entry's names look like one live photo.
QList<HistorySheetRow> sheetRows(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved,
                                 const HistoryActionState& state, bool livePhoto, const HistoryActionTexts& texts);
// None when there is nothing to show (the missing-file note).
std::optional<FolderPageRequest> scopedFolderRequest(const RecentTransferResult& entry,
                                                     const ResolvedHistoryPaths& resolved, const QString& downloadDir,
                                                     MotionRecognizer& recognizer, const HistoryActionTexts& texts);

class HistoryActions : public QObject {
  Q_OBJECT

 public:
  // The folder page (its QML source; the properties are those of
  // FolderPageRequest::toProperties() and its "model").
  static inline const QString kFolderPage = QStringLiteral("qrc:/Drovel/pages/folder/FolderPage.qml");
  static inline const QString kActionsSheet = QStringLiteral("qrc:/Drovel/pages/history/HistoryActionsSheet.qml");
  static inline const QString kDeleteSheet = QStringLiteral("qrc:/Drovel/pages/history/DeleteResultSheet.qml");
  static inline const QString kBusyDialog = QStringLiteral("qrc:/Drovel/pages/history/HistoryLoadingDialog.qml");
  // The busy dialog is drawn before the request starts.
  static constexpr std::chrono::milliseconds kBusyDelay{16};

  struct Deps {
    Scheduler& scheduler;
    DrovelBridge& bridge;
    // Removing entries.
    TransferHistoryStore& history;
    // The download folder, read when an action runs.
    SettingsNotifier& settings;
    // Dialogs, sheets, pages and notes; may be null (nothing is opened).
    Navigator* navigator = nullptr;
    // What the actions probe: the disk itself.
    FileProbe& disk;
    PathRemover remover = removeLocalPath;
    // The archive flows: the archive's action sheet, and extracting it.
    std::function<QCoro::Task<void>(QString)> showArchiveActions = {};
    std::function<QCoro::Task<void>(QString)> extractArchive = {};
    // The folder page's model (its "model" property), made for each page
    // with these actions for its rows and deleted once it is closed; none:
    // the page gets none.
    std::function<QObject*(const FolderPageRequest&, HistoryActions&)> folderPageModel = {};
    paths::PathStyle style = paths::kNativeStyle;
  };

  explicit HistoryActions(Deps deps, QObject* parent = nullptr);

  void setTexts(const HistoryActionTexts& texts) { m_texts = texts; }
  const HistoryActionTexts& texts() const { return m_texts; }
  // The download folder actions resolve against now.
  QString downloadDir() const;

  QCoro::Task<void> tap(RecentTransferResult entry);
  QCoro::Task<void> showActions(RecentTransferResult entry);
  QCoro::Task<void> openResultLocation(RecentTransferResult entry);
  QCoro::Task<void> openScopedFolder(RecentTransferResult entry);
  QCoro::Task<void> confirmDelete(RecentTransferResult entry);
  // Clears the direction after confirmation; `shown` are the entries the
  // list shows (their local files may go with them).
  QCoro::Task<void> clearHistory(Direction direction, QList<RecentTransferResult> shown);
  QCoro::Task<void> openPath(QString path);
  QCoro::Task<void> revealPath(QString path);

 private:
  // The action behind the busy dialog, closed by its own handle whatever
  // opened meanwhile; rethrows the action's failure.
  QCoro::Task<void> runBusyAction(QString label, std::function<QCoro::Task<void>()> action);
  // Opens or reveals the path through the daemon behind the busy dialog
  // labelled `label`; a missing path shows the note and asks nothing.
  QCoro::Task<void> askSystem(QString label, QString path, bool reveal);
  QCoro::Task<void> pushFolderPage(FolderPageRequest request);
  // The delete sheet's answer: none when dismissed, else whether local
  // files go too.
  QCoro::Task<std::optional<bool>> askDelete(QString title, QString message, bool hasLocalFiles);
  void note(const QString& text);

  Deps m_deps;
  HistoryActionTexts m_texts;
};

}  // namespace drovel::app
