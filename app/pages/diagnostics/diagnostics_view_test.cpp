// The diagnostics page's verdicts: the edge cases of the page as one table
// (report JSON to headline, score, chips, rows and tips, in English and in
// Chinese) and the last-seen texts on an injected clock.
#include <QtTest>

#include "pages/diagnostics/diagnostics_view.h"
#include "testsupport/test_language.h"
#include "testsupport/test_main.h"

using namespace drovel::app;

namespace {

using Lang = testing::TestLanguage;

// A fixed time in UTC, so the ages in the last-seen tests depend neither on the machine's clock
// nor on its time zone.
const QDateTime kNow = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);

// Every check "ok", both channels bound: the report the cases change.
Json healthy() {
  // multicastIPv6 is unbound here on purpose: the multicast channel must still count as working
  // through IPv4. The "suggestions" entry stands for texts the page leaves out.
  return Json::parse(R"({
    "selectedListenAddrs": ["192.168.1.5"], "selectionReason": "wifi", "suggestions": ["never shown"],
    "strategies": {"broadcastIPv4": {"bound": true}, "multicastIPv4": {"bound": true}, "multicastIPv6": {"bound": false}},
    "network": {"currentIp": "192.168.1.5", "networkType": "wifi"},
    "service": {"debugApi": {"state": "ok"}, "discoveryLanAccess": {"state": "ok"},
                "transferLanAccess": {"state": "ok"}, "transferPortStatus": {"state": "ok"}},
    "deviceDiscovery": {"recentDeviceCount": 0, "selfTest": {"state": "ok"}}})");
}

// Writes each row as title:state, joined by " | ". The blanks around the bar matter to
// cases_data(), which tells this separator from the bare "|" between the languages.
QString rows(const QList<DiagnosticsRow>& list) {
  QStringList out;
  for (const DiagnosticsRow& r : list) out << r.title + ":" + r.state;
  return out.join(" | ");
}

// Names each tip by its place in the full list, counted from 1, so the table needs no long texts.
// A tip that isn't in the list comes out as 0 and fails the comparison.
QString tipNumbers(const QStringList& tips, const QStringList& all) {
  QStringList out;
  for (const QString& t : tips) out << QString::number(all.indexOf(t) + 1);
  return out.join(',');
}

}  // namespace

class DiagnosticsViewTest : public QObject {
  Q_OBJECT

 private slots:
  // Each case changes healthy() by a small patch and lists what must show. Every case becomes two
  // data rows, one in English and one in Chinese.
  void cases_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("report");  // a JSON merge patch over healthy()
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<int>("score");
    QTest::addColumn<QString>("chips");
    QTest::addColumn<QString>("channels");
    // Tip numbers in the order of the view: 1 is the same Wi‑Fi, 2 the firewall, 3 the VPN.
    QTest::addColumn<QString>("tips");

    // Expected texts are written as "English|Chinese" in one literal and taken apart below.
    const char* ok = "Network OK|网络正常";
    const char* warn = "Current network may limit nearby discovery|当前网络可能限制局域网设备发现";
    const char* okDetail = "All discovery channels working, can find nearby devices|所有发现通道工作正常，可以发现附近设备";
    const char* both = "LAN Multicast:ok | LAN Broadcast:ok | Device Discovery Test:ok | Discovery Port LAN Access:ok"
                       "|局域网组播:ok | 局域网广播:ok | 设备发现自检:ok | 设备发现端口局域网访问:ok";
    // title, detail, chips and channels hold both languages; patch, score and tips are the same
    // for both.
    struct Case {
      const char* name;
      const char* patch;
      const char* title;
      const char* detail;
      int score;
      const char* chips;
      const char* channels;
      const char* tips;
    };
    // The scores follow from the deductions. The worst case is 100 - 15 - 20 - 20 - 10 = 35; its
    // multicast entry is bound but has a lastError, so it fails. The partial report is 100 - 20 -
    // 10 = 70: no channels and no self-test, with the missing checks read as "info". In the
    // transfer port case the headline names the port while CGNAT and VPN still take off 35.
    const Case cases[] = {
        {"all ok", "{}", ok, okDetail, 100, "|", both, ""},
        {"worst: CGNAT, VPN, no channel, self-test",
         R"({"strategies": {"broadcastIPv4": {"bound": false}, "multicastIPv4": {"bound": true, "lastError": "x"}},
             "network": {"isCgnat": true, "vpnConnected": true},
             "deviceDiscovery": {"selfTest": {"state": "warn"}}})",
         warn,
         "A possible VPN network interface was detected, so nearby devices may not all appear."
         "|检测到可能的 VPN 网络接口，附近设备可能无法全部显示。",
         35, "CGNAT -15, VPN -20, All channels blocked -20, Self-test failed -10|CGNAT -15, VPN -20, 通道全部拦截 -20, 本机自检失败 -10",
         "LAN Multicast:warn | LAN Broadcast:warn | Device Discovery Test:warn | Discovery Port LAN Access:ok"
         "|局域网组播:warn | 局域网广播:warn | 设备发现自检:warn | 设备发现端口局域网访问:ok",
         "1,3"},
        {"VPN suspected alone", R"({"network": {"vpnSuspected": true}})", ok, okDetail, 90,
         "VPN suspected -10|疑似 VPN -10", both, "3"},
        {"self-test failed, recent devices",
         R"({"deviceDiscovery": {"recentDeviceCount": 2, "selfTest": {"state": "warn"}}})", ok, okDetail, 90,
         "Self-test failed -10|本机自检失败 -10",
         "LAN Multicast:ok | LAN Broadcast:ok | Device Discovery Test:warn | Discovery Port LAN Access:ok"
         "|局域网组播:ok | 局域网广播:ok | 设备发现自检:warn | 设备发现端口局域网访问:ok",
         "1"},
        {"no broadcast entry", R"({"strategies": {"broadcastIPv4": null}})", warn,
         "UDP broadcast is blocked — usually a firewall or AP isolation issue.|UDP 广播被拦截，通常是防火墙限制或热点隔离。", 100, "|",
         "LAN Multicast:ok | Device Discovery Test:ok | Discovery Port LAN Access:ok"
         "|局域网组播:ok | 设备发现自检:ok | 设备发现端口局域网访问:ok",
         ""},
        {"multicast failing", R"({"strategies": {"multicastIPv4": {"bound": false}}})", warn,
         "UDP multicast is blocked, common on corporate / routed networks; broadcast still works."
         "|UDP 组播被拦截，跨子网 / 企业网常见，广播仍在工作。",
         100, "|",
         "LAN Multicast:warn | LAN Broadcast:ok | Device Discovery Test:ok | Discovery Port LAN Access:ok"
         "|局域网组播:warn | 局域网广播:ok | 设备发现自检:ok | 设备发现端口局域网访问:ok",
         "1"},
        {"no channels, nothing seen, self-test ok", R"({"strategies": []})", warn,
         "Both UDP broadcast and multicast are blocked — no devices can be discovered."
         "|UDP 广播与组播均被拦截，无法发现任何设备。",
         80, "All channels blocked -20|通道全部拦截 -20",
         "Device Discovery Test:ok | Discovery Port LAN Access:ok|设备发现自检:ok | 设备发现端口局域网访问:ok", ""},
        {"transfer port error over everything",
         R"({"service": {"transferPortStatus": {"state": "error", "detail": "listen tcp :53317: bind: address already in use"}},
             "network": {"vpnConnected": true, "isCgnat": true}})",
         warn,
         "Transfer port failed to listen — it may be in use or blocked by a firewall.|传输端口监听失败，可能被占用或被防火墙阻止。",
         65, "CGNAT -15, VPN -20|CGNAT -15, VPN -20", both, "1,3"},
        {"Windows firewall, discovery port warns",
         R"({"network": {"systemRestrictions": [{"name": "Windows Firewall", "state": "warn"}, "skipped"]},
             "service": {"discoveryLanAccess": {"state": "warn"}}})",
         ok, okDetail, 85, "Firewall blocking -15|防火墙阻拦 -15",
         "LAN Multicast:ok | LAN Broadcast:ok | Device Discovery Test:ok | Discovery Port LAN Access:warn"
         "|局域网组播:ok | 局域网广播:ok | 设备发现自检:ok | 设备发现端口局域网访问:warn",
         "2"},
        {"CGNAT alone", R"({"network": {"isCgnat": true}})", warn,
         "Carrier-grade NAT is detected, so nearby devices may not all appear.|检测到运营商内网，附近设备可能无法全部显示。", 85,
         "CGNAT -15|CGNAT -15", both, "1"},
        {"self-test failed, nothing else", R"({"deviceDiscovery": {"selfTest": {"state": "warn"}}})", warn,
         "Local discovery self-check failed — the discovery service may not be running."
         "|本机发现自检失败，discovery 服务可能未启动。",
         90, "Self-test failed -10|本机自检失败 -10",
         "LAN Multicast:ok | LAN Broadcast:ok | Device Discovery Test:warn | Discovery Port LAN Access:ok"
         "|局域网组播:ok | 局域网广播:ok | 设备发现自检:warn | 设备发现端口局域网访问:ok",
         "1"},
        {"partial report", R"({"strategies": null, "service": null, "deviceDiscovery": null, "network": null})", warn,
         "Transfer port failed to listen — it may be in use or blocked by a firewall.|传输端口监听失败，可能被占用或被防火墙阻止。", 70,
         "All channels blocked -20, Self-test failed -10|通道全部拦截 -20, 本机自检失败 -10",
         "Device Discovery Test:info | Discovery Port LAN Access:info|设备发现自检:info | 设备发现端口局域网访问:info", "1"},
    };
    for (const Case& c : cases) {
      for (int zh = 0; zh < 2; ++zh) {
        // Takes the part for the language. A lone "|" gives two empty texts, meaning no chips in
        // either language; a literal without a bar would serve for both.
        auto pick = [zh](const char* pair) {
          const QStringList parts = QString::fromUtf8(pair).split('|');
          return parts.value(zh, parts.value(0));
        };
        // pick() can't split this column, because the rows themselves are joined with bars.
        const QString channels = QString::fromUtf8(c.channels);
        // The languages are split at the "|" that has no blank before it
        // (the rows are joined by " | ").
        qsizetype half = 0;
        // Moves on from bar to bar while the one found follows a blank. In "A:ok | B:ok|C:ok" it
        // passes the first bar and stops at the second; the left part is English, the rest
        // Chinese. The search starts at index 1, so reading the character before the bar stays in
        // range.
        while ((half = channels.indexOf(QLatin1Char('|'), half + 1)) > 0 && channels[half - 1] == u' ') {
        }
        // The language goes into the row name, because each case name is used twice.
        QTest::addRow("%s %s", zh ? "zh" : "en", c.name)
            << (zh ? "zh" : "en") << QString::fromUtf8(c.patch) << pick(c.title) << pick(c.detail) << c.score
            << pick(c.chips) << (zh ? channels.mid(half + 1) : channels.left(half)) << QString::fromLatin1(c.tips);
      }
    }
  }
  void cases() {
    QFETCH(QString, lang);
    QFETCH(QString, report);
    QFETCH(QString, title);
    QFETCH(QString, detail);
    QFETCH(int, score);
    QFETCH(QString, chips);
    QFETCH(QString, channels);
    QFETCH(QString, tips);
    // Has to come before the view is built, as the texts are translated while it is built, and has
    // to last until the comparisons are done.
    Lang l(lang);
    Json j = healthy();
    // In a merge patch, objects are merged key by key, null removes a key and an array replaces
    // the whole value. So "strategies": [] drops all the channels, while {"broadcastIPv4": null}
    // drops just one.
    j.merge_patch(Json::parse(report.toStdString()));
    const DiagnosticsView v = diagnosticsView(DiscoveryDiagnostics::fromJson(j), kNow);
    QCOMPARE(v.headlineTitle, title);
    QCOMPARE(v.headlineDetail, detail);
    // The table has no column for the flag; it is derived from the expected title in either
    // language.
    QCOMPARE(v.headlineOk, title == QLatin1String("Network OK") || title == QStringLiteral("网络正常"));
    QCOMPARE(v.score, score);
    QCOMPARE(v.deductions.join(", "), chips);
    QCOMPARE(rows(v.channels), channels);
    // Every tip, to name them by number.
    Json all = healthy();
    // Sets off all three tips at once: the unbound broadcast brings the first, the transfer port's
    // warning the second and the suspected VPN the third.
    all.merge_patch(Json::parse(R"({"strategies": {"broadcastIPv4": {"bound": false}},
        "network": {"vpnSuspected": true}, "service": {"transferLanAccess": {"state": "warn"}}})"));
    // Built under the same language as v, since tipNumbers() compares whole texts.
    const QStringList allTips = diagnosticsView(DiscoveryDiagnostics::fromJson(all), kNow).tips;
    // Guards the numbering: with a tip missing here, the numbers in the table would mean other
    // tips.
    QCOMPARE(allTips.size(), 3);
    QCOMPARE(tipNumbers(v.tips, allTips), tips);
  }

  // Covers what the table leaves out: the information rows, the detail texts and the service rows,
  // including what a VPN flag hides.
  void rowsAndTexts() {
    Lang l("en");
    Json j = healthy();
    j.merge_patch(Json::parse(R"({
      "network": {"vpnSuspected": true, "vpnProviders": ["wg0", "Tailscale"], "vpnReasons": ["utun", "route 0/1"],
                  "ipv6Address": "fd00::5", "wifiSsid": "Home", "defaultGateway": "192.168.1.1",
                  "subnetMask": "255.255.255.0", "networkSegment": "192.168.1.0/24",
                  "systemRestrictions": [{"name": "macOS Firewall", "state": "warn"}, {"name": "Other", "state": "warn"}]},
      "service": {"transferLanAccess": {"state": "warn"}}})"));
    const DiagnosticsView v = diagnosticsView(DiscoveryDiagnostics::fromJson(j), kNow);
    QStringList info;
    // A star marks the rows that offer "Copy".
    for (const auto& r : v.info) info << r.label + "=" + r.value + (r.copyable ? "*" : "");
    // The environment reads "Normal LAN" although a VPN is suspected, and the optional rows follow
    // in their fixed order after the three constant ones.
    QCOMPARE(info.join(", "),
             QStringLiteral("Current IP=192.168.1.5*, IPv6 support=fd00::5*, Network Environment=Normal LAN, "
                            "Wi-Fi SSID=Home, Gateway=192.168.1.1, Subnet=255.255.255.0, "
                            "Network Segment=192.168.1.0/24, Network Type=wifi"));
    QCOMPARE(rows(v.networkChecks), QStringLiteral("Carrier-grade NAT (CGNAT):ok | VPN:warn"));
    QCOMPARE(v.networkChecks[1].detail,
             QStringLiteral("A possible VPN network interface was detected. VPN may affect device discovery.\n"
                            "Matched interfaces/services: wg0, Tailscale\nDetection basis: utun; route 0/1"));
    // A VPN flag hides the firewall row even while the transfer port warns.
    QCOMPARE(rows(v.services), QStringLiteral("Local Service:ok | File Transfer Service:ok | Transfer Port LAN Access:warn"));
    // The channels and the self-test are fine and there is no CGNAT, so the Wi‑Fi tip is missing.
    QCOMPARE(v.tips.size(), 2);  // firewall advice and VPN

    // Clears the flag but keeps providers and reasons, to show that those two alone don't make a
    // VPN finding.
    Json noVpn = j;
    noVpn["network"]["vpnSuspected"] = false;
    const DiagnosticsView f = diagnosticsView(DiscoveryDiagnostics::fromJson(noVpn), kNow);
    // With the VPN flag gone the firewall row appears. The restriction named "Other" warns as well
    // but adds no row.
    QCOMPARE(rows(f.services), QStringLiteral("Local Service:ok | File Transfer Service:ok | "
                                              "Transfer Port LAN Access:warn | System Firewall:warn"));
    // Now the firewall counts: 100 - 15 = 85.
    QCOMPARE(f.score, 85);
    QCOMPARE(f.info[0].label + f.info[1].value, QStringLiteral("Current IPfd00::5"));
    QCOMPARE(f.networkChecks[1].detail, QStringLiteral("No VPN likely to affect discovery was detected."));

    // Nearly everything is missing here, which checks the placeholders and the wording for checks
    // that are absent.
    Json empty = Json::parse(R"({"network": {}, "service": {"transferPortStatus": {"state": "error", "detail": "bind: in use"}}})");
    const DiagnosticsView e = diagnosticsView(DiscoveryDiagnostics::fromJson(empty), kNow);
    QCOMPARE(e.info[0].value + "/" + e.info[1].value, QStringLiteral("Not detected/Not enabled"));
    QVERIFY(!e.info[0].copyable && !e.info[1].copyable);
    // No debugApi entry at all, which reads the same as a service that isn't running.
    QCOMPARE(e.services[0].detail, QStringLiteral("Please confirm daemon is running"));
    // The daemon's own text, passed through as it came.
    QCOMPARE(e.services[1].detail, QStringLiteral("bind: in use"));
    QCOMPARE(e.channels.last().detail,
             QStringLiteral("The discovery port works on localhost but LAN access is limited (53318)."));

    // Broadcast still works, so the failing multicast row gets the longer text about other
    // channels.
    Json broadcastOnly = healthy();
    broadcastOnly["strategies"]["multicastIPv4"]["bound"] = false;
    const DiagnosticsView b = diagnosticsView(DiscoveryDiagnostics::fromJson(broadcastOnly), kNow);
    QCOMPARE(b.channels[0].detail,
             QStringLiteral("Nearby devices may not all appear, but code or QR connection usually still works. "
                            "(other channels available, but some edge cases may still fail)"));
    // Declared while the English one is still in scope and takes over from it. The view is then
    // built anew, because b keeps the English texts it was built with.
    Lang zh("zh");
    const DiagnosticsView bz = diagnosticsView(DiscoveryDiagnostics::fromJson(broadcastOnly), kNow);
    QCOMPARE(bz.channels[0].detail,
             QStringLiteral("附近设备可能无法全部显示，但通常仍可用连接码或二维码继续连接。（有其他通道兜底，但不排除某些场景仍受影响）"));
    QVERIFY(bz.tips[0].startsWith(QStringLiteral("请确认两台设备在同一个网络。\n\n例如：")));
  }

  void lastSeen_data() {
    QTest::addColumn<QString>("lang");
    // The two sentinels don't clash with the real ages: the future case uses -30,000.
    QTest::addColumn<qint64>("ageMs");  // -1: none; -2: the zero time
    QTest::addColumn<QString>("text");
    // Name, age, English text, Chinese text. The ages sit on both sides of each limit: 4.9 and 5
    // s, 59.9 and 90 s, 3,599 and 3,600 s.
    const std::tuple<const char*, qint64, const char*, const char*> rows[] = {
        {"none", -1, "No discovery packets received yet", "尚未收到发现数据包"},
        {"zero time", -2, "No discovery packets received yet", "尚未收到发现数据包"},
        {"future", -30000, "Discovered just now", "刚刚发现"},
        {"4.9 s", 4900, "Discovered just now", "刚刚发现"},
        {"5 s", 5000, "Last seen 5s ago", "5 秒前发现"},
        {"59 s", 59000, "Last seen 59s ago", "59 秒前发现"},
        {"59.9 s", 59900, "Last seen 59s ago", "59 秒前发现"},
        {"90 s", 90000, "Last seen 1 min ago", "1 分钟前发现"},
        {"3,599 s", 3599000, "Last seen 59 min ago", "59 分钟前发现"},
        {"3,600 s", 3600000, "Last seen 1 h ago", "1 小时前发现"},
        {"2 days", 172800000, "Last seen 48 h ago", "48 小时前发现"},
    };
    for (const auto& [name, age, en, zh] : rows) {
      QTest::addRow("en %s", name) << "en" << age << QString::fromUtf8(en);
      QTest::addRow("zh %s", name) << "zh" << age << QString::fromUtf8(zh);
    }
  }
  void lastSeen() {
    QFETCH(QString, lang);
    QFETCH(qint64, ageMs);
    QFETCH(QString, text);
    Lang l(lang);
    // Stays empty for -1, the case of a daemon that reported no packet.
    std::optional<QDateTime> at;
    if (ageMs == -2)
      at = QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
    else if (ageMs != -1)
      at = kNow.addMSecs(-ageMs);
    QCOMPARE(formatLastSeen(at, kNow), text);
  }

  // The zero time once more, but as JSON text through fromJson(), to check that parsing and
  // formatLastSeen() agree on it.
  void zeroTimeFromTheDaemon() {
    Lang l("en");
    Json j = healthy();
    j["deviceDiscovery"] = Json::parse(R"({"lastPacketAt": "0001-01-01T00:00:00Z", "selfTest": {"state": "warn"}})");
    const DiagnosticsView v = diagnosticsView(DiscoveryDiagnostics::fromJson(j), kNow);
    // Index 2 is the self-test row, since both channel rows come before it in a healthy report.
    QCOMPARE(v.channels[2].detail, QStringLiteral("Device discovery has not received a valid response yet · "
                                                  "No discovery packets received yet"));
  }
};

DROVEL_TEST_GUILESS_MAIN(DiagnosticsViewTest)
#include "diagnostics_view_test.moc"
