/*
 * Fixes the behaviour callers of Error and Result build on: kinds survive wrapping, empty errors
 * stay empty, and a Result without a value can never be read as one.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drovel::common {
namespace {

TEST(Error, WrapKeepsTheKindAndTheEmptyErrorStaysEmpty) {
  const Error timeout = Error("read", ErrorKind::kTimeout).Wrap("fetch peers");
  EXPECT_FALSE(timeout.ok());
  EXPECT_EQ(timeout.message(), "fetch peers: read");
  EXPECT_TRUE(timeout.Is(ErrorKind::kTimeout));
  EXPECT_TRUE(Error().Wrap("op").ok());
  EXPECT_TRUE(Error().WithKind(ErrorKind::kIO).ok());
  EXPECT_TRUE(Error::Join({Error(), Error()}).ok());
  // The leading empty error must add neither a blank line to the text nor its kNone to the kind,
  // so the kind comes from "a".
  const Error joined = Error::Join({Error(), Error("a", ErrorKind::kIO), Error("b", ErrorKind::kAuth)});
  EXPECT_EQ(joined.message(), "a\nb");
  EXPECT_TRUE(joined.Is(ErrorKind::kIO));
}

TEST(Result, HoldsAValueOrAnError) {
  Result<std::string> good(std::string("x"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "x");
  EXPECT_EQ(good->size(), 1u);
  EXPECT_TRUE(good.error().ok());

  Result<std::string> bad(Error("gone", ErrorKind::kNotFound));
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrorKind::kNotFound));
  // An empty error given as a failure still reads as a failure.
  Result<int> unknown{Error()};
  EXPECT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown error");
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
// Each statement runs in a child process whose standard error is matched against the pattern,
// hence the escaped parentheses. The three calls cover the lvalue, arrow and rvalue accessors.
TEST(ResultDeathTest, ValueOfAnErrorStopsTheProcessWithItsText) {
  Result<std::vector<int>> bad(Error("no such file"));
  EXPECT_DEATH((void)bad.value(), "Result::value\\(\\) called on an error: no such file");
  EXPECT_DEATH((void)bad->size(), "no such file");
  EXPECT_DEATH((void)std::move(bad).value(), "no such file");
}
#endif

}  // namespace
}  // namespace drovel::common
