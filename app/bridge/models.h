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
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <stdexcept>

#include "utils/json.h"

namespace drovel::app {

class JsonTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ------------------------------------------------------------ daemon vocabularies
// The daemon's closed vocabularies (session states, event types,
// directions) are read once, here, from their texts; everything above the
// bridge compares the values. A text outside the vocabulary reads as
// Unknown and keeps the text, so it still shows and is written back as it
// came. Each vocabulary has one table of texts, in models.cpp.
template <typename Names>
class DaemonText : public Names {
 public:
  using Value = typename Names::Value;

  DaemonText() = default;
  // Implicit, so that `state == SessionState::Paused` reads as it says.
  DaemonText(Value value) : m_value(value) {}  // NOLINT(google-explicit-constructor)

  // The value whose text is exactly `text` (case included), else Unknown
  // keeping `text`.
  static DaemonText fromText(const QString& text);
  // The daemon's text of the value; for Unknown, the text it was read from.
  QString text() const;

  Value value() const { return m_value; }
  bool isUnknown() const { return m_value == Names::Unknown; }
  bool isOneOf(std::initializer_list<Value> values) const {
    return std::find(values.begin(), values.end(), m_value) != values.end();
  }
  bool operator==(const DaemonText& o) const { return m_value == o.m_value && m_unknownText == o.m_unknownText; }

 private:
  Value m_value = Names::Unknown;
  QString m_unknownText;
};

template <typename Names>
size_t qHash(const DaemonText<Names>& t, size_t seed = 0) {
  return t.isUnknown() ? qHashMulti(seed, int(t.value()), t.text()) : qHashMulti(seed, int(t.value()));
}

// A session's state: the daemon's own states, and "finalizing", "hashing"
// and "waiting_ack", which the live state sets from events.
struct SessionStateNames {
  enum Value : quint8 {
    Unknown,
    Init,
    Connecting,
    Scanning,
    Handshaking,
    Ready,
    AwaitingConfirm,
    Transferring,
    Finalizing,
    Hashing,
    WaitingAck,
    Paused,
    Completed,
    Failed,
    Cancelled,
    Closed,
  };
};
using SessionState = DaemonText<SessionStateNames>;

// The "type" of a transfer event.
struct EventTypeNames {
  enum Value : quint8 {
    Unknown,
    SessionScanning,
    SessionScanComplete,
    SessionStarted,
    SessionProgress,
    SessionAwaitingConfirm,
    SessionFinalizing,
    SessionHashing,
    SessionWaitingAck,
    SessionCompleted,
    SessionFailed,
    FileStarted,
    FileProgress,
    FileCompleted,
    FileFailed,
    TextReceived,
    ExtractProgress,
  };
};
using EventType = DaemonText<EventTypeNames>;

// The side of a transfer this daemon is on.
struct DirectionNames {
  enum Value : quint8 { Unknown, Send, Receive };
};
using Direction = DaemonText<DirectionNames>;

// The state of an archive extraction job ("/fs/extract/status").
struct ExtractJobStateNames {
  enum Value : quint8 { Unknown, Running, Done, Error, Cancelled, PasswordRequired };
};
using ExtractJobState = DaemonText<ExtractJobStateNames>;

// A session that ended: completed, failed or cancelled.
bool isTerminalState(const SessionState& state);
// The event that ends a session in `state` ("session_" and the state's
// text; an Unknown type for a state that has no event of its own).
EventType endEventFor(const SessionState& state);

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
  // Every field, also those that operator== leaves out (a card shows them).
  bool sameInFull(const Device& o) const {
    return *this == o && connectCode == o.connectCode && platform == o.platform && lastSeenAt == o.lastSeenAt &&
           trusted == o.trusted;
  }
};
size_t qHash(const Device& d, size_t seed = 0);

struct Session {
  QString sessionId;
  QString remoteIp;
  qint64 remotePort = 0;
  SessionState state;
  QDateTime createdAt;

  static Session fromJson(const Json& j, const QDateTime& now = QDateTime::currentDateTimeUtc());
  static bool isActiveState(const SessionState& state);
  bool isActive() const { return isActiveState(state); }
  bool isPaused() const { return state == SessionState::Paused; }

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
  // manifest (whose "files" then hold only its first entries). The sizes
  // are the peer's: negatives count as 0 and the sum saturates.
  qint64 totalBytes = 0;
  qint64 fileCount = 0;

  static PendingReceive fromJson(const Json& j);
  bool operator==(const PendingReceive&) const = default;
};

// The records of one "state" message of the event stream (the daemon's
// whole picture: its own identity, its peers, its sessions and the
// incoming transfers that wait for an answer).
struct StateSnapshot {
  QList<Session> sessions;
  std::optional<SelfInfo> self;
  QList<Device> devices;
  QList<PendingReceive> pending;

  // "sessions", "devices" and "pending" must be lists of objects and "self"
  // an object when present (null counts as absent); other keys are
  // ignored.
  static StateSnapshot fromJson(const Json& j, const QDateTime& now = QDateTime::currentDateTimeUtc());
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
  EventType eventType;  // JSON "type"
  Direction direction;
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
    std::optional<EventType> eventType;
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
