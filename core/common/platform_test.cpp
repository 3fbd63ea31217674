#include "common/platform.h"

#include <gtest/gtest.h>

namespace drovel::common::platform {
namespace {

TEST(Platform, Services) {
#ifdef _WIN32
  EXPECT_STREQ(Name(), "windows");
#else
  EXPECT_STREQ(Name(), "linux");
#endif
  auto host = HostName();
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->empty());
  auto ifs = Interfaces();
  ASSERT_TRUE(ifs.ok()) << ifs.error().message();
  bool loopback = false;
  for (const auto& ni : *ifs) {
    if (!ni.loopback) continue;
    loopback = true;
    EXPECT_GT(ni.index, 0);
    bool has_v4 = false;
    for (const auto& a : ni.addrs) {
      if (!a.v6 && a.ip == "127.0.0.1") {
        has_v4 = true;
        EXPECT_EQ(a.prefixLen, 8);
      }
    }
    EXPECT_TRUE(has_v4);
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace drovel::common::platform
