/*
 * Builds event-stream messages as text lines and gets them to a fake daemon. The builders end in
 * line(), streamControl() puts finished lines into the daemon's script, and StreamDaemon::feed()
 * appends later ones to the file the running daemon follows. CountingClient stands in front of
 * another HTTP client and logs calls on their way through.
 */
#include "testsupport/stream_lines.h"

#include <QFile>

#include "testsupport/live_fixtures.h"

namespace drovel::app::testing {

using fixtures::json;

// Not a coroutine itself, so the call is logged at once, even if the returned task is never
// awaited or the request fails.
QCoro::Task<HttpResponse> CountingClient::send(HttpRequest request) {
  calls.append({m_scheduler.monotonicMs(), request.url.path()});
  return m_inner.send(std::move(request));
}

QList<qint64> CountingClient::timesOf(const QString& path) const {
  QList<qint64> out;
  // The logged path has no query: a request for /events?x=1 counts under "/events".
  for (const auto& [t, p] : calls) {
    if (p == path) out << t;
  }
  return out;
}

QByteArray line(const Json& message) { return "data: " + dumpJson(message); }

QByteArray stateLine(const char* body) {
  Json j = json(body);
  // Set after parsing, so it replaces a "type" that `body` brings along.
  j["type"] = "state";
  return line(j);
}

QByteArray eventLine(const char* body) {
  Json j = Json::object();
  j["type"] = "transfer_event";
  j["event"] = json(body);
  return line(j);
}

QByteArray progressLine(const QString& sid, qint64 sent, qint64 total) {
  Json e = Json::object();
  e["type"] = "session_progress";
  e["sessionId"] = sid.toStdString();
  e["direction"] = "send";
  e["sentBytes"] = sent;
  e["totalBytes"] = total;
  Json j = Json::object();
  j["type"] = "transfer_event";
  j["event"] = e;
  return line(j);
}

Json streamControl(const QList<QByteArray>& lines, const Json& pending) {
  Json l = Json::array();
  for (const auto& x : lines) l.push_back(x.toStdString());
  Json c = Json::object();
  c["routes"]["GET /events"]["stream"]["lines"] = l;
  c["routes"]["/receive/pending"]["body"] = pending;
  return c;
}

StreamDaemon::StreamDaemon(std::optional<Json> control) {
  feedPath = feedDir.filePath("feed");
  // Creates the feed file empty before the daemon that is given its path starts.
  QFile(feedPath).open(QIODevice::WriteOnly);
  if (control) {
    fake = std::make_unique<FakeDaemonProcess>(*control,
                                               QList<std::pair<QString, QString>>{{"DROVEL_FAKE_STREAM", FakeDaemonProcess::hostPath(feedPath)}});
    started = fake->start();
  } else {
    deadPort = freeLoopbackPort();
  }
}

void StreamDaemon::feed(const QByteArray& l) const {
  // Opened anew for each line: closing at the end of the call flushes it, so the daemon can read
  // it right away.
  QFile f(feedPath);
  f.open(QIODevice::Append);
  f.write(l + "\n");
}

int StreamDaemon::eventsRequests() const {
  int n = 0;
  for (const Json& r : fake->requests()) n += r["path"] == "/events";
  return n;
}

}  // namespace drovel::app::testing
