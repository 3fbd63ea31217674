/*
 * Turns the daemon's JSON into the app's value types, and a SendItem into JSON and back for
 * retries. Each record is read through a Reader, which gives defaults for absent or null keys and
 * throws JsonTypeError on a wrong type, so a caller gets a full record or an exception. Larger
 * records build their parts the same way, as StateSnapshot does with sessions, devices and pending
 * receives. States, event types and directions pass through DaemonText, which looks them up in one
 * table per vocabulary and keeps words it does not know. The current time comes from the caller
 * and stands in for some missing timestamps.
 */
#include "bridge/models.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <cmath>
#include <limits>

#include "utils/byte_count.h"
#include "utils/paths.h"

namespace drovel::app {

namespace {

// The JSON library calls integers and reals alike "number", so the two are told apart before
// type_name() is asked. is_number_integer() holds for unsigned values too.
QString typeName(const Json& v) {
  if (v.is_number_integer()) return QStringLiteral("integer");
  if (v.is_number_float()) return QStringLiteral("real number");
  return QString::fromLatin1(v.type_name());
}

// Reads the keys of one JSON object by the shared type rules.
class Reader {
 public:
  // Without this check a list or a number would pass for a record full of defaults, since the
  // library's find() simply finds nothing in a value that is no object.
  Reader(const Json& j, const char* record) : m_j(j), m_record(record) {
    if (!j.is_object()) {
      throw JsonTypeError(QStringLiteral("%1: expected a JSON object, got %2")
                              .arg(QLatin1String(record), typeName(j))
                              .toStdString());
    }
  }

  // nullptr when absent or null.
  const Json* find(const char* key) const {
    auto it = m_j.find(key);
    if (it == m_j.end() || it->is_null()) return nullptr;
    // Points into the caller's JSON, so it is valid only while that lives unchanged.
    return &*it;
  }

  // Never returns, so callers may read the value right after the check. A health answer with "12"
  // as its uptime gives: DaemonHealth.uptimeSecs: expected a number, got string "12". The value is
  // cut to 80 characters to keep a large one out of the message. All parts go into one arg() call,
  // so a "%1" inside the daemon's text is not taken for a placeholder.
  [[noreturn]] void fail(const char* key, const char* want, const Json& got) const {
    throw JsonTypeError(QStringLiteral("%1.%2: expected %3, got %4 %5")
                            .arg(QLatin1String(m_record), QLatin1String(key), QLatin1String(want), typeName(got),
                                 dumpJsonText(got).left(80))
                            .toStdString());
  }

  // Strict, unlike textList(): a number is refused, not converted. The default applies to an
  // absent or null key only; a present empty text stays empty.
  QString text(const char* key, const QString& def = {}) const {
    const Json* v = find(key);
    if (!v) return def;
    if (!v->is_string()) fail(key, "text", *v);
    return fromStd(v->get<std::string>());
  }

  // Keeps "absent" apart from "empty": no key or null gives nullopt, "" gives an empty text.
  std::optional<QString> optText(const char* key) const {
    if (!find(key)) return std::nullopt;
    return text(key);
  }

  // The parser stores whole numbers from 0 up as unsigned and negative ones as signed, hence the
  // two branches. A value written as 5.0 is a real number and is refused here.
  qint64 integer(const char* key, qint64 def = 0) const {
    const Json* v = find(key);
    if (!v) return def;
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      // 9223372036854775808 (2^63) fits the unsigned type but not qint64; the cast would turn it
      // negative.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) fail(key, "a 64-bit integer", *v);
      return static_cast<qint64>(u);
    }
    if (!v->is_number_integer()) fail(key, "an integer", *v);
    return v->get<std::int64_t>();
  }

  // Any number, truncated toward zero.
  qint64 truncated(const char* key, qint64 def = 0) const {
    const Json* v = find(key);
    if (!v) return def;
    // Whole numbers take the exact path, as a double holds integers exactly only up to 2^53.
    if (v->is_number_integer()) return integer(key, def);
    if (!v->is_number_float()) fail(key, "a number", *v);
    const double d = std::trunc(v->get<double>());
    // Checked before the cast, because converting a double that qint64 cannot hold is undefined.
    // The limit of 9.2e18 lies just below 2^63, about 9.22e18. Values within it are cut, not
    // rounded: 12.9 gives 12 and -12.9 gives -12.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) fail(key, "a number in range", *v);
    return static_cast<qint64>(d);
  }

  // Only a JSON true or false is accepted; 0, 1 and "true" fail.
  bool boolean(const char* key, bool def = false) const {
    const Json* v = find(key);
    if (!v) return def;
    if (!v->is_boolean()) fail(key, "true or false", *v);
    return v->get<bool>();
  }

  // More lenient than the other readers: a value that is no readable date, such as the number 5,
  // gives nullopt just like a missing key, and the caller picks the fallback.
  std::optional<QDateTime> dateTime(const char* key) const {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    return parseDateTime(jsonToText(*v));
  }

  // A JSON object or nullptr; another type fails.
  const Json* object(const char* key) const {
    const Json* v = find(key);
    if (v && !v->is_object()) fail(key, "a JSON object", *v);
    return v;
  }

  // Checks the list itself but not its elements; these are left to the caller.
  const Json* list(const char* key) const {
    const Json* v = find(key);
    if (v && !v->is_array()) fail(key, "a JSON list", *v);
    return v;
  }

  // For keys that the app does not keep: the value is read for its type check alone, so a wrong
  // type still fails the record.
  void dropText(const char* key) const { (void)text(key); }
  void dropInteger(const char* key) const { (void)integer(key); }
  void dropNumber(const char* key) const { (void)truncated(key); }

 private:
  // A reference, not a copy: a Reader must not outlive the JSON it was given.
  const Json& m_j;
  const char* m_record;
};

// Stands in for an absent section, so that parsing it yields the defaults of that record. Being
// static, it outlives the Readers that refer to it.
const Json& emptyObject() {
  static const Json e = Json::object();
  return e;
}

// Elements are converted, not checked, so a number in the list becomes its text. A null pointer
// gives an empty list, which lets callers pass the result of Reader::list() straight in.
QStringList textList(const Json* list) {
  QStringList out;
  if (!list) return out;
  for (const auto& v : *list) out << jsonToText(v);
  return out;
}

// One table per vocabulary: each value and its text on the wire.
template <typename Value>
struct TextEntry {
  Value value;
  const char* text;
};

// Read in both directions, by fromText() and text(), so each value and each word may stand here
// once only. Unknown has no entry, because its text is whatever the daemon sent.
constexpr TextEntry<SessionStateNames::Value> kSessionStateTexts[] = {
    {SessionState::Init, "init"},
    {SessionState::Connecting, "connecting"},
    {SessionState::Scanning, "scanning"},
    {SessionState::Handshaking, "handshaking"},
    {SessionState::Ready, "ready"},
    {SessionState::AwaitingConfirm, "awaiting_confirm"},
    {SessionState::Transferring, "transferring"},
    {SessionState::Finalizing, "finalizing"},
    {SessionState::Hashing, "hashing"},
    {SessionState::WaitingAck, "waiting_ack"},
    {SessionState::Paused, "paused"},
    {SessionState::Completed, "completed"},
    {SessionState::Failed, "failed"},
    {SessionState::Cancelled, "cancelled"},
    {SessionState::Closed, "closed"},
};

// endEventFor() finds its event here by putting "session_" before a state's text, so those words
// have to agree with the ones in kSessionStateTexts.
constexpr TextEntry<EventTypeNames::Value> kEventTypeTexts[] = {
    {EventType::SessionScanning, "session_scanning"},
    {EventType::SessionScanComplete, "session_scan_complete"},
    {EventType::SessionStarted, "session_started"},
    {EventType::SessionProgress, "session_progress"},
    {EventType::SessionAwaitingConfirm, "session_awaiting_confirm"},
    {EventType::SessionFinalizing, "session_finalizing"},
    {EventType::SessionHashing, "session_hashing"},
    {EventType::SessionWaitingAck, "session_waiting_ack"},
    {EventType::SessionCompleted, "session_completed"},
    {EventType::SessionFailed, "session_failed"},
    {EventType::FileStarted, "file_started"},
    {EventType::FileProgress, "file_progress"},
    {EventType::FileCompleted, "file_completed"},
    {EventType::FileFailed, "file_failed"},
    {EventType::TextReceived, "text_received"},
    {EventType::ExtractProgress, "extract_progress"},
};

constexpr TextEntry<DirectionNames::Value> kDirectionTexts[] = {
    {Direction::Send, "send"},
    {Direction::Receive, "receive"},
};

constexpr TextEntry<ExtractJobStateNames::Value> kExtractJobStateTexts[] = {
    {ExtractJobState::Running, "running"},
    {ExtractJobState::Done, "done"},
    {ExtractJobState::Error, "error"},
    {ExtractJobState::Cancelled, "cancelled"},
    {ExtractJobState::PasswordRequired, "password_required"},
};

// Links a vocabulary to its table at compile time. The general template has no body, so using
// DaemonText with a vocabulary that has no specialisation does not compile.
template <typename Names>
struct TextTable;
template <>
struct TextTable<SessionStateNames> {
  // A reference to the array and not a pointer, so that a range-based for knows its length.
  static constexpr const auto& entries = kSessionStateTexts;
};
template <>
struct TextTable<EventTypeNames> {
  static constexpr const auto& entries = kEventTypeTexts;
};
template <>
struct TextTable<DirectionNames> {
  static constexpr const auto& entries = kDirectionTexts;
};
template <>
struct TextTable<ExtractJobStateNames> {
  static constexpr const auto& entries = kExtractJobStateTexts;
};

}  // namespace

// The pattern checks the shape, QDate and QTime the values: "2023-02-30" matches but is no date
// and gives nullopt. Groups 1 to 3 are the date, 4 to 7 the time with its fraction, 8 the zone.
// Seconds, fraction and zone may be missing, and a date alone means midnight local time. A result
// is in UTC whatever the zone of the text.
std::optional<QDateTime> parseDateTime(const QString& text) {
  static const QRegularExpression re(QStringLiteral(
      R"(^\s*([+-]?\d{4,6})-(\d{2})-(\d{2})(?:[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?\s*([Zz]|[+-]\d{2}(?::?\d{2})?)?)?\s*$)"));
  const auto m = re.match(text);
  if (!m.hasMatch()) return std::nullopt;
  const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  if (!date.isValid()) return std::nullopt;
  int ms = 0;
  // Padding before cutting gives milliseconds for any number of digits: "5" becomes "500", "25"
  // becomes "250", and "123456" is cut to "123" without rounding.
  if (m.hasCaptured(7)) ms = (m.captured(7) + QStringLiteral("00")).left(3).toInt();
  const QTime time(m.hasCaptured(4) ? m.captured(4).toInt() : 0, m.hasCaptured(5) ? m.captured(5).toInt() : 0,
                   m.hasCaptured(6) ? m.captured(6).toInt() : 0, ms);
  // Refuses what two digits allow but a clock does not, such as hour 24 or second 60.
  if (!time.isValid()) return std::nullopt;
  const QString zone = m.captured(8);
  if (zone.isEmpty()) {
    // No zone at all: local time, as ISO 8601 reads it.
    return QDateTime(date, time).toUTC();
  }
  if (zone == QLatin1String("Z") || zone == QLatin1String("z")) return QDateTime(date, time, Qt::UTC);
  // The sign holds for hours and minutes together: "-03:30" is -(3 * 3600 + 30 * 60) = -12600
  // seconds.
  const int sign = zone[0] == QLatin1Char('-') ? -1 : 1;
  QString digits = zone.mid(1);
  // With the colon gone, "+05:30" and "+0530" read alike; "+05" has two digits only and gets 0
  // minutes.
  digits.remove(QLatin1Char(':'));
  const int hh = digits.left(2).toInt();
  const int mm = digits.size() >= 4 ? digits.mid(2, 2).toInt() : 0;
  // The pattern lets any two digits through, so the range of the offset is checked here.
  if (hh > 23 || mm > 59) return std::nullopt;
  const int offset = sign * (hh * 3600 + mm * 60);
  // The clock fields are first taken as UTC and the offset is then subtracted: 10:00 with "+02:00"
  // has an offset of 7200 seconds and becomes 08:00 UTC.
  return QDateTime(date, time, Qt::UTC).addSecs(-offset);
}

// The match is exact, case included: "paused" gives Paused, while "Paused" is unknown. An unknown
// word is kept, so text() returns it unchanged and a newer daemon's vocabulary does not make
// parsing fail.
template <typename Names>
DaemonText<Names> DaemonText<Names>::fromText(const QString& text) {
  for (const auto& e : TextTable<Names>::entries) {
    if (text == QLatin1String(e.text)) return DaemonText(e.value);
  }
  DaemonText unknown;
  unknown.m_unknownText = text;
  return unknown;
}

template <typename Names>
QString DaemonText<Names>::text() const {
  // Has to come before the search, as Unknown stands in no table.
  if (m_value == Names::Unknown) return m_unknownText;
  for (const auto& e : TextTable<Names>::entries) {
    if (e.value == m_value) return QString::fromLatin1(e.text);
  }
  // Reached only by a value that lacks a table entry.
  return {};
}

// The member templates are defined in this file, so they are instantiated here for other files to
// link against. A new vocabulary needs its table, its TextTable specialisation and a line here.
template class DaemonText<SessionStateNames>;
template class DaemonText<EventTypeNames>;
template class DaemonText<DirectionNames>;
template class DaemonText<ExtractJobStateNames>;

// Closed is not among the end states, and Session::isActiveState() does not count it as active
// either, so neither function is the negation of the other.
bool isTerminalState(const SessionState& state) {
  return state.isOneOf({SessionState::Completed, SessionState::Failed, SessionState::Cancelled});
}

// Completed gives SessionCompleted and Failed gives SessionFailed. Cancelled has no event in the
// table, so its result is an unknown event with the text "session_cancelled", which
// isSessionLevel() does not recognise.
EventType endEventFor(const SessionState& state) {
  return EventType::fromText(QStringLiteral("session_") + state.text());
}

// UTC is stated because a QDateTime is otherwise in local time, and the value would then be a
// different instant in each time zone.
QDateTime zeroTime() { return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC); }

// ---------------------------------------------------------------- Device

Device Device::fromJson(const Json& j, const QDateTime& now) {
  Reader r(j, "Device");
  Device d;
  d.deviceId = r.text("deviceId");
  d.deviceName = r.text("deviceName");
  d.ip = r.text("ip");
  d.port = r.integer("port");
  d.connectCode = r.text("connectCode");
  d.platform = r.text("platform");
  d.status = r.text("status", QStringLiteral("unknown"));
  // A device without a readable time counts as seen at `now`, and therefore as online at first.
  d.lastSeenAt = r.dateTime("lastSeenAt").value_or(now);
  d.directReachable = r.boolean("directReachable");
  d.trusted = r.boolean("trusted");
  return d;
}

// Negative when lastSeenAt lies after `now`, for instance when two clocks differ; isOnline() and
// isRecent() then both hold.
qint64 Device::sinceLastSeenMs(const QDateTime& now) const { return lastSeenAt.msecsTo(now); }

// The division drops the milliseconds: 29,999 ms counts as 29 s and is online, 30,000 ms is not.
bool Device::isOnline(const QDateTime& now) const { return sinceLastSeenMs(now) / 1000 < 30; }

bool Device::isRecent(const QDateTime& now) const { return sinceLastSeenMs(now) / 1000 < 120; }

// Equal devices must have equal hashes, so a field may be added here only if it also counts in the
// comparison. Fields left out, such as lastSeenAt, can only cause collisions.
size_t qHash(const Device& d, size_t seed) {
  return qHashMulti(seed, d.deviceId, d.deviceName, d.ip, d.port, d.status);
}

// ---------------------------------------------------------------- Session

Session Session::fromJson(const Json& j, const QDateTime& now) {
  Reader r(j, "Session");
  Session s;
  s.sessionId = r.text("sessionId");
  s.remoteIp = r.text("remoteIp");
  s.remotePort = r.integer("remotePort");
  // A missing state is read as empty text and becomes an unknown state, neither active nor
  // terminal; it does not fail the session.
  s.state = SessionState::fromText(r.text("state"));
  s.createdAt = r.dateTime("createdAt").value_or(now);
  return s;
}

bool Session::isActiveState(const SessionState& state) {
  // Paused counts as active. Init, Handshaking and Ready do not, and neither does a state the
  // table does not know.
  return state.isOneOf({SessionState::Scanning, SessionState::Connecting, SessionState::AwaitingConfirm,
                        SessionState::Transferring, SessionState::Finalizing, SessionState::Hashing,
                        SessionState::WaitingAck, SessionState::Paused});
}

size_t qHash(const Session& s, size_t seed) { return qHashMulti(seed, s.sessionId, s.state, s.remoteIp, s.remotePort); }

// ---------------------------------------------------------------- SelfInfo

SelfInfo SelfInfo::fromJson(const Json& j) {
  Reader r(j, "SelfInfo");
  SelfInfo s;
  // The keys of this record start with a capital letter, unlike those of the other records.
  // Lookups mind the case, so "deviceId" would go unnoticed and leave the field empty.
  s.deviceId = r.text("DeviceID");
  s.deviceName = r.text("DeviceName");
  s.ip = r.text("IP");
  s.connectCode = r.text("ConnectCode");
  s.port = r.integer("Port");
  r.dropText("Platform");
  return s;
}

// ---------------------------------------------------------------- PendingReceive

PendingReceive PendingReceive::fromJson(const Json& j) {
  Reader r(j, "PendingReceive");
  PendingReceive p;
  p.sessionId = r.text("sessionId");
  p.remoteDeviceId = r.text("remoteDeviceId");
  p.remoteDeviceName = r.text("remoteDeviceName");
  r.dropText("remotePlatform");
  if (const Json* files = r.list("files")) {
    for (const Json& f : *files) {
      Reader fr(f, "PendingReceive.files[]");
      // The sizes come from the peer, so they are summed with addBytes() and not with a plain +,
      // whose overflow would be undefined for signed numbers.
      p.totalBytes = addBytes(p.totalBytes, fr.integer("size"));
      // Directories are listed but not counted as files. The kind is compared in lower case, and
      // an entry without a kind counts as a file.
      if (fr.text("kind").toLower() != QLatin1String("directory")) ++p.fileCount;
      // The entry is kept as raw JSON, but only after its size and kind have passed the type check
      // above.
      p.files.append(f);
    }
  }
  // The daemon lists a large manifest's first entries only, with the
  // counts of the whole manifest beside them.
  // Both come from the peer: a negative figure counts as 0.
  p.totalBytes = peerSize(r.integer("totalBytes", p.totalBytes));
  // The figures from the loop serve only as defaults: two listed files with a fileCount of 500
  // give 500, and without that key 2. The same goes for totalBytes, so the loop has to run first.
  p.fileCount = peerSize(r.integer("fileCount", p.fileCount));
  return p;
}

// ---------------------------------------------------------------- StateSnapshot

StateSnapshot StateSnapshot::fromJson(const Json& j, const QDateTime& now) {
  Reader r(j, "state");
  StateSnapshot p;
  // A single malformed entry throws out of the whole snapshot; no shortened list is returned. All
  // entries get the same `now`, so missing times agree within one snapshot.
  if (const Json* list = r.list("sessions")) {
    p.sessions.reserve(static_cast<qsizetype>(list->size()));
    for (const Json& e : *list) p.sessions.append(Session::fromJson(e, now));
  }
  if (const Json* self = r.object("self")) p.self = SelfInfo::fromJson(*self);
  if (const Json* list = r.list("devices")) {
    p.devices.reserve(static_cast<qsizetype>(list->size()));
    for (const Json& e : *list) p.devices.append(Device::fromJson(e, now));
  }
  if (const Json* list = r.list("pending")) {
    for (const Json& e : *list) p.pending.append(PendingReceive::fromJson(e));
  }
  return p;
}

// ---------------------------------------------------------------- TransferProgress

TransferProgress TransferProgress::fromJson(const Json& j, const QDateTime& now) {
  Reader r(j, "TransferProgress");
  TransferProgress p;
  p.sessionId = r.text("sessionId");
  p.filePath = r.optText("filePath");
  p.finalPath = r.optText("finalPath");
  p.peerIp = r.optText("peerIp");
  p.peerDeviceId = r.optText("peerDeviceId");
  p.peerDeviceName = r.optText("peerDeviceName");
  p.intent = r.optText("intent");
  p.sentBytes = r.integer("sentBytes");
  p.totalBytes = r.integer("totalBytes");
  // The key is "type", though the field is called eventType. An event the table does not know is
  // kept as unknown with its text.
  p.eventType = EventType::fromText(r.text("type"));
  p.direction = Direction::fromText(r.text("direction"));
  p.message = r.optText("message");
  p.fileCount = r.integer("fileCount");
  p.dirCount = r.integer("dirCount");
  p.totalGrowing = r.boolean("totalGrowing");
  p.scanComplete = r.boolean("scanComplete");
  // The time of arrival is the caller's and is not read from the JSON. speedBytesPerSec is not
  // read either; copyWith() can set it.
  p.receivedAt = now;
  return p;
}

// Copies everything, then overwrites the fields for which `c` holds a value. An optional field
// such as message can thus be replaced but not set back to nullopt. sessionId, finalPath, intent
// and direction cannot be changed this way.
TransferProgress TransferProgress::copyWith(const Changes& c) const {
  TransferProgress p = *this;
  if (c.dirCount) p.dirCount = *c.dirCount;
  if (c.eventType) p.eventType = *c.eventType;
  if (c.fileCount) p.fileCount = *c.fileCount;
  if (c.filePath) p.filePath = c.filePath;
  if (c.message) p.message = c.message;
  if (c.peerDeviceId) p.peerDeviceId = c.peerDeviceId;
  if (c.peerDeviceName) p.peerDeviceName = c.peerDeviceName;
  if (c.peerIp) p.peerIp = c.peerIp;
  if (c.receivedAt) p.receivedAt = *c.receivedAt;
  if (c.scanComplete) p.scanComplete = *c.scanComplete;
  if (c.sentBytes) p.sentBytes = *c.sentBytes;
  if (c.speedBytesPerSec) p.speedBytesPerSec = *c.speedBytesPerSec;
  if (c.totalBytes) p.totalBytes = *c.totalBytes;
  if (c.totalGrowing) p.totalGrowing = *c.totalGrowing;
  return p;
}

bool TransferProgress::isSessionLevel() const {
  // Names each session event of kEventTypeTexts; a new one must be added here too, or it will be
  // treated like a file, text or extraction event.
  return eventType.isOneOf({EventType::SessionScanning, EventType::SessionScanComplete, EventType::SessionStarted,
                            EventType::SessionProgress, EventType::SessionAwaitingConfirm, EventType::SessionFinalizing,
                            EventType::SessionHashing, EventType::SessionWaitingAck, EventType::SessionCompleted,
                            EventType::SessionFailed});
}

bool TransferProgress::isActive() const {
  // The start events and the end events are left out, so SessionStarted alone does not make a
  // transfer active. FileProgress is the only file event that does.
  return eventType.isOneOf({EventType::SessionScanning, EventType::SessionScanComplete, EventType::SessionProgress,
                            EventType::SessionAwaitingConfirm, EventType::SessionFinalizing, EventType::SessionHashing,
                            EventType::SessionWaitingAck, EventType::FileProgress});
}

double TransferProgress::progress() const {
  // A total of 0, as before any size is known, would otherwise divide by zero.
  if (totalBytes <= 0) return 0.0;
  const double p = static_cast<double>(sentBytes) / static_cast<double>(totalBytes);
  // The bytes sent can exceed a total that is out of date: 150 of 100 would be 1.5 and is held at
  // 1.0. A negative count is held at 0.0.
  return std::clamp(p, 0.0, 1.0);
}

size_t qHash(const TransferProgress& p, size_t seed) {
  return qHashMulti(seed, p.sessionId, p.sentBytes, p.totalBytes, p.eventType, p.direction, p.fileCount, p.dirCount,
                    p.scanComplete, p.totalGrowing);
}

// ---------------------------------------------------------------- SendItem

SendItem SendItem::fromPath(const QString& path) {
  SendItem s;
  s.path = path;
  // Only path and displayName are set; the other fields keep the defaults of the type.
  s.displayName = paths::baseName(path);
  return s;
}

// The counterpart of fromRetryJson(): a key written here but not read there is lost on the way
// back. Absent optional fields are left out altogether, so they come back as absent and not as
// empty.
Json SendItem::toRetryJson() const {
  Json j = Json::object();
  j["path"] = toStd(path);
  j["displayName"] = toStd(displayName);
  if (transferPath) j["transferPath"] = toStd(*transferPath);
  j["source"] = toStd(source);
  j["intent"] = toStd(intent);
  if (assetId) j["assetId"] = toStd(*assetId);
  j["isOriginal"] = isOriginal;
  j["isSubtype"] = isSubtype;
  j["mediaExpanded"] = mediaExpanded;
  return j;
}

SendItem SendItem::fromRetryJson(const Json& j) {
  Reader r(j, "SendItem");
  SendItem s;
  s.path = r.text("path");
  s.displayName = r.text("displayName");
  s.transferPath = r.optText("transferPath");
  s.source = r.text("source", QStringLiteral("file"));
  s.intent = r.text("intent", QStringLiteral("file"));
  s.assetId = r.optText("assetId");
  // The default must be given as true, since Reader::boolean() otherwise falls back to false and
  // an entry without the key would lose its original flag.
  s.isOriginal = r.boolean("isOriginal", true);
  s.isSubtype = r.boolean("isSubtype", false);
  s.mediaExpanded = r.boolean("mediaExpanded", false);
  return s;
}

// ---------------------------------------------------------------- DaemonHealth

DaemonHealth DaemonHealth::fromJson(const Json& j) {
  Reader r(j, "DaemonHealth");
  DaemonHealth h;
  // Read with truncated(), so a real number such as 12.7 is accepted and gives 12, where integer()
  // would refuse it.
  h.startedAt = r.truncated("startedAt");
  h.uptimeSecs = r.truncated("uptimeSecs");
  r.dropNumber("nowMs");
  return h;
}

// ---------------------------------------------------------------- diagnostics

DiagnosticCheck DiagnosticCheck::fromJson(const Json& j) {
  Reader r(j, "DiagnosticCheck");
  DiagnosticCheck c;
  // An empty object therefore parses to "info" without detail, which is what the diagnostics below
  // get for a check that the daemon leaves out.
  c.state = r.text("state", QStringLiteral("info"));
  c.detail = r.text("detail");
  return c;
}

// The name is not part of the object; it is the key under which DiscoveryDiagnostics::fromJson
// found it.
StrategyEntry StrategyEntry::fromJson(const QString& name, const Json& j) {
  Reader r(j, "StrategyEntry");
  StrategyEntry e;
  e.name = name;
  e.bound = r.boolean("bound");
  e.lastError = r.text("lastError");
  r.dropText("lastSendError");
  return e;
}

SystemRestriction SystemRestriction::fromJson(const Json& j) {
  Reader r(j, "SystemRestriction");
  SystemRestriction s;
  s.name = r.text("name");
  s.state = r.text("state", QStringLiteral("info"));
  r.dropText("detail");
  return s;
}

NetworkDiagnostics NetworkDiagnostics::fromJson(const Json& j) {
  Reader r(j, "NetworkDiagnostics");
  NetworkDiagnostics n;
  n.currentIp = r.text("currentIp");
  n.ipv6Address = r.text("ipv6Address");
  n.subnetMask = r.text("subnetMask");
  n.defaultGateway = r.text("defaultGateway");
  n.networkSegment = r.text("networkSegment");
  n.networkType = r.text("networkType");
  n.wifiSsid = r.text("wifiSsid");
  n.isCgnat = r.boolean("isCgnat");
  n.vpnConnected = r.boolean("vpnConnected");
  n.vpnSuspected = r.boolean("vpnSuspected");
  n.vpnAffectsCurrent = r.boolean("vpnAffectsCurrent");
  n.vpnReasons = textList(r.list("vpnReasons"));
  n.vpnProviders = textList(r.list("vpnProviders"));
  if (const Json* list = r.list("systemRestrictions")) {
    for (const Json& e : *list) {
      // Entries that are no objects are skipped here, while a wrong type inside an object still
      // throws.
      if (e.is_object()) n.systemRestrictions.append(SystemRestriction::fromJson(e));
    }
  }
  r.dropText("interfaceName");
  r.dropInteger("vpnScore");
  return n;
}

ServiceDiagnostics ServiceDiagnostics::fromJson(const Json& j) {
  Reader r(j, "ServiceDiagnostics");
  // An absent or null check becomes the default one; a value of another type fails in object().
  auto check = [&](const char* key) {
    const Json* v = r.object(key);
    return DiagnosticCheck::fromJson(v ? *v : emptyObject());
  };
  ServiceDiagnostics s;
  s.debugApi = check("debugApi");
  s.discoveryLanAccess = check("discoveryLanAccess");
  s.transferLanAccess = check("transferLanAccess");
  s.transferPortStatus = check("transferPortStatus");
  r.dropText("debugApiUrl");
  r.dropText("transferAddr");
  r.dropInteger("transferPort");
  return s;
}

DeviceDiscoveryDiagnostics DeviceDiscoveryDiagnostics::fromJson(const Json& j) {
  Reader r(j, "DeviceDiscoveryDiagnostics");
  DeviceDiscoveryDiagnostics d;
  d.recentDeviceCount = r.integer("recentDeviceCount");
  // Stays empty when there is no readable time. Falling back to the current time, as Device does,
  // would claim that a packet had just arrived.
  d.lastPacketAt = r.dateTime("lastPacketAt");
  const Json* self = r.object("selfTest");
  d.selfTest = DiagnosticCheck::fromJson(self ? *self : emptyObject());
  return d;
}

DiscoveryDiagnostics DiscoveryDiagnostics::fromJson(const Json& j) {
  Reader r(j, "DiscoveryDiagnostics");
  DiscoveryDiagnostics d;
  // Uses find() and not object(), so a "strategies" value of the wrong type gives no entries and
  // does not fail the diagnostics. Members that are no objects are skipped:
  // {"a":{"bound":true},"b":1} yields the entry "a" alone.
  if (const Json* s = r.find("strategies"); s && s->is_object()) {
    for (auto it = s->begin(); it != s->end(); ++it) {
      if (it->is_object()) d.strategies.append(StrategyEntry::fromJson(fromStd(it.key()), *it));
    }
  }
  // The types of all three sections are checked before the first is parsed. An absent section is
  // read from emptyObject() below and so arrives with its defaults.
  const Json* network = r.object("network");
  const Json* service = r.object("service");
  const Json* discovery = r.object("deviceDiscovery");
  d.network = NetworkDiagnostics::fromJson(network ? *network : emptyObject());
  d.service = ServiceDiagnostics::fromJson(service ? *service : emptyObject());
  d.deviceDiscovery = DeviceDiscoveryDiagnostics::fromJson(discovery ? *discovery : emptyObject());
  r.dropText("selectedAdvertiseAddr");
  r.dropText("selectionReason");
  (void)r.list("suggestions");
  return d;
}

}  // namespace drovel::app
