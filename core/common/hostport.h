// Addresses as "host:port", an IPv6 host in brackets.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace drovel::common {

// Splits "host:port" or "[v6]:port". Errors on a missing port, a missing
// "]" or an unbracketed IPv6 host.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);
// host and port joined by ":", a host containing ":" in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int64_t port);

}  // namespace drovel::common
