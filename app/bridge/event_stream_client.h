#pragma once
// EventStreamClient follows the daemon's server-sent event stream "/events"
// and hands on what it carries as typed records: a state snapshot, a
// transfer event, and, while the stream is down, the pending receives it
// polls. It knows nothing of merging: the live state
// (providers/live_state_store.h) decides what each message means.
//
//  - The stream: GET "/events" on the daemon manager's current port, no
//    proxy, no redirects. The head must come within 5 s; any status counts
//    as an answer (an error page has no "data: " lines, and its end brings
//    a reconnect). Every line counts as activity; after more than 60 s
//    without one (checked every 15 s) the stream is dropped.
//  - A failed, ended or dropped stream is reopened after 2, 4, 6, then 8 s;
//    the count starts again with the next answer.
//  - "/receive/pending" is polled every 2 s while the stream is down, once
//    when a stream opens and once per resynchronisation.
//  - Lines are outside data: a line that is not UTF-8, not JSON or not a
//    well-formed message is dropped alone; a line longer than
//    `maxLineBytes` ends the connection (and a reconnect follows). A
//    backlog is handled at most 8 ms at a time, so the rest of the user
//    interface gets its turns.
//
// The signals are emitted while the line is handled; a receiver may
// resynchronise from its slot. Time runs on the Scheduler, so tests drive
// it in virtual time.
//
// Wiring: one per process, given the app's QtScheduler, an HttpClient for
// the poll and the daemon manager's port:
//   EventStreamClient stream({scheduler, http, [&manager] { return manager.port(); }});
//   LiveStateStore live({scheduler, stream, &notifications});
//   ... stream.start();
#include <QByteArray>
#include <QList>
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "bridge/models.h"
#include "bridge/snapshot_reader.h"
#include "utils/http_client.h"
#include "utils/line_splitter.h"
#include "utils/scheduler.h"

class QNetworkAccessManager;

namespace drovel::app {

class EventStreamClient : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)

 public:
  struct Deps {
    Scheduler& scheduler;
    // The pending poll's requests.
    HttpClient& http;
    // The daemon manager's current port, read at every request.
    std::function<int()> port;
    // The daemon's API secret, read at every request (the daemon
    // manager's apiToken); none sent when absent.
    std::function<QByteArray()> token = {};
    // A stream line longer than this ends the connection.
    qsizetype maxLineBytes = LineSplitter::kDefaultMaxLine;
    // Told of every stream line with the time its handling took (the
    // receivers' work included), in nanoseconds (benchmarks); may be empty.
    std::function<void(const QByteArray& line, qint64 nanos)> lineObserver = {};
  };

  static constexpr std::chrono::seconds kHeadTimeout{5};
  static constexpr std::chrono::seconds kHeartbeat{15};
  static constexpr qint64 kSilenceLimitSecs = 60;
  static constexpr std::chrono::seconds kPendingPoll{2};
  static constexpr std::chrono::seconds kPendingTimeout{2};
  static constexpr std::chrono::seconds kRecoverWaitLimit{10};
  // Messages from this size on that are snapshots go through the
  // SnapshotReader (the small, frequent events never do).
  static constexpr qsizetype kLargeMessageBytes = 16 * 1024;
  // The longest stretch of stream lines handled in one turn of the event
  // loop; a longer backlog continues in the next turn.
  static constexpr qint64 kSliceMs = 8;

  // Nothing happens until start().
  explicit EventStreamClient(Deps deps, QObject* parent = nullptr);
  ~EventStreamClient() override;

  // Opens the stream and starts the pending poll. Called once.
  void start();
  // Stops everything for good (also done by the destructor).
  void dispose();

  // An "/events" response is open.
  bool connected() const { return m_connected; }

  // Reopens the stream at once when it is open on another port than the
  // current one (the daemon manager replaced its daemon): events always
  // come from the daemon that the requests go to. The daemon manager's
  // portChanged calls it.
  void followPort();

  // Resynchronises: drops the current stream, polls the pending receives
  // and reopens the stream (whose first message is a full snapshot). Calls
  // while one runs wait for it (at most 10 s, then a new one starts).
  QCoro::Task<void> recoverAfterBridgeReady();

  // ---- for tests and benchmarks
  // Handles one line of the stream as if it had arrived.
  void handleLine(const QByteArray& line);
  quint64 connectionGeneration() const { return m_generation; }
  int reconnectAttempts() const { return m_reconnectAttempts; }
  // Monotonic time of the last stream line (or of the stream's opening).
  qint64 lastActivityMs() const { return m_lastActivityMs; }

 signals:
  void snapshot(const drovel::app::StateSnapshot& snapshot);
  void transferEvent(const drovel::app::TransferProgress& event);
  // The answer of a pending poll that succeeded.
  void pendingReceives(const QList<drovel::app::PendingReceive>& pending);
  void connectedChanged();

 private:
  struct Stream;
  struct Flight;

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

  Deps m_deps;
  QNetworkAccessManager* m_nam;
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
  SnapshotReader m_snapshots;
};

}  // namespace drovel::app
