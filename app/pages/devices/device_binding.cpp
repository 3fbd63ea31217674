/*
 * Works out what a device's card shows from the live state: its active session, progress, file
 * rows and retry hint. The plain functions walk the whole state for one device, while
 * DeviceBindingIndex answers from lookups that update() builds, and both go through the same
 * matching and assembling helpers so that their results agree. A matching active session decides
 * the progress; without one, the latest active receive from the device is used. The detail session
 * chosen from these two then selects the file rows, while the retry part depends on the device id
 * alone. List order matters throughout, since the first match wins for sessions and retries.
 */
#include "pages/devices/device_binding.h"

#include <algorithm>

#include "utils/byte_format.h"

namespace drovel::app {

namespace {

// The event type that stands for an active session's state when it has
// no progress of its own.
EventType syntheticEventType(const SessionState& state) {
  // Transferring, paused and connecting sessions have no event type of their own here and take the
  // default.
  switch (state.value()) {
    case SessionState::Scanning:
      return EventType::SessionScanning;
    case SessionState::AwaitingConfirm:
      return EventType::SessionAwaitingConfirm;
    case SessionState::Finalizing:
      return EventType::SessionFinalizing;
    case SessionState::Hashing:
      return EventType::SessionHashing;
    case SessionState::WaitingAck:
      return EventType::SessionWaitingAck;
    default:
      return EventType::SessionProgress;
  }
}

// Byte counts and direction keep their defaults, so the card gets a status without figures.
TransferProgress synthetic(const Session& session, const QDateTime& now) {
  TransferProgress p;
  p.sessionId = session.sessionId;
  p.eventType = syntheticEventType(session.state);
  p.receivedAt = now;
  return p;
}

// The progress of an active session: its own entry when that is active,
// else one made up from its state.
TransferProgress progressOfActiveSession(const Session& session, const ProgressMap& progressMap,
                                         const QDateTime& now) {
  // An entry that has ended is passed over while its session is still active, so the card does not
  // report an end too early.
  if (const TransferProgress* entry = progressMap.find(session.sessionId); entry && entry->isActive()) return *entry;
  return synthetic(session, now);
}

// The latest active receive of the device among `entries`.
template <typename Range>
std::optional<TransferProgress> latestReceive(const Range& entries, const Device& device) {
  const TransferProgress* best = nullptr;
  for (const TransferProgress& p : entries) {
    if (p.direction != Direction::Receive || !p.isActive() || !matchesDeviceProgress(device, p)) continue;
    // The strict comparison keeps the earlier entry on equal times. Both callers pass entries in
    // map key order, so a tie falls the same way in each.
    if (!best || p.receivedAt > best->receivedAt) best = &p;
  }
  if (!best) return std::nullopt;
  return *best;
}

// The check that retryDeviceId is set lets callers dereference it after this returns true.
bool pendingRetryOf(const RecentTransferResult& r) { return r.canRetry() && !r.displaced && r.retryDeviceId; }

void fillRetry(DeviceCardSnapshot& s, const RecentTransferResult* retry) {
  if (!retry) return;
  s.hasPendingRetry = true;
  s.failedMessage = retry->errorMessage.value_or(QString());
  // A zero total would divide by zero, and with nothing sent there is nothing to hint at; the
  // retry stays pending with an empty hint and ratio 0.
  if (retry->totalBytes >= 1 && retry->sentBytes >= 1) {
    // With 500 of 1000 bytes sent the ratio is 0.5; a sent count above the total is held at 1.0.
    s.retryProgressHint = formatByteProgressPair(retry->sentBytes, retry->totalBytes);
    s.retryProgressRatio =
        std::clamp(static_cast<double>(retry->sentBytes) / static_cast<double>(retry->totalBytes), 0.0, 1.0);
  }
}

DeviceCardBinding bindingOf(std::optional<Session> active, std::optional<TransferProgress> progress,
                            const ActionMarks& marks) {
  DeviceCardBinding b;
  b.activeSession = std::move(active);
  b.progress = std::move(progress);
  // The session goes before the progress, so file rows and controls refer to the same session.
  if (b.activeSession)
    b.detailSessionId = b.activeSession->sessionId;
  else if (b.progress)
    b.detailSessionId = b.progress->sessionId;
  // Marks are looked up for an active session alone; a card bound through a receive shows no
  // running action.
  if (b.activeSession) {
    if (const SessionState* mark = marks.find(b.activeSession->sessionId)) b.sessionActionLoading = *mark;
  }
  return b;
}

bool sameSession(const std::optional<Session>& a, const std::optional<Session>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Presence is equal by now, so an empty a means that both are empty.
  return !a || (*a == *b);
}

bool sameProgress(const std::optional<TransferProgress>& a, const std::optional<TransferProgress>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || sameProgressForView(*a, *b);
}

bool sameFileItems(const QList<TransferProgress>& a, const QList<TransferProgress>& b) {
  // Lists that share storage are equal without a look at their rows, which spares the walk when
  // neither was replaced.
  if (a.isSharedWith(b)) return true;
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    if (!sameProgressForView(a.at(i), b.at(i))) return false;
  }
  return true;
}

}  // namespace

bool sameProgressForView(const TransferProgress& a, const TransferProgress& b) {
  return a == b && a.filePath == b.filePath && a.finalPath == b.finalPath && a.message == b.message &&
         a.speedBytesPerSec == b.speedBytesPerSec && a.peerDeviceName == b.peerDeviceName && a.intent == b.intent;
}

bool sameBinding(const DeviceCardBinding& a, const DeviceCardBinding& b) {
  return sameSession(a.activeSession, b.activeSession) && a.detailSessionId == b.detailSessionId &&
         sameProgress(a.progress, b.progress) && a.sessionActionLoading == b.sessionActionLoading;
}

bool sameSnapshot(const DeviceCardSnapshot& a, const DeviceCardSnapshot& b) {
  return sameBinding(a.binding, b.binding) && a.failedMessage == b.failedMessage &&
         a.hasPendingRetry == b.hasPendingRetry && a.retryProgressHint == b.retryProgressHint &&
         a.retryProgressRatio == b.retryProgressRatio && sameFileItems(a.fileItems, b.fileItems);
}

QString sessionHost(const QString& remoteIp) {
  if (remoteIp.startsWith(u'[')) {
    const qsizetype close = remoteIp.indexOf(u']');
    // For "[fd00::2]:53317" close is 8 and mid(1, 7) gives "fd00::2". The test for the last
    // position comes first, so at(close + 1) stays in range.
    if (close > 0 && (close == remoteIp.size() - 1 || remoteIp.at(close + 1) == u':'))
      return remoteIp.mid(1, close - 1);
  }
  const qsizetype first = remoteIp.indexOf(u':');
  if (first < 0) return remoteIp;
  if (remoteIp.indexOf(u':', first + 1) < 0) return remoteIp.left(first);
  return remoteIp;
}

bool sessionMatchesDevice(const Session& session, const Device& device) {
  // The second comparison is needed for an unbracketed "fd00::2:53317", whose host is the whole
  // text and so differs from the ip.
  const bool address = sessionHost(session.remoteIp) == device.ip ||
                       session.remoteIp == device.ip + u':' + QString::number(device.port);
  return address && (session.remotePort == 0 || session.remotePort == device.port);
}

std::optional<Session> activeSessionForDevice(const Device& device, const QList<Session>& sessions) {
  for (const Session& s : sessions) {
    if (s.isActive() && sessionMatchesDevice(s, device)) return s;
  }
  return std::nullopt;
}

std::optional<TransferProgress> progressForDevice(const Device& device, const QList<Session>& sessions,
                                                  const ProgressMap& progressMap, const QDateTime& now) {
  // The same test and order as in activeSessionForDevice, so session and progress in one binding
  // belong together.
  for (const Session& s : sessions) {
    if (s.isActive() && sessionMatchesDevice(s, device)) return progressOfActiveSession(s, progressMap, now);
  }
  QList<TransferProgress> values;
  for (const QString& key : progressMap.keys()) values << *progressMap.find(key);
  return latestReceive(values, device);
}

bool matchesDeviceProgress(const Device& device, const TransferProgress& progress) {
  const QString id = progress.peerDeviceId.value_or(QString());
  // Two empty ids must not count as equal. A different id does not rule the device out either; the
  // address is still tried.
  if (!id.isEmpty() && id == device.deviceId) return true;
  const QString ip = progress.peerIp.value_or(QString());
  if (ip.isEmpty()) return false;
  const QString port = QString::number(device.port);
  return ip == device.ip || ip == device.ip + u':' + port || ip == u'[' + device.ip + QStringLiteral("]:") + port;
}

DeviceCardBinding deviceCardBindingForState(const LiveState& state, const Device& device, const QDateTime& now) {
  return bindingOf(activeSessionForDevice(device, state.sessions),
                   progressForDevice(device, state.sessions, state.progressMap, now), state.sessionActionLoading);
}

DeviceCardSnapshot deviceCardSnapshotForState(const LiveState& state, const Device& device, const QDateTime& now) {
  DeviceCardSnapshot s;
  s.binding = deviceCardBindingForState(state, device, now);
  // Without this guard a device with no id would take a retry whose device id is empty.
  if (!device.deviceId.isEmpty()) {
    for (const RecentTransferResult& r : state.recentResults) {
      if (pendingRetryOf(r) && *r.retryDeviceId == device.deviceId) {
        fillRetry(s, &r);
        // The first pending entry in the list wins; update() keeps the same one.
        break;
      }
    }
  }
  if (s.binding.detailSessionId) {
    if (const auto* items = state.fileProgressMap.find(*s.binding.detailSessionId)) s.fileItems = *items;
  }
  return s;
}

// ------------------------------------------------------------ index

void DeviceBindingIndex::update(const LiveState& state) {
  const bool first = !m_hasState;
  // m_state holds a share of the previous list, so its storage stays alive and a replaced list
  // cannot pass for the old one.
  if (first || !state.sessions.isSharedWith(m_state.sessions)) {
    m_sessionsByAddress.clear();
    for (qsizetype i = 0; i < state.sessions.size(); ++i) {
      const QString& remote = state.sessions.at(i).remoteIp;
      const QString host = sessionHost(remote);
      m_sessionsByAddress[host].append(i);
      // Adding the position again under an equal key would list it twice.
      if (remote != host) m_sessionsByAddress[remote].append(i);
    }
  }
  if (first || !state.progressMap.isSharedWith(m_state.progressMap)) {
    m_activeReceives.clear();
    for (const QString& key : state.progressMap.keys()) {
      const TransferProgress* p = state.progressMap.find(key);
      if (p->direction == Direction::Receive && p->isActive()) m_activeReceives.append(*p);
    }
  }
  if (first || !state.recentResults.isSharedWith(m_state.recentResults)) {
    m_retries.clear();
    for (qsizetype i = 0; i < state.recentResults.size(); ++i) {
      const RecentTransferResult& r = state.recentResults.at(i);
      // Keeps the first pending retry per device, as the break in deviceCardSnapshotForState does.
      if (pendingRetryOf(r) && !r.retryDeviceId->isEmpty() && !m_retries.contains(*r.retryDeviceId))
        m_retries.insert(*r.retryDeviceId, i);
    }
  }
  // Must follow the comparisons above, which need the previous state. The stored positions then
  // point into the lists held here.
  m_state = state;
  m_hasState = true;
}

// Gives a superset in list order: the keys do not cover remotePort, so activeSession() tests each
// candidate again.
QList<qsizetype> DeviceBindingIndex::candidates(const Device& device) const {
  const QList<qsizetype> byHost = m_sessionsByAddress.value(device.ip);
  const QList<qsizetype> byAddress = m_sessionsByAddress.value(device.ip + u':' + QString::number(device.port));
  if (byAddress.isEmpty()) return byHost;
  if (byHost.isEmpty()) return byAddress;
  QList<qsizetype> merged;
  merged.reserve(byHost.size() + byAddress.size());
  std::merge(byHost.cbegin(), byHost.cend(), byAddress.cbegin(), byAddress.cend(), std::back_inserter(merged));
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  return merged;
}

std::optional<Session> DeviceBindingIndex::activeSession(const QList<qsizetype>& candidates,
                                                         const Device& device) const {
  for (qsizetype i : candidates) {
    const Session& s = m_state.sessions.at(i);
    if (s.isActive() && sessionMatchesDevice(s, device)) return s;
  }
  return std::nullopt;
}

std::optional<TransferProgress> DeviceBindingIndex::progress(const QList<qsizetype>& candidates,
                                                             const Device& device, const QDateTime& now) const {
  // The first active matching session decides, as in progressForDevice.
  if (auto s = activeSession(candidates, device)) return progressOfActiveSession(*s, m_state.progressMap, now);
  // Candidates cover sessions only, so each active receive is tested against the device here.
  return latestReceive(m_activeReceives, device);
}

DeviceCardSnapshot DeviceBindingIndex::snapshotFor(const Device& device, const QDateTime& now) const {
  const QList<qsizetype> found = candidates(device);
  DeviceCardSnapshot s;
  s.binding = bindingOf(activeSession(found, device), progress(found, device, now), m_state.sessionActionLoading);
  if (!device.deviceId.isEmpty()) {
    auto it = m_retries.constFind(device.deviceId);
    // The position is valid because update() rebuilds m_retries whenever the history list is
    // replaced.
    if (it != m_retries.constEnd()) fillRetry(s, &m_state.recentResults.at(*it));
  }
  if (s.binding.detailSessionId) {
    if (const auto* items = m_state.fileProgressMap.find(*s.binding.detailSessionId)) s.fileItems = *items;
  }
  return s;
}

}  // namespace drovel::app
