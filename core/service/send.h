// The send session driver's pure pieces: how a send is classified from its
// roots, how the items of a plain-file stream are built, and how a send's
// session id is made. The driver itself is made of Service methods
// (service.h, send.cpp).
//
// Threads: every function here is safe to call from any thread; only
// newSendSessionID shares state (an atomic).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "scan/scan.h"
#include "common/error.h"
#include "transfer/items.h"

namespace drovel::service {

// How one send runs, fixed once at its start from its roots.
enum class SendClass {
  kDirect,       // 1..16 plain roots: one list to the batch send, profile "fast"
  kPlainStream,  // more than 16 plain roots: a bounded queue to the streamed send, "fast"
  kScanned,      // anything else: a scanner task feeds the streamed send, "stable"
};

// Queue sizes: a plain-file stream queues min(items, 512); a scanned send
// the batch size held to 512..2048.
inline constexpr size_t kPlainStreamQueueMax = 512;
inline constexpr int64_t kScanQueueMin = 512;
inline constexpr int64_t kScanQueueMax = 2048;

// "session_scanning" pacing: at most one per kScanEventGap while entries are
// found, plus a forced one every ServiceOptions::scanTick until the send
// ends.
inline constexpr std::chrono::milliseconds kScanEventGap{120};

// The error of a send that has nothing to send.
inline constexpr const char* kNoFilesToSend = "no files to send";

// A root whose status (links not followed) shows a regular file that is not
// a link and whose name needs no media companion.
bool isFastPlainRootPath(const std::string& path);

struct SendClassification {
  std::string profile;  // "fast" or "stable"
  bool direct = false;
  SendClass cls = SendClass::kScanned;
};
// 1..16 plain roots: ("fast", direct); any root not plain: ("stable", not
// direct); else ("fast", not direct) -- also for no roots at all, which
// then fails as a plain-file stream with nothing to send.
SendClassification classifySendProfile(const std::vector<std::string>& paths);

// The items of a plain-file stream, in root order: each root's status is
// taken again (links not followed); a root that no longer exists or is no
// longer a regular file is skipped, any other status failure is returned.
// Each item gets the root's last element as its relative path, its size
// and mtime (Unix ms), kind "file", and then the best matching spec's
// overrides. The second value is the sum of the sizes.
common::Result<std::pair<std::vector<transfer::SendItem>, int64_t>> buildPlainRootSendItems(
    const std::vector<std::string>& paths, const scan::SpecIndex& index);

// Field-by-field conversion of a scanned entry.
transfer::SendItem toSendItem(scan::SendEntry&& entry);

// The scanned queue's size for a batch size: clamp(batch, 512, 2048).
size_t scanQueueSize(int64_t batch_size);

// A new session id: the decimal Unix time in nanoseconds, made strictly
// larger than every id this process gave before, so two sends created in
// the same clock tick never share an id.
std::string newSendSessionID();

}  // namespace drovel::service
