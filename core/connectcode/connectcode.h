// Connect codes and link tokens: short texts a user types to reach a peer
// that the device list does not show.
//
// A connect code is six characters: a range letter ("A" 192.168.0.0/16,
// "C" 172.16.0.0/12, "D" 10.0.0.0/8) and five base-29 digits holding the
// host's offset inside that range, scrambled by a keyed permutation so that
// neighbouring hosts do not get look-alike codes. It carries no port: the
// decoding daemon dials its own transfer port.
//
// A link token is ten base32 characters (RFC 4648 alphabet, no padding)
// holding any IPv4 address and a port, masked so the token does not read as
// an address. It serves peers whose address is not private IPv4.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace drovel::connectcode {

// What a link token points at.
struct LinkTarget {
  std::string ip;    // dotted-decimal IPv4
  int64_t port = 0;  // 0 to 65535, not checked further
};

// The kind that EncodeAny reports with its text.
enum class CodeKind : int {
  kConnectCode = 0,  // also the kind of the empty text
  kLinkToken = 1,
};

struct EncodedAddress {
  std::string text;  // empty when the address is not IPv4
  CodeKind kind = CodeKind::kConnectCode;
};

// The six-character connect code of a private IPv4 address (an IPv4-mapped
// IPv6 address counts as IPv4). `port` is accepted for symmetry with the
// link form and ignored. Fails with "invalid ipv4" or
// "ip is not private ipv4".
common::Result<std::string> EncodeIP(std::string_view addr, int64_t port);

// The dotted-decimal IPv4 address of a connect code. Blanks around the code
// and lower case are accepted.
common::Result<std::string> DecodeToIP(std::string_view code);

// Checks the shape of a typed code before it is resolved: exactly six bytes
// as given (no trimming), each in the code alphabet after upper-casing. The
// range letter is left to DecodeToIP.
common::Error Validate(std::string_view code);

// The ten-character link token of an IPv4 address and port (the port taken
// modulo 65536); empty when `addr` is not IPv4.
std::string EncodeLink(std::string_view addr, int64_t port);

// The address and port of a link token. Blanks around the token and lower
// case are accepted.
common::Result<LinkTarget> DecodeLink(std::string_view token);

// The connect code when there is one, else the link token, else empty text.
// Never fails.
EncodedAddress EncodeAny(std::string_view addr, int64_t port);

// Where an address lies among the private ranges.
struct PrivateOffset {
  uint32_t offset = 0;  // host offset inside the range
  int range = 0;        // 0 "A" 192.168/16, 1 "C" 172.16/12, 2 "D" 10/8
};

// The range and host offset of an IPv4 address given as its four bytes in
// network order; fails with "ip is not private ipv4". Used by EncodeIP and
// exposed for tests.
common::Result<PrivateOffset> privateOffset(const std::array<uint8_t, 4>& ip);

}  // namespace drovel::connectcode
