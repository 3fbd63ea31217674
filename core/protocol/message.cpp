#include "protocol/message.h"

#include <limits>

#include "common/times.h"

namespace drovel::protocol {

using common::ErrorKind;
using common::ObjectReader;
using common::PutOmitEmpty;

namespace {

Json StrArray(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Depth of the deepest array/object nesting, stopping early past `limit`.
// Strings are skipped so brackets inside them do not count.
bool NestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool in_str = false, esc = false;
  for (char c : text) {
    if (in_str) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

template <class T>
Result<T> Finish(const ObjectReader& r, T v) {
  if (!r.ok()) return r.error();
  return v;
}

}  // namespace

Json Message::ToJson() const {
  Json j = Json::object();
  j["type"] = type;
  j["requestId"] = requestId;
  j["protocolVersion"] = protocolVersion;
  j["timestamp"] = timestamp;
  j["payload"] = payload;
  return j;
}

Message NewMessage(std::string_view type, std::string_view request_id, Json payload) {
  Message m;
  m.type = std::string(type);
  m.requestId = std::string(request_id);
  m.protocolVersion = std::string(kProtocolVersion);
  m.timestamp = common::NowUnixMilli();
  m.payload = std::move(payload);
  return m;
}

std::string EncodeMessageLine(const Message& msg) {
  std::string out = common::EncodeJson(msg.ToJson());
  out.push_back('\n');
  return out;
}

Result<Message> DecodeMessage(std::string_view line) {
  if (!NestingWithin(line, kMaxJsonDepth)) {
    return Error("decode message: json nested too deeply", ErrorKind::kPermanent);
  }
  auto parsed = common::ParseJson(line);
  if (!parsed.ok()) return parsed.error().Wrap("decode message");
  const Json& j = *parsed;
  if (!j.is_object()) {
    return Error("decode message: json: cannot unmarshal " + std::string(common::JsonTypeName(j)) +
                     " into value of type Message",
                 ErrorKind::kPermanent);
  }
  Message m;
  ObjectReader r(j, "Message");
  r.Str("type", m.type).Str("requestId", m.requestId).Str("protocolVersion", m.protocolVersion)
      .Int("timestamp", m.timestamp);
  if (!r.ok()) return r.error().Wrap("decode message");
  if (const Json* p = common::FindKey(j, "payload")) m.payload = *p;
  else m.payload = nullptr;
  return m;
}

Json HelloRequest::ToJson() const {
  Json j = Json::object();
  j["deviceId"] = deviceId;
  j["deviceName"] = deviceName;
  j["platform"] = platform;
  j["features"] = StrArray(features);
  if (!supportedVersions.empty()) j["supportedVersions"] = StrArray(supportedVersions);
  return j;
}
Result<HelloRequest> HelloRequest::Decode(const Json& j) {
  HelloRequest v;
  ObjectReader r(j, "HelloRequest");
  r.Str("deviceId", v.deviceId).Str("deviceName", v.deviceName).Str("platform", v.platform)
      .StrList("features", v.features).StrList("supportedVersions", v.supportedVersions);
  return Finish(r, std::move(v));
}

Json HelloAck::ToJson() const {
  Json j = Json::object();
  j["accepted"] = accepted;
  PutOmitEmpty(j, "reason", reason);
  PutOmitEmpty(j, "negotiatedVersion", negotiatedVersion);
  PutOmitEmpty(j, "deviceId", deviceId);
  PutOmitEmpty(j, "deviceName", deviceName);
  PutOmitEmpty(j, "platform", platform);
  return j;
}
Result<HelloAck> HelloAck::Decode(const Json& j) {
  HelloAck v;
  ObjectReader r(j, "HelloAck");
  r.Bool("accepted", v.accepted).Str("reason", v.reason).Str("negotiatedVersion", v.negotiatedVersion)
      .Str("deviceId", v.deviceId).Str("deviceName", v.deviceName).Str("platform", v.platform);
  return Finish(r, std::move(v));
}

Json VersionNegotiate::ToJson() const {
  Json j = Json::object();
  j["supportedVersions"] = StrArray(supportedVersions);
  return j;
}
Result<VersionNegotiate> VersionNegotiate::Decode(const Json& j) {
  VersionNegotiate v;
  ObjectReader r(j, "VersionNegotiate");
  r.StrList("supportedVersions", v.supportedVersions);
  return Finish(r, std::move(v));
}

Json VersionAck::ToJson() const {
  Json j = Json::object();
  j["compatible"] = compatible;
  PutOmitEmpty(j, "selected", selected);
  PutOmitEmpty(j, "reason", reason);
  return j;
}
Result<VersionAck> VersionAck::Decode(const Json& j) {
  VersionAck v;
  ObjectReader r(j, "VersionAck");
  r.Bool("compatible", v.compatible).Str("selected", v.selected).Str("reason", v.reason);
  return Finish(r, std::move(v));
}

Json ResumeQuery::ToJson() const {
  Json j = Json::object();
  j["name"] = name;
  PutOmitEmpty(j, "relativePath", relativePath);
  j["size"] = size;
  j["sha256"] = sha256;
  return j;
}
Result<ResumeQuery> ResumeQuery::Decode(const Json& j) {
  ResumeQuery v;
  ObjectReader r(j, "ResumeQuery");
  r.Str("name", v.name).Str("relativePath", v.relativePath).Int("size", v.size).Str("sha256", v.sha256);
  return Finish(r, std::move(v));
}

Json ResumeAck::ToJson() const {
  Json j = Json::object();
  j["accepted"] = accepted;
  j["offset"] = offset;
  PutOmitEmpty(j, "reason", reason);
  return j;
}
Result<ResumeAck> ResumeAck::Decode(const Json& j) {
  ResumeAck v;
  ObjectReader r(j, "ResumeAck");
  r.Bool("accepted", v.accepted).Int("offset", v.offset).Str("reason", v.reason);
  return Finish(r, std::move(v));
}

Json FileMetadata::ToJson() const {
  Json j = Json::object();
  PutOmitEmpty(j, "fileId", fileId);
  j["name"] = name;
  j["size"] = size;
  j["mimeType"] = mimeType;
  j["relativePath"] = relativePath;
  j["modifiedAt"] = modifiedAt;
  PutOmitEmpty(j, "createdAt", createdAt);
  if (latitude != 0) j["latitude"] = latitude;
  if (longitude != 0) j["longitude"] = longitude;
  PutOmitEmpty(j, "source", source);
  PutOmitEmpty(j, "intent", intent);
  PutOmitEmpty(j, "assetId", assetId);
  PutOmitEmpty(j, "isOriginal", isOriginal);
  PutOmitEmpty(j, "isSubtype", isSubtype);
  PutOmitEmpty(j, "sha256", sha256);
  PutOmitEmpty(j, "offset", offset);
  PutOmitEmpty(j, "kind", kind);
  if (mode != 0) j["mode"] = mode;
  PutOmitEmpty(j, "linkTarget", linkTarget);
  if (!xattrs.empty()) {
    Json x = Json::object();
    for (const auto& [k, val] : xattrs) x[k] = val;  // std::map: sorted keys
    j["xattrs"] = x;
  }
  if (!acl.empty()) j["acl"] = StrArray(acl);
  return j;
}
Result<FileMetadata> FileMetadata::Decode(const Json& j) {
  FileMetadata v;
  ObjectReader r(j, "FileMetadata");
  int64_t mode = 0;
  r.Int("fileId", v.fileId).Str("name", v.name).Int("size", v.size).Str("mimeType", v.mimeType)
      .Str("relativePath", v.relativePath).Int("modifiedAt", v.modifiedAt).Int("createdAt", v.createdAt)
      .Num("latitude", v.latitude).Num("longitude", v.longitude).Str("source", v.source)
      .Str("intent", v.intent).Str("assetId", v.assetId).Bool("isOriginal", v.isOriginal)
      .Bool("isSubtype", v.isSubtype).Str("sha256", v.sha256).Int("offset", v.offset)
      .Str("kind", v.kind)
      .Custom("mode",
              [&](const Json& m) -> Error {
                if (auto e = common::DecodeInt(m, mode)) return e;
                if (mode < 0 || mode > std::numeric_limits<uint32_t>::max()) {
                  return Error("json: cannot unmarshal number " + common::EncodeJson(m) +
                                   " into field FileMetadata.mode of type uint32",
                               ErrorKind::kPermanent);
                }
                return Error();
              })
      .Str("linkTarget", v.linkTarget).StrMap("xattrs", v.xattrs).StrList("acl", v.acl);
  v.mode = static_cast<uint32_t>(mode);
  return Finish(r, std::move(v));
}

Json SendRequest::ToJson() const {
  Json j = Json::object();
  j["sessionId"] = sessionId;
  PutOmitEmpty(j, "taskId", taskId);
  Json f = Json::array();
  for (const auto& m : files) f.push_back(m.ToJson());
  j["files"] = f;
  PutOmitEmpty(j, "remoteDeviceId", remoteDeviceId);
  PutOmitEmpty(j, "remoteDeviceName", remoteDeviceName);
  PutOmitEmpty(j, "remotePlatform", remotePlatform);
  return j;
}
Result<SendRequest> SendRequest::Decode(const Json& j) {
  SendRequest v;
  ObjectReader r(j, "SendRequest");
  r.Str("sessionId", v.sessionId).Str("taskId", v.taskId)
      .Custom("files",
              [&](const Json& a) -> Error {
                if (!a.is_array()) {
                  return Error("json: cannot unmarshal " + std::string(common::JsonTypeName(a)) +
                                   " into field SendRequest.files of type []FileMetadata",
                               ErrorKind::kPermanent);
                }
                v.files.reserve(a.size());
                for (const auto& e : a) {
                  auto fm = FileMetadata::Decode(e);
                  if (!fm.ok()) return fm.error();
                  v.files.push_back(std::move(*fm));
                }
                return Error();
              })
      .Str("remoteDeviceId", v.remoteDeviceId).Str("remoteDeviceName", v.remoteDeviceName)
      .Str("remotePlatform", v.remotePlatform);
  return Finish(r, std::move(v));
}

Json SendResponse::ToJson() const {
  Json j = Json::object();
  j["accepted"] = accepted;
  PutOmitEmpty(j, "reason", reason);
  return j;
}
Result<SendResponse> SendResponse::Decode(const Json& j) {
  SendResponse v;
  ObjectReader r(j, "SendResponse");
  r.Bool("accepted", v.accepted).Str("reason", v.reason);
  return Finish(r, std::move(v));
}

Json FileChunk::ToJson() const {
  Json j = Json::object();
  j["fileId"] = fileId;
  j["offset"] = offset;
  j["size"] = size;
  PutOmitEmpty(j, "eof", eof);
  return j;
}
Result<FileChunk> FileChunk::Decode(const Json& j) {
  FileChunk v;
  ObjectReader r(j, "FileChunk");
  r.Int("fileId", v.fileId).Int("offset", v.offset).Int("size", v.size).Bool("eof", v.eof);
  return Finish(r, std::move(v));
}

Json TransferControl::ToJson() const {
  Json j = Json::object();
  PutOmitEmpty(j, "sessionId", sessionId);
  PutOmitEmpty(j, "name", name);
  PutOmitEmpty(j, "reason", reason);
  return j;
}
Result<TransferControl> TransferControl::Decode(const Json& j) {
  TransferControl v;
  ObjectReader r(j, "TransferControl");
  r.Str("sessionId", v.sessionId).Str("name", v.name).Str("reason", v.reason);
  return Finish(r, std::move(v));
}

Json ControlAck::ToJson() const {
  Json j = Json::object();
  j["accepted"] = accepted;
  PutOmitEmpty(j, "state", state);
  PutOmitEmpty(j, "reason", reason);
  return j;
}
Result<ControlAck> ControlAck::Decode(const Json& j) {
  ControlAck v;
  ObjectReader r(j, "ControlAck");
  r.Bool("accepted", v.accepted).Str("state", v.state).Str("reason", v.reason);
  return Finish(r, std::move(v));
}

Json TextMessage::ToJson() const {
  Json j = Json::object();
  PutOmitEmpty(j, "sessionId", sessionId);
  j["text"] = text;
  return j;
}
Result<TextMessage> TextMessage::Decode(const Json& j) {
  TextMessage v;
  ObjectReader r(j, "TextMessage");
  r.Str("sessionId", v.sessionId).Str("text", v.text);
  return Finish(r, std::move(v));
}

Json CleanupRequest::ToJson() const {
  Json j = Json::object();
  j["taskId"] = taskId;
  return j;
}
Result<CleanupRequest> CleanupRequest::Decode(const Json& j) {
  CleanupRequest v;
  ObjectReader r(j, "CleanupRequest");
  r.Str("taskId", v.taskId);
  return Finish(r, std::move(v));
}

Json ErrorResponse::ToJson() const {
  Json j = Json::object();
  j["code"] = code;
  j["message"] = message;
  return j;
}
Result<ErrorResponse> ErrorResponse::Decode(const Json& j) {
  ErrorResponse v;
  ObjectReader r(j, "ErrorResponse");
  r.Str("code", v.code).Str("message", v.message);
  return Finish(r, std::move(v));
}

const std::vector<std::string>& SupportedVersions() {
  static const std::vector<std::string> versions{std::string(kProtocolVersion)};
  return versions;
}

std::optional<CompatibilityProfile> LookupProfile(std::string_view version) {
  if (version == "1.0") return CompatibilityProfile{"1.0", true, true, true, true};
  return std::nullopt;
}

std::string ChooseVersion(const std::vector<std::string>& offered) {
  for (const auto& ours : SupportedVersions()) {
    for (const auto& theirs : offered) {
      if (theirs == ours) return ours;
    }
  }
  return "";
}

}  // namespace drovel::protocol
