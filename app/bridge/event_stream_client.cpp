/*
 * Keeps one long-lived "/events" response open on the loopback port, cuts its body into lines and
 * turns the "data: " lines into snapshot and transferEvent signals. Reply signals lead through
 * onHead, onData and onFinished into drain, which hands queued lines to handleLine. When the body
 * ends or falls silent, a delayed reconnect follows. Every connect or resynchronisation raises
 * m_generation, and callbacks holding an older number give up. Beside the stream, a GET of
 * "/receive/pending" runs at each new connection, during a resynchronisation and periodically
 * while disconnected.
 */
#include "bridge/event_stream_client.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <coroutine>
#include <deque>

namespace drovel::app {

// The open "/events" response.
struct EventStreamClient::Stream {
  // The value of m_generation when this stream was opened; once the two differ, the stream has
  // been superseded.
  quint64 generation = 0;
  int port = 0;
  QPointer<QNetworkReply> reply;
  LineSplitter splitter;
  // Set while the response head is awaited; emptied when the head arrives, the wait expires or the
  // reply finishes.
  std::optional<Scheduler::TimerId> headTimer;
  bool headSeen = false;
  // Lines received and not handled yet: a backlog is handled a slice at a
  // time, so that the rest of the user interface gets its turns.
  std::deque<QByteArray> lines;
  // True while a queued call to drain is on its way, so that a second one is not posted.
  bool drainQueued = false;
  bool overflow = false;  // a line beyond the limit: end once the lines before it are handled
  bool ended = false;     // the body ended: finish once every line is handled
};

// A resynchronisation in flight; later callers wait for it.
struct EventStreamClient::Flight {
  bool done = false;
  std::vector<std::function<void()>> waiters;

  // Setting done first keeps later awaiters from suspending on a finished flight. The list is
  // moved out before the calls because a resumed coroutine may run arbitrary code, including code
  // that reaches this object again.
  void finish() {
    done = true;
    auto w = std::move(waiters);
    waiters.clear();
    for (auto& f : w) f();
  }

  // co_await: true when `limit` passed before the flight ended.
  struct Wait {
    std::shared_ptr<Flight> flight;
    Scheduler* scheduler;
    std::chrono::milliseconds limit;
    QObject* context;
    bool timedOut = false;

    bool await_ready() const noexcept { return flight->done; }
    // Two callbacks compete to resume the coroutine: the end of the flight and the timer. The
    // shared fired flag lets the first one win, as resuming twice would be undefined behaviour.
    // The waiter can outlive this Wait, which sits in the coroutine frame, so it captures copies
    // instead of this. The timer id is shared because it is known only after the waiter has been
    // stored.
    void await_suspend(std::coroutine_handle<> h) {
      auto fired = std::make_shared<bool>(false);
      auto timer = std::make_shared<Scheduler::TimerId>(0);
      Scheduler* s = scheduler;
      flight->waiters.push_back([h, fired, timer, s] {
        if (*fired) return;
        *fired = true;
        s->cancel(*timer);
        h.resume();
      });
      *timer = scheduler->singleShot(limit, context, [this, h, fired] {
        if (*fired) return;
        *fired = true;
        // Must be written before resume(), which reads it through await_resume and may then
        // destroy this object.
        timedOut = true;
        h.resume();
      });
    }
    bool await_resume() const noexcept { return timedOut; }
  };
};

EventStreamClient::EventStreamClient(Deps deps, QObject* parent)
    : QObject(parent), m_deps(std::move(deps)), m_nam(new QNetworkAccessManager(this)) {
  // The stream is loopback only: no proxy, no redirects, no cookies.
  m_nam->setProxy(QNetworkProxy::NoProxy);
  m_nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  m_nam->setCookieJar(nullptr);
}

EventStreamClient::~EventStreamClient() { dispose(); }

// Works once: a second call, or a call after dispose(), does nothing.
void EventStreamClient::start() {
  if (m_started || m_disposed) return;
  m_started = true;
  connectStream();
  startPendingPoll();
}

// Final and repeatable. The flag is set first, so coroutines that resume later see it and return.
void EventStreamClient::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  dropStream();
  for (auto* t : {&m_reconnectTimer, &m_pollTimer, &m_heartbeatTimer}) {
    if (*t) m_deps.scheduler.cancel(**t);
    t->reset();
  }
}

// ------------------------------------------------------------ the connection

void EventStreamClient::connectStream() {
  ++m_generation;
  openStream(m_generation);
}

void EventStreamClient::openStream(quint64 generation) {
  if (m_disposed) return;
  dropStream();
  // Read afresh for each attempt, so a reconnect follows a changed port.
  const int port = m_deps.port();
  QNetworkRequest req(loopbackUrl(port, QStringLiteral("/events")));
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  // Zero turns off Qt's transfer timeout, which would otherwise cut a quiet stream. The head timer
  // and the heartbeat watch for a dead peer instead.
  req.setTransferTimeout(0);
  if (m_deps.token) {
    if (const QByteArray token = m_deps.token(); !token.isEmpty()) req.setRawHeader("Authorization", "Bearer " + token);
  }
  QNetworkReply* reply = m_nam->get(req);
  m_stream = std::make_unique<Stream>();
  m_stream->splitter = LineSplitter(m_deps.maxLineBytes);
  m_stream->generation = generation;
  m_stream->port = port;
  m_stream->reply = reply;
  m_stream->headTimer = m_deps.scheduler.singleShot(kHeadTimeout, reply, [this, reply] {
    if (!m_stream || m_stream->reply != reply || m_stream->headSeen) return;
    m_stream->headTimer.reset();
    reply->abort();  // finished follows: the attempt failed
  });
  // In these handlers a reply that is no longer the current one yields null, which onHead and
  // onData ignore.
  connect(reply, &QNetworkReply::metaDataChanged, this,
          [this, reply] { onHead(m_stream && m_stream->reply == reply ? m_stream.get() : nullptr); });
  connect(reply, &QNetworkReply::readyRead, this,
          [this, reply] { onData(m_stream && m_stream->reply == reply ? m_stream.get() : nullptr); });
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    if (m_stream && m_stream->reply == reply) {
      onFinished(m_stream.get());
    } else {
      reply->deleteLater();
    }
  });
}

// Discards the stream without treating it as a failure. Signals are disconnected before abort(),
// because abort() emits finished and would otherwise lead to onFinished and a reconnect. The
// connected state and the heartbeat are left to the caller.
void EventStreamClient::dropStream() {
  if (!m_stream) return;
  std::unique_ptr<Stream> s = std::move(m_stream);
  if (s->headTimer) m_deps.scheduler.cancel(*s->headTimer);
  if (QNetworkReply* reply = s->reply.data()) {
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
  }
}

void EventStreamClient::onHead(Stream* stream) {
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
  // The periodic poll skips its turns while connected, so this fetches what is pending at the
  // moment of connecting.
  pollPendingNow();
}

void EventStreamClient::onData(Stream* stream) {
  if (!stream || !stream->reply) return;
  if (m_disposed || stream->generation != m_generation) return;
  QList<QByteArray> lines;
  if (!stream->splitter.feed(stream->reply->readAll(), lines)) stream->overflow = true;
  for (QByteArray& l : lines) stream->lines.push_back(std::move(l));
  drain(stream);
}

// Handles lines in order until the queue is empty, the time slice is used up or the stream is
// replaced. The slice is checked between lines, so one slow line can overrun it. The queued
// continuation finds the stream by generation, since the raw pointer may be dangling by then.
void EventStreamClient::drain(Stream* stream) {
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
              if (!m_stream || m_stream->generation != generation) return;
              m_stream->drainQueued = false;
              drain(m_stream.get());
            },
            Qt::QueuedConnection);
      }
      return;
    }
    const QByteArray line = std::move(stream->lines.front());
    // Removed before handling, because a signal emitted by handleLine may destroy the stream and
    // its queue.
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
    stream->overflow = false;
    stream->reply->abort();  // finished follows
    return;
  }
  if (stream->ended) finishStream(stream);
}

// If a drain is already queued, it will see the ended flag after the last line and finish the
// stream itself.
void EventStreamClient::onFinished(Stream* stream) {
  stream->ended = true;
  if (stream->headTimer) {
    m_deps.scheduler.cancel(*stream->headTimer);
    stream->headTimer.reset();
  }
  // Lines still waiting come first, as they arrived before the end.
  if (!stream->drainQueued) drain(stream);
}

// Takes ownership, so the stream is freed on return and callers must not touch it afterwards.
void EventStreamClient::finishStream(Stream* stream) {
  const quint64 generation = stream->generation;
  std::unique_ptr<Stream> s = std::move(m_stream);
  if (s->reply) s->reply->deleteLater();
  if (m_disposed || generation != m_generation) return;
  setConnected(false);
  stopHeartbeat();
  scheduleReconnect();
}

void EventStreamClient::setConnected(bool connected) {
  if (m_connected == connected) return;
  m_connected = connected;
  emit connectedChanged();
}

void EventStreamClient::startHeartbeat(quint64 generation) {
  stopHeartbeat();
  // Silence is counted from the response head, not from the last line of an earlier stream.
  m_lastActivityMs = m_deps.scheduler.monotonicMs();
  m_heartbeatTimer = m_deps.scheduler.repeating(kHeartbeat, this, [this, generation] {
    if (m_disposed || generation != m_generation) {
      stopHeartbeat();
      return;
    }
    // Integer division drops the fraction: with a limit of n seconds, the stream is given up once
    // n + 1 full seconds have passed, at the next heartbeat tick.
    if ((m_deps.scheduler.monotonicMs() - m_lastActivityMs) / 1000 > kSilenceLimitSecs) {
      stopHeartbeat();
      setConnected(false);
      dropStream();
      // Needed here because dropStream suppresses the finished signal that would otherwise lead to
      // a reconnect.
      scheduleReconnect();
    }
  });
}

void EventStreamClient::stopHeartbeat() {
  if (m_heartbeatTimer) m_deps.scheduler.cancel(*m_heartbeatTimer);
  m_heartbeatTimer.reset();
}

void EventStreamClient::scheduleReconnect() {
  if (m_disposed) return;
  if (m_reconnectTimer) m_deps.scheduler.cancel(*m_reconnectTimer);
  ++m_reconnectAttempts;
  // Attempts 1, 2, 3 and 4 wait 2, 4, 6 and 8 seconds; from the fifth on, 10 and more are clamped
  // to 8. onHead sets the count back to zero, so the next wait is 2 again.
  const int secs = std::clamp(2 * m_reconnectAttempts, 2, 8);
  m_reconnectTimer = m_deps.scheduler.singleShot(std::chrono::seconds(secs), this, [this] {
    m_reconnectTimer.reset();
    connectStream();
  });
}

void EventStreamClient::startPendingPoll() {
  if (m_pollTimer) m_deps.scheduler.cancel(*m_pollTimer);
  m_pollTimer = m_deps.scheduler.repeating(kPendingPoll, this, [this] {
    if (!m_connected) pollPendingNow();
  });
}

// Failures are silent: no answer, a status other than 200 or a body that is not an array emits
// nothing, and one bad entry discards the whole list. An empty array does emit an empty list. The
// object may be deleted during the await, so self is checked before any member is used.
QCoro::Task<void> EventStreamClient::pollPendingNow() {
  QPointer<EventStreamClient> self(this);
  if (m_disposed) co_return;
  HttpRequest req;
  req.method = "GET";
  req.url = loopbackUrl(m_deps.port(), QStringLiteral("/receive/pending"));
  if (m_deps.token) req.bearer = m_deps.token();
  req.timeout = kPendingTimeout;
  const HttpResponse res = co_await m_deps.http.send(std::move(req));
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
  emit pendingReceives(list);
}

// Runs one resynchronisation for callers that overlap. A later caller waits for the running flight
// and returns when it ends; if the wait limit passes first, it starts a flight of its own.
QCoro::Task<void> EventStreamClient::recoverAfterBridgeReady() {
  QPointer<EventStreamClient> self(this);
  if (std::shared_ptr<Flight> running = m_recover) {
    Flight::Wait wait{running, &m_deps.scheduler, kRecoverWaitLimit, this};
    const bool timedOut = co_await wait;
    if (!self || !timedOut) co_return;
    if (m_recover == running) m_recover.reset();  // forget the stuck one
  }
  auto flight = std::make_shared<Flight>();
  m_recover = flight;
  co_await recoverImpl();
  // A stuck flight that ends late must not clear the newer one that replaced it. Clearing before
  // finish() lets a resumed waiter that asks again start afresh.
  if (self && m_recover == flight) m_recover.reset();
  flight->finish();
}

// Compares the port the open stream was made with to the current one, and resynchronises only if
// they differ.
void EventStreamClient::followPort() {
  if (!m_started || m_disposed || !m_stream || m_stream->port == m_deps.port()) return;
  // (Between attempts the next one reads the port anyway.)
  auto resync = recoverAfterBridgeReady();
}

// The connected state is not touched, so a quick resynchronisation from a connected state emits no
// connectedChanged. A failed poll does not prevent the reopening, as pollPendingNow swallows its
// errors.
QCoro::Task<void> EventStreamClient::recoverImpl() {
  QPointer<EventStreamClient> self(this);
  if (m_disposed) co_return;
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

// ------------------------------------------------------------ lines

void EventStreamClient::handleLine(const QByteArray& line) {
  // Any line counts as activity, even one ignored below, so lines without data also hold off the
  // silence limit.
  m_lastActivityMs = m_deps.scheduler.monotonicMs();
  if (!line.startsWith("data: ")) return;
  if (!isValidUtf8(line)) return;
  // Skips the 6 bytes of "data: " without copying: an 8-byte line "data: {}" gives a 2-byte body.
  // The view is valid only as long as line is.
  const QByteArrayView body(line.constData() + 6, line.size() - 6);
  // Large bodies go to the snapshot reader first; only the outcome Other continues to the general
  // parser below.
  if (body.size() >= kLargeMessageBytes) {
    StateSnapshot parsed;
    switch (m_snapshots.read(body, m_deps.scheduler.now(), &parsed)) {
      case SnapshotReader::Outcome::Read:
        emit snapshot(parsed);
        return;
      case SnapshotReader::Outcome::Dropped:
        return;
      case SnapshotReader::Outcome::Other:
        break;
    }
  }
  Json j;
  try {
    j = parseJson(QByteArray::fromRawData(body.data(), body.size()));
  } catch (const JsonParseError&) {
    return;
  }
  if (!j.is_object()) return;
  QString type;
  // A missing type leaves the string empty, which matches no branch, so the message is ignored
  // like one of an unknown type.
  if (auto it = j.find("type"); it != j.end()) {
    if (!it->is_string()) return;
    type = fromStd(it->get<std::string>());
  }
  if (type == QLatin1String("state")) {
    StateSnapshot parsed;
    try {
      // A snapshot that cannot be converted costs only this line; the stream stays open.
      parsed = StateSnapshot::fromJson(j, m_deps.scheduler.now());
    } catch (const std::exception&) {
      return;
    }
    emit snapshot(parsed);
  } else if (type == QLatin1String("transfer_event")) {
    auto it = j.find("event");
    if (it == j.end() || it->is_null() || !it->is_object()) return;
    TransferProgress event;
    try {
      event = TransferProgress::fromJson(*it, m_deps.scheduler.now());
    } catch (const std::exception&) {
      return;
    }
    emit transferEvent(event);
  }
}

}  // namespace drovel::app
