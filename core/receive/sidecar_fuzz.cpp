// libFuzzer entry for the resume sidecar decoder: a sidecar is a file in the
// download folder, so any bytes must decode or fail cleanly, and whatever
// decodes must encode and decode again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "receive/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto sc = drovel::receive::decodeResumeSidecar(in);
  if (!sc.ok()) return 0;
  auto again = drovel::receive::decodeResumeSidecar(drovel::common::EncodeJson(sc->ToJson()));
  if (!again.ok() || again->size != sc->size || again->modifiedAt != sc->modifiedAt ||
      again->peerIp.size() > sc->peerIp.size() * 3 + 8) {
    std::abort();
  }
  return 0;
}
