// Records read from the daemon's JSON: the type rules, derived values and
// equality.
#include <QtTest>

#include "testsupport/test_main.h"
#include "bridge/models.h"

using namespace drovel::app;

namespace {

// Table-driven checks of how the daemon's JSON becomes records. Many rows go through probe(),
// which builds one record from the row's JSON and renders one field as text, so a refused record
// and a good value are compared in the same column. The remaining tests build values directly and
// check age, equality, vocabularies, progress, copying and the retry form. Records that need a
// clock are given the fixed kNow, so results do not depend on when the tests run. A column name
// used in a _data slot must match the QFETCH name in its partner.
const QDateTime kNow = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);

// An absent optional gets a visible marker, so a table can tell it from a text that is present but
// empty.
QString opt(const std::optional<QString>& s) { return s ? *s : QStringLiteral("<none>"); }

// Reads `json` as `record` and renders one field as text, or "FAIL" when the
// record does not parse.
QString probe(const QString& record, const QByteArray& json, const QString& field) {
  // The parse stands outside the try block: FAIL is meant for type errors raised while the record
  // is built.
  const Json j = parseJson(json);
  try {
    if (record == "Device") {
      const Device d = Device::fromJson(j, kNow);
      if (field == "port") return QString::number(d.port);
      if (field == "status") return d.status;
      if (field == "name") return d.deviceName;
      if (field == "trusted") return d.trusted ? "true" : "false";
      if (field == "lastSeenAt") return d.lastSeenAt.toString(Qt::ISODateWithMs);
    } else if (record == "Session") {
      const Session s = Session::fromJson(j, kNow);
      if (field == "remotePort") return QString::number(s.remotePort);
      if (field == "createdAt") return s.createdAt.toString(Qt::ISODateWithMs);
    } else if (record == "SelfInfo") {
      const SelfInfo s = SelfInfo::fromJson(j);
      if (field == "port") return QString::number(s.port);
      if (field == "id") return s.deviceId;
    } else if (record == "TransferProgress") {
      const TransferProgress p = TransferProgress::fromJson(j, kNow);
      if (field == "sentBytes") return QString::number(p.sentBytes);
      if (field == "type") return p.eventType.text();
      if (field == "message") return opt(p.message);
      // The flags print as digits, so two false ones read "0/0".
      if (field == "flags") return QStringLiteral("%1/%2").arg(p.totalGrowing).arg(p.scanComplete);
    } else if (record == "PendingReceive") {
      const PendingReceive p = PendingReceive::fromJson(j);
      // Bytes come first, then the file count: files of 10 and 5 bytes beside an entry of kind
      // "Directory" give "15/2".
      if (field == "totals") return QStringLiteral("%1/%2").arg(p.totalBytes).arg(p.fileCount);
      if (field == "files") return QString::number(p.files.size());
    } else if (record == "DaemonHealth") {
      const DaemonHealth h = DaemonHealth::fromJson(j);
      if (field == "uptimeSecs") return QString::number(h.uptimeSecs);
      if (field == "startedAt") return QString::number(h.startedAt);
    } else if (record == "Diagnostics") {
      const DiscoveryDiagnostics d = DiscoveryDiagnostics::fromJson(j);
      if (field == "strategies") {
        QStringList out;
        // An entry with bound set and no error text prints as "mdns:1:", with nothing after the
        // last colon.
        for (const auto& s : d.strategies) out << QStringLiteral("%1:%2:%3").arg(s.name).arg(s.bound).arg(s.lastError);
        return out.join(u',');
      }
      if (field == "vpnReasons") return d.network.vpnReasons.join(u'|');
      if (field == "restrictions") {
        QStringList out;
        for (const auto& r : d.network.systemRestrictions) out << r.name + "=" + r.state;
        return out.join(u',');
      }
      if (field == "debugApi") return d.service.debugApi.state + "/" + d.service.debugApi.detail;
      if (field == "lastPacketAt") {
        return d.deviceDiscovery.lastPacketAt ? d.deviceDiscovery.lastPacketAt->toString(Qt::ISODate) : "<none>";
      }
      if (field == "selfTest") return QStringLiteral("%1 ok=%2").arg(d.deviceDiscovery.selfTest.state).arg(d.deviceDiscovery.selfTest.ok());
    } else if (record == "SendItem") {
      const SendItem s = SendItem::fromRetryJson(j);
      if (field == "defaults") {
        // The first arg() fills %1 and %2 in one pass; each later one fills the lowest marker
        // left, so the order of the calls is the order of the printed fields.
        return QStringLiteral("%1 %2 %3 %4 %5").arg(s.source, s.intent).arg(s.isOriginal).arg(s.isSubtype).arg(opt(s.transferPath));
      }
    }
  } catch (const JsonTypeError&) {
    // Other exception types leave probe() and so cannot pass for an expected FAIL.
    return QStringLiteral("FAIL");
  }
  // Reached when a row names a record or field that has no branch above. The text matches no
  // expected value, so a mistyped row fails instead of passing unnoticed.
  return QStringLiteral("unknown probe");
}

}  // namespace

// Qt Test calls a _data slot first to fill the rows, then runs the slot of the same name without
// the suffix once per row; slots without a table run once.
class ModelsTest : public QObject {
  Q_OBJECT
 private slots:
  // Each row gives the record, its JSON, the field to render and the text probe() must return. One
  // bad key refuses the whole record, so a FAIL row may ask for a field other than the bad one:
  // the nowMs row asks for uptimeSecs.
  void typeRules_data() {
    QTest::addColumn<QString>("record");
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("expected");
    // Integer keys take integers only.
    QTest::newRow("port 12") << "Device" << QByteArray(R"({"port":12})") << "port" << "12";
    // The stored JSON type decides, not the value: 12.0 and 1e3 are whole numbers but are parsed
    // as reals, so both are refused.
    QTest::newRow("port 12.0") << "Device" << QByteArray(R"({"port":12.0})") << "port" << "FAIL";
    QTest::newRow("port 1e3") << "Device" << QByteArray(R"({"port":1e3})") << "port" << "FAIL";
    QTest::newRow("port \"12\"") << "Device" << QByteArray(R"({"port":"12"})") << "port" << "FAIL";
    // Null is read like an absent key and leaves the default of 0.
    QTest::newRow("port null") << "Device" << QByteArray(R"({"port":null})") << "port" << "0";
    // This is 2^64 - 1, which fits an unsigned 64-bit integer but not qint64. It has to fail here,
    // because a plain cast would turn it into -1.
    QTest::newRow("port over int64") << "Device" << QByteArray(R"({"port":18446744073709551615})") << "port" << "FAIL";
    QTest::newRow("remotePort 1e3") << "Session" << QByteArray(R"({"remotePort":1e3})") << "remotePort" << "FAIL";
    // SelfInfo is read from capitalised keys, unlike the port key of Device.
    QTest::newRow("SelfInfo Port") << "SelfInfo" << QByteArray(R"({"Port":53317,"DeviceID":"x"})") << "port" << "53317";
    QTest::newRow("sentBytes 12.5") << "TransferProgress" << QByteArray(R"({"sentBytes":12.5})") << "sentBytes" << "FAIL";
    QTest::newRow("sentBytes \"12\"") << "TransferProgress" << QByteArray(R"({"sentBytes":"12"})") << "sentBytes" << "FAIL";
    QTest::newRow("sentBytes absent") << "TransferProgress" << QByteArray(R"({"type":"x"})") << "sentBytes" << "0";
    // The value is 2^53 + 1, the first whole number a double cannot hold. A detour through double
    // would give 9007199254740992, so this row proves that the integer path is exact.
    QTest::newRow("sentBytes big") << "TransferProgress" << QByteArray(R"({"sentBytes":9007199254740993})") << "sentBytes" << "9007199254740993";
    // Text and boolean keys.
    QTest::newRow("status absent") << "Device" << QByteArray(R"({})") << "status" << "unknown";
    QTest::newRow("name number") << "Device" << QByteArray(R"({"deviceName":5})") << "name" << "FAIL";
    QTest::newRow("trusted \"true\"") << "Device" << QByteArray(R"({"trusted":"true"})") << "trusted" << "FAIL";
    // Numbers are not taken for booleans, so 1 does not mean true.
    QTest::newRow("trusted 1") << "Device" << QByteArray(R"({"trusted":1})") << "trusted" << "FAIL";
    QTest::newRow("message absent") << "TransferProgress" << QByteArray(R"({})") << "message" << "<none>";
    QTest::newRow("message null") << "TransferProgress" << QByteArray(R"({"message":null})") << "message" << "<none>";
    // Neither of the two texts sent here makes the record fail, and the flags that are missing
    // stay false.
    QTest::newRow("flags not sent") << "TransferProgress" << QByteArray(R"({"attempt":"x","occurredAt":"y"})") << "flags" << "0/0";
    // A list has no keys to look up; it is refused as a whole instead of yielding a record full of
    // defaults.
    QTest::newRow("not an object") << "Device" << QByteArray(R"([1,2])") << "port" << "FAIL";
    // The row asks only for the id, yet the wrong type under Platform still refuses the record.
    QTest::newRow("validated and dropped") << "SelfInfo" << QByteArray(R"({"Platform":5})") << "id" << "FAIL";
    // Date-times never fail.
    QTest::newRow("lastSeenAt garbage") << "Device" << QByteArray(R"({"lastSeenAt":"yesterday"})") << "lastSeenAt" << "2024-05-01T12:00:00.000Z";
    // An unusable time is replaced by the kNow handed to fromJson, for a number just as for the
    // garbage text above.
    QTest::newRow("lastSeenAt number") << "Device" << QByteArray(R"({"lastSeenAt":12})") << "lastSeenAt" << "2024-05-01T12:00:00.000Z";
    // 03:04:05 at +08:00 is 19:04:05 UTC on the day before, and the nine fraction digits are cut
    // to 123 milliseconds.
    QTest::newRow("lastSeenAt offset") << "Device" << QByteArray(R"({"lastSeenAt":"2024-01-02T03:04:05.123456789+08:00"})") << "lastSeenAt" << "2024-01-01T19:04:05.123Z";
    // Year one is a valid date, so it is kept and does not fall back to kNow.
    QTest::newRow("createdAt zero time") << "Session" << QByteArray(R"({"createdAt":"0001-01-01T00:00:00Z"})") << "createdAt" << "0001-01-01T00:00:00.000Z";
    // Health numbers are truncated, other types fail.
    QTest::newRow("uptime 12.7") << "DaemonHealth" << QByteArray(R"({"uptimeSecs":12.7})") << "uptimeSecs" << "12";
    // Truncation goes towards zero: -3.9 becomes -3, where rounding down would give -4.
    QTest::newRow("uptime -3.9") << "DaemonHealth" << QByteArray(R"({"uptimeSecs":-3.9})") << "uptimeSecs" << "-3";
    // The same 1e3 that fails as a port is accepted here, because health numbers may be reals.
    QTest::newRow("startedAt 1e3") << "DaemonHealth" << QByteArray(R"({"startedAt":1e3})") << "startedAt" << "1000";
    QTest::newRow("uptime \"12\"") << "DaemonHealth" << QByteArray(R"({"uptimeSecs":"12"})") << "uptimeSecs" << "FAIL";
    QTest::newRow("nowMs text") << "DaemonHealth" << QByteArray(R"({"nowMs":"x"})") << "uptimeSecs" << "FAIL";
    // 1e300 lies far outside qint64, and converting such a double to an integer is undefined in
    // C++, so it must be refused before the truncation.
    QTest::newRow("uptime 1e300") << "DaemonHealth" << QByteArray(R"({"uptimeSecs":1e300})") << "uptimeSecs" << "FAIL";
    // Pending receives.
    QTest::newRow("pending totals") << "PendingReceive"
        << QByteArray(R"({"files":[{"size":10,"kind":"file"},{"kind":"Directory"},{"size":5}]})") << "totals" << "15/2";
    // Sizes are the peer's: a negative one counts as 0, the sum saturates.
    QTest::newRow("pending negative size") << "PendingReceive"
        << QByteArray(R"({"files":[{"size":10},{"size":-4}]})") << "totals" << "10/2";
    // The first size is already the largest qint64. Adding the other two must hold the sum there
    // and not wrap to a negative number, while the count still reaches 3.
    QTest::newRow("pending sum saturates") << "PendingReceive"
        << QByteArray(R"({"files":[{"size":9223372036854775807},{"size":9223372036854775807},{"size":1}]})")
        << "totals" << "9223372036854775807/3";
    // Summary values win over the listed files even when they are negative: -1 and -2 become 0,
    // and the totals do not fall back to the 10 bytes and one file in the list.
    QTest::newRow("pending negative summary") << "PendingReceive"
        << QByteArray(R"({"files":[{"size":10}],"totalBytes":-1,"fileCount":-2})") << "totals" << "0/0";
    // Null size and kind are read as absent, so the entry still counts as one file of 0 bytes.
    QTest::newRow("pending size null") << "PendingReceive" << QByteArray(R"({"files":[{"size":null,"kind":null}]})") << "totals" << "0/1";
    // A single entry that is not an object refuses the record here, whereas groupPendingFiles
    // skips such an entry.
    QTest::newRow("pending number among files") << "PendingReceive" << QByteArray(R"({"files":[{"size":1},7]})") << "files" << "FAIL";
    QTest::newRow("pending size text") << "PendingReceive" << QByteArray(R"({"files":[{"size":"5"}]})") << "totals" << "FAIL";
    // Sizes follow the integer rule as well: 5.0 is a real and fails.
    QTest::newRow("pending size real") << "PendingReceive" << QByteArray(R"({"files":[{"size":5.0}]})") << "totals" << "FAIL";
    QTest::newRow("pending kind number") << "PendingReceive" << QByteArray(R"({"files":[{"kind":1}]})") << "totals" << "FAIL";
    // An empty object is not taken for an empty list; only a missing key, as in the next row,
    // gives no files.
    QTest::newRow("pending files object") << "PendingReceive" << QByteArray(R"({"files":{}})") << "files" << "FAIL";
    QTest::newRow("pending no files") << "PendingReceive" << QByteArray(R"({"remotePlatform":"linux"})") << "files" << "0";
    // The list holds one file of 10 bytes, but the summary reports 4500 files and 9000 bytes, and
    // those are the totals shown. The entryCount of 5000 does not reach them.
    QTest::newRow("pending summary counts") << "PendingReceive"
        << QByteArray(R"({"files":[{"size":10,"kind":"file"}],"entryCount":5000,"fileCount":4500,"totalBytes":9000})")
        << "totals" << "9000/4500";
    QTest::newRow("pending summary count text") << "PendingReceive" << QByteArray(R"({"files":[],"fileCount":"7"})")
        << "totals" << "FAIL";
    // Sizes from the peer: negatives count as 0, sums saturate.
    QTest::newRow("pending negative size") << "PendingReceive"
        << QByteArray(R"({"files":[{"size":-10},{"size":4}]})") << "totals" << "4/2";
    QTest::newRow("pending sum saturates") << "PendingReceive"
        << QByteArray(R"({"files":[{"size":9223372036854775807},{"size":9223372036854775807}]})") << "totals"
        << "9223372036854775807/2";
    QTest::newRow("pending negative summary") << "PendingReceive"
        << QByteArray(R"({"files":[],"fileCount":-2,"totalBytes":-9})") << "totals" << "0/0";
    QTest::newRow("pending platform number") << "PendingReceive" << QByteArray(R"({"remotePlatform":1})") << "files" << "FAIL";
    // Diagnostics.
    QTest::newRow("strategies list") << "Diagnostics" << QByteArray(R"({"strategies":[{"bound":true}]})") << "strategies" << "";
    // Strategies come as an object keyed by name, and the result keeps the order of the text:
    // sorting would put broadcastIPv4 before mdns. The number under x is skipped, but a wrong type
    // inside an entry, as in the next row, refuses the record.
    QTest::newRow("strategies in document order") << "Diagnostics"
        << QByteArray(R"({"strategies":{"mdns":{"bound":true},"x":5,"broadcastIPv4":{"lastError":"e"}}})") << "strategies"
        << "mdns:1:,broadcastIPv4:0:e";
    QTest::newRow("strategy bound text") << "Diagnostics" << QByteArray(R"({"strategies":{"mdns":{"bound":"yes"}}})") << "strategies" << "FAIL";
    // A list in place of the network object fails, while a list in place of strategies just gives
    // no strategies.
    QTest::newRow("network list") << "Diagnostics" << QByteArray(R"({"network":[]})") << "strategies" << "FAIL";
    // Items that are not texts are kept in their JSON spelling, null included, so nothing drops
    // out of the list.
    QTest::newRow("vpnReasons text forms") << "Diagnostics" << QByteArray(R"({"network":{"vpnReasons":["a",1,true,null]}})") << "vpnReasons" << "a|1|true|null";
    QTest::newRow("vpnProviders object") << "Diagnostics" << QByteArray(R"({"network":{"vpnProviders":{}}})") << "vpnReasons" << "FAIL";
    // The number 1 is skipped and not refused. The entry with only a name gets the default state
    // "info".
    QTest::newRow("restrictions skip non-objects") << "Diagnostics"
        << QByteArray(R"({"network":{"systemRestrictions":[1,{"name":"Windows Firewall","state":"warn","detail":"x"},{"name":"n"}]}})")
        << "restrictions" << "Windows Firewall=warn,n=info";
    QTest::newRow("vpnScore real") << "Diagnostics" << QByteArray(R"({"network":{"vpnScore":1.5}})") << "vpnReasons" << "FAIL";
    // A null check is read as state "info" with an empty detail, hence nothing after the slash.
    QTest::newRow("check defaults") << "Diagnostics" << QByteArray(R"({"service":{"debugApi":null}})") << "debugApi" << "info/";
    QTest::newRow("check values") << "Diagnostics" << QByteArray(R"({"service":{"debugApi":{"state":"ok","detail":"debug API reachable"}}})") << "debugApi" << "ok/debug API reachable";
    QTest::newRow("check number") << "Diagnostics" << QByteArray(R"({"service":{"debugApi":5}})") << "debugApi" << "FAIL";
    // As with the port of a Device, a real such as 53317.0 is refused; debugApi is only the field
    // the row asks for.
    QTest::newRow("transferPort real") << "Diagnostics" << QByteArray(R"({"service":{"transferPort":53317.0}})") << "debugApi" << "FAIL";
    QTest::newRow("lastPacketAt zero") << "Diagnostics" << QByteArray(R"({"deviceDiscovery":{"lastPacketAt":"0001-01-01T00:00:00Z"}})") << "lastPacketAt" << "0001-01-01T00:00:00Z";
    // DiscoveryDiagnostics::fromJson is given no clock to fall back on, so an unreadable time
    // stays absent here, where a Device would get kNow. The year-one time in the row above is
    // readable and stays present.
    QTest::newRow("lastPacketAt garbage") << "Diagnostics" << QByteArray(R"({"deviceDiscovery":{"lastPacketAt":"soon"}})") << "lastPacketAt" << "<none>";
    // The second half prints what ok() returns for the state "ok", as the digit 1.
    QTest::newRow("selfTest ok") << "Diagnostics" << QByteArray(R"({"deviceDiscovery":{"selfTest":{"state":"ok"}}})") << "selfTest" << "ok ok=1";
    QTest::newRow("suggestions object") << "Diagnostics" << QByteArray(R"({"suggestions":{}})") << "strategies" << "FAIL";
    // Retry form of a send item.
    QTest::newRow("retry defaults") << "SendItem" << QByteArray(R"({"path":"/a"})") << "defaults" << "file file 1 0 <none>";
    QTest::newRow("retry isOriginal text") << "SendItem" << QByteArray(R"({"isOriginal":"yes"})") << "defaults" << "FAIL";
  }

  void typeRules() {
    QFETCH(QString, record);
    QFETCH(QByteArray, json);
    QFETCH(QString, field);
    QFETCH(QString, expected);
    QCOMPARE(probe(record, json, field), expected);
  }

  // An empty utc column marks a text that parseDateTime must refuse.
  void dateTimes_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("utc");
    QTest::newRow("Z") << "2024-01-02T03:04:05Z" << "2024-01-02T03:04:05.000Z";
    // A blank may stand in for the T. The fraction .5 means half a second, so it gives 500
    // milliseconds and not 5.
    QTest::newRow("lower z and blank") << "2024-01-02 03:04:05.5z" << "2024-01-02T03:04:05.500Z";
    QTest::newRow("nanoseconds") << "2024-01-02T03:04:05.123456789Z" << "2024-01-02T03:04:05.123Z";
    // 03:04:05 less 5 hours 30 minutes is 21:34:05 on the day before.
    QTest::newRow("offset without colon") << "2024-01-02T03:04:05+0530" << "2024-01-01T21:34:05.000Z";
    // A negative offset is added to reach UTC: 23:00 plus two hours is 01:00 on the next day.
    QTest::newRow("negative offset") << "2024-01-02T23:00:00-02:00" << "2024-01-03T01:00:00.000Z";
    QTest::newRow("year one") << "0001-01-01T00:00:00Z" << "0001-01-01T00:00:00.000Z";
    QTest::newRow("month 13") << "2024-13-01T00:00:00Z" << "";
    // Hours out of range are refused, not carried over into the next day.
    QTest::newRow("hour 25") << "2024-01-01T25:00:00Z" << "";
    QTest::newRow("words") << "yesterday" << "";
    QTest::newRow("empty") << "" << "";
    // A valid start is not enough; the text has to be a date-time to its very end.
    QTest::newRow("trailing junk") << "2024-01-02T03:04:05Zjunk" << "";
  }

  void dateTimes() {
    QFETCH(QString, text);
    QFETCH(QString, utc);
    const auto dt = parseDateTime(text);
    // A refused text gives a null QString, which compares equal to the empty text in the table.
    QCOMPARE(dt ? dt->toUTC().toString(Qt::ISODateWithMs) : QString(), utc);
  }

  // Rows on both sides of the two limits: online ends at exactly 30 seconds and recent at exactly
  // 120, so the limits themselves are already outside.
  void deviceAge_data() {
    QTest::addColumn<QByteArray>("lastSeen");  // JSON value, or empty for absent
    QTest::addColumn<qint64>("ageMs");          // subtracted from kNow when lastSeen is "AGE"
    QTest::addColumn<bool>("online");
    QTest::addColumn<bool>("recent");
    QTest::newRow("29.9 s") << QByteArray("AGE") << qint64(29900) << true << true;
    QTest::newRow("30.0 s") << QByteArray("AGE") << qint64(30000) << false << true;
    QTest::newRow("119.9 s") << QByteArray("AGE") << qint64(119900) << false << true;
    QTest::newRow("120 s") << QByteArray("AGE") << qint64(120000) << false << false;
    // A negative age puts the time 90 seconds ahead of kNow, as when the clocks of two machines
    // differ. It counts as just seen.
    QTest::newRow("future") << QByteArray("AGE") << qint64(-90000) << true << true;
    QTest::newRow("absent") << QByteArray() << qint64(0) << true << true;
    // Here and in the row above, lastSeenAt falls back to kNow, so the age is 0 and the device is
    // both online and recent.
    QTest::newRow("not a time") << QByteArray(R"("later")") << qint64(0) << true << true;
    // Being a valid date, year one gets no fallback and leaves the device long out of date.
    QTest::newRow("zero time") << QByteArray(R"("0001-01-01T00:00:00Z")") << qint64(0) << false << false;
  }

  void deviceAge() {
    QFETCH(QByteArray, lastSeen);
    QFETCH(qint64, ageMs);
    QFETCH(bool, online);
    QFETCH(bool, recent);
    Json j = Json::object();
    if (lastSeen == "AGE") {
      // The milliseconds matter: 29.9 seconds before noon is 11:59:30.100. Written in whole
      // seconds it would read 11:59:30, an age of exactly 30 seconds, and the device would no
      // longer be online.
      j["lastSeenAt"] = kNow.addMSecs(-ageMs).toString(Qt::ISODateWithMs).toStdString();
    } else if (!lastSeen.isEmpty()) {
      // The column holds JSON text with its quotes, so it is parsed first. An empty column leaves
      // the key out altogether.
      j["lastSeenAt"] = parseJson(lastSeen);
    }
    const Device d = Device::fromJson(j, kNow);
    QCOMPARE(d.isOnline(kNow), online);
    QCOMPARE(d.isRecent(kNow), recent);
  }

  // Equality covers only part of each record. The test first changes fields that must not count,
  // then one that must, so adding a field to an operator== can break the first half of a pair.
  void equality() {
    const Json base = parseJson(R"({"deviceId":"a","deviceName":"A","ip":"10.0.0.2","port":53317,"status":"online",
      "connectCode":"ABC234","platform":"linux","trusted":false,"lastSeenAt":"2024-01-01T00:00:00Z"})");
    Json other = base;
    other["trusted"] = true;
    other["lastSeenAt"] = "2020-01-01T00:00:00Z";
    other["connectCode"] = "XYZ789";
    other["platform"] = "windows";
    const Device a = Device::fromJson(base, kNow);
    const Device b = Device::fromJson(other, kNow);
    QVERIFY(a == b);
    // Equal values must hash alike, or a hash container could hold the same device twice.
    QCOMPARE(qHash(a), qHash(b));
    // The four ignored keys still differ, so the status is what ends the equality.
    other["status"] = "offline";
    QVERIFY(!(a == Device::fromJson(other, kNow)));

    const Session s1{"1", "10.0.0.2", 53317, SessionState::Transferring, kNow};
    Session s2 = s1;
    s2.createdAt = kNow.addDays(-1);
    QVERIFY(s1 == s2);
    s2.state = SessionState::Paused;
    QVERIFY(!(s1 == s2));

    TransferProgress p1;
    p1.sessionId = "s";
    p1.eventType = EventType::FileProgress;
    p1.message = "one";
    TransferProgress p2 = p1;
    p2.message = "two";
    p2.filePath = "x";
    p2.speedBytesPerSec = 5;
    QVERIFY(p1 == p2);
    // Message, file path and speed still differ and did not matter above; the peer's address does.
    p2.peerIp = "1.2.3.4";
    QVERIFY(!(p1 == p2));
  }

  // Each vocabulary reads every text of its table back to the same text;
  // any other text (another case, an empty one, a newer daemon's) reads as
  // Unknown and keeps the text.
  void vocabularies_data() {
    QTest::addColumn<QString>("vocabulary");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("known");
    const char* states[] = {"init",    "connecting", "scanning",    "handshaking", "ready",
                            "awaiting_confirm", "transferring", "finalizing", "hashing", "waiting_ack",
                            "paused",  "completed",  "failed",      "cancelled",   "closed"};
    for (const char* t : states) QTest::addRow("state %s", t) << "state" << t << true;
    const char* types[] = {"session_scanning",   "session_scan_complete", "session_started",  "session_progress",
                           "session_awaiting_confirm", "session_finalizing", "session_hashing", "session_waiting_ack",
                           "session_completed",  "session_failed",        "file_started",     "file_progress",
                           "file_completed",     "file_failed",           "text_received",    "extract_progress"};
    for (const char* t : types) QTest::addRow("type %s", t) << "type" << t << true;
    for (const char* t : {"send", "receive"}) QTest::addRow("direction %s", t) << "direction" << t << true;
    for (const char* t : {"running", "done", "error", "cancelled", "password_required"})
      QTest::addRow("job %s", t) << "job" << t << true;
    QTest::newRow("state in another case") << "state" << "Paused" << false;
    QTest::newRow("state of a newer daemon") << "state" << "verifying" << false;
    QTest::newRow("empty state") << "state" << "" << false;
    QTest::newRow("type of a newer daemon") << "type" << "session_resumed" << false;
    // The vocabularies are separate: "completed" is a session state, but as an event type it is
    // unknown.
    QTest::newRow("state text as a type") << "type" << "completed" << false;
    // Texts are compared as they stand, without trimming, so the blank at the end makes this one
    // unknown.
    QTest::newRow("direction with a blank") << "direction" << "send " << false;
    QTest::newRow("empty direction") << "direction" << "" << false;
  }
  void vocabularies() {
    QFETCH(QString, vocabulary);
    QFETCH(QString, text);
    QFETCH(bool, known);
    // The lambda is generic because the vocabulary types share isUnknown(), text() and fromText().
    // A failed QCOMPARE returns only from the lambda, which does no harm as nothing else is
    // checked for that row.
    auto check = [&](auto value) {
      QCOMPARE(value.isUnknown(), !known);
      QCOMPARE(value.text(), text);
      // Reading the same text again must give an equal value, also when the text is unknown.
      QVERIFY(value == decltype(value)::fromText(text));
    };
    // A row matches one of these names; a new vocabulary needs its own line here, or its rows
    // would check nothing.
    if (vocabulary == "state") check(SessionState::fromText(text));
    if (vocabulary == "type") check(EventType::fromText(text));
    if (vocabulary == "direction") check(Direction::fromText(text));
    if (vocabulary == "job") check(ExtractJobState::fromText(text));
  }

  // Unknown values are equal only with the same text; a record keeps the
  // text it was read from.
  void unknownValuesKeepTheirText() {
    QVERIFY(SessionState::fromText("verifying") != SessionState::fromText("resuming"));
    // A default value carries an empty text and therefore differs from an unknown state that was
    // read from a text.
    QVERIFY(SessionState::fromText("verifying") != SessionState());
    QCOMPARE(SessionState().text(), QString());
    QVERIFY(SessionState::fromText("paused") == SessionState::Paused);
    const Session s = Session::fromJson(parseJson(R"({"sessionId":"1","state":"verifying"})"), kNow);
    QCOMPARE(s.state.value(), SessionState::Unknown);
    QCOMPARE(s.state.text(), QStringLiteral("verifying"));
    // A state the app does not know is not treated as active.
    QVERIFY(!s.isActive());
    const TransferProgress p =
        TransferProgress::fromJson(parseJson(R"({"type":"session_resumed","direction":"sideways"})"), kNow);
    QCOMPARE(p.eventType.text(), QStringLiteral("session_resumed"));
    QCOMPARE(p.direction.text(), QStringLiteral("sideways"));
    // The session_ prefix does not make an event session-level; an unknown type is not, whatever
    // its text.
    QVERIFY(!p.isSessionLevel());
    QCOMPARE(endEventFor(SessionState::Completed), EventType::SessionCompleted);
    // The text "session_cancelled" is not among the event types listed in vocabularies_data, so
    // the result is compared by its text.
    QCOMPARE(endEventFor(SessionState::Cancelled).text(), QStringLiteral("session_cancelled"));
  }

  // Progress is sent over total, held between 0 and 1: 150 of 100 gives 1.0, -5 gives 0.0 and 25
  // gives 0.25. A total of 0 gives 0.0 and is not divided by.
  void progressAndKinds() {
    TransferProgress p;
    QCOMPARE(p.progress(), 0.0);
    p.totalBytes = 100;
    p.sentBytes = 150;
    QCOMPARE(p.progress(), 1.0);
    p.sentBytes = -5;
    QCOMPARE(p.progress(), 0.0);
    p.sentBytes = 25;
    QCOMPARE(p.progress(), 0.25);
    p.eventType = EventType::SessionStarted;
    QVERIFY(p.isSessionLevel());
    QVERIFY(!p.isActive());
    p.eventType = EventType::FileProgress;
    QVERIFY(!p.isSessionLevel());
    QVERIFY(p.isActive());
  }

  // A member left unset in Changes means "keep the old value". A caller can therefore replace the
  // message or final path, but cannot reset either to absent this way.
  void copyWithCannotClear() {
    TransferProgress p = TransferProgress::fromJson(
        parseJson(R"({"sessionId":"s","type":"file_progress","finalPath":"/f","intent":"file","message":"m","direction":"receive"})"),
        kNow);
    TransferProgress::Changes c;
    c.sentBytes = 7;
    c.eventType = EventType::FileCompleted;
    const TransferProgress q = p.copyWith(c);
    QCOMPARE(q.sentBytes, qint64(7));
    QCOMPARE(q.eventType, EventType::FileCompleted);
    QCOMPARE(q.message, std::optional<QString>("m"));
    QCOMPARE(q.finalPath, std::optional<QString>("/f"));
    QCOMPARE(q.direction, Direction::Receive);
  }

  void sendItemPaths_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("displayName");
#ifdef Q_OS_WIN
    QTest::newRow("file") << "C:\\Users\\a\\b.txt" << "b.txt";
    // Nothing follows the last separator, so the display name is empty and not the folder's name.
    QTest::newRow("trailing separator") << "C:\\Users\\a\\" << "";
#else
    QTest::newRow("file") << "/home/a/b.txt" << "b.txt";
    QTest::newRow("trailing separator") << "/home/a/" << "";
    // A backslash is part of a Linux file name.
    QTest::newRow("backslash in name") << "/home/a/b\\c.txt" << "b\\c.txt";
#endif
    QTest::newRow("bare name") << "x.jpg" << "x.jpg";
  }

  void sendItemPaths() {
    QFETCH(QString, path);
    QFETCH(QString, displayName);
    const SendItem s = SendItem::fromPath(path);
    QCOMPARE(s.displayName, displayName);
    QCOMPARE(s.source, QStringLiteral("file"));
    QVERIFY(s.isOriginal && !s.isSubtype && !s.mediaExpanded && !s.transferPath && !s.assetId);
  }

  void retryForm() {
    SendItem s = SendItem::fromPath("/a/b.heic");
    // Unset optionals are left out of the object instead of being written as null.
    QVERIFY(!s.toRetryJson().contains("transferPath"));
    QVERIFY(!s.toRetryJson().contains("assetId"));
    s.transferPath = "x/b.heic";
    s.assetId = "live_pair:b";
    s.intent = "media_asset";
    s.isSubtype = true;
    const Json j = s.toRetryJson();
    // The exact text is compared, so the order of the keys counts too: the object must keep the
    // order of insertion, as sorting would put assetId first.
    QCOMPARE(dumpJsonText(j),
             QStringLiteral(R"({"path":"/a/b.heic","displayName":"b.heic","transferPath":"x/b.heic","source":"file","intent":"media_asset","assetId":"live_pair:b","isOriginal":true,"isSubtype":true,"mediaExpanded":false})"));
    QVERIFY(SendItem::fromRetryJson(j) == s);
  }
};

DROVEL_TEST_GUILESS_MAIN(ModelsTest)
#include "models_test.moc"
