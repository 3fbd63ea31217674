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

namespace drovel::service {

// One check of the self-check report.
struct DiagnosticCheck {
  std::string state;   // "ok", "warn" or "error"
  std::string detail;  // left out of the JSON when empty
  common::Json ToJson() const;
};

struct ServiceDiagnostics {
  std::string debugApiUrl;   // "http://127.0.0.1:<api port>/healthz"
  std::string transferAddr;  // own IP ":" transfer port, never bracketed
  int64_t transferPort = 0;
  DiagnosticCheck debugApi;
  DiagnosticCheck discoveryLanAccess;
  DiagnosticCheck transferLanAccess;
  DiagnosticCheck transferPortStatus;
  // "debugApiUrl"?, "transferAddr"?, "transferPort", "debugApi",
  // "discoveryLanAccess", "transferLanAccess", "transferPortStatus".
  common::Json ToJson() const;
};

struct DeviceDiscoveryDiagnostics {
  int64_t recentDeviceCount = 0;
  common::Time lastPacketAt;  // unset when no datagram was ever counted
  DiagnosticCheck selfTest;
  // "recentDeviceCount", "lastPacketAt", "selfTest".
  common::Json ToJson() const;
};

// The network self-check report (/discovery/diagnostics).
struct DiagnosticsReport {
  std::optional<std::vector<std::string>> selectedListenAddrs;
  std::string selectedAdvertiseAddr;
  std::string selectionReason;
  std::map<std::string, discovery::StrategyStatus> strategies;
  netaddr::NetworkSnapshot network;
  ServiceDiagnostics service;
  DeviceDiscoveryDiagnostics deviceDiscovery;
  std::vector<std::string> suggestions;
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

}  // namespace drovel::service
