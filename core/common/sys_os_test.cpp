/*
 * Checks the OS services against the real system: random bytes, the environment, the local time
 * zone and GBK decoding. The environment and TZ tests change state that the whole process shares,
 * so each puts it back before it ends. Expected values are fixed literals, which makes the tests
 * independent of the machine's own zone and locale.
 */
#include "common/sys_os.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

namespace drovel::common::os {
namespace {

TEST(SysOs, RandomBytesDiffer) {
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(RandomBytes(a, sizeof a).ok());
  ASSERT_TRUE(RandomBytes(b, sizeof b).ok());
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), sizeof a), std::string(reinterpret_cast<char*>(b), sizeof b));
  // Catches a call that reports success but leaves the zeroed buffer untouched.
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), sizeof a), std::string(sizeof a, '\0'));
}

TEST(SysOs, EnvironmentRoundTrip) {
  const std::string name = "DROVEL_SYSOS_TEST";
  ASSERT_TRUE(SetEnv(name, "C:\\Users\\Zhāng 张\\AppData").ok());
  EXPECT_EQ(GetEnv(name.c_str()).value_or("<unset>"), "C:\\Users\\Zhāng 张\\AppData");
  ASSERT_TRUE(SetEnv(name, "").ok());
  EXPECT_EQ(GetEnv(name.c_str()).value_or("<unset>"), "") << "set but empty is not unset";
  ASSERT_TRUE(UnsetEnv(name).ok());
  EXPECT_FALSE(GetEnv(name.c_str()).has_value());
}

TEST(SysOs, LocalOffsetFollowsTZ) {
  const auto old = GetEnv("TZ");
  ASSERT_TRUE(SetEnv("TZ", "UTC-2").ok());  // two hours east of UTC
  // localtime_r need not look at TZ again by itself; tzset makes the C library take over the new
  // value.
  tzset();
  EXPECT_EQ(LocalUtcOffset(1700000000).value_or(-1), 7200);
  // In a POSIX TZ string the sign counts hours west of UTC, so "UTC+5" is 5 * 3600 = 18000 seconds
  // behind, hence -18000 below.
  ASSERT_TRUE(SetEnv("TZ", "UTC+5").ok());
  tzset();
  // (Windows' C runtime converts no local time before 1970, so not 0 here.)
  EXPECT_EQ(LocalUtcOffset(86400).value_or(-1), -18000);
  if (old) {
    (void)SetEnv("TZ", *old);
  } else {
    (void)UnsetEnv("TZ");
  }
  // Needed after the restore as well, or later tests in this process would keep the zone set
  // above.
  tzset();
}

TEST(SysOs, DecodesGBK) {
  // "中文" and "报告.txt" in GBK.
  EXPECT_EQ(DecodeGBK("\xD6\xD0\xCE\xC4").value_or("<fail>"), "中文");
  EXPECT_EQ(DecodeGBK("\xB1\xA8\xB8\xE6.txt").value_or("<fail>"), "报告.txt");
  EXPECT_EQ(DecodeGBK("plain").value_or("<fail>"), "plain");
  EXPECT_FALSE(DecodeGBK("\x81").has_value()) << "a lead byte without its trail byte";
  EXPECT_FALSE(DecodeGBK("\xFF\xFF").has_value());
}

}  // namespace
}  // namespace drovel::common::os
