/*
 * Builds records for tests with every time derived from at(), so that results do not depend on the
 * clock. The builders take states, directions and event types as text and convert them as they
 * fill the record; fields not set here keep their defaults.
 */
#include "testsupport/live_fixtures.h"

namespace drovel::app::fixtures {

QDateTime at(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(1704067200000LL + ms, Qt::UTC); }

Json json(const char* text) { return Json::parse(text); }

TransferProgress ev(const char* jsonText, qint64 ms) { return ev(json(jsonText), ms); }

TransferProgress ev(const Json& j, qint64 ms) { return TransferProgress::fromJson(j, at(ms)); }

Session session(const QString& id, const QString& state, const QString& remoteIp, qint64 remotePort) {
  Session s;
  s.sessionId = id;
  s.state = SessionState::fromText(state);
  s.remoteIp = remoteIp;
  s.remotePort = remotePort;
  s.createdAt = at();
  return s;
}

Device device(const QString& id, const QString& name, const QString& ip, qint64 port, qint64 seenMsBeforeBase) {
  Device d;
  d.deviceId = id;
  d.deviceName = name;
  d.ip = ip;
  d.port = port;
  d.status = QStringLiteral("online");
  // The offset counts backwards, so a larger value means seen longer ago: 5000 gives five seconds
  // before the base time.
  d.lastSeenAt = at(-seenMsBeforeBase);
  return d;
}

TransferProgress fileRow(const QString& sessionId, const QString& direction, const QString& filePath,
                         const QString& finalPath, const QString& type) {
  TransferProgress p;
  p.sessionId = sessionId;
  p.direction = Direction::fromText(direction);
  p.eventType = EventType::fromText(type);
  p.filePath = filePath;
  // An empty argument leaves finalPath at its default instead of storing an empty path.
  if (!finalPath.isEmpty()) p.finalPath = finalPath;
  p.receivedAt = at();
  return p;
}

RecentTransferResult entry(const QString& sessionId, const QString& direction, const QString& state) {
  RecentTransferResult r;
  r.sessionId = sessionId;
  r.direction = Direction::fromText(direction);
  r.state = SessionState::fromText(state);
  // The key is fixed, so all entries built here belong to the same device unless a test changes
  // it.
  r.deviceKey = QStringLiteral("dev");
  r.deviceName = QStringLiteral("Peer");
  r.createdAt = at();
  return r;
}

}  // namespace drovel::app::fixtures
