#pragma once
// The network diagnostics page's verdicts as pure functions of the
// daemon's report and the present time: the headline, the score with its
// deductions, the rows of the four groups and up to three tips, in the
// active language (the app's translator). The daemon's own suggestion
// texts are never shown.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

#include "bridge/models.h"

namespace drovel::app {

// A check: its title, the state it shows ("ok" shows a check mark, any
// other state a warning) and its detail.
struct DiagnosticsRow {
  QString title;
  QString state;
  QString detail;
  QVariantMap toMap() const;
  bool operator==(const DiagnosticsRow&) const = default;
};

// A line of the network information card.
struct DiagnosticsInfoRow {
  QString icon;
  QString label;
  QString value;
  bool copyable = false;  // a "Copy" link puts the value on the clipboard
  QVariantMap toMap() const;
  bool operator==(const DiagnosticsInfoRow&) const = default;
};

struct DiagnosticsView {
  QString headlineTitle;
  QString headlineDetail;
  bool headlineOk = false;
  int score = 100;
  QStringList deductions;  // the chips, in the order of the score rules
  QList<DiagnosticsInfoRow> info;
  QList<DiagnosticsRow> networkChecks;  // CGNAT, VPN
  QList<DiagnosticsRow> channels;       // multicast, broadcast (each when present), discovery test, discovery port
  QList<DiagnosticsRow> services;       // local service, transfer service, transfer port, firewalls
  QStringList tips;                     // at most three
  bool operator==(const DiagnosticsView&) const = default;
};

DiagnosticsView diagnosticsView(const DiscoveryDiagnostics& report, const QDateTime& now);

// How long ago the last discovery packet came; whole seconds, minutes and
// hours, truncated. None or the zero time: no packet yet; under 5 s (the
// future included): just now.
QString formatLastSeen(const std::optional<QDateTime>& lastPacketAt, const QDateTime& now);

}  // namespace drovel::app
