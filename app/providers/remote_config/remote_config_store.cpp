/*
 * Fills a RemoteConfig from the cached copy and then from one HTTPS request, and signals when the
 * held value changes. start() queues loadThenFetch(), which applies the cache, awaits fetch() and
 * then opens the gate that loaded() waits on. Both sources hand their record to publish(), which
 * alone replaces m_value. A failed fetch leaves the earlier value in place.
 */
#include "providers/remote_config/remote_config_store.h"

#include <QLoggingCategory>
#include <QNetworkProxyFactory>
#include <QPointer>

#include "bridge/models.h"

namespace drovel::app {

namespace {

Q_LOGGING_CATEGORY(lcRemote, "drovel.remoteconfig")

bool isHttps(const QUrl& url) {
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

// Asks the system, per request, which proxy to use.
class SystemProxyFactory : public QNetworkProxyFactory {
 public:
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
    return QNetworkProxyFactory::systemProxyForQuery(query);
  }
};

}  // namespace

QUrl remoteConfigAddress(const QString& builtIn, const QString& runtimeOverride) {
  if (!runtimeOverride.isEmpty()) {
    const QUrl url(runtimeOverride, QUrl::StrictMode);
    if (isHttps(url)) return url;
    qCWarning(lcRemote) << "DROVEL_REMOTE_CONFIG_URL is not an https address; the built-in address stays";
  }
  return QUrl(builtIn, QUrl::StrictMode);
}

std::unique_ptr<QNetworkAccessManager> RemoteConfigStore::makeNetworkManager() {
  auto nam = std::make_unique<QNetworkAccessManager>();
  nam->setProxyFactory(new SystemProxyFactory);  // the manager owns it
  nam->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  // Without a jar the manager neither stores nor sends cookies.
  nam->setCookieJar(nullptr);
  return nam;
}

// `deps` has been moved from by the time m_http is made, so m_http reads m_deps. This needs m_deps
// to stay declared before m_http.
RemoteConfigStore::RemoteConfigStore(Deps deps, QObject* parent)
    : QObject(parent),
      m_deps(std::move(deps)),
      m_http(m_deps.network, QNetworkRequest::NoLessSafeRedirectPolicy, kMaxDocumentBytes) {}

RemoteConfigStore::~RemoteConfigStore() = default;

void RemoteConfigStore::start() {
  if (m_started) return;
  m_started = true;
  // The zero delay lets a reader that calls start() connect to changed() before the cache is
  // published. The task handle is dropped at once and the coroutine runs on without it.
  m_deps.scheduler.singleShot(std::chrono::milliseconds(0), this, [this] { auto running = loadThenFetch(); });
}

QCoro::Task<void> RemoteConfigStore::loaded() {
  start();
  // Holding a share of the gate lets a waiter finish even if the store is destroyed during the
  // fetch.
  auto done = m_done;
  co_await done->wait();
}

QCoro::Task<void> RemoteConfigStore::loadThenFetch() {
  auto done = m_done;  // outlives the store
  applyCache();
  co_await fetch();
  done->open();
}

void RemoteConfigStore::applyCache() {
  const std::optional<QString> cached = m_deps.preferences.text(kCacheKey);
  if (!cached) return;
  try {
    const Json j = parseJson(cached->toUtf8());
    // Only the key's presence is tested here. A null then reads as no sections, while a wrong type
    // makes fromJson() throw, which leads to the removal below.
    if (j.is_object() && j.contains("sections")) {
      publish(RemoteConfig::fromJson(j));
      return;
    }
  } catch (const std::exception& e) {
    qCInfo(lcRemote) << "cached remote configuration dropped:" << e.what();
  }
  m_deps.preferences.remove(kCacheKey);
  m_deps.preferences.sync();
}

QCoro::Task<void> RemoteConfigStore::fetch() {
  if (!isHttps(m_deps.address)) {
    qCWarning(lcRemote) << "remote configuration not fetched: the address is not https";
    co_return;
  }
  QPointer<RemoteConfigStore> self(this);
  HttpRequest req;
  req.url = m_deps.address;
  req.timeout = m_deps.timeout;
  const HttpResponse res = co_await m_http.send(std::move(req));
  // The store may have been destroyed during the wait, so no member may be touched before this
  // check.
  if (!self) co_return;
  if (!res.answered) {
    qCInfo(lcRemote) << "remote configuration not fetched:" << res.error;
    co_return;
  }
  if (res.status != 200 || res.body.size() > kMaxDocumentBytes) {
    qCInfo(lcRemote) << "remote configuration not fetched: status" << res.status;
    co_return;
  }
  // Read into a local record, so a document that throws leaves both m_value and the cache as they
  // were.
  RemoteConfig next;
  try {
    const Json j = parseJson(res.body);
    if (!j.is_object()) co_return;
    next = RemoteConfig::fromJson(j);
  } catch (const std::exception& e) {
    qCInfo(lcRemote) << "remote configuration unusable:" << e.what();
    co_return;
  }
  publish(std::move(next));
  m_deps.preferences.setText(kCacheKey, QString::fromUtf8(res.body));
  m_deps.preferences.sync();
}

void RemoteConfigStore::publish(RemoteConfig next) {
  // A fetched document equal to the cached one raises no second changed().
  if (next == m_value) return;
  m_value = std::move(next);
  emit changed();
}

}  // namespace drovel::app
