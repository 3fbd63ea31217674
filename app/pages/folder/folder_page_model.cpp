/*
 * Keeps the state of one folder page and decides which load results may reach it. Navigation goes
 * through setCurrentPath(), which shows the cached listing or the loading state and then starts
 * refresh(). When the load ends, refresh() updates the cache and calls show(), the one place where
 * the listing, the error flag and the rows change together. Tasks are started and their handles
 * dropped, so each coroutine that touches the model after a suspension first checks that it still
 * exists.
 */
#include "pages/folder/folder_page_model.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QSet>

namespace drovel::app {

namespace {
Q_LOGGING_CATEGORY(lcFolder, "drovel.folder")
}  // namespace

FolderPageModel::FolderPageModel(Deps deps, QObject* parent)
    : QObject(parent), m_deps(std::move(deps)), m_rows(FolderRowView::staticMetaObject) {
  setCurrentPath(m_deps.scope.rootPath);
}

QString FolderPageModel::location() const { return folder_rows::displayLocation(m_currentPath); }

FolderPageModel::Status FolderPageModel::status() const {
  // Without a listing, the error flag tells a failed load from one still under way.
  if (!m_listing) return m_error ? Missing : Loading;
  if (!m_listing->exists) return Missing;
  return m_listing->entries.isEmpty() ? Empty : Rows;
}

QString FolderPageModel::message() const {
  switch (status()) {
    case Missing: return m_deps.texts.missing;
    case Empty: return m_deps.texts.empty;
    default: return {};
  }
}

void FolderPageModel::show(std::optional<FolderListing> listing, bool error) {
  // Taken before the members change, so statusChanged fires only on a real change. The message
  // depends on the status alone and shares that signal.
  const Status before = status();
  m_listing = std::move(listing);
  m_error = error;
  QList<KeyedListModel::Row> rows;
  if (m_listing) {
    QSet<QString> keys;
    for (const FolderEntry& e : m_listing->entries) {
      // Keys are unique even if two rows were to name one path.
      QString key = e.path;
      while (keys.contains(key)) key += u'\x01';
      keys.insert(key);
      // One row is appended per entry in the same order, which lets tap() and reveal() use a view
      // row as an index into the listing.
      rows.append({key, QVariant::fromValue(folderRowView(e, m_deps.scope.isSend, m_deps.texts))});
    }
  }
  m_rows.setRows(rows);
  if (status() != before) emit statusChanged();
}

void FolderPageModel::setCurrentPath(const QString& path) {
  const bool changed = path != m_currentPath;
  m_currentPath = path;
  auto cached = m_cache.constFind(path);
  if (cached != m_cache.constEnd())
    show(*cached, false);
  else
    show(std::nullopt, false);
  if (changed) emit currentPathChanged();
  // Runs even when the path is unchanged; tapEntry() relies on this to reload after a preview.
  auto running = refresh(path);
}

QCoro::Task<void> FolderPageModel::refresh(QString path) {
  const quint64 generation = ++m_generation;
  QPointer<FolderPageModel> self(this);
  std::optional<FolderListing> listing;
  try {
    QCoro::Task<std::optional<FolderListing>> loading = m_deps.load(path);
    listing = co_await std::move(loading);
  } catch (const std::exception& e) {
    qCWarning(lcFolder) << "listing" << path << "failed:" << e.what();
  }
  // The order matters: self is tested first because m_generation is a member and must not be read
  // once the model is gone.
  if (!self || generation != m_generation) co_return;
  if (listing) {
    // A reload keeps the folder's place, so the order is that of first insertion and not of last
    // use.
    if (!m_cache.contains(path)) m_cacheOrder << path;
    m_cache.insert(path, *listing);
    trimCache();
    // refresh() may be called for a folder that is not shown; its listing then goes to the cache
    // only.
    if (m_currentPath == path) show(listing, false);
  } else if (m_currentPath == path && !m_listing) {
    show(std::nullopt, true);
  }
}

void FolderPageModel::trimCache() {
  if (m_cacheOrder.size() <= kListingLimit) return;
  // Iterates over a copy because the loop removes from m_cacheOrder. With /r and f1 to f16 cached
  // and f16 shown, /r is dropped; were /r shown, f1 would go instead.
  for (const QString& key : QStringList(m_cacheOrder)) {
    if (m_cacheOrder.size() <= kListingLimit) break;
    if (key == m_currentPath) continue;
    m_cacheOrder.removeOne(key);
    m_cache.remove(key);
  }
}

bool FolderPageModel::back() {
  if (m_currentPath == m_deps.scope.rootPath) return true;
  setCurrentPath(paths::parentFolder(m_currentPath, m_deps.scope.style));
  return false;
}

void FolderPageModel::tap(int row) {
  if (!m_listing || row < 0 || row >= m_listing->entries.size()) return;
  auto running = tapEntry(m_listing->entries.at(row));
}

// The entry is a copy, since m_listing can be replaced while the action is awaited.
QCoro::Task<void> FolderPageModel::tapEntry(FolderEntry entry) {
  const FolderTap what = folderTap(entry, m_deps.scope.isSend);
  if (what == FolderTap::None) co_return;
  if (what == FolderTap::EnterFolder) {
    setCurrentPath(entry.path);
    co_return;
  }
  if (!m_deps.act) co_return;
  QPointer<FolderPageModel> self(this);
  QCoro::Task<void> acting = m_deps.act(what, entry);
  co_await std::move(acting);
  // A preview may have been the way to change the files: what the folder
  // holds now is shown on return.
  if (self && (what == FolderTap::MediaPreview || what == FolderTap::LivePhotoPreview))
    self->setCurrentPath(self->m_currentPath);
}

void FolderPageModel::reveal(int row) {
  if (!m_listing || row < 0 || row >= m_listing->entries.size() || !m_deps.reveal) return;
  auto running = m_deps.reveal(m_listing->entries.at(row).path);
}

}  // namespace drovel::app
