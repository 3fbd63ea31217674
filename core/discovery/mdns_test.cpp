/*
 * Exercises the mDNS message reader and the answering zone by feeding them wire bytes and parsing
 * what comes back. Queries are assembled by a small byte builder that checks nothing, passed to
 * Zone::Answer, and the reply is read with ParseMessage and flattened to "TYPE name" lines. The
 * replies are thus checked with the same reader that the tests at the end check against
 * hand-written records. The expected lists depend on order, so reordering the records in Answer or
 * Announcement breaks them. Every test builds its own zone and link, and no state is shared
 * between tests.
 */
#include "discovery/mdns_wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace drovel::discovery::mdns {
namespace {

// Builds DNS messages byte by byte, so tests can also write what no
// well-behaved sender writes.
class Bytes {
 public:
  // The cast keeps the low eight bits of v. Each builder method returns *this, so a message is
  // written as one chain in wire order.
  Bytes& U8(unsigned v) {
    b_.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& U16(unsigned v) { return U8(v >> 8 & 0xFF).U8(v & 0xFF); }
  // The counts are written as given and are not tied to what is appended later, which lets a test
  // announce 30 questions and supply one. The six fields take 12 bytes, so the first question
  // starts at offset 12.
  Bytes& Header(unsigned id, unsigned flags, unsigned qd, unsigned an = 0, unsigned ns = 0, unsigned ar = 0) {
    return U16(id).U16(flags).U16(qd).U16(an).U16(ns).U16(ar);
  }
  // "a.b.c" as labels and the root byte.
  Bytes& Name(const std::string& dotted) {
    // Each turn writes one label and steps over the dot: "x.local" becomes 1 'x' 5 "local" 0, nine
    // bytes. An empty string writes just the root byte.
    size_t start = 0;
    while (start < dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      Label(dotted.substr(start, dot - start));
      start = dot + 1;
    }
    return U8(0);
  }
  // No root byte follows, so the caller ends the name with U8(0) or continues it with Pointer. The
  // length is not checked against 63.
  Bytes& Label(const std::string& l) {
    U8(static_cast<unsigned>(l.size()));
    b_ += l;
    return *this;
  }
  // Two bytes, with the top two bits set and a 14-bit offset from the start of the message: 12
  // gives C0 0C, and the largest offset, 0x3FFF, gives FF FF.
  Bytes& Pointer(unsigned offset) { return U8(0xC0 | (offset >> 8)).U8(offset & 0xFF); }
  Bytes& Question(const std::string& name, unsigned type, unsigned klass = kClassIN) {
    return Name(name).U16(type).U16(klass);
  }
  size_t size() const { return b_.size(); }
  const std::string& str() const { return b_; }

 private:
  std::string b_;
};

std::string Query(const std::string& name, unsigned type, unsigned klass = kClassIN) {
  return Bytes().Header(0, 0, 1).Question(name, type, klass).str();
}

const char* const kService = "_drovel._tcp.local";
const char* const kInstance = "Desk._drovel._tcp.local";
const char* const kHost = "drovel-abc.local";

Zone TestZone() { return Zone("Desk", 53318, {"v=1", "id=abc", "p=linux"}, "drovel-abc"); }

// One address of each family, so a host lookup yields exactly one A and one AAAA record in the
// expected lists.
LinkAddresses TestLink() {
  LinkAddresses l;
  l.index = 2;
  l.v4.push_back({10, 0, 0, 2});
  l.v6.push_back({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return l;
}

// A dot inside a label looks the same as a separator here, so this text cannot tell one label
// "a.b" from two labels. Tests about label borders must not rely on it.
std::string Dotted(const Name& n) {
  std::string s;
  for (const auto& l : n) s += (s.empty() ? "" : ".") + l;
  return s;
}

// "TYPE name" of every record of a section, for compact expectations.
std::vector<std::string> Summary(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    std::string t;
    switch (r.type) {
      case kTypeA: t = "A"; break;
      case kTypePTR: t = "PTR"; break;
      case kTypeTXT: t = "TXT"; break;
      case kTypeAAAA: t = "AAAA"; break;
      case kTypeSRV: t = "SRV"; break;
      // A type without a name here shows as its number, so an unexpected record still gives a
      // readable mismatch.
      default: t = std::to_string(r.type);
    }
    out.push_back(t + " " + Dotted(r.name));
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(MDNSAnswer, QueriesForOurRecords) {
  struct Case {
    const char* what;
    std::string query;
    Lines answers;
    Lines additional;
  };
  const std::string srv = std::string("SRV ") + kInstance, txt = std::string("TXT ") + kInstance;
  const std::string a = std::string("A ") + kHost, aaaa = std::string("AAAA ") + kHost;
  // Two questions, the second's name a compression pointer to the first's
  // (which starts right after the 12-byte header).
  Bytes compressed;
  compressed.Header(0, 0, 2).Question(kInstance, kTypeSRV);
  compressed.Pointer(12).U16(kTypeTXT).U16(kClassIN);
  // A name that continues through a pointer: "Desk" then the service name
  // of the first question.
  Bytes partly;
  // The service name stands at offset 12, so the second question reads as "Desk" followed by
  // _drovel._tcp.local, which is the instance name. Its TXT record then moves from the additional
  // records to the answers.
  partly.Header(0, 0, 2).Question(kService, kTypePTR);
  partly.Label("Desk").Pointer(12).U16(kTypeTXT).U16(kClassIN);

  const std::vector<Case> cases = {
      {"service PTR", Query(kService, kTypePTR), {std::string("PTR ") + kService}, {srv, txt, a, aaaa}},
      {"instance SRV", Query(kInstance, kTypeSRV), {srv}, {a, aaaa}},
      {"instance TXT", Query(kInstance, kTypeTXT), {txt}, {}},
      {"instance ANY", Query(kInstance, kTypeANY), {srv, txt}, {a, aaaa}},
      {"host A", Query(kHost, kTypeA), {a}, {}},
      {"host AAAA", Query(kHost, kTypeAAAA), {aaaa}, {}},
      {"host ANY", Query(kHost, kTypeANY), {a, aaaa}, {}},
      {"service enumeration", Query("_services._dns-sd._udp.local", kTypePTR),
       {"PTR _services._dns-sd._udp.local"}, {}},
      {"letter case ignored", Query("_DROVEL._Tcp.LOCAL", kTypePTR), {std::string("PTR ") + kService},
       {srv, txt, a, aaaa}},
      {"unicast-response bit", Query(kInstance, kTypeTXT, kClassIN | kClassTopBit), {txt}, {}},
      {"class ANY", Query(kInstance, kTypeTXT, kClassANY), {txt}, {}},
      {"compressed name", compressed.str(), {srv, txt}, {a, aaaa}},
      {"name continued by a pointer", partly.str(), {std::string("PTR ") + kService, txt},
       {srv, a, aaaa}},
      {"same question twice", Bytes().Header(0, 0, 2).Question(kHost, kTypeA).Question(kHost, kTypeA).str(),
       {a}, {}},
  };
  const Zone zone = TestZone();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // These are queries from the mDNS port itself (legacy is false), so the reply must carry id 0
    // and no questions, whatever was asked.
    auto reply = zone.Answer(c.query, TestLink(), false);
    ASSERT_TRUE(reply.has_value());
    auto m = ParseMessage(*reply);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->id, 0);
    // 0x8400 is the response bit 0x8000 plus the authoritative bit 0x0400.
    EXPECT_EQ(m->flags, 0x8400);
    EXPECT_TRUE(m->questions.empty());
    // Compares order as well as content: answers follow the order of the questions, and the host
    // addresses come last among the additional records.
    EXPECT_EQ(Summary(m->answers), c.answers);
    EXPECT_EQ(Summary(m->additional), c.additional);
  }
}

TEST(MDNSAnswer, RecordContents) {
  auto reply = TestZone().Answer(Query(kService, kTypePTR), TestLink(), false);
  ASSERT_TRUE(reply);
  auto m = ParseMessage(*reply);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->answers.size(), 1u);
  ASSERT_EQ(m->additional.size(), 4u);
  const Record& ptr = m->answers[0];
  EXPECT_EQ(ptr.klass, kClassIN);  // shared record: no cache-flush bit
  EXPECT_EQ(ptr.ttl, 4500u);
  Name target;
  // The name is read from the whole reply at rdataOffset and not from the rdata copy, because a
  // compression pointer counts from the start of the message.
  size_t pos = ptr.rdataOffset;
  ASSERT_TRUE(ReadName(*reply, pos, target));
  EXPECT_EQ(Dotted(target), kInstance);

  const Record& srv = m->additional[0];
  EXPECT_EQ(srv.klass, kClassIN | kClassTopBit);
  EXPECT_EQ(srv.ttl, 120u);
  // SRV rdata opens with priority, weight and port, two bytes each, so the port sits in bytes 4
  // and 5 (53318 is D0 46) and the target name starts at byte 6.
  ASSERT_GE(srv.rdata.size(), 6u);
  EXPECT_EQ(static_cast<unsigned char>(srv.rdata[4]) << 8 | static_cast<unsigned char>(srv.rdata[5]), 53318);
  pos = srv.rdataOffset + 6;
  ASSERT_TRUE(ReadName(*reply, pos, target));
  EXPECT_EQ(Dotted(target), kHost);

  // Each TXT string is preceded by its length: 3, 6 and 7 bytes here.
  EXPECT_EQ(m->additional[1].rdata, std::string("\x03v=1\x06id=abc\x07p=linux"));
  // The explicit length 4 is needed because the bytes contain zeros, at which a plain literal
  // would end.
  EXPECT_EQ(m->additional[2].rdata, std::string("\x0a\x00\x00\x02", 4));
  EXPECT_EQ(m->additional[3].rdata.size(), 16u);
}

TEST(MDNSAnswer, NothingForForeignOrMalformedQueries) {
  struct Case {
    const char* what;
    std::string query;
  };
  const std::string ptr = Query(kService, kTypePTR);
  Bytes loop;
  // The pointer stands at offset 12 and leads to 12, so ReadName makes no progress and must stop
  // by counting hops.
  loop.Header(0, 0, 1).Pointer(12).U16(kTypePTR).U16(kClassIN);
  Bytes pair;  // two pointers that lead to each other
  // The pointer at 12 leads to 14 and the one at 14 leads back to 12. A check for self-reference
  // alone would miss this.
  pair.Header(0, 0, 1).Pointer(14).Pointer(12).U16(kTypePTR).U16(kClassIN);
  Bytes outside;
  outside.Header(0, 0, 1).Pointer(0x3FFF).U16(kTypePTR).U16(kClassIN);
  Bytes half_pointer;
  // One byte after the header is less than the five a question needs, so the size check turns it
  // down before the name is read.
  half_pointer.Header(0, 0, 1).U8(0xC0);
  Bytes overflow;  // a label longer than what follows
  // The label claims 40 bytes and seven follow.
  overflow.Header(0, 0, 1).U8(40).U8('a').U8('b').U8(0).U16(kTypePTR).U16(kClassIN);
  Bytes reserved;  // the 0x40 and 0x80 label types are not ours to read
  reserved.Header(0, 0, 1).U8(0x41).U8('a').U8(0).U16(kTypePTR).U16(kClassIN);
  Bytes too_long;  // five 63-byte labels: over 255 bytes on the wire
  too_long.Header(0, 0, 1);
  // With the root byte counted first, three labels come to 1 + 3 * 64 = 193 bytes and the fourth
  // makes 257, so reading stops there.
  for (int i = 0; i < 5; i++) too_long.Label(std::string(63, 'a'));
  too_long.U8(0).U16(kTypePTR).U16(kClassIN);
  Bytes many;
  // One more than kMaxQuestions. All 33 questions are really present and well formed, so the limit
  // alone can refuse the message.
  many.Header(0, 0, 33);
  for (int i = 0; i < 33; i++) many.Question(kService, kTypePTR);
  Bytes dotted;  // one label "_drovel._tcp" is not two labels
  // Read as dotted text this equals the service name, but it has two labels where the service has
  // three, and SameName compares label by label.
  dotted.Header(0, 0, 1).Label("_drovel._tcp").Label("local").U8(0).U16(kTypePTR).U16(kClassIN);

  const std::vector<Case> cases = {
      {"empty", ""},
      {"short header", ptr.substr(0, 11)},
      {"header only", ptr.substr(0, 12)},
      {"name cut", ptr.substr(0, 20)},
      {"type and class cut", ptr.substr(0, ptr.size() - 3)},
      {"no questions", Bytes().Header(0, 0, 0).str()},
      {"a response", Bytes().Header(0, 0x8400, 1).Question(kService, kTypePTR).str()},
      {"not our service", Query("_http._tcp.local", kTypePTR)},
      {"our service, other type", Query(kService, kTypeA)},
      {"other class", Query(kService, kTypePTR, 3)},
      {"pointer to itself", loop.str()},
      {"pointer loop", pair.str()},
      {"pointer past the end", outside.str()},
      {"half a pointer", half_pointer.str()},
      {"label length overflow", overflow.str()},
      {"reserved label type", reserved.str()},
      {"name over 255 bytes", too_long.str()},
      {"too many questions", many.str()},
      {"label holding a dot", dotted.str()},
      {"more questions than bytes", Bytes().Header(0, 0, 30).Question(kService, kTypePTR).str()},
  };
  const Zone zone = TestZone();
  for (const auto& c : cases) {
    // Both modes are tried, since a legacy query must not draw a reply where a normal one would
    // get none.
    EXPECT_FALSE(zone.Answer(c.query, TestLink(), false).has_value()) << c.what;
    EXPECT_FALSE(zone.Answer(c.query, TestLink(), true).has_value()) << c.what;
  }
}

TEST(MDNSAnswer, OneShotResolverGetsItsQuestionsBack) {
  Bytes q;
  // The flags 0x0100 leave the response bit clear, so this still counts as a query. The first
  // question is foreign and must not stop the second from being answered.
  q.Header(0x1234, 0x0100, 2).Question("_http._tcp.local", kTypePTR).Question(kInstance, kTypeSRV);
  auto reply = TestZone().Answer(q.str(), TestLink(), true);
  ASSERT_TRUE(reply);
  auto m = ParseMessage(*reply);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->id, 0x1234);
  // Only the question answered is echoed, and the count says so.
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(Dotted(m->questions[0].name), kInstance);
  EXPECT_EQ(m->questions[0].type, kTypeSRV);
  EXPECT_EQ(Summary(m->answers), Lines{std::string("SRV ") + kInstance});
  for (const auto* list : {&m->answers, &m->additional}) {
    for (const auto& r : *list) {
      // The SRV record normally lives 120 seconds and carries the top class bit. Here the lifetime
      // is capped and the class must be plain IN.
      EXPECT_LE(r.ttl, 10u);
      EXPECT_EQ(r.klass, kClassIN);
    }
  }
}

TEST(MDNSAnswer, RepeatedQuestionsDoNotGrowTheReply) {
  const Zone zone = TestZone();
  auto one = zone.Answer(Query(kInstance, kTypeANY), TestLink(), false);
  Bytes many;
  // 32 is the largest count that is still answered, so this is the worst case for repetition.
  many.Header(0, 0, 32);
  for (int i = 0; i < 32; i++) many.Question(kInstance, kTypeANY);
  auto all = zone.Answer(many.str(), TestLink(), false);
  ASSERT_TRUE(one && all);
  // Compares whole replies byte for byte, which also covers the section counts in the header.
  EXPECT_EQ(*all, *one);
}

TEST(MDNSAnnouncement, EveryRecordAndTheGoodbye) {
  const Zone zone = TestZone();
  for (bool goodbye : {false, true}) {
    auto m = ParseMessage(zone.Announcement(TestLink(), goodbye));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(Summary(m->answers),
              (Lines{std::string("PTR ") + kService, std::string("SRV ") + kInstance,
                     std::string("TXT ") + kInstance, "PTR _services._dns-sd._udp.local",
                     std::string("A ") + kHost, std::string("AAAA ") + kHost}));
    // The lifetime is zero exactly when goodbye is set. The list of records is the same in both
    // rounds.
    for (const auto& r : m->answers) EXPECT_EQ(r.ttl == 0, goodbye);
  }
}

TEST(MDNSZone, LongNamesAreCutAtACharacterBoundary) {
  // 62 bytes of "a" and a two-byte "é": 63 bytes would split the letter.
  const std::string name = std::string(62, 'a') + "\xC3\xA9";
  // With no addresses on the link there are no A or AAAA records, but the SRV record is still
  // second, and its name begins with the instance label.
  auto m = ParseMessage(Zone(name, 1, {}, "h").Announcement(LinkAddresses{}, false));
  ASSERT_TRUE(m.ok());
  ASSERT_FALSE(m->answers.empty());
  EXPECT_EQ(m->answers[1].name[0], std::string(62, 'a'));
  // The 70 bytes are cut to 63, so a query for the 63-byte label must match the stored name.
  const Zone cut(std::string(70, 'b'), 1, {}, "h");
  EXPECT_TRUE(cut.Answer(Query(std::string(63, 'b') + "._drovel._tcp.local", kTypeTXT), LinkAddresses{}, false));
}

TEST(MDNSParse, WholeMessages) {
  struct Case {
    const char* what;
    std::string wire;
    bool ok;
  };
  Bytes rec;  // one answer record with 4 bytes of rdata
  // The record is 9 bytes of name, 10 of type, class, ttl and length, then the rdata 0a 00 00 01.
  // The cases below cut it from the end by those sizes: the last 6 bytes are the length and the
  // rdata.
  rec.Header(7, 0x8400, 0, 1).Name("x.local").U16(kTypeA).U16(kClassIN).U16(0).U16(120).U16(4).U16(0x0a00).U16(1);
  const std::string good = rec.str();
  const std::vector<Case> cases = {
      {"one record", good, true},
      {"rdata cut", good.substr(0, good.size() - 1), false},
      {"rdata length past the end", good.substr(0, good.size() - 6) + std::string("\x00\x09", 2) + "abcd", false},
      {"counts beyond the size", Bytes().Header(0, 0x8400, 0, 0xFFFF, 0xFFFF, 0xFFFF).str(), false},
      {"empty sections", Bytes().Header(0, 0x8400, 0).str(), true},
  };
  // The third case claims 9 bytes of rdata and brings 4. The fourth claims 3 * 65535 records in a
  // message that ends with its header.
  for (const auto& c : cases) EXPECT_EQ(ParseMessage(c.wire).ok(), c.ok) << c.what;
  auto m = ParseMessage(good);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->id, 7);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].ttl, 120u);
  EXPECT_EQ(m->answers[0].rdata, std::string("\x0a\x00\x00\x01", 4));
  // The question-only reading ignores damaged record sections.
  EXPECT_TRUE(ParseMessage(good.substr(0, good.size() - 1), true).ok());
}

}  // namespace
}  // namespace drovel::discovery::mdns
