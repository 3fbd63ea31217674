// The streaming line decoder against the tree decoder: for any line both
// must give the same envelope and the same request (or the same errors);
// with a small budget the decoder may refuse, and must give every byte back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/manifest.h"

using namespace drovel::protocol;

namespace {

std::string Outcome(const drovel::common::Result<Message>& m, bool streamed) {
  if (!m.ok()) return "E " + m.error().message();
  std::string out = m->type + "|" + m->requestId + "|" + m->protocolVersion + "|" + std::to_string(m->timestamp);
  if (m->type != kTypeSendRequest) return out + "|" + m->payload.dump();
  auto r = streamed ? decodeSendRequest(*m) : SendRequest::Decode(m->payload);
  return out + "|" + (r.ok() ? r->ToJson().dump() : "E " + r.error().message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  if (Outcome(DecodeLineMessage(line, nullptr, ""), true) != Outcome(DecodeMessage(line), false)) std::abort();
  static GroupBudget small(64 * 1024, 48 * 1024);
  {
    auto m = DecodeLineMessage(line, &small, "peer");
    if (m.ok() && m->requestRefused && m->requestError.ok()) std::abort();
  }
  if (small.InUse() != 0) std::abort();
  return 0;
}
