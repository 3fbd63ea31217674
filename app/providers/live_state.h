#pragma once
// LiveState: the whole live picture of the daemon (own device, peers,
// sessions, the progress of every session and file, pending receives,
// session actions in flight, the transfer history), and the pure merges
// that fold the daemon's snapshots and events into it.
//
// A LiveState is a value made of implicitly shared Qt containers. A merge
// copies only the collection it touches and shares every other one with
// its input, so "this collection changed" is an identity test
// (isSharedWith) and an event that changes nothing returns a record whose
// every collection is shared with its input. A published record and its
// collections are never modified.
//
// Maps whose order matters (progress, file lists, action marks) are an
// OrderedMap: a key list in insertion order plus a hash.
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "bridge/models.h"
#include "providers/transfer_history.h"
#include "utils/json.h"

namespace drovel::app {

template <typename V>
class OrderedMap {
 public:
  qsizetype size() const { return m_keys.size(); }
  bool isEmpty() const { return m_keys.isEmpty(); }
  const QStringList& keys() const { return m_keys; }
  bool contains(const QString& key) const { return m_values.contains(key); }
  // nullptr when absent; valid until this map is changed.
  const V* find(const QString& key) const {
    auto it = m_values.constFind(key);
    return it == m_values.constEnd() ? nullptr : &*it;
  }
  V value(const QString& key, const V& fallback = V()) const { return m_values.value(key, fallback); }

  // Replaces the value of a key in its place, or appends a new key.
  void insert(const QString& key, V value) {
    if (!m_values.contains(key)) m_keys.append(key);
    m_values.insert(key, std::move(value));
  }
  bool remove(const QString& key) {
    if (!m_values.remove(key)) return false;
    m_keys.removeOne(key);
    return true;
  }

  // The same collection, not merely equal content.
  bool isSharedWith(const OrderedMap& o) const {
    return m_keys.isSharedWith(o.m_keys) && m_values.isSharedWith(o.m_values);
  }
  bool operator==(const OrderedMap& o) const { return m_keys == o.m_keys && m_values == o.m_values; }

 private:
  QStringList m_keys;
  QHash<QString, V> m_values;
};

using ProgressMap = OrderedMap<TransferProgress>;
using FileProgressMap = OrderedMap<QList<TransferProgress>>;
using ActionMarks = OrderedMap<SessionState>;

struct LiveState {
  std::optional<SelfInfo> self;
  QList<Device> devices;
  QList<Session> sessions;
  QHash<QString, Session> sessionRefs;
  ProgressMap progressMap;
  FileProgressMap fileProgressMap;
  QList<PendingReceive> pendingReceives;
  ActionMarks sessionActionLoading;  // session id -> the state a session action asked for
  RecentResults recentResults;

  // Every collection shared with o's (and the same own device).
  bool sameAs(const LiveState& o) const;
};

namespace live {

inline constexpr int kMaxFilesPerSession = 200;

// Folds a read snapshot into the state (see fromStateJson).
LiveState mergeSnapshot(const StateSnapshot& snapshot, const LiveState& previous, const QDateTime& now);

// Folds a "state" message into the state. `previous` gives the progress
// map, file lists, history and session references to carry over; `now` is
// the moment of the merge. Throws JsonTypeError (a key of the wrong type, a
// record that fails) and leaves nothing changed.
LiveState fromStateJson(const Json& snapshot, const LiveState& previous, const QDateTime& now);

// The byte, count and speed rules of one progress record.
TransferProgress withSpeed(const TransferProgress* previous, const TransferProgress& event);

// Folds an event that names a file into its session's file list (at most
// 200 entries per session).
LiveState mergeFileTransferEvent(const LiveState& state, const TransferProgress& event);

// Folds an event into the progress map.
LiveState copyWithProgress(const LiveState& state, const TransferProgress& event);

// The state a session-level event moves a session to, or none when the
// current state blocks it (or the event sets none).
std::optional<SessionState> sessionStateFor(const EventType& eventType,
                                            const std::optional<SessionState>& currentState);

// The session's current record: the first of `sessions` with the id, else
// the reference; none when neither has it.
std::optional<Session> currentSession(const LiveState& state, const QString& sessionId);

// Folds a session-level event into the progress map, the session list,
// the session references and the history.
LiveState mergeTransferEvent(const LiveState& state, const TransferProgress& event, const QString& downloadDir,
                             const std::optional<SendRetryContext>& context, const QDateTime& now);

// Both lists hold the same devices in the same order, every field equal.
bool sameDevicesInFull(const QList<Device>& a, const QList<Device>& b);

// The daemon's devices without duplicates and without "scan:" devices
// whose address belongs to a known device, followed by a "disconnected"
// placeholder for every retryable, not displaced history entry whose
// device the daemon no longer lists.
QList<Device> devicesWithPlaceholders(const QList<Device>& devices, const RecentResults& history);

// Online devices first, then by lower-case name, then by id.
QList<Device> sortDevices(QList<Device> devices, const QDateTime& now);

}  // namespace live
}  // namespace drovel::app
