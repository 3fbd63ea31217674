/*
 * Builds the live rows of one transfer session and starts the archive flow from a tap. The
 * constructor, fileProgressChanged and a language change all run update(), which looks the session
 * up in the live state, folds and orders its list, turns each entry into a display row and hands
 * the keyed rows to the model. A tap brings back only a key, so tapRow() reads the path from the
 * row stored under it. m_source keeps the list last shown, so a signal that left this session's
 * list alone costs no rebuild.
 */
#include "pages/file_progress/file_progress_sheet.h"

#include <QPointer>
#include <QSet>

#include "l10n/language_controller.h"
#include "l10n/toolkit_texts.h"
#include "motion/live_photo.h"
#include "navigation/navigator.h"
#include "pages/archive/file_sheet_flow.h"
#include "providers/live_state_store.h"
#include "theme/tone.h"
#include "utils/byte_format.h"
#include "utils/failures.h"
#include "utils/paths.h"

namespace drovel::app {

FileSheetTexts FileSheetTexts::current() {
  FileSheetTexts t;
  t.completed = QCoreApplication::translate("FileProgressSheet", "Completed");
  t.transferFailed = QCoreApplication::translate("FileProgressSheet", "Transfer Failed");
  t.receiving = QCoreApplication::translate("FileProgressSheet", "Receiving");
  t.transferring = QCoreApplication::translate("FileProgressSheet", "Transferring");
  t.open = QCoreApplication::translate("FileProgressSheet", "Open");
  t.extractArchive = QCoreApplication::translate("FileProgressSheet", "Extract Archive");
  t.openFolder = QCoreApplication::translate("FileProgressSheet", "Open Folder");
  t.extractFailed = QCoreApplication::translate("FileProgressSheet", "Extract failed");
  t.passwordRequired = QCoreApplication::translate("FileProgressSheet", "Password Required");
  t.enterPassword = QCoreApplication::translate("FileProgressSheet", "Enter archive password");
  t.cancel = toolkitCancelText();
  return t;
}

bool isArchivePath(const QString& path) { return paths::isArchivePath(path); }

QString fileBasename(const std::optional<QString>& path) {
  if (!path) return {};
  QString p = *path;
  p.replace(u'\\', u'/');
  // With no slash, lastIndexOf gives -1 and mid(0) keeps the whole text; a path that ends in a
  // slash gives "".
  return p.mid(p.lastIndexOf(u'/') + 1);
}

QString fileRowSubtitle(const TransferProgress& row) {
  // Without a known size there is no progress to show, so the row's message stands in, or "" when
  // it has none.
  if (row.totalBytes < 1) return row.message.value_or(QString());
  QString s = formatByteProgressPair(row.sentBytes, row.totalBytes);
  if (row.speedBytesPerSec > 0) s += QStringLiteral(" • ") + formatBytesPerSecond(row.speedBytesPerSec);
  return s;
}

QList<TransferProgress> fileSheetRows(const QList<TransferProgress>& list) {
  const QList<TransferProgress> folded = aggregateLivePhotoBundles(list);
  QList<TransferProgress> out;
  out.reserve(folded.size());
  // Two passes keep the folded order inside each group: done, run, bad, send becomes run, send,
  // done, bad.
  for (const TransferProgress& r : folded) {
    if (r.eventType == EventType::FileProgress) out << r;
  }
  for (const TransferProgress& r : folded) {
    if (r.eventType != EventType::FileProgress) out << r;
  }
  return out;
}

FileRowView fileRowView(const TransferProgress& row, const FileSheetTexts& texts) {
  FileRowView v;
  v.filePath = row.filePath.value_or(QString());
  v.name = fileBasename(row.filePath);
  v.subtitle = fileRowSubtitle(row);
  if (row.eventType == EventType::FileCompleted) {
    v.statusTone = tone::kOk;
    v.statusGlyph = QStringLiteral("check_circle");
    v.statusLabel = texts.completed;
  } else if (row.eventType == EventType::FileFailed) {
    v.statusTone = tone::kError;
    v.statusGlyph = QStringLiteral("error");
    v.statusLabel = texts.transferFailed;
  } else {
    v.statusTone = tone::kBusy;
    v.statusGlyph = QStringLiteral("swap_vert");
    v.statusLabel = row.direction == Direction::Receive ? texts.receiving : texts.transferring;
  }
  const QString finalPath = row.finalPath.value_or(QString());
  v.tappable = row.eventType == EventType::FileCompleted && !finalPath.isEmpty() && isArchivePath(finalPath);
  // Left empty on other rows, so a path is there only when a tap may use it.
  if (v.tappable) v.finalPath = finalPath;
  return v;
}

FileProgressSheetViewModel::FileProgressSheetViewModel(Deps deps, QString title, QString sessionId, QObject* parent)
    : QObject(parent),
      m_deps(deps),
      m_title(std::move(title)),
      m_sessionId(std::move(sessionId)),
      m_texts(FileSheetTexts::current()),
      m_rows(FileRowView::staticMetaObject) {
  connect(&m_deps.live, &LiveStateStore::fileProgressChanged, this, [this] { update(false); });
  if (m_deps.language) {
    connect(m_deps.language, &LanguageController::languageChanged, this, [this] {
      m_texts = FileSheetTexts::current();
      // Forced, because the rows hold translated labels while the list itself is unchanged. The
      // count text is announced separately, since update() does so only when the number of rows
      // differs.
      update(true);
      emit countTextChanged();
    });
  }
  update(true);
}

QString FileProgressSheetViewModel::countText() const {
  return QCoreApplication::translate("FileProgressSheet", "%n file(s)", nullptr, int(m_rows.count()));
}

void FileProgressSheetViewModel::update(bool force) {
  const QList<TransferProgress>* found = m_deps.live.state().fileProgressMap.find(m_sessionId);
  const QList<TransferProgress> list = found ? *found : QList<TransferProgress>();
  // m_source shares the list's buffer, so a later write to the live list detaches it first. A
  // buffer still shared therefore means nothing changed.
  if (!force && m_hasSource && list.isSharedWith(m_source)) return;
  if (!force && m_hasSource && list.isEmpty() && m_source.isEmpty()) return;
  m_source = list;
  m_hasSource = true;

  const int before = m_rows.count();
  QList<KeyedListModel::Row> rows;
  QSet<QString> keys;
  for (const TransferProgress& r : fileSheetRows(list)) {
    FileRowView view = fileRowView(r, m_texts);
    QString key = view.filePath;
    // Keys must be unique in the model: three entries with path "a" get "a", "a#2" and "a#3". The
    // view keeps the plain path.
    for (int n = 2; keys.contains(key); ++n) key = view.filePath + QStringLiteral("#%1").arg(n);
    keys.insert(key);
    rows.append({key, QVariant::fromValue(view), true});
  }
  m_rows.setRows(rows);
  if (m_rows.count() != before) emit countTextChanged();
}

void FileProgressSheetViewModel::tapRow(const QString& key) {
  const QVariant value = m_rows.valueOf(key);
  if (!value.isValid()) return;
  const FileRowView row = value.value<FileRowView>();
  if (!row.tappable) return;
  // The task runs on after its handle goes out of scope. The path is passed by value, so later row
  // updates don't affect it.
  auto running = showArchiveActions(row.finalPath);
}

QCoro::Task<void> FileProgressSheetViewModel::showArchiveActions(QString path) {
  if (!m_deps.navigator) co_return;
  // Named locals: GCC 12 destroys temporaries of a co_await
  // full-expression twice.
  FileSheetArchiveDeps deps{m_deps.navigator, m_deps.bridge, m_texts};
  // The sheet passes itself as the owner and may be gone when the wait ends, so no member may be
  // used after it.
  QCoro::Task<void> flow = runFileSheetArchiveActions(std::move(deps), path, this);
  co_await std::move(flow);
}

}  // namespace drovel::app
