#pragma once
// Which session, progress and failed send a peer's card shows: pure
// functions over the live state and one Device, returning plain records,
// plus an index that gives the same answers for many devices at once.
//
// A session belongs to a peer when its host is the peer's ip (or its
// remote address is the peer's "ip:port") and its remote port is 0 or the
// peer's port. The host of a remote address is h for "[h]:p" (and "[h]"),
// the text before a single ":", and otherwise the whole text: the daemon
// keeps an IPv6 peer bare ("fd00::2"), so cutting at the first ":" would
// never find it.
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <optional>

#include "bridge/models.h"
#include "bridge/peer_address.h"
#include "providers/live_state.h"

namespace drovel::app {

struct DeviceCardBinding {
  // The peer's active session whose controls the card offers.
  std::optional<Session> activeSession;
  // The session whose file list "View details" opens.
  std::optional<QString> detailSessionId;
  // The progress the card shows; always active when present.
  std::optional<TransferProgress> progress;
  // The state a session action asked for (paused, transferring or
  // cancelled) while that action runs.
  std::optional<SessionState> sessionActionLoading;
};

struct DeviceCardSnapshot {
  DeviceCardBinding binding;
  QString failedMessage;
  QList<TransferProgress> fileItems;
  bool hasPendingRetry = false;
  QString retryProgressHint;
  double retryProgressRatio = 0.0;
};

// Every field that a card can show, compared in full (the records' own
// operator== leave out fields such as the speed; receivedAt takes no part
// because no card shows it).
bool sameBinding(const DeviceCardBinding& a, const DeviceCardBinding& b);
bool sameSnapshot(const DeviceCardSnapshot& a, const DeviceCardSnapshot& b);
bool sameProgressForView(const TransferProgress& a, const TransferProgress& b);

// The host part of a session's remote address (see above).
QString sessionHost(const QString& remoteIp);

bool sessionMatchesDevice(const Session& session, const Device& device);
std::optional<Session> activeSessionForDevice(const Device& device, const QList<Session>& sessions);
// `now` is the receive time of a progress made up for an active session
// that has no active entry of its own.
std::optional<TransferProgress> progressForDevice(const Device& device, const QList<Session>& sessions,
                                                  const ProgressMap& progressMap, const QDateTime& now);
bool matchesDeviceProgress(const Device& device, const TransferProgress& progress);
DeviceCardBinding deviceCardBindingForState(const LiveState& state, const Device& device, const QDateTime& now);
DeviceCardSnapshot deviceCardSnapshotForState(const LiveState& state, const Device& device, const QDateTime& now);

// The same snapshots for every device of a publication, without walking
// the whole state per device: sessions are indexed by address when the
// session list is a new one, the active receives when the progress map is
// a new one, and the pending retries when the history is a new list.
class DeviceBindingIndex {
 public:
  void update(const LiveState& state);
  DeviceCardSnapshot snapshotFor(const Device& device, const QDateTime& now) const;
  const LiveState& state() const { return m_state; }

 private:
  std::optional<Session> activeSession(const QList<qsizetype>& candidates, const Device& device) const;
  std::optional<TransferProgress> progress(const QList<qsizetype>& candidates, const Device& device,
                                           const QDateTime& now) const;
  QList<qsizetype> candidates(const Device& device) const;

  LiveState m_state;
  bool m_hasState = false;
  // Host and whole remote address -> positions in the session list, ascending.
  QHash<QString, QList<qsizetype>> m_sessionsByAddress;
  // The active receive progress entries, in map order.
  QList<TransferProgress> m_activeReceives;
  // Device id -> position of its pending retry in the history.
  QHash<QString, qsizetype> m_retries;
};

}  // namespace drovel::app
