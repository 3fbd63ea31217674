/*
 * Folds the daemon's messages and the user's own actions into one LiveState and tells listeners
 * which slices changed. A change takes newest(), edits a copy and passes it to publishNow or
 * throttled; both end in publish, which compares the copy with the last published state and emits
 * the signals. Optimistic states live beside the state in two hashes, and applySnapshot lays them
 * over the daemon's sessions until they are confirmed or their timer fires. The history is called
 * after a session's end has been published, so it can read the new entry from state().
 */
#include "providers/live_state_store.h"

#include <QSet>

namespace drovel::app {

namespace {

bool isTerminalEventType(const EventType& t) {
  // The two events that end a session; applyEvent, applySnapshot and primeOutgoingSession branch
  // on this same test.
  return t.isOneOf({EventType::SessionCompleted, EventType::SessionFailed});
}

// The state a session-level event confirms, for the optimistic states.
std::optional<SessionState> confirmedState(const EventType& type) {
  switch (type.value()) {
    case EventType::SessionProgress:
    case EventType::SessionStarted:
      // Progress proves that bytes flow, so it confirms an optimistic Transferring but not an
      // optimistic Paused.
      return SessionState::Transferring;
    case EventType::SessionAwaitingConfirm:
      return SessionState::AwaitingConfirm;
    case EventType::SessionFinalizing:
      return SessionState::Finalizing;
    case EventType::SessionHashing:
      return SessionState::Hashing;
    case EventType::SessionWaitingAck:
      return SessionState::WaitingAck;
    case EventType::SessionCompleted:
      return SessionState::Completed;
    case EventType::SessionFailed:
      return SessionState::Failed;
    default:
      // Other events, such as those about single files, confirm nothing and leave an optimistic
      // state to its timer or the next snapshot.
      return std::nullopt;
  }
}

}  // namespace

// Keeps references to the scheduler and the stream. Both must outlive the store, because the
// destructor still disconnects from one and cancels timers on the other.
LiveStateStore::LiveStateStore(Deps deps, QObject* parent) : QObject(parent), m_deps(deps) {
  qRegisterMetaType<drovel::app::TransferResult>();
  EventStreamClient* stream = &m_deps.stream;
  connect(stream, &EventStreamClient::snapshot, this, &LiveStateStore::applySnapshot);
  connect(stream, &EventStreamClient::transferEvent, this, &LiveStateStore::applyEvent);
  connect(stream, &EventStreamClient::pendingReceives, this, &LiveStateStore::applyPendingReceives);
}

LiveStateStore::~LiveStateStore() { dispose(); }

// Runs its body once: an explicit call followed by the destructor finds m_disposed set and
// returns.
void LiveStateStore::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  // Comes before the timers are cancelled, so that no further message from the stream can start a
  // new one. The null signal and slot match all connections from the stream to this object.
  disconnect(&m_deps.stream, nullptr, this, nullptr);
  Scheduler& s = m_deps.scheduler;
  if (m_throttleTimer) s.cancel(*m_throttleTimer);
  m_throttleTimer.reset();
  for (auto id : std::as_const(m_optimisticTimers)) s.cancel(id);
  m_optimisticTimers.clear();
  m_optimistic.clear();
  // A merge that still waits is dropped unpublished; state() keeps the last published picture.
  m_waiting.reset();
}

// ------------------------------------------------------------ publication

void LiveStateStore::publish(const LiveState& next) {
  if (next.sameAs(m_published)) return;
  const LiveState prev = m_published;
  m_published = next;
  ++m_publications;

  // Compares whether the two containers share their data, not their contents, which costs the same
  // for any length. A merge that changes nothing must therefore hand back the old container, or
  // listeners get a needless signal.
  const bool devices = !next.devices.isSharedWith(prev.devices);
  const bool history = !next.recentResults.isSharedWith(prev.recentResults);
  bool deviceListChanged = false;
  if (devices || history) {
    QList<Device> listed = live::devicesWithPlaceholders(next.devices, next.recentResults);
    // The list depends on both devices and history, so either can trigger the rebuild. A new
    // history entry that leaves the resulting devices equal stops here and emits no
    // devicesChanged.
    if (!live::sameDevicesInFull(listed, m_liveDevices)) {
      m_liveDevices = std::move(listed);
      // The order is computed for the current time and kept until the list itself changes; time
      // passing alone does not sort again.
      m_sortedDevices = live::sortDevices(m_liveDevices, m_deps.scheduler.now());
      deviceListChanged = true;
    }
  }
  if (!(next.self == prev.self)) emit selfChanged();
  if (deviceListChanged) emit devicesChanged();
  if (!next.sessions.isSharedWith(prev.sessions)) emit sessionsChanged();
  if (!next.progressMap.isSharedWith(prev.progressMap)) emit progressChanged();
  if (!next.fileProgressMap.isSharedWith(prev.fileProgressMap)) emit fileProgressChanged();
  if (!next.pendingReceives.isSharedWith(prev.pendingReceives)) emit pendingReceivesChanged();
  if (!next.sessionActionLoading.isSharedWith(prev.sessionActionLoading)) emit sessionActionLoadingChanged();
  if (history) emit recentResultsChanged();
  // Comes last, after the signals of the slices, and is also sent when none of them was replaced.
  emit stateChanged();
}

// Drops the waiting state, so next must have been built from newest() or the waiting merges are
// lost. Cancelling the timer also gives the next throttled merge a full 33 ms window instead of
// the rest of the old one.
void LiveStateStore::publishNow(const LiveState& next) {
  if (m_throttleTimer) {
    m_deps.scheduler.cancel(*m_throttleTimer);
    m_throttleTimer.reset();
  }
  m_waiting.reset();
  publish(next);
}

void LiveStateStore::throttled(const LiveState& next, bool immediate) {
  if (immediate) {
    publishNow(next);
    return;
  }
  m_waiting = next;
  // A running timer is not restarted: later merges only replace m_waiting, so a steady stream of
  // events cannot push the publication back.
  if (m_throttleTimer) return;
  m_throttleTimer = m_deps.scheduler.singleShot(kThrottle, this, [this] {
    // The id is cleared before publishing, so a slot that causes another throttled merge starts a
    // new timer.
    m_throttleTimer.reset();
    if (!m_waiting) return;
    // The state is taken out first, so newest() answers with the published state while the signals
    // run, not with a moved-from one.
    const LiveState s = std::move(*m_waiting);
    m_waiting.reset();
    publish(s);
  });
}

void LiveStateStore::publishHistory(const RecentResults& list) {
  LiveState s = newest();
  s.recentResults = list;
  publishNow(s);
}

// ------------------------------------------------------------ the daemon's messages

void LiveStateStore::applySnapshot(const StateSnapshot& snapshot) {
  const LiveState base = newest();
  const QDateTime now = m_deps.scheduler.now();
  LiveState merged = live::mergeSnapshot(snapshot, base, now);

  // The sessions the live state holds as running, to notice a final state
  // whose event the stream lost.
  QSet<QString> running;
  for (const Session& s : std::as_const(base.sessions)) {
    if (s.isActive()) running.insert(s.sessionId);
  }
  // Adds sessions known through their progress but not listed as active. Without a current session
  // the last event decides: session_progress counts as running, session_failed does not.
  for (const QString& id : base.progressMap.keys()) {
    if (running.contains(id)) continue;
    const auto cur = live::currentSession(base, id);
    if (cur ? cur->isActive() : !isTerminalEventType(base.progressMap.find(id)->eventType)) running.insert(id);
  }

  // Session actions confirmed by the daemon lose their mark; optimistic
  // states stay shown until confirmed or expired.
  ActionMarks marks = base.sessionActionLoading;
  // With no marks and no optimistic states the loop below only looks for ended sessions.
  const bool overlay = !marks.isEmpty() || !m_optimistic.isEmpty();
  QList<TransferProgress> ended;
  for (qsizetype i = 0; i < merged.sessions.size(); ++i) {
    const Session& s = merged.sessions.at(i);
    const bool terminal = isTerminalState(s.state);
    if (terminal && running.contains(s.sessionId)) {
      // Removing the id means a session listed twice in one snapshot is ended once.
      running.remove(s.sessionId);
      const TransferProgress* p = base.progressMap.find(s.sessionId);
      Direction direction = p ? p->direction : Direction();
      // Without a direction in the progress, a registered send context shows that the session was
      // a send. If that is missing too, the session gets no terminal handling.
      if (direction.text().isEmpty() && m_history && m_history->sendContext(s.sessionId)) {
        direction = Direction::Send;
      }
      if (!direction.text().isEmpty()) {
        TransferProgress e;
        e.sessionId = s.sessionId;
        e.eventType = s.state == SessionState::Completed ? EventType::SessionCompleted : EventType::SessionFailed;
        e.direction = direction;
        if (p) {
          e.peerIp = p->peerIp;
          e.peerDeviceId = p->peerDeviceId;
          e.peerDeviceName = p->peerDeviceName;
          e.intent = p->intent;
          e.totalBytes = p->totalBytes;
          // The last progress may lag behind the end: 7 of 10 bytes becomes 10 for a completed
          // session, while a failed one keeps 7.
          e.sentBytes = s.state == SessionState::Completed ? std::max(p->sentBytes, p->totalBytes) : p->sentBytes;
          e.fileCount = p->fileCount;
          e.dirCount = p->dirCount;
        }
        e.receivedAt = now;
        ended.append(e);
      }
    }
    if (!overlay) continue;
    // A mark for Paused goes when the snapshot says paused, and also when the session has ended,
    // since the action can no longer be answered.
    if (const SessionState* mark = marks.find(s.sessionId); mark && (*mark == s.state || terminal)) {
      marks.remove(s.sessionId);
    }
    auto opt = m_optimistic.constFind(s.sessionId);
    if (opt == m_optimistic.constEnd()) continue;
    if (*opt == s.state || terminal) {
      clearOptimistic(s.sessionId);
    } else {
      Session shown = s;
      shown.state = *opt;
      merged.sessions[i] = std::move(shown);  // the references keep the daemon's state
    }
  }
  merged.sessionActionLoading = marks;

  // Waits until the loop is done, because each mergeEvent returns a whole new state and would
  // replace the list being walked. The ids are remembered so that applyEvent can tell a late final
  // event from a first report.
  for (const TransferProgress& e : std::as_const(ended)) {
    merged = mergeEvent(merged, e);
    m_endedBySnapshot.insert(e.sessionId);
  }
  // Publishing comes before the announcements, so the notification, the slots and the history find
  // the finished entry in state().
  publishNow(merged);
  for (const TransferProgress& e : std::as_const(ended)) {
    announceEnd(e);
    if (m_history) m_history->sessionEnded(e.sessionId, e.eventType == EventType::SessionCompleted, true);
  }
}

// Builds the next state without touching the store, so live events and ends built from a snapshot
// share it. File records are merged first; progress and scan results then take a short path that
// asks nothing of the history.
LiveState LiveStateStore::mergeEvent(const LiveState& base, const TransferProgress& event) const {
  const LiveState withFile = live::mergeFileTransferEvent(base, event);
  if (event.eventType.isOneOf({EventType::SessionProgress, EventType::SessionScanComplete})) {
    return live::copyWithProgress(withFile, event);
  }
  const QString downloadDir = m_history ? m_history->downloadDir() : QString();
  const std::optional<SendRetryContext> context = m_history ? m_history->sendContext(event.sessionId) : std::nullopt;
  return live::mergeTransferEvent(withFile, event, downloadDir, context, m_deps.scheduler.now());
}

void LiveStateStore::applyEvent(const TransferProgress& event) {
  if (event.eventType == EventType::TextReceived) {
    const QString text = event.message.value_or(QString());
    if (!text.isEmpty()) emit receivedText(text);
    return;
  }
  if (event.eventType == EventType::ExtractProgress) {
    emit extractProgress(event.fileCount);
    return;
  }
  LiveState merged = mergeEvent(newest(), event);
  bool immediate = event.eventType == EventType::SessionStarted || isTerminalEventType(event.eventType);
  const bool sessionLevel = event.isSessionLevel();
  if (sessionLevel && merged.sessionActionLoading.contains(event.sessionId)) {
    // The daemon answered the session action: its mark goes at once.
    merged.sessionActionLoading.remove(event.sessionId);
    immediate = true;
  }
  // Goes before the calls to the history. A final event is published by then, but the merge of a
  // completed file may still wait, and then newest() shows it while state() does not.
  throttled(merged, immediate);

  if (event.eventType == EventType::FileCompleted && m_history) m_history->fileCompleted(event.sessionId);
  if (sessionLevel) confirmOptimistic(event);
  if (isTerminalEventType(event.eventType)) {
    // A session whose end a snapshot showed is not announced again.
    const bool firstReport = !m_endedBySnapshot.remove(event.sessionId);
    if (firstReport) announceEnd(event);
    if (m_history)
      m_history->sessionEnded(event.sessionId, event.eventType == EventType::SessionCompleted, firstReport);
  }
}

void LiveStateStore::applyPendingReceives(const QList<PendingReceive>& pending) {
  LiveState s = newest();
  // An unchanged poll returns early and leaves a waiting merge and its timer alone.
  if (pending == s.pendingReceives) return;
  s.pendingReceives = pending;
  publishNow(s);
}

void LiveStateStore::announceEnd(const TransferProgress& event) {
  if (m_deps.notifications) m_deps.notifications->showTransferComplete();
  emit transferResult(TransferResult{event.eventType == EventType::SessionCompleted, event.direction});
}

// Ends the overlay without touching the shown state. With Paused set, session_progress changes
// nothing; with Transferring set it clears the entry, and a final event clears either.
void LiveStateStore::confirmOptimistic(const TransferProgress& event) {
  const auto confirmed = confirmedState(event.eventType);
  if (!confirmed) return;
  auto it = m_optimistic.constFind(event.sessionId);
  if (it == m_optimistic.constEnd()) return;
  if (*it == *confirmed || confirmed->isOneOf({SessionState::Failed, SessionState::Completed})) {
    clearOptimistic(event.sessionId);
  }
}

// The timer goes with the state; left running, it would later remove a newer optimistic state of
// the same session too early.
void LiveStateStore::clearOptimistic(const QString& sessionId) {
  m_optimistic.remove(sessionId);
  auto it = m_optimisticTimers.find(sessionId);
  if (it != m_optimisticTimers.end()) {
    m_deps.scheduler.cancel(*it);
    m_optimisticTimers.erase(it);
  }
}

// ------------------------------------------------------------ sends and session actions

void LiveStateStore::primeOutgoingSession(const Session& session) {
  LiveState s = newest();
  Session primed = session;
  // A send that has already ended keeps its final state (no phantom
  // "connecting" card).
  if (const RecentTransferResult* r = findSession(s.recentResults, session.sessionId)) {
    primed.state = r->state;
  } else if (const TransferProgress* p = s.progressMap.find(session.sessionId);
             p && isTerminalEventType(p->eventType)) {
    primed.state = p->eventType == EventType::SessionCompleted ? SessionState::Completed : SessionState::Failed;
  } else if (auto it = s.sessionRefs.constFind(session.sessionId);
             it != s.sessionRefs.constEnd() && isTerminalState(it->state)) {
    primed.state = it->state;
  }
  // The list is rebuilt with the new session in front and any older copy left out, so the id
  // appears once.
  QList<Session> list;
  list.reserve(s.sessions.size() + 1);
  list.append(primed);
  for (const Session& x : std::as_const(s.sessions)) {
    if (x.sessionId != session.sessionId) list.append(x);
  }
  s.sessions = std::move(list);
  s.sessionRefs.insert(session.sessionId, primed);
  publishNow(s);
}

// The mark has no timer: it stays until a matching or final state in a snapshot, a session-level
// event or clearSessionActionLoading removes it.
void LiveStateStore::setSessionActionLoading(const QString& sessionId, const SessionState& action) {
  LiveState s = newest();
  s.sessionActionLoading.insert(sessionId, action);
  publishNow(s);
}

void LiveStateStore::clearSessionActionLoading(const QString& sessionId) {
  LiveState s = newest();
  if (!s.sessionActionLoading.remove(sessionId)) return;
  publishNow(s);
}

void LiveStateStore::setSessionStateOptimistic(const QString& sessionId, const SessionState& state) {
  m_optimistic.insert(sessionId, state);
  if (auto it = m_optimisticTimers.find(sessionId); it != m_optimisticTimers.end()) {
    // Without this, a state set at 0 s and replaced at 2 s would lose its second value at 3 s
    // instead of 5 s.
    m_deps.scheduler.cancel(*it);
  }
  // Expiry only removes the overlay and publishes nothing; the next snapshot then shows the
  // daemon's state.
  m_optimisticTimers.insert(sessionId, m_deps.scheduler.singleShot(kOptimisticLimit, this, [this, sessionId] {
    m_optimistic.remove(sessionId);
    m_optimisticTimers.remove(sessionId);
  }));

  LiveState s = newest();
  for (qsizetype i = 0; i < s.sessions.size(); ++i) {
    if (s.sessions.at(i).sessionId != sessionId) continue;
    Session changed = s.sessions.at(i);
    changed.state = state;
    s.sessions[i] = std::move(changed);
  }
  if (auto it = std::as_const(s.sessionRefs).constFind(sessionId); it != s.sessionRefs.constEnd()) {
    Session ref = *it;
    ref.state = state;
    s.sessionRefs.insert(sessionId, ref);
  }
  if (const TransferProgress* p = s.progressMap.find(sessionId)) {
    if (state.isOneOf({SessionState::Paused, SessionState::Transferring})) {
      // Works on a copy, because p points into the map that insert changes.
      TransferProgress changed = *p;
      changed.eventType = EventType::SessionProgress;
      s.progressMap.insert(sessionId, changed);
    } else if (state == SessionState::Cancelled) {
      s.progressMap.remove(sessionId);
    }
  }
  // Stands outside the progress check, since a session can have a file list without a progress
  // entry.
  if (state == SessionState::Cancelled) s.fileProgressMap.remove(sessionId);
  publishNow(s);
}

}  // namespace drovel::app
