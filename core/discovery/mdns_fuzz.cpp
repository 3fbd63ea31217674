// libFuzzer entry for the mDNS reader, the first code that sees a stranger's
// multicast packet. Half the inputs go in as they are; the other half are
// read as a recipe for a query built from our own names (with compression
// pointers and damage), so the fuzzer reaches the answering paths quickly.
// Whatever the input, reading must fail cleanly or succeed, and every reply
// must itself be a well-formed message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/mdns_wire.h"

namespace {

using namespace drovel::discovery::mdns;

const char* const kNames[] = {"_drovel._tcp.local", "Desk._drovel._tcp.local", "drovel-abc.local",
                              "_services._dns-sd._udp.local", "DESK._DROVEL._TCP.LOCAL", "other.local"};
const uint16_t kTypes[] = {kTypeA, kTypePTR, kTypeTXT, kTypeAAAA, kTypeSRV, kTypeANY, 5};

void PutU16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v >> 8 & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

void PutName(std::string& out, std::string_view dotted) {
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    out.push_back(static_cast<char>(dot - start));
    out.append(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  out.push_back('\0');
}

// Each three bytes of the recipe add one question: a name (or a pointer to
// an earlier byte), a type, and a class with its top bit; a final odd byte
// damages the message at that position.
std::string BuildQuery(const uint8_t* data, size_t size) {
  std::string q;
  PutU16(q, 0x1234);
  PutU16(q, 0);
  const size_t count = size / 3;
  PutU16(q, static_cast<unsigned>(count));
  PutU16(q, 0);
  PutU16(q, 0);
  PutU16(q, 0);
  for (size_t i = 0; i + 2 < size; i += 3) {
    const uint8_t pick = data[i];
    if (pick & 0x80 && q.size() > 12) {
      PutU16(q, 0xC000 | (12 + pick % (q.size() - 12)));
    } else {
      PutName(q, kNames[pick % std::size(kNames)]);
    }
    PutU16(q, kTypes[data[i + 1] % std::size(kTypes)]);
    PutU16(q, (data[i + 2] & 1 ? kClassIN : data[i + 2]) | (data[i + 2] & 0x80 ? kClassTopBit : 0));
  }
  if (size % 3 == 1 && !q.empty()) q[data[size - 1] % q.size()] ^= 0x5A;
  if (size % 3 == 2 && !q.empty()) q.resize(data[size - 2] % q.size());
  return q;
}

void CheckReply(const std::optional<std::string>& reply) {
  if (!reply) return;
  auto m = ParseMessage(*reply);
  if (!m.ok() || !m->IsResponse() || m->answers.empty()) std::abort();
  if (m->questions.size() > kMaxQuestions || reply->size() > 9000) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const Zone zone("Desk", 53318, {"v=1", "id=abc", "p=linux"}, "drovel-abc");
  static const LinkAddresses link = [] {
    LinkAddresses l;
    l.index = 2;
    l.v4.push_back({10, 0, 0, 2});
    l.v6.push_back({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    return l;
  }();
  const bool legacy = data[0] & 1;
  std::string wire = data[0] & 2 ? BuildQuery(data + 1, size - 1)
                                 : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)ParseMessage(wire);
  (void)ParseMessage(wire, true);
  CheckReply(zone.Answer(wire, link, legacy));
  return 0;
}
