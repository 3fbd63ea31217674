/*
 * Sends a request through a QNetworkAccessManager and turns its outcome into an HttpResponse. send
 * starts the reply, gathers the body in a readyRead handler while a deadline timer runs, and waits
 * for the reply to finish. Handler, timer and coroutine share one State: the first two set a flag
 * and abort the reply, which wakes the coroutine, and the flags then decide which error is
 * reported. The constructors differ in whether the manager is created and set up here or borrowed
 * as it is.
 */
#include "utils/http_client.h"

#include <algorithm>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>
#include <qcoro/qcoronetworkreply.h>

namespace drovel::app {

QUrl loopbackUrl(int port, const QString& path, const QList<std::pair<QString, QString>>& query) {
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(QStringLiteral("127.0.0.1"));
  url.setPort(port);
  // The path is taken as decoded text: a "?" in it becomes %3F, so parameters have to come through
  // `query`.
  url.setPath(path);
  if (!query.isEmpty()) {
    QByteArray q;
    for (const auto& [k, v] : query) {
      if (!q.isEmpty()) q += '&';
      // Encoded by hand because QUrlQuery leaves "+" as it is, and many servers read that as a
      // blank. The pair code, "a+b" becomes code=a%2Bb.
      q += QUrl::toPercentEncoding(k) + '=' + QUrl::toPercentEncoding(v);
    }
    url.setQuery(QString::fromLatin1(q), QUrl::StrictMode);
  }
  return url;
}

namespace {

// QNetworkReply reports an HTTP error status (400, 404, 500, ...) as an
// error too; these are the errors that mean the exchange itself failed.
bool isTransportError(QNetworkReply::NetworkError e) {
  // A 404, for example, arrives as ContentNotFoundError and falls to the default, so it counts as
  // an answer.
  switch (e) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownProxyError:
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolFailure:
      return true;
    default:
      return false;
  }
}

}  // namespace

// m_nam is initialised from m_own, so m_own must stay declared before it in the class.
QtHttpClient::QtHttpClient(QObject* parent, qint64 maxAnswerBytes)
    : QObject(parent), m_own(std::make_unique<QNetworkAccessManager>()), m_nam(m_own.get()), m_max(maxAnswerBytes) {
  m_nam->setProxy(QNetworkProxy::NoProxy);
  m_nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  m_nam->setCookieJar(nullptr);
}

QtHttpClient::QtHttpClient(QNetworkAccessManager& manager, QNetworkRequest::RedirectPolicy redirects,
                           qint64 maxAnswerBytes, QObject* parent)
    : QObject(parent), m_nam(&manager), m_redirects(redirects), m_max(maxAnswerBytes) {}

QCoro::Task<HttpResponse> QtHttpClient::send(HttpRequest request) {
  QNetworkRequest req(request.url);
  // Set on each request, since this attribute takes precedence over the manager's own policy.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, m_redirects);
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  if (!request.contentType.isEmpty()) req.setHeader(QNetworkRequest::ContentTypeHeader, request.contentType);
  if (!request.bearer.isEmpty()) req.setRawHeader("Authorization", "Bearer " + request.bearer);

  QNetworkReply* reply = nullptr;
  // The comparison is case-sensitive, and a body given with GET is not sent.
  if (request.method == "GET") {
    reply = m_nam->get(req);
  } else if (request.method == "POST") {
    reply = m_nam->post(req, request.body);
  } else {
    reply = m_nam->sendCustomRequest(req, request.method, request.body);
  }

  // The reply is read as it arrives so that an oversized answer is cut off
  // after the limit instead of being buffered whole.
  struct State {
    QByteArray body;
    bool timedOut = false;
    bool tooLarge = false;
  };
  // Shared because the handlers stay connected until the reply is deleted, which is after this
  // coroutine has returned.
  auto state = std::make_shared<State>();
  const qint64 max = m_max;
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state, max] {
    if (state->tooLarge) return;
    // What has arrived, never more than one byte past the limit: reading
    // with the whole limit as the size would allocate that much each time.
    state->body += reply->read(std::min(reply->bytesAvailable(), max + 1 - state->body.size()));
    // With a limit of 100 and 95 bytes held, at most 6 more are read, and 101 proves the excess.
    // The flag must be set before abort(), which emits finished at once and can resume the
    // coroutine inside this call.
    if (state->body.size() > max) {
      state->tooLarge = true;
      state->body.clear();
      reply->abort();
    }
  });
  QTimer deadline;
  if (request.timeout.count() > 0) {
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply, [reply, state] {
      state->timedOut = true;
      reply->abort();
    });
    deadline.start(static_cast<int>(request.timeout.count()));
  }

  co_await qCoro(reply).waitForFinished();
  deadline.stop();

  HttpResponse res;
  // Takes what was still buffered when the reply finished. These bytes can cross the limit
  // themselves, hence the second size check.
  if (!state->tooLarge && !state->timedOut)
    state->body += reply->read(std::min(reply->bytesAvailable(), max + 1 - state->body.size()));
  if (state->body.size() > max) state->tooLarge = true;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // The order matters: both aborts leave the reply with OperationCanceledError, so the flags are
  // looked at first to give the real reason. A status alone is not enough for an answer either,
  // because a connection can break after the headers.
  if (state->timedOut) {
    res.error = QStringLiteral("request timed out after %1 ms").arg(request.timeout.count());
  } else if (state->tooLarge) {
    res.error = QStringLiteral("answer larger than %1 bytes").arg(max);
  } else if (status.isValid() && status.toInt() > 0 && !isTransportError(reply->error())) {
    // An HTTP error status is an answer, not a failure of the client.
    res.answered = true;
    res.status = status.toInt();
    res.body = std::move(state->body);
  } else {
    res.error = reply->errorString();
  }
  // Not deleted directly, as this code may be running inside the reply's own finished signal.
  reply->deleteLater();
  co_return res;
}

}  // namespace drovel::app
