/*
 * Folds the daemon's snapshots and transfer events into LiveState values and derives the device
 * list from peers and history. Each merge leaves its input alone and returns a state that still
 * shares the collections it did not change, which is what sameAs tests. A snapshot goes through
 * fromStateJson to mergeSnapshot, which also prunes old progress. A session-level event goes
 * through mergeTransferEvent: withSpeed merges the numbers, sessionStateFor picks the next state,
 * and a terminal state adds to the history. File events go to mergeFileTransferEvent, which keeps
 * a bounded list per session.
 */
#include "providers/live_state.h"

#include <QSet>
#include <algorithm>

namespace drovel::app {

namespace {

bool isFinishedFileType(const EventType& t) { return t.isOneOf({EventType::FileCompleted, EventType::FileFailed}); }

// An empty string counts as missing, so a peer field sent empty is filled from an earlier record
// just like an absent one.
bool hasText(const std::optional<QString>& v) { return v && !v->isEmpty(); }

// createdAt is tested in addition to operator==, so lists that differ only in that time count as
// different and the new one is taken.
bool sameSessions(const QList<Session>& a, const QList<Session>& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    if (!(a.at(i) == b.at(i) && a.at(i).createdAt == b.at(i).createdAt)) return false;
  }
  return true;
}

}  // namespace

// Only the own device is compared by value. Collections with equal content that were built
// separately count as different, so a merge has to hand on the old container when nothing changed.
bool LiveState::sameAs(const LiveState& o) const {
  return self == o.self && devices.isSharedWith(o.devices) && sessions.isSharedWith(o.sessions) &&
         sessionRefs.isSharedWith(o.sessionRefs) && progressMap.isSharedWith(o.progressMap) &&
         fileProgressMap.isSharedWith(o.fileProgressMap) && pendingReceives.isSharedWith(o.pendingReceives) &&
         sessionActionLoading.isSharedWith(o.sessionActionLoading) && recentResults.isSharedWith(o.recentResults);
}

namespace live {

bool sameDevicesInFull(const QList<Device>& a, const QList<Device>& b) {
  // The form of std::equal with both end iterators also returns false for lists of different
  // length, so no size check is needed.
  return std::equal(a.cbegin(), a.cend(), b.cbegin(), b.cend(),
                    [](const Device& x, const Device& y) { return x.sameInFull(y); });
}

LiveState fromStateJson(const Json& snapshot, const LiveState& previous, const QDateTime& now) {
  return mergeSnapshot(StateSnapshot::fromJson(snapshot, now), previous, now);
}

// The own device is taken from the snapshot even when it has none. Action marks are not carried
// over: sessionActionLoading starts empty, so every snapshot clears them.
LiveState mergeSnapshot(const StateSnapshot& snapshot, const LiveState& previous, const QDateTime& now) {
  const QList<Session>& sessions = snapshot.sessions;
  const QList<Device>& devices = snapshot.devices;
  const QList<PendingReceive>& pending = snapshot.pending;
  const std::optional<SelfInfo>& self = snapshot.self;

  LiveState out;
  out.self = self;
  // A snapshot that repeats the previous content keeps the previous
  // collection, so nothing that watches it is told of a change.
  out.devices = sameDevicesInFull(devices, previous.devices) ? previous.devices : devices;
  out.sessions = sameSessions(sessions, previous.sessions) ? previous.sessions : sessions;
  out.pendingReceives = pending == previous.pendingReceives ? previous.pendingReceives : pending;
  out.recentResults = previous.recentResults;

  // Session references: a snapshot's record replaces an earlier one; the
  // map is copied only when a record differs.
  out.sessionRefs = previous.sessionRefs;
  QSet<QString> active;
  // References are added or replaced here but not removed, so currentSession still finds a session
  // that has left the snapshot's list.
  for (const Session& s : std::as_const(sessions)) {
    if (s.isActive()) active.insert(s.sessionId);
    auto it = std::as_const(out.sessionRefs).constFind(s.sessionId);
    if (it == out.sessionRefs.constEnd() || !(*it == s) || it->createdAt != s.createdAt) {
      out.sessionRefs.insert(s.sessionId, s);
    }
  }

  // Progress entries of active sessions and of active receives stay.
  out.progressMap = previous.progressMap;
  // The loop walks the previous map while entries are removed from the copy, so the key list being
  // iterated never changes.
  for (const QString& id : previous.progressMap.keys()) {
    const TransferProgress* p = previous.progressMap.find(id);
    // A send whose session is no longer active in the snapshot loses its progress. A receive stays
    // as long as its own progress record is active, even if the snapshot does not list its
    // session.
    if (active.contains(id) || (p->direction == Direction::Receive && p->isActive())) continue;
    out.progressMap.remove(id);
  }

  // File lists.
  out.fileProgressMap = previous.fileProgressMap;
  if (!previous.fileProgressMap.isEmpty()) {
    QSet<QString> terminal;
    for (const RecentTransferResult& r : previous.recentResults) {
      if (isTerminalState(r.state)) terminal.insert(r.sessionId);
    }
    for (const QString& id : previous.fileProgressMap.keys()) {
      const QList<TransferProgress>& rows = *previous.fileProgressMap.find(id);
      const bool isActive = active.contains(id);
      const bool isTerminal = terminal.contains(id);
      // One row that qualifies keeps the whole list. Without a terminal history result, a started
      // or finished file is enough; with one, the list of an inactive session needs an active
      // receive or a freshly completed received file.
      bool keep = isActive;
      for (const TransferProgress& r : rows) {
        if (keep) break;
        if (r.direction == Direction::Receive && r.isActive()) keep = true;
        if (!isTerminal && (r.eventType == EventType::FileStarted || isFinishedFileType(r.eventType))) keep = true;
        // The division drops the fraction: a file completed 9,999 ms ago gives 9 and keeps the
        // list, one of 10,000 ms gives 10 and does not. Nothing here runs on a timer, so the list
        // goes with the first snapshot after that.
        if (isTerminal && !isActive && r.direction == Direction::Receive && r.eventType == EventType::FileCompleted &&
            r.receivedAt.msecsTo(now) / 1000 < 10) {
          keep = true;
        }
      }
      if (!keep) out.fileProgressMap.remove(id);
    }
  }
  return out;
}

// Merges an event with the record before it, which may be null. Byte counts never fall below the
// earlier ones, and only progress events get a speed; other types set it to zero, apart from a
// late scanning event.
TransferProgress withSpeed(const TransferProgress* previous, const TransferProgress& eventIn) {
  TransferProgress e = eventIn;
  if (previous) {
    if (!hasText(e.peerIp)) e.peerIp = previous->peerIp;
    if (!hasText(e.peerDeviceId)) e.peerDeviceId = previous->peerDeviceId;
    if (!hasText(e.peerDeviceName)) e.peerDeviceName = previous->peerDeviceName;
  }
  const qint64 prevTotal = previous ? previous->totalBytes : 0;
  const qint64 prevSent = previous ? previous->sentBytes : 0;
  const bool scanComplete = e.eventType == EventType::SessionScanComplete;
  const bool scanning = e.eventType == EventType::SessionScanning;
  // With 500 of 1000 bytes recorded, an event reporting 400 of 0 yields 500 of 1000. A
  // scan-complete event keeps the earlier sent count whatever it reports itself, and the total is
  // raised to the sent count if it would be smaller.
  const qint64 sent = scanComplete ? prevSent : std::max(e.sentBytes, prevSent);
  const qint64 total = std::max({e.totalBytes, prevTotal, sent});
  const bool growing = total > prevTotal;
  // A count of zero is taken as not reported, so the earlier count stays.
  const qint64 fileCount = e.fileCount > 0 ? e.fileCount : (previous ? previous->fileCount : 0);
  const qint64 dirCount = e.dirCount > 0 ? e.dirCount : (previous ? previous->dirCount : 0);

  const bool progressType = e.eventType.isOneOf({EventType::SessionProgress, EventType::FileProgress});
  if (!progressType) {
    // A scanning event that arrives after the session has moved on must not turn the record back
    // to scanning. The earlier record is kept with its event type and speed, and only the totals,
    // counts and time are updated.
    if (scanning && previous && previous->eventType != EventType::SessionScanning) {
      TransferProgress r = *previous;
      r.sentBytes = sent;
      r.totalBytes = total;
      r.fileCount = fileCount;
      r.dirCount = dirCount;
      r.totalGrowing = growing;
      r.receivedAt = e.receivedAt;
      return r;
    }
    TransferProgress r = e;
    r.sentBytes = sent;
    r.totalBytes = total;
    r.speedBytesPerSec = 0.0;
    r.fileCount = fileCount;
    r.dirCount = dirCount;
    if (scanning) {
      r.totalGrowing = growing;
    } else if (scanComplete) {
      r.totalGrowing = false;
    }
    // Once set, the flag is carried through later events, because they take it from the earlier
    // record and not from their own field.
    if (scanComplete) {
      r.scanComplete = true;
    } else if (previous) {
      r.scanComplete = previous->scanComplete;
    }
    return r;
  }
  TransferProgress r = e;
  r.sentBytes = sent;
  r.totalBytes = total;
  if (!previous) {
    r.speedBytesPerSec = 0.0;
    r.scanComplete = false;
    return r;
  }
  const qint64 elapsed = previous->receivedAt.msecsTo(e.receivedAt);
  // This is the speed since the last record, not an average: 1000 to 3000 bytes in 500 ms gives
  // 4000 bytes per second. Two events in the same millisecond, or a clock set back, give zero
  // instead of a division by zero or a negative speed.
  r.speedBytesPerSec = elapsed > 0 ? static_cast<double>(sent - prevSent) * 1000.0 / static_cast<double>(elapsed) : 0.0;
  r.fileCount = fileCount;
  r.dirCount = dirCount;
  r.totalGrowing = growing;
  r.scanComplete = previous->scanComplete;
  return r;
}

LiveState mergeFileTransferEvent(const LiveState& state, const TransferProgress& event) {
  if (!event.filePath || event.filePath->isEmpty()) return state;
  const QList<TransferProgress>* existing = state.fileProgressMap.find(event.sessionId);
  if (existing) {
    for (qsizetype i = 0; i < existing->size(); ++i) {
      const TransferProgress& entry = existing->at(i);
      if (entry.filePath != event.filePath) continue;
      TransferProgress merged = withSpeed(&entry, event);
      // Only type and byte counts decide whether the row changed. Otherwise the stored row keeps
      // its old time too, so the next speed is measured from the last row that was really stored.
      if (merged.eventType == entry.eventType && merged.sentBytes == entry.sentBytes &&
          merged.totalBytes == entry.totalBytes) {
        return state;
      }
      QList<TransferProgress> list = *existing;
      // The row keeps its place even when its file has just finished, so the list may no longer be
      // in the order used below for new finished files.
      list[i] = std::move(merged);
      LiveState out = state;
      out.fileProgressMap.insert(event.sessionId, std::move(list));
      return out;
    }
  }
  const bool finished = isFinishedFileType(event.eventType);
  // A full list takes no further running file: it would be appended last
  // and cut at once.
  if (existing && existing->size() >= kMaxFilesPerSession && !finished) return state;

  QList<TransferProgress> list = existing ? *existing : QList<TransferProgress>();
  TransferProgress added = withSpeed(nullptr, event);
  if (finished) {
    // Running files first, then finished ones; each group by path, code
    // unit by code unit. The list is usually sorted already, so the new
    // entry is placed by a binary search instead of sorting everything.
    auto less = [](const TransferProgress& a, const TransferProgress& b) {
      const bool fa = isFinishedFileType(a.eventType);
      const bool fb = isFinishedFileType(b.eventType);
      if (fa != fb) return !fa;
      return a.filePath.value_or(QString()) < b.filePath.value_or(QString());
    };
    // Running files are appended unsorted and rows change type in place, so the order isn't
    // guaranteed. The binary search needs it, hence the check and the full sort as the other way.
    if (std::is_sorted(list.cbegin(), list.cend(), less)) {
      auto pos = std::upper_bound(list.cbegin(), list.cend(), added, less);
      const qsizetype at = pos - list.cbegin();
      // With 200 running files a finished one would land at index 200 and be cut, so the state is
      // returned still shared. With 195 running and 5 finished, it can land at 195 to 199 and the
      // last row drops out.
      if (at >= kMaxFilesPerSession) return state;
      list.insert(at, std::move(added));
    } else {
      list.append(std::move(added));
      std::stable_sort(list.begin(), list.end(), less);
    }
  } else {
    list.append(std::move(added));
  }
  if (list.size() > kMaxFilesPerSession) list.resize(kMaxFilesPerSession);
  LiveState out = state;
  out.fileProgressMap.insert(event.sessionId, std::move(list));
  return out;
}

LiveState copyWithProgress(const LiveState& state, const TransferProgress& event) {
  LiveState out = state;
  // The earlier record is looked up in the input state. The insert changes only the copy's map, so
  // the pointer stays valid while withSpeed reads it.
  out.progressMap.insert(event.sessionId, withSpeed(state.progressMap.find(event.sessionId), event));
  return out;
}

std::optional<SessionState> sessionStateFor(const EventType& type, const std::optional<SessionState>& current) {
  using S = SessionState;
  struct Rule {
    EventType::Value type;
    S::Value state;
    QList<S::Value> blockedBy;
  };
  // A state the rule does not block replaces any other, also one further
  // along; the terminal events always apply.
  static const Rule rules[] = {
      {EventType::SessionScanning, S::Scanning,
       {S::Transferring, S::AwaitingConfirm, S::Paused, S::Completed, S::Failed, S::Cancelled}},
      {EventType::SessionAwaitingConfirm, S::AwaitingConfirm,
       {S::Transferring, S::Paused, S::Completed, S::Failed, S::Cancelled}},
      {EventType::SessionStarted, S::Transferring, {S::Paused, S::Completed, S::Failed, S::Cancelled}},
      {EventType::SessionProgress, S::Transferring, {S::Paused, S::Completed, S::Failed, S::Cancelled}},
      {EventType::SessionFinalizing, S::Finalizing, {S::Paused, S::Completed, S::Failed, S::Cancelled}},
      {EventType::SessionHashing, S::Hashing, {S::Paused, S::Completed, S::Failed, S::Cancelled}},
      {EventType::SessionWaitingAck, S::WaitingAck, {S::Paused, S::Completed, S::Failed, S::Cancelled}},
      {EventType::SessionCompleted, S::Completed, {}},
      {EventType::SessionFailed, S::Failed, {}},
  };
  for (const Rule& r : rules) {
    if (type != r.type) continue;
    // Without a current state nothing blocks. A paused session ignores a progress event and so
    // does not slip back to transferring, but a failed event still moves it to failed.
    if (current && r.blockedBy.contains(current->value())) return std::nullopt;
    return S(r.state);
  }
  return std::nullopt;
}

// The session list wins over the references; these serve sessions that the latest snapshot no
// longer lists.
std::optional<Session> currentSession(const LiveState& state, const QString& sessionId) {
  for (const Session& s : state.sessions) {
    if (s.sessionId == sessionId) return s;
  }
  auto it = state.sessionRefs.constFind(sessionId);
  if (it != state.sessionRefs.constEnd()) return *it;
  return std::nullopt;
}

LiveState mergeTransferEvent(const LiveState& state, const TransferProgress& event, const QString& downloadDir,
                             const std::optional<SendRetryContext>& context, const QDateTime& now) {
  if (!event.isSessionLevel()) return state;
  LiveState s = copyWithProgress(state, event);
  // Taken as a copy before the list is changed, so it still holds the old state when the reference
  // is built from it below.
  const std::optional<Session> current = currentSession(s, event.sessionId);
  const std::optional<SessionState> next =
      sessionStateFor(event.eventType, current ? std::optional<SessionState>(current->state) : std::nullopt);
  // Even when the state is blocked or the event sets none, the progress merged above is kept.
  if (!next) return s;

  for (qsizetype i = 0; i < s.sessions.size(); ++i) {
    const Session& x = s.sessions.at(i);
    if (x.sessionId != event.sessionId) continue;
    // Writing through the index detaches the list, so it is done only on a real change. Repeated
    // progress events on a transferring session leave the list shared with the input.
    if (x.state != *next) {
      Session changed = x;
      changed.state = *next;
      s.sessions[i] = std::move(changed);
    }
    break;
  }
  // A session known neither to the list nor to the references gets no reference here, and the
  // history merge below then receives none.
  if (current) {
    Session ref = *current;
    ref.state = *next;
    auto it = std::as_const(s.sessionRefs).constFind(event.sessionId);
    if (it == s.sessionRefs.constEnd() || it->state != *next || !(*it == ref)) {
      s.sessionRefs.insert(event.sessionId, ref);
    }
  }

  // The history gets the event's own byte counts, but peer fields the event left empty come from
  // the merged progress record, which still holds them from earlier events.
  TransferProgress historyEvent = event;
  if (const TransferProgress* p = s.progressMap.find(event.sessionId)) {
    if (!hasText(historyEvent.peerDeviceName)) historyEvent.peerDeviceName = p->peerDeviceName;
    if (!hasText(historyEvent.peerDeviceId)) historyEvent.peerDeviceId = p->peerDeviceId;
    if (!hasText(historyEvent.peerIp)) historyEvent.peerIp = p->peerIp;
  }
  if (isTerminalState(*next)) {
    std::optional<Session> ref;
    // Read after the update above, so the record passed on already carries the terminal state.
    auto it = s.sessionRefs.constFind(event.sessionId);
    if (it != s.sessionRefs.constEnd()) ref = *it;
    s.recentResults = mergeRecentResult(s.recentResults, s.devices, ref,
                                        s.fileProgressMap.value(event.sessionId), historyEvent, *next,
                                        downloadDir, context, now);
  }
  return s;
}

QList<Device> devicesWithPlaceholders(const QList<Device>& devices, const RecentResults& history) {
  auto address = [](const Device& d) { return d.ip + u':' + QString::number(d.port); };
  // Needs a pass of its own, because a "scan:" device may come before the known device at the same
  // address.
  QSet<QString> known;
  for (const Device& d : devices) {
    if (!d.deviceId.isEmpty() && !d.deviceId.startsWith(QLatin1String("scan:"))) known.insert(address(d));
  }
  QList<Device> out;
  QSet<QString> keys;
  QSet<QString> remembered;
  for (const Device& d : devices) {
    if (d.deviceId.startsWith(QLatin1String("scan:")) && known.contains(address(d))) continue;
    if (!d.deviceId.isEmpty()) remembered.insert(d.deviceId);
    // Duplicates are found by id, else by connect code, else by address and port. The first device
    // with a key stays and later ones are dropped.
    const QString key = !d.deviceId.isEmpty() ? d.deviceId : (!d.connectCode.isEmpty() ? d.connectCode : address(d));
    if (keys.contains(key)) continue;
    keys.insert(key);
    out.append(d);
  }
  for (const RecentTransferResult& r : history) {
    if (!r.canRetry() || r.displaced) continue;
    const QString id = r.retryDeviceId.value_or(QString());
    // Remembering the id gives each device at most one placeholder. With several retryable entries
    // for it, the first in history order supplies the name and the last-seen time.
    if (id.isEmpty() || remembered.contains(id)) continue;
    remembered.insert(id);
    Device p;
    p.deviceId = id;
    p.deviceName = r.deviceName;
    p.status = QStringLiteral("disconnected");
    p.lastSeenAt = r.createdAt;
    out.append(p);
  }
  return out;
}

QList<Device> sortDevices(QList<Device> devices, const QDateTime& now) {
  // All comparisons use the same moment, so a device can't go from online to offline in the middle
  // of the sort, which would break the ordering std::stable_sort requires.
  std::stable_sort(devices.begin(), devices.end(), [&now](const Device& a, const Device& b) {
    const bool oa = a.isOnline(now);
    const bool ob = b.isOnline(now);
    if (oa != ob) return oa;
    const QString na = a.deviceName.toLower();
    const QString nb = b.deviceName.toLower();
    if (na != nb) return na < nb;
    return a.deviceId < b.deviceId;
  });
  return devices;
}

}  // namespace live
}  // namespace drovel::app
