/*
 * Turns one daemon report into everything the diagnostics page shows. diagnosticsView() first
 * boils the report down to a Facts value, then passes report and facts through a chain of helpers
 * that each fill their own fields of the same DiagnosticsView. The helpers don't read each other's
 * results, so their order is free, but the order of appends inside a helper is the order on
 * screen. Texts are translated while the view is built, so a change of language needs a new view.
 * The present time is passed in and matters just for the last-seen text.
 */
#include "pages/diagnostics/diagnostics_view.h"

#include <QCoreApplication>

namespace drovel::app {

namespace {

// The state that counts as good wherever states are compared; the daemon's other states, such as
// "info" or "error", are passed through to the rows unchanged.
const QString kOk = QStringLiteral("ok");
const QString kWarn = QStringLiteral("warn");

// What the verdicts are computed from.
struct Facts {
  // Whether the report has an entry for the channel at all. A missing entry leaves both the has
  // and the working flag false: headline() and score() then treat the channel as not working,
  // while channels() and tips() leave it out.
  bool hasBroadcast = false;
  bool hasMulticast = false;
  bool broadcastWorking = false;
  bool multicastWorking = false;
  // True for any of the three VPN signs, so it is wider than the tests in headline() and
  // information(), which leave out a mere suspicion.
  bool vpnFlag = false;
  // Stays false while vpnFlag is set, whatever the firewall entries say.
  bool firewallBlocking = false;
};

// Matches the exact names, case included. Restrictions with another name have no effect on score,
// rows or tips.
bool isFirewall(const SystemRestriction& r) {
  return r.name == QLatin1String("macOS Firewall") || r.name == QLatin1String("Windows Firewall");
}

Facts factsOf(const DiscoveryDiagnostics& d) {
  Facts f;
  for (const StrategyEntry& s : d.strategies) {
    // A listener that is bound but carries an error counts as failed: {"bound": true, "lastError":
    // "x"} is not working.
    const bool working = s.bound && s.lastError.isEmpty();
    if (s.name == QLatin1String("broadcastIPv4")) {
      f.hasBroadcast = true;
      f.broadcastWorking = f.broadcastWorking || working;
    } else if (s.name.startsWith(QLatin1String("multicast"))) {
      // The prefix takes in multicastIPv4 and multicastIPv6 alike, and one working entry is
      // enough: IPv4 bound with IPv6 unbound still gives a working multicast.
      f.hasMulticast = true;
      f.multicastWorking = f.multicastWorking || working;
    }
  }
  const NetworkDiagnostics& n = d.network;
  f.vpnFlag = n.vpnConnected || n.vpnSuspected || n.vpnAffectsCurrent;
  // With a VPN sign present, the LAN trouble is not put down to the firewall, so there is no
  // firewall deduction next to the VPN one.
  if (!f.vpnFlag) {
    // An active firewall alone is no finding; at least one of the two ports must also warn about
    // LAN access.
    const bool lanWarn = d.service.transferLanAccess.warn() || d.service.discoveryLanAccess.warn();
    for (const SystemRestriction& r : n.systemRestrictions)
      if (isFirewall(r) && r.state != kOk && lanWarn) f.firewallBlocking = true;
  }
  return f;
}

// Picks one cause: the first matching branch wins, so the order of the branches is their priority.
// A report with a failed transfer port, a VPN and CGNAT names the port alone; the score still
// counts the other two.
void headline(const DiscoveryDiagnostics& d, const Facts& f, DiagnosticsView& v) {
  // Holds the untranslated text. QT_TRANSLATE_NOOP only marks the literal for the translation
  // tools; the lookup happens once, after the branches.
  const char* detail = nullptr;
  // Any state but ok lands here, so a report with no service section gets this headline too.
  if (!d.service.transferPortStatus.ok()) {
    detail = QT_TRANSLATE_NOOP("DiagnosticsPage",
                               "Transfer port failed to listen — it may be in use or blocked by a firewall.");
  } else if (d.network.vpnAffectsCurrent || d.network.vpnConnected) {
    detail = QT_TRANSLATE_NOOP("DiagnosticsPage",
                               "A possible VPN network interface was detected, so nearby devices may not all appear.");
  } else if (d.network.isCgnat) {
    detail = QT_TRANSLATE_NOOP("DiagnosticsPage",
                               "Carrier-grade NAT is detected, so nearby devices may not all appear.");
  } else if (!f.broadcastWorking && !f.multicastWorking) {
    detail = QT_TRANSLATE_NOOP("DiagnosticsPage",
                               "Both UDP broadcast and multicast are blocked — no devices can be discovered.");
  } else if (f.multicastWorking && !f.broadcastWorking) {
    detail = QT_TRANSLATE_NOOP("DiagnosticsPage",
                               "UDP broadcast is blocked — usually a firewall or AP isolation issue.");
  } else if (f.broadcastWorking && !f.multicastWorking) {
    detail = QT_TRANSLATE_NOOP("DiagnosticsPage",
                               "UDP multicast is blocked, common on corporate / routed networks; broadcast still works.");
  } else if (d.deviceDiscovery.selfTest.ok() || d.deviceDiscovery.recentDeviceCount > 0) {
    v.headlineOk = true;
    v.headlineTitle = QCoreApplication::translate("DiagnosticsPage", "Network OK");
    v.headlineDetail =
        QCoreApplication::translate("DiagnosticsPage", "All discovery channels working, can find nearby devices");
    // Returns early because detail is still null here and the lines after the branches would set
    // the failure headline.
    return;
  } else {
    detail = QT_TRANSLATE_NOOP("DiagnosticsPage",
                               "Local discovery self-check failed — the discovery service may not be running.");
  }
  v.headlineOk = false;
  v.headlineTitle = QCoreApplication::translate("DiagnosticsPage", "Current network may limit nearby discovery");
  v.headlineDetail = QCoreApplication::translate("DiagnosticsPage", detail);
}

// Starts at 100 and takes off points for each finding, adding one chip per deduction. The worst
// mix is CGNAT, a connected VPN, blocked channels and a failed self-test: 100 - 15 - 20 - 20 - 10
// = 35. The points are also written inside the label texts, so a changed number must be changed in
// its label and translations as well.
void score(const DiscoveryDiagnostics& d, const Facts& f, DiagnosticsView& v) {
  int s = 100;
  auto deduct = [&](int points, const QString& label) {
    s -= points;
    v.deductions << label;
  };
  if (d.network.isCgnat) deduct(15, QStringLiteral("CGNAT -15"));
  // A connected VPN takes precedence over a suspected one; the two are never added up.
  // vpnAffectsCurrent by itself takes off nothing.
  if (d.network.vpnConnected)
    deduct(20, QStringLiteral("VPN -20"));
  else if (d.network.vpnSuspected)
    deduct(10, QCoreApplication::translate("DiagnosticsPage", "VPN suspected -10"));
  if (f.firewallBlocking) deduct(15, QCoreApplication::translate("DiagnosticsPage", "Firewall blocking -15"));
  // A recently seen device shows that discovery got through somehow, so the deduction is skipped
  // then, although the headline still reports both channels as blocked.
  if (!f.broadcastWorking && !f.multicastWorking && d.deviceDiscovery.recentDeviceCount < 1)
    deduct(20, QCoreApplication::translate("DiagnosticsPage", "All channels blocked -20"));
  // A self-test that is missing from the report is not ok either and costs the same 10 points.
  if (!d.deviceDiscovery.selfTest.ok())
    deduct(10, QCoreApplication::translate("DiagnosticsPage", "Self-test failed -10"));
  v.score = std::clamp(s, 0, 100);
}

// Three rows are always there: IP, IPv6 and environment. The first two are copyable only when they
// hold a real address, so the placeholder text never gets a "Copy" link.
void information(const NetworkDiagnostics& n, DiagnosticsView& v) {
  v.info.append({QStringLiteral("lan"), QCoreApplication::translate("DiagnosticsPage", "Current IP"),
                 n.currentIp.isEmpty() ? QCoreApplication::translate("DiagnosticsPage", "Not detected") : n.currentIp,
                 !n.currentIp.isEmpty()});
  v.info.append({QStringLiteral("public"), QCoreApplication::translate("DiagnosticsPage", "IPv6 support"),
                 n.ipv6Address.isEmpty() ? QCoreApplication::translate("DiagnosticsPage", "Not enabled")
                                         : n.ipv6Address,
                 !n.ipv6Address.isEmpty()});
  // One label for the whole network, VPN before CGNAT. A VPN that is merely suspected still reads
  // "Normal LAN" here, even though the VPN check below warns.
  QString environment;
  if (n.vpnAffectsCurrent || n.vpnConnected)
    environment = QCoreApplication::translate("DiagnosticsPage", "Possible VPN");
  else if (n.isCgnat)
    environment = QCoreApplication::translate("DiagnosticsPage", "Carrier-grade NAT (CGNAT)");
  else
    environment = QCoreApplication::translate("DiagnosticsPage", "Normal LAN");
  v.info.append(
      {QStringLiteral("hub"), QCoreApplication::translate("DiagnosticsPage", "Network Environment"), environment, false});
  // Label, icon name and a pointer to the value. The pointers lead into n, which outlives this
  // local table.
  const std::pair<const char*, std::pair<QString, const QString*>> optional[] = {
      {QT_TRANSLATE_NOOP("DiagnosticsPage", "Wi-Fi SSID"), {QStringLiteral("wifi"), &n.wifiSsid}},
      {QT_TRANSLATE_NOOP("DiagnosticsPage", "Gateway"), {QStringLiteral("router"), &n.defaultGateway}},
      {QT_TRANSLATE_NOOP("DiagnosticsPage", "Subnet"), {QStringLiteral("grid_view"), &n.subnetMask}},
      {QT_TRANSLATE_NOOP("DiagnosticsPage", "Network Segment"), {QStringLiteral("segment"), &n.networkSegment}},
      {QT_TRANSLATE_NOOP("DiagnosticsPage", "Network Type"), {QStringLiteral("settings_ethernet"), &n.networkType}},
  };
  // The second binding is the pair of icon name and value pointer, not the icon alone. Rows with
  // an empty value are left out instead of showing a placeholder.
  for (const auto& [label, icon] : optional)
    if (!icon.second->isEmpty())
      v.info.append({icon.first, QCoreApplication::translate("DiagnosticsPage", label), *icon.second, false});
}

// Both rows are always added, in this order, whether or not there is a finding.
void networkChecks(const NetworkDiagnostics& n, const Facts& f, DiagnosticsView& v) {
  v.networkChecks.append(
      {QCoreApplication::translate("DiagnosticsPage", "Carrier-grade NAT (CGNAT)"), n.isCgnat ? kWarn : kOk,
       n.isCgnat ? QCoreApplication::translate("DiagnosticsPage",
                                               "Carrier-grade NAT was detected and may affect device discovery.")
                 : QCoreApplication::translate("DiagnosticsPage", "No carrier-grade NAT was detected.")});
  QString vpn;
  if (f.vpnFlag) {
    // One line for the finding, then up to two lines with the daemon's own names and reasons,
    // joined by newlines. These two appear only under a VPN flag: leftover providers without a
    // flag are not shown.
    QStringList lines{QCoreApplication::translate(
        "DiagnosticsPage", "A possible VPN network interface was detected. VPN may affect device discovery.")};
    if (!n.vpnProviders.isEmpty())
      lines << QCoreApplication::translate("DiagnosticsPage", "Matched interfaces/services") + QStringLiteral(": ") +
                   n.vpnProviders.join(QStringLiteral(", "));
    if (!n.vpnReasons.isEmpty())
      lines << QCoreApplication::translate("DiagnosticsPage", "Detection basis") + QStringLiteral(": ") +
                   n.vpnReasons.join(QStringLiteral("; "));
    vpn = lines.join(QLatin1Char('\n'));
  } else {
    vpn = QCoreApplication::translate("DiagnosticsPage", "No VPN likely to affect discovery was detected.");
  }
  v.networkChecks.append({QStringLiteral("VPN"), f.vpnFlag ? kWarn : kOk, vpn});
}

void channels(const DiscoveryDiagnostics& d, const Facts& f, const QDateTime& now, DiagnosticsView& v) {
  const QString fallback = QCoreApplication::translate(
      "DiagnosticsPage", "Nearby devices may not all appear, but code or QR connection usually still works.");
  // The blank between the two sentences is part of the translated string, so a language that needs
  // none, such as Chinese, can leave it out.
  const QString fallbackWithOther =
      fallback +
      QCoreApplication::translate("DiagnosticsPage", " (other channels available, but some edge cases may still fail)");
  // A row appears only if the daemon reported the channel, but the missing channel still affects
  // the wording: broadcast failing without a multicast entry gets the plain fallback.
  if (f.hasMulticast) {
    v.channels.append({QCoreApplication::translate("DiagnosticsPage", "LAN Multicast"),
                       f.multicastWorking ? kOk : kWarn,
                       f.multicastWorking ? QCoreApplication::translate("DiagnosticsPage",
                                                                        "LAN multicast listener is bound successfully.")
                       : f.broadcastWorking ? fallbackWithOther
                                            : fallback});
  }
  if (f.hasBroadcast) {
    v.channels.append({QCoreApplication::translate("DiagnosticsPage", "LAN Broadcast"),
                       f.broadcastWorking ? kOk : kWarn,
                       f.broadcastWorking ? QCoreApplication::translate("DiagnosticsPage",
                                                                        "LAN broadcast listener is bound successfully.")
                       : f.multicastWorking ? fallbackWithOther
                                            : fallback});
  }
  // This row and the next are always added and carry the daemon's state as it came, so a report
  // without these sections shows two rows with state "info".
  const DiagnosticCheck& self = d.deviceDiscovery.selfTest;
  v.channels.append(
      {QCoreApplication::translate("DiagnosticsPage", "Device Discovery Test"), self.state,
       self.ok() ? QCoreApplication::translate("DiagnosticsPage", "Device discovery mechanism is running")
                 : QCoreApplication::translate("DiagnosticsPage",
                                               "Device discovery has not received a valid response yet") +
                       QStringLiteral(" · ") + formatLastSeen(d.deviceDiscovery.lastPacketAt, now)});
  const DiagnosticCheck& port = d.service.discoveryLanAccess;
  // The port number is fixed in the translated text and does not come from the report.
  v.channels.append(
      {QCoreApplication::translate("DiagnosticsPage", "Discovery Port LAN Access"), port.state,
       port.ok() ? QCoreApplication::translate("DiagnosticsPage", "The discovery port is reachable on LAN (53318).")
                 : QCoreApplication::translate("DiagnosticsPage",
                                               "The discovery port works on localhost but LAN access is limited (53318).")});
}

void services(const DiscoveryDiagnostics& d, const Facts& f, DiagnosticsView& v) {
  const ServiceDiagnostics& s = d.service;
  v.services.append({QCoreApplication::translate("DiagnosticsPage", "Local Service"), s.debugApi.state,
                     s.debugApi.ok() ? QCoreApplication::translate("DiagnosticsPage", "Local service is running.")
                                     : QCoreApplication::translate("DiagnosticsPage", "Please confirm daemon is running")});
  // On failure the daemon's own detail is shown untranslated, such as "bind: in use"; it may be
  // empty if the daemon sent none.
  v.services.append({QCoreApplication::translate("DiagnosticsPage", "File Transfer Service"), s.transferPortStatus.state,
                     s.transferPortStatus.ok()
                         ? QCoreApplication::translate("DiagnosticsPage", "File transfer port is listening.")
                         : s.transferPortStatus.detail});
  v.services.append(
      {QCoreApplication::translate("DiagnosticsPage", "Transfer Port LAN Access"), s.transferLanAccess.state,
       s.transferLanAccess.ok()
           ? QCoreApplication::translate("DiagnosticsPage", "The file transfer port is reachable on LAN (53317).")
           : QCoreApplication::translate("DiagnosticsPage",
                                         "The file transfer port works on localhost but LAN access is limited (53317).")});
  // Narrower than firewallBlocking: only the transfer port counts here. When the discovery port
  // alone warns, the firewall costs 15 points and brings a tip, but adds no row.
  if (s.transferLanAccess.warn() && !f.vpnFlag) {
    for (const SystemRestriction& r : d.network.systemRestrictions) {
      if (!isFirewall(r) || r.state == kOk) continue;
      v.services.append(
          {QCoreApplication::translate("DiagnosticsPage", "System Firewall"), r.state,
           QCoreApplication::translate(
               "DiagnosticsPage",
               "System firewall is enabled and may affect device discovery or incoming transfers. If Drovel cannot "
               "be discovered or cannot receive files, allow Drovel through the system firewall.")});
    }
  }
}

// Adds tips in a fixed order: same Wi‑Fi, firewall, VPN. The trimming at the end drops from the
// back, so the earlier tips take precedence.
void tips(const DiscoveryDiagnostics& d, const Facts& f, DiagnosticsView& v) {
  // Only a reported channel can fail here. With no broadcast entry the headline calls broadcast
  // blocked, yet this tip doesn't appear for that reason.
  const bool channelFailing = (f.hasBroadcast && !f.broadcastWorking) || (f.hasMulticast && !f.multicastWorking);
  if (channelFailing || !d.deviceDiscovery.selfTest.ok() || d.network.isCgnat) {
    v.tips << QCoreApplication::translate(
        "DiagnosticsPage",
        "Make sure both devices are on the same Wi‑Fi.\n\nBoth devices need to connect to the same Wi‑Fi or the same "
        "phone hotspot.\n\nFor example:\n• Both devices use the home Wi‑Fi\n• Or both devices use the same phone "
        "hotspot\n\nNote:\nSome school, office, or public Wi‑Fi networks may still isolate devices even under the "
        "same network name. In that case, devices may not appear, or they may appear but fail to connect.\n\nIf that "
        "happens, try:\n• Connecting both devices to the same phone hotspot\n• Checking whether AP isolation / "
        "device isolation is enabled on a home router");
  }
  // The warnings of the two ports count with a VPN present too, so this tip can stand next to the
  // VPN tip although the firewall row is hidden.
  if (d.service.transferLanAccess.warn() || d.service.discoveryLanAccess.warn() || f.firewallBlocking) {
    v.tips << QCoreApplication::translate(
        "DiagnosticsPage", "If devices still cannot connect or receive files, allow Drovel through the system firewall.");
  }
  if (f.vpnFlag) {
    v.tips << QCoreApplication::translate(
        "DiagnosticsPage",
        "VPN may affect device discovery.\n\nCommon cases include:\n• Corporate VPN\n• Clash / Shadowrocket\n• "
        "Tailscale / WireGuard\n• Auto-connected enterprise VPN\n\nVPN can change the network path and make devices "
        "harder to discover.\n\nRecommendation:\nIf VPN is enabled, turn it off temporarily and try again.");
  }
  while (v.tips.size() > 3) v.tips.removeLast();
}

}  // namespace

// The keys are the names QML reads. "ok" is worked out here, so QML needn't know which state text
// counts as good.
QVariantMap DiagnosticsRow::toMap() const {
  return {{QStringLiteral("title"), title},
          {QStringLiteral("state"), state},
          {QStringLiteral("ok"), state == kOk},
          {QStringLiteral("detail"), detail}};
}

QVariantMap DiagnosticsInfoRow::toMap() const {
  return {{QStringLiteral("icon"), icon},
          {QStringLiteral("label"), label},
          {QStringLiteral("value"), value},
          {QStringLiteral("copyable"), copyable}};
}

DiagnosticsView diagnosticsView(const DiscoveryDiagnostics& report, const QDateTime& now) {
  // Computed once and shared, so score, rows and tips judge channels, VPN and firewall by the same
  // rules.
  const Facts f = factsOf(report);
  DiagnosticsView v;
  headline(report, f, v);
  score(report, f, v);
  information(report.network, v);
  networkChecks(report.network, f, v);
  channels(report, f, now, v);
  services(report, f, v);
  tips(report, f, v);
  return v;
}

QString formatLastSeen(const std::optional<QDateTime>& lastPacketAt, const QDateTime& now) {
  // The daemon's zero time is a valid date in year 1, so isValid() alone would let it through and
  // the age would come out as millions of hours.
  if (!lastPacketAt || !lastPacketAt->isValid() || lastPacketAt->date().year() <= 1)
    return QCoreApplication::translate("DiagnosticsPage", "No discovery packets received yet");
  const qint64 ageMs = lastPacketAt->msecsTo(now);
  // A packet time ahead of now gives a negative age and ends here too, so clocks that differ never
  // produce a negative number.
  if (ageMs < 5000) return QCoreApplication::translate("DiagnosticsPage", "Discovered just now");
  // Integer division drops the rest at each step: 59,900 ms is 59 s, 90 s is 1 min, 3,599 s is 59
  // min. Hours are the largest unit, so two days read as 48 h.
  const qint64 seconds = ageMs / 1000;
  if (seconds < 60) return QCoreApplication::translate("DiagnosticsPage", "Last seen %1s ago").arg(seconds);
  if (seconds < 3600) return QCoreApplication::translate("DiagnosticsPage", "Last seen %1 min ago").arg(seconds / 60);
  return QCoreApplication::translate("DiagnosticsPage", "Last seen %1 h ago").arg(seconds / 3600);
}

}  // namespace drovel::app
