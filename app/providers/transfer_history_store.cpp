/*
 * Applies changes to the recent results that the live state holds and hands the resulting list to
 * storage. Pure list functions do the computing; modify() runs them on the newest list, and a
 * result of none ends the call before publishing and saving. The live state calls back through
 * fileCompleted() and sessionEnded(), which lead to the same refresh, at once or after a delay.
 * Loads are coroutines and refreshes can be timed, so both check m_disposed before they touch the
 * list.
 */
#include "providers/transfer_history_store.h"

#include <QPointer>
#include <QSet>

namespace drovel::app {

// Deps holds references, so the objects in it must outlive the store: dispose(), run from the
// destructor, still uses the live state and the settings.
TransferHistoryStore::TransferHistoryStore(Deps deps, QObject* parent) : QObject(parent), m_deps(deps) {
  m_deps.live.setHistory(this);
}

TransferHistoryStore::~TransferHistoryStore() { dispose(); }

void TransferHistoryStore::start() {
  if (m_started || m_disposed) return;
  m_started = true;
  // Recorded before the connection is made, so the handler has a value to compare with. The signal
  // carries all settings; without the comparison, a change of an unrelated one would read the
  // store again.
  m_lastDownloadDir = m_deps.settings.value().downloadDir;
  connect(&m_deps.settings, &SettingsNotifier::changed, this, [this](const AppSettings& s) {
    if (s.downloadDir == m_lastDownloadDir) return;
    m_lastDownloadDir = s.downloadDir;
    loadPersistedRecentResults();
  });
  loadPersistedRecentResults();
}

void TransferHistoryStore::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  m_deps.live.setHistory(nullptr);
  disconnect(&m_deps.settings, nullptr, this, nullptr);
}

QString TransferHistoryStore::downloadDir() const {
  return resolveMobileDownloadDir(m_deps.settings.value().downloadDir);
}

bool TransferHistoryStore::modify(const std::function<std::optional<RecentResults>(const RecentResults&)>& change) {
  std::optional<RecentResults> next = change(m_deps.live.newest().recentResults);
  if (!next) return false;
  m_deps.live.publishHistory(*next);
  persist();
  return true;
}

void TransferHistoryStore::persist() { m_deps.storage.save(m_deps.live.newest().recentResults); }

// ------------------------------------------------------------ sends

void TransferHistoryStore::registerSendContext(const QString& sessionId, const SendRetryContext& context) {
  const QString deviceId = context.deviceId.trimmed();
  if (findSession(m_deps.live.newest().recentResults, sessionId)) {
    // The send ended before the user interface registered it (a refusing
    // peer fails in milliseconds): its entry gets the retry data now.
    modify([&](const RecentResults& current) -> std::optional<RecentResults> {
      RecentResults list = current;
      // Passing sessionId exempts this send's own entry, which would otherwise be displaced along
      // with the device's older ones. Both helpers return none when they change nothing, and the
      // list then goes on as it was.
      if (auto displaced = displaceDevice(list, deviceId, sessionId)) list = *displaced;
      if (auto filled = applyLateSendContext(list, sessionId, context)) list = *filled;
      return list;
    });
    return;
  }
  // Only a send that has not ended is kept here, because sessionEnded() is what removes it again.
  // The branch above returns first, so an ended session leaves no context behind.
  m_sendContexts.insert(sessionId, context);
  if (!deviceId.isEmpty()) displacePendingTasksForDevice(deviceId);
}

std::optional<SendRetryContext> TransferHistoryStore::sendContext(const QString& sessionId) const {
  auto it = m_sendContexts.constFind(sessionId);
  if (it == m_sendContexts.constEnd()) return std::nullopt;
  return *it;
}

// ------------------------------------------------------------ what the live state reports

void TransferHistoryStore::fileCompleted(const QString& sessionId) {
  refreshTerminalRecentResult(sessionId, downloadDir());
}

void TransferHistoryStore::sessionEnded(const QString& sessionId, bool success, bool firstReport) {
  m_sendContexts.remove(sessionId);
  if (success && firstReport) {
    m_deps.scheduler.singleShot(kRefreshDelay, this, [this, sessionId] {
      if (!m_disposed) refreshTerminalRecentResult(sessionId, downloadDir());
    });
  }
  // Saves on failures and repeated reports too. Nothing is changed here, so modify() and its
  // publishing are not needed.
  persist();
}

// ------------------------------------------------------------ loading and refreshing

QCoro::Task<void> TransferHistoryStore::loadPersistedRecentResults() {
  // The store can be destroyed while the load is suspended. After the await, self has to be tested
  // before m_disposed, since reading a member of a destroyed object is undefined.
  QPointer<TransferHistoryStore> self(this);
  if (m_disposed || !m_deps.settings.loaded()) co_return;
  const std::optional<RecentResults> loaded = co_await m_deps.storage.load(downloadDir(), m_deps.scheduler.now());
  if (!self || m_disposed) co_return;
  if (!loaded || loaded->isEmpty()) co_return;
  // Entries built while the store was read survive behind the loaded ones.
  modify([&](const RecentResults& current) -> std::optional<RecentResults> {
    // For a session in both lists the loaded copy wins: loaded old0, old1, new and current new, x
    // give old0, old1, new, x.
    QSet<QString> ids;
    for (const RecentTransferResult& r : *loaded) ids.insert(r.sessionId);
    RecentResults list = *loaded;
    for (const RecentTransferResult& r : current) {
      if (!ids.contains(r.sessionId)) list.append(r);
    }
    return list;
  });
}

void TransferHistoryStore::refreshTerminalRecentResult(const QString& sessionId, const QString& downloadDir) {
  modify([&](const RecentResults& current) -> std::optional<RecentResults> {
    const LiveState& s = m_deps.live.newest();
    const RecentTransferResult* entry = findSession(current, sessionId);
    if (!entry || !isTerminalState(entry->state)) return std::nullopt;
    const QList<TransferProgress> rows = s.fileProgressMap.value(sessionId);
    // With no file rows a rebuild has no paths to add, so an entry that already has paths or names
    // is left alone. One with neither still goes on to the merge.
    if (rows.isEmpty() && (!entry->rootPaths.isEmpty() || !entry->topLevelNames.isEmpty())) return std::nullopt;
    std::optional<Session> session;
    if (auto it = s.sessionRefs.constFind(sessionId); it != s.sessionRefs.constEnd()) {
      session = *it;
    } else {
      for (const Session& x : s.sessions) {
        if (x.sessionId == sessionId) {
          session = x;
          break;
        }
      }
    }
    TransferProgress progress;
    if (const TransferProgress* p = s.progressMap.find(sessionId)) {
      progress = *p;
    } else {
      // Without a held progress, one is put together from the entry itself, with an end event that
      // matches its state, so the merge still gets the known byte counts and direction.
      progress.sessionId = sessionId;
      progress.peerIp = entry->peerIp;
      progress.sentBytes = entry->sentBytes;
      progress.totalBytes = entry->totalBytes;
      progress.direction = entry->direction;
      progress.eventType = endEventFor(entry->state);
      progress.receivedAt = m_deps.scheduler.now();
    }
    const SessionState state = entry->state;
    RecentResults list = mergeRecentResult(current, s.devices, session, rows, progress, state, downloadDir,
                                           std::nullopt, m_deps.scheduler.now());
    // The merge stamps the entry with the current time and the comparison includes it, so a
    // refresh at a later moment counts as a change even when the files are the same.
    if (recentResultsEqual(list, current)) return std::nullopt;
    return list;
  });
}

// ------------------------------------------------------------ the screens' operations

void TransferHistoryStore::removeRecentResult(const QString& sessionId) {
  // withoutSession() returns a plain list, never none, so this publishes and writes even for an
  // unknown id, unlike removePendingTask().
  modify([&](const RecentResults& list) { return withoutSession(list, sessionId); });
}

void TransferHistoryStore::clearRecentSendResults() {
  modify([](const RecentResults& list) { return withoutDirection(list, Direction::Send); });
}

void TransferHistoryStore::clearRecentReceiveResults() {
  modify([](const RecentResults& list) { return withoutDirection(list, Direction::Receive); });
}

void TransferHistoryStore::removePendingTask(const QString& sessionIdIn) {
  const QString sessionId = sessionIdIn.trimmed();
  if (sessionId.isEmpty()) return;
  // Written only when an entry went.
  modify([&](const RecentResults& current) -> std::optional<RecentResults> {
    RecentResults list = withoutSession(current, sessionId);
    if (list.size() >= current.size()) return std::nullopt;
    return list;
  });
}

void TransferHistoryStore::cancelPendingTask(const QString& sessionIdIn) {
  const QString sessionId = sessionIdIn.trimmed();
  if (sessionId.isEmpty()) return;
  // The address and task id are read from the entry, so the peer's cleanup has to be requested
  // before the entry is removed. If either is blank, the task is only removed locally.
  if (const RecentTransferResult* r = findSession(m_deps.live.newest().recentResults, sessionId)) {
    const QString target = r->retryTargetAddress.value_or(QString()).trimmed();
    const QString task = r->taskId.value_or(QString()).trimmed();
    // Not waited for; its result is not reported.
    if (!target.isEmpty() && !task.isEmpty()) m_deps.bridge.cleanupPeerTask(target, task);
  }
  removePendingTask(sessionId);
}

void TransferHistoryStore::dismissDisconnectedDevice(const QString& deviceId) {
  modify([&](const RecentResults& list) { return dismissDevice(list, deviceId); });
}

void TransferHistoryStore::displacePendingTasksForDevice(const QString& deviceId) {
  modify([&](const RecentResults& list) { return displaceDevice(list, deviceId); });
}

}  // namespace drovel::app
