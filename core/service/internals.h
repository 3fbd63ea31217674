// Internal to package service: the session-state sets and the free helpers
// that the service's files and the package's tests share, beside the
// Service class itself (service.h).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "device/device.h"
#include "logger/logger.h"
#include "service/service.h"
#include "session/store.h"

namespace drovel::service {

using common::Error;
using common::Result;
using session::State;

// Sets of session states the service acts on.
// Before files flow: a send's own steps may still advance from these.
inline constexpr std::initializer_list<State> kPreTransferStates = {
    State::kInit, State::kConnecting, State::kScanning, State::kHandshaking, State::kReady, State::kAwaitingConfirm};
// Unfinished at start-up: an earlier run left these; they become "failed".
inline constexpr std::initializer_list<State> kUnfinishedAtStart = {
    State::kReady,       State::kPaused,       State::kScanning,       State::kConnecting,
    State::kHandshaking, State::kTransferring, State::kAwaitingConfirm};
// Active with a peer: a goodbye from that peer fails these.
inline constexpr std::initializer_list<State> kActiveWithPeer = {State::kReady,        State::kScanning,
                                                                 State::kConnecting,   State::kHandshaking,
                                                                 State::kTransferring, State::kAwaitingConfirm};
// Not pending: what ListPendingSessions leaves out.
inline constexpr std::initializer_list<State> kNotPending = {State::kCompleted, State::kClosed, State::kCancelled};

// ---- the device id and name ----
// The configured id (trimmed) when not blank; else the id in `path`
// (trimmed) when not blank; else a new random id written to `path` (0600,
// folder 0755). An empty path gives a new id that is not stored. A read
// error other than absence is returned.
// The configured id, else the id file's 32 hexadecimal characters, else a
// new id written there (a file holding anything else is moved aside first).
Result<std::string> resolveOrCreateDeviceID(const std::string& configured, const std::string& path,
                                            const logger::Logger& log = logger::Default());
// 32 lower-case hex characters from the system's random source.
Result<std::string> randomDeviceID();
// The name the daemon gives itself when no name is configured: the
// computer's own name (common::platform::ComputerName), "HOSTNAME",
// "DEVICE_NAME" (the first that is not blank), else "Drovel".
std::string ownDefaultDeviceName();
// `name` when it is not blank, else ownDefaultDeviceName().
std::string nonBlankDeviceName(const std::string& name);

// A target without a port gets ":" and `port`; a host containing ":" is put
// in brackets. A target that already splits into host and port is kept.
std::string normalizeSendTarget(const std::string& target, int64_t port);

// ---- peers ----
// The shown device list: a "scan:" placeholder is hidden when a device with
// a real id is listed at its address; then the first device of each key
// (trimmed id, else trimmed connect code, else address text) is kept.
std::vector<device::Device> dedupeDevices(const std::vector<device::Device>& list);

// The host part of a "drovel://host:port[/code]" link, when the link has
// that direct form (a URI whose host part carries an all-digit port).
struct DirectLink {
  std::string host;      // brackets removed; may be empty
  std::string portText;  // digits as written
  std::string code;      // the path trimmed of "/", upper-cased
};
std::optional<DirectLink> parseDirectLink(std::string_view link);

}  // namespace drovel::service
