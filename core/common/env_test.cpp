/*
 * Checks the parsing rules on raw optional strings, so no test reads or changes the process
 * environment. Tables pair inputs with wanted results, and a mismatch prints the input to identify
 * its row.
 */
#include "common/env.h"

#include <gtest/gtest.h>

namespace drovel::common {
namespace {

using V = std::optional<std::string>;

// The last three rows sit on the signed 64-bit limits: 2^63 - 1 and -2^63 parse, while 2^63 gives
// nullopt instead of wrapping or being clamped.
TEST(Env, StrictInt) {
  struct Case { const char* in; std::optional<int64_t> want; };
  const Case cases[] = {
      {"8080", 8080}, {"+8080", 8080}, {"-1", -1}, {"0", 0}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"12a", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStrictInt(c.in), c.want) << c.in;
}

TEST(Env, EngineIntegerRule) {
  // The default 262144 lies strictly between the bounds, so a result shows which path was taken:
  // fallback, lower bound or upper bound. "99999999" parses and is cut to 524288, but the
  // twenty-digit row does not fit 64 bits and therefore falls back to 262144.
  const IntBounds b{65536, 524288};
  struct Case { V in; int64_t want; };
  const Case cases[] = {
      {std::nullopt, 262144}, {"", 262144}, {"abc", 262144}, {"0", 262144}, {"-5", 262144},
      {"  300000xyz", 300000}, {"+300000", 300000}, {"1", 65536}, {"99999999", 524288},
      {"99999999999999999999", 262144},
  };
  for (const auto& c : cases) EXPECT_EQ(KnobInt(c.in, 262144, b), c.want) << c.in.value_or("<unset>");
  EXPECT_EQ(KnobInt(V("77"), 30), 77);  // no bounds
}

TEST(Env, Booleans) {
  struct Case {
    V in;
    bool engineDefTrue;
    bool hostDefFalse;
  };
  // Each row runs under both rules with opposite defaults. For "maybe" the engine turns its
  // default true into false, while the host keeps its default false.
  const Case cases[] = {
      {std::nullopt, true, false}, {"", true, false}, {"1", true, true}, {"TRUE", true, true},
      {"Yes", true, true}, {"on", true, true}, {"0", false, false}, {"off", false, false},
      {" true", false, false}, {"maybe", false, false}, {"NO", false, false},
  };
  for (const auto& c : cases) {
    const std::string name = c.in.value_or("<unset>");
    EXPECT_EQ(KnobBool(c.in, true), c.engineDefTrue) << name;
    EXPECT_EQ(HostBool(c.in, false), c.hostDefFalse) << name;
  }
  // The host's default survives an unrecognised word; "off" overrides it.
  EXPECT_TRUE(HostBool(V(" on "), true));
  EXPECT_FALSE(HostBool(V("Off"), true));
}

TEST(Env, ScannerRule) {
  EXPECT_EQ(StrictPositiveInt(V("20000"), 1024, 8192), 8192);
  EXPECT_EQ(StrictPositiveInt(V("0"), 1024, 8192), 1024);
  EXPECT_EQ(StrictPositiveInt(V("word"), 1024, 8192), 1024);
  EXPECT_EQ(StrictPositiveInt(V("100"), 1024, 8192), 100);
  EXPECT_EQ(StrictPositiveInt(V(" 100"), 1024, 8192), 1024);
}

// Digests, secrets and device ids are compared and stored as this text:
// the high nibble first, lower-case, nothing between bytes.
TEST(Env, HexLower) {
  // 0x0f beside 0xf0 and 0x7a beside 0xa7 would expose swapped nibbles; 0x00 would expose a
  // dropped leading zero.
  const unsigned char bytes[] = {0x00, 0x0f, 0xf0, 0xff, 0x7a, 0xa7};
  EXPECT_EQ(HexLower(bytes, sizeof bytes), "000ff0ff7aa7");
  EXPECT_EQ(HexLower(bytes, 1), "00");
  EXPECT_EQ(HexLower(nullptr, 0), "");
}

}  // namespace
}  // namespace drovel::common
