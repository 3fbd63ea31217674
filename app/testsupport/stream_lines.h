#pragma once
// What the tests of the event stream feed and count: stream lines, the
// fake daemon that serves them, and an HTTP client that notes the virtual
// time of every request.
#include <QByteArray>
#include <QList>
#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "testsupport/fake_daemon_process.h"
#include "utils/http_client.h"
#include "utils/json.h"
#include "utils/scheduler.h"

namespace drovel::app::testing {

// Records every request with its virtual time before handing it on.
class CountingClient : public HttpClient {
 public:
  CountingClient(HttpClient& inner, Scheduler& scheduler) : m_inner(inner), m_scheduler(scheduler) {}
  QCoro::Task<HttpResponse> send(HttpRequest request) override;
  QList<qint64> timesOf(const QString& path) const;
  QList<std::pair<qint64, QString>> calls;

 private:
  HttpClient& m_inner;
  Scheduler& m_scheduler;
};

// One "data: " line with `message`.
QByteArray line(const Json& message);
// A "state" message with the members of the JSON object text `body`.
QByteArray stateLine(const char* body);
// A "transfer_event" message around the JSON object text `event`.
QByteArray eventLine(const char* event);
QByteArray progressLine(const QString& sid, qint64 sent, qint64 total = 1000);
// The fake daemon's script: "/events" answers `lines` and then follows the
// feed file; "/receive/pending" answers `pending`.
Json streamControl(const QList<QByteArray>& lines = {stateLine(R"({"self":{"DeviceID":"first"}})")},
                   const Json& pending = Json::array());

// tests/app/fake_daemon.py running `control`, its "/events" stream
// following a feed file; without `control`, a loopback port where nothing
// answers.
struct StreamDaemon {
  explicit StreamDaemon(std::optional<Json> control);

  int port() const { return fake ? fake->port() : deadPort; }
  // Appends a line to the stream that the fake daemon follows.
  void feed(const QByteArray& l) const;
  // The "/events" requests the fake daemon saw.
  int eventsRequests() const;

  QTemporaryDir feedDir;
  QString feedPath;
  std::unique_ptr<FakeDaemonProcess> fake;
  bool started = true;
  int deadPort = 0;
};

}  // namespace drovel::app::testing
