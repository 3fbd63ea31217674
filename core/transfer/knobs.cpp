/*
 * Turns environment text into the engine's switches, sizes and time limits. Knobs::Read collects
 * the values that stay fixed for an engine's life, while the free functions look theirs up on each
 * call. Several fast-profile functions take the caller's stable or fast value and derive their
 * default from it, so that value must be known first. Nothing is cached here.
 */
#include "transfer/knobs.h"

#include <algorithm>

#include "common/env.h"

namespace drovel::transfer {

using common::IntBounds;
using common::KnobBool;
using common::KnobInt;

EnvLookup ProcessEnv() {
  return [](const char* name) { return common::GetEnv(name); };
}

std::string_view TrustModeName(TrustMode m) { return m == TrustMode::kWhitelist ? "whitelist" : "tofu"; }

TrustMode ParseTrustMode(const std::optional<std::string>& value) {
  if (!value) return TrustMode::kTofu;
  return common::ToLowerAscii(common::TrimSpace(*value)) == "whitelist" ? TrustMode::kWhitelist
                                                                          : TrustMode::kTofu;
}

// handshakeTimeout has no variable and keeps the default from its declaration.
Knobs Knobs::Read(const EnvLookup& env) {
  Knobs k;
  k.tlsEnable = KnobBool(env("DROVEL_TLS_ENABLE"), true);
  k.trustMode = ParseTrustMode(env("DROVEL_TLS_TRUST_MODE"));
  k.fileHashEnable = KnobBool(env("DROVEL_FILE_HASH_ENABLE"), false);
  k.sessionConcurrency = KnobInt(env("DROVEL_SESSION_CONCURRENCY"), 4, IntBounds{2, 8});
  k.stableChunkSize = KnobInt(env("DROVEL_FLOW_CHUNK_SIZE"), 262144, IntBounds{65536, 524288});
  k.smallFileResumeThreshold = KnobInt(env("DROVEL_SMALL_FILE_RESUME_THRESHOLD"), 1048576);
  k.idleTimeout = std::chrono::seconds(
      KnobInt(env("DROVEL_IO_IDLE_TIMEOUT_SEC"), 30, IntBounds{1, kMaxIdleTimeoutSec}));
  k.progressInterval = std::chrono::milliseconds(
      KnobInt(env("DROVEL_PROGRESS_PUBLISH_MS"), 300, IntBounds{1, kMaxProgressIntervalMs}));
  // The shift is done in int64_t because 2^40 does not fit a 32-bit int.
  k.minChunkRate = KnobInt(env("DROVEL_CHUNK_MIN_RATE"), 1024, IntBounds{0, int64_t{1} << 40});
  k.chunkRateWindow = std::chrono::seconds(KnobInt(env("DROVEL_CHUNK_RATE_WINDOW_SEC"), 30, IntBounds{1, 3600}));
  return k;
}

// Unset, it is twice the stable chunk: 262144 gives 524288, and the largest stable chunk, 524288,
// gives exactly the upper bound.
int64_t FastChunkSize(int64_t stable_chunk, const EnvLookup& env) {
  return KnobInt(env("DROVEL_FLOW_CHUNK_SIZE_FAST"), stable_chunk * 2, IntBounds{262144, 1048576});
}

// The default is at least 8388608 and follows a larger stable threshold upwards.
int64_t SmallFileResumeThresholdFast(int64_t stable_threshold, const EnvLookup& env) {
  return KnobInt(env("DROVEL_SMALL_FILE_RESUME_THRESHOLD_FAST"), std::max<int64_t>(stable_threshold, 8388608));
}

int64_t TinyFileEventThreshold(std::string_view profile, const EnvLookup& env) {
  if (profile == "fast") return KnobInt(env("DROVEL_TINY_FILE_EVENT_THRESHOLD_FAST"), 131072);
  return KnobInt(env("DROVEL_TINY_FILE_EVENT_THRESHOLD_STABLE"), 32768);
}

int64_t ManifestSegmentSize(std::string_view profile, const EnvLookup& env) {
  if (profile == "fast") {
    auto v = env("DROVEL_MANIFEST_SEGMENT_SIZE_FAST");
    // An empty fast variable counts as unset, so the shared one applies before the default of
    // 2048.
    if (!v || v->empty()) v = env("DROVEL_MANIFEST_SEGMENT_SIZE");
    return KnobInt(v, 2048, IntBounds{std::nullopt, 4096});
  }
  return KnobInt(env("DROVEL_MANIFEST_SEGMENT_SIZE"), 1024, IntBounds{std::nullopt, 4096});
}

int64_t BufferedFlushBytesFast(int64_t fast_chunk, const EnvLookup& env) {
  auto v = env("DROVEL_BUFFERED_FLUSH_BYTES_FAST");
  const int64_t given = KnobInt(v, -1);
  // -1 marks "not given". A fast chunk of 524288 then gives 2097152, and one of 1048576 gives
  // 4194304, the cap.
  if (given == -1) return std::clamp<int64_t>(fast_chunk * 4, 524288, 4194304);
  // A given value is raised to one full chunk first and capped last, so the cap wins.
  return std::min<int64_t>(std::max(given, fast_chunk), 4194304);
}

int64_t TransportReadBuffer(const EnvLookup& env) {
  return KnobInt(env("DROVEL_TRANSPORT_READ_BUFFER"), 262144, IntBounds{65536, 2097152});
}

int64_t TransportWriteBuffer(const EnvLookup& env) {
  return KnobInt(env("DROVEL_TRANSPORT_WRITE_BUFFER"), 524288, IntBounds{65536, 4194304});
}

int64_t HashPrecalcLimitBytes(const EnvLookup& env) {
  constexpr int64_t kDefault = 536870912;
  auto v = env("DROVEL_HASH_PRECALC_LIMIT_BYTES");
  // Handled without KnobInt so that 0 passes through as a value of its own.
  if (!v || v->empty()) return kDefault;
  auto n = common::ParseLeadingInt(*v);
  if (!n || *n < 0) return kDefault;
  return *n;
}

}  // namespace drovel::transfer
