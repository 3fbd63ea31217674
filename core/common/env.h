// Reading values from the environment, with the parsing rules that the
// daemon's configuration, transfer engine, scanner and host share.
//
// Each rule takes the raw value (nullopt when the variable is unset) so it
// can be tested without touching the process environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drovel::common {

// The variable's value, or nullopt when it is not set.
std::optional<std::string> GetEnv(const char* name);
// The variable's value, "" when unset.
std::string EnvString(const char* name);

// A base-10 integer made of an optional "+" or "-" and digits only, within
// the signed 64-bit range; nothing else (no blanks) is accepted.
std::optional<int64_t> ParseStrictInt(std::string_view text);
// The decimal integer at the start of `text`: leading blanks skipped, an
// optional sign, digits; anything after them is ignored. nullopt when no
// digits are there or the value is out of the signed 64-bit range.
std::optional<int64_t> ParseLeadingInt(std::string_view text);

// Bounds applied after an integer knob was read; nullopt means unbounded.
struct IntBounds {
  std::optional<int64_t> min;
  std::optional<int64_t> max;
};

// The transfer engine's integer rule: unset, empty, unparsable (leading
// integer) or not greater than 0 gives `def`; the result is then held to
// `bounds`.
int64_t KnobInt(const std::optional<std::string>& value, int64_t def, IntBounds bounds = {});
int64_t KnobIntEnv(const char* name, int64_t def, IntBounds bounds = {});

// The transfer engine's boolean rule: unset or empty gives `def`; "1",
// "true", "yes", "on" in any letter case give true; anything else (a word
// with blanks around it included) gives false.
bool KnobBool(const std::optional<std::string>& value, bool def);
bool KnobBoolEnv(const char* name, bool def);

// The host's boolean rule: "1", "true", "yes", "on" give true, "0",
// "false", "no", "off" give false (any letter case, no trimming); anything
// else, unset included, gives `def`.
bool HostBool(const std::optional<std::string>& value, bool def);
bool HostBoolEnv(const char* name, bool def);

// The scanner's rule: a strict integer greater than 0 gives the smaller of
// it and `max`; anything else gives `def`.
int64_t StrictPositiveInt(const std::optional<std::string>& value, int64_t def, int64_t max);

// ASCII helpers used by the rules above and by callers.
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
std::string_view TrimSpace(std::string_view s);
// True when `a` and `b` are equal ignoring ASCII letter case.
bool EqualFoldAscii(std::string_view a, std::string_view b);
// The `n` bytes at `data` as lower-case hexadecimal, two digits a byte.
std::string HexLower(const unsigned char* data, size_t n);

}  // namespace drovel::common
