/*
 * Splits and joins host and port purely as text: neither part is checked, so "host:" yields an
 * empty port.
 */
#include "common/hostport.h"

namespace drovel::common {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) {
      return Error("address " + std::string(addr) + ": missing ']' in address", ErrorKind::kPermanent);
    }
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Error("address " + std::string(addr) + ": missing port in address", ErrorKind::kPermanent);
    }
    // For "[::1]:80" `close` is 4: the host is the 3 characters from index 1, "::1", and the port
    // starts at index 6.
    return std::pair{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Error("address " + std::string(addr) + ": missing port in address", ErrorKind::kPermanent);
  }
  // A first colon that is not also the last means several, as in "::1", where the port could not
  // be told from the address.
  if (addr.find(':') != colon) {
    return Error("address " + std::string(addr) + ": too many colons in address", ErrorKind::kPermanent);
  }
  return std::pair{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // The host must come without brackets, since they are added here for any host with a colon.
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  return JoinHostPort(host, std::to_string(port));
}

}  // namespace drovel::common
