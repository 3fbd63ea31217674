#pragma once
// Small builders for the live-state and history tests: records from JSON
// text, at a fixed base time plus an offset.
#include <QDateTime>
#include <QString>

#include "bridge/models.h"
#include "providers/live_state.h"
#include "providers/transfer_history.h"
#include "utils/json.h"

namespace drovel::app {
// How QCOMPARE prints a session state, event type or direction.
template <typename Names>
char* toString(const DaemonText<Names>& t) {
  return qstrdup(qPrintable(t.isUnknown() ? QStringLiteral("unknown \"%1\"").arg(t.text()) : t.text()));
}
}  // namespace drovel::app

namespace drovel::app::fixtures {

// 2024-01-01T00:00:00Z plus `ms`.
QDateTime at(qint64 ms = 0);

Json json(const char* text);

// A transfer event read from JSON text, received at at(ms).
TransferProgress ev(const char* jsonText, qint64 ms = 0);
TransferProgress ev(const Json& j, qint64 ms = 0);

Session session(const QString& id, const QString& state, const QString& remoteIp = QStringLiteral("10.0.0.2"),
                qint64 remotePort = 53317);
Device device(const QString& id, const QString& name, const QString& ip, qint64 port = 53317,
              qint64 seenMsBeforeBase = 0);

// A "file_completed" row of a session.
TransferProgress fileRow(const QString& sessionId, const QString& direction, const QString& filePath,
                         const QString& finalPath = QString(), const QString& type = QStringLiteral("file_completed"));

// A stored history entry (built by the merge) with the given fields.
RecentTransferResult entry(const QString& sessionId, const QString& direction, const QString& state);

}  // namespace drovel::app::fixtures
