// JSON reading and writing shared by every daemon package.
//
// Reading is lenient about keys and strict about types: keys match without
// regard to letter case (an exact match wins), unknown keys are ignored, a
// missing key or a null leaves the field as it was, and a value of the wrong
// JSON type (1.5 or "12" for an integer) fails the whole document.
//
// Writing keeps the order in which a record's keys were inserted (records
// with a declared key order), escapes "<", ">", "&", U+2028 and U+2029, and
// replaces invalid UTF-8 with U+FFFD instead of failing, because peers and
// file names can hand us any bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/times.h"

namespace drovel::common {

// Objects keep insertion order; use SortedKeys for map-like answers.
using Json = nlohmann::ordered_json;

// Encodes `value`. indent < 0 gives the compact form; otherwise every level
// is indented by `indent` spaces with ": " after keys. No final line feed.
std::string EncodeJson(const Json& value, int indent = -1);
// The local API's form: compact, followed by one line feed.
std::string EncodeApiJson(const Json& value);
// Appends `text` as a JSON string, escaped as EncodeJson escapes strings:
// for records written straight to text without building a document.
void AppendJsonString(std::string& out, std::string_view text);
// A copy of an object whose top-level keys are in ascending byte order.
Json SortedKeys(const Json& object);

// Parses a whole document (only white space may follow the value).
Result<Json> ParseJson(std::string_view text);
// Parses the first JSON value of `text`; whatever follows it is ignored.
Result<Json> ParseFirstJsonValue(std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);
bool IsValidUtf8(std::string_view text);

// The member of `object` named `key`: the exact key if present, else the
// first whose name equals it ignoring ASCII letter case. nullptr when absent
// or when `object` is not an object.
const Json* FindKey(const Json& object, std::string_view key);

// Decodes fields of one JSON object into a record. Every call records the
// first type error; ok()/error() tell whether the document was acceptable.
//
//   ObjectReader r(doc, "Device");
//   r.Str("deviceId", d.id).Int("port", d.port).Time("lastSeenAt", d.seen);
//   if (!r.ok()) return r.error();
class ObjectReader {
 public:
  // `value` must be an object or null (null decodes nothing and succeeds).
  explicit ObjectReader(const Json& value, std::string_view type_name = "object");

  ObjectReader& Str(std::string_view key, std::string& out);
  ObjectReader& Int(std::string_view key, int64_t& out);
  ObjectReader& Int(std::string_view key, int& out);
  ObjectReader& Num(std::string_view key, double& out);
  ObjectReader& Bool(std::string_view key, bool& out);
  ObjectReader& Time(std::string_view key, common::Time& out);
  // A JSON null clears the list and sets `out` to nullopt.
  ObjectReader& StrList(std::string_view key, std::optional<std::vector<std::string>>& out);
  ObjectReader& StrList(std::string_view key, std::vector<std::string>& out);
  ObjectReader& StrMap(std::string_view key, std::map<std::string, std::string>& out);
  // Calls `decode` with the member when present and not null; its error
  // fails the document.
  ObjectReader& Custom(std::string_view key, const std::function<Error(const Json&)>& decode);
  // Copies the member as it is, null included; an absent key gives null.
  ObjectReader& Raw(std::string_view key, Json& out);

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }
  // The record's name in error texts.
  const std::string& type_name() const { return typeName_; }

 private:
  const Json* Member(std::string_view key) const;
  void Fail(std::string_view key, const Json& value, std::string_view want);

  const Json* object_ = nullptr;
  std::string typeName_;
  Error error_;
};

// Decoders for single values with the same strictness as ObjectReader.
Error DecodeString(const Json& value, std::string& out);
Error DecodeInt(const Json& value, int64_t& out);
Error DecodeTime(const Json& value, common::Time& out);
// Type name of a JSON value as error texts use it ("string", "number", ...).
std::string_view JsonTypeName(const Json& value);

// Writing helpers for records whose optional keys are left out when empty.
inline void PutOmitEmpty(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}
inline void PutOmitEmpty(Json& j, const char* key, int64_t value) {
  if (value != 0) j[key] = value;
}
inline void PutOmitEmpty(Json& j, const char* key, bool value) {
  if (value) j[key] = true;
}
// A time as the record's JSON carries it (always written).
inline Json TimeJson(const common::Time& t) { return t.Format(); }
// A list of texts; nullopt is written as null.
Json StrListJson(const std::optional<std::vector<std::string>>& list);

}  // namespace drovel::common
