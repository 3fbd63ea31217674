#include "connectcode/connectcode.h"

#include "common/sys_net.h"

#include <cstring>
#include <optional>

namespace drovel::connectcode {
namespace {

using common::Error;
using common::ErrorKind;
using common::Result;

// ---------------------------------------------------------------------------
// Wire constants. Every daemon that reads codes or tokens made by another
// daemon must use exactly these values; changing any of them makes existing
// codes and tokens decode to wrong addresses.

// Side of the square domain of the code permutation. side*side must cover
// every 24-bit offset of 10.0.0.0/8 and fit in five base-29 digits.
constexpr uint32_t kPermSide = 4513;
// One 16-bit key per Feistel round, in round order.
constexpr std::array<uint32_t, 4> kPermKeys = {0x6A3D, 0xC51E, 0x2B97, 0x94F0};
// Shared by all rounds; odd so that it mixes every input bit upwards.
constexpr uint32_t kPermMultiplier = 0x9E3779B1u;
// XOR-ed over the six bytes (address, port high, port low) of a link token.
constexpr std::array<uint8_t, 6> kLinkMask = {0x5D, 0xA2, 0x3F, 0xC6, 0x71, 0x9B};
// ---------------------------------------------------------------------------

// Symbols of a connect code's five digits: A-Z without the look-alikes
// B, I, L, O, then the digits without 0, 1 and 8. Position is digit value.
constexpr std::string_view kCodeAlphabet = "ACDEFGHJKMNPQRSTUVWXYZ2345679";
constexpr uint32_t kCodeBase = 29;
constexpr int kCodeDigits = 5;
constexpr std::size_t kCodeLength = 1 + kCodeDigits;
constexpr std::array<char, 3> kRangeLetters = {'A', 'C', 'D'};

constexpr uint32_t Pow(uint32_t base, int exp) {
  uint32_t r = 1;
  for (int i = 0; i < exp; ++i) r *= base;
  return r;
}
static_assert(kCodeAlphabet.size() == kCodeBase);
static_assert(uint64_t{kPermSide} * kPermSide >= (uint64_t{1} << 24),
              "every offset of 10.0.0.0/8 must lie in the permutation domain");
static_assert(uint64_t{kPermSide} * kPermSide <= Pow(kCodeBase, kCodeDigits),
              "every permuted value must fit in five digits");
static_assert(kPermMultiplier % 2 == 1);
static_assert(kPermKeys[0] <= 0xFFFF && kPermKeys[1] <= 0xFFFF &&
              kPermKeys[2] <= 0xFFFF && kPermKeys[3] <= 0xFFFF);

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t kLinkBytes = kLinkMask.size();

Error Permanent(std::string text) { return Error(std::move(text), ErrorKind::kPermanent); }

// One Feistel round function value, reduced to 32 bits.
uint32_t RoundValue(uint32_t half, uint32_t key) {
  return static_cast<uint32_t>(uint64_t{half ^ key} * kPermMultiplier);
}

uint32_t PermuteForward(uint32_t value) {
  uint32_t high = (value / kPermSide) % kPermSide;
  uint32_t low = value % kPermSide;
  for (uint32_t key : kPermKeys) {
    uint32_t t = RoundValue(low, key);
    uint32_t next_low = static_cast<uint32_t>((uint64_t{high} + t) % kPermSide);
    high = low;
    low = next_low;
  }
  return high * kPermSide + low;
}

uint32_t PermuteBackward(uint32_t value) {
  uint32_t high = (value / kPermSide) % kPermSide;
  uint32_t low = value % kPermSide;
  for (auto it = kPermKeys.rbegin(); it != kPermKeys.rend(); ++it) {
    uint32_t t = RoundValue(high, *it) % kPermSide;
    uint32_t prev_high = (low + kPermSide - t) % kPermSide;
    low = high;
    high = prev_high;
  }
  return high * kPermSide + low;
}

// True when `s` is exactly one white-space character: an ASCII blank or one
// of the Unicode spaces that pasted text tends to carry (no-break space etc.).
bool IsSpaceSequence(std::string_view s) {
  if (s.size() == 1) {
    char c = s[0];
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  }
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() == 2) return u(0) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0);
  if (s.size() == 3) {
    if (u(0) == 0xE1) return u(1) == 0x9A && u(2) == 0x80;                 // U+1680
    if (u(0) == 0xE3) return u(1) == 0x80 && u(2) == 0x80;                 // U+3000
    if (u(0) != 0xE2) return false;
    if (u(1) == 0x80) {
      return (u(2) >= 0x80 && u(2) <= 0x8A) ||                              // U+2000-200A
             u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF;                  // U+2028/9, 202F
    }
    return u(1) == 0x81 && u(2) == 0x9F;                                    // U+205F
  }
  return false;
}

std::string_view TrimSpace(std::string_view s) {
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (IsSpaceSequence(s.substr(0, n))) {
        s.remove_prefix(n);
        changed = true;
        break;
      }
    }
  }
  changed = true;
  while (changed && !s.empty()) {
    changed = false;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (IsSpaceSequence(s.substr(s.size() - n))) {
        s.remove_suffix(n);
        changed = true;
        break;
      }
    }
  }
  return s;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The character starting at s[i] for an error text: the whole UTF-8
// sequence when one starts there, else the lone byte read as Latin-1, so the
// text stays valid UTF-8 whatever the user typed.
std::string CharForMessage(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return std::string(1, s[i]);
  std::size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (len > 0 && i + len <= s.size()) {
    bool valid = true;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) valid = false;
    }
    if (valid) return std::string(s.substr(i, len));
  }
  std::string out;
  out.push_back(static_cast<char>(0xC0 | (b >> 6)));
  out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  return out;
}

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view addr) {
  // inet_pton reads up to the first NUL; an embedded one would let trailing
  // junk through.
  // The longest text inet_pton accepts fits INET6_ADDRSTRLEN with its NUL.
  if (addr.find('\0') != std::string_view::npos) return std::nullopt;
  char text[INET6_ADDRSTRLEN];
  if (addr.size() >= sizeof text) return std::nullopt;
  std::memcpy(text, addr.data(), addr.size());
  text[addr.size()] = '\0';
  std::array<uint8_t, 4> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, text, &v4) == 1) {
    std::memcpy(out.data(), &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text, &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(out.data(), v6.s6_addr + 12, 4);
    return out;
  }
  return std::nullopt;
}

std::string DottedQuad(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  std::string out;
  out.reserve(15);
  for (uint32_t part : {a, b, c, d}) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string(part);
  }
  return out;
}

int CodeDigitValue(char c) {
  auto pos = kCodeAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

std::string Base32Encode(const std::array<uint8_t, kLinkBytes>& data) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t byte : data) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(buffer >> bits) & 0x1F]);
    }
  }
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

// Unpadded RFC 4648 base32. A final group of 1, 3 or 6 characters cannot
// end on a byte boundary and is refused, so the decoded length always
// matches what an encoder would have been given. Unused low bits of the
// last character are ignored.
Error Base32Decode(std::string_view in, std::string* out) {
  out->clear();
  uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto pos = kBase32Alphabet.find(in[i]);
    if (pos == std::string_view::npos) {
      return Permanent("illegal base32 data at input byte " + std::to_string(i));
    }
    buffer = (buffer << 5) | static_cast<uint32_t>(pos);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  switch (in.size() % 8) {
    case 1:
    case 3:
    case 6:
      return Permanent("illegal base32 data at input byte " + std::to_string(in.size() - 1));
    default:
      return Error();
  }
}

}  // namespace

Result<PrivateOffset> privateOffset(const std::array<uint8_t, 4>& ip) {
  // Tested in this order; the ranges do not overlap, the order only fixes
  // which test a reader meets first.
  if (ip[0] == 192 && ip[1] == 168) {
    return PrivateOffset{uint32_t{ip[2]} << 8 | ip[3], 0};
  }
  if (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) {
    return PrivateOffset{uint32_t(ip[1] - 16) << 16 | uint32_t{ip[2]} << 8 | ip[3], 1};
  }
  if (ip[0] == 10) {
    return PrivateOffset{uint32_t{ip[1]} << 16 | uint32_t{ip[2]} << 8 | ip[3], 2};
  }
  return Permanent("ip is not private ipv4");
}

Result<std::string> EncodeIP(std::string_view addr, int64_t /*port*/) {
  auto ip = ParseIPv4(addr);
  if (!ip) return Permanent("invalid ipv4");
  auto where = privateOffset(*ip);
  if (!where) return where.error();

  uint32_t value = PermuteForward(where->offset);
  std::string code(kCodeLength, ' ');
  code[0] = kRangeLetters[where->range];
  for (int i = kCodeDigits; i >= 1; --i) {
    code[i] = kCodeAlphabet[value % kCodeBase];
    value /= kCodeBase;
  }
  return code;
}

Result<std::string> DecodeToIP(std::string_view code) {
  std::string text = ToUpperAscii(TrimSpace(code));
  if (text.size() != kCodeLength) return Permanent("code must be exactly 6 chars");

  int range = -1;
  for (std::size_t r = 0; r < kRangeLetters.size(); ++r) {
    if (text[0] == kRangeLetters[r]) range = static_cast<int>(r);
  }
  if (range < 0) return Permanent("unknown range prefix: " + CharForMessage(text, 0));

  uint32_t value = 0;
  for (std::size_t i = 1; i < kCodeLength; ++i) {
    int digit = CodeDigitValue(text[i]);
    if (digit < 0) return Permanent("invalid character in code: " + CharForMessage(text, i));
    value = value * kCodeBase + static_cast<uint32_t>(digit);
  }

  uint32_t offset = PermuteBackward(value);
  switch (range) {
    case 0:
      if (offset >= (1u << 16)) return Permanent("offset out of range for 192.168.x.x");
      return DottedQuad(192, 168, offset >> 8, offset & 0xFF);
    case 1:
      if (offset >= (1u << 20)) return Permanent("offset out of range for 172.16-31.x.x");
      return DottedQuad(172, (offset >> 16) + 16, (offset >> 8) & 0xFF, offset & 0xFF);
    default:
      // The domain is a little larger than 2^24; a hand-made code can land
      // above it and simply loses the high part.
      return DottedQuad(10, (offset >> 16) & 0xFF, (offset >> 8) & 0xFF, offset & 0xFF);
  }
}

Error Validate(std::string_view code) {
  if (code.size() != kCodeLength) return Permanent("code must be exactly 6 chars");
  std::string text = ToUpperAscii(code);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (CodeDigitValue(text[i]) < 0) {
      return Permanent("invalid character in code: " + CharForMessage(text, i));
    }
  }
  return Error();
}

std::string EncodeLink(std::string_view addr, int64_t port) {
  auto ip = ParseIPv4(addr);
  if (!ip) return {};
  // Ports outside 0..65535 wrap, as a 16-bit field would.
  auto port16 = static_cast<uint16_t>(static_cast<uint64_t>(port));
  std::array<uint8_t, kLinkBytes> bytes = {(*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3],
                                           static_cast<uint8_t>(port16 >> 8),
                                           static_cast<uint8_t>(port16 & 0xFF)};
  for (std::size_t i = 0; i < kLinkBytes; ++i) bytes[i] ^= kLinkMask[i];
  return Base32Encode(bytes);
}

Result<LinkTarget> DecodeLink(std::string_view token) {
  std::string text = ToUpperAscii(TrimSpace(token));
  std::string raw;
  if (Error err = Base32Decode(text, &raw); !err.ok()) return err.Wrap("invalid link token");
  if (raw.size() != kLinkBytes) return Permanent("invalid link token length");

  std::array<uint32_t, kLinkBytes> b{};
  for (std::size_t i = 0; i < kLinkBytes; ++i) {
    b[i] = static_cast<uint8_t>(raw[i]) ^ kLinkMask[i];
  }
  return LinkTarget{DottedQuad(b[0], b[1], b[2], b[3]), static_cast<int64_t>(b[4] << 8 | b[5])};
}

EncodedAddress EncodeAny(std::string_view addr, int64_t port) {
  if (auto code = EncodeIP(addr, port)) return {std::move(*code), CodeKind::kConnectCode};
  if (std::string link = EncodeLink(addr, port); !link.empty()) {
    return {std::move(link), CodeKind::kLinkToken};
  }
  return {};
}

}  // namespace drovel::connectcode
