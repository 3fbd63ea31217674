// The network self-check report (/discovery/diagnostics) and its parts, as
// Service::DiagnosticsReport builds them. Plain records; ToJson writes the
// keys in the order stated.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/times.h"
#include "discovery/discovery.h"
#include "netaddr/netinspect.h"

namespace drovel::api {

// One check of the self-check report.
struct DiagnosticCheck {
  std::string State;   // "ok", "warn" or "error"
  std::string Detail;  // left out of the JSON when empty
  common::Json ToJson() const;
};

struct ServiceDiagnostics {
  std::string DebugAPIURL;   // "http://127.0.0.1:<api port>/healthz"
  std::string TransferAddr;  // own IP ":" transfer port, never bracketed
  int64_t TransferPort = 0;
  DiagnosticCheck DebugAPI;
  DiagnosticCheck DiscoveryLANAccess;
  DiagnosticCheck TransferLANAccess;
  DiagnosticCheck TransferPortStatus;
  // "debugApiUrl"?, "transferAddr"?, "transferPort", "debugApi",
  // "discoveryLanAccess", "transferLanAccess", "transferPortStatus".
  common::Json ToJson() const;
};

struct DeviceDiscoveryDiagnostics {
  int64_t RecentDeviceCount = 0;
  common::Time LastPacketAt;  // unset when no datagram was ever counted
  DiagnosticCheck SelfTest;
  // "recentDeviceCount", "lastPacketAt", "selfTest".
  common::Json ToJson() const;
};

// The network self-check report (/discovery/diagnostics).
struct DiagnosticsReport {
  std::optional<std::vector<std::string>> SelectedListenAddrs;
  std::string SelectedAdvertise;
  std::string SelectionReason;
  std::map<std::string, discovery::StrategyStatus> Strategies;
  netaddr::NetworkSnapshot Network;
  ServiceDiagnostics Service;
  DeviceDiscoveryDiagnostics DeviceDiscovery;
  std::vector<std::string> Suggestions;
  // "selectedListenAddrs" (null when empty), "selectedAdvertiseAddr",
  // "selectionReason", "strategies", "network", "service",
  // "deviceDiscovery", "suggestions" (null when empty), in that order.
  common::Json ToJson() const;
};

// The suggestion codes of the report, in their fixed order, each once.
std::vector<std::string> buildDiagnosticSuggestions(const netaddr::NetworkSnapshot& network,
                                                    const discovery::Diagnostics& diag,
                                                    const ServiceDiagnostics& service,
                                                    const DeviceDiscoveryDiagnostics& devices);
// Whether a TCP connection to host (bracketed when it holds ":") and port
// opens within `timeout`; it is closed at once.
bool tcpDialOK(const std::string& host, int64_t port, common::Duration timeout);

}  // namespace drovel::api
