// Receive confirmation: incoming send requests wait here for the user's
// answer unless confirmation is off or the sender is on the trusted receive
// list (trusted_receive_devices.json) and its certificate proved its id.
// An answer belongs to the one request (and connection) it was given for:
// no session id is remembered as approved, so a request that reuses one is
// asked like any other.
//
// One lock guards the pending requests and the trusted list. It is held for map reads and writes and for writing the
// small trusted file, never while waiting for the user (the wait releases
// it) and never while calling the core service. A failed save of the file is
// logged (once per cause) and memory keeps the list.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "service/savelog.h"
#include "common/error.h"
#include "common/json.h"
#include "logger/logger.h"
#include "transfer/manager.h"

namespace drovel::daemonhost {

using TrustedMap = std::map<std::string, std::string>;  // device id -> device name

// The "devices" of the file; an empty map when it is missing, unreadable or
// not of the form {"devices": {id: name}}. `damaged` (when given) tells
// whether the file was there but could not be decoded.
TrustedMap loadTrustedReceiveDevices(const std::string& path, bool* damaged = nullptr);
// Writes {"devices": {...}} indented by two spaces, sorted keys, no final
// line feed, mode 0600, beside itself and renamed into place; the folder is
// made first (0755).
common::Error saveTrustedReceiveDevices(const std::string& path, const TrustedMap& devices);
// The entries whose id satisfies `keep`, and whether any was dropped. An
// empty map comes back unchanged.
std::pair<TrustedMap, bool> reconcileTrustedReceiveDevices(const TrustedMap& devices,
                                                          const std::function<bool(const std::string&)>& keep);

// A pending receive as the API shows it: "entryCount" (the manifest's
// entries), "fileCount" (those whose kind is not "directory"), "files" (the
// first entries, at most kPendingSummaryEntries and about
// kPendingSummaryBytes of JSON; all of them when the manifest is that
// small), "remoteDeviceId", "remoteDeviceName", "remotePlatform",
// "sessionId" and "totalBytes" (the sum of the entries' sizes). The whole
// list is read page by page (ReceiveConfirm::PendingFiles).
inline constexpr size_t kPendingSummaryEntries = 32;
inline constexpr size_t kPendingSummaryBytes = 32 * 1024;
inline constexpr size_t kPendingPageBytes = 1024 * 1024;
common::Json PendingSummaryJson(const transfer::SendRequest& req);

// Refusal reasons the sender sees.
inline constexpr const char* kReasonTimeout = "peer did not confirm within 60 seconds";
inline constexpr const char* kReasonDeclined = "declined by user";
inline constexpr const char* kReasonShuttingDown = "receiver is shutting down";

class ReceiveConfirm {
 public:
  // `path`: trusted_receive_devices.json. `wait`: how long a request waits
  // for the user (60 s in the daemon).
  ReceiveConfirm(std::string path, bool enabled, std::chrono::milliseconds wait, logger::Logger log);

  // Loads the trusted list and keeps only the entries that `trusted` (the
  // registry's view) still accepts; a changed list is saved and logged.
  void LoadAndReconcile(const std::function<bool(const std::string&)>& trusted);

  // The transfer engine's receive request handler. Runs on a connection
  // task; may wait up to `wait` for Accept or Decline.
  transfer::SendResponse Handle(const transfer::SendRequest& req, const std::function<void()>& pending);

  struct AcceptOutcome {
    bool found = false;    // false: no pending request (404)
    bool trusted = false;  // the sender was put on the trusted list
    transfer::SendRequest req;
  };
  // Answers a pending request with yes. Lookup, trust and the answer happen
  // under one lock, so a request that has just expired is never approved
  // after its sender was refused. A request that already has an answer
  // counts as not pending.
  AcceptOutcome Accept(const std::string& session_id, bool trust_device);
  // Answers with no; false when nothing is pending under that id.
  bool Decline(const std::string& session_id);

  // The pending receives as the API lists them (an array, maybe empty):
  // each a summary (see PendingSummaryJson), whatever its manifest's size.
  common::Json PendingJson();
  // One page of a pending request's entries: {"files", "offset", "sessionId",
  // "total"}, at most `limit` entries from `offset` on, fewer when their
  // JSON would pass kPendingPageBytes (never none while any remain);
  // nullopt when nothing is pending under that id.
  std::optional<common::Json> PendingFiles(const std::string& session_id, size_t offset, size_t limit);
  TrustedMap TrustedCopy();
  // Removes `device_id` (untrimmed) from the trusted list and saves it.
  void Untrust(const std::string& device_id);

  void SetEnabled(bool on) { enabled_ = on; }
  bool Enabled() const { return enabled_; }

  // Wakes every waiting request, which is refused; later requests are
  // refused at once. For shut-down.
  void Close();

 private:
  struct Pending {
    transfer::SendRequest req;
    bool decided = false;
    bool answer = false;
    std::condition_variable cv;
  };

  // Saves the trusted list; a failure is logged. Called with mu_ held.
  void saveTrustedLocked();

  const std::string path_;
  const std::chrono::milliseconds wait_;
  logger::Logger log_;
  service::SaveLog saveLog_;
  std::atomic<bool> enabled_;

  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  TrustedMap trusted_;
};

}  // namespace drovel::daemonhost
