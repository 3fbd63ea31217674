#pragma once
// The transfer history: one RecentTransferResult per ended session, newest
// first, kept in the live state (LiveState::recentResults) and in the
// history file under "recent_transfer_results_v2" (one JSON object text
// per entry).
//
// Everything here is pure: the builds, the stored form and the list
// operations take what they need (including "now") and return new values.
// Paths follow the rules of history_paths.h.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "bridge/models.h"
#include "providers/history_paths.h"
#include "utils/json.h"

namespace drovel::app {

// What a send started by this user interface needs to be retried or
// continued; kept per session by the live state from the send's start.
struct SendRetryContext {
  QString targetAddress;  // "ip:port" as the send used it
  QStringList paths;
  QString deviceId;  // "" when the peer has none
  QString deviceName;
  QStringList assetIds;
  QList<Json> sendItems;  // SendItem::toRetryJson form
  QString taskId;
  bool operator==(const SendRetryContext&) const = default;
};

struct RecentTransferResult {
  QString sessionId;
  QString deviceKey;
  QString deviceName;
  Direction direction = Direction::Receive;
  std::optional<QString> peerIp;
  std::optional<QString> intent;
  SessionState state;  // a terminal state
  qint64 sentBytes = 0;
  qint64 totalBytes = 0;
  qint64 itemCount = 0;
  QStringList topLevelNames;
  QStringList rootPaths;
  std::optional<QString> errorMessage;
  std::optional<QString> openPath;
  std::optional<QString> revealPath;
  bool mediaImportedToPhotos = false;
  bool hasImportableMedia = false;
  QDateTime createdAt;
  QStringList retryPaths;
  std::optional<QString> retryDeviceId;
  std::optional<QString> retryTargetAddress;
  QStringList retryCompletedPaths;
  QStringList retryAssetIds;
  QList<Json> retrySendItems;
  std::optional<QString> taskId;
  bool displaced = false;

  // A send that failed or was cancelled and still has paths to send.
  bool canRetry() const;
  // retryPaths without those in retryCompletedPaths, in order.
  QStringList retryPendingPaths() const;
  bool belongsInUnfinishedSection() const { return canRetry() && displaced; }

  bool operator==(const RecentTransferResult&) const = default;
};

using RecentResults = QList<RecentTransferResult>;

// ------------------------------------------------------------ building

// Removes a port from "host:port" and "[v6]:port"; any other text (a bare
// IPv6 address included) is returned as it is.
QString stripPort(const QString& address);

// Builds the entry of a session that ended in `finalState` and returns the
// new list (unchanged for a state that is not terminal): the entry goes
// first, replacing any earlier one of the same session; a completed send
// with a task id also clears the retryable entries of that task.
RecentResults mergeRecentResult(const RecentResults& list, const QList<Device>& devices,
                                const std::optional<Session>& session, const QList<TransferProgress>& fileRows,
                                const TransferProgress& event, const SessionState& finalState,
                                const QString& downloadDir, const std::optional<SendRetryContext>& context,
                                const QDateTime& now);

// The retry fields that the build takes from a context, applied to an
// entry that was built before its context was known (a send that ended
// before the user interface registered it). Returns none when no entry of
// the session exists.
std::optional<RecentResults> applyLateSendContext(const RecentResults& list, const QString& sessionId,
                                                  const SendRetryContext& context);

// ------------------------------------------------------------ stored form

Json recentResultToJson(const RecentTransferResult& r);
// Any object is accepted: a key of another type than its stored form
// reads as missing. Entries read here are always displaced.
RecentTransferResult recentResultFromJson(const Json& j, const QDateTime& now);
QString encodeStoredEntry(const RecentTransferResult& r);
// None when the text is not a JSON object.
std::optional<RecentTransferResult> decodeStoredEntry(const QString& text, const QDateTime& now);

// Compares the fields a history card shows (not the retry fields).
bool recentResultsEqual(const RecentResults& a, const RecentResults& b);

// ------------------------------------------------------------ list operations

RecentResults withoutSession(const RecentResults& list, const QString& sessionId);
RecentResults withoutDirection(const RecentResults& list, const Direction& direction);
// Clears the retry data of the device's retryable entries.
RecentResults dismissDevice(const RecentResults& list, const QString& deviceId);
// Marks the device's retryable entries displaced (except `keepSessionId`);
// none when nothing changed.
std::optional<RecentResults> displaceDevice(const RecentResults& list, const QString& deviceId,
                                            const QString& keepSessionId = QString());
const RecentTransferResult* findSession(const RecentResults& list, const QString& sessionId);

}  // namespace drovel::app
