/*
 * Turns received DNS bytes into messages and builds the replies and announcements of one service
 * instance. Reading runs through a bounds-checked cursor, with compressed names handled by
 * ReadName, while writing appends to a plain buffer without compression. Zone::Answer parses the
 * questions, collects records into an answer and an additional list, removes duplicates and passes
 * both to Encode, which Announcement uses as well. A zone's names, port and texts are set in its
 * constructor and not changed by the methods here, so each call works on its own local lists.
 */
#include "discovery/mdns_wire.h"

#include <algorithm>

namespace drovel::discovery::mdns {
namespace {

// SRV, A and AAAA records use the first lifetime, PTR and TXT records the second. The last is a
// ceiling for legacy replies. All are in seconds.
constexpr uint32_t kHostTTL = 120, kOtherTTL = 4500, kLegacyTTL = 10;
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxNameWire = 255;  // length bytes, labels and the root byte
// The smallest question (root name, type, class) and record (plus ttl and
// rdata length): the section counts of a message must fit its size.
constexpr size_t kMinQuestion = 5, kMinRecord = 11;

// Appends integers in network byte order. It checks no sizes, so callers must keep labels within
// 63 bytes and rdata within 16 bits of length.
class Writer {
 public:
  void U8(uint8_t v) { b_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Bytes(std::string_view s) { b_.append(s); }
  // A label over 63 bytes would set the top bits of the length byte and read back as a pointer or
  // a reserved type. The zone cuts its variable labels beforehand, and echoed names come from
  // ReadName, which accepts no longer ones.
  void NameOut(const Name& n) {
    for (const auto& l : n) {
      U8(static_cast<uint8_t>(l.size()));
      Bytes(l);
    }
    U8(0);
  }
  std::string& data() { return b_; }

 private:
  std::string b_;
};

std::string NameWire(const Name& n) {
  Writer w;
  w.NameOut(n);
  return w.data();
}

// A cursor over the message. The reads move pos_ only after a check, so it stays at or below the
// size and the subtractions in Bytes and left cannot wrap. The view does not own its bytes, which
// must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view wire) : w_(wire) {}
  bool U16(uint16_t& v) {
    if (pos_ + 2 > w_.size()) return false;
    v = static_cast<uint16_t>(Byte(pos_) << 8 | Byte(pos_ + 1));
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    uint16_t hi = 0, lo = 0;
    if (!U16(hi) || !U16(lo)) return false;
    v = static_cast<uint32_t>(hi) << 16 | lo;
    return true;
  }
  bool Name(mdns::Name& out) { return ReadName(w_, pos_, out); }
  bool Bytes(size_t n, std::string& out) {
    // Compares with the bytes left instead of adding n to pos_, so a huge n cannot overflow the
    // sum.
    if (n > w_.size() - pos_) return false;
    out.assign(w_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  size_t pos() const { return pos_; }
  size_t left() const { return w_.size() - pos_; }
  void Seek(size_t pos) { pos_ = pos; }

 private:
  // The detour through unsigned char stops bytes from 0x80 up from being sign-extended where char
  // is signed.
  unsigned Byte(size_t i) const { return static_cast<unsigned char>(w_[i]); }
  std::string_view w_;
  size_t pos_ = 0;
};

common::Error Bad(const std::string& what) {
  return common::Error("dns message: " + what, common::ErrorKind::kPermanent);
}

bool ReadRecords(Reader& r, uint16_t count, std::vector<Record>& out) {
  // Reserving by a count from the wire is bounded because ParseMessage has already checked that
  // the message holds at least 11 bytes for each record.
  out.reserve(count);
  for (uint16_t i = 0; i < count; i++) {
    Record rec;
    uint16_t len = 0;
    if (!r.Name(rec.name) || !r.U16(rec.type) || !r.U16(rec.klass) || !r.U32(rec.ttl) || !r.U16(len)) return false;
    // Must be taken before Bytes moves the cursor past the rdata.
    rec.rdataOffset = r.pos();
    if (!r.Bytes(len, rec.rdata)) return false;
    out.push_back(std::move(rec));
  }
  return true;
}

// `s` cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(std::string s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte dropped. While it is a continuation byte, the cut moves left: for 62
  // letters and a two-byte character with max 63, s[63] is a continuation byte and s[62] is not,
  // so 62 bytes stay.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  s.resize(n);
  return s;
}

}  // namespace

// Walks the labels with `at` while `pos` is set once, at the root byte or at the first pointer. On
// failure both pos and out may already have changed, so callers must drop them.
bool ReadName(std::string_view wire, size_t& pos, Name& out) {
  out.clear();
  size_t at = pos;
  bool jumped = false;
  // Counts the name as expanded, not the bytes where it stands, so pointers cannot build a name
  // longer than the limit.
  size_t wire_len = 1;  // the root byte
  int hops = 0;
  while (at < wire.size()) {
    const auto len = static_cast<unsigned char>(wire[at]);
    if (len == 0) {
      if (!jumped) pos = at + 1;
      return true;
    }
    if ((len & 0xC0) == 0xC0) {
      // Pointers may lead forward or to themselves, so the hop count is what ends a loop: 32 are
      // followed and the next one fails. A target past the end simply fails the loop condition.
      if (at + 1 >= wire.size() || ++hops > kMaxPointerHops) return false;
      const size_t target = static_cast<size_t>(len & 0x3F) << 8 | static_cast<unsigned char>(wire[at + 1]);
      if (!jumped) pos = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    if ((len & 0xC0) != 0) return false;  // the reserved label types
    // Since `at` is below the size, the subtraction cannot wrap.
    if (len > wire.size() - at - 1) return false;
    wire_len += 1 + len;
    if (wire_len > kMaxNameWire) return false;
    out.emplace_back(wire.substr(at + 1, len));
    at += 1 + len;
  }
  return false;
}

bool SameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (!std::equal(a[i].begin(), a[i].end(), b[i].begin(), b[i].end(), [](char x, char y) {
          // Folds only A to Z, independent of the locale. Other bytes, such as those of UTF-8
          // letters, must match exactly.
          auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
          return low(x) == low(y);
        })) {
      return false;
    }
  }
  return true;
}

common::Result<Message> ParseMessage(std::string_view wire, bool questions_only) {
  Reader r(wire);
  Message m;
  uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.U16(m.id) || !r.U16(m.flags) || !r.U16(qd) || !r.U16(an) || !r.U16(ns) || !r.U16(ar)) {
    return Bad("short header");
  }
  // A lower bound on the size, checked before anything is reserved: 30 questions need at least 150
  // bytes. Passing it does not prove the message whole, so each later read still checks its own
  // bounds.
  size_t need = qd * kMinQuestion;
  if (!questions_only) need += (static_cast<size_t>(an) + ns + ar) * kMinRecord;
  if (need > r.left()) return Bad("section counts exceed the message");
  m.questions.reserve(qd);
  for (uint16_t i = 0; i < qd; i++) {
    Question q;
    if (!r.Name(q.name) || !r.U16(q.type) || !r.U16(q.klass)) return Bad("bad question");
    m.questions.push_back(std::move(q));
  }
  if (questions_only) return m;
  if (!ReadRecords(r, an, m.answers) || !ReadRecords(r, ns, m.authority) || !ReadRecords(r, ar, m.additional)) {
    return Bad("bad record");
  }
  return m;
}

Zone::Zone(std::string instance, uint16_t port, std::vector<std::string> txt, std::string host_label)
    : port_(port), txt_(std::move(txt)) {
  service_ = {"_drovel", "_tcp", "local"};
  // 63 bytes is the longest label that the six usable bits of a length byte can express.
  instance_ = {CutUtf8(std::move(instance), 63), "_drovel", "_tcp", "local"};
  host_ = {CutUtf8(std::move(host_label), 63), "local"};
  enumerate_ = {"_services", "_dns-sd", "_udp", "local"};
}

std::optional<std::string> Zone::Answer(std::string_view query, const LinkAddresses& link, bool legacy) const {
  // The question count is checked before any name is read.
  if (query.size() < kHeaderSize) return std::nullopt;
  // Bytes 4 and 5 of the header hold the question count, so 00 21 (33 questions) is turned away
  // here without parsing.
  const size_t qd = static_cast<size_t>(static_cast<unsigned char>(query[4])) << 8 | static_cast<unsigned char>(query[5]);
  if (qd == 0 || qd > kMaxQuestions) return std::nullopt;
  auto parsed = ParseMessage(query, /*questions_only=*/true);
  if (!parsed.ok() || parsed->IsResponse()) return std::nullopt;
  const auto& questions = parsed->questions;

  std::vector<Out> answers, additional;
  // Each record at most once, however often a query asks for it: a reply
  // never grows with repeated questions.
  auto add = [](std::vector<Out>& list, Out rec) {
    for (const auto& have : list) {
      if (have.type == rec.type && have.rdata == rec.rdata && SameName(have.name, rec.name)) return;
    }
    list.push_back(std::move(rec));
  };
  std::string question_wire;
  uint16_t answered = 0;
  bool want_host = false;
  for (const auto& q : questions) {
    // The top bit only asks for a unicast reply, so 0x8001 is treated as class 1.
    const uint16_t klass = q.klass & ~kClassTopBit;
    if (klass != kClassIN && klass != kClassANY) continue;
    const bool any = q.type == kTypeANY;
    bool matched = false;
    if (SameName(q.name, service_) && (q.type == kTypePTR || any)) {
      add(answers, Ptr(service_, instance_));
      add(additional, Srv());
      add(additional, Txt());
      // The host addresses are added after the loop, which puts them behind SRV and TXT.
      want_host = matched = true;
    } else if (SameName(q.name, enumerate_) && (q.type == kTypePTR || any)) {
      add(answers, Ptr(enumerate_, service_));
      matched = true;
    } else if (SameName(q.name, instance_)) {
      if (q.type == kTypeSRV || any) {
        add(answers, Srv());
        want_host = true;
      }
      if (q.type == kTypeTXT || any) add(answers, Txt());
      // The question counts as matched whatever its type. If it asked for, say, an A record and
      // stands alone, answers stays empty and no reply is sent.
      matched = true;
    } else if (SameName(q.name, host_)) {
      for (auto& rec : HostRecords(link, q.type == kTypeA || any, q.type == kTypeAAAA || any)) {
        add(answers, std::move(rec));
      }
      matched = true;
    }
    if (matched) {
      // The question is written out anew because a pointer in the query would lead to a wrong
      // place in the reply. The count must grow with the bytes, as Encode trusts both.
      Writer w;
      w.NameOut(q.name);
      w.U16(q.type);
      w.U16(klass);
      question_wire += w.data();
      answered++;
    }
  }
  // Tested before the host records are added, since additional records alone do not justify a
  // reply.
  if (answers.empty()) return std::nullopt;
  if (want_host) {
    for (auto& rec : HostRecords(link, true, true)) add(additional, std::move(rec));
  }
  // A record already answered is not repeated among the additional ones.
  std::erase_if(additional, [&](const Out& rec) {
    // Done after all questions, because a later one can ask directly for a record that an earlier
    // one added as an extra, as with PTR followed by TXT.
    return std::any_of(answers.begin(), answers.end(), [&](const Out& a) {
      return a.type == rec.type && a.rdata == rec.rdata && SameName(a.name, rec.name);
    });
  });
  if (!legacy) return Encode(0, "", 0, answers, additional);
  for (auto* list : {&answers, &additional}) {
    for (auto& rec : *list) {
      rec.unique = false;
      rec.ttl = std::min(rec.ttl, kLegacyTTL);
    }
  }
  return Encode(parsed->id, question_wire, answered, answers, additional);
}

std::string Zone::Announcement(const LinkAddresses& link, bool goodbye) const {
  std::vector<Out> an = {Ptr(service_, instance_), Srv(), Txt(), Ptr(enumerate_, service_)};
  for (auto& rec : HostRecords(link, true, true)) an.push_back(std::move(rec));
  if (goodbye) {
    // Lifetimes are cleared on the finished list, so a goodbye withdraws the same records that
    // were announced.
    for (auto& rec : an) rec.ttl = 0;
  }
  return Encode(0, "", 0, an, {});
}

Zone::Out Zone::Ptr(const Name& from, const Name& to) const {
  // Not unique, so Encode leaves out the cache-flush bit: other hosts may hold PTR records under
  // the same name.
  return Out{from, kTypePTR, false, kOtherTTL, NameWire(to)};
}

Zone::Out Zone::Srv() const {
  Writer w;
  w.U16(0);  // priority
  w.U16(0);  // weight
  w.U16(port_);
  w.NameOut(host_);
  return Out{instance_, kTypeSRV, true, kHostTTL, w.data()};
}

Zone::Out Zone::Txt() const {
  Writer w;
  for (const auto& t : txt_) {
    // The length must fit the single byte in front of each string.
    std::string s = t.substr(0, 255);
    w.U8(static_cast<uint8_t>(s.size()));
    w.Bytes(s);
  }
  return Out{instance_, kTypeTXT, true, kOtherTTL, w.data()};
}

std::vector<Zone::Out> Zone::HostRecords(const LinkAddresses& link, bool v4, bool v6) const {
  std::vector<Out> out;
  if (v4) {
    for (const auto& a : link.v4) {
      out.push_back(Out{host_, kTypeA, true, kHostTTL, std::string(a.begin(), a.end())});
    }
  }
  if (v6) {
    for (const auto& a : link.v6) {
      out.push_back(Out{host_, kTypeAAAA, true, kHostTTL, std::string(a.begin(), a.end())});
    }
  }
  return out;
}

std::string Zone::Encode(uint16_t id, const std::string& questions, uint16_t qd, const std::vector<Out>& an,
                         const std::vector<Out>& ar) {
  Writer w;
  w.U16(id);
  w.U16(0x8400);  // response, authoritative
  w.U16(qd);
  w.U16(static_cast<uint16_t>(an.size()));
  w.U16(0);
  w.U16(static_cast<uint16_t>(ar.size()));
  w.Bytes(questions);
  for (const auto* list : {&an, &ar}) {
    for (const auto& rec : *list) {
      w.NameOut(rec.name);
      w.U16(rec.type);
      // A unique record goes out with class 0x8001, a shared one with 1.
      w.U16(static_cast<uint16_t>(kClassIN | (rec.unique ? kClassTopBit : 0)));
      w.U32(rec.ttl);
      w.U16(static_cast<uint16_t>(rec.rdata.size()));
      w.Bytes(rec.rdata);
    }
  }
  return w.data();
}

}  // namespace drovel::discovery::mdns
