/*
 * Checks time text in both directions, local offsets under a chosen zone, refusal of malformed
 * text, arithmetic across second borders and duration text. Zone tests change the TZ variable of
 * the whole process through ZoneGuard, which puts it back at the end of its scope.
 */
#include "common/times.h"

#include <gtest/gtest.h>
#include <time.h>

#include "common/sys_os.h"

namespace drovel::common {
namespace {

// Not for use while other threads read the zone or the environment, since both belong to the
// process.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) : old_(os::GetEnv("TZ")) {
    (void)os::SetEnv("TZ", tz);
    // Makes the C library read TZ again; setting the variable alone need not change the zone in
    // use.
    tzset();
  }
  ~ZoneGuard() {
    // An unset variable is removed again, not left behind as an empty one.
    if (old_) {
      (void)os::SetEnv("TZ", *old_);
    } else {
      (void)os::UnsetEnv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Time, FormatUtcAndOffsets) {
  struct Case { int64_t sec; int64_t nsec; int32_t off; const char* want; };
  // The 1000 ns case guards the leading zeros of a fraction, and -19800 an offset with half an
  // hour.
  const Case cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1700000000, 500000000, 0, "2023-11-14T22:13:20.5Z"},
      {1700000000, 123456789, 7200, "2023-11-15T00:13:20.123456789+02:00"},
      {1700000000, 1000, -19800, "2023-11-14T16:43:20.000001-05:30"},
      {Time::kZeroUnix, 0, 0, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Time::FromUnix(c.sec, c.nsec, c.off).Format(), c.want);
    auto parsed = Time::Parse(c.want);
    ASSERT_TRUE(parsed) << c.want;
    EXPECT_EQ(parsed->Unix(), c.sec);
    EXPECT_EQ(parsed->Nanos(), c.nsec);
    EXPECT_EQ(parsed->Format(), c.want);
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
}

TEST(Time, LocalOffsetFromZone) {
  {
    ZoneGuard tz("UTC-2");  // POSIX: two hours east of UTC
    Time t = Time::FromUnix(1700000000, 250000000).Local();
    EXPECT_EQ(t.Format(), "2023-11-15T00:13:20.25+02:00");
    EXPECT_EQ(Time::FromUnix(0).Local().Format(), "1970-01-01T02:00:00+02:00");
  }
  {
    ZoneGuard tz("UTC0");
    EXPECT_EQ(Time::FromUnix(1700000000).Local().Format(), "2023-11-14T22:13:20Z");
  }
}

TEST(Time, ParseRejectsMalformed) {
  // Among these are a missing zone, month 13, 30 February, a dot without digits, an offset without
  // its colon and trailing text.
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z",
                          "2023-02-30T00:00:00Z", "2023-11-14T22:13:20.Z",
                          "2023-11-14T22:13:20+0200", "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(Time::Parse(bad)) << bad;
  }
}

TEST(Time, ArithmeticAndMillis) {
  Time t = Time::FromUnixMilli(1700000000123);
  EXPECT_EQ(t.UnixMilli(), 1700000000123);
  // Taking 200 ms from a time at 123 ms must borrow a second.
  EXPECT_EQ(t.Add(std::chrono::milliseconds(-200)).UnixMilli(), 1699999999923);
  EXPECT_EQ(t.Sub(Time::FromUnix(1700000000)), std::chrono::milliseconds(123));
  EXPECT_TRUE(Time().Before(Time::FromUnix(0)));
}

TEST(Duration, Format) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDuration(seconds(3)), "3s");
  EXPECT_EQ(FormatDuration(milliseconds(300)), "300ms");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(minutes(61) + seconds(2)), "1h1m2s");
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
}

}  // namespace
}  // namespace drovel::common
