#pragma once
// EventStore owns the LiveState and keeps it in step with the daemon: it
// follows "/events", folds every snapshot and event into the state,
// publishes at most one state per 33 ms during bursts, reconnects a silent
// or broken stream (2, 4, 6, then 8 s), polls "/receive/pending" every 2 s
// while the stream is down, and can resynchronise on demand. It also keeps
// what the screens start and the daemon confirms later (session actions,
// optimistic states, each send's retry context) and the transfer history:
// it builds an entry when a session ends, loads and repairs the stored
// history, and applies the history operations.
//
// Signals: one per slice of the state, emitted only when that collection
// was replaced (an event that changed nothing emits nothing); the device
// list with its placeholders and the sorted list are recomputed only when
// the devices or the history change. Received texts, finished transfers and
// extraction counts are plain signals: nobody listening means they are
// lost.
//
// Beyond the plain procedure:
//  - every change applies to the newest state, the one waiting for the
//    publish timer when there is one; operations that publish at once (a
//    snapshot, the history load, the list operations, the pending poll, a
//    started send, session actions) carry the waiting merges with them, so
//    the timer can never publish an older picture over them;
//  - a snapshot is never dropped, also not while a merged state waits;
//  - a snapshot that shows in a final state a session the live state still
//    holds as running gets the same terminal handling as its event would
//    have (the daemon's stream may lose events under load);
//  - priming a send keeps a final state already known for its id, and a
//    retry context registered after its session ended fills that entry's
//    retry fields;
//  - there is no state fetch: the daemon serves no "/state"; a
//    resynchronisation reopens the stream, whose first message is a full
//    snapshot;
//  - stream lines are outside data: a line that is not UTF-8, not JSON or
//    not a well-formed message is dropped alone; a line longer than 64 MiB
//    ends the connection (and a reconnect follows).
//
// Time (publish throttle, heartbeat, reconnect, poll, optimistic states,
// the 350 ms history refresh) runs on the Scheduler, so tests drive it in
// virtual time.
//
// Wiring: one per process, made and started when the shell binds its
// reactions, before DaemonManager::start runs after the first frame:
//   IniHistoryStore history(QFileInfo(prefs.path()).dir().filePath("history.ini"));
//   EventStore events({scheduler, http, bridge, settings, history,
//                      [&manager] { return manager.port(); }, &notifications});
//   events.start();
// with a QtHttpClient (the bridge's or one of its own) and the app's
// QtScheduler; `history` is declared before `events` and outlives it (its
// destructor writes what is still waiting). The shell listens to
// receivedText and transferResult and calls recoverAfterBridgeReady() when
// the application becomes active again; the send paths call
// primeOutgoingSession and registerSendContext with the bridge's Session.
#include <QHash>
#include <QSet>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "bridge/bridge.h"
#include "providers/history_store.h"
#include "providers/live_state.h"
#include "providers/notification_service.h"
#include "providers/snapshot_reader.h"
#include "providers/settings_provider.h"
#include "utils/http_client.h"
#include "utils/line_splitter.h"
#include "utils/scheduler.h"

class QNetworkReply;

namespace drovel::app {

struct TransferResult {
  bool success = false;
  QString direction;
  bool operator==(const TransferResult&) const = default;
};

class EventStore : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)

 public:
  struct Deps {
    Scheduler& scheduler;
    // Plain requests to the daemon ("/receive/pending").
    HttpClient& http;
    // cleanupPeerTask of cancelPendingTask.
    DrovelBridge& bridge;
    // The download folder, and its changes.
    SettingsNotifier& settings;
    HistoryStorage& history;
    // The daemon manager's current port, read at every request.
    std::function<int()> port;
    // Told of every finished or failed session; may be null.
    NotificationService* notifications = nullptr;
    // A stream line longer than this ends the connection.
    qsizetype maxLineBytes = LineSplitter::kDefaultMaxLine;
    // The daemon's API secret, read at every request (the daemon
    // manager's apiToken); none sent when absent.
    std::function<QByteArray()> token = {};
    // Told of every stream line with the time its handling took, in
    // nanoseconds (benchmarks); may be empty.
    std::function<void(const QByteArray& line, qint64 nanos)> lineObserver = {};
  };

  static constexpr std::chrono::milliseconds kThrottle{33};
  static constexpr std::chrono::seconds kHeadTimeout{5};
  static constexpr std::chrono::seconds kHeartbeat{15};
  static constexpr qint64 kSilenceLimitSecs = 60;
  static constexpr std::chrono::seconds kPendingPoll{2};
  static constexpr std::chrono::seconds kPendingTimeout{2};
  static constexpr std::chrono::seconds kOptimisticLimit{3};
  static constexpr std::chrono::milliseconds kRefreshDelay{350};
  static constexpr std::chrono::seconds kRecoverWaitLimit{10};
  // Messages from this size on that are snapshots go through the
  // SnapshotReader (the small, frequent events never do).
  static constexpr qsizetype kLargeMessageBytes = 16 * 1024;
  // The longest stretch of stream lines handled in one turn of the event
  // loop; a longer backlog continues in the next turn.
  static constexpr qint64 kSliceMs = 8;

  // Nothing happens until start().
  explicit EventStore(Deps deps, QObject* parent = nullptr);
  ~EventStore() override;

  // Loads the stored history, opens the stream and starts the pending
  // poll. Called once, by the first reader.
  void start();
  // Stops everything for good (also done by the destructor).
  void dispose();

  // ---- reading
  const LiveState& state() const { return m_published; }
  // The devices with "disconnected" placeholders, and the same sorted.
  const QList<Device>& liveDevices() const { return m_liveDevices; }
  const QList<Device>& sortedDevices() const { return m_sortedDevices; }
  bool connected() const { return m_connected; }
  // The retry context kept for a session, if any.
  std::optional<SendRetryContext> sendContext(const QString& sessionId) const;

  // ---- stream
  // Resynchronises: drops the current stream, polls the pending receives
  // and reopens the stream. Calls while one runs wait for it (at most
  // 10 s, then a new one starts).
  QCoro::Task<void> recoverAfterBridgeReady();

  // ---- sends and session actions
  void registerSendContext(const QString& sessionId, const SendRetryContext& context);
  void primeOutgoingSession(const Session& session);
  void setSessionActionLoading(const QString& sessionId, const QString& action);
  void clearSessionActionLoading(const QString& sessionId);
  void setSessionStateOptimistic(const QString& sessionId, const QString& state);

  // ---- history
  QCoro::Task<void> loadPersistedRecentResults();
  void refreshTerminalRecentResult(const QString& sessionId, const QString& downloadDir);
  void removeRecentResult(const QString& sessionId);
  void clearRecentSendResults();
  void clearRecentReceiveResults();
  void removePendingTask(const QString& sessionId);
  void cancelPendingTask(const QString& sessionId);
  void dismissDisconnectedDevice(const QString& deviceId);
  void displacePendingTasksForDevice(const QString& deviceId);

  // ---- for tests and benchmarks
  // Handles one line of the stream as if it had arrived.
  void handleLine(const QByteArray& line);
  quint64 connectionGeneration() const { return m_generation; }
  int reconnectAttempts() const { return m_reconnectAttempts; }
  bool hasWaitingState() const { return m_waiting.has_value(); }
  quint64 publications() const { return m_publications; }
  // Monotonic time of the last stream line (or of the stream's opening).
  qint64 lastActivityMs() const { return m_lastActivityMs; }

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
  void connectedChanged();

  void receivedText(const QString& text);
  void transferResult(const drovel::app::TransferResult& result);
  void extractProgress(qint64 count);

 private:
  struct Stream;
  struct Flight;

  // state
  const LiveState& newest() const { return m_waiting ? *m_waiting : m_published; }
  void publish(const LiveState& next);
  void publishNow(const LiveState& next);
  void throttled(const LiveState& next, bool immediate);
  void persist(const RecentResults& list);
  QString downloadDir() const;

  // stream
  void connectStream();
  void openStream(quint64 generation);
  void dropStream();
  void onHead(Stream* stream);
  void onData(Stream* stream);
  void onFinished(Stream* stream);
  void drain(Stream* stream);
  void finishStream(Stream* stream);
  void setConnected(bool connected);
  void startHeartbeat(quint64 generation);
  void stopHeartbeat();
  void scheduleReconnect();
  void startPendingPoll();
  QCoro::Task<void> pollPendingNow();
  QCoro::Task<void> recoverImpl();

  // messages
  void mergeSnapshot(const ParsedSnapshot& snapshot);
  void handleEvent(const TransferProgress& event);
  LiveState mergeEvent(const LiveState& base, const TransferProgress& event);
  void afterTerminal(const TransferProgress& event);
  void confirmOptimistic(const TransferProgress& event);
  void clearOptimistic(const QString& sessionId);

  Deps m_deps;
  QNetworkAccessManager* m_nam;

  LiveState m_published;
  std::optional<LiveState> m_waiting;
  std::optional<Scheduler::TimerId> m_throttleTimer;
  QList<Device> m_liveDevices;
  QList<Device> m_sortedDevices;
  quint64 m_publications = 0;

  bool m_started = false;
  bool m_disposed = false;
  bool m_connected = false;
  int m_reconnectAttempts = 0;
  quint64 m_generation = 0;
  std::unique_ptr<Stream> m_stream;
  qint64 m_lastActivityMs = 0;
  std::optional<Scheduler::TimerId> m_reconnectTimer;
  std::optional<Scheduler::TimerId> m_pollTimer;
  std::optional<Scheduler::TimerId> m_heartbeatTimer;
  std::shared_ptr<Flight> m_recover;

  QHash<QString, QString> m_optimistic;
  QHash<QString, Scheduler::TimerId> m_optimisticTimers;
  QHash<QString, SendRetryContext> m_sendContexts;
  QString m_lastDownloadDir;
  SnapshotReader m_snapshots;
  // Sessions whose end was taken from a snapshot: their own final event
  // may still come (the daemon writes snapshots and events independently)
  // and then refreshes the entry without announcing the end a second time.
  QSet<QString> m_endedBySnapshot;
};

}  // namespace drovel::app

Q_DECLARE_METATYPE(drovel::app::TransferResult)
