#pragma once
// What the tests of the event stream feed and count: stream lines, the
// fake daemon's script for "/events", and an HTTP client that notes the
// virtual time of every request.
#include <QByteArray>
#include <QList>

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

}  // namespace drovel::app::testing
