// Internal to the transfer engine: the exchanges of both sides that need no
// engine state (hello features, version, resume and send-request
// negotiation, the answers the listener writes) and the certificate
// helpers. Each runs on the caller's task over a transport it owns.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "protocol/message.h"
#include "protocol/transport.h"

namespace drovel::transfer {

using common::Error;
using common::Result;

// How long the dialer waits for "send_response": above the receiver's 60 s
// confirmation wait. Each "send_request_pending" starts the wait anew.
inline constexpr std::chrono::seconds kSendResponseWait{120};
// How long the dialer waits for the final "control_ack": the receiver
// answers only after its last file is verified and moved into place.
inline constexpr std::chrono::minutes kFinalAckWait{10};

// The dialer's feature list of "hello", in order.
std::vector<std::string> HelloFeatures(bool hash_enabled, bool tls_enabled);

// Lower-case hex SHA-256 of a certificate's DER bytes.
std::string fingerprintDER(std::string_view der);
// The pin key: "device:" and the common name, else "host:" and the host.
std::string trustStoreKey(std::string_view common_name, std::string_view host);
// The PEM pair of a new RSA-2048 self-signed certificate for `device_id`.
Result<std::pair<std::string, std::string>> generateSelfSignedCertPEM(std::string_view device_id);

Result<protocol::CompatibilityProfile> negotiateVersionClient(protocol::LineSessionTransport& tp,
                                                              std::chrono::seconds idle);
Result<protocol::CompatibilityProfile> negotiateVersionServer(protocol::LineSessionTransport& tp);
Result<int64_t> negotiateResumeClient(protocol::LineSessionTransport& tp, std::chrono::seconds idle,
                                      const std::string& name, const std::string& relative_path, int64_t size,
                                      const std::string& sha256);
Error writeSendRequest(protocol::LineSessionTransport& tp, const std::string& session_id,
                       const std::string& task_id, const std::vector<protocol::FileMetadata>& files,
                       const std::string& device_id, const std::string& device_name, const std::string& platform);
// Writes the request and reads until the answer; each read waits at most
// kSendResponseWait (and ends with the connection's bound context).
Error negotiateSendRequest(protocol::LineSessionTransport& tp, const std::function<void()>& pending,
                           const std::string& session_id, const std::string& task_id,
                           const std::vector<protocol::FileMetadata>& files, const std::string& device_id,
                           const std::string& device_name, const std::string& platform);
// readFinalControlAck under a read deadline of kFinalAckWait.
Error awaitFinalControlAck(protocol::LineSessionTransport& tp);
Error writeSendResponse(protocol::LineSessionTransport& tp, bool accepted, const std::string& reason);
Error writeSendRequestPending(protocol::LineSessionTransport& tp);
Result<protocol::ResumeQuery> decodeResumeQueryMessage(const protocol::Message& msg);
Error writeResumeAck(protocol::LineSessionTransport& tp, const protocol::ResumeAck& ack);

}  // namespace drovel::transfer
