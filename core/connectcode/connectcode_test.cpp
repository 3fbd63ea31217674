/*
 * Checks the connect code and link token functions from outside, mostly through round trips: an
 * address is encoded, the text is checked for shape, and decoding it must give the address back. A
 * parameterized suite walks the private ranges in full, while hand-made texts and error tables
 * probe input that an encoder would not produce. Expected error texts are compared word for word,
 * so rewording a message in the library breaks these tests. The tests keep no state between them
 * and can run in any order or at the same time.
 */
#include "connectcode/connectcode.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace drovel::connectcode {
namespace {

using common::ErrorKind;

// The 29 symbols a code digit may be; B, I, L, O, 0, 1 and 8 are absent.
// HandMadeCodesStayInsideTheirRange indexes this text with a remainder modulo 29, so dropping a
// symbol would let that index run past the end.
constexpr std::string_view kCodeAlphabet = "ACDEFGHJKMNPQRSTUVWXYZ2345679";

std::string Quad(unsigned a, unsigned b, unsigned c, unsigned d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a, b, c, d);
  return buf;
}

// Changes only the bytes A to Z, so the result does not depend on the locale, and digits, blanks
// and multi-byte characters stay as they are.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// ---------------------------------------------------------------------------
// Connect codes

struct RangeCase {
  // Becomes the end of the test name, so it must be unique and hold just letters, digits and
  // underscores.
  std::string name;
  unsigned first;
  // Inclusive bounds of the second byte; the test runs the third and fourth bytes through 0 to
  // 255.
  unsigned secondLo, secondHi;
  char letter;
};

// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the raw bytes of the case.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

// 10.0.0.0/8 alone is 2^24 addresses; it is cut into shards by its second
// byte so that the test runner can spread them over processors.
std::vector<RangeCase> PrivateRanges() {
  std::vector<RangeCase> out = {{"R192_168", 192, 168, 168, 'A'}, {"R172_16", 172, 16, 31, 'C'}};
  for (unsigned lo = 0; lo < 256; lo += 16) {
    out.push_back({"R10_" + std::to_string(lo), 10, lo, lo + 15, 'D'});
  }
  return out;
}

class RangeRoundTrip : public ::testing::TestWithParam<RangeCase> {};

// Every address of each private range must come back from its code; this
// also proves no two addresses share a code.
TEST_P(RangeRoundTrip, EveryAddressDecodesToItself) {
  const RangeCase& rc = GetParam();
  std::size_t failures = 0;
  for (unsigned b = rc.secondLo; b <= rc.secondHi; ++b) {
    for (unsigned c = 0; c < 256; ++c) {
      for (unsigned d = 0; d < 256; ++d) {
        std::string addr = Quad(rc.first, b, c, d);
        auto code = EncodeIP(addr, 53317);
        // The alphabet check starts at index 1 because the range letter is compared on its own.
        // With ok() first, the code is not dereferenced after a failed encode.
        bool good = code.ok() && code->size() == 6 && (*code)[0] == rc.letter &&
                    code->find_first_not_of(kCodeAlphabet, 1) == std::string::npos;
        if (good) {
          auto back = DecodeToIP(*code);
          good = back.ok() && *back == addr;
        }
        // The short circuit counts bad addresses only, and messages stop after five, since a
        // broken permutation could otherwise print a million of them. The full count is still
        // checked after the loops.
        if (!good && ++failures <= 5) {
          ADD_FAILURE() << addr << " -> " << (code.ok() ? *code : code.error().message());
        }
      }
    }
  }
  EXPECT_EQ(failures, 0u);
}

// Test names end in the range name, as in
// Private/RangeRoundTrip.EveryAddressDecodesToItself/R10_16, so a filter can pick a single shard.
INSTANTIATE_TEST_SUITE_P(Private, RangeRoundTrip, ::testing::ValuesIn(PrivateRanges()),
                         [](const auto& info) { return info.param.name; });

TEST(PrivateOffset, RangesAndOffsets) {
  struct Case {
    std::array<uint8_t, 4> ip;
    uint32_t offset;
    int range;
  };
  const Case cases[] = {
      {{192, 168, 0, 0}, 0, 0},
      {{192, 168, 1, 9}, 265, 0},
      {{192, 168, 255, 255}, 0xFFFF, 0},
      {{172, 16, 0, 0}, 0, 1},
      {{172, 17, 0, 1}, 0x10001, 1},
      {{172, 31, 255, 255}, 0xFFFFF, 1},
      {{10, 0, 0, 0}, 0, 2},
      {{10, 1, 2, 3}, 0x010203, 2},
      {{10, 255, 255, 255}, 0xFFFFFF, 2},
  };
  for (const auto& c : cases) {
    auto got = privateOffset(c.ip);
    // The casts to int matter: a uint8_t would be streamed as a character.
    ASSERT_TRUE(got.ok()) << int(c.ip[0]) << "." << int(c.ip[1]);
    EXPECT_EQ(got->offset, c.offset) << int(c.ip[0]) << "." << int(c.ip[1]);
    EXPECT_EQ(got->range, c.range) << int(c.ip[0]) << "." << int(c.ip[1]);
  }

  const std::array<uint8_t, 4> outside[] = {
      {192, 167, 255, 255}, {192, 169, 0, 0}, {172, 15, 255, 255}, {172, 32, 0, 0},
      {11, 0, 0, 0},        {9, 255, 255, 255}, {100, 64, 0, 1},   {0, 0, 0, 0},
      {255, 255, 255, 255}, {168, 192, 1, 9},
  };
  for (const auto& ip : outside) {
    auto got = privateOffset(ip);
    ASSERT_FALSE(got.ok()) << int(ip[0]) << "." << int(ip[1]);
    EXPECT_EQ(got.error().message(), "ip is not private ipv4");
    EXPECT_TRUE(got.error().Is(ErrorKind::kPermanent));
  }
}

TEST(EncodeIP, RangeLetters) {
  const std::pair<const char*, char> cases[] = {
      {"192.168.1.9", 'A'}, {"172.31.255.255", 'C'}, {"10.0.0.1", 'D'},
      {"172.16.0.0", 'C'},  {"10.255.255.255", 'D'},
  };
  for (const auto& [addr, letter] : cases) {
    auto code = EncodeIP(addr, 53317);
    ASSERT_TRUE(code.ok()) << addr << ": " << code.error().message();
    EXPECT_EQ(code->front(), letter) << addr;
  }
}

TEST(EncodeIP, Failures) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "invalid ipv4"},
      {"2001:db8::1", "invalid ipv4"},
      {"fe80::1", "invalid ipv4"},
      {"::192.168.1.9", "invalid ipv4"},  // IPv4-compatible, not mapped
      {"192.168.1", "invalid ipv4"},
      {"192.168.1.256", "invalid ipv4"},
      {"192.168.01.9", "invalid ipv4"},
      {" 192.168.1.9", "invalid ipv4"},
      {"192.168.1.9:53317", "invalid ipv4"},
      {std::string("192.168.1.9\0x", 13), "invalid ipv4"},
      {"nas.local", "invalid ipv4"},
      {"172.15.0.1", "ip is not private ipv4"},
      {"172.32.0.1", "ip is not private ipv4"},
      {"100.64.0.1", "ip is not private ipv4"},
      {"8.8.8.8", "ip is not private ipv4"},
      {"::ffff:8.8.8.8", "ip is not private ipv4"},
  };
  for (const auto& [addr, text] : cases) {
    auto code = EncodeIP(addr, 53317);
    ASSERT_FALSE(code.ok()) << addr;
    EXPECT_EQ(code.error().message(), text) << addr;
    EXPECT_TRUE(code.error().Is(ErrorKind::kPermanent)) << addr;
  }
}

TEST(EncodeIP, MappedIPv6CountsAsIPv4AndPortIsIgnored) {
  auto plain = EncodeIP("192.168.1.9", 53317);
  ASSERT_TRUE(plain.ok());
  // The second spelling is the same address in hex groups: c0a8 and 0109 are the bytes 192, 168, 1
  // and 9.
  for (const char* addr : {"::ffff:192.168.1.9", "::FFFF:c0a8:109"}) {
    auto mapped = EncodeIP(addr, 53317);
    ASSERT_TRUE(mapped.ok()) << addr;
    EXPECT_EQ(*mapped, *plain) << addr;
  }
  // The code carries no port: devices on the same address share it.
  for (int64_t port : {0, 1, 53317, 65535, 70000, -1}) {
    auto other = EncodeIP("192.168.1.9", port);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(*other, *plain) << port;
  }
}

TEST(DecodeToIP, AcceptsLowerCaseAndSurroundingBlanks) {
  auto code = EncodeIP("192.168.1.9", 53317);
  ASSERT_TRUE(code.ok());
  // Trimming has to know Unicode blanks as well as ASCII ones. In UTF-8, U+00A0 takes two bytes
  // and U+3000 three, so a trim that knew only space, tab and line ends would leave the code too
  // long.
  const std::string spellings[] = {
      *code,
      Lower(*code),
      "  " + Lower(*code) + "\t\n",
      "\r\n" + *code + " ",
      "\u00a0" + *code + "\u3000",  // pasted no-break / ideographic spaces
  };
  for (const auto& s : spellings) {
    auto ip = DecodeToIP(s);
    ASSERT_TRUE(ip.ok()) << "[" << s << "] " << ip.error().message();
    EXPECT_EQ(*ip, "192.168.1.9") << "[" << s << "]";
  }
}

// One typed text with what each function must say about it. The answers can differ because
// DecodeToIP trims first and knows the range letters, while Validate takes the bytes as they come
// and knows only the alphabet.
struct CodeErrorCase {
  std::string code;
  std::string decodeError;                   // DecodeToIP
  std::optional<std::string> validateError;  // Validate; none when it must pass
};

TEST(DecodeToIPAndValidate, ErrorTable) {
  // The text with a leading blank has five characters once trimmed, so DecodeToIP complains of the
  // length, while Validate counts six bytes and stops at the blank. E and Z are in the alphabet
  // but name no range, so only DecodeToIP refuses them. The bytes c3 a9 count as two towards the
  // six but are reported together as one character.
  std::vector<CodeErrorCase> cases = {
      {"", "code must be exactly 6 chars", "code must be exactly 6 chars"},
      {"A2C3D", "code must be exactly 6 chars", "code must be exactly 6 chars"},
      {"A2C3D45", "code must be exactly 6 chars", "code must be exactly 6 chars"},
      {" A2C3D", "code must be exactly 6 chars", "invalid character in code:  "},
      {"E2C3D4", "unknown range prefix: E", std::nullopt},
      {"e2c3d4", "unknown range prefix: E", std::nullopt},
      {"Z99999", "unknown range prefix: Z", std::nullopt},
      {"B2C3D4", "unknown range prefix: B", "invalid character in code: B"},
      {"22C3D4", "unknown range prefix: 2", std::nullopt},
      {"A2C3\xc3\xa9", "invalid character in code: \xc3\xa9",
       "invalid character in code: \xc3\xa9"},
      {"A2C3D-", "invalid character in code: -", "invalid character in code: -"},
  };
  // Every look-alike symbol left out of the alphabet, in each digit place.
  for (char bad : std::string_view("018BILO")) {
    // Place 0 is skipped because a bad range letter gives a different error. Seven symbols in five
    // places, spelled in upper and lower case, add 70 cases.
    for (int place = 1; place <= 5; ++place) {
      std::string code = "D2C3D4";
      code[place] = bad;
      // The message names the upper-case symbol for both spellings: D2C3DL and d2c3dl each report
      // L.
      std::string text = std::string("invalid character in code: ") + bad;
      cases.push_back({code, text, text});
      cases.push_back({Lower(code), text, text});
    }
  }
  for (const auto& c : cases) {
    auto ip = DecodeToIP(c.code);
    // The streamed message is evaluated only when the assertion fails, that is when ip holds a
    // value, so *ip can be read there.
    ASSERT_FALSE(ip.ok()) << "[" << c.code << "] gave " << *ip;
    EXPECT_EQ(ip.error().message(), c.decodeError) << "[" << c.code << "]";
    EXPECT_TRUE(ip.error().Is(ErrorKind::kPermanent));

    common::Error v = Validate(c.code);
    if (!c.validateError) {
      EXPECT_TRUE(v.ok()) << "[" << c.code << "] " << v.message();
    } else {
      EXPECT_EQ(v.message(), *c.validateError) << "[" << c.code << "]";
      EXPECT_TRUE(v.Is(ErrorKind::kPermanent));
    }
  }
}

TEST(Validate, TakesCodeAsTypedButIgnoresCase) {
  auto code = EncodeIP("10.0.0.1", 53317);
  ASSERT_TRUE(code.ok());
  EXPECT_TRUE(Validate(*code).ok());
  EXPECT_TRUE(Validate(Lower(*code)).ok());
  // Validate counts blanks as part of the code: with a newline behind it the code is seven bytes
  // and fails on length, although DecodeToIP accepts it. A caller that wants to allow blanks must
  // trim first.
  for (const std::string& s : {" " + *code, *code + "\n", " " + *code + " "}) {
    EXPECT_EQ(Validate(s).message(), "code must be exactly 6 chars") << "[" << s << "]";
  }
}

// Codes that no daemon made still decode to an address of their range or
// fail with the range's text; whatever decodes re-encodes to a code that
// decodes to the same address.
TEST(DecodeToIP, HandMadeCodesStayInsideTheirRange) {
  struct Case {
    char letter;
    const char* prefix;
    const char* rangeError;  // nullptr: the range never fails
  };
  const Case cases[] = {
      {'A', "192.168.", "offset out of range for 192.168.x.x"},
      {'C', "172.", "offset out of range for 172.16-31.x.x"},
      {'D', "10.", nullptr},
  };
  constexpr uint32_t kValues = 29u * 29 * 29 * 29 * 29;
  for (const auto& c : cases) {
    int decoded = 0, refused = 0;
    // A dense stride plus the two ends of the digit space.
    std::vector<uint32_t> values = {0, kValues - 1};
    // Steps of 997 give 20573 samples spread over the whole digit space instead of 20 million.
    for (uint32_t v = 0; v < kValues; v += 997) values.push_back(v);
    for (uint32_t v : values) {
      // Filling the string with the letter sets place 0; the loop then overwrites places 5 down to
      // 1, lowest digit first. For letter A, v = 997 is 1 * 841 + 5 * 29 + 11 and gives AAACGP.
      std::string code(6, c.letter);
      for (int i = 5, rest = static_cast<int>(v); i >= 1; --i, rest /= 29) {
        code[i] = kCodeAlphabet[rest % 29];
      }
      auto ip = DecodeToIP(code);
      if (!ip.ok()) {
        ++refused;
        ASSERT_NE(c.rangeError, nullptr) << code << ": " << ip.error().message();
        EXPECT_EQ(ip.error().message(), c.rangeError) << code;
        continue;
      }
      ++decoded;
      // For C the prefix proves only the first byte. A second byte outside 16 to 31 is caught by
      // the EncodeIP call below, which refuses such an address.
      ASSERT_EQ(ip->rfind(c.prefix, 0), 0u) << code << " -> " << *ip;
      auto again = EncodeIP(*ip, 0);
      ASSERT_TRUE(again.ok()) << code << " -> " << *ip << ": " << again.error().message();
      auto back = DecodeToIP(*again);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, *ip) << code;
    }
    // Without these two counts, a decoder that refuses every A and C code, or one that never
    // checks the offset, could get through the loop.
    EXPECT_GT(decoded, 0) << c.letter;
    if (c.rangeError != nullptr) {
      EXPECT_GT(refused, 0) << c.letter;
    }
  }
}

// ---------------------------------------------------------------------------
// Link tokens

TEST(LinkToken, RoundTrip) {
  struct Case {
    const char* addr;
    int64_t port;
    const char* wantIp;
    int64_t wantPort;
  };
  // A token carries four address bytes and two port bytes, 48 bits in ten characters of five bits
  // each. Only the low 16 bits of the port survive: 70000 - 65536 = 4464, and -1 becomes 65535.
  const Case cases[] = {
      {"192.168.1.9", 53317, "192.168.1.9", 53317},
      {"100.64.0.1", 443, "100.64.0.1", 443},
      {"0.0.0.0", 0, "0.0.0.0", 0},
      {"255.255.255.255", 65535, "255.255.255.255", 65535},
      {"::ffff:8.8.4.4", 80, "8.8.4.4", 80},
      {"10.0.0.1", 70000, "10.0.0.1", 4464},  // ports wrap at 65536
      {"10.0.0.1", 65536, "10.0.0.1", 0},
      {"10.0.0.1", -1, "10.0.0.1", 65535},
  };
  for (const auto& c : cases) {
    std::string token = EncodeLink(c.addr, c.port);
    ASSERT_EQ(token.size(), 10u) << c.addr;
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos)
        << token;
    for (const std::string& typed : {token, Lower(token), " \t" + Lower(token) + "\r\n"}) {
      auto target = DecodeLink(typed);
      ASSERT_TRUE(target.ok()) << "[" << typed << "] " << target.error().message();
      EXPECT_EQ(target->ip, c.wantIp) << typed;
      EXPECT_EQ(target->port, c.wantPort) << typed;
    }
  }
  // The mask must actually hide the address: neighbouring inputs differ.
  EXPECT_NE(EncodeLink("192.168.1.9", 53317), EncodeLink("192.168.1.9", 53318));
  EXPECT_NE(EncodeLink("192.168.1.9", 53317), EncodeLink("192.168.1.10", 53317));
}

TEST(LinkToken, NonIPv4GivesEmptyText) {
  // Empty text is the only sign of failure, since EncodeLink returns a plain string with no error
  // beside it.
  for (const char* addr : {"2001:db8::1", "fe80::1%eth0", "::1", "", "nas.local", "1.2.3"}) {
    EXPECT_EQ(EncodeLink(addr, 53317), "") << addr;
  }
}

TEST(LinkToken, DecodeFailures) {
  // Base32 faults win over the length check. A last group of 1, 3 or 6 characters cannot hold
  // whole bytes, so lengths 9, 11, 6 and 1 are refused at their last character, index 8, 10, 5 and
  // 0. Lengths 8, 12 and 16 are good base32 but do not yield the six bytes of a token. A blank
  // inside the token is not trimmed and is reported at its index, 4.
  const std::pair<std::string, const char*> cases[] = {
      {"", "invalid link token length"},
      {"AAAAAAAA", "invalid link token length"},          // 5 bytes
      {"AAAAAAAAAAAA", "invalid link token length"},      // 7 bytes
      {"AAAAAAAAAAAAAAAA", "invalid link token length"},  // 10 bytes
      {"AAAAAAAAA", "invalid link token: illegal base32 data at input byte 8"},
      {"AAAAAAAAAAA", "invalid link token: illegal base32 data at input byte 10"},
      {"AAAAAA", "invalid link token: illegal base32 data at input byte 5"},
      {"A", "invalid link token: illegal base32 data at input byte 0"},
      {"AAAAAAAA1A", "invalid link token: illegal base32 data at input byte 8"},
      {"AAAAAAAAA=", "invalid link token: illegal base32 data at input byte 9"},
      {"AAAAAAAA==", "invalid link token: illegal base32 data at input byte 8"},
      {"AAAA AAAAA", "invalid link token: illegal base32 data at input byte 4"},
      {"drovel://AAAAAAAAAA", "invalid link token: illegal base32 data at input byte 6"},
  };
  for (const auto& [token, text] : cases) {
    auto target = DecodeLink(token);
    ASSERT_FALSE(target.ok()) << "[" << token << "]";
    EXPECT_EQ(target.error().message(), text) << "[" << token << "]";
    EXPECT_TRUE(target.error().Is(ErrorKind::kPermanent));
  }
}

// A typed connect code must never pass for a link token, or the connect
// operation would dial a nonsense address instead of resolving the code.
TEST(LinkToken, ConnectCodesAreNeverTokens) {
  // A code has six characters, a length that base32 without padding cannot have, so DecodeLink
  // fails whatever the symbols are. Changing the length of either form could lose this separation.
  // The steps of 3 and 5 sample 86 * 52 byte pairs in three ranges, 13416 codes.
  for (unsigned c = 0; c < 256; c += 3) {
    for (unsigned d = 0; d < 256; d += 5) {
      for (const std::string& addr : {Quad(192, 168, c, d), Quad(10, c, d, c), Quad(172, 20, c, d)}) {
        auto code = EncodeIP(addr, 53317);
        ASSERT_TRUE(code.ok());
        EXPECT_FALSE(DecodeLink(*code).ok()) << *code;
        EXPECT_FALSE(DecodeLink(Lower(*code)).ok()) << *code;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// EncodeAny

TEST(EncodeAny, PrefersCodeThenLinkThenNothing) {
  struct Case {
    const char* addr;
    CodeKind kind;
    bool empty;
  };
  // An address that is not IPv4 gives empty text with the kind still kConnectCode, so a caller
  // must look at the text before it goes by the kind.
  const Case cases[] = {
      {"192.168.1.9", CodeKind::kConnectCode, false},
      {"::ffff:10.0.0.1", CodeKind::kConnectCode, false},
      {"172.15.0.1", CodeKind::kLinkToken, false},
      {"100.64.0.1", CodeKind::kLinkToken, false},
      {"2001:db8::1", CodeKind::kConnectCode, true},
      {"", CodeKind::kConnectCode, true},
  };
  for (const auto& c : cases) {
    EncodedAddress got = EncodeAny(c.addr, 53317);
    EXPECT_EQ(got.kind, c.kind) << c.addr;
    EXPECT_EQ(got.text.empty(), c.empty) << c.addr;
    // An empty row has nothing to compare, and EncodeIP would return an error for it, which the
    // next check must not dereference.
    if (c.empty) continue;
    if (c.kind == CodeKind::kConnectCode) {
      EXPECT_EQ(got.text, *EncodeIP(c.addr, 53317)) << c.addr;
    } else {
      EXPECT_EQ(got.text, EncodeLink(c.addr, 53317)) << c.addr;
      auto target = DecodeLink(got.text);
      ASSERT_TRUE(target.ok());
      EXPECT_EQ(target->ip, c.addr);
      EXPECT_EQ(target->port, 53317);
    }
  }
}

}  // namespace
}  // namespace drovel::connectcode
