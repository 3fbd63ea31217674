/*
 * Feeds one history list to two row models, one per direction, and passes taps and clearing on to
 * the actions object. The constructor wires the signals and then runs the first refresh; later
 * ones follow changed results, a changed download folder or the tab being shown. m_hadEntries
 * holds the last announced state of the chosen direction, so that entriesChanged() marks a flip
 * and not every new row.
 */
#include "pages/history/history_view_model.h"

#include "l10n/language_controller.h"

namespace drovel::app {

HistoryViewModel::HistoryViewModel(Deps deps, QObject* parent)
    : QObject(parent),
      m_deps(std::move(deps)),
      m_received(Direction::Receive, m_deps.cache, this),
      m_sent(Direction::Send, m_deps.cache, this),
      m_actions(
          HistoryActions::Deps{m_deps.scheduler, m_deps.bridge, m_deps.history, m_deps.settings, m_deps.navigator,
                               m_deps.disk, m_deps.remover, m_deps.showArchiveActions, m_deps.extractArchive,
                               m_deps.folderPageModel},
          this) {
  // Set before the first refresh, which hands it to both models, and kept to tell a changed folder
  // from other settings changes.
  m_downloadDir = downloadDir();
  connect(&m_deps.live, &LiveStateStore::recentResultsChanged, this, [this] { refresh(true); });
  connect(&m_deps.settings, &SettingsNotifier::changed, this, [this] {
    if (downloadDir() == m_downloadDir) return;
    m_downloadDir = downloadDir();
    refresh(true);
  });
  if (m_deps.language) {
    connect(m_deps.language, &LanguageController::languageChanged, this, [this] {
      const HistoryCardTexts texts = HistoryCardTexts::current();
      m_received.setTexts(texts);
      m_sent.setTexts(texts);
      m_actions.setTexts(HistoryActionTexts::current());
    });
  }
  for (HistoryListModel* m : {&m_received, &m_sent}) {
    // Both models are watched, but hasEntries() looks at the chosen one: going from 0 to 3
    // received rows while Sent is chosen emits nothing.
    connect(m, &HistoryListModel::countChanged, this, [this] {
      if (hasEntries() == m_hadEntries) return;
      m_hadEntries = hasEntries();
      emit entriesChanged();
    });
  }
  refresh(true);
}

QString HistoryViewModel::downloadDir() const {
  return resolveMobileDownloadDir(m_deps.settings.value().downloadDir).trimmed();
}

void HistoryViewModel::setFilter(int filter) {
  if ((filter != Received && filter != Sent) || filter == m_filter) return;
  m_filter = filter;
  emit filterChanged();
  // Switching changes no row count, so the models' signal does not cover this case: going from 2
  // received rows to 0 sent ones is announced here.
  if (hasEntries() != m_hadEntries) {
    m_hadEntries = hasEntries();
    emit entriesChanged();
  }
}

void HistoryViewModel::refresh(bool forgetPathTypes) {
  // Has to come before setHistory(), or cards would be resolved against the folder times of the
  // last pass.
  m_deps.cache.beginPass();
  if (forgetPathTypes) m_deps.cache.clearPathTypes();
  const RecentResults& list = m_deps.live.state().recentResults;
  const QDateTime now = m_deps.scheduler.now();
  m_received.setHistory(list, m_downloadDir, now);
  m_sent.setHistory(list, m_downloadDir, now);
}

void HistoryViewModel::shown() { refresh(false); }

// Received rows are searched first, so an id held by both models yields the received entry.
const RecentTransferResult* HistoryViewModel::find(const QString& sessionId) const {
  if (const RecentTransferResult* e = m_received.entry(sessionId)) return e;
  return m_sent.entry(sessionId);
}

void HistoryViewModel::tap(const QString& sessionId) {
  // The task is not awaited: the action goes on after this function returns. An id that neither
  // model knows does nothing.
  if (const RecentTransferResult* e = find(sessionId)) auto running = m_actions.tap(*e);
}

void HistoryViewModel::showActions(const QString& sessionId) {
  if (const RecentTransferResult* e = find(sessionId)) auto running = m_actions.showActions(*e);
}

void HistoryViewModel::clearHistory() {
  HistoryListModel* model = current();
  auto running = m_actions.clearHistory(m_filter == Sent ? Direction::Send : Direction::Receive, model->entries());
}

}  // namespace drovel::app
