#pragma once
// Records of what the daemon's local API and event stream deliver, plus
// SendItem, the record of one local file or folder to send. All are plain
// immutable values with operator== (equality and hashes compare only the
// fields that identify what a screen shows, see each record).
//
// fromJson rules shared by every record:
//  - the argument must be a JSON object;
//  - an absent key or JSON null gives the field's default;
//  - a value of another JSON type fails with JsonTypeError and no record is
//    built: an integer key takes only integers (12.0, 1e3 and "12" fail), a
//    boolean key only true/false, a text key only strings;
//  - keys that are "validated and dropped" follow the same rule;
//  - date-time keys never fail: a value that is not an RFC 3339 / ISO 8601
//    date-time counts as absent;
//  - other keys are ignored.
// Records whose default time is "now" take `now` as a parameter so that
// callers and tests decide what now is.
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <optional>
#include <stdexcept>

#include "utils/json.h"

namespace drovel::app {

class JsonTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// RFC 3339 / ISO 8601 date-time ("T" or a blank between date and time,
// fractional seconds of any length, "Z", a numeric offset, or none for
// local time); none when the text is not one.
std::optional<QDateTime> parseDateTime(const QString& text);

// The daemon's "unset time": 0001-01-01T00:00:00Z.
QDateTime zeroTime();

struct Device {
  QString deviceId;
  QString deviceName;
  QString ip;
  qint64 port = 0;
  QString connectCode;
  QString platform;
  QString status = QStringLiteral("unknown");
  QDateTime lastSeenAt;
  bool directReachable = false;
  bool trusted = false;

  static Device fromJson(const Json& j, const QDateTime& now = QDateTime::currentDateTimeUtc());

  // Negative when lastSeenAt lies in the future.
  qint64 sinceLastSeenMs(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
  // Seen less than 30 s (whole seconds, truncated) ago.
  bool isOnline(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
  // Seen less than 120 s ago.
  bool isRecent(const QDateTime& now = QDateTime::currentDateTimeUtc()) const;
  // deviceId, or ip when the id is empty: the key of lists and selections.
  QString key() const { return deviceId.isEmpty() ? ip : deviceId; }

  // connectCode, platform, lastSeenAt and trusted take no part.
  bool operator==(const Device& o) const {
    return deviceId == o.deviceId && deviceName == o.deviceName && ip == o.ip && port == o.port &&
           status == o.status && directReachable == o.directReachable;
  }
};
size_t qHash(const Device& d, size_t seed = 0);

struct Session {
  QString sessionId;
  QString remoteIp;
  qint64 remotePort = 0;
  QString state;
  QDateTime createdAt;

  static Session fromJson(const Json& j, const QDateTime& now = QDateTime::currentDateTimeUtc());
  static bool isActiveState(const QString& state);
  bool isActive() const { return isActiveState(state); }
  bool isPaused() const { return state == QLatin1String("paused"); }

  // createdAt takes no part.
  bool operator==(const Session& o) const {
    return sessionId == o.sessionId && state == o.state && remoteIp == o.remoteIp && remotePort == o.remotePort;
  }
};
size_t qHash(const Session& s, size_t seed = 0);

struct SelfInfo {
  QString deviceId;
  QString deviceName;
  QString ip;
  QString connectCode;
  qint64 port = 0;

  // Read from the daemon's capitalised keys ("DeviceID", ...).
  static SelfInfo fromJson(const Json& j);
  bool operator==(const SelfInfo&) const = default;
};

struct PendingReceive {
  QString sessionId;
  QList<Json> files;  // the daemon's manifest entries, each a JSON object
  QString remoteDeviceId;
  QString remoteDeviceName;
  // Sum of the entries' "size" and count of entries whose "kind" is not
  // "directory" (any case). Both are checked and computed when the record
  // is read, so a mistyped "size" or "kind" fails the record there; the
  // daemon's own "totalBytes" and "fileCount", when given, count the whole
  // manifest (whose "files" then hold only its first entries).
  qint64 totalBytes = 0;
  qint64 fileCount = 0;

  static PendingReceive fromJson(const Json& j);
  bool operator==(const PendingReceive&) const = default;
};

struct TransferProgress {
  QString sessionId;
  std::optional<QString> filePath;
  std::optional<QString> finalPath;
  std::optional<QString> peerIp;
  std::optional<QString> peerDeviceId;
  std::optional<QString> peerDeviceName;
  std::optional<QString> intent;
  qint64 sentBytes = 0;
  qint64 totalBytes = 0;
  QString eventType;  // JSON "type"
  QString direction;
  std::optional<QString> message;
  qint64 fileCount = 0;
  qint64 dirCount = 0;
  bool totalGrowing = false;
  bool scanComplete = false;
  double speedBytesPerSec = 0.0;  // never read from JSON
  QDateTime receivedAt;           // when the app built the record, not "occurredAt"

  static TransferProgress fromJson(const Json& j, const QDateTime& now = QDateTime::currentDateTimeUtc());

  // Fields that copyWith may replace; an absent value keeps the field, so
  // copyWith cannot clear one. sessionId, finalPath, intent and direction
  // are always kept.
  struct Changes {
    std::optional<qint64> dirCount;
    std::optional<QString> eventType;
    std::optional<qint64> fileCount;
    std::optional<QString> filePath;
    std::optional<QString> message;
    std::optional<QString> peerDeviceId;
    std::optional<QString> peerDeviceName;
    std::optional<QString> peerIp;
    std::optional<QDateTime> receivedAt;
    std::optional<bool> scanComplete;
    std::optional<qint64> sentBytes;
    std::optional<double> speedBytesPerSec;
    std::optional<qint64> totalBytes;
    std::optional<bool> totalGrowing;
  };
  TransferProgress copyWith(const Changes& c) const;

  bool isSessionLevel() const;
  bool isActive() const;
  // sentBytes / totalBytes held to 0..1; 0 when totalBytes <= 0.
  double progress() const;

  bool operator==(const TransferProgress& o) const {
    return sessionId == o.sessionId && sentBytes == o.sentBytes && totalBytes == o.totalBytes &&
           eventType == o.eventType && direction == o.direction && fileCount == o.fileCount &&
           dirCount == o.dirCount && scanComplete == o.scanComplete && totalGrowing == o.totalGrowing &&
           peerIp == o.peerIp && peerDeviceId == o.peerDeviceId;
  }
};
size_t qHash(const TransferProgress& p, size_t seed = 0);

struct SendItem {
  QString path;
  QString displayName;
  std::optional<QString> transferPath;  // sent as "relativePath"
  QString source = QStringLiteral("file");
  QString intent = QStringLiteral("file");
  std::optional<QString> assetId;
  bool isOriginal = true;
  bool isSubtype = false;
  bool mediaExpanded = false;

  // displayName = the last component of the path (native separators); ""
  // for a path that ends in a separator.
  static SendItem fromPath(const QString& path);
  // The form kept by the retry context and the history.
  Json toRetryJson() const;
  static SendItem fromRetryJson(const Json& j);
  bool operator==(const SendItem&) const = default;
};

struct DaemonHealth {
  qint64 startedAt = 0;  // Unix milliseconds
  qint64 uptimeSecs = 0;
  // Both accept any JSON number, truncated toward zero.
  static DaemonHealth fromJson(const Json& j);
  bool operator==(const DaemonHealth&) const = default;
};

struct DiagnosticCheck {
  QString state = QStringLiteral("info");
  QString detail;
  static DiagnosticCheck fromJson(const Json& j);
  bool ok() const { return state == QLatin1String("ok"); }
  bool warn() const { return state == QLatin1String("warn"); }
  bool operator==(const DiagnosticCheck&) const = default;
};

struct StrategyEntry {
  QString name;
  bool bound = false;
  QString lastError;
  static StrategyEntry fromJson(const QString& name, const Json& j);
  bool operator==(const StrategyEntry&) const = default;
};

struct SystemRestriction {
  QString name;
  QString state = QStringLiteral("info");
  static SystemRestriction fromJson(const Json& j);
  bool operator==(const SystemRestriction&) const = default;
};

struct NetworkDiagnostics {
  QString currentIp;
  QString ipv6Address;
  QString subnetMask;
  QString defaultGateway;
  QString networkSegment;
  QString networkType;
  QString wifiSsid;
  bool isCgnat = false;
  bool vpnConnected = false;
  bool vpnSuspected = false;
  bool vpnAffectsCurrent = false;
  QStringList vpnReasons;
  QStringList vpnProviders;
  QList<SystemRestriction> systemRestrictions;
  static NetworkDiagnostics fromJson(const Json& j);
  bool operator==(const NetworkDiagnostics&) const = default;
};

struct ServiceDiagnostics {
  DiagnosticCheck debugApi;
  DiagnosticCheck discoveryLanAccess;
  DiagnosticCheck transferLanAccess;
  DiagnosticCheck transferPortStatus;
  static ServiceDiagnostics fromJson(const Json& j);
  bool operator==(const ServiceDiagnostics&) const = default;
};

struct DeviceDiscoveryDiagnostics {
  qint64 recentDeviceCount = 0;
  std::optional<QDateTime> lastPacketAt;
  DiagnosticCheck selfTest;
  static DeviceDiscoveryDiagnostics fromJson(const Json& j);
  bool operator==(const DeviceDiscoveryDiagnostics&) const = default;
};

struct DiscoveryDiagnostics {
  QList<StrategyEntry> strategies;
  NetworkDiagnostics network;
  ServiceDiagnostics service;
  DeviceDiscoveryDiagnostics deviceDiscovery;
  static DiscoveryDiagnostics fromJson(const Json& j);
  bool operator==(const DiscoveryDiagnostics&) const = default;
};

}  // namespace drovel::app
