/*
 * Turns environment text into typed settings: a lookup yields an optional string, and the parsers
 * reduce it to a number or flag, falling back to the caller's default. Integer parsing goes
 * through one overflow-checked reader, wrapped in a strict and a lenient form. The Knob, Host and
 * Strict families differ in how they treat malformed text, so swapping one for another changes
 * behaviour. The ASCII, hex and trimming helpers keep no state.
 */
#include "common/env.h"

#include "common/sys_os.h"

#include <cstdlib>
#include <limits>

namespace drovel::common {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads sign and digits starting at `pos`; sets `end` past the digits.
std::optional<int64_t> ReadInt(std::string_view s, size_t pos, size_t& end) {
  bool neg = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    neg = s[pos] == '-';
    ++pos;
  }
  const size_t start = pos;
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    const int d = s[pos] - '0';
    // Tests before multiplying, since signed overflow is undefined. With v at -922337203685477580,
    // a digit 8 gives exactly kMin and passes, while 9 makes the bound -922337203685477579 and is
    // refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
    ++pos;
  }
  if (pos == start) return std::nullopt;
  end = pos;
  if (!neg) {
    // The magnitude of kMin has no positive int64_t counterpart, so negating it would overflow.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

}  // namespace

std::optional<std::string> GetEnv(const char* name) { return os::GetEnv(name); }

std::string EnvString(const char* name) { return GetEnv(name).value_or(""); }

// The whole text must be the number: "+5" parses, but " 5" and "5s" give nullopt.
std::optional<int64_t> ParseStrictInt(std::string_view text) {
  size_t end = 0;
  auto v = ReadInt(text, 0, end);
  if (!v || end != text.size()) return std::nullopt;
  return v;
}

// Text after the digits is ignored, so " 42ms" gives 42; no digits, or overflow, gives nullopt.
std::optional<int64_t> ParseLeadingInt(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  size_t end = 0;
  return ReadInt(text, pos, end);
}

int64_t KnobInt(const std::optional<std::string>& value, int64_t def, IntBounds bounds) {
  int64_t v = def;
  if (value && !value->empty()) {
    auto parsed = ParseLeadingInt(*value);
    if (parsed && *parsed > 0) v = *parsed;
  }
  // Bounds apply to the default too, and max is applied last, so it wins if the two conflict.
  if (bounds.min && v < *bounds.min) v = *bounds.min;
  if (bounds.max && v > *bounds.max) v = *bounds.max;
  return v;
}

int64_t KnobIntEnv(const char* name, int64_t def, IntBounds bounds) {
  return KnobInt(GetEnv(name), def, bounds);
}

// Unrecognised text means false even when def is true; only unset or empty text keeps def.
bool KnobBool(const std::optional<std::string>& value, bool def) {
  if (!value || value->empty()) return def;
  const std::string v = ToLowerAscii(*value);
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool KnobBoolEnv(const char* name, bool def) { return KnobBool(GetEnv(name), def); }

// Unlike KnobBool, unrecognised text keeps def.
bool HostBool(const std::optional<std::string>& value, bool def) {
  if (!value) return def;
  const std::string v = ToLowerAscii(*value);
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return def;
}

bool HostBoolEnv(const char* name, bool def) { return HostBool(GetEnv(name), def); }

// Values above max are capped, but def is returned uncapped, also for text too large for int64_t.
int64_t StrictPositiveInt(const std::optional<std::string>& value, int64_t def, int64_t max) {
  if (!value || value->empty()) return def;
  auto v = ParseStrictInt(*value);
  if (!v || *v <= 0) return def;
  return *v < max ? *v : max;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string HexLower(const unsigned char* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

// The result views the caller's buffer and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace drovel::common
