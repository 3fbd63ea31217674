// What a caller hands the engine to send, and the progress it gets back.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/queue.h"
#include "protocol/media.h"

namespace drovel::transfer {

// One thing to send, as the core service built it from its scan. Not
// serialized as such; the engine turns it into a manifest entry.
struct SendItem {
  std::string path;          // local path; opened for kind "file"; reported as "filePath"
  std::string relativePath;  // the entry's path inside the send (sent blank-trimmed)
  int64_t size = 0;          // below 1: the engine takes the size from the file
  int64_t modifiedAt = 0;    // Unix ms; 0: taken from the file
  protocol::MediaAttributes media;
  std::string kind;  // "file", "directory", "symlink"; empty: derived
  uint32_t mode = 0;
  std::string linkTarget;
  std::map<std::string, std::string> xattrs;
  std::vector<std::string> acl;
};

// "stable" or "fast"; every other value behaves as "stable".
inline constexpr std::string_view kProfileStable = "stable";
inline constexpr std::string_view kProfileFast = "fast";
inline bool IsFastProfile(std::string_view profile) { return profile == kProfileFast; }

// Handed to a send's progress callback after every chunk, on the send's task.
struct Progress {
  std::string sessionId;
  std::string filePath;    // the item's local path
  int64_t sentBytes = 0;   // bytes of this file sent so far, resume offset included
  int64_t totalBytes = 0;  // the file's size from its entry
};
using ProgressCallback = std::function<void(const Progress&)>;

// The receiving side of a streamed send's item queue; the caller closes it
// when no more items will come.
using SendItemQueue = common::BoundedQueue<SendItem>;
// The session's current total bytes (a streamed send asks it for every
// event that reports the total). May be absent (counts as 0).
using TotalBytesFunc = std::function<int64_t()>;

}  // namespace drovel::transfer
