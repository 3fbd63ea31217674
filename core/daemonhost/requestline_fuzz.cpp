// libFuzzer target for the reserved-slot request-line check: any bytes,
// any cut-off, never a read past the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemonhost/requestline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  for (size_t cap : {size_t{1}, size_t{64}, size_t{1024}}) {
    const auto r = drovel::daemonhost::CheckReservedRequestLine(head, cap);
    // A verdict never changes once the line's end is there.
    if (r != drovel::daemonhost::ReservedLine::kIncomplete && head.find('\n') != std::string_view::npos) {
      const auto again = drovel::daemonhost::CheckReservedRequestLine(std::string(head) + "more", cap);
      if (again != r) __builtin_trap();
    }
  }
  return 0;
}
