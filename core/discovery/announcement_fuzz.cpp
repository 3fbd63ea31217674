// libFuzzer entry for the announcement decoder: any datagram must decode or
// fail cleanly, and whatever decodes must encode and decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "discovery/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto a = drovel::discovery::DecodeAnnouncement(in);
  if (!a.ok()) return 0;
  auto again = drovel::discovery::DecodeAnnouncement(drovel::discovery::EncodeAnnouncement(*a));
  if (!again.ok() || again->deviceId != drovel::common::ValidUtf8(a->deviceId) || again->port != a->port) std::abort();
  return 0;
}
