// Internal to the transfer engine: the plans that turn send items into
// manifest entries (kind, times, MIME type, digest), file
// digests, the pool of file buffers and the retry classes of send errors.
//
// Everything here is a plain function (the pool is locked inside), safe to
// call from any thread. Knobs named below are read from the environment at
// each call unless a Knobs value is given.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "common/context.h"
#include "common/error.h"
#include "protocol/message.h"
#include "transfer/items.h"
#include "transfer/knobs.h"

namespace drovel::transfer {

// One entry of a send.
struct SendPlan {
  SendItem item;
  protocol::FileMetadata meta;
  std::string sum;  // lower-case hex SHA-256, or ""
};

// OpenSSL's SHA-256, fetched once for the process: EVP_sha256() makes
// every digest's start look it up again (under a lock), and files are
// hashed by the thousand, on several threads.
const EVP_MD* Sha256();

// Lower-case hexadecimal SHA-256 of the whole file (64 characters). Stops
// with the context's error when `ctx` (may be null) ends.
common::Result<std::string> FileSHA256(const std::string& path, const common::Context* ctx = nullptr);

// The largest file hashed before sending (0: no limit).
int64_t hashPrecalcLimitBytes();

// Kind and modification time (Unix ms) of an item under `profile`.
common::Result<std::pair<std::string, int64_t>> deriveSendPlanMetadata(std::string_view profile,
                                                                      const SendItem& item);
// Size (taken from the file when `known_size` < 1) and digest ("" unless
// `hash` is set and the size is within the hash limit).
common::Result<std::pair<int64_t, std::string>> fileStatAndHash(const std::string& path, int64_t known_size,
                                                               bool hash);
// Plans for `items` in order ("fileId" 1, 2, ...) and the total bytes of
// the "file" entries. The first failing item (in order) fails the whole.
// The digests are computed on up to kHashThreads threads at once (the
// caller's among them); when `ctx` (may be null) ends, hashing stops with
// its error.
inline constexpr int kHashThreads = 4;
common::Result<std::pair<std::vector<SendPlan>, int64_t>> buildSendPlansWithProfile(
    const std::vector<SendItem>& items, bool hash, std::string_view profile, const common::Context* ctx = nullptr);

// Profile settings. The stable values come from the manager's knobs.
struct ProfileSettings {
  int64_t chunkSize = 0;
  int64_t resumeThreshold = 0;
};
ProfileSettings profileSettings(const Knobs& knobs, std::string_view profile,
                                const EnvLookup& env = ProcessEnv());
// "fast": the flush threshold for `chunk_size`; "stable" flushes every chunk (0).
int64_t bufferedFlushThreshold(std::string_view profile, int64_t chunk_size,
                               const EnvLookup& env = ProcessEnv());
int64_t transportReadBufferSize();
int64_t transportWriteBufferSize();
// First-segment and later segment limits of a streamed send.
int64_t manifestSegmentSize(std::string_view profile);
int64_t initialManifestSegmentSize(std::string_view profile);

// Process-wide pool of file buffers: a buffer of exactly `size` bytes (262144
// when `size` < 1); give it back with putFileIOBuffer. Buffers above 2 MiB
// are not kept.
std::vector<char> getFileIOBuffer(int64_t size);
void putFileIOBuffer(std::vector<char> buf);

// Retry classes.
namespace retryclass {
inline constexpr const char* kPermanent = "permanent";
inline constexpr const char* kRemote = "remote";
inline constexpr const char* kIntegrity = "integrity";
inline constexpr const char* kAuth = "auth";
inline constexpr const char* kNetwork = "network";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kTemporary = "temporary";
inline constexpr const char* kIO = "io";
}  // namespace retryclass

// The class of a send error, from its category (common::ErrorKind) and the
// engine's own protocol texts; never from the operating system's wording.
std::string classifyRetryClass(const common::Error& err);
// The conservative policy: retry exactly "network", "temporary", "timeout"
// and "io". Returns {retry, class}; no error gives {false, "permanent"}.
std::pair<bool, std::string> shouldRetryError(const common::Error& err, bool allow);

// Errors of local files with the category their errno deserves: a missing
// file is kNotFound, a permission error kPermanent (never retried), any
// other kIO.
common::Error FileError(std::string_view op, const std::string& path, int err);

}  // namespace drovel::transfer
