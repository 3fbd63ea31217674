#pragma once
// RemoteConfigStore: the makers' remote configuration document, fetched
// once per process and kept in the preference store under
// "remote_config_cache" (its body exactly as received).
//
// It publishes the built-in record first; start() (the first reader calls
// it) applies a usable cache right after the current step and then fetches
// the document once:
//  - the cache is used only when it is a JSON object with "sections"; one
//    without "sections", or one that is not JSON or cannot be read as a
//    document, is removed;
//  - the fetch is an HTTPS GET of `address` over the store's own network
//    manager (made by makeNetworkManager(): the system's proxy, TLS
//    verified, redirects only to https). The whole answer must arrive
//    within 5 s and hold at most 1 MiB; then status 200 with a document
//    that reads publishes it and caches the body. Anything else (another
//    status, a time-out, a network or TLS failure, too large, not a
//    document, an address that is not https) changes nothing and reports
//    nothing.
// A fetched document is cached even without "sections"; the next start
// then drops that cache.
#include <QNetworkAccessManager>
#include <QObject>
#include <QUrl>
#include <chrono>
#include <memory>
#include <qcoro/qcorotask.h>

#include "providers/preference_store.h"
#include "providers/remote_config/remote_config.h"
#include "utils/async_gate.h"
#include "utils/http_client.h"
#include "utils/scheduler.h"

namespace drovel::app {

// The document's address: `runtimeOverride` (the environment variable
// DROVEL_REMOTE_CONFIG_URL) when it is set and an https address, else
// `builtIn` (a refused override is logged).
QUrl remoteConfigAddress(const QString& builtIn, const QString& runtimeOverride);

class RemoteConfigStore : public QObject {
  Q_OBJECT

 public:
  static constexpr qint64 kMaxDocumentBytes = 1 << 20;
  static constexpr std::chrono::seconds kTimeout{5};
  static inline const QString kCacheKey = QStringLiteral("remote_config_cache");

  struct Deps {
    PreferenceStore& preferences;
    // Carries the fetch; must outlive the store. See makeNetworkManager().
    QNetworkAccessManager& network;
    Scheduler& scheduler;
    QUrl address;
    std::chrono::milliseconds timeout = kTimeout;
  };

  explicit RemoteConfigStore(Deps deps, QObject* parent = nullptr);
  ~RemoteConfigStore() override;

  // A manager for the one request that leaves the machine: it follows the
  // system's proxy settings (the loopback clients never do).
  static std::unique_ptr<QNetworkAccessManager> makeNetworkManager();

  const RemoteConfig& value() const { return m_value; }
  QUrl address() const { return m_deps.address; }

  // The first call schedules the cache and the fetch after the current
  // step; later calls do nothing.
  void start();
  // Starts (when not yet started) and completes once the fetch has ended.
  QCoro::Task<void> loaded();

 signals:
  void changed();

 private:
  QCoro::Task<void> loadThenFetch();
  void applyCache();
  QCoro::Task<void> fetch();
  void publish(RemoteConfig next);

  Deps m_deps;
  QtHttpClient m_http;
  RemoteConfig m_value;
  bool m_started = false;
  std::shared_ptr<AsyncGate> m_done = std::make_shared<AsyncGate>();
};

}  // namespace drovel::app
