// Points in time as the daemon stores and serves them.
//
// A Time remembers the zone offset it was read or taken with, so a record
// loaded from a store and saved again keeps its text; times taken from the
// clock carry the local offset. The zero Time is 0001-01-01T00:00:00Z: the
// "unset" time that every stored record still writes out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drovel::common {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  // The unset time.
  Time() = default;

  // The current time with the local zone offset.
  static Time Now();
  // The current time in UTC.
  static Time NowUTC();
  // An instant given as Unix seconds and nanoseconds, at the given offset.
  static Time FromUnix(int64_t seconds, int64_t nanos = 0, int32_t offset_seconds = 0);
  static Time FromUnixMilli(int64_t millis);
  // The same instant shown at the local zone offset of that instant.
  Time Local() const;
  Time UTC() const;
  Time InOffset(int32_t offset_seconds) const;

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const;
  int64_t UnixNano() const;  // saturates outside the int64 range
  int32_t Nanos() const { return nsec_; }
  int32_t Offset() const { return offset_; }

  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;  // this - other, saturating

  bool Before(const Time& t) const { return Compare(t) < 0; }
  bool After(const Time& t) const { return Compare(t) > 0; }
  bool Equal(const Time& t) const { return Compare(t) == 0; }
  int Compare(const Time& t) const;

  // RFC 3339 with up to nine fractional digits, trailing zeros dropped, and
  // the time's own offset ("Z" when it is zero).
  std::string Format() const;
  // Parses RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00"; "Z" or +hh:mm).
  static std::optional<Time> Parse(std::string_view text);

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t sec_ = kZeroUnix;  // Unix seconds
  int32_t nsec_ = 0;         // 0..999999999
  int32_t offset_ = 0;       // seconds east of UTC
};

// A duration as "1h2m3.5s", "300ms", "0s" (shortest unit that keeps it
// exact, as logs show durations).
std::string FormatDuration(Duration d);

// Unix milliseconds of the current time, the form the wire protocol carries.
int64_t NowUnixMilli();
// Unix nanoseconds of the current time (identifiers such as session ids).
int64_t NowUnixNano();

}  // namespace drovel::common
