/*
 * Follows the local daemon's "/events" stream and turns its lines into one LiveState value that
 * the user interface observes through signals. Bytes go from onData through drain and handleLine
 * to mergeSnapshot or handleEvent, which build a changed copy of the newest state and hand it to
 * publishNow or, for frequent events, to throttled. A generation number ties callbacks to the
 * stream they belong to: raising it makes those of an older stream do nothing. Lost or silent
 * streams are reopened after a growing delay, and pending receives are polled while there is no
 * connection. History entries are part of the same state and are saved separately whenever they
 * change.
 */
#include "providers/event_store.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <coroutine>
#include <deque>

namespace drovel::app {

namespace {

const QString kSessionStarted = QStringLiteral("session_started");
const QString kSessionProgress = QStringLiteral("session_progress");
const QString kSessionScanComplete = QStringLiteral("session_scan_complete");
const QString kSessionCompleted = QStringLiteral("session_completed");
const QString kSessionFailed = QStringLiteral("session_failed");
const QString kFileCompleted = QStringLiteral("file_completed");
const QString kTextReceived = QStringLiteral("text_received");
const QString kExtractProgress = QStringLiteral("extract_progress");
const QString kCompleted = QStringLiteral("completed");
const QString kFailed = QStringLiteral("failed");
const QString kCancelled = QStringLiteral("cancelled");
const QString kTransferring = QStringLiteral("transferring");
const QString kPaused = QStringLiteral("paused");

bool isTerminalEventType(const QString& t) { return t == kSessionCompleted || t == kSessionFailed; }

// The state a session-level event confirms, for the optimistic states.
std::optional<QString> confirmedState(const QString& type) {
  // Several event types may confirm one state: both session_started and session_progress confirm
  // "transferring". A type that is not listed, such as file_completed, yields nullopt and so
  // leaves an optimistic state alone.
  static const QHash<QString, QString> map = {
      {QStringLiteral("session_progress"), kTransferring},
      {QStringLiteral("session_started"), kTransferring},
      {QStringLiteral("session_awaiting_confirm"), QStringLiteral("awaiting_confirm")},
      {QStringLiteral("session_finalizing"), QStringLiteral("finalizing")},
      {QStringLiteral("session_hashing"), QStringLiteral("hashing")},
      {QStringLiteral("session_waiting_ack"), QStringLiteral("waiting_ack")},
      {QStringLiteral("session_completed"), kCompleted},
      {QStringLiteral("session_failed"), kFailed},
  };
  auto it = map.constFind(type);
  if (it == map.constEnd()) return std::nullopt;
  return *it;
}

// Compares position by position, so the same devices in another order count as a change. The
// fields named below are checked on top of operator==, so that a new value in one of them also
// reaches the user interface.
bool sameDeviceContent(const QList<Device>& a, const QList<Device>& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    const Device& x = a.at(i);
    const Device& y = b.at(i);
    if (!(x == y && x.lastSeenAt == y.lastSeenAt && x.trusted == y.trusted && x.connectCode == y.connectCode &&
          x.platform == y.platform)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The open "/events" response.
struct EventStore::Stream {
  // The value of m_generation when this stream was opened. Once the two differ, the stream's data
  // is ignored and its end schedules no reconnect.
  quint64 generation = 0;
  QPointer<QNetworkReply> reply;
  LineSplitter splitter;
  // Set from the request until the response head arrives or the reply ends; it aborts a daemon
  // that accepts the connection but does not answer.
  std::optional<Scheduler::TimerId> headTimer;
  bool headSeen = false;
  // Lines received and not handled yet: a backlog is handled a slice at a
  // time, so that the rest of the user interface gets its turns.
  std::deque<QByteArray> lines;
  // True while a continuation of drain waits in the event loop. It keeps a second one from being
  // posted and tells onFinished to leave the remaining lines to that call.
  bool drainQueued = false;
  bool overflow = false;  // a line beyond the limit: end once the lines before it are handled
  bool ended = false;     // the body ended: finish once every line is handled
};

// A resynchronisation in flight; later callers wait for it.
struct EventStore::Flight {
  bool done = false;
  std::vector<std::function<void()>> waiters;

  // Sets done first, so that a coroutine which awaits from now on does not suspend. The list is
  // moved out before the calls because a resumed coroutine may run on at once and must not find a
  // list that is being walked.
  void finish() {
    done = true;
    auto w = std::move(waiters);
    waiters.clear();
    for (auto& f : w) f();
  }

  // co_await: true when `limit` passed before the flight ended.
  struct Wait {
    // Shared ownership keeps the flight alive for its waiters even after m_recover has been reset
    // or replaced.
    std::shared_ptr<Flight> flight;
    Scheduler* scheduler;
    std::chrono::milliseconds limit;
    QObject* context;
    bool timedOut = false;

    bool await_ready() const noexcept { return flight->done; }
    // Two callbacks compete to resume the coroutine: the end of the flight and the timer. The
    // shared fired flag lets just the first one do so, since resuming a handle twice is undefined
    // behaviour. The timer id is shared as well, because the waiter is created before the id is
    // known.
    void await_suspend(std::coroutine_handle<> h) {
      auto fired = std::make_shared<bool>(false);
      auto timer = std::make_shared<Scheduler::TimerId>(0);
      Scheduler* s = scheduler;
      // Does not capture this: after a timeout the callback stays in the waiters list, while the
      // coroutine frame that holds this Wait may already be gone. It then reads the shared flag
      // and returns.
      flight->waiters.push_back([h, fired, timer, s] {
        if (*fired) return;
        *fired = true;
        s->cancel(*timer);
        h.resume();
      });
      *timer = scheduler->singleShot(limit, context, [this, h, fired] {
        if (*fired) return;
        *fired = true;
        // Must be set before resume(), because await_resume reads it, and the resumed coroutine
        // may destroy this object before resume() returns.
        timedOut = true;
        h.resume();
      });
    }
    bool await_resume() const noexcept { return timedOut; }
  };
};

EventStore::EventStore(Deps deps, QObject* parent)
    : QObject(parent), m_deps(std::move(deps)), m_nam(new QNetworkAccessManager(this)) {
  qRegisterMetaType<drovel::app::TransferResult>();
  // The stream is loopback only: no proxy, no redirects, no cookies.
  m_nam->setProxy(QNetworkProxy::NoProxy);
  m_nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  m_nam->setCookieJar(nullptr);
}

EventStore::~EventStore() { dispose(); }

// Takes effect once; a second call, or a call after dispose(), does nothing. The download folder
// is remembered before the settings are observed, so that the handler can tell a new folder from a
// change in some other setting.
void EventStore::start() {
  if (m_started || m_disposed) return;
  m_started = true;
  m_lastDownloadDir = m_deps.settings.value().downloadDir;
  connect(&m_deps.settings, &SettingsNotifier::changed, this, [this](const AppSettings& s) {
    if (s.downloadDir == m_lastDownloadDir) return;
    m_lastDownloadDir = s.downloadDir;
    loadPersistedRecentResults();
  });
  loadPersistedRecentResults();
  connectStream();
  startPendingPoll();
}

// Final: m_disposed is not cleared again, and coroutines that resume later check it before they
// touch the state. It is set before the stream is dropped so that anything run by the teardown
// already sees it. The destructor calls this too, which is harmless after an explicit call.
void EventStore::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  dropStream();
  Scheduler& s = m_deps.scheduler;
  for (auto* t : {&m_reconnectTimer, &m_pollTimer, &m_throttleTimer, &m_heartbeatTimer}) {
    if (*t) s.cancel(**t);
    t->reset();
  }
  for (auto id : std::as_const(m_optimisticTimers)) s.cancel(id);
  m_optimisticTimers.clear();
  m_optimistic.clear();
  m_waiting.reset();
}

std::optional<SendRetryContext> EventStore::sendContext(const QString& sessionId) const {
  auto it = m_sendContexts.constFind(sessionId);
  if (it == m_sendContexts.constEnd()) return std::nullopt;
  return *it;
}

QString EventStore::downloadDir() const { return resolveMobileDownloadDir(m_deps.settings.value().downloadDir); }

// ------------------------------------------------------------ publication

void EventStore::publish(const LiveState& next) {
  if (next.sameAs(m_published)) return;
  const LiveState prev = m_published;
  m_published = next;
  ++m_publications;

  const bool devices = !next.devices.isSharedWith(prev.devices);
  const bool history = !next.recentResults.isSharedWith(prev.recentResults);
  bool deviceListChanged = false;
  // The shown device list depends on both the devices and the history, so a change in either
  // rebuilds it. The content check then drops rebuilds that gave the same list, which spares a
  // sort and a devicesChanged signal.
  if (devices || history) {
    QList<Device> live = live::devicesWithPlaceholders(next.devices, next.recentResults);
    if (!sameDeviceContent(live, m_liveDevices)) {
      m_liveDevices = std::move(live);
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
  emit stateChanged();
}

// Discards the state that waits for the throttle timer; otherwise the timer would later publish
// that older state over this one. The caller must therefore pass a state that already contains the
// waiting changes, which is why callers start from newest().
void EventStore::publishNow(const LiveState& next) {
  if (m_throttleTimer) {
    m_deps.scheduler.cancel(*m_throttleTimer);
    m_throttleTimer.reset();
  }
  m_waiting.reset();
  publish(next);
}

// The first call that is not immediate arms the timer, and later ones just replace the waiting
// state without extending the delay. Three progress events within one kThrottle window thus give
// one publication, with the state after the third.
void EventStore::throttled(const LiveState& next, bool immediate) {
  if (immediate) {
    publishNow(next);
    return;
  }
  m_waiting = next;
  if (m_throttleTimer) return;
  m_throttleTimer = m_deps.scheduler.singleShot(kThrottle, this, [this] {
    m_throttleTimer.reset();
    if (!m_waiting) return;
    // The waiting state is taken out before publishing because a signal handler may call back into
    // the store and set a new one.
    const LiveState s = std::move(*m_waiting);
    m_waiting.reset();
    publish(s);
  });
}

void EventStore::persist(const RecentResults& list) { m_deps.history.save(list); }

// ------------------------------------------------------------ stream

void EventStore::connectStream() {
  ++m_generation;
  openStream(m_generation);
}

void EventStore::openStream(quint64 generation) {
  if (m_disposed) return;
  // There is at most one open stream; an earlier one is aborted before its replacement is
  // requested.
  dropStream();
  QNetworkRequest req(loopbackUrl(m_deps.port(), QStringLiteral("/events")));
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  // Zero turns off Qt's transfer timeout, which would cut a stream that is merely quiet. The head
  // timer limits the wait for the answer, and the heartbeat watches for silence after it.
  req.setTransferTimeout(0);
  if (m_deps.token) {
    // The token is asked for at each opening, so a reconnect uses the current one. An empty token
    // sends no Authorization header.
    if (const QByteArray token = m_deps.token(); !token.isEmpty()) req.setRawHeader("Authorization", "Bearer " + token);
  }
  QNetworkReply* reply = m_nam->get(req);
  m_stream = std::make_unique<Stream>();
  m_stream->splitter = LineSplitter(m_deps.maxLineBytes);
  m_stream->generation = generation;
  m_stream->reply = reply;
  m_stream->headTimer = m_deps.scheduler.singleShot(kHeadTimeout, reply, [this, reply] {
    // The reply is compared because m_stream may meanwhile belong to a later attempt, which this
    // timer must not abort.
    if (!m_stream || m_stream->reply != reply || m_stream->headSeen) return;
    m_stream->headTimer.reset();
    reply->abort();  // finished follows: the attempt failed
  });
  // This handler and the next pass nullptr when the reply is no longer the current stream's, and
  // onHead and onData return on it. The Stream object is looked up anew each time, as it may have
  // been replaced since the connection was made.
  connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { onHead(m_stream && m_stream->reply == reply ? m_stream.get() : nullptr); });
  connect(reply, &QNetworkReply::readyRead, this, [this, reply] { onData(m_stream && m_stream->reply == reply ? m_stream.get() : nullptr); });
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    if (m_stream && m_stream->reply == reply) {
      onFinished(m_stream.get());
    } else {
      reply->deleteLater();
    }
  });
}

// Ends the stream without scheduling a reconnect; that choice is left to the caller. The signals
// are disconnected before abort(), which emits finished() and would otherwise call back into this
// object. Safe to call with no stream open.
void EventStore::dropStream() {
  if (!m_stream) return;
  std::unique_ptr<Stream> s = std::move(m_stream);
  if (s->headTimer) m_deps.scheduler.cancel(*s->headTimer);
  if (QNetworkReply* reply = s->reply.data()) {
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
  }
}

// Marks the attempt as successful. metaDataChanged may be emitted more than once for a reply, and
// headSeen makes the repeats do nothing.
void EventStore::onHead(Stream* stream) {
  if (!stream || stream->headSeen) return;
  stream->headSeen = true;
  if (stream->headTimer) {
    m_deps.scheduler.cancel(*stream->headTimer);
    stream->headTimer.reset();
  }
  if (m_disposed || stream->generation != m_generation) {
    dropStream();
    return;
  }
  // Any answer counts, whatever its status: an error page has no "data: "
  // lines and its end schedules a reconnect.
  m_reconnectAttempts = 0;
  setConnected(true);
  startHeartbeat(stream->generation);
  // The repeating poll skips its request while connected, so this one fetches the pending receives
  // as the connection begins.
  pollPendingNow();
}

void EventStore::onData(Stream* stream) {
  if (!stream || !stream->reply) return;
  if (m_disposed || stream->generation != m_generation) return;
  QList<QByteArray> lines;
  if (!stream->splitter.feed(stream->reply->readAll(), lines)) stream->overflow = true;
  for (QByteArray& l : lines) stream->lines.push_back(std::move(l));
  drain(stream);
}

// Handles waiting lines until kSliceMs has passed, then posts itself to the event loop for the
// rest. The time is checked between lines, so a single long message is not interrupted. When the
// queue is empty it acts on an overflow first and on the end of the body second.
void EventStore::drain(Stream* stream) {
  const quint64 generation = stream->generation;
  QElapsedTimer slice;
  slice.start();
  while (!stream->lines.empty()) {
    if (slice.elapsed() >= kSliceMs) {
      if (!stream->drainQueued) {
        stream->drainQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
              // Looks the stream up by generation instead of keeping the pointer, because the
              // object may have been freed before the queued call runs.
              if (!m_stream || m_stream->generation != generation) return;
              m_stream->drainQueued = false;
              drain(m_stream.get());
            },
            Qt::QueuedConnection);
      }
      return;
    }
    // The line leaves the queue before it is handled, since a signal handler may drop the stream
    // and its queue with it.
    const QByteArray line = std::move(stream->lines.front());
    stream->lines.pop_front();
    if (m_deps.lineObserver) {
      QElapsedTimer t;
      t.start();
      handleLine(line);
      m_deps.lineObserver(line, t.nsecsElapsed());
    } else {
      handleLine(line);
    }
    // A reader of our signals may have resynchronised meanwhile.
    if (m_stream.get() != stream || m_disposed) return;
  }
  if (stream->overflow && stream->reply) {
    // Cleared before abort(), because finished() may run at once and enter drain again through
    // onFinished, where a set flag would abort a second time. That nested call finds no lines left
    // and reaches finishStream, which frees the stream; hence the return without touching it
    // again.
    stream->overflow = false;
    stream->reply->abort();  // finished follows
    return;
  }
  if (stream->ended) finishStream(stream);
}

// A queued drain sees the ended flag after the last line and calls finishStream itself. Without a
// queued call, drain runs here, even with an empty queue, so that the stream still gets finished.
void EventStore::onFinished(Stream* stream) {
  stream->ended = true;
  if (stream->headTimer) {
    m_deps.scheduler.cancel(*stream->headTimer);
    stream->headTimer.reset();
  }
  // Lines still waiting come first, as they arrived before the end.
  if (!stream->drainQueued) drain(stream);
}

// Takes ownership out of m_stream, so the stream is freed on return and the caller must not use
// its pointer afterwards. A reconnect is scheduled just for the current generation; an outdated
// stream ends without touching the connection state.
void EventStore::finishStream(Stream* stream) {
  const quint64 generation = stream->generation;
  std::unique_ptr<Stream> s = std::move(m_stream);
  if (s->reply) s->reply->deleteLater();
  if (m_disposed || generation != m_generation) return;
  setConnected(false);
  stopHeartbeat();
  scheduleReconnect();
}

void EventStore::setConnected(bool connected) {
  if (m_connected == connected) return;
  m_connected = connected;
  emit connectedChanged();
}

void EventStore::startHeartbeat(quint64 generation) {
  stopHeartbeat();
  // Silence is counted from the moment of connecting; an old timestamp could end a fresh stream at
  // the first tick.
  m_lastActivityMs = m_deps.scheduler.monotonicMs();
  m_heartbeatTimer = m_deps.scheduler.repeating(kHeartbeat, this, [this, generation] {
    if (m_disposed || generation != m_generation) {
      stopHeartbeat();
      return;
    }
    // The whole-second division and the strict comparison mean that the stream is cut once
    // kSilenceLimitSecs + 1 full seconds have passed without a line, as seen at the next tick.
    if ((m_deps.scheduler.monotonicMs() - m_lastActivityMs) / 1000 > kSilenceLimitSecs) {
      stopHeartbeat();
      // dropStream disconnects the reply, so finishStream will not run for it. Its steps are
      // therefore repeated here: stop the heartbeat, report the lost connection, schedule the next
      // attempt.
      setConnected(false);
      dropStream();
      scheduleReconnect();
    }
  });
}

void EventStore::stopHeartbeat() {
  if (m_heartbeatTimer) m_deps.scheduler.cancel(*m_heartbeatTimer);
  m_heartbeatTimer.reset();
}

void EventStore::scheduleReconnect() {
  if (m_disposed) return;
  if (m_reconnectTimer) m_deps.scheduler.cancel(*m_reconnectTimer);
  ++m_reconnectAttempts;
  // Successive failures wait 2, 4, 6 and 8 seconds and then stay at 8. onHead sets the counter
  // back to zero, so the first retry after a working connection waits 2 seconds.
  const int secs = std::clamp(2 * m_reconnectAttempts, 2, 8);
  m_reconnectTimer = m_deps.scheduler.singleShot(std::chrono::seconds(secs), this, [this] {
    m_reconnectTimer.reset();
    connectStream();
  });
}

void EventStore::startPendingPoll() {
  if (m_pollTimer) m_deps.scheduler.cancel(*m_pollTimer);
  m_pollTimer = m_deps.scheduler.repeating(kPendingPoll, this, [this] {
    if (!m_connected) pollPendingNow();
  });
}

// Replaces the pending receives with the daemon's list. A failed request, another status than 200,
// a body that is not an array or one unreadable entry leaves the current list as it is, so a
// partial answer is not shown.
QCoro::Task<void> EventStore::pollPendingNow() {
  QPointer<EventStore> self(this);
  if (m_disposed) co_return;
  HttpRequest req;
  req.method = "GET";
  req.url = loopbackUrl(m_deps.port(), QStringLiteral("/receive/pending"));
  if (m_deps.token) req.bearer = m_deps.token();
  req.timeout = kPendingTimeout;
  const HttpResponse res = co_await m_deps.http.send(std::move(req));
  // The store may have been destroyed or disposed of during the request. The QPointer must be
  // tested first, as reading a member of a deleted object is undefined.
  if (!self || m_disposed) co_return;
  if (!res.answered || res.status != 200) co_return;
  QList<PendingReceive> list;
  try {
    const Json j = parseJson(res.body);
    if (!j.is_array()) co_return;
    for (const Json& e : j) list.append(PendingReceive::fromJson(e));
  } catch (const std::exception&) {
    co_return;
  }
  // Read after the await, so that changes made during the request are kept.
  LiveState s = newest();
  if (list == s.pendingReceives) co_return;
  s.pendingReceives = std::move(list);
  publishNow(s);
}

// Callers that arrive during a resynchronisation wait for it and return when it ends, instead of
// restarting the stream again. A caller that has waited for kRecoverWaitLimit gives the running
// one up and starts its own.
QCoro::Task<void> EventStore::recoverAfterBridgeReady() {
  QPointer<EventStore> self(this);
  if (std::shared_ptr<Flight> running = m_recover) {
    Flight::Wait wait{running, &m_deps.scheduler, kRecoverWaitLimit, this};
    const bool timedOut = co_await wait;
    if (!self || !timedOut) co_return;
    if (m_recover == running) m_recover.reset();  // forget the stuck one
  }
  auto flight = std::make_shared<Flight>();
  m_recover = flight;
  co_await recoverImpl();
  // A caller that timed out may have put its own flight here meanwhile; the comparison keeps this
  // older one from clearing it.
  if (self && m_recover == flight) m_recover.reset();
  // Runs even when the store is gone, so that waiting coroutines are resumed; they then see their
  // null QPointer and return.
  flight->finish();
}

QCoro::Task<void> EventStore::recoverImpl() {
  QPointer<EventStore> self(this);
  if (m_disposed) co_return;
  // A reconnect left pending would fire later and replace the stream opened below. The heartbeat
  // needs no such step: it stops itself at its next tick because its generation no longer matches.
  if (m_reconnectTimer) {
    m_deps.scheduler.cancel(*m_reconnectTimer);
    m_reconnectTimer.reset();
  }
  ++m_generation;  // callbacks of the current stream are ignored from now on
  dropStream();
  // There is no state fetch: the daemon serves no "/state", and the
  // reopened stream begins with a full snapshot.
  co_await pollPendingNow();
  if (!self || m_disposed) co_return;
  connectStream();
}

// ------------------------------------------------------------ messages

void EventStore::handleLine(const QByteArray& line) {
  // Any line counts as activity, even one without the "data: " prefix, so such lines also keep the
  // heartbeat from cutting the stream.
  m_lastActivityMs = m_deps.scheduler.monotonicMs();
  if (!line.startsWith("data: ")) return;
  if (!isValidUtf8(line)) return;
  const QByteArrayView body(line.constData() + 6, line.size() - 6);
  // Large messages go to the snapshot reader first. Read gives a snapshot to merge and Dropped
  // ends the matter, while Other falls through to the general parser below.
  if (body.size() >= kLargeMessageBytes) {
    ParsedSnapshot parsed;
    switch (m_snapshots.read(body, m_deps.scheduler.now(), &parsed)) {
      case SnapshotReader::Outcome::Read:
        mergeSnapshot(parsed);
        return;
      case SnapshotReader::Outcome::Dropped:
        return;
      case SnapshotReader::Outcome::Other:
        break;
    }
  }
  Json j;
  try {
    // fromRawData does not copy: the array borrows the bytes of line, which must stay alive and
    // unchanged during the parse.
    j = parseJson(QByteArray::fromRawData(body.data(), body.size()));
  } catch (const JsonParseError&) {
    return;
  }
  if (!j.is_object()) return;
  QString type;
  // A message without a type keeps the empty string and matches neither branch below; a type that
  // is not a string discards the message.
  if (auto it = j.find("type"); it != j.end()) {
    if (!it->is_string()) return;
    type = fromStd(it->get<std::string>());
  }
  if (type == QLatin1String("state")) {
    ParsedSnapshot parsed;
    try {
      parsed = live::readSnapshot(j, m_deps.scheduler.now());
    } catch (const std::exception&) {
      return;
    }
    mergeSnapshot(parsed);
  } else if (type == QLatin1String("transfer_event")) {
    auto it = j.find("event");
    if (it == j.end() || it->is_null() || !it->is_object()) return;
    TransferProgress event;
    try {
      event = TransferProgress::fromJson(*it, m_deps.scheduler.now());
    } catch (const std::exception&) {
      return;
    }
    handleEvent(event);
  }
}

// Combines the daemon's snapshot with local knowledge: optimistic states, action marks and
// sessions whose final event did not arrive. For the latter it builds the missing event and treats
// it as handleEvent would.
void EventStore::mergeSnapshot(const ParsedSnapshot& snapshot) {
  const LiveState base = newest();
  const QDateTime now = m_deps.scheduler.now();
  LiveState merged = live::mergeSnapshot(snapshot, base, now);

  // The sessions the live state holds as running, to notice a final state
  // whose event the stream lost.
  QSet<QString> running;
  for (const Session& s : std::as_const(base.sessions)) {
    if (s.isActive()) running.insert(s.sessionId);
  }
  // Progress entries may exist for ids without an active session in the list. Such an id counts as
  // running when its current session is active or, with no session known, when its last event was
  // not terminal.
  for (const QString& id : base.progressMap.keys()) {
    if (running.contains(id)) continue;
    const auto cur = live::currentSession(base, id);
    if (cur ? cur->isActive() : !isTerminalEventType(base.progressMap.find(id)->eventType)) running.insert(id);
  }

  // Session actions confirmed by the daemon lose their mark; optimistic
  // states stay shown until confirmed or expired.
  ActionMarks marks = base.sessionActionLoading;
  const bool overlay = !marks.isEmpty() || !m_optimistic.isEmpty();
  QList<TransferProgress> ended;
  for (qsizetype i = 0; i < merged.sessions.size(); ++i) {
    const Session& s = merged.sessions.at(i);
    const bool terminal = isTerminalState(s.state);
    if (terminal && running.contains(s.sessionId)) {
      // Removed at once, so a second entry with the same id in the snapshot builds no second
      // event.
      running.remove(s.sessionId);
      const TransferProgress* p = base.progressMap.find(s.sessionId);
      QString direction = p ? p->direction : QString();
      // With no direction in the progress entry, a registered send context shows that the session
      // was a send. If neither helps, no event is built, as its direction would be unknown.
      if (direction.isEmpty() && m_sendContexts.contains(s.sessionId)) direction = QStringLiteral("send");
      if (!direction.isEmpty()) {
        TransferProgress e;
        e.sessionId = s.sessionId;
        e.eventType = s.state == kCompleted ? kSessionCompleted : kSessionFailed;
        e.direction = direction;
        if (p) {
          e.peerIp = p->peerIp;
          e.peerDeviceId = p->peerDeviceId;
          e.peerDeviceName = p->peerDeviceName;
          e.intent = p->intent;
          e.totalBytes = p->totalBytes;
          // A completed session counts as fully sent even if its last progress event lagged
          // behind: 90 of 100 bytes becomes 100. A failed one keeps the amount last seen.
          e.sentBytes = s.state == kCompleted ? std::max(p->sentBytes, p->totalBytes) : p->sentBytes;
          e.fileCount = p->fileCount;
          e.dirCount = p->dirCount;
        }
        e.receivedAt = now;
        ended.append(e);
      }
    }
    if (!overlay) continue;
    // A mark goes when the snapshot shows the very state it names, or when the session is over and
    // the action can no longer matter.
    if (const QString* mark = marks.find(s.sessionId); mark && (*mark == s.state || terminal)) {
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

  // The built events are merged before the single publication, so readers see the ended sessions
  // and their history entries together. Each send context is removed after its merge, which still
  // needs it.
  for (const TransferProgress& e : std::as_const(ended)) {
    merged = mergeEvent(merged, e);
    m_sendContexts.remove(e.sessionId);
    // Remembered so that the real final event, should it still arrive, does not announce the same
    // transfer twice.
    m_endedBySnapshot.insert(e.sessionId);
  }
  publishNow(merged);
  // Follows the publication because afterTerminal saves the history from newest(), which must
  // already contain the new entries.
  for (const TransferProgress& e : std::as_const(ended)) afterTerminal(e);
}

// The file rows are updated first for each event. Progress and scan events then replace just the
// session's progress, while others take the full merge, which also uses the download folder and
// the send context.
LiveState EventStore::mergeEvent(const LiveState& base, const TransferProgress& event) {
  const LiveState withFile = live::mergeFileTransferEvent(base, event);
  if (event.eventType == kSessionProgress || event.eventType == kSessionScanComplete) {
    return live::copyWithProgress(withFile, event);
  }
  return live::mergeTransferEvent(withFile, event, downloadDir(), sendContext(event.sessionId),
                                  m_deps.scheduler.now());
}

void EventStore::handleEvent(const TransferProgress& event) {
  // Received text and extraction progress are passed on as signals and leave the live state
  // untouched. An empty text is dropped.
  if (event.eventType == kTextReceived) {
    const QString text = event.message.value_or(QString());
    if (!text.isEmpty()) emit receivedText(text);
    return;
  }
  if (event.eventType == kExtractProgress) {
    emit extractProgress(event.fileCount);
    return;
  }
  LiveState merged = mergeEvent(newest(), event);
  // The start and the end of a session are shown without delay; other events may wait for the
  // throttle timer unless they answer a session action.
  bool immediate = event.eventType == kSessionStarted || isTerminalEventType(event.eventType);
  const bool sessionLevel = event.isSessionLevel();
  if (sessionLevel && merged.sessionActionLoading.contains(event.sessionId)) {
    // The daemon answered the session action: its mark goes at once.
    merged.sessionActionLoading.remove(event.sessionId);
    immediate = true;
  }
  throttled(merged, immediate);

  const bool terminal = isTerminalEventType(event.eventType);
  if (terminal) m_sendContexts.remove(event.sessionId);
  // A file may be reported after its session has ended, so the history entry is rebuilt with the
  // new row. While the session is still running, the call returns without a change.
  if (event.eventType == kFileCompleted) refreshTerminalRecentResult(event.sessionId, downloadDir());
  if (sessionLevel) confirmOptimistic(event);
  if (terminal) {
    // remove() also reports whether the id was present, so one lookup both detects a transfer
    // announced by mergeSnapshot and forgets it.
    if (m_endedBySnapshot.remove(event.sessionId)) {
      persist(newest().recentResults);  // already announced: only the better entry is kept
    } else {
      afterTerminal(event);
    }
  }
}

void EventStore::afterTerminal(const TransferProgress& event) {
  const bool success = event.eventType == kSessionCompleted;
  if (m_deps.notifications) m_deps.notifications->showTransferComplete();
  emit transferResult(TransferResult{success, event.direction});
  if (success) {
    const QString id = event.sessionId;
    // Success gets a second look at the history entry after kRefreshDelay, which picks up file
    // rows that arrive late. The save below does not wait for it; the refresh saves again if the
    // entry changed.
    m_deps.scheduler.singleShot(kRefreshDelay, this, [this, id] {
      if (!m_disposed) refreshTerminalRecentResult(id, downloadDir());
    });
  }
  persist(newest().recentResults);
}

// Clears an optimistic state once an event agrees with it or the session has ended. With "paused"
// shown, a session_progress event confirms "transferring" and so changes nothing here, whereas
// session_failed clears it.
void EventStore::confirmOptimistic(const TransferProgress& event) {
  const auto confirmed = confirmedState(event.eventType);
  if (!confirmed) return;
  auto it = m_optimistic.constFind(event.sessionId);
  if (it == m_optimistic.constEnd()) return;
  if (*it == *confirmed || *confirmed == kFailed || *confirmed == kCompleted) clearOptimistic(event.sessionId);
}

void EventStore::clearOptimistic(const QString& sessionId) {
  m_optimistic.remove(sessionId);
  auto it = m_optimisticTimers.find(sessionId);
  if (it != m_optimisticTimers.end()) {
    m_deps.scheduler.cancel(*it);
    m_optimisticTimers.erase(it);
  }
}

// ------------------------------------------------------------ sends and session actions

void EventStore::registerSendContext(const QString& sessionId, const SendRetryContext& context) {
  const QString deviceId = context.deviceId.trimmed();
  const LiveState& s = newest();
  if (findSession(s.recentResults, sessionId)) {
    // The send ended before the user interface registered it (a refusing
    // peer fails in milliseconds): its entry gets the retry data now.
    RecentResults list = s.recentResults;
    if (auto displaced = displaceDevice(list, deviceId, sessionId)) list = *displaced;
    if (auto filled = applyLateSendContext(list, sessionId, context)) list = *filled;
    LiveState next = s;
    next.recentResults = list;
    publishNow(next);
    persist(list);
    return;
  }
  m_sendContexts.insert(sessionId, context);
  if (!deviceId.isEmpty()) displacePendingTasksForDevice(deviceId);
}

// Shows a new send before the daemon reports it. Evidence that it has already ended is looked for
// in the history, then in its last progress event, then in the session references; the first match
// decides the state.
void EventStore::primeOutgoingSession(const Session& session) {
  LiveState s = newest();
  Session primed = session;
  // A send that has already ended keeps its final state (no phantom
  // "connecting" card).
  if (const RecentTransferResult* r = findSession(s.recentResults, session.sessionId)) {
    primed.state = r->state;
  } else if (const TransferProgress* p = s.progressMap.find(session.sessionId);
             p && isTerminalEventType(p->eventType)) {
    primed.state = p->eventType == kSessionCompleted ? kCompleted : kFailed;
  } else if (auto it = s.sessionRefs.constFind(session.sessionId);
             it != s.sessionRefs.constEnd() && isTerminalState(it->state)) {
    primed.state = it->state;
  }
  // The primed session goes to the front and other entries with its id are left out, so calling
  // this again for an id does not duplicate the card.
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

void EventStore::setSessionActionLoading(const QString& sessionId, const QString& action) {
  LiveState s = newest();
  s.sessionActionLoading.insert(sessionId, action);
  publishNow(s);
}

void EventStore::clearSessionActionLoading(const QString& sessionId) {
  LiveState s = newest();
  if (!s.sessionActionLoading.remove(sessionId)) return;
  publishNow(s);
}

// Shows a requested state before the daemon confirms it. The record in m_optimistic lets
// mergeSnapshot lay the state over snapshots that still carry the old one, until an event or
// snapshot confirms it or kOptimisticLimit passes.
void EventStore::setSessionStateOptimistic(const QString& sessionId, const QString& state) {
  m_optimistic.insert(sessionId, state);
  // The timer of an earlier request must go, or it would expire the new state too soon.
  if (auto it = m_optimisticTimers.find(sessionId); it != m_optimisticTimers.end()) {
    m_deps.scheduler.cancel(*it);
  }
  // Expiry removes the record without publishing anything; the next snapshot then shows the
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
    // Pausing and resuming keep the byte counts and mark the entry as progress, whereas cancelling
    // removes it and the file rows, so no progress stays behind for a cancelled session.
    if (state == kPaused || state == kTransferring) {
      TransferProgress changed = *p;
      changed.eventType = kSessionProgress;
      s.progressMap.insert(sessionId, changed);
    } else if (state == kCancelled) {
      s.progressMap.remove(sessionId);
    }
  }
  if (state == kCancelled) s.fileProgressMap.remove(sessionId);
  publishNow(s);
}

// ------------------------------------------------------------ history

QCoro::Task<void> EventStore::loadPersistedRecentResults() {
  QPointer<EventStore> self(this);
  // Nothing is read before the settings are loaded. The handler in start() calls this again when
  // the download folder differs from the remembered one.
  if (m_disposed || !m_deps.settings.loaded()) co_return;
  const std::optional<RecentResults> loaded = co_await m_deps.history.load(downloadDir(), m_deps.scheduler.now());
  if (!self || m_disposed) co_return;
  if (!loaded || loaded->isEmpty()) co_return;
  // Entries built while the store was read survive behind the loaded ones.
  LiveState s = newest();
  QSet<QString> ids;
  for (const RecentTransferResult& r : *loaded) ids.insert(r.sessionId);
  RecentResults list = *loaded;
  for (const RecentTransferResult& r : std::as_const(s.recentResults)) {
    // For an id on both sides the loaded entry wins. Loaded A, B with live B, C gives A, B, C,
    // where B is the loaded one.
    if (!ids.contains(r.sessionId)) list.append(r);
  }
  s.recentResults = list;
  publishNow(s);
  persist(list);
}

// Rebuilds the history entry of an ended session from the file rows and progress now known.
// Unknown sessions and those not yet ended are left alone.
void EventStore::refreshTerminalRecentResult(const QString& sessionId, const QString& downloadDir) {
  const LiveState s = newest();
  const RecentTransferResult* entry = findSession(s.recentResults, sessionId);
  if (!entry || !isTerminalState(entry->state)) return;
  const QList<TransferProgress> rows = s.fileProgressMap.value(sessionId);
  // Without file rows there is nothing to add to an entry that already has paths or names.
  if (rows.isEmpty() && (!entry->rootPaths.isEmpty() || !entry->topLevelNames.isEmpty())) return;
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
  // When the progress entry is gone, a substitute is made from the history entry. Its event type
  // is composed from the state, so "completed" gives "session_completed".
  TransferProgress progress;
  if (const TransferProgress* p = s.progressMap.find(sessionId)) {
    progress = *p;
  } else {
    progress.sessionId = sessionId;
    progress.peerIp = entry->peerIp;
    progress.sentBytes = entry->sentBytes;
    progress.totalBytes = entry->totalBytes;
    progress.direction = entry->direction;
    progress.eventType = QStringLiteral("session_") + entry->state;
    progress.receivedAt = m_deps.scheduler.now();
  }
  const QString state = entry->state;
  RecentResults list = mergeRecentResult(s.recentResults, s.devices, session, rows, progress, state, downloadDir,
                                         std::nullopt, m_deps.scheduler.now());
  // An equal result is neither published nor written to disk, which matters because this runs for
  // each file_completed event.
  if (recentResultsEqual(list, s.recentResults)) return;
  LiveState next = s;
  next.recentResults = list;
  publishNow(next);
  persist(list);
}

// The state and the stored history are separate: publishing updates what is shown, and persist
// makes the removal last beyond a restart. The other methods that edit the history follow the same
// pair of steps.
void EventStore::removeRecentResult(const QString& sessionId) {
  LiveState s = newest();
  s.recentResults = withoutSession(s.recentResults, sessionId);
  publishNow(s);
  persist(s.recentResults);
}

void EventStore::clearRecentSendResults() {
  LiveState s = newest();
  s.recentResults = withoutDirection(s.recentResults, QStringLiteral("send"));
  publishNow(s);
  persist(s.recentResults);
}

void EventStore::clearRecentReceiveResults() {
  LiveState s = newest();
  s.recentResults = withoutDirection(s.recentResults, QStringLiteral("receive"));
  publishNow(s);
  persist(s.recentResults);
}

void EventStore::removePendingTask(const QString& sessionIdIn) {
  const QString sessionId = sessionIdIn.trimmed();
  if (sessionId.isEmpty()) return;
  LiveState s = newest();
  RecentResults list = withoutSession(s.recentResults, sessionId);
  // The list shrinks just when an entry matched; an unknown id therefore causes no publication and
  // no save.
  if (list.size() >= s.recentResults.size()) return;
  s.recentResults = list;
  publishNow(s);
  persist(list);
}

// Reads the peer's address and task id from the entry before removePendingTask deletes it. The
// peer is asked to clean up only if both are present, while the local entry is removed in either
// case.
void EventStore::cancelPendingTask(const QString& sessionIdIn) {
  const QString sessionId = sessionIdIn.trimmed();
  if (sessionId.isEmpty()) return;
  if (const RecentTransferResult* r = findSession(newest().recentResults, sessionId)) {
    const QString target = r->retryTargetAddress.value_or(QString()).trimmed();
    const QString task = r->taskId.value_or(QString()).trimmed();
    // Not waited for; its result is not reported.
    if (!target.isEmpty() && !task.isEmpty()) m_deps.bridge.cleanupPeerTask(target, task);
  }
  removePendingTask(sessionId);
}

void EventStore::dismissDisconnectedDevice(const QString& deviceId) {
  LiveState s = newest();
  s.recentResults = dismissDevice(s.recentResults, deviceId);
  publishNow(s);
  persist(s.recentResults);
}

void EventStore::displacePendingTasksForDevice(const QString& deviceId) {
  LiveState s = newest();
  auto list = displaceDevice(s.recentResults, deviceId);
  // No value means that nothing was displaced, so neither a publication nor a save is needed.
  if (!list) return;
  s.recentResults = *list;
  publishNow(s);
  persist(*list);
}

}  // namespace drovel::app
