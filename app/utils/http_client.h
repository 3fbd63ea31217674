#pragma once
// HTTP as a seam. The bridge, the daemon manager and the watchdog send
// every request through an HttpClient, so tests can script answers in
// virtual time. QtHttpClient is the real one, made for loopback:
//  - no proxy (a system proxy must never see loopback traffic) and no
//    redirects (a 3xx is handed back as an answer);
//  - no Origin header (the daemon refuses foreign origins);
//  - the daemon's secret in an Authorization header when the request
//    carries one;
//  - a deadline per request that aborts the reply (QNetworkReply's transfer
//    timeout is only an idle limit);
//  - answers larger than 64 MiB are cut off and fail.
// The one request that leaves the machine (the remote configuration) goes
// through a QtHttpClient over a network manager of its own, with that
// manager's proxy and TLS settings and the redirects it is given.
#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace drovel::app {

struct HttpRequest {
  QByteArray method = "GET";
  QUrl url;
  QByteArray body;
  // "Content-Type" of the body; no header when empty.
  QByteArray contentType;
  // The daemon's API secret, sent as "Authorization: Bearer <it>"; no
  // header when empty.
  QByteArray bearer;
  // Total time allowed for the whole exchange; 0 = no limit.
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  // True when an answer arrived (any status); false with `error` set when
  // none did (refused, time-out, broken connection, too large).
  bool answered = false;
  int status = 0;
  QByteArray body;
  QString error;
};

// The failure of a request that got no answer, for callers that raise it.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Never throws; the result says whether an answer arrived.
  virtual QCoro::Task<HttpResponse> send(HttpRequest request) = 0;
};

// "http://127.0.0.1:<port><path>", with an optional query whose values are
// percent-encoded in full ("+" as %2B, blanks as %20).
QUrl loopbackUrl(int port, const QString& path, const QList<std::pair<QString, QString>>& query = {});

class QtHttpClient : public QObject, public HttpClient {
  Q_OBJECT
 public:
  static constexpr qint64 kMaxAnswerBytes = 64LL * 1024 * 1024;

  // Loopback: a manager of its own without proxy, redirects handed back.
  explicit QtHttpClient(QObject* parent = nullptr, qint64 maxAnswerBytes = kMaxAnswerBytes);
  // Over `manager` (not owned; it must outlive the client), as it is set
  // up (proxy, TLS), following redirects by `redirects`.
  QtHttpClient(QNetworkAccessManager& manager, QNetworkRequest::RedirectPolicy redirects, qint64 maxAnswerBytes,
               QObject* parent = nullptr);
  QCoro::Task<HttpResponse> send(HttpRequest request) override;

 private:
  std::unique_ptr<QNetworkAccessManager> m_own;
  QNetworkAccessManager* m_nam;
  QNetworkRequest::RedirectPolicy m_redirects = QNetworkRequest::ManualRedirectPolicy;
  qint64 m_max;
};

}  // namespace drovel::app
