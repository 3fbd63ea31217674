// Environment knobs of the transfer engine ("DROVEL_" variables).
//
// Each rule takes an environment lookup so tables can test it without
// touching the process environment; the defaults of the lookup read the
// real environment. Knobs marked "at construction" are read once by
// NewManager; the others at each use. All functions are pure given the
// lookup and safe from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace drovel::transfer {

using EnvLookup = std::function<std::optional<std::string>(const char*)>;
// Reads the process environment.
EnvLookup ProcessEnv();

enum class TrustMode { kTofu, kWhitelist };
std::string_view TrustModeName(TrustMode m);
// Blanks trimmed, lower-cased; "whitelist" gives kWhitelist, anything else
// (unset included) kTofu.
TrustMode ParseTrustMode(const std::optional<std::string>& value);

// The knobs fixed at construction.
struct Knobs {
  bool tlsEnable = true;
  TrustMode trustMode = TrustMode::kTofu;
  bool fileHashEnable = false;
  int64_t sessionConcurrency = 4;           // 2..8
  int64_t stableChunkSize = 262144;         // 65536..524288
  int64_t smallFileResumeThreshold = 1048576;
  // Held to 1 s .. 24 h: a huge value would overflow a deadline and a
  // connection that may idle for days is no longer a time-out.
  std::chrono::seconds idleTimeout{30};
  // Held to 1 ms .. 1 h for the same reason.
  std::chrono::milliseconds progressInterval{300};
  // Everything before a connection's handshake is done must arrive within
  // this absolute limit (the lesser of it and the idle time-out); it is
  // never refreshed, so a peer that drips bytes cannot hold a slot.
  std::chrono::seconds handshakeTimeout{10};
  // Chunk data must keep at least `minChunkRate` bytes per second, measured
  // over the time the receiver spends waiting for it in windows of
  // `chunkRateWindow` ("DROVEL_CHUNK_MIN_RATE", 1024;
  // "DROVEL_CHUNK_RATE_WINDOW_SEC", 30, held to 1 s .. 1 h).
  int64_t minChunkRate = 1024;
  std::chrono::seconds chunkRateWindow{30};

  static Knobs Read(const EnvLookup& env = ProcessEnv());
};

inline constexpr int64_t kMaxIdleTimeoutSec = 24 * 3600;
inline constexpr int64_t kMaxProgressIntervalMs = 3600 * 1000;

// Knobs read at each use. `profile` is "fast" or anything else ("stable").
int64_t FastChunkSize(int64_t stable_chunk, const EnvLookup& env = ProcessEnv());
int64_t SmallFileResumeThresholdFast(int64_t stable_threshold, const EnvLookup& env = ProcessEnv());
int64_t TinyFileEventThreshold(std::string_view profile, const EnvLookup& env = ProcessEnv());
int64_t ManifestSegmentSize(std::string_view profile, const EnvLookup& env = ProcessEnv());
int64_t BufferedFlushBytesFast(int64_t fast_chunk, const EnvLookup& env = ProcessEnv());
int64_t TransportReadBuffer(const EnvLookup& env = ProcessEnv());
int64_t TransportWriteBuffer(const EnvLookup& env = ProcessEnv());
// 0 means no limit; only a negative or unreadable value gives the default.
int64_t HashPrecalcLimitBytes(const EnvLookup& env = ProcessEnv());

}  // namespace drovel::transfer
