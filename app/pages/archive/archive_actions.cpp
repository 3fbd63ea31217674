/*
 * Runs the archive flows as chained coroutines that hand plain values to each other: a sheet
 * answers with a row id, a job with an optional Json. The id picks a system open or reveal, the
 * browser page or extractArchive, which runs one job without a password and another after each
 * password typed, then records the output folder and shows the note. An empty optional means the
 * job has already shown whatever there was to show, so its caller just stops. The owner is a
 * QPointer tested again after waits, since it may be destroyed while a coroutine is suspended.
 */
#include "pages/archive/archive_actions.h"

#include <QVariantList>
#include <algorithm>
#include <climits>

#include "navigation/navigator.h"
#include "pages/archive/archive_browser.h"
#include "pages/archive/extraction_record.h"
#include "providers/live_state_store.h"
#include "utils/failures.h"

namespace drovel::app {

// Takes ownership of the model. With no handle the model is deleted at once, so a caller must not
// touch it afterwards unless it knows the handle was there.
void archive_ui::bindLifetime(NavHandle* handle, QObject* model) {
  if (!handle) {
    delete model;
    return;
  }
  // As long as the item, not the handle: a closing page or dialog still
  // draws from its model while its exit transition plays.
  if (QObject* item = handle->item())
    QObject::connect(item, &QObject::destroyed, model, &QObject::deleteLater);
  else
    QObject::connect(handle, &NavHandle::closed, model, &QObject::deleteLater);
}

// ------------------------------------------------------------ progress

ExtractProgressModel::ExtractProgressModel(LiveStateStore& live, ArchiveTexts texts, std::function<void()> onCancel,
                                           QObject* parent)
    : QObject(parent), m_texts(std::move(texts)), m_onCancel(std::move(onCancel)) {
  connect(&live, &LiveStateStore::extractProgress, this, &ExtractProgressModel::offer);
}

// The count in brackets after the text, such as "Extracting... (7)".
QString ExtractProgressModel::label() const {
  return m_texts.extracting + QStringLiteral(" (") + QString::number(m_count) + u')';
}

// Counts 5, 2, 5, 7, 3 emit twice, for 5 and 7. Starting from 0, a count of 0 or less changes
// nothing.
void ExtractProgressModel::offer(qint64 count) {
  if (count <= m_count) return;
  m_count = count;
  emit countChanged();
}

// The flag changes and signals once, while the callback runs on each call.
void ExtractProgressModel::cancel() {
  if (!m_cancelled) {
    m_cancelled = true;
    emit cancelledChanged();
  }
  if (m_onCancel) m_onCancel();
}

// ------------------------------------------------------------ the flows

namespace {

// A missing key and a JSON null both give nullptr. The pointer leads into the object passed in, so
// it holds only while that object lives unchanged.
const Json* field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

QString textOf(const Json& object, const char* key) {
  const Json* v = field(object, key);
  return v ? jsonToText(*v) : QString();
}

// Reads the "error" that runExtractionJob fills with the job's own state text, which is why the
// state parser is used on it.
bool asksPassword(const Json& result) {
  return ExtractJobState::fromText(textOf(result, "error")) == ExtractJobState::PasswordRequired;
}

struct ChoiceRow {
  const char* id;
  const char* icon;
  QString label;
};

QVariantList rowsOf(std::initializer_list<ChoiceRow> rows) {
  QVariantList out;
  for (const ChoiceRow& r : rows)
    out << QVariantMap{{QStringLiteral("id"), QString::fromLatin1(r.id)},
                       {QStringLiteral("icon"), QString::fromLatin1(r.icon)},
                       {QStringLiteral("label"), r.label}};
  return out;
}

// The sheet's chosen row id; "" when dismissed.
QCoro::Task<QString> choose(Navigator* navigator, QVariantList rows) {
  QPointer<NavHandle> sheet = navigator->openSheet(archive_ui::kChoiceSheet, {{QStringLiteral("rows"), rows}});
  // A sheet that could not open counts as dismissed, so callers have one case to handle.
  if (!sheet) co_return QString();
  const QVariant answer = co_await sheet->result();
  co_return answer.typeId() == QMetaType::QString ? answer.toString() : QString();
}

// Opening and revealing the chosen way; the bridge's own report nothing.
QCoro::Task<void> askSystem(const ArchiveDeps& deps, QString path, bool reveal) {
  // Both deps and this reference into it are used across the wait, so the caller has to keep deps
  // in its own frame until the task ends.
  const auto& through = reveal ? deps.revealPath : deps.openPath;
  QCoro::Task<void> asking = through ? through(path)
                                     : ignoreFailure(reveal ? deps.bridge.revealPath(path) : deps.bridge.openPath(path));
  co_await std::move(asking);
}

}  // namespace

QCoro::Task<void> showArchiveActions(ArchiveDeps deps, QString path, QPointer<QObject> owner) {
  Navigator* navigator = deps.navigator;
  if (!navigator || !owner) co_return;
  const ArchiveTexts texts = ArchiveTexts::current();
  QCoro::Task<QString> choosing = choose(navigator, rowsOf({{"browse", "folder_zip", texts.archiveContents},
                                                            {"extract", "unarchive", texts.extractAll},
                                                            {"open", "open_in_new", texts.open},
                                                            {"reveal", "folder", texts.openFolder}}));
  const QString choice = co_await std::move(choosing);
  if (!owner) co_return;

  if (choice == QLatin1String("open") || choice == QLatin1String("reveal")) {
    QCoro::Task<void> asking = askSystem(deps, path, choice == QLatin1String("reveal"));
    co_await std::move(asking);
    co_return;
  }
  if (choice == QLatin1String("extract")) {
    QCoro::Task<void> extracting = extractArchive(std::move(deps), path, owner);
    co_await std::move(extracting);
    co_return;
  }
  if (choice != QLatin1String("browse")) co_return;

  auto* browser = new ArchiveBrowserModel({deps.bridge, navigator, deps.language}, path);
  QPointer<NavHandle> page =
      navigator->pushPage(archive_ui::kBrowserPage, {{QStringLiteral("model"), QVariant::fromValue(browser)}});
  // Must come before bindLifetime, which deletes the browser when no page was opened; the null
  // check can therefore only follow both calls.
  browser->attach(page);
  archive_ui::bindLifetime(page, browser);
  if (!page) co_return;
  // Not awaited: the listing loads while the flow waits for the page to close.
  auto loading = browser->load();
  const QVariant closed = co_await page->result();
  // "Extract All" closed the browser: the extraction runs on the screen
  // beneath, to its end.
  if (!owner || closed.toString() != ArchiveBrowserModel::kExtractAll) co_return;
  QCoro::Task<void> extracting = extractArchive(std::move(deps), path, owner);
  co_await std::move(extracting);
}

QCoro::Task<void> extractArchive(ArchiveDeps deps, QString path, QPointer<QObject> owner) {
  Navigator* navigator = deps.navigator;
  if (!navigator || !owner) co_return;
  const ArchiveTexts texts = ArchiveTexts::current();

  // The choice is offered only when a recorded result is found; otherwise the first job starts
  // straight away.
  if (const std::optional<QString> earlier = extraction_record::findExisting(deps.preferences, path)) {
    QCoro::Task<QString> choosing = choose(navigator, rowsOf({{"openExtracted", "folder", texts.openExtractedFolder},
                                                              {"extractAgain", "unarchive", texts.extractAgain}}));
    const QString choice = co_await std::move(choosing);
    if (!owner) co_return;
    if (choice == QLatin1String("openExtracted")) {
      QCoro::Task<void> opening = ignoreFailure(deps.bridge.openPath(*earlier));
      co_await std::move(opening);
      co_return;
    }
    if (choice != QLatin1String("extractAgain")) co_return;
  }

  QCoro::Task<std::optional<Json>> first = runExtractionJob(deps, path, QString(), owner);
  std::optional<Json> result = co_await std::move(first);
  // With three wrong passwords four jobs run: one without a password, then one for each prompt at
  // asked 0, 1 and 2. The loop then ends with the result still asking for a password, which the
  // check below turns into the failure note.
  for (int asked = 0; result && asksPassword(*result) && asked < archive_ui::kPasswordTries; ++asked) {
    if (!owner) co_return;
    QVariantMap properties{{QStringLiteral("title"), texts.passwordRequired},
                           {QStringLiteral("placeholder"), texts.enterPassword},
                           {QStringLiteral("buttonText"), texts.extractArchive}};
    if (asked > 0) properties.insert(QStringLiteral("errorText"), texts.wrongPassword);
    QPointer<NavHandle> sheet = navigator->openSheet(archive_ui::kPasswordSheet, properties);
    if (!sheet) co_return;
    const QVariant answer = co_await sheet->result();
    if (!owner) co_return;
    // Passed on as typed, without trimming, since spaces can belong to a password: " w 2" keeps
    // both of its spaces.
    const QString password = answer.typeId() == QMetaType::QString ? answer.toString() : QString();
    if (password.isEmpty()) co_return;
    QCoro::Task<std::optional<Json>> again = runExtractionJob(deps, path, password, owner);
    result = co_await std::move(again);
  }
  if (!result || !owner) co_return;
  if (asksPassword(*result)) {
    navigator->showNote(texts.extractFailed);
    co_return;
  }
  const Json* count = field(*result, "count");
  // Clamped before narrowing to int: 5000000000 becomes INT_MAX and -1 becomes 0. A missing or
  // non-integer count is also 0.
  const int n = count && count->is_number_integer() ? int(std::clamp<qint64>(count->get<qint64>(), 0, INT_MAX)) : 0;
  const QString outDir = textOf(*result, "outDir");
  NoteQueue::Note note;
  note.text = ArchiveTexts::extracted(n);
  // Without an output folder there is nothing to record or open, so the note has text only.
  if (!outDir.isEmpty()) {
    extraction_record::save(deps.preferences, path, outDir);
    note.actionText = texts.open;
    // The note's action can run after this coroutine's frame and its deps are gone, so it captures
    // the bridge's address and a copy of the folder. The bridge itself has to outlive the note.
    DrovelBridge* bridge = &deps.bridge;
    note.onAction = [bridge, outDir] { auto opening = ignoreFailure(bridge->openPath(outDir)); };
  }
  navigator->showNote(std::move(note));
}

QCoro::Task<std::optional<Json>> runExtractionJob(ArchiveDeps deps, QString path, QString password,
                                                  QPointer<QObject> owner) {
  Navigator* navigator = deps.navigator;
  if (!navigator || !owner) co_return std::nullopt;
  QPointer<Navigator> nav(navigator);
  DrovelBridge& bridge = deps.bridge;
  const ArchiveTexts texts = ArchiveTexts::current();
  // Captures the frame's locals by reference, so it may only be called from within this coroutine.
  auto failed = [&](const QString& why) {
    if (owner && nav) nav->showNote(texts.extractFailed + QStringLiteral(": ") + why);
  };

  QString jobId;
  try {
    QCoro::Task<QString> starting = bridge.startExtract(path, password);
    jobId = co_await std::move(starting);
  } catch (...) {
    failed(errorText(std::current_exception()));
    co_return std::nullopt;
  }
  if (!owner || !nav) co_return std::nullopt;

  // Cancel asks the daemon and waits for the job to end as it will.
  auto cancelled = std::make_shared<bool>(false);
  // The model can outlive this frame while the dialog plays its exit, so the callback owns a copy
  // of the job id and shares the flag instead of referring to locals.
  auto* progress = new ExtractProgressModel(deps.live, texts, [&bridge, jobId, cancelled] {
    *cancelled = true;
    auto cancelling = bridge.cancelExtract(jobId);
  });
  QPointer<NavHandle> dialog =
      navigator->openDialog(archive_ui::kProgressDialog, {{QStringLiteral("model"), QVariant::fromValue(progress)}});
  // If the dialog did not open, progress is deleted here and the job is still polled, just without
  // a display.
  archive_ui::bindLifetime(dialog, progress);
  Json status;
  std::exception_ptr failure;
  // The job is followed to its end even when the owner goes, so its
  // dialog closes; timed on the navigator, which outlives every screen.
  for (;;) {
    // Sleeping first puts the first status request one interval after the start, even for a job
    // that ends at once.
    co_await deps.scheduler.sleep(archive_ui::kPollInterval, navigator);
    try {
      QCoro::Task<Json> asking = bridge.getExtractStatus(jobId);
      status = co_await std::move(asking);
    } catch (...) {
      // Kept for later instead of reported here, so that the dialog is closed before any note
      // appears. One failed request ends the polling.
      failure = std::current_exception();
    }
    // The failure is tested first because status then still holds the previous answer. Any state
    // other than Running ends the loop, an unrecognised one included.
    if (failure || ExtractJobState::fromText(textOf(status, "state")) != ExtractJobState::Running) break;
  }
  if (dialog) dialog->close();
  if (!owner || !nav) co_return std::nullopt;
  if (failure) {
    // After a cancel, a failed status request ends the job quietly.
    if (!*cancelled) failed(errorText(failure));
    co_return std::nullopt;
  }
  const QString stateText = textOf(status, "state");
  const ExtractJobState state = ExtractJobState::fromText(stateText);
  // Tested before the cancel flag: a job that finished despite a cancel still delivers its result.
  if (state == ExtractJobState::Done) {
    Json out = Json::object();
    out["ok"] = true;
    // Copied only when present, so extractArchive sees a missing folder or count as missing.
    if (const Json* v = field(status, "outDir")) out["outDir"] = *v;
    if (const Json* v = field(status, "count")) out["count"] = *v;
    co_return out;
  }
  if (state == ExtractJobState::PasswordRequired) co_return Json{{"error", toStd(stateText)}};
  // A job the user cancelled shows no note, whatever state it ended in here. Otherwise the job's
  // error is shown, or its state text when there is none: a state "lost" without an error gives
  // "Extract failed: lost".
  if (state != ExtractJobState::Cancelled && !*cancelled) {
    const QString error = textOf(status, "error");
    failed(error.isEmpty() ? stateText : error);
  }
  co_return std::nullopt;
}

}  // namespace drovel::app
