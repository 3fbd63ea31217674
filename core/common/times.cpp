/*
 * Keeps an instant as whole Unix seconds plus nanoseconds, with a zone offset that matters only
 * for display, and converts it to and from RFC 3339 text. New instants go through FromUnix, which
 * brings the nanoseconds into 0..999999999; comparison, subtraction and formatting rely on that
 * range. Format adds the offset and gets the date from CivilFromDays, while Parse goes back
 * through DaysFromCivil and subtracts the offset. Durations have a separate formatter that works
 * on an unsigned magnitude.
 */
#include "common/times.h"

#include "common/sys_os.h"

#include <charconv>
#include <chrono>
#include <limits>

namespace drovel::common {
namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (valid for year 1 too).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day comes last and one formula fits every month.
  // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so a negative z is shifted first to round down; doe then stays
  // within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0: doy 306 gives mp 10, which becomes January and moves y on by
  // one.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// A lookup without a result counts as offset 0, so the time is shown as UTC.
int32_t LocalOffsetAt(int64_t unix_sec) { return os::LocalUtcOffset(unix_sec).value_or(0); }

void AppendPadded(std::string& out, int64_t value, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  int len = static_cast<int>(end - buf);
  for (int i = len; i < width; ++i) out.push_back('0');
  out.append(buf, end);
}

// Accepts digits only, so a sign or blank inside a field is refused. On failure out keeps its old
// value.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::FromUnix(int64_t seconds, int64_t nanos, int32_t offset_seconds) {
  Time t;
  seconds += nanos / kNanosPerSec;
  nanos %= kNanosPerSec;
  // A remainder keeps the sign of its dividend, so a negative one borrows a second: (0, -1)
  // becomes second -1 with 999999999 ns.
  if (nanos < 0) {
    nanos += kNanosPerSec;
    --seconds;
  }
  t.sec_ = seconds;
  t.nsec_ = static_cast<int32_t>(nanos);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromUnixMilli(int64_t millis) {
  return FromUnix(millis / 1000, (millis % 1000) * 1'000'000, 0).Local();
}

Time Time::NowUTC() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return FromUnix(0, ns, 0);
}

Time Time::Now() { return NowUTC().Local(); }

Time Time::Local() const {
  Time t = *this;
  t.offset_ = LocalOffsetAt(sec_);
  return t;
}

Time Time::UTC() const { return InOffset(0); }

Time Time::InOffset(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

int64_t Time::UnixMilli() const {
  return sec_ * 1000 + nsec_ / 1'000'000;
}

int64_t Time::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Saturates before the last whole second, so that adding nsec_ below cannot overflow. The unset
  // time lies far under the lower bound and gives the int64 minimum.
  if (sec_ > kMax / kNanosPerSec - 1) return kMax;
  if (sec_ < std::numeric_limits<int64_t>::min() / kNanosPerSec + 1) {
    return std::numeric_limits<int64_t>::min();
  }
  return sec_ * kNanosPerSec + nsec_;
}

Time Time::Add(Duration d) const {
  const int64_t n = d.count();
  // Splitting the duration first keeps the nanosecond sum small, and FromUnix carries or borrows:
  // 123 ms plus -200 ms is -77 ms, stored as one second less and 923 ms.
  return FromUnix(sec_ + n / kNanosPerSec, nsec_ + n % kNanosPerSec, offset_);
}

Duration Time::Sub(const Time& other) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t ds = sec_ - other.sec_;
  const int64_t dn = static_cast<int64_t>(nsec_) - other.nsec_;
  // dn lies strictly between minus and plus one second, so one second of slack keeps the final sum
  // in range. The unset time against 1970 is beyond it and saturates.
  if (ds > kMax / kNanosPerSec - 1) return Duration(kMax);
  if (ds < -(kMax / kNanosPerSec - 1)) return Duration(-kMax);
  return Duration(ds * kNanosPerSec + dn);
}

// The offset is ignored, so the same instant seen in two zones compares equal.
int Time::Compare(const Time& t) const {
  if (sec_ != t.sec_) return sec_ < t.sec_ ? -1 : 1;
  if (nsec_ != t.nsec_) return nsec_ < t.nsec_ ? -1 : 1;
  return 0;
}

std::string Time::Format() const {
  const int64_t local = sec_ + offset_;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // Times before 1970 need the day rounded down: second -1 gives day 0 and rem -1, corrected to
  // day -1 and 86399, which is 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out;
  out.reserve(36);
  AppendPadded(out, y, 4);
  out.push_back('-');
  AppendPadded(out, m, 2);
  out.push_back('-');
  AppendPadded(out, d, 2);
  out.push_back('T');
  AppendPadded(out, rem / 3600, 2);
  out.push_back(':');
  AppendPadded(out, (rem / 60) % 60, 2);
  out.push_back(':');
  AppendPadded(out, rem % 60, 2);
  if (nsec_ != 0) {
    std::string frac;
    // Padding to nine digits keeps the leading zeros: 1000 ns is 000001000, then 000001 once the
    // trailing zeros go.
    AppendPadded(frac, nsec_, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  if (offset_ == 0) {
    out.push_back('Z');
  } else {
    int32_t off = offset_;
    out.push_back(off < 0 ? '-' : '+');
    // The sign is already written, so hours and minutes come from the magnitude: -19800 gives
    // -05:30.
    if (off < 0) off = -off;
    AppendPadded(out, off / 3600, 2);
    out.push_back(':');
    AppendPadded(out, (off / 60) % 60, 2);
  }
  return out;
}

std::optional<Time> Time::Parse(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The shortest valid text has 20 characters, 19 for date and time plus a zone letter. The size
  // test must precede the indexing that follows it.
  if (!ParseDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' ||
      !ParseDigits(s, 5, 2, month) || s[7] != '-' || !ParseDigits(s, 8, 2, day) ||
      (s[10] != 'T' && s[10] != 't') || !ParseDigits(s, 11, 2, hour) || s[13] != ':' ||
      !ParseDigits(s, 14, 2, minute) || s[16] != ':' || !ParseDigits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The table allows 29 days in February; the second test refuses the 29th outside leap years.
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is cut, not rounded.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  // The text holds local time, so the offset comes off: 00:13:20+02:00 is 22:13:20 UTC on the day
  // before.
  return FromUnix(local - offset, nanos, offset);
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign;
  uint64_t u = static_cast<uint64_t>(n);
  if (n < 0) {
    sign = "-";
    // Negating in unsigned arithmetic also works for the int64 minimum, whose magnitude has no
    // int64 form.
    u = 0 - u;
  }
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t r = v % unit;
    if (r != 0) {
      std::string f = std::to_string(r);
      // Restores the zeros that to_string drops: 1050000 ns in ms leaves 50000, padded to 050000
      // and trimmed to 05, giving 1.05ms.
      f.insert(0, std::to_string(unit).size() - 1 - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + frac(u, 1000) + "\u00b5s";
  if (u < 1'000'000'000) return sign + frac(u, 1'000'000) + "ms";
  std::string out = sign;
  const uint64_t h = u / 3'600'000'000'000ULL;
  u -= h * 3'600'000'000'000ULL;
  const uint64_t m = u / 60'000'000'000ULL;
  u -= m * 60'000'000'000ULL;
  if (h > 0) out += std::to_string(h) + "h";
  // Once hours are shown, minutes stay even at zero, and seconds are written in either case: one
  // hour is 1h0m0s.
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += frac(u, kNanosPerSec) + "s";
  return out;
}

int64_t NowUnixMilli() { return Time::NowUTC().UnixMilli(); }
int64_t NowUnixNano() { return Time::NowUTC().UnixNano(); }

}  // namespace drovel::common
