/*
 * Exercises the wire records and the line transport from both ends: records are encoded and
 * compared as text, and hand-written lines are fed to the decoders and readers. The wire tests are
 * pure calls on JSON text, while the transport tests write at one end of a loopback connection and
 * read at the other, so framing, limits, deadlines and closing run through real sockets. Most
 * checks are table driven, and a row's text is printed when it fails. The line budget is shared by
 * every connection of the process, so a test that takes from it has to give back exactly what it
 * took.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/testing.h"
#include "common/sys_testing.h"
#include "protocol/conn.h"
#include "protocol/message.h"
#include "protocol/transport.h"

namespace drovel::protocol {
namespace {

using namespace std::chrono_literals;
using common::ErrorKind;

// A connected pair of Conns over loopback TCP.
struct Pair {
  // The tests hand these to LineSessionTransport as raw pointers, so a Pair is declared before the
  // transports that use it and is destroyed after them.
  std::unique_ptr<Conn> a, b;
  // Both ends get the same buffer sizes. The checks here are EXPECT because the fatal ASSERT forms
  // return from the function, which gtest does not allow in a constructor.
  Pair(size_t rbuf = 4096, size_t wbuf = 4096) {
    common::net::Socket sa, sb;
    EXPECT_TRUE(common::testing::LoopbackTcpPair(sa, sb));
    a = std::move(Conn::FromSocket(sa.Release(), rbuf, wbuf).value());
    b = std::move(Conn::FromSocket(sb.Release(), rbuf, wbuf).value());
  }
};

// The comparison is on the encoded text, so it pins key order as well as which empty values are
// left out. Compare the acks: an empty HelloAck shrinks to "accepted" alone, while ResumeAck still
// writes its offset of 0.
TEST(Wire, EncodesRecordsWithWireKeysAndOmitRules) {
  struct Case {
    const char* name;
    Json got;
    const char* want;
  };
  // The fields left unset matter too: mimeType, relativePath and modifiedAt are expected in the
  // output though empty, while fileId, offset and linkTarget are expected to be absent. The mode
  // is octal here and decimal on the wire, so 0644 becomes 6*64 + 4*8 + 4 = 420. The attributes
  // are given b before a and come out sorted, because std::map orders its keys.
  FileMetadata fm;
  fm.name = "a.txt";
  fm.size = 5;
  fm.kind = "file";
  fm.mode = 0644;
  fm.xattrs = {{"user.b", "2"}, {"user.a", "1"}};
  SendRequest sr;
  sr.sessionId = "17";
  // The list packs its own copy of the entry, so fm has to be complete by now; a later change to
  // it would not reach the request.
  sr.files = {fm};
  const std::vector<Case> cases = {
      {"hello ack empty", HelloAck{}.ToJson(), R"({"accepted":false})"},
      {"hello no versions", HelloRequest{"d", "n", "linux", {}, {}}.ToJson(),
       R"({"deviceId":"d","deviceName":"n","platform":"linux","features":[]})"},
      {"resume query", ResumeQuery{"n", "", 3, ""}.ToJson(), R"({"name":"n","size":3,"sha256":""})"},
      {"resume ack", ResumeAck{true, 0, ""}.ToJson(), R"({"accepted":true,"offset":0})"},
      {"file chunk", FileChunk{1, 0, 0, false}.ToJson(), R"({"fileId":1,"offset":0,"size":0})"},
      {"control empty", TransferControl{}.ToJson(), R"({})"},
      {"text", TextMessage{"", "hi"}.ToJson(), R"({"text":"hi"})"},
      {"cleanup", CleanupRequest{""}.ToJson(), R"({"taskId":""})"},
      {"error", ErrorResponse{"BAD_REQUEST", "x"}.ToJson(), R"({"code":"BAD_REQUEST","message":"x"})"},
      {"send request", sr.ToJson(),
       R"({"sessionId":"17","files":[{"name":"a.txt","size":5,"mimeType":"","relativePath":"","modifiedAt":0,"kind":"file","mode":420,"xattrs":{"user.a":"1","user.b":"2"}}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::EncodeJson(c.got), c.want) << c.name;

  // The timestamp is the current time and differs on each run, so only the text before and after
  // it is compared.
  auto m = NewMessage(kTypeTransferComplete, "", Json::object());
  std::string line = EncodeMessageLine(m);
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix test.
  EXPECT_EQ(line.rfind(R"({"type":"transfer_complete","requestId":"","protocolVersion":"1.0","timestamp":)", 0), 0u);
  // The tail is 15 characters long: 14 for the comma, the payload key with its empty object and
  // the closing brace, and one for the line feed.
  EXPECT_EQ(line.substr(line.size() - 15), R"(,"payload":{}})" "\n");
}

// Each record is decoded and encoded again from two sides: a text with its fields set, which must
// lose nothing, and an empty object, which shows the keys that are written even when their values
// are empty.
TEST(Wire, EveryRecordKeepsItsKeysBothWays) {
  using testsupport::RoundTripVia;
  struct Case {
    const char* name;
    testsupport::JsonRoundTrip trip;
    const char* full;   // every field set
    const char* empty;  // the zero record
  };
  // The envelope decoder takes a line of text and not a JSON tree, so this adapter encodes first;
  // that gives it the same shape as the trips built from the other Decode functions.
  auto message = [](const Json& j) -> Result<Json> {
    auto m = DecodeMessage(common::EncodeJson(j));
    if (!m.ok()) return m.error();
    return m->ToJson();
  };
  // Some values sit on an edge. The mode 4294967295 is the largest that 32 unsigned bits hold, and
  // the doubled backslash in relativePath is JSON's escape for a single one, which must come back
  // escaped. In the empty Message the payload is null: decoding a line without that key does not
  // keep the empty object a new Message starts with.
  const std::vector<Case> cases = {
      {"Message", message,
       R"({"type":"hello","requestId":"r1","protocolVersion":"1.0","timestamp":1700000000000,"payload":{"k":[1]}})",
       R"({"type":"","requestId":"","protocolVersion":"","timestamp":0,"payload":null})"},
      {"HelloRequest", RoundTripVia(&HelloRequest::Decode),
       R"({"deviceId":"d1","deviceName":"Desk","platform":"linux","features":["tls","resume"],"supportedVersions":["1.0","2.0"]})",
       R"({"deviceId":"","deviceName":"","platform":"","features":[]})"},
      {"HelloAck", RoundTripVia(&HelloAck::Decode),
       R"({"accepted":true,"reason":"r","negotiatedVersion":"1.0","deviceId":"d","deviceName":"n","platform":"windows"})",
       R"({"accepted":false})"},
      {"VersionNegotiate", RoundTripVia(&VersionNegotiate::Decode), R"({"supportedVersions":["1.0"]})",
       R"({"supportedVersions":[]})"},
      {"VersionAck", RoundTripVia(&VersionAck::Decode),
       R"({"compatible":true,"selected":"1.0","reason":"UNSUPPORTED_VERSION"})", R"({"compatible":false})"},
      {"ResumeQuery", RoundTripVia(&ResumeQuery::Decode),
       R"({"name":"a.bin","relativePath":"d/a.bin","size":10,"sha256":"ab"})", R"({"name":"","size":0,"sha256":""})"},
      {"ResumeAck", RoundTripVia(&ResumeAck::Decode), R"({"accepted":true,"offset":4,"reason":"partial"})",
       R"({"accepted":false,"offset":0})"},
      {"FileMetadata", RoundTripVia(&FileMetadata::Decode),
       R"({"fileId":3,"name":"a.jpg","size":100,"mimeType":"image/jpeg","relativePath":"p\\a.jpg",)"
       R"("modifiedAt":1700000000000,"createdAt":1600000000000,"latitude":52.5,"longitude":-13.25,)"
       R"("source":"camera","intent":"live","assetId":"as1","isOriginal":true,"isSubtype":true,"sha256":"00ff",)"
       R"("offset":7,"kind":"file","mode":4294967295,"linkTarget":"t","xattrs":{"user.a":"1","user.b":""},)"
       R"("acl":["u::rw-","g::r--"]})",
       R"({"name":"","size":0,"mimeType":"","relativePath":"","modifiedAt":0})"},
      {"SendRequest", RoundTripVia(&SendRequest::Decode),
       R"({"sessionId":"s","taskId":"t","files":[{"fileId":1,"name":"a","size":1,"mimeType":"","relativePath":"",)"
       R"("modifiedAt":0}],"remoteDeviceId":"rd","remoteDeviceName":"rn","remotePlatform":"linux"})",
       R"({"sessionId":"","files":[]})"},
      {"SendResponse", RoundTripVia(&SendResponse::Decode), R"({"accepted":true,"reason":"r"})",
       R"({"accepted":false})"},
      {"FileChunk", RoundTripVia(&FileChunk::Decode), R"({"fileId":1,"offset":2,"size":3,"eof":true})",
       R"({"fileId":0,"offset":0,"size":0})"},
      {"TransferControl", RoundTripVia(&TransferControl::Decode), R"({"sessionId":"s","name":"n","reason":"r"})",
       R"({})"},
      {"ControlAck", RoundTripVia(&ControlAck::Decode), R"({"accepted":true,"state":"paused","reason":"r"})",
       R"({"accepted":false})"},
      {"TextMessage", RoundTripVia(&TextMessage::Decode), R"({"sessionId":"s","text":"hi"})", R"({"text":""})"},
      {"CleanupRequest", RoundTripVia(&CleanupRequest::Decode), R"({"taskId":"t"})", R"({"taskId":""})"},
      {"ErrorResponse", RoundTripVia(&ErrorResponse::Decode), R"({"code":"INTERNAL","message":"m"})",
       R"({"code":"","message":""})"},
  };
  for (const auto& c : cases) {
    testsupport::ExpectJsonRecordRules(c.name, c.full, c.trip, {"payload"});
    // An object without keys must decode, since missing keys are no error. For a FileChunk the
    // result still carries fileId, offset and size as 0, but no "eof".
    auto zero = c.trip(Json::object());
    ASSERT_TRUE(zero.ok()) << c.name;
    EXPECT_EQ(common::EncodeJson(*zero), c.empty) << c.name;
  }

  // Error texts name the record, the key and the wanted type.
  struct ErrCase {
    const char* payload;
    const char* err;
  };
  // The two mode rows fail differently: a number one past the range names the field and uint32,
  // while a string is reported against int64 without a field name. For a bad attribute value the
  // text names the map field, not the key "a" inside it.
  const std::vector<ErrCase> errs = {
      {R"({"mode":4294967296})",
       "json: cannot unmarshal number 4294967296 into field FileMetadata.mode of type uint32"},
      {R"({"mode":"7"})", "json: cannot unmarshal string into value of type int64"},
      {R"({"size":"1"})", "json: cannot unmarshal string into field FileMetadata.size of type int64"},
      {R"({"xattrs":{"a":1}})", "json: cannot unmarshal number 1 into field FileMetadata.xattrs of type string"},
      // The media keys come from their own table but are the entry's fields.
      {R"({"isSubtype":"yes"})", "json: cannot unmarshal string into field FileMetadata.isSubtype of type bool"},
  };
  for (const auto& e : errs) {
    auto r = FileMetadata::Decode(Json::parse(e.payload));
    ASSERT_FALSE(r.ok()) << e.payload;
    EXPECT_EQ(r.error().message(), e.err);
  }
  auto files = SendRequest::Decode(Json::parse(R"({"files":{}})"));
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message(),
            "json: cannot unmarshal object into field SendRequest.files of type []FileMetadata");
  // Errors of the envelope carry the extra prefix "decode message: ", which the record decoders do
  // not add.
  auto env = DecodeMessage(R"({"requestId":7})");
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().message(),
            "decode message: json: cannot unmarshal number 7 into field Message.requestId of type string");
}

TEST(Wire, DecodesLenientlyAsToKeysAndStrictlyAsToTypes) {
  struct Case {
    const char* line;
    bool ok;
  };
  // The refused rows cover an empty line, valid JSON that is not an object, text that is no JSON,
  // and wrong types. A timestamp must be a whole number, so both 1.5 and the quoted "12" fail.
  const std::vector<Case> cases = {
      {"\n", false},
      {"[]\n", false},
      {"nonsense\n", false},
      {R"({"TYPE":"hello","payload":{"DEVICEID":"x"},"extra":1})", true},
      {R"({"type":5})", false},
      {R"({"type":"hello","timestamp":1.5})", false},
      {R"({"type":"hello","timestamp":"12"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeMessage(c.line).ok(), c.ok) << c.line;

  // Decoding takes two steps, and keys are matched without regard to case in both: the envelope
  // finds "TYPE" and leaves the payload as it came, then the record finds "DEVICEID" in it and
  // ignores "unknown".
  auto m = DecodeMessage(R"({"TYPE":"hello","payload":{"DEVICEID":"x","unknown":[1]}})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->type, "hello");
  auto h = HelloRequest::Decode(m->payload);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->deviceId, "x");
  EXPECT_FALSE(HelloRequest::Decode(Json::parse(R"({"deviceId":5})")).ok());
  EXPECT_FALSE(HelloRequest::Decode(Json::parse(R"({"features":"a"})")).ok());
  // A null payload decodes to the empty record.
  auto n = DecodeMessage(R"({"type":"transfer_complete","payload":null})");
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(ControlAck::Decode(n->payload).ok());
  // Mode is an unsigned 32-bit field.
  EXPECT_FALSE(FileMetadata::Decode(Json::parse(R"({"mode":-1})")).ok());
  // 4294967296 is 2^32; cut to 32 bits it would turn into 0, so it has to be refused and not
  // shortened.
  EXPECT_FALSE(FileMetadata::Decode(Json::parse(R"({"mode":4294967296})")).ok());
  EXPECT_EQ(FileMetadata::Decode(Json::parse(R"({"mode":4294967295})"))->mode, 4294967295u);
  // A wrong type deep inside one entry fails the whole request; the entry is not skipped.
  EXPECT_FALSE(SendRequest::Decode(Json::parse(R"({"files":[{"size":"1"}]})")).ok());
  // Deep nesting is refused before parsing.
  std::string deep = R"({"type":"x","payload":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  // The brackets balance, so this is well-formed JSON and its depth is the only ground for
  // refusal: 10000 arrays inside the envelope's object against a limit of 128.
  EXPECT_FALSE(DecodeMessage(deep).ok());
}

// Matching is exact: the peer's preferred "2.0" is passed over because it is not spoken here, and
// "1.0 " with a trailing space matches nothing.
TEST(Wire, VersionChoiceAndProfiles) {
  EXPECT_EQ(ChooseVersion({"2.0", "1.0"}), "1.0");
  EXPECT_EQ(ChooseVersion({}), "");
  EXPECT_EQ(ChooseVersion({"1.0 "}), "");
  EXPECT_TRUE(LookupProfile("1.0")->supportsResumeQuery);
  EXPECT_FALSE(LookupProfile("9.9").has_value());
}

TEST(Transport, FramesLinesAndRawBytesOnOneStream) {
  Pair p;
  LineSessionTransport ta(p.a.get()), tb(p.b.get());
  // These 23 bytes are chosen to mislead a reader that looks for lines: they hold line feeds, a
  // complete message and the start of another. Only the size in the chunk header tells where the
  // raw data ends.
  const std::string raw = "line\n{\"type\":\"hello\"}\n{";
  // The raw bytes go straight to the Conn that ta also writes to, so the order of calls is the
  // order on the stream: a header must be followed by exactly its size in bytes before the next
  // line is written.
  std::thread writer([&] {
    ASSERT_TRUE(writeFileChunkHeader(ta, 1, 0, static_cast<int64_t>(raw.size()), false).ok());
    ASSERT_TRUE(p.a->Write(raw).ok());
    ASSERT_TRUE(writeFileChunkHeader(ta, 2, 0, 0, false).ok());
    ASSERT_TRUE(writeTransferComplete(ta).ok());
  });
  auto h1 = readFileChunkHeader(tb);
  ASSERT_TRUE(h1.ok()) << h1.error().message();
  EXPECT_EQ(h1->fileId, 1);
  std::string got(static_cast<size_t>(h1->size), '\0');
  // Reading from the Conn that tb wraps also yields bytes that were buffered while the header line
  // was read. The count must be exact: one byte more or less would put the next header read out of
  // step.
  ASSERT_TRUE(p.b->ReadFull(got.data(), got.size()).ok());
  EXPECT_EQ(got, raw);
  // A chunk of size 0 has no bytes after its header, so the next read starts directly at the
  // following line.
  auto h2 = readFileChunkHeader(tb);
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ(h2->size, 0);
  auto done = tb.ReadMessage();
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->type, "transfer_complete");
  writer.join();
}

TEST(Transport, ChunkHeaderReaderTable) {
  struct Case {
    const char* line;
    const char* err;
  };
  // A cancel whose reason has the wrong type still counts as a cancel, just with an empty reason.
  // An empty error code is shown as INTERNAL. The negative size and offset are valid integers to
  // the record decoder, so it is readFileChunkHeader that must refuse them.
  const std::vector<Case> cases = {
      {R"({"type":"transfer_cancel","payload":{"reason":"disk full"}})", "remote cancelled transfer: disk full"},
      {R"({"type":"transfer_cancel","payload":{"reason":5}})", "remote cancelled transfer: "},
      {R"({"type":"error","payload":{"code":"","message":"m"}})", "remote error [INTERNAL]: m"},
      {R"({"type":"hello","payload":{}})", "unexpected file chunk message: hello"},
      {R"({"type":"file_chunk","payload":{"fileId":1,"offset":0,"size":-5}})", "invalid chunk size: -5"},
      {R"({"type":"file_chunk","payload":{"fileId":1,"offset":-1,"size":5}})", "invalid chunk offset: -1"},
  };
  for (const auto& c : cases) {
    // A new connection for each row keeps bytes or state left by one failed read out of the next.
    Pair p;
    LineSessionTransport tb(p.b.get());
    ASSERT_TRUE(p.a->Write(std::string(c.line) + "\n").ok());
    ASSERT_TRUE(p.a->Flush().ok());
    auto h = readFileChunkHeader(tb);
    ASSERT_FALSE(h.ok()) << c.line;
    EXPECT_EQ(h.error().message(), c.err);
  }
}

TEST(Transport, FinalAckTable) {
  struct Case {
    const char* line;
    const char* err;  // "" = success
  };
  // Unlike the chunk header reader, this one shows a missing error code as empty brackets and puts
  // no default in its place.
  const std::vector<Case> cases = {
      {R"({"type":"control_ack","payload":{"accepted":true}})", ""},
      {R"({"type":"control_ack","payload":{"accepted":false,"reason":"no"}})", "transfer completion rejected: no"},
      {R"({"type":"error","payload":{"message":"m"}})", "remote error []: m"},
      {R"({"type":"send_response","payload":{}})", "unexpected final ack message: send_response"},
  };
  for (const auto& c : cases) {
    Pair p;
    LineSessionTransport tb(p.b.get());
    ASSERT_TRUE(p.a->Write(std::string(c.line) + "\n").ok());
    ASSERT_TRUE(p.a->Flush().ok());
    auto e = readFinalControlAck(tb);
    // The function returns a bare Error, and success is the one with an empty message, so a single
    // comparison covers both outcomes.
    EXPECT_EQ(e.message(), c.err) << c.line;
  }
}

TEST(Transport, LineLimitEndOfStreamAndDeadlines) {
  {  // over-long line: a read error, never unbounded buffering
    Pair p;
    LineSessionTransport tb(p.b.get());
    tb.SetLineLimit(1000);
    // The results of the writes are ignored because the reader gives up after 1000 of the 5000
    // bytes. No line feed is ever sent, so the error must come from the limit and not from the end
    // of a line.
    std::thread w([&] {
      (void)p.a->Write(std::string(5000, 'x'));
      (void)p.a->Flush();
    });
    auto m = tb.ReadMessage();
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().message().find("line exceeds 1000 bytes"), std::string::npos);
    w.join();
  }
  {  // bytes without a line feed then end of stream: EOF, nothing decoded
    Pair p;
    LineSessionTransport tb(p.b.get());
    ASSERT_TRUE(p.a->Write(R"({"type":"hello"})").ok());
    ASSERT_TRUE(p.a->Flush().ok());
    p.a->Close();
    auto m = tb.ReadMessage();
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(IsEOF(m.error()));
  }
  {  // a deadline reports a timeout, not a cancellation
    Pair p;
    // Nothing is ever written to this pair, so the deadline alone can end the read.
    p.b->SetReadDeadline(common::Clock::now() + 50ms);
    auto r = p.b->ReadLine(100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
    EXPECT_EQ(r.error().message(), "i/o timeout");
  }
  {  // a cancelled context and a Close from another thread unblock a read
    Pair p;
    auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
    p.b->BindContext(ctx);
    // The cancel function is copied into the lambda by an init-capture because C++17 lambdas
    // cannot capture a structured binding directly. The sleep makes it likely that the read is
    // already blocked when the cancel arrives.
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(30ms);
      c();
    });
    auto r = p.b->ReadLine(100);
    // The join comes before the ASSERT: leaving the scope with a thread still joinable would
    // terminate the whole test program.
    t.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);

    Pair q;
    std::thread t2([&] {
      std::this_thread::sleep_for(30ms);
      q.b->Close();
    });
    auto r2 = q.b->ReadLine(100);
    t2.join();
    // After a Close only failure is required, not a particular error kind, unlike the cancelled
    // read above.
    EXPECT_FALSE(r2.ok());
  }
}

TEST(Transport, LongLinesShareOneBudget) {
  auto& budget = LineBudget();
  // The amounts checked below are absolute, so the test can only start when no line elsewhere in
  // the process still holds a share.
  ASSERT_EQ(budget.InUse(), 0u);
  // A message of about 200 KiB: its line holds a share while it is read and
  // decoded, and gives it back as soon as it is decoded.
  const std::string big = NewMessage("text_message", "", Json{{"text", std::string(200 * 1024, 'x')}}).ToJson().dump();
  {
    Pair p(64 * 1024, 64 * 1024);
    LineSessionTransport tb(p.b.get());
    tb.SetLineLimit(kLineLimit);
    std::thread w([&] {
      (void)p.a->Write(big + "\n" + big + "\n" + big + "\n");
      (void)p.a->Flush();
    });
    // Reading and decoding are called separately so that the budget can be looked at in between;
    // ReadMessage would do both in one go.
    auto line = tb.ReadLine();
    ASSERT_TRUE(line.ok()) << line.error().message();
    EXPECT_GT(budget.InUse(), 0u);
    auto m = tb.DecodeLine(*line);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(budget.InUse(), 0u);
    // With the budget taken by others, the next long line fails its read.
    const size_t half = budget.Capacity() / 2;
    ASSERT_TRUE(budget.TryTake("others-1", half));
    ASSERT_TRUE(budget.TryTake("others-2", budget.Capacity() - half));
    auto m2 = tb.ReadMessage();
    ASSERT_FALSE(m2.ok());
    EXPECT_EQ(m2.error().message(), "read line: too many long lines at once");
    // The temporary kind tells a shortage of budget apart from a line that is wrong in itself.
    EXPECT_EQ(m2.error().kind(), ErrorKind::kTemporary);
    budget.Give("others-1", half);
    budget.Give("others-2", budget.Capacity() - half);
    // So does a line of a peer whose group holds its whole share, though
    // the budget has room.
    const std::string& group = p.b->SourceGroup();
    // Taking the full group share succeeds only if the peer's group holds nothing at this point,
    // so this also shows that the refused read above left no charge behind.
    ASSERT_TRUE(budget.TryTake(group, budget.PerGroup()));
    EXPECT_FALSE(tb.ReadMessage().ok());
    budget.Give(group, budget.PerGroup());
    w.join();
  }
  // Checked after the connection and its transport are gone, so a share kept by either of them
  // would show here.
  EXPECT_EQ(budget.InUse(), 0u);
}

// Splitting takes the brackets off an IPv6 address and joining puts them back, since its colons
// would otherwise run into the port. The port stays text, and an address without one is an error.
TEST(Addr, SplitAndJoin) {
  EXPECT_EQ(SplitHostPort("[::1]:53317")->first, "::1");
  EXPECT_EQ(SplitHostPort("10.0.0.1:1")->second, "1");
  EXPECT_FALSE(SplitHostPort("host").ok());
  EXPECT_EQ(JoinHostPort("::1", "5"), "[::1]:5");
}


// The chunk header's hand-written form must be the generic encoder's bytes,
// and the fast reader must agree with the full decoder on every line it
// takes (and leave every other line to it).
TEST(Transport, ChunkHeaderFastFormMatchesJson) {
  // The rows cover zeros, a set "eof", which is written only when true, and numbers beyond 32 bits
  // such as 2^40 and 2^50 + 3.
  const std::vector<FileChunk> chunks = {
      {0, 0, 0, false}, {1, 0, 1024, false}, {7, 4096, 65536, true}, {int64_t{1} << 40, (int64_t{1} << 50) + 3, 1, false}};
  for (const auto& c : chunks) {
    Message m = NewMessage(kTypeFileChunk, "", c.ToJson());
    // A fixed time makes the compared bytes the same on every run; the same value is passed to
    // both encoders, as two clock readings could differ.
    m.timestamp = 1765969200123;
    const std::string line = EncodeFileChunkLine(c, m.timestamp);
    EXPECT_EQ(line, EncodeMessageLine(m));
    ChunkHeader h;
    ASSERT_TRUE(DecodeFileChunkLine(line, h)) << line;
    EXPECT_EQ(h.fileId, c.fileId);
    EXPECT_EQ(h.offset, c.offset);
    EXPECT_EQ(h.size, c.size);
    EXPECT_EQ(h.eof, c.eof);
  }
  const std::string head = R"({"type":"file_chunk","requestId":"","protocolVersion":"1.0","timestamp":5,)";
  struct Case {
    std::string line;
    bool fast;
  };
  // The fast reader takes a negative size, leaving the range check to its caller, and accepts an
  // explicit "eof":false. It declines a space before the last brace, swapped keys, a leading zero,
  // a 19-digit number, a decimal point, trailing text and a non-empty requestId. Declined does not
  // mean invalid: the swapped keys, for one, are good JSON that the full decoder reads.
  const std::vector<Case> cases = {
      {head + R"("payload":{"fileId":1,"offset":0,"size":-5}})", true},
      {head + R"("payload":{"fileId":1,"offset":0,"size":5,"eof":false}})", true},
      {head + R"("payload":{"fileId":1,"offset":0,"size":5} })", false},
      {head + R"("payload":{"fileId":1,"size":5,"offset":0}})", false},
      {head + R"("payload":{"fileId":1,"offset":0,"size":05}})", false},
      {head + R"("payload":{"fileId":1,"offset":0,"size":1234567890123456789}})", false},
      {head + R"("payload":{"fileId":1,"offset":0,"size":5.0}})", false},
      {head + R"("payload":{"fileId":1,"offset":0,"size":5}}x)", false},
      {R"({"type":"file_chunk","requestId":"r","protocolVersion":"1.0","timestamp":5,"payload":{"fileId":1,"offset":0,"size":5}})", false},
  };
  for (const auto& c : cases) {
    ChunkHeader fast;
    EXPECT_EQ(DecodeFileChunkLine(c.line + "\n", fast), c.fast) << c.line;
    // Both readers give the same answer through readFileChunkHeader.
    Pair p;
    LineSessionTransport tb(p.b.get());
    tb.SetLineLimit(kLineLimit);
    ASSERT_TRUE(p.a->Write(c.line + "\n").ok());
    ASSERT_TRUE(p.a->Flush().ok());
    auto got = readFileChunkHeader(tb);
    // The full decoder's answer is the measure from here on, whichever path the reader took. For
    // "size":05 it fails on the JSON itself, so the reader has to fail as well.
    auto full = DecodeMessage(c.line);
    if (!full.ok()) {
      EXPECT_FALSE(got.ok()) << c.line;
      continue;
    }
    auto fc = FileChunk::Decode(full->payload);
    // A size of -5 decodes into the record without error but is refused as a chunk header, so the
    // range is tested here as well. The check for success comes first because the fields can be
    // read only from a decoded record.
    if (!fc.ok() || fc->size < 0 || fc->offset < 0) {
      EXPECT_FALSE(got.ok()) << c.line;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.line << ": " << got.error().message();
    EXPECT_EQ(got->fileId, fc->fileId);
    EXPECT_EQ(got->offset, fc->offset);
    EXPECT_EQ(got->size, fc->size);
    EXPECT_EQ(got->eof, fc->eof);
  }
}

}  // namespace
}  // namespace drovel::protocol
