/*
 * Turns a user's act on a history entry into opening, revealing, extracting, deleting or showing a
 * folder page. The entry actions resolve the entry's paths against the download folder set at that
 * moment, hand them to a plain decision function and follow its answer into another coroutine.
 * Opening and revealing end in askSystem, which wraps the daemon call in runBusyAction's dialog;
 * folder views end in pushFolderPage, which waits until the page closes. Both deleting flows
 * compute their targets first, ask through askDelete, and touch files before history records.
 */
#include "pages/history/history_actions.h"

#include <QFuture>
#include <QLoggingCategory>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "l10n/toolkit_texts.h"
#include "motion/live_photo.h"
#include "navigation/navigator.h"
#include "utils/failures.h"

namespace drovel::app {

namespace {

Q_LOGGING_CATEGORY(lcHistory, "drovel.history")

}  // namespace

// Takes a snapshot in the language active at the call, so a later language change needs a new
// snapshot passed to setTexts. The source strings are literals because Qt's string extraction
// reads them from the source. The %1 in clearSummary stays until clearHistory fills it in.
HistoryActionTexts HistoryActionTexts::current() {
  HistoryActionTexts t;
  t.open = QCoreApplication::translate("HistoryActions", "Open");
  t.openFolder = QCoreApplication::translate("HistoryActions", "Open Folder");
  t.extractArchive = QCoreApplication::translate("HistoryActions", "Extract Archive");
  t.deleteResult = QCoreApplication::translate("HistoryActions", "Delete result");
  t.cancel = QCoreApplication::translate("HistoryActions", "Cancel");
  t.deleteRecordOnly = QCoreApplication::translate("HistoryActions", "Delete record only.");
  t.missing = QCoreApplication::translate("HistoryActions", "The file may have been moved or deleted in the system.");
  t.loadFailed = QCoreApplication::translate("HistoryActions", "Load failed");
  t.alsoDeleteLocalFiles = QCoreApplication::translate("HistoryActions", "Also delete local files");
  t.sentTitle = QCoreApplication::translate("HistoryActions", "Sent");
  t.fileListTitle = QCoreApplication::translate("HistoryActions", "File List");
  t.clearHistory = QCoreApplication::translate("HistoryActions", "Clear History");
  t.clearSummary = QCoreApplication::translate("HistoryActions", "Clear %1 history?");
  t.received = QCoreApplication::translate("HistoryActions", "Received");
  t.sent = QCoreApplication::translate("HistoryActions", "Sent");
  t.deleteWarning = QCoreApplication::translate("HistoryActions", "Local files will also be deleted permanently.");
  t.onlyLinkedFiles = QCoreApplication::translate(
      "HistoryActions",
      "Only local files linked to this history item will be removed. Anything already saved in Photos will not be "
      "deleted.");
  t.ok = toolkitOkText();
  t.toolkitCancel = toolkitCancelText();
  return t;
}

QVariantMap HistorySheetRow::toMap() const {
  return {{QStringLiteral("id"), id},
          {QStringLiteral("icon"), icon},
          {QStringLiteral("label"), label},
          {QStringLiteral("destructive"), destructive}};
}

QVariantMap FolderPageRequest::toProperties() const {
  return {{QStringLiteral("folder"), folder},         {QStringLiteral("sessionId"), sessionId},
          {QStringLiteral("scopeNames"), scopeNames}, {QStringLiteral("scopeRoots"), scopeRoots},
          {QStringLiteral("names"), names},           {QStringLiteral("receive"), receive},
          {QStringLiteral("send"), send},             {QStringLiteral("title"), title}};
}

// ------------------------------------------------------------ the choices

bool hasMultipleItems(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved,
                      MotionRecognizer& recognizer) {
  // Has to come first: a live photo stored as I.HEIC and I.MOV has two names and two roots, and
  // would count as several items below although it is one result.
  if (recognizer.isStandaloneLivePhotoResult(entry, resolved)) return false;
  const bool openNone = !entry.openPath.has_value();
  const bool revealSome = entry.revealPath.has_value();
  // One sign of several items is enough, as the counts come from separate fields. The last sign
  // covers a single name with nothing to open but a place to reveal.
  return resolved.rootPaths.size() > 1 || entry.itemCount > 1 || entry.topLevelNames.size() > 1 ||
         (openNone && revealSome && !entry.topLevelNames.isEmpty());
}

HistoryActionState resolveActionState(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved,
                                      MotionRecognizer& recognizer) {
  const HistoryPathResolver& paths = recognizer.paths();
  HistoryActionState s;
  // Several items have no single target, so canOpen is false for them even when openPath exists.
  // canReveal does not depend on the count: two items in dl can still be revealed through dl.
  s.canOpen = !hasMultipleItems(entry, resolved, recognizer) && paths.isAvailable(resolved.openPath);
  s.canReveal = paths.isAvailable(resolved.revealPath);
  return s;
}

TapDecision tapDecision(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved,
                        MotionRecognizer& recognizer) {
  // Received entries go to the folder page before the disk is probed; the page's own request
  // decides whether anything is left. After the next two checks what remains is a sent entry
  // without names that does not count as several items.
  if (entry.direction == Direction::Receive) return {TapDecision::FolderPage, {}};
  if (!entry.topLevelNames.isEmpty()) return {TapDecision::FolderPage, {}};
  if (hasMultipleItems(entry, resolved, recognizer)) return {TapDecision::FolderPage, {}};
  const HistoryActionState state = resolveActionState(entry, resolved, recognizer);
  if (state.canOpen) {
    // The dereference relies on canOpen, which came from isAvailable on this same optional and so
    // stands for a present path.
    const QString open = *resolved.openPath;
    return {paths::isArchivePath(open) ? TapDecision::ArchiveActions : TapDecision::OpenPath, open};
  }
  // The file is gone but its folder is there. No path is returned, since openResultLocation
  // resolves the entry again itself.
  if (state.canReveal) return {TapDecision::OpenLocation, {}};
  return {TapDecision::Missing, {}};
}

LocationDecision locationDecision(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved,
                                  MotionRecognizer& recognizer) {
  if (hasMultipleItems(entry, resolved, recognizer)) return {LocationDecision::FolderPage, {}};
  if (recognizer.paths().isAvailable(resolved.revealPath)) return {LocationDecision::Reveal, *resolved.revealPath};
  return {LocationDecision::Missing, {}};
}

QList<HistorySheetRow> sheetRows(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved,
                                 const HistoryActionState& state, bool livePhoto, const HistoryActionTexts& texts) {
  QList<HistorySheetRow> rows;
  const bool receive = entry.direction == Direction::Receive;
  // Sent entries get none of the first three rows, whatever is on disk. A live photo also loses
  // reveal and open, so a received pair shows delete alone. The order of the appends is the order
  // of the rows.
  if (receive && state.canReveal && !livePhoto)
    rows.append({QStringLiteral("reveal"), QStringLiteral("folder_open"), texts.openFolder, false});
  if (receive && state.canOpen && !livePhoto)
    rows.append({QStringLiteral("open"), QStringLiteral("open_in_new"), texts.open, false});
  if (receive && state.canOpen && resolved.openPath && paths::isArchivePath(*resolved.openPath))
    rows.append({QStringLiteral("extract"), QStringLiteral("unarchive"), texts.extractArchive, false});
  rows.append({QStringLiteral("delete"), QStringLiteral("delete"), texts.deleteResult, true});
  return rows;
}

// Picks a folder in three steps, then decides whether the page is limited to the entry's files.
// First comes the entry's base folder if it exists, then an existing parent, then, for a sent
// entry with names, a path under .history-sent. Empty scope names and roots mean that the page is
// not limited.
std::optional<FolderPageRequest> scopedFolderRequest(const RecentTransferResult& entry,
                                                     const ResolvedHistoryPaths& resolved, const QString& downloadDir,
                                                     MotionRecognizer& recognizer, const HistoryActionTexts& texts) {
  const HistoryPathResolver& paths = recognizer.paths();
  const std::optional<QString> base = paths.folderBasePath(entry, resolved, downloadDir);
  std::optional<QString> folder;
  if (paths.isAvailable(base))
    folder = base;
  else if (auto parent = paths.existingParent(entry, resolved))
    folder = parent;
  else if (entry.direction == Direction::Send && !entry.topLevelNames.isEmpty())
    folder = paths.join(QStringLiteral(".history-sent"), entry.sessionId);
  if (!folder) return std::nullopt;

  const PathType type = paths.pathType(*folder);
  const QString key = paths.normalizedKey(*folder);
  // base may be set and still not be the folder chosen: when it no longer exists an existing
  // parent takes its place, and that wider folder must stay scoped.
  const bool sameAsBase = base && paths.normalizedKey(*base) == key;
  // A live photo lying loose in the download folder makes that folder a
  // "live-photo folder": the folder page then still shows only this
  // entry's files.
  const bool isDownloadFolder = !downloadDir.trimmed().isEmpty() && key == paths.normalizedKey(downloadDir);
  const bool liveFolder = type == PathType::Folder && recognizer.isLivePhotoDirectory(*folder);
  // The whole folder may be shown when it belongs to the entry: dl/X.live by its suffix, or a
  // folder recognised as holding the live photo. The pair I.HEIC and I.MOV in dl stays scoped
  // while dl is the download folder, and opens unscoped when the download folder is elsewhere.
  const bool unscoped =
      type == PathType::Folder && sameAsBase && !isDownloadFolder &&
      (key.toLower().endsWith(QLatin1String(".live")) ||
       (recognizer.isStandaloneLivePhotoResult(entry, resolved) && liveFolder));

  FolderPageRequest r;
  // The page lists a folder, so a file is replaced by the folder around it. The scope is set in
  // that case, because only a Folder can be unscoped.
  r.folder = type == PathType::File ? paths.parentFolder(*folder) : *folder;
  r.sessionId = entry.sessionId;
  if (!unscoped) {
    r.scopeNames = paths.scopedEntries(entry);
    r.scopeRoots = paths.scopedRootPaths(entry, resolved);
  }
  r.names = entry.topLevelNames;
  r.receive = entry.direction == Direction::Receive;
  r.send = entry.direction == Direction::Send;
  r.title = r.send ? texts.sentTitle : texts.fileListTitle;
  // An ordinary folder with an empty scope would open with files that are not the entry's, so it
  // counts as nothing to show. A recognised live-photo folder is let through unscoped.
  if (type == PathType::Folder && !liveFolder && r.scopeNames.isEmpty() && r.scopeRoots.isEmpty())
    return std::nullopt;
  return r;
}

// ------------------------------------------------------------ the actions

HistoryActions::HistoryActions(Deps deps, QObject* parent)
    : QObject(parent), m_deps(std::move(deps)), m_texts(HistoryActionTexts::current()) {}

// Read from the settings on each call, so a flow that needs one consistent folder takes it once
// and passes it on.
QString HistoryActions::downloadDir() const {
  return resolveMobileDownloadDir(m_deps.settings.value().downloadDir).trimmed();
}

void HistoryActions::note(const QString& text) {
  if (m_deps.navigator) m_deps.navigator->showNote(text);
}

// Takes the entry by value because the coroutine's frame must own it across the waits. The task
// ends when the follow-up does, so a tap that opens the folder page lasts until the page closes.
// No member is used after a wait, so no QPointer guard is needed here.
QCoro::Task<void> HistoryActions::tap(RecentTransferResult entry) {
  HistoryPathResolver paths(m_deps.disk, m_deps.style);
  MotionRecognizer recognizer(paths);
  const ResolvedHistoryPaths resolved = paths.resolve(entry, downloadDir());
  const TapDecision d = tapDecision(entry, resolved, recognizer);
  switch (d.kind) {
    case TapDecision::FolderPage: {
      QCoro::Task<void> next = openScopedFolder(entry);
      co_await std::move(next);
      break;
    }
    case TapDecision::ArchiveActions:
      if (m_deps.showArchiveActions) {
        QCoro::Task<void> next = m_deps.showArchiveActions(d.path);
        co_await std::move(next);
      }
      break;
    case TapDecision::OpenPath: {
      QCoro::Task<void> next = openPath(d.path);
      co_await std::move(next);
      break;
    }
    case TapDecision::OpenLocation: {
      QCoro::Task<void> next = openResultLocation(entry);
      co_await std::move(next);
      break;
    }
    case TapDecision::Missing:
      note(m_texts.missing);
      break;
  }
}

// Builds the rows from the disk as it is now, then runs the follow-up for the chosen id. Reveal
// and delete resolve the entry anew and open is checked again in askSystem; extract gets the path
// resolved before the sheet opened.
QCoro::Task<void> HistoryActions::showActions(RecentTransferResult entry) {
  Navigator* navigator = m_deps.navigator;
  if (!navigator) co_return;
  QPointer<HistoryActions> self(this);
  HistoryPathResolver paths(m_deps.disk, m_deps.style);
  MotionRecognizer recognizer(paths);
  const ResolvedHistoryPaths resolved = paths.resolve(entry, downloadDir());
  const HistoryActionState state = resolveActionState(entry, resolved, recognizer);
  const bool livePhoto = looksLikeLivePhotoNames(entry.topLevelNames);
  QVariantList rows;
  for (const HistorySheetRow& r : sheetRows(entry, resolved, state, livePhoto, m_texts)) rows << r.toMap();

  QPointer<NavHandle> sheet =
      navigator->openSheet(kActionsSheet, {{QStringLiteral("rows"), rows}, {QStringLiteral("cancelText"), m_texts.cancel}});
  if (!sheet) co_return;
  const QVariant answer = co_await sheet->result();
  // The sheet may outlast this object. entry and resolved live in the frame, but the branches
  // below use members.
  if (!self) co_return;
  const QString choice = answer.toString();
  // Starts as a task that ends at once, so an answer that matches no branch, such as that of a
  // dismissed sheet, falls through to the wait and does nothing.
  QCoro::Task<void> next = []() -> QCoro::Task<void> { co_return; }();
  if (choice == QLatin1String("reveal"))
    next = openResultLocation(entry);
  else if (choice == QLatin1String("open") && resolved.openPath)
    next = openPath(*resolved.openPath);
  else if (choice == QLatin1String("extract") && resolved.openPath && m_deps.extractArchive)
    next = m_deps.extractArchive(*resolved.openPath);
  else if (choice == QLatin1String("delete"))
    next = confirmDelete(entry);
  co_await std::move(next);
}

QCoro::Task<void> HistoryActions::openResultLocation(RecentTransferResult entry) {
  HistoryPathResolver paths(m_deps.disk, m_deps.style);
  MotionRecognizer recognizer(paths);
  const ResolvedHistoryPaths resolved = paths.resolve(entry, downloadDir());
  const LocationDecision d = locationDecision(entry, resolved, recognizer);
  switch (d.kind) {
    case LocationDecision::FolderPage: {
      QCoro::Task<void> next = openScopedFolder(entry);
      co_await std::move(next);
      break;
    }
    case LocationDecision::Reveal: {
      QCoro::Task<void> next = revealPath(d.path);
      co_await std::move(next);
      break;
    }
    case LocationDecision::Missing:
      note(m_texts.missing);
      break;
  }
}

QCoro::Task<void> HistoryActions::openScopedFolder(RecentTransferResult entry) {
  const QString dir = downloadDir();
  HistoryPathResolver paths(m_deps.disk, m_deps.style);
  MotionRecognizer recognizer(paths);
  const ResolvedHistoryPaths resolved = paths.resolve(entry, dir);
  const auto request = scopedFolderRequest(entry, resolved, dir, recognizer, m_texts);
  if (!request) {
    note(m_texts.missing);
    co_return;
  }
  QCoro::Task<void> push = pushFolderPage(*request);
  co_await std::move(push);
}

QCoro::Task<void> HistoryActions::pushFolderPage(FolderPageRequest request) {
  Navigator* navigator = m_deps.navigator;
  if (!navigator) co_return;
  QPointer<QObject> model = m_deps.folderPageModel ? m_deps.folderPageModel(request, *this) : nullptr;
  // Dies with these actions at the latest.
  if (model && !model->parent()) model->setParent(this);
  QVariantMap properties = request.toProperties();
  properties.insert(QStringLiteral("model"), QVariant::fromValue(model.data()));
  QPointer<NavHandle> page = navigator->pushPage(kFolderPage, properties);
  if (!page) {
    qCWarning(lcHistory) << "the folder page could not be opened for" << request.folder;
    // No page will close to trigger the deletion at the end, so the model goes here rather than
    // staying until these actions die.
    if (model) model->deleteLater();
    co_return;
  }
  const QVariant closed = co_await page->result();
  Q_UNUSED(closed);
  // The QPointer is null if the model already died with these actions, so no check of this object
  // is needed. deleteLater leaves the deletion to the event loop rather than doing it in the
  // middle of the page's closing.
  if (model) model->deleteLater();
}

QCoro::Task<std::optional<bool>> HistoryActions::askDelete(QString title, QString message, bool hasLocalFiles) {
  Navigator* navigator = m_deps.navigator;
  if (!navigator) co_return std::nullopt;
  QPointer<NavHandle> sheet = navigator->openSheet(kDeleteSheet, {
                                                                      {QStringLiteral("title"), title},
                                                                      {QStringLiteral("message"), message},
                                                                      {QStringLiteral("hasLocalFiles"), hasLocalFiles},
                                                                      {QStringLiteral("warningText"),
                                                                       m_texts.deleteWarning + u'\n' +
                                                                           m_texts.onlyLinkedFiles},
                                                                      {QStringLiteral("switchTitle"),
                                                                       m_texts.alsoDeleteLocalFiles},
                                                                      {QStringLiteral("switchSubtitle"),
                                                                       m_texts.onlyLinkedFiles},
                                                                      {QStringLiteral("okText"), m_texts.ok},
                                                                      {QStringLiteral("cancelText"),
                                                                       m_texts.toolkitCancel},
                                                                  });
  if (!sheet) co_return std::nullopt;
  const QVariant answer = co_await sheet->result();
  // A dismissed sheet answers with something other than a bool. Testing the type keeps that apart
  // from false, which means deleting the record alone; toBool by itself would turn a dismissal
  // into a deletion.
  if (answer.typeId() != QMetaType::Bool) co_return std::nullopt;
  co_return answer.toBool();
}

QCoro::Task<void> HistoryActions::confirmDelete(RecentTransferResult entry) {
  QPointer<HistoryActions> self(this);
  const QString dir = downloadDir();
  HistoryPathResolver paths(m_deps.disk, m_deps.style);
  // Computed before asking and kept, so the sheet's switch and the removal speak of the same
  // files.
  const QStringList targets = paths.deletionTargets(entry, paths.resolve(entry, dir));
  QCoro::Task<std::optional<bool>> asking = askDelete(m_texts.deleteResult, m_texts.deleteRecordOnly, !targets.isEmpty());
  const std::optional<bool> answer = co_await std::move(asking);
  if (!self || !answer) co_return;
  if (*answer) {
    QCoro::Task<std::optional<QString>> removing = removeLocalPaths(targets, dir, m_deps.remover, true);
    const std::optional<QString> error = co_await std::move(removing);
    if (!self) co_return;
    if (error) {
      note(m_texts.alsoDeleteLocalFiles + QStringLiteral(": ") + *error);
      co_return;
    }
  }
  // Reached once the files are gone or when they were to be kept. An error returns earlier, so the
  // record stays and the user can try again.
  m_deps.history.removeRecentResult(entry.sessionId);
}

QCoro::Task<void> HistoryActions::clearHistory(Direction direction, QList<RecentTransferResult> shown) {
  QPointer<HistoryActions> self(this);
  const QString dir = downloadDir();
  const paths::PathStyle style = m_deps.style;
  // The worker gets the address of the probe and copies of the rest, not this object, which may be
  // destroyed while it runs. The probe must therefore outlive the worker and bear calls from
  // another thread.
  FileProbe* disk = &m_deps.disk;
  // Thousands of entries whose files moved list their folders: off the
  // user-interface thread, each folder listed once.
  QFuture<QStringList> found = QtConcurrent::run([shown, dir, style, disk] {
    MemoFileProbe memo(*disk);
    HistoryPathResolver paths(memo, style);
    QStringList out;
    // Two entries can name the same file; the key lets each target through once, in first-seen
    // order.
    QSet<QString> seen;
    for (const RecentTransferResult& e : shown) {
      for (const QString& t : paths.deletionTargets(e, paths.resolve(e, dir))) {
        const QString key = paths.normalizedKey(t);
        if (seen.contains(key)) continue;
        seen.insert(key);
        out << t;
      }
    }
    return out;
  });
  const QStringList targets = co_await found;
  if (!self) co_return;
  const QString label = direction == Direction::Send ? m_texts.sent : m_texts.received;
  QCoro::Task<std::optional<bool>> asking =
      askDelete(m_texts.clearHistory, m_texts.clearSummary.arg(label), !targets.isEmpty());
  const std::optional<bool> answer = co_await std::move(asking);
  if (!self || !answer) co_return;
  if (*answer) {
    // The false and the unused result set this apart from confirmDelete: a file that cannot be
    // removed raises no note and does not keep the records.
    QCoro::Task<std::optional<QString>> removing = removeLocalPaths(targets, dir, m_deps.remover, false);
    const std::optional<QString> ignored = co_await std::move(removing);
    Q_UNUSED(ignored);
    if (!self) co_return;
  }
  // The store drops the whole direction. shown only supplied the files to delete, so records
  // missing from that list go too.
  if (direction == Direction::Send)
    m_deps.history.clearRecentSendResults();
  else
    m_deps.history.clearRecentReceiveResults();
}

QCoro::Task<void> HistoryActions::openPath(QString path) {
  QCoro::Task<void> asking = askSystem(m_texts.open, path, false);
  co_await std::move(asking);
}

QCoro::Task<void> HistoryActions::revealPath(QString path) {
  QCoro::Task<void> asking = askSystem(m_texts.openFolder, path, true);
  co_await std::move(asking);
}

QCoro::Task<void> HistoryActions::askSystem(QString label, QString path, bool reveal) {
  HistoryPathResolver paths(m_deps.disk, m_deps.style);
  if (!paths.isAvailable(path)) {
    note(m_texts.missing);
    co_return;
  }
  QPointer<HistoryActions> self(this);
  // The lambda holds the bridge rather than this object, so the request can go on if the actions
  // are destroyed during the wait; the bridge has to outlive it.
  DrovelBridge& bridge = m_deps.bridge;
  try {
    QCoro::Task<void> busy = runBusyAction(
        label, [&bridge, path, reveal] { return reveal ? bridge.revealPath(path) : bridge.openPath(path); });
    co_await std::move(busy);
  } catch (...) {
    if (self) note(m_texts.loadFailed + QStringLiteral(": ") + errorText(std::current_exception()));
  }
}

QCoro::Task<void> HistoryActions::runBusyAction(QString label, std::function<QCoro::Task<void>()> action) {
  QPointer<NavHandle> dialog;
  if (m_deps.navigator) dialog = m_deps.navigator->openDialog(kBusyDialog, {{QStringLiteral("label"), label}});
  // Members are last used here. After this wait the code touches locals of the frame alone, so the
  // actions may be destroyed meanwhile.
  co_await m_deps.scheduler.sleep(kBusyDelay);
  // Held instead of passed on at once, so that the dialog closes on success and failure alike
  // before the error leaves.
  std::exception_ptr failure;
  try {
    QCoro::Task<void> running = action();
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  if (dialog) dialog->close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace drovel::app
