#pragma once
// HttpBridge: DrovelBridge over the daemon's local API on 127.0.0.1. The
// port and the API's secret are asked for anew at every request (the
// daemon manager's current ones), so requests follow the daemon when it
// moves or starts again. Time limits: 10 s,
// "/resolve-code" 6 s, "/fs/archive/extract-entry" 300 s, "/refresh" 60 s
// (it may wait for the slowest peer probe, but never for ever).
//
// One per process (AppStores, app.h), bound to the daemon manager's port,
// with a QtHttpClient of its own (loopback only, no proxy) and the app's
// scheduler.
#include <QObject>
#include <functional>

#include "bridge/bridge.h"
#include "bridge/send_payload.h"
#include "utils/http_client.h"
#include "utils/scheduler.h"

namespace drovel::app {

class HttpBridge : public QObject, public DrovelBridge {
  Q_OBJECT
 public:
  using Preparer = std::function<QCoro::Task<PreparedSendPayload>(QList<SendItem>)>;

  // `client`, `scheduler` and whatever `port` reads must outlive the bridge.
  HttpBridge(HttpClient& client, std::function<int()> port, Scheduler& scheduler, QObject* parent = nullptr,
             Preparer preparer = &MotionAssetBundleBuilder::prepare);

  QString baseAddress() const;
  // Where the daemon's API secret comes from, read anew for every request
  // (the daemon manager's apiToken); without it no secret is sent.
  void setApiToken(std::function<QByteArray()> token) { m_token = std::move(token); }

  QCoro::Task<QList<Session>> getSessions() override;
  QCoro::Task<Session> startSendFiles(QString target, QList<SendItem> items, std::optional<QString> taskId) override;
  QCoro::Task<void> sendText(QString target, QString text) override;
  QCoro::Task<void> updateSessionState(QString sessionId, SessionState state) override;
  QCoro::Task<bool> cleanupPeerTask(QString target, QString taskId) override;
  QCoro::Task<bool> acceptReceive(QString sessionId, bool trustDevice) override;
  QCoro::Task<void> declineReceive(QString sessionId) override;
  QCoro::Task<void> trustDevice(QString deviceId, QString deviceName, QString ip, QString platform,
                                qint64 port) override;
  QCoro::Task<void> untrustDevice(QString deviceId) override;
  QCoro::Task<void> resetTrustedPeer(QString deviceId) override;
  QCoro::Task<void> setDeviceName(QString name) override;
  QCoro::Task<void> setIntegrityCheck(bool enabled) override;
  QCoro::Task<void> setReceiveConfirm(bool enabled) override;
  QCoro::Task<QStringList> connectByCode(QString code) override;
  QCoro::Task<void> refreshDiscovery() override;
  QCoro::Task<DiscoveryDiagnostics> getDiagnostics() override;
  QCoro::Task<DaemonHealth> pingHealth(std::chrono::milliseconds timeout = std::chrono::seconds(10)) override;
  QCoro::Task<void> openPath(QString path) override;
  QCoro::Task<void> revealPath(QString path) override;
  QCoro::Task<Json> listArchive(QString path, QString password) override;
  QCoro::Task<Json> extractArchiveEntry(QString path, QString entryName, QString destPath, QString destRoot,
                                        QString password) override;
  QCoro::Task<QString> startExtract(QString path, QString password) override;
  QCoro::Task<Json> getExtractStatus(QString jobId) override;
  QCoro::Task<void> cancelExtract(QString jobId) override;
  QCoro::Task<Json> extractArchive(QString path, QString password = QString()) override;

  static constexpr std::chrono::seconds kDefaultTimeout{10};
  static constexpr std::chrono::seconds kResolveTimeout{6};
  static constexpr std::chrono::seconds kExtractEntryTimeout{300};
  static constexpr std::chrono::seconds kRefreshTimeout{60};
  static constexpr std::chrono::seconds kSendWatchInterval{2};
  static constexpr std::chrono::seconds kSendWatchLimit{1800};
  static constexpr std::chrono::milliseconds kExtractPollInterval{300};
  // Answers larger than this are parsed off the user-interface thread.
  static constexpr qsizetype kParseOnWorkerBytes = 1 << 20;

 private:
  // A request to the daemon at the manager's port, with its secret.
  HttpRequest daemonRequest(QByteArray method, const QString& path,
                            const QList<std::pair<QString, QString>>& query = {}) const;
  QCoro::Task<Json> get(QString path, std::chrono::milliseconds timeout = kDefaultTimeout,
                        QList<std::pair<QString, QString>> query = {});
  QCoro::Task<Json> postJson(QString path, Json body, std::chrono::milliseconds timeout = kDefaultTimeout);
  QCoro::Task<void> watchSend(QString sessionId, std::function<QCoro::Task<void>()> cleanup);

  HttpClient& m_client;
  std::function<int()> m_port;
  std::function<QByteArray()> m_token;
  Scheduler& m_scheduler;
  Preparer m_prepare;
};

}  // namespace drovel::app
