/*
 * Checks the exact text of log records, once through a logger with a memory sink and once straight
 * from FormatRecord.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

namespace drovel::logger {
namespace {

TEST(Logger, FormatsRecordsAndDropsBelowThreshold) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, Level::kInfo);
  log.Debug("hidden");
  log.With({{"deviceId", "abc"}})
      .Warn("send failed", {{"err", common::Error("dial tcp: connection refused")},
                            {"port", 53317},
                            {"path", "C:\\x y\\\"q\".txt"},
                            {"empty", ""}});
  // An empty needle matches every line, so the count also proves the debug record was dropped.
  const auto lines = sink->Lines("");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_EQ(line.rfind("time=", 0), 0u);
  EXPECT_EQ(line.back(), '\n');
  // The time comes from the clock, so only the text after it is compared exactly.
  const std::string tail = line.substr(line.find(" level="));
  EXPECT_EQ(tail,
            " level=WARN msg=\"send failed\" deviceId=abc err=\"dial tcp: connection refused\" "
            "port=53317 path=\"C:\\\\x y\\\\\\\"q\\\".txt\" empty=\"\"\n");
}

TEST(Logger, TimeHasMillisecondsAndZone) {
  // 5,000,000 ns is 5 ms, padded to .005; offset 0 prints as Z.
  const std::string rec = FormatRecord(common::Time::FromUnix(1700000000, 5000000, 0), Level::kInfo,
                                       "daemon started", {{"port", 53319}});
  EXPECT_EQ(rec, "time=2023-11-14T22:13:20.005Z level=INFO msg=\"daemon started\" port=53319");
}

}  // namespace
}  // namespace drovel::logger
