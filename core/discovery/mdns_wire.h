// The DNS wire side of the mDNS responder, internal to discovery: reading
// received messages, and the records and answers of the one service instance
// this daemon advertises. No sockets here: the responder (mdns.cpp) hands
// over the bytes it read and sends the bytes it gets back.
//
// Everything a peer sends is read with bounds checks: names follow at most
// kMaxPointerHops compression pointers and are at most 255 bytes on the wire,
// labels at most 63; the section counts must fit the message's size. All
// functions are pure and safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace drovel::discovery::mdns {

inline constexpr uint16_t kPort = 5353;
inline constexpr uint16_t kTypeA = 1, kTypePTR = 12, kTypeTXT = 16, kTypeAAAA = 28, kTypeSRV = 33, kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1, kClassANY = 255;
// The top bit of a record's class: "cache flush"; of a question's: "unicast
// reply wanted".
inline constexpr uint16_t kClassTopBit = 0x8000;
inline constexpr int kMaxPointerHops = 32;
// A query with more questions than this is not answered.
inline constexpr size_t kMaxQuestions = 32;

using Name = std::vector<std::string>;

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t klass = 0;
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t klass = 0;
  uint32_t ttl = 0;
  std::string rdata;
  size_t rdataOffset = 0;  // where rdata starts in the message (names in it may point back)
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers, authority, additional;
  bool IsResponse() const { return (flags & 0x8000) != 0; }
};

// Reads one DNS message. With questions_only the record sections are left
// unread (a query's known answers do not matter to us). Errors are
// permanent and read "dns message: ...".
common::Result<Message> ParseMessage(std::string_view wire, bool questions_only = false);
// Reads the possibly compressed name at `pos` of `wire`; on success `pos`
// is just past the name where it stands (not where a pointer led).
bool ReadName(std::string_view wire, size_t& pos, Name& out);
// Labels equal without regard to ASCII letter case.
bool SameName(const Name& a, const Name& b);

// The addresses of one interface, in network byte order.
struct LinkAddresses {
  int index = 0;
  std::vector<std::array<uint8_t, 4>> v4;
  std::vector<std::array<uint8_t, 16>> v6;
};

// The records of one service instance of "_drovel._tcp.local.".
class Zone {
 public:
  // `instance` is cut to 63 bytes (at a UTF-8 character boundary), each TXT
  // string to 255.
  Zone(std::string instance, uint16_t port, std::vector<std::string> txt, std::string host_label);

  // The reply to `query`, received on `link`, or nullopt when it is not a
  // query that asks for any of our records. `legacy` is a query from a port
  // other than 5353 (a one-shot resolver): the reply echoes its id and the
  // questions answered, with lifetimes of at most 10 s and no cache-flush
  // bits, and goes back to the asker alone; otherwise it goes to the group.
  std::optional<std::string> Answer(std::string_view query, const LinkAddresses& link, bool legacy) const;
  // The unsolicited announcement of every record for `link`; with goodbye
  // every lifetime is 0 (the withdrawal).
  std::string Announcement(const LinkAddresses& link, bool goodbye) const;

 private:
  struct Out {
    Name name;
    uint16_t type = 0;
    bool unique = false;
    uint32_t ttl = 0;
    std::string rdata;
  };
  Out Ptr(const Name& from, const Name& to) const;
  Out Srv() const;
  Out Txt() const;
  std::vector<Out> HostRecords(const LinkAddresses& link, bool v4, bool v6) const;
  static std::string Encode(uint16_t id, const std::string& questions, uint16_t qd, const std::vector<Out>& an,
                            const std::vector<Out>& ar);

  uint16_t port_;
  std::vector<std::string> txt_;
  Name service_, instance_, host_, enumerate_;
};

}  // namespace drovel::discovery::mdns
