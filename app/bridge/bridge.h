#pragma once
// DrovelBridge: every daemon operation that screens use, each one request
// to the daemon's local HTTP API. HttpBridge is the implementation.
//
// Failures:
//  - BridgeException (message and details; shown as its text form
//    "BridgeException: <message>\n<details>"):
//      GET answered with another status than 200: "GET <path> failed: <status>", body as details;
//      POST answered with another status than 200: "POST <path> failed: <status>", body as details;
//      POST without a usable answer (none, time-out, not JSON): "POST <path> failed", the cause's text as details;
//  - HttpError: a GET that got no answer (the HTTP client's own text);
//  - JsonParseError: a GET answered 200 with a body that is not JSON;
//  - JsonTypeError: an answer of the wrong shape for its record.
// All derive from std::exception; what() is the text a screen shows after
// its own fixed text and ": ".
#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

#include "bridge/models.h"
#include "utils/json.h"

namespace drovel::app {

class BridgeException : public std::exception {
 public:
  BridgeException(QString message, QString details);
  const QString& message() const { return m_message; }
  const QString& details() const { return m_details; }
  QString toString() const;
  const char* what() const noexcept override { return m_what.c_str(); }

 private:
  QString m_message;
  QString m_details;
  std::string m_what;
};

class DrovelBridge {
 public:
  virtual ~DrovelBridge() = default;

  // The stored sessions, newest first; any answer that is not a list gives
  // an empty list.
  virtual QCoro::Task<QList<Session>> getSessions() = 0;
  // Targets of sends, texts and clean-ups are "host:port" texts
  // (peer_address.h: peerAddress); each is posted as normalizePeerTarget
  // makes it, so a target stored with an unbracketed IPv6 host still
  // reaches its peer.
  // Posts the send and answers at once with a "connecting" Session for it
  // (remote address = the whole target); the prepared payload is cleaned up
  // when the post fails, or in the background once the session has ended.
  virtual QCoro::Task<Session> startSendFiles(QString target, QList<SendItem> items,
                                              std::optional<QString> taskId) = 0;
  virtual QCoro::Task<void> sendText(QString target, QString text) = 0;
  virtual QCoro::Task<void> updateSessionState(QString sessionId, SessionState state) = 0;
  // True exactly when the daemon answered an object whose "ok" is true;
  // never throws.
  virtual QCoro::Task<bool> cleanupPeerTask(QString target, QString taskId) = 0;
  // True exactly when the daemon answered 200 (a request that it has
  // already dropped answers 404); never throws.
  virtual QCoro::Task<bool> acceptReceive(QString sessionId, bool trustDevice) = 0;
  virtual QCoro::Task<void> declineReceive(QString sessionId) = 0;
  virtual QCoro::Task<void> trustDevice(QString deviceId, QString deviceName, QString ip, QString platform,
                                        qint64 port) = 0;
  virtual QCoro::Task<void> untrustDevice(QString deviceId) = 0;
  virtual QCoro::Task<void> resetTrustedPeer(QString deviceId) = 0;
  virtual QCoro::Task<void> setDeviceName(QString name) = 0;
  virtual QCoro::Task<void> setIntegrityCheck(bool enabled) = 0;
  virtual QCoro::Task<void> setReceiveConfirm(bool enabled) = 0;
  // The candidate addresses for a connect code, link token or link.
  virtual QCoro::Task<QStringList> connectByCode(QString code) = 0;
  // A failure without an answer is "core daemon not reachable at <base>".
  virtual QCoro::Task<void> refreshDiscovery() = 0;
  virtual QCoro::Task<DiscoveryDiagnostics> getDiagnostics() = 0;
  virtual QCoro::Task<DaemonHealth> pingHealth(std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
  virtual QCoro::Task<void> openPath(QString path) = 0;
  virtual QCoro::Task<void> revealPath(QString path) = 0;
  virtual QCoro::Task<Json> listArchive(QString path, QString password) = 0;
  virtual QCoro::Task<Json> extractArchiveEntry(QString path, QString entryName, QString destPath, QString destRoot,
                                                QString password) = 0;
  // The new job's id; "start extract failed" / "no jobId in response" when
  // the answer names none.
  virtual QCoro::Task<QString> startExtract(QString path, QString password) = 0;
  virtual QCoro::Task<Json> getExtractStatus(QString jobId) = 0;
  // Never throws.
  virtual QCoro::Task<void> cancelExtract(QString jobId) = 0;
  // Starts a job and polls it every 300 ms until it ends: {"ok": true,
  // "outDir", "count"} or {"error": ...} (the text of the job state
  // Cancelled or PasswordRequired, the job's error or "unknown error").
  virtual QCoro::Task<Json> extractArchive(QString path, QString password = QString()) = 0;
};

}  // namespace drovel::app
