/*
 * Turns protocol messages into JSON lines and back, driven by one constant key table per record.
 * An incoming line passes a nesting check, the JSON parser and the Message table in DecodeMessage;
 * its payload stays JSON until the caller hands it to the Decode of the record that fits the type.
 * Outgoing, a record's ToJson gives the payload, NewMessage wraps it and EncodeMessageLine writes
 * the line. The codec at the top lets the SendRequest table treat the packed FileList like any
 * other array. The version functions at the end choose by exact text.
 */
#include "protocol/message.h"

#include "common/jsonfields.h"
#include "common/times.h"

namespace drovel::common {

// A packed list of records reads and writes like a vector of them.
template <>
struct JsonCodec<protocol::FileList> {
  static bool Empty(const protocol::FileList& v) { return v.empty(); }
  // An empty list becomes an empty array, not null.
  static Json Write(const protocol::FileList& v) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(e.ToJson());
    return a;
  }
  // The element name only serves the error text: with "FileMetadata" the message ends in "of type
  // []FileMetadata", with a null pointer in "of type []object".
  static void Read(ObjectReader& in, const char* key, protocol::FileList& v, const char* element) {
    in.Custom(key, [&](const Json& a) -> Error {
      if (!a.is_array()) {
        return Error("json: cannot unmarshal " + std::string(JsonTypeName(a)) + " into field " + in.type_name() +
                         "." + key + " of type []" + (element ? element : "object"),
                     ErrorKind::kPermanent);
      }
      // Entries go into a local list that replaces v only after the last one has decoded, so a bad
      // entry leaves v as it was.
      protocol::FileList list;
      for (const auto& item : a) {
        auto e = protocol::FileMetadata::Decode(item);
        // The first entry that fails ends the reading, and its error is passed on unchanged,
        // without its index.
        if (!e.ok()) return e.error();
        list.push_back(*e);
      }
      v = std::move(list);
      return Error();
    });
  }
};

}  // namespace drovel::common

namespace drovel::protocol {

using common::DecodeRecord;
using common::EncodeRecord;
using common::ErrorKind;
using common::Field;
using common::JsonRecord;
using common::kOmitEmpty;
using common::Omit;

// Depth of the deepest array/object nesting, stopping early past `limit`.
// Strings are skipped so brackets inside them do not count.
bool JsonNestingWithin(std::string_view text, int limit) {
  // A single pass over the raw text with no recursion, so a deeply nested line can be refused
  // before a parser sees it. With limit 2, three opening brackets in a row fail at the third,
  // while the same brackets inside a string leave the depth alone.
  int depth = 0;
  bool in_str = false, esc = false;
  for (char c : text) {
    if (in_str) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      // Of two backslashes the second clears the flag, and a quote after them does end it.
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      // Balance and matching kinds are not checked: a lone closing bracket takes the depth to -1
      // and the result is still true. Syntax is left to the parser.
      --depth;
    }
  }
  return true;
}

namespace {

// The key table of every record: wire order, omit rules, and the names
// that decoding matches (in any letter case) and reports in errors.
const auto kMessageJson = JsonRecord("Message",
    Field<&Message::type>("type"),
    Field<&Message::requestId>("requestId"),
    Field<&Message::protocolVersion>("protocolVersion"),
    Field<&Message::timestamp>("timestamp"),
    Field<&Message::payload>("payload"));

const auto kHelloRequestJson = JsonRecord("HelloRequest",
    Field<&HelloRequest::deviceId>("deviceId"),
    Field<&HelloRequest::deviceName>("deviceName"),
    Field<&HelloRequest::platform>("platform"),
    Field<&HelloRequest::features>("features"),
    Field<&HelloRequest::supportedVersions>("supportedVersions", kOmitEmpty));

// The verdict is written even when it is false, so a refusal says so explicitly; the other keys
// appear only when they hold something.
const auto kHelloAckJson = JsonRecord("HelloAck",
    Field<&HelloAck::accepted>("accepted"),
    Field<&HelloAck::reason>("reason", kOmitEmpty),
    Field<&HelloAck::negotiatedVersion>("negotiatedVersion", kOmitEmpty),
    Field<&HelloAck::deviceId>("deviceId", kOmitEmpty),
    Field<&HelloAck::deviceName>("deviceName", kOmitEmpty),
    Field<&HelloAck::platform>("platform", kOmitEmpty));

const auto kVersionNegotiateJson = JsonRecord("VersionNegotiate",
    Field<&VersionNegotiate::supportedVersions>("supportedVersions"));

const auto kVersionAckJson = JsonRecord("VersionAck",
    Field<&VersionAck::compatible>("compatible"),
    Field<&VersionAck::selected>("selected", kOmitEmpty),
    Field<&VersionAck::reason>("reason", kOmitEmpty));

const auto kResumeQueryJson = JsonRecord("ResumeQuery",
    Field<&ResumeQuery::name>("name"),
    Field<&ResumeQuery::relativePath>("relativePath", kOmitEmpty),
    Field<&ResumeQuery::size>("size"),
    Field<&ResumeQuery::sha256>("sha256"));

// The offset is written even when it is 0.
const auto kResumeAckJson = JsonRecord("ResumeAck",
    Field<&ResumeAck::accepted>("accepted"),
    Field<&ResumeAck::offset>("offset"),
    Field<&ResumeAck::reason>("reason", kOmitEmpty));

// The eight media keys stand directly in the entry, between "modifiedAt" and "sha256", not in an
// object of their own. Adding a key to the media table therefore adds it to the manifest entry
// too.
const auto kFileMetadataJson = JsonRecord("FileMetadata",
    Field<&FileMetadata::fileId>("fileId", kOmitEmpty),
    Field<&FileMetadata::name>("name"),
    Field<&FileMetadata::size>("size"),
    Field<&FileMetadata::mimeType>("mimeType"),
    Field<&FileMetadata::relativePath>("relativePath"),
    Field<&FileMetadata::modifiedAt>("modifiedAt"),
    common::Embed<&FileMetadata::media, kMediaAttributesJson>(),
    Field<&FileMetadata::sha256>("sha256", kOmitEmpty),
    Field<&FileMetadata::offset>("offset", kOmitEmpty),
    Field<&FileMetadata::kind>("kind", kOmitEmpty),
    Field<&FileMetadata::mode>("mode", kOmitEmpty),
    Field<&FileMetadata::linkTarget>("linkTarget", kOmitEmpty),
    Field<&FileMetadata::xattrs>("xattrs", kOmitEmpty),
    Field<&FileMetadata::acl>("acl", kOmitEmpty));

// "files" is written even when the list is empty, and its last argument is the element name that
// the FileList codec puts into type errors.
const auto kSendRequestJson = JsonRecord("SendRequest",
    Field<&SendRequest::sessionId>("sessionId"),
    Field<&SendRequest::taskId>("taskId", kOmitEmpty),
    Field<&SendRequest::files>("files", Omit::kNever, "FileMetadata"),
    Field<&SendRequest::remoteDeviceId>("remoteDeviceId", kOmitEmpty),
    Field<&SendRequest::remoteDeviceName>("remoteDeviceName", kOmitEmpty),
    Field<&SendRequest::remotePlatform>("remotePlatform", kOmitEmpty));

const auto kSendResponseJson = JsonRecord("SendResponse",
    Field<&SendResponse::accepted>("accepted"),
    Field<&SendResponse::reason>("reason", kOmitEmpty));

// The "eof" key is on the wire only when it is true.
const auto kFileChunkJson = JsonRecord("FileChunk",
    Field<&FileChunk::fileId>("fileId"),
    Field<&FileChunk::offset>("offset"),
    Field<&FileChunk::size>("size"),
    Field<&FileChunk::eof>("eof", kOmitEmpty));

const auto kTransferControlJson = JsonRecord("TransferControl",
    Field<&TransferControl::sessionId>("sessionId", kOmitEmpty),
    Field<&TransferControl::name>("name", kOmitEmpty),
    Field<&TransferControl::reason>("reason", kOmitEmpty));

const auto kControlAckJson = JsonRecord("ControlAck",
    Field<&ControlAck::accepted>("accepted"),
    Field<&ControlAck::state>("state", kOmitEmpty),
    Field<&ControlAck::reason>("reason", kOmitEmpty));

const auto kTextMessageJson = JsonRecord("TextMessage",
    Field<&TextMessage::sessionId>("sessionId", kOmitEmpty),
    Field<&TextMessage::text>("text"));

const auto kCleanupRequestJson = JsonRecord("CleanupRequest",
    Field<&CleanupRequest::taskId>("taskId"));

const auto kErrorResponseJson = JsonRecord("ErrorResponse",
    Field<&ErrorResponse::code>("code"),
    Field<&ErrorResponse::message>("message"));

}  // namespace

// Message has no Decode beside this; its other direction is DecodeMessage, which adds checks of
// the whole line.
Json Message::ToJson() const { return EncodeRecord(kMessageJson, *this); }

Message NewMessage(std::string_view type, std::string_view request_id, Json payload) {
  Message m;
  m.type = std::string(type);
  m.requestId = std::string(request_id);
  m.protocolVersion = std::string(kProtocolVersion);
  // The timestamp is taken when the message is built, not when it is encoded or sent.
  m.timestamp = common::NowUnixMilli();
  m.payload = std::move(payload);
  return m;
}

std::string EncodeMessageLine(const Message& msg) {
  std::string out = common::EncodeJson(msg.ToJson());
  // The line feed marks the end of the message. JSON escapes line feeds inside strings, so a text
  // with several lines still travels as one.
  out.push_back('\n');
  return out;
}

Result<Message> DecodeMessage(std::string_view line) {
  // Must come before the parser, which would otherwise build the nested values first.
  // DecodeLineMessage promises the same error texts as this function, so a change of wording here
  // has to be made there as well.
  if (!JsonNestingWithin(line, kMaxJsonDepth)) {
    return Error("decode message: json nested too deeply", ErrorKind::kPermanent);
  }
  auto parsed = common::ParseJson(line);
  if (!parsed.ok()) return parsed.error().Wrap("decode message");
  const Json& j = *parsed;
  // Valid JSON may still be an array, a string or a number; these are turned away here with a text
  // that names the type found.
  if (!j.is_object()) {
    return Error("decode message: json: cannot unmarshal " + std::string(common::JsonTypeName(j)) +
                     " into value of type Message",
                 ErrorKind::kPermanent);
  }
  auto m = DecodeRecord(kMessageJson, j);
  if (!m.ok()) return m.error().Wrap("decode message");
  return m;
}

// Each record's two directions, both from its table above.
#define DROVEL_WIRE_RECORD(T)                                            \
  Json T::ToJson() const { return EncodeRecord(k##T##Json, *this); }     \
  Result<T> T::Decode(const Json& j) { return DecodeRecord(k##T##Json, j); }
// The macro pastes the type's name into the table's: HelloRequest uses kHelloRequestJson. A new
// record needs a table named that way above and a line here.
DROVEL_WIRE_RECORD(HelloRequest)
DROVEL_WIRE_RECORD(HelloAck)
DROVEL_WIRE_RECORD(VersionNegotiate)
DROVEL_WIRE_RECORD(VersionAck)
DROVEL_WIRE_RECORD(ResumeQuery)
DROVEL_WIRE_RECORD(ResumeAck)
DROVEL_WIRE_RECORD(FileMetadata)
DROVEL_WIRE_RECORD(SendRequest)
DROVEL_WIRE_RECORD(SendResponse)
DROVEL_WIRE_RECORD(FileChunk)
DROVEL_WIRE_RECORD(TransferControl)
DROVEL_WIRE_RECORD(ControlAck)
DROVEL_WIRE_RECORD(TextMessage)
DROVEL_WIRE_RECORD(CleanupRequest)
DROVEL_WIRE_RECORD(ErrorResponse)
#undef DROVEL_WIRE_RECORD

const std::vector<std::string>& SupportedVersions() {
  // Built on the first call and kept for the life of the program, so callers may hold the
  // reference. The order of the list is the order of preference in ChooseVersion.
  static const std::vector<std::string> versions{std::string(kProtocolVersion)};
  return versions;
}

std::optional<CompatibilityProfile> LookupProfile(std::string_view version) {
  // Matches the exact text, so "1" or "1.0.0" has no profile. A version added to SupportedVersions
  // needs its own case here, or the lookup returns nullopt for it.
  if (version == "1.0") return CompatibilityProfile{"1.0", true, true, true, true};
  return std::nullopt;
}

std::string ChooseVersion(const std::vector<std::string>& offered) {
  // Our list is the outer loop, so our order of preference decides and the order of the peer's
  // offer does not matter.
  for (const auto& ours : SupportedVersions()) {
    for (const auto& theirs : offered) {
      if (theirs == ours) return ours;
    }
  }
  // An empty string means that no version is shared, which is also the result for an empty offer.
  return "";
}

}  // namespace drovel::protocol
