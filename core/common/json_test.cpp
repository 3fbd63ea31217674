/*
 * Unit tests for the JSON readers and writers, made by parsing small literal documents and
 * comparing encoded text exactly. Record decoding goes through one helper that parses the text and
 * then reads five fields, so syntax errors and type errors come back the same way. The writing
 * tests build their documents by hand, since insertion order shows in the output.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace drovel::common {
namespace {

struct Rec {
  std::string name;
  int64_t port = 0;
  bool flag = false;
  std::optional<std::vector<std::string>> caps;
  Time seen;
};

// A syntax error returns before any field is read. After that the result is the reader's first
// type error, or an ok Error when every field was acceptable.
Error DecodeRec(std::string_view text, Rec& r) {
  auto doc = ParseJson(text);
  if (!doc.ok()) return doc.error();
  ObjectReader rd(*doc, "Rec");
  rd.Str("deviceName", r.name).Int("port", r.port).Bool("flag", r.flag).StrList("capabilities", r.caps)
      .Time("lastSeenAt", r.seen);
  return rd.error();
}

TEST(JsonRead, KeysMatchIgnoringCaseAndExactWins) {
  Rec r;
  ASSERT_TRUE(DecodeRec(R"({"DEVICENAME":"a","Port":7,"unknown":{"x":1}})", r).ok());
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.port, 7);
  Rec r2;
  // The folded match comes first in the document, so taking the first match would give "folded".
  ASSERT_TRUE(DecodeRec(R"({"DeviceName":"folded","deviceName":"exact"})", r2).ok());
  EXPECT_EQ(r2.name, "exact");
}

TEST(JsonRead, WrongTypesRejectTheDocument) {
  // 1e3 is a whole number but is written as a float, and 9223372036854775808 is one above
  // INT64_MAX. The last two documents fail because the top level is neither an object nor null.
  const char* bad[] = {
      R"({"port":1.5})",       R"({"port":"12"})",        R"({"port":1e3})",
      R"({"port":true})",      R"({"deviceName":5})",     R"({"flag":"true"})",
      R"({"capabilities":"a"})", R"({"capabilities":[1]})", R"({"lastSeenAt":"yesterday"})",
      R"({"port":9223372036854775808})", R"([1,2])",       R"("text")",
  };
  for (const char* text : bad) {
    Rec r;
    EXPECT_FALSE(DecodeRec(text, r).ok()) << text;
  }
}

TEST(JsonRead, NullAndMissingLeaveZeroValues) {
  Rec r;
  // A preset value tells "left alone" apart from "reset to empty".
  r.name = "keep";
  ASSERT_TRUE(DecodeRec(R"({"deviceName":null,"capabilities":null})", r).ok());
  EXPECT_EQ(r.name, "keep");
  EXPECT_FALSE(r.caps.has_value());
  Rec r2;
  ASSERT_TRUE(DecodeRec("null", r2).ok());
  EXPECT_EQ(r2.port, 0);
  EXPECT_TRUE(r2.seen.IsZero());
  Rec r3;
  // An empty array must give an engaged, empty list, unlike the null above, which gives nullopt.
  ASSERT_TRUE(DecodeRec(R"({"port":-9223372036854775808,"capabilities":[]})", r3).ok());
  EXPECT_EQ(r3.port, INT64_MIN);
  ASSERT_TRUE(r3.caps.has_value());
  EXPECT_TRUE(r3.caps->empty());
}

TEST(JsonRead, FirstValueOnlyAndInvalidUtf8) {
  auto first = ParseFirstJsonValue(R"({"a":1} trailing garbage)");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["a"], 1);
  EXPECT_FALSE(ParseJson(R"({"a":1} x)").ok());
  auto bad_utf8 = ParseJson("{\"a\":\"x\xff\"}");
  ASSERT_TRUE(bad_utf8.ok());
  EXPECT_EQ((*bad_utf8)["a"], "x\xEF\xBF\xBD");
}

TEST(JsonWrite, EscapesAndInvalidUtf8) {
  Json j = Json::object();
  j["html"] = "<a href=\"x\">&</a>";
  j["ctl"] = std::string("\x01\n\t", 3);
  j["ls"] = "\xE2\x80\xA8\xE2\x80\xA9";
  j["bad"] = std::string("ok\xff\xfe", 4);
  j["cjk"] = "\xE4\xB8\xAD";
  EXPECT_EQ(EncodeJson(j),
            R"({"html":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","ctl":"\u0001\n\t",)"
            R"("ls":"\u2028\u2029","bad":"ok\ufffd\ufffd","cjk":"中"})");
}

TEST(JsonWrite, ApiFormSortsKeysAndEndsWithLineFeed) {
  Json j = Json::object();
  j["z"] = 1;
  j["a"] = Json::array();
  j["m"] = nullptr;
  j["f"] = 0.5;
  EXPECT_EQ(EncodeApiJson(SortedKeys(j)), "{\"a\":[],\"f\":0.5,\"m\":null,\"z\":1}\n");
}

TEST(JsonWrite, IndentedForm) {
  Json j = Json::array();
  Json o = Json::object();
  o["k"] = "v";
  o["e"] = Json::object();
  j.push_back(o);
  EXPECT_EQ(EncodeJson(j, 2), "[\n  {\n    \"k\": \"v\",\n    \"e\": {}\n  }\n]");
  EXPECT_EQ(EncodeJson(Json::array(), 2), "[]");
}

TEST(JsonWrite, FloatsLikeOtherPeers) {
  struct Case { double v; const char* want; };
  // Whole doubles lose their ".0", and a small exponent has no padding zero.
  for (auto c : {Case{1.0, "1"}, Case{0.1, "0.1"}, Case{1e21, "1e+21"}, Case{1e-7, "1e-7"},
                 Case{-2.5, "-2.5"}, Case{123456789.0, "123456789"}}) {
    EXPECT_EQ(EncodeJson(Json(c.v)), c.want);
  }
}

}  // namespace
}  // namespace drovel::common
