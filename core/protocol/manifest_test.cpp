// Packed entry lists, the streaming line decoder against the tree decoder,
// and the manifest budget.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "protocol/manifest.h"

namespace drovel::protocol {
namespace {

using common::ErrorKind;

// Checks the packed FileList, the streaming line decoder and the manifest budget against plainer
// references: a vector of FileMetadata, the tree decoder and a GroupBudget's own count. List tests
// build entries with Full, whose values vary with the index, so a mixed-up field or entry shows.
// Decoder tests reduce a result to one string with Describe and compare the string from
// DecodeLineMessage with the one from DecodeMessage, for fixed lines and then for random
// documents. Budget tests fill a small budget until it refuses and check that dropping the last
// holder brings it back to zero.
FileMetadata Full(int i) {
  FileMetadata f;
  f.fileId = i;
  f.name = "name-" + std::to_string(i);
  // The shift stays within 0 to 61, so the size is a positive int64_t at any index: entry 61 has
  // 2^61 and entry 62 starts again at 1.
  f.size = int64_t{1} << (i % 62);
  f.mimeType = "image/jpeg";
  f.relativePath = "dir/sub/name-" + std::to_string(i);
  f.modifiedAt = -1700000000000LL - i;
  f.media.createdAt = 1700000000000LL + i;
  f.media.latitude = 47.5 + i;
  f.media.longitude = -122.25;
  f.media.source = "camera";
  f.media.intent = "photo";
  f.media.assetId = "asset";
  f.media.isOriginal = i % 2 == 0;
  f.media.isSubtype = i % 3 == 0;
  f.sha256 = std::string(64, 'a');
  f.offset = i;
  f.kind = i % 5 == 0 ? "Directory" : "file";
  // Close to the top of the unsigned 32-bit range, so a mode kept in a signed or narrower field
  // would not come back equal.
  f.mode = 0xffffffffu - static_cast<uint32_t>(i);
  f.linkTarget = i % 7 == 0 ? "../target" : "";
  // The second value is i bytes long, so entries grow with the index: Full(0) has an empty value
  // there, Full(1000) one of 1000 bytes.
  f.xattrs = {{"user.a", "1"}, {"user.b", std::string(i, 'x')}};
  f.acl = {"", "user::rw-"};
  return f;
}

TEST(FileList, KeepsEveryFieldAndFindsEveryEntry) {
  std::vector<FileMetadata> want;
  for (int i = 0; i < 300; ++i) want.push_back(i % 4 == 0 ? FileMetadata() : Full(i));
  // One entry larger than a block, so that entries continue in a block of
  // their own and then in a fresh one.
  want[130].relativePath = std::string(100 * 1024, 'p');
  // Built from the whole vector at once; the budget test below goes through TryAppend instead.
  FileList list(want);
  ASSERT_EQ(list.size(), want.size());
  size_t i = 0;
  // Comparing the JSON of both sides covers the fields of the entry's key table, the embedded
  // media keys included, in one check.
  for (const auto& f : list) EXPECT_EQ(f.ToJson(), want[i++].ToJson()) << i;
  EXPECT_EQ(i, want.size());
  // Random access is probed on both sides of 64, around the oversized entry 130, and at the first
  // and last entry, apart from the walk in order above.
  for (size_t k : {0, 1, 63, 64, 65, 129, 130, 131, 192, 299}) {
    EXPECT_EQ(list[k].ToJson(), want[k].ToJson()) << k;
  }
  int64_t total = 0;
  size_t dirs = 0;
  for (const auto& f : want) {
    // The expected total stops at INT64_MAX instead of overflowing, and the sizes do reach it:
    // entries 61, 123, 185 and 247 hold 2^61 each, which together is 2^63, one more than
    // INT64_MAX. The test for a positive size comes first because subtracting a negative one from
    // INT64_MAX would itself overflow.
    total = f.size > 0 && total > INT64_MAX - f.size ? INT64_MAX : total + f.size;
    dirs += f.kind == "Directory";
  }
  EXPECT_EQ(list.TotalBytes(), total);
  EXPECT_EQ(list.DirectoryCount(), dirs);
  EXPECT_EQ(list.ToVector().size(), want.size());
}

TEST(FileList, CopiesShareAndChangesStayTheirOwn) {
  FileList a{Full(1), Full(2)};
  FileList b = a;
  // Appending to the copy must leave the list it was copied from at two entries, whatever storage
  // the two have in common.
  b.push_back(Full(3));
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b[2].name, "name-3");
  FileList c = b;
  // Clearing drops this copy's entries only; b, from which it was made, keeps its three.
  c.clear();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(b.size(), 3u);
  EXPECT_TRUE(FileList() == FileList());
  EXPECT_FALSE(a == b);
}

TEST(FileList, CostsAboutItsTexts) {
  FileList list;
  std::vector<FileMetadata> plain;
  for (int i = 0; i < 20000; ++i) {
    FileMetadata f;
    f.fileId = i + 1;
    f.name = "f" + std::to_string(i);
    f.size = 1;
    f.relativePath = f.name;
    f.kind = "file";
    list.push_back(f);
  }
  // A vector of FileMetadata takes sizeof(FileMetadata), several hundred
  // bytes, per entry; the packed list a few dozen.
  EXPECT_LT(list.MemoryBytes(), list.size() * 40);
  EXPECT_GT(sizeof(FileMetadata), 300u);
}

TEST(FileList, ChargesItsBudgetWhileAnyCopyLives) {
  // 4 MiB in all and 2 MiB for one group. With 1024 bytes charged per entry on top of its packed
  // bytes, group "g" must be refused before entry 2048, and sooner in practice because Full(i)
  // grows with i.
  GroupBudget budget(4 * 1024 * 1024, 2 * 1024 * 1024);
  {
    FileList list;
    // The lease is attached while the list is still empty, so that every entry appended below is
    // charged.
    list.ChargeTo(BudgetLease(&budget, "g"), 1024);
    int added = 0;
    while (list.TryAppend(Full(added))) ++added;
    // Refused before the group's share was passed, and nothing half-added.
    EXPECT_EQ(list.size(), static_cast<size_t>(added));
    EXPECT_GT(added, 1000);
    EXPECT_LE(budget.InUse("g"), budget.PerGroup());
    // The charge covers the memory held as well as the 1024 bytes per entry, so it is at least the
    // sum of both.
    EXPECT_GE(list.ChargedBytes(), list.MemoryBytes() + list.size() * 1024);
    FileList copy = list;
    // Clearing one holder must not give the bytes back while the copy still refers to the entries;
    // they return when the copy is cleared too.
    list.clear();
    EXPECT_GT(budget.InUse(), 0u);
    copy.clear();
    EXPECT_EQ(budget.InUse(), 0u);
  }
  EXPECT_EQ(budget.InUse(), 0u);
}

// ---------------------------------------------------------------------------
// The streaming decoder gives what DecodeMessage and SendRequest::Decode give.

std::string Describe(const Result<Message>& m) {
  // The error text is part of the result, so two decoders that fail with different words count as
  // different.
  if (!m.ok()) return "envelope error: " + m.error().message();
  std::string out = "type=" + m->type + " id=" + m->requestId + " v=" + m->protocolVersion +
                    " ts=" + std::to_string(m->timestamp);
  if (m->type == kTypeSendRequest) {
    // Works for both decoders: decodeSendRequest hands out the request already decoded from the
    // line, or decodes the payload when the message came from the tree decoder.
    auto r = decodeSendRequest(*m);
    out += r.ok() ? " request=" + r->ToJson().dump() : " request error: " + r.error().message();
  } else {
    out += " payload=" + m->payload.dump();
  }
  return out;
}

std::string ViaTree(std::string_view line) { return Describe(DecodeMessage(line)); }
std::string Streamed(std::string_view line) { return Describe(DecodeLineMessage(line, nullptr, "")); }

// Both arguments are raw JSON and go in unescaped, so a type passed here must bring its own
// quotes, and a payload may be of any JSON type.
std::string Line(const std::string& payload, const std::string& type = "\"send_request\"") {
  return R"({"type":)" + type + R"(,"requestId":"r","protocolVersion":"1.0","timestamp":5,"payload":)" + payload +
         "}\n";
}

TEST(StreamingDecoder, AgreesWithTheTreeDecoder) {
  const std::vector<std::string> lines = {
      Line(R"({"sessionId":"s","files":[{"name":"a","size":3,"kind":"file"}]})"),
      // Keys in any case; an exact key wins wherever it stands; of several
      // spellings the first one found, with its last value.
      Line(R"({"SESSIONID":"x","sessionId":"s","SessionId":"y"})"),
      Line(R"({"SESSIONID":"x","SessionId":"y","SESSIONID":"z"})"),
      Line(R"({"FILES":[{"NAME":"a"}],"Files":5})"),
      Line(R"({"files":5,"files":[{"name":"b"}]})"),
      Line(R"({"files":[{"name":"b"}],"FILES":5})"),
      Line(R"({"files":[{"name":"b","Name":"c","NAME":"d"}]})"),
      Line(R"({"files":[{"Name":"c","name":null}]})"),
      // Null and missing leave fields empty; null elements are empty entries.
      Line(R"({"sessionId":null,"files":null})"),
      Line(R"({"files":[null,{},{"acl":null,"xattrs":null}]})"),
      Line("null"),
      Line(R"({})"),
      // Wrong types, the first in the record's order named.
      Line(R"({"taskId":5,"sessionId":true})"),
      Line(R"({"files":{"name":"a"}})"),
      Line(R"({"files":"x"})"),
      Line(R"({"files":[5]})"),
      Line(R"({"files":[[1]]})"),
      Line(R"({"files":[{"size":1.5}]})"),
      Line(R"({"files":[{"size":"12"}]})"),
      Line(R"({"files":[{"size":18446744073709551615}]})"),
      Line(R"({"files":[{"size":-9223372036854775808,"fileId":9223372036854775807}]})"),
      Line(R"({"files":[{"mode":4294967296}]})"),
      Line(R"({"files":[{"mode":-1}]})"),
      Line(R"({"files":[{"mode":1.0}]})"),
      Line(R"({"files":[{"mode":"7"}]})"),
      Line(R"({"files":[{"latitude":"n","longitude":1}]})"),
      Line(R"({"files":[{"latitude":1,"longitude":18446744073709551615}]})"),
      Line(R"({"files":[{"isOriginal":1}]})"),
      Line(R"({"files":[{"xattrs":[]}]})"),
      Line(R"({"files":[{"xattrs":{"a":1}}]})"),
      Line(R"({"files":[{"xattrs":{"a":1,"a":"ok","b":null}}]})"),
      Line(R"({"files":[{"xattrs":{"a":"1","b":{"c":1},"a":"2"}}]})"),
      Line(R"({"files":[{"acl":{}}]})"),
      Line(R"({"files":[{"acl":["a",null,2]}]})"),
      Line(R"({"files":[{"acl":["a",[]]}]})"),
      Line(R"({"files":[{"acl":5,"xattrs":5,"name":5}]})"),
      Line(R"({"files":[{"name":"ok"},{"size":"bad"},{"name":7}]})"),
      Line(R"({"files":[],"remotePlatform":[]})"),
      Line(R"({"remoteDeviceId":{},"remoteDeviceName":1})"),
      Line(R"([1,2])"),
      Line(R"("text")"),
      Line(R"(7)"),
      // The envelope: its own fields and type checks, several "payload"s.
      R"({"type":"send_request","timestamp":"5","payload":{}})",
      R"({"type":"send_request","requestId":5})",
      R"({"type":"send_request","TYPE":"hello","payload":{"sessionId":"a"},"Payload":{"sessionId":"b"}})",
      R"({"TYPE":"send_request","Payload":{"sessionId":"b"},"PAYLOAD":{"sessionId":"c"},"Payload":{"sessionId":"d"}})",
      R"({"type":"send_request"})",
      R"({"type":"send_request","payload":{"sessionId":"a"},"payload":{"taskId":"b"}})",
      R"({"type":"Send_Request","payload":{}})",
      R"({"type":null,"payload":{}})",
      R"({"type":5})",
      // Other messages go to the tree decoder.
      R"({"type":"text_message","payload":{"text":"hi"}})",
      R"({"type":"hello","payload":{"deviceId":"d","features":["a","b"]}})",
      R"([{"type":"send_request"}])",
      // Broken lines.
      R"({"type":"send_request","payload":{"files":[)",
      R"({"type":"send_request"} trailing)",
      "",
      "\n",
      std::string(R"({"type":"send_request","payload":{"sessionId":"a)") + "\xff\xfe" + R"(","files":[{"name":"\u00e9)" +
          "\xc3" + R"("}]}})",
      std::string(200, '[') + std::string(200, ']'),
  };
  // The tree decoder is the reference, so a line can be added to the list without spelling out
  // what it should give.
  for (const auto& line : lines) EXPECT_EQ(Streamed(line), ViaTree(line)) << line;
}

// Random documents built from the keys and values that matter, in every
// mix of case, order, repetition and type.
TEST(StreamingDecoder, AgreesOnRandomDocuments) {
  // The fixed seed repeats the same documents on every run, so a failing one, printed by the
  // assertion below, can be reproduced.
  std::mt19937 rng(29);
  // Gives 0 to n - 1; n must be above zero.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto cased = [&](std::string k) {
    // 0 and 3 leave the key as it is, 1 puts it all in upper case, and 2 flips a coin for each
    // character, so about half the keys keep their exact spelling.
    const int how = pick(4);
    for (auto& c : k) {
      if (how == 1 || (how == 2 && pick(2) == 0)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return k;
  };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Past depth 2 only the eight scalar cases can be drawn, which ends the recursion: value(3) is
    // a scalar, and value(2) is at most one container of scalars.
    switch (pick(depth > 2 ? 8 : 10)) {
      case 0: return "null";
      case 1: return pick(2) ? "true" : "false";
      case 2: return std::to_string(static_cast<int64_t>(rng()) - (1LL << 31));
      // A fraction, or 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one.
      case 3: return pick(2) ? "1.5" : "18446744073709551615";
      case 4:
      case 5: return "\"" + std::string(static_cast<size_t>(pick(4)), 'v') + "\"";
      case 6: return "-0";
      case 7: return "4294967295";
      case 8: {
        std::string a = "[";
        for (int i = pick(4); i > 0; --i) a += value(depth + 1) + (i > 1 ? "," : "");
        return a + "]";
      }
      default: {
        static const char* keys[] = {"a", "name", "acl", "xattrs"};
        std::string o = "{";
        for (int i = pick(4); i > 0; --i) o += "\"" + cased(keys[pick(4)]) + "\":" + value(depth + 1) + (i > 1 ? "," : "");
        return o + "}";
      }
    }
  };
  static const char* entry_keys[] = {"fileId", "name", "size", "mimeType", "relativePath", "modifiedAt", "createdAt",
                                     "latitude", "longitude", "source", "intent", "assetId", "isOriginal",
                                     "isSubtype", "sha256", "offset", "kind", "mode", "linkTarget", "xattrs", "acl"};
  // Mostly a value of the field's own type, so that most documents decode
  // and the rare wrong value decides the error.
  auto typed = [&](const std::string& key) -> std::string {
    if (pick(6) == 0) return value(2);
    // The second form repeats the key "a" with a random scalar, so a good first value may be
    // followed by one of the wrong type.
    if (key == "xattrs") return pick(2) ? R"({"a":"1","A":"2","b":null})" : R"({"a":"1","a":)" + value(3) + "}";
    if (key == "acl") return pick(2) ? R"(["x",null])" : "[\"x\"," + value(3) + "]";
    if (key == "isOriginal" || key == "isSubtype") return pick(2) ? "true" : "false";
    if (key == "latitude" || key == "longitude") return pick(2) ? "1.25" : "-7";
    if (key == "mode") return std::to_string(rng() % 70000);
    if (key == "fileId" || key == "size" || key == "modifiedAt" || key == "createdAt" || key == "offset" ||
        key == "timestamp") {
      return std::to_string(static_cast<int64_t>(rng()) - (1LL << 31));
    }
    // Text fields get the first 0 to 4 characters of their key, so a value hints at the field it
    // was meant for and is sometimes empty.
    return "\"" + key.substr(0, static_cast<size_t>(pick(5))) + "\"";
  };
  // Keys are drawn with replacement, so an object may repeat a key, in the same or another case.
  // The callback receives the index of the key drawn, not its text.
  auto object = [&](const char* const* keys, int nkeys, int members, const std::function<std::string(int)>& val) {
    std::string o = "{";
    for (int i = 0; i < members; ++i) {
      const int k = pick(nkeys);
      o += (i ? "," : "") + std::string("\"") + cased(keys[k]) + "\":" + val(k);
    }
    return o + "}";
  };
  auto entry = [&] {
    if (pick(20) == 0) return value(1);
    // 21 is the length of entry_keys and must change with it: a smaller number leaves the last
    // keys undrawn, a larger one reads past the array.
    return object(entry_keys, 21, pick(7), [&](int k) { return typed(entry_keys[k]); });
  };
  static const char* request_keys[] = {"sessionId", "taskId", "files", "remoteDeviceId", "remoteDeviceName",
                                       "remotePlatform"};
  // The member callback below relies on these positions: 0 is the type and 4 the payload, as 2 is
  // "files" in request_keys.
  static const char* envelope_keys[] = {"type", "requestId", "protocolVersion", "timestamp", "payload"};
  // Counts how the documents ended, so that the floors after the loop catch a generator whose
  // documents nearly all fail early and compare little.
  std::map<std::string, int> outcomes;
  for (int n = 0; n < 4000; ++n) {
    auto member = [&](int k) -> std::string {
      if (k == 0) return pick(8) ? "\"send_request\"" : value(1);
      if (k != 4) return typed(envelope_keys[k]);
      if (pick(12) == 0) return value(1);
      return object(request_keys, 6, pick(6), [&](int rk) -> std::string {
        if (rk != 2) return typed("text");
        if (pick(12) == 0) return value(1);
        std::string a = "[";
        for (int i = pick(5); i > 0; --i) a += entry() + (i > 1 ? "," : "");
        return a + "]";
      });
    };
    // A type and a payload, then more members in any order and case.
    std::string doc = R"({"type":)" + member(0) + R"(,"payload":)" + member(4);
    // Up to three further members follow, and these may repeat "type" or "payload" in any case, so
    // which spelling and which value wins is tested as well.
    for (int i = pick(4); i > 0; --i) {
      const int k = pick(5);
      doc += ",\"" + cased(envelope_keys[k]) + "\":" + member(k);
    }
    doc += "}";
    const std::string got = Streamed(doc);
    ASSERT_EQ(got, ViaTree(doc)) << doc;
    // The first match counts. A request that decodes with an empty file list falls under "other",
    // as its JSON holds no opening brace after "files".
    outcomes[got.rfind("envelope error", 0) == 0                  ? "envelope error"
             : got.find("request error") != std::string::npos    ? "request error"
             : got.find("\"files\":[{") != std::string::npos     ? "request with entries"
                                                                  : "other"]++;
  }
  // The documents reach every outcome.
  EXPECT_GT(outcomes["request with entries"], 200);
  EXPECT_GT(outcomes["request error"], 200);
  EXPECT_GT(outcomes["envelope error"], 100);
}

TEST(StreamingDecoder, RefusesWhatTheBudgetCannotHold) {
  GroupBudget budget(4 * 1024 * 1024, 2 * 1024 * 1024);
  auto many = [](int n) {
    std::string files;
    for (int i = 0; i < n; ++i) files += std::string(i ? "," : "") + R"({"name":"f)" + std::to_string(i) + R"(","size":1})";
    return Line(R"({"sessionId":"s","files":[)" + files + "]}");
  };
  {  // more than one group's share, whoever else holds what
    // 3000 entries are charged at least 3000 * 1024 = 3,072,000 bytes, above the group's 2,097,152
    // even with the budget empty.
    auto m = DecodeLineMessage(many(3000), &budget, "g");
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(m->requestRefused);
    EXPECT_EQ(decodeSendRequest(*m).error().message(), kRefusalTooLarge);
    // The refused message is still alive here, so it is the refusal itself that gave back what had
    // been charged.
    EXPECT_EQ(budget.InUse(), 0u);
  }
  {  // within the share, but others hold the rest
    // 1500 entries take at least 1,536,000 bytes, within one group's share. Two groups fit into
    // the 4,194,304 bytes in all; a third would bring the sum to at least 4,608,000.
    auto held = DecodeLineMessage(many(1500), &budget, "g1");
    ASSERT_TRUE(held.ok() && held->request) << Describe(held);
    const size_t kept = budget.InUse();
    EXPECT_GE(kept, 1500u * kManifestEntryCharge);
    auto held2 = DecodeLineMessage(many(1500), &budget, "g2");
    ASSERT_TRUE(held2.ok() && held2->request);
    auto m = DecodeLineMessage(many(1500), &budget, "g3");
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(m->requestRefused);
    auto err = decodeSendRequest(*m).error();
    EXPECT_EQ(err.message(), kRefusalBusy);
    // Being busy is a temporary error, since the same request fits once other holders let go.
    EXPECT_EQ(err.kind(), ErrorKind::kTemporary);
    // A copy of the request (the pending list's) keeps the charge.
    SendRequest copy = *held->request;
    // Assigning an error destroys the message and its request, leaving the copy as the last holder
    // of the charge for "g1".
    held = Error("gone");
    EXPECT_GE(budget.InUse(), kept);
    copy = SendRequest();
    held2 = Error("gone");
  }
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(StreamingDecoder, RefusesOtherLinesWithTooManyValues) {
  std::string many = "[";
  // The zeros alone reach the limit, and the containers and strings around them take the line past
  // it.
  for (size_t i = 0; i < kMaxPlainLineValues; ++i) many += i ? ",0" : "0";
  many += "]";
  auto text = DecodeLineMessage(R"({"type":"text_message","payload":{"text":"x","pad":)" + many + "}}", nullptr, "");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "decode message: too many values");
  // A manifest has as many values as it has entries' fields.
  std::string files = "[";
  // Each entry is an object with one string, so this line holds more than 8192 values and must
  // still decode: the limit is for lines of other types.
  for (size_t i = 0; i < kMaxPlainLineValues; ++i) files += i ? R"(,{"name":"a"})" : R"({"name":"a"})";
  files += "]";
  auto req = DecodeLineMessage(Line(R"({"files":)" + files + "}"), nullptr, "");
  ASSERT_TRUE(req.ok() && req->request);
  EXPECT_EQ(req->request->files.size(), kMaxPlainLineValues);
}

}  // namespace
}  // namespace drovel::protocol
