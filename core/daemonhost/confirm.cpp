/*
 * Holds an incoming transfer until the user answers, and keeps the list of devices that skip the
 * question. Handle blocks its calling thread on a table entry that Accept, Decline or Close,
 * called from another thread, wakes; without an answer it refuses at the deadline. The mutex
 * guards the table, the trusted list and the closed flag, and an entry's decided flag settles
 * which answer counts: the first one. Changes to the trusted list are written to disk while the
 * mutex is held, so the file follows the order of the changes in memory.
 */
#include "daemonhost/confirm.h"

#include "common/env.h"
#include "common/files.h"
#include "common/paths.h"

namespace drovel::daemonhost {

using common::Json;

// A missing or blank file, or one whose "devices" is absent or null, is an empty list and not
// damage. Only content of the wrong shape sets the flag, which makes LoadAndReconcile move the
// file aside.
TrustedMap loadTrustedReceiveDevices(const std::string& path, bool* damaged) {
  if (damaged != nullptr) *damaged = false;
  auto data = common::ReadFile(path);
  if (!data.ok() || common::TrimSpace(*data).empty()) return {};
  auto bad = [damaged]() -> TrustedMap {
    if (damaged != nullptr) *damaged = true;
    return {};
  };
  auto doc = common::ParseJson(*data);
  if (!doc.ok() || !doc->is_object()) return bad();
  const Json* devices = common::FindKey(*doc, "devices");
  if (devices == nullptr || devices->is_null()) return {};
  if (!devices->is_object()) return bad();
  TrustedMap out;
  for (auto it = devices->begin(); it != devices->end(); ++it) {
    // One value of the wrong type rejects the whole file; entries already read are dropped with
    // it.
    if (!it.value().is_string()) return bad();
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

common::Error saveTrustedReceiveDevices(const std::string& path, const TrustedMap& devices) {
  Json list = Json::object();
  for (const auto& [id, name] : devices) list[id] = name;  // std::map: ascending order
  Json doc = Json::object();
  doc["devices"] = list;
  const std::string dir = common::Dir(path);
  if (!dir.empty() && dir != "." && dir != path) {
    if (common::Error err = common::MkdirAll(dir, common::kDirMode); !err.ok()) return err;
  }
  return common::WriteFileAtomic(path, common::EncodeJson(doc, 2), common::kSecretMode);
}

std::pair<TrustedMap, bool> reconcileTrustedReceiveDevices(const TrustedMap& devices,
                                                          const std::function<bool(const std::string&)>& keep) {
  if (devices.empty()) return {devices, false};
  TrustedMap out;
  for (const auto& [id, name] : devices) {
    if (keep(id)) out[id] = name;
  }
  // Entries are only ever left out, so a smaller size is enough to tell that something changed: 3
  // devices in and 2 out means the file must be rewritten.
  const bool dropped = out.size() != devices.size();
  return {std::move(out), dropped};
}

ReceiveConfirm::ReceiveConfirm(std::string path, bool enabled, std::chrono::milliseconds wait, logger::Logger log)
    : path_(std::move(path)), wait_(wait), log_(log), saveLog_(std::move(log)), enabled_(enabled) {}

// The caller holds the mutex. A failed write goes to the log alone, and the list in memory keeps
// the change.
void ReceiveConfirm::saveTrustedLocked() { saveLog_.Report(path_, saveTrustedReceiveDevices(path_, trusted_)); }

void ReceiveConfirm::LoadAndReconcile(const std::function<bool(const std::string&)>& trusted) {
  bool damaged = false;
  TrustedMap loaded = loadTrustedReceiveDevices(path_, &damaged);
  if (damaged) {
    // Kept aside for the user rather than silently overwritten: the list
    // starts empty, so senders are asked again.
    auto moved = common::MoveAsideCorrupt(path_);
    log_.Warn("store damaged, moved aside; starting empty",
              {{"path", path_}, {"movedTo", moved.ok() ? *moved : std::string()},
               {"err", moved.ok() ? common::Error("invalid trusted receive devices", common::ErrorKind::kPermanent)
                                  : moved.error()}});
  }
  // The callback runs before the mutex is taken, so it may take locks of its own.
  auto [kept, dropped] = reconcileTrustedReceiveDevices(loaded, trusted);
  std::lock_guard lock(mu_);
  trusted_ = kept;
  if (dropped) {
    saveTrustedLocked();
    log_.Info("trusted_receive_devices reconciled", {{"remaining", static_cast<int64_t>(trusted_.size())}});
  }
}

transfer::SendResponse ReceiveConfirm::Handle(const transfer::SendRequest& req,
                                              const std::function<void()>& pending) {
  transfer::SendResponse accept;
  accept.accepted = true;
  auto refuse = [](const char* reason) {
    transfer::SendResponse r;
    r.accepted = false;
    r.reason = reason;
    return r;
  };
  if (!enabled_) return accept;

  bool trusted = false;
  {
    std::lock_guard lock(mu_);
    // Any peer can claim a trusted device's id; only one whose certificate
    // proved it skips the question.
    trusted = req.remoteDeviceProven && !req.remoteDeviceId.empty() && trusted_.count(req.remoteDeviceId) > 0;
  }
  // Nothing else passes unasked: the user's yes answers one request on one
  // connection (the engine asks only for an exchange's first segment), so
  // a session id seen before, from this peer or any other, is asked again.
  if (trusted) return accept;

  auto entry = std::make_shared<Pending>();
  entry->req = req;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the insert: a request is either refused here or already in
    // the table when Close collects the entries to wake.
    if (closed_) return refuse(kReasonShuttingDown);
    pending_[req.sessionId] = entry;
  }
  // Whatever happens from here on, our entry leaves the table; a newer
  // request that took the same session id keeps its own.
  struct Remove {
    ReceiveConfirm* self;
    const std::shared_ptr<Pending>& entry;
    ~Remove() {
      std::lock_guard lock(self->mu_);
      auto it = self->pending_.find(entry->req.sessionId);
      if (it != self->pending_.end() && it->second == entry) self->pending_.erase(it);
      entry->decided = true;  // a late answer finds nothing to change
    }
  } remove{this, entry};

  // Called without the mutex and after the entry is in the table, so an answer given from within
  // the callback already finds it. The wait time starts only once it returns.
  if (pending) pending();

  // Declared after the Remove guard and so destroyed before it. The guard's destructor locks the
  // same mutex and would deadlock in the other order.
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  // The result is the condition's value at the end, so an answer that arrives just at the deadline
  // still counts.
  const bool answered = entry->cv.wait_until(lock, deadline, [&] { return entry->decided || closed_; });
  if (!answered) {
    entry->decided = true;
    return refuse(kReasonTimeout);
  }
  // An answer given before the thread woke wins over the closing.
  if (!entry->decided) {  // closed while waiting
    entry->decided = true;
    return refuse(kReasonShuttingDown);
  }
  return entry->answer ? accept : refuse(kReasonDeclined);
}

ReceiveConfirm::AcceptOutcome ReceiveConfirm::Accept(const std::string& session_id, bool trust_device) {
  AcceptOutcome out;
  std::shared_ptr<Pending> entry;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(session_id);
    // A second answer, or one that comes after the timeout, leaves found false and changes
    // nothing.
    if (it == pending_.end() || it->second->decided) return out;
    entry = it->second;
    out.found = true;
    out.req = entry->req;
    // An empty id is not stored, since Handle never lets one skip the question.
    if (trust_device && !entry->req.remoteDeviceId.empty()) {
      trusted_[entry->req.remoteDeviceId] = entry->req.remoteDeviceName;
      saveTrustedLocked();
      out.trusted = true;
    }
    entry->decided = true;
    entry->answer = true;
  }
  // Handle may wake and drop its entry from the table before this line; the local pointer keeps
  // the condition variable alive.
  entry->cv.notify_all();
  return out;
}

bool ReceiveConfirm::Decline(const std::string& session_id) {
  std::shared_ptr<Pending> entry;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(session_id);
    if (it == pending_.end() || it->second->decided) return false;
    entry = it->second;
    entry->decided = true;
    entry->answer = false;
  }
  entry->cv.notify_all();
  return true;
}

namespace {

// Entries from `offset` on while they stay within `limit` and about
// `bytes` of JSON; at least one when any remains.
Json EntriesJson(const protocol::FileList& files, size_t offset, size_t limit, size_t bytes) {
  Json list = Json::array();
  size_t used = 0;
  for (auto it = files.At(offset); it != files.end() && list.size() < limit; ++it) {
    Json e = it->ToJson();
    used += common::EncodeJson(e).size();
    // With a budget of 100 and entries of 60 bytes each, the second brings the sum to 120 and is
    // left out. A first entry of 150 is still added, so a reader paging through the list always
    // moves on.
    if (used > bytes && !list.empty()) break;
    list.push_back(std::move(e));
  }
  return list;
}

}  // namespace

Json PendingSummaryJson(const transfer::SendRequest& req) {
  Json j = Json::object();
  j["entryCount"] = static_cast<int64_t>(req.files.size());
  // Directories count as entries but not as files: 5 entries with 2 directories give a fileCount
  // of 3.
  j["fileCount"] = static_cast<int64_t>(req.files.size() - req.files.DirectoryCount());
  j["files"] = EntriesJson(req.files, 0, kPendingSummaryEntries, kPendingSummaryBytes);
  j["remoteDeviceId"] = req.remoteDeviceId;
  j["remoteDeviceName"] = req.remoteDeviceName;
  j["remotePlatform"] = req.remotePlatform;
  j["sessionId"] = req.sessionId;
  j["totalBytes"] = req.files.TotalBytes();
  return j;
}

Json ReceiveConfirm::PendingJson() {
  // The requests are copied under the lock (their entries are shared, not
  // copied) and summarised outside it.
  std::vector<transfer::SendRequest> reqs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : pending_) {
      // A decided entry stays in the table until its Handle call returns, so it is skipped here.
      if (!entry->decided) reqs.push_back(entry->req);
    }
  }
  Json list = Json::array();
  for (const auto& r : reqs) list.push_back(PendingSummaryJson(r));
  return list;
}

std::optional<Json> ReceiveConfirm::PendingFiles(const std::string& session_id, size_t offset, size_t limit) {
  transfer::SendRequest req;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(session_id);
    if (it == pending_.end() || it->second->decided) return std::nullopt;
    // Copied so that the page is built after the mutex is released, even if the request is
    // answered meanwhile.
    req = it->second->req;
  }
  Json j = Json::object();
  j["files"] = EntriesJson(req.files, offset, limit, kPendingPageBytes);
  j["offset"] = static_cast<int64_t>(offset);
  j["sessionId"] = req.sessionId;
  j["total"] = static_cast<int64_t>(req.files.size());
  return j;
}

TrustedMap ReceiveConfirm::TrustedCopy() {
  std::lock_guard lock(mu_);
  return trusted_;
}

void ReceiveConfirm::Untrust(const std::string& device_id) {
  std::lock_guard lock(mu_);
  auto it = trusted_.find(device_id);
  // An unknown device returns early and causes no write.
  if (it == trusted_.end()) return;
  trusted_.erase(it);
  saveTrustedLocked();
}

// Wakes the waiting Handle calls but does not wait for them to return, so the object must outlive
// them.
void ReceiveConfirm::Close() {
  std::vector<std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, e] : pending_) waiting.push_back(e);
  }
  for (auto& e : waiting) e->cv.notify_all();
}

}  // namespace drovel::daemonhost
