/*
 * Runs the path rules over fixed inputs and compares the results with literal strings. Each call
 * names its style, so the Windows cases also run on a POSIX build and the other way round. Larger
 * sets are tables walked by one loop that prints the failing input; the rest are single
 * expectations.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

namespace drovel::common {
namespace {

constexpr auto P = PathStyle::kPosix;
constexpr auto W = PathStyle::kWindows;

TEST(Paths, Clean) {
  struct Case { PathStyle s; const char* in; const char* want; };
  const Case cases[] = {
      {P, "", "."}, {P, "a//b/./c/..", "a/b"}, {P, "/../x", "/x"}, {P, "../../x", "../../x"},
      {P, "/", "/"}, {P, "a/b/../..", "."},
      // Already clean, and nearly so.
      {P, "/a/b", "/a/b"}, {P, "a", "a"}, {P, ".", "."}, {P, "/a/b/", "/a/b"}, {P, "a/.b/..c", "a/.b/..c"},
      {P, "/a/./b", "/a/b"}, {P, "a/..", "."}, {P, "//a", "/a"},
      {W, "C:/a//b\\..\\c", "C:\\a\\c"}, {W, "C:", "C:."}, {W, "C:\\..", "C:\\"},
      {W, "\\\\host\\share\\x\\..\\y", "\\\\host\\share\\y"}, {W, "a/b", "a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in, c.s), c.want) << c.in;
}

TEST(Paths, JoinBaseDirExt) {
  EXPECT_EQ(Join("/data", "x.txt", P), "/data/x.txt");
  EXPECT_EQ(Join("C:\\Users\\me\\AppData\\Roaming", "Drovel", W), "C:\\Users\\me\\AppData\\Roaming\\Drovel");
  EXPECT_EQ(Join({"", "a", "", "b"}, P), "a/b");
  // Two empty elements leave nothing to clean, so the result is "", unlike Clean(""), which gives
  // ".".
  EXPECT_EQ(Join("", "", P), "");
  EXPECT_EQ(Base("/a/b/", P), "b");
  EXPECT_EQ(Base("/", P), "/");
  EXPECT_EQ(Base("C:\\dir\\f.tar.gz", W), "f.tar.gz");
  // A backslash is an ordinary character in the POSIX style, so the whole string is one element.
  EXPECT_EQ(Base("C:\\dir\\f.tar.gz", P), "C:\\dir\\f.tar.gz");
  EXPECT_EQ(Dir("/a/b/c", P), "/a/b");
  EXPECT_EQ(Dir("file", P), ".");
  EXPECT_EQ(Dir("C:\\a\\b", W), "C:\\a");
  EXPECT_EQ(Ext("x/archive.tar.gz", P), ".gz");
  EXPECT_EQ(Ext("x.d/noext", P), "");
}

TEST(Paths, RelAndWithin) {
  EXPECT_EQ(Rel("/a/b", "/a/b/c/d", P).value(), "c/d");
  EXPECT_EQ(Rel("/a/b", "/a/x", P).value(), "../x");
  EXPECT_FALSE(Rel("/a", "b", P).ok());
  // Windows elements match without regard to case, yet the result keeps the target's own spelling.
  EXPECT_EQ(Rel("C:\\Data", "c:\\data\\X", W).value(), "X");
  EXPECT_TRUE(IsWithin("/dl", "/dl/a/b", P));
  EXPECT_TRUE(IsWithin("/dl", "/dl", P));
  // A shared string prefix is not enough: "/dl2" starts with "/dl" but is a different element.
  EXPECT_FALSE(IsWithin("/dl", "/dl2/a", P));
  // Cleaning comes first and turns this path into "/etc".
  EXPECT_FALSE(IsWithin("/dl", "/dl/../etc", P));
  EXPECT_TRUE(IsWithin("/", "/anything", P));
  EXPECT_FALSE(IsWithin("/dl/a", "/dl", P));
  EXPECT_FALSE(IsWithin("/dl", "dl/a", P));
  EXPECT_TRUE(IsWithin("dl", "dl/a", P));
  EXPECT_FALSE(IsWithin("dl/a", "dl/ab", P));
}

TEST(Paths, JoinWithinRefusesEscapes) {
  struct Case { PathStyle s; const char* base; const char* rel; const char* want; };
  const Case ok[] = {
      {P, "/dl", "a/b.txt", "/dl/a/b.txt"}, {P, "/dl", "a\\b.txt", "/dl/a/b.txt"},
      {P, "/dl", "a/../b", "/dl/b"},        {P, "/", "x", "/x"},
      {W, "D:\\", "sub\\f", "D:\\sub\\f"},   {W, "C:\\dl", "a/b", "C:\\dl\\a\\b"},
  };
  for (const auto& c : ok) {
    auto r = JoinWithin(c.base, c.rel, c.s);
    ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.want);
  }
  // Only the refusal counts here, so want stays empty. "a/../../x" climbs one level above the base
  // once "a" is undone, and "C:x" names a volume although it is not absolute.
  const Case bad[] = {
      {P, "/dl", "../etc/passwd", ""}, {P, "/dl", "/etc/passwd", ""}, {P, "/dl", "a/../../x", ""},
      {P, "/dl", "\\etc", ""},          {W, "C:\\dl", "D:\\x", ""},     {W, "C:\\dl", "C:x", ""},
      {W, "C:\\dl", "\\\\host\\share\\x", ""}, {W, "C:\\dl", "..\\x", ""},
  };
  for (const auto& c : bad) EXPECT_FALSE(JoinWithin(c.base, c.rel, c.s).ok()) << c.rel;
}

}  // namespace
}  // namespace drovel::common
