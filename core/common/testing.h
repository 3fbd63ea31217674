// Helpers shared by the daemon's unit tests (target drovel_testsupport, built
// only with the tests): whole-file reads and writes, bounded polling, and one
// check of the JSON reading rules that every wire and stored record follows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace drovel::testsupport {

// The bytes of the file at `path`; "" when it cannot be read.
// Paths are UTF-8 (u8path: on Windows a narrow path would be read in the
// ANSI code page).
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file at `path` with `data`, making its folders first.
inline void WriteAll(const std::string& path, const std::string& data) {
  const std::filesystem::path p = std::filesystem::u8path(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Polls `cond` until it holds or `limit` has passed; the last answer of
// `cond` is the result. Limits are generous on purpose: a loaded machine
// must not fail a test that only waits.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(60000),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

// Decodes a JSON value into a record and encodes the record again.
using JsonRoundTrip = std::function<common::Result<common::Json>(const common::Json&)>;

template <class T>
JsonRoundTrip RoundTripVia(common::Result<T> (*decode)(const common::Json&)) {
  return [decode](const common::Json& j) -> common::Result<common::Json> {
    auto rec = decode(j);
    if (!rec.ok()) return rec.error();
    return rec->ToJson();
  };
}

// Checks the reading rules against `want`, the exact encoding of a record
// whose every field is set (so every key is present):
// - it decodes and encodes back to the same bytes;
// - keys in other letter cases decode to the same record;
// - a value of the wrong JSON type under any key rejects the whole record;
// - null under any key and an empty object are accepted.
// `free_keys` take a JSON value of any type (an envelope's payload).
inline void ExpectJsonRecordRules(const std::string& name, const std::string& want, const JsonRoundTrip& trip,
                                  const std::vector<std::string>& free_keys = {}) {
  SCOPED_TRACE(name);
  auto doc = common::ParseJson(want);
  ASSERT_TRUE(doc.ok()) << want;
  auto same = trip(*doc);
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_EQ(common::EncodeJson(*same), want);

  common::Json upper = common::Json::object();
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    std::string key = it.key();
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper[key] = it.value();
  }
  auto folded = trip(upper);
  ASSERT_TRUE(folded.ok()) << folded.error().message();
  EXPECT_EQ(common::EncodeJson(*folded), want);

  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (std::find(free_keys.begin(), free_keys.end(), it.key()) == free_keys.end()) {
      common::Json bad = *doc;
      bad[it.key()] = it.value().is_boolean() ? common::Json("yes") : common::Json(true);
      EXPECT_FALSE(trip(bad).ok()) << "wrong type under " << it.key();
    }
    common::Json nulled = *doc;
    nulled[it.key()] = nullptr;
    EXPECT_TRUE(trip(nulled).ok()) << "null under " << it.key();
  }
  EXPECT_TRUE(trip(common::Json::object()).ok());
}

}  // namespace drovel::testsupport
