// The request-line check of the local API's reserved connection slots,
// apart from the server so that it can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace drovel::daemonhost {

enum class ReservedLine {
  kIncomplete,  // the line's end has not arrived yet
  kAllowed,     // "/healthz" (any query)
  kRefused,     // any other target, or no request line at all
};

// What the start of a request (`head`, as much as has arrived) says about a
// reserved slot. A line longer than `max_line` bytes without its end is
// refused.
ReservedLine CheckReservedRequestLine(std::string_view head, size_t max_line);

}  // namespace drovel::daemonhost
