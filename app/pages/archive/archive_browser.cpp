/*
 * Runs the archive page as coroutines that share the model's state with the view. load fetches the
 * listing, asks for a password while the answer calls for one, indexes the result on a worker and
 * shows the top level; after that, changing level is a lookup in the finished index. openEntry
 * extracts one file into a scratch folder held through a shared pointer, so its cleanup works even
 * when the model is gone. After a wait, members may be touched only once the guarded pointer and
 * shown() have been checked.
 */
#include "pages/archive/archive_browser.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <qcoro/qcorofuture.h>

#include "bridge/bridge.h"
#include "l10n/language_controller.h"
#include "navigation/navigator.h"
#include "pages/archive/archive_actions.h"
#include "utils/byte_format.h"
#include "utils/failures.h"

namespace drovel::app {

// The temporary folder and whether an opening still writes into it.
struct ArchiveBrowserModel::Scratch {
  // Empty until ensure has made the folder, and empty again once removal has been handed to a
  // worker.
  QString path;
  bool busy = false;
  bool closed = false;

  // Makes the folder once; false when it cannot be made.
  bool ensure(QString* error) {
    if (!path.isEmpty()) return true;
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/.drovel-archive-view-XXXXXX"));
    if (!dir.isValid()) {
      *error = dir.errorString();
      return false;
    }
    // The folder has to outlive this local object, whose destructor would otherwise delete it on
    // return.
    dir.setAutoRemove(false);
    path = dir.path();
    return true;
  }
  // Once closed and idle: removed on a worker, failures ignored (a file
  // another program still holds stays for the daemon's sweep).
  void removeWhenDone() {
    // Called when the page closes, when the model is destroyed and when an opening ends; whichever
    // call first finds the folder closed and idle does the removal.
    if (!closed || busy || path.isEmpty()) return;
    // Emptying the path makes a later call return early, so removal starts only once.
    const QString doomed = std::exchange(path, QString());
    QThreadPool::globalInstance()->start([doomed] { QDir(doomed).removeRecursively(); });
  }
};

namespace {

// A failure that shows as "Exception: " and its text.
class EntryFailure : public std::runtime_error {
 public:
  explicit EntryFailure(const QString& text) : std::runtime_error(("Exception: " + text).toStdString()) {}
};

// Ends an opening without a message (the page closed, the prompt was
// cancelled).
struct StopQuietly {};

// A missing or null "error" field gives an empty string, which callers read as success.
QString errorOf(const Json& answer) {
  auto it = answer.find("error");
  return it == answer.end() || it->is_null() ? QString() : jsonToText(*it);
}

bool asksPassword(const Json& answer) {
  return ExtractJobState::fromText(errorOf(answer)) == ExtractJobState::PasswordRequired;
}

}  // namespace

ArchiveBrowserModel::ArchiveBrowserModel(Deps deps, QString archivePath, QObject* parent)
    : QAbstractListModel(parent),
      m_deps(deps),
      m_archivePath(std::move(archivePath)),
      m_texts(ArchiveTexts::current()),
      m_scratch(std::make_shared<Scratch>()) {
  if (m_deps.language)
    connect(m_deps.language, &LanguageController::languageChanged, this, &ArchiveBrowserModel::retranslate);
}

// An opening still under way holds its own reference to the scratch state; busy then holds back
// the removal here and the opening does it when it ends.
ArchiveBrowserModel::~ArchiveBrowserModel() {
  m_scratch->closed = true;
  m_scratch->removeWhenDone();
  // A large index is let go on a worker too.
  m_rows.clear();
  // The rows are cleared first because they share list data with the index; the last reference is
  // then dropped on the worker and not on this thread.
  if (m_index)
    QThreadPool::globalInstance()->start([index = std::move(m_index)]() mutable { index.reset(); });
}

void ArchiveBrowserModel::attach(NavHandle* page) {
  m_page = page;
  if (!page) return;
  connect(page, &NavHandle::closed, this, [this] {
    m_closed = true;
    m_scratch->closed = true;
    m_scratch->removeWhenDone();
  });
}

QString ArchiveBrowserModel::temporaryFolder() const { return m_scratch->path; }

// Without an attached page only m_closed decides, and close() sets it in that case.
bool ArchiveBrowserModel::shown() const { return !m_closed && (!m_page || m_page->isOpen()); }

void ArchiveBrowserModel::close(const QVariant& result) {
  if (m_page)
    m_page->close(result);
  else
    m_closed = true;
}

void ArchiveBrowserModel::retranslate() {
  m_texts = ArchiveTexts::current();
  // With no rows, index(0) would be invalid, so the signal is skipped. Only the subtitle depends
  // on the language.
  if (!m_rows.isEmpty()) emit dataChanged(index(0), index(int(m_rows.size()) - 1), {SubtitleRole});
  emit stateChanged();
}

int ArchiveBrowserModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ArchiveBrowserModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const ArchiveNode& n = m_rows.at(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case NameRole:
      return n.name;
    case SubtitleRole:
      return n.isDir ? ArchiveTexts::files(n.count) : formatBytes(n.size);
    case IsDirRole:
      return n.isDir;
    case PathRole:
      return n.path;
    default:
      return {};
  }
}

QHash<int, QByteArray> ArchiveBrowserModel::roleNames() const {
  return {{NameRole, "name"}, {SubtitleRole, "subtitle"}, {IsDirRole, "isDir"}, {PathRole, "path"}};
}

// The prefix is added on each read, so a language change also translates an error that is already
// showing.
QString ArchiveBrowserModel::errorText() const {
  return m_error ? m_texts.extractFailed + QStringLiteral(": ") + *m_error : QString();
}

void ArchiveBrowserModel::setLoading(bool loading) {
  if (m_loading == loading) return;
  m_loading = loading;
  emit stateChanged();
}

void ArchiveBrowserModel::setPrefix(const QString& prefix) {
  beginResetModel();
  m_prefix = prefix;
  // The argument may refer to a path inside m_rows, as it does when activate calls this, so it
  // must not be read after the rows are replaced. An unknown prefix gives no rows.
  m_rows = m_index ? m_index->level(prefix) : QList<ArchiveNode>();
  endResetModel();
  emit stateChanged();
}

// Each pass of the loop sends one listing request. Two refusals followed by a listing therefore
// take three passes, with the model still loading while the prompts are open.
QCoro::Task<void> ArchiveBrowserModel::load(std::optional<QString> passwordOverride) {
  QPointer<ArchiveBrowserModel> self(this);
  for (;;) {
    m_error.reset();
    m_loading = true;
    emit stateChanged();
    Json answer;
    std::exception_ptr failure;
    try {
      QCoro::Task<Json> listing = m_deps.bridge.listArchive(m_archivePath, passwordOverride.value_or(m_password));
      answer = co_await std::move(listing);
    } catch (...) {
      // Kept for later so that the check for a closed page comes before either outcome touches a
      // member.
      failure = std::current_exception();
    }
    if (!self || !shown()) co_return;
    if (failure) {
      m_error = app::errorText(failure);
      setLoading(false);
      emit stateChanged();
      co_return;
    }
    if (asksPassword(answer)) {
      QCoro::Task<std::optional<QString>> asking = askPassword();
      const std::optional<QString> password = co_await std::move(asking);
      if (!self || !shown()) co_return;
      if (!password) {
        close();
        co_return;
      }
      m_password = *password;
      // Without this, value_or would pick the old override again and the password just typed would
      // never be sent.
      passwordOverride.reset();
      continue;
    }
    // A listing may hold 200,000 members: read and indexed on a worker,
    // where the parsed answer is also let go.
    QFuture<std::shared_ptr<const ArchiveIndex>> indexing =
        QtConcurrent::run([answer = std::move(answer)]() mutable {
          const Json listing = std::move(answer);
          return ArchiveIndex::build(archiveEntries(listing));
        });
    std::shared_ptr<const ArchiveIndex> index = co_await indexing;
    if (!self || !shown()) co_return;
    m_index = std::move(index);
    // Set directly and not through setLoading, which would signal before the rows exist and let
    // empty() report true for a moment. setPrefix signals once they are in place.
    m_loading = false;
    setPrefix(QString());
    co_return;
  }
}

// Having no navigator counts as a cancelled prompt. Nothing here touches a member after the wait,
// but callers must check that the model still exists before they store the answer.
QCoro::Task<std::optional<QString>> ArchiveBrowserModel::askPassword() {
  if (!m_deps.navigator) co_return std::nullopt;
  QPointer<NavHandle> dialog = m_deps.navigator->openDialog(archive_ui::kPasswordDialog,
                                                            {{QStringLiteral("title"), m_texts.passwordRequired},
                                                             {QStringLiteral("placeholder"), m_texts.enterPassword},
                                                             {QStringLiteral("cancelText"), m_texts.toolkitCancel},
                                                             {QStringLiteral("extractText"), m_texts.toolkitOk}});
  if (!dialog) co_return std::nullopt;
  const QVariant answer = co_await dialog->result();
  if (answer.typeId() != QMetaType::QString || answer.toString().isEmpty()) co_return std::nullopt;
  co_return answer.toString();
}

void ArchiveBrowserModel::activate(int row) {
  if (row < 0 || row >= m_rows.size()) return;
  if (m_rows.at(row).isDir) {
    setPrefix(m_rows.at(row).path);
    return;
  }
  // Letting go of the task does not stop the coroutine, which runs on to its own cleanup.
  auto opening = openEntry(row);
}

void ArchiveBrowserModel::back() {
  if (m_prefix.isEmpty()) {
    close();
    return;
  }
  // From "docs/img" this goes to "docs", then to the empty prefix, where the next call closes the
  // page.
  setPrefix(parentPrefix(m_prefix));
}

void ArchiveBrowserModel::extractAll() { close(kExtractAll); }

QCoro::Task<void> ArchiveBrowserModel::openEntry(int row) {
  // One opening at a time: m_opening stays set until the end, so a second tap is ignored.
  if (m_opening || row < 0 || row >= m_rows.size() || m_rows.at(row).isDir) co_return;
  // The row, archive path, texts and scratch state are copied because the user may change level,
  // or the model may be destroyed, during the waits. The bridge is only referenced and must
  // outlive the opening.
  const ArchiveNode node = m_rows.at(row);
  QPointer<ArchiveBrowserModel> self(this);
  QPointer<Navigator> navigator = m_deps.navigator;
  DrovelBridge& bridge = m_deps.bridge;
  const QString archive = m_archivePath;
  const ArchiveTexts texts = m_texts;
  std::shared_ptr<Scratch> scratch = m_scratch;
  m_opening = true;
  // Set before the first wait, so closing the page cannot remove the folder while the entry is
  // being written.
  scratch->busy = true;
  emit stateChanged();

  std::optional<quint64> note;
  if (navigator) {
    NoteQueue::Note n;
    n.text = texts.opening;
    n.durationMs = 60000;
    n.busy = true;
    note = navigator->showNote(std::move(n));
  }
  // Runs after the first answer, so the note is gone before any prompt, and again at the end for
  // early failures. The reset makes the second call harmless.
  auto hideNote = [&] {
    if (note && navigator) navigator->notes()->withdraw(*note);
    note.reset();
  };

  std::exception_ptr failure;
  try {
    QString error;
    if (!scratch->ensure(&error)) throw EntryFailure(QStringLiteral("cannot make a temporary folder: ") + error);
    const QString root = scratch->path;
    const QString name = safeEntryFileName(node.name);
    QString target = root + u'/' + name;
    // A dangling link does not count as existing, hence the separate link test. With a.txt and
    // __1__a.txt taken, the result is __2__a.txt. The prefixed name is shortened again because the
    // prefix can push it over the length limit.
    for (int n = 1; QFileInfo(target).exists() || QFileInfo(target).isSymLink(); ++n)
      target = root + u'/' + safeEntryFileName(QStringLiteral("__%1__").arg(n) + name);
    const QString nativeTarget = QDir::toNativeSeparators(target);
    const QString nativeRoot = QDir::toNativeSeparators(root);
    QString password = m_password;

    QCoro::Task<Json> first = bridge.extractArchiveEntry(archive, node.path, nativeTarget, nativeRoot, password);
    Json answer = co_await std::move(first);
    hideNote();
    if (!self || !shown()) throw StopQuietly();
    if (asksPassword(answer)) {
      QCoro::Task<std::optional<QString>> asking = askPassword();
      const std::optional<QString> given = co_await std::move(asking);
      if (!self || !shown() || !given) throw StopQuietly();
      // Stored before the retry, so later openings send it too. Unlike the listing, an entry
      // prompts only once, and a second refusal becomes an error.
      m_password = *given;
      QCoro::Task<Json> retry = bridge.extractArchiveEntry(archive, node.path, nativeTarget, nativeRoot, *given);
      answer = co_await std::move(retry);
      if (!self || !shown()) throw StopQuietly();
      if (const QString e = errorOf(answer); !e.isEmpty())
        throw EntryFailure(QStringLiteral("extract entry retry failed: ") + e);
    } else if (const QString e = errorOf(answer); !e.isEmpty()) {
      throw EntryFailure(QStringLiteral("extract entry failed: ") + e);
    }
    QCoro::Task<void> opening = bridge.openPath(nativeTarget);
    co_await std::move(opening);
  } catch (...) {
    // Success, failure and quiet stops all pass through the cleanup below.
    failure = std::current_exception();
  }
  hideNote();
  // Must come before the check on self: if the page closed during the opening, this is the call
  // that removes the folder, with or without a model.
  scratch->busy = false;
  scratch->removeWhenDone();
  if (!self) co_return;
  m_opening = false;
  emit stateChanged();
  if (!failure || !shown() || !navigator) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const StopQuietly&) {
  } catch (...) {
    navigator->showNote(texts.extractFailed + QStringLiteral(": ") + app::errorText(failure));
  }
}

}  // namespace drovel::app
