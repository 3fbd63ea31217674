#pragma once
// LiveStateStore owns the LiveState that the screens show and keeps it in
// step with the daemon: it folds every snapshot, transfer event and pending
// poll that the stream client (bridge/event_stream_client.h) hands it into
// the state, and publishes at most one state per 33 ms during bursts. It
// also keeps what the screens start and the daemon confirms later: the
// session actions in flight and the optimistic session states (each shown
// for at most 3 s unless confirmed).
//
// The rules beyond the plain procedure:
//  - every change applies to the newest state, the one waiting for the
//    publish timer when there is one; operations that publish at once (a
//    snapshot, the pending poll, a started send, session actions, the
//    history's changes) carry the waiting merges with them, so the timer
//    can never publish an older picture over them;
//  - a snapshot is never dropped, also not while a merged state waits;
//  - "session_started", "session_completed", "session_failed", and an event
//    that answers a session action, publish at once;
//  - a snapshot that shows in a final state a session the live state still
//    holds as running gets the same terminal handling as its event would
//    have (the daemon's stream may lose events under load); the session's
//    own final event, if it still comes, only improves the history entry;
//  - priming a send keeps a final state already known for its id.
//
// The transfer history lives in the state (recentResults): the merges build
// a session's entry when it ends, with the retry context and the download
// folder that the attached History gives (TransferHistoryStore); every
// other change of the list comes through publishHistory.
//
// Signals: one per slice of the state, emitted only when that collection
// was replaced (an event that changed nothing emits nothing); the device
// list with its placeholders and the sorted list are recomputed only when
// the devices or the history change. Received texts, finished transfers and
// extraction counts are plain signals: nobody listening means they are
// lost.
//
// Time (publish throttle, optimistic states) runs on the Scheduler, so
// tests drive it in virtual time.
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <chrono>
#include <optional>

#include "bridge/event_stream_client.h"
#include "bridge/models.h"
#include "providers/live_state.h"
#include "providers/notification_service.h"
#include "utils/scheduler.h"

namespace drovel::app {

// One finished or failed session, as the shell's reactions learn of it.
struct TransferResult {
  bool success = false;
  Direction direction;
  bool operator==(const TransferResult&) const = default;
};

class LiveStateStore : public QObject {
  Q_OBJECT

 public:
  // What the live state asks of the transfer history while it merges.
  class History {
   public:
    virtual ~History() = default;
    // The retry context of a send started by this user interface, handed
    // to the merge of its session's events.
    virtual std::optional<SendRetryContext> sendContext(const QString& sessionId) const = 0;
    // The download folder that received entries are built against.
    virtual QString downloadDir() const = 0;
    // A file of the session completed (its entry may now name more files).
    virtual void fileCompleted(const QString& sessionId) = 0;
    // The session's end was merged and published. `firstReport` is false
    // for the final event of a session whose end a snapshot showed first.
    virtual void sessionEnded(const QString& sessionId, bool success, bool firstReport) = 0;
  };

  struct Deps {
    Scheduler& scheduler;
    // Where the daemon's messages come from.
    EventStreamClient& stream;
    // Told of every finished or failed session; may be null.
    NotificationService* notifications = nullptr;
  };

  static constexpr std::chrono::milliseconds kThrottle{33};
  static constexpr std::chrono::seconds kOptimisticLimit{3};

  explicit LiveStateStore(Deps deps, QObject* parent = nullptr);
  ~LiveStateStore() override;

  // The history that builds entries with the merges; null detaches it. It
  // must outlive the store or detach itself.
  void setHistory(History* history) { m_history = history; }
  // Stops the timers for good (also done by the destructor).
  void dispose();

  // ---- reading
  const LiveState& state() const { return m_published; }
  // The state waiting for the publish timer, else the published one: what
  // every change starts from.
  const LiveState& newest() const { return m_waiting ? *m_waiting : m_published; }
  // The devices with "disconnected" placeholders, and the same sorted.
  const QList<Device>& liveDevices() const { return m_liveDevices; }
  const QList<Device>& sortedDevices() const { return m_sortedDevices; }

  // ---- the daemon's messages (the stream client's signals)
  void applySnapshot(const StateSnapshot& snapshot);
  void applyEvent(const TransferProgress& event);
  void applyPendingReceives(const QList<PendingReceive>& pending);

  // ---- sends and session actions
  // The Session the bridge returned for a new send, shown first at once.
  void primeOutgoingSession(const Session& session);
  void setSessionActionLoading(const QString& sessionId, const SessionState& action);
  void clearSessionActionLoading(const QString& sessionId);
  void setSessionStateOptimistic(const QString& sessionId, const SessionState& state);

  // ---- the history's changes
  // Publishes `list` as the history at once, with whatever merges wait.
  void publishHistory(const RecentResults& list);

  // ---- for tests and benchmarks
  bool hasWaitingState() const { return m_waiting.has_value(); }
  quint64 publications() const { return m_publications; }

 signals:
  // The published state was replaced by another record.
  void stateChanged();
  void selfChanged();
  // liveDevices() and sortedDevices() were recomputed.
  void devicesChanged();
  void sessionsChanged();
  void progressChanged();
  void fileProgressChanged();
  void pendingReceivesChanged();
  void sessionActionLoadingChanged();
  void recentResultsChanged();

  void receivedText(const QString& text);
  void transferResult(const drovel::app::TransferResult& result);
  void extractProgress(qint64 count);

 private:
  void publish(const LiveState& next);
  void publishNow(const LiveState& next);
  void throttled(const LiveState& next, bool immediate);
  LiveState mergeEvent(const LiveState& base, const TransferProgress& event) const;
  // The session ended: the notification and the finished-transfer signal.
  void announceEnd(const TransferProgress& event);
  void confirmOptimistic(const TransferProgress& event);
  void clearOptimistic(const QString& sessionId);

  Deps m_deps;
  History* m_history = nullptr;
  bool m_disposed = false;

  LiveState m_published;
  std::optional<LiveState> m_waiting;
  std::optional<Scheduler::TimerId> m_throttleTimer;
  QList<Device> m_liveDevices;
  QList<Device> m_sortedDevices;
  quint64 m_publications = 0;

  QHash<QString, SessionState> m_optimistic;
  QHash<QString, Scheduler::TimerId> m_optimisticTimers;
  // Sessions whose end was taken from a snapshot: their own final event
  // may still come (the daemon writes snapshots and events independently)
  // and then only improves the entry, without announcing the end again.
  QSet<QString> m_endedBySnapshot;
};

}  // namespace drovel::app

Q_DECLARE_METATYPE(drovel::app::TransferResult)
