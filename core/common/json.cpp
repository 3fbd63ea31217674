/*
 * Writes Json values as text and reads them back into typed fields. Encode walks a value
 * recursively and sends strings and object keys through AppendString, so both are escaped alike.
 * Parsing first replaces invalid UTF-8, then hands the text to the JSON library. ObjectReader sits
 * on top: its chained calls look up one key at a time, store a value only when its type fits, and
 * keep the first error, so a caller can read a whole object and check once at the end.
 */
#include "common/json.h"

#include "common/env.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

namespace drovel::common {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid
// (overlong forms, surrogates and code points above U+10FFFF included).
size_t Utf8SeqLen(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid
  // instead of being read past its end.
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    // F0 90 starts at U+10000, and anything lower fits in three bytes. F4 8F ends at U+10FFFF, so
    // a second byte of 0x90 or more after F4 is out of range.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029. JSON allows them raw, but older JavaScript
    // treats them as line ends inside string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {  // JSON has no form for these; never produced by us
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Zero is excluded because it would otherwise pass the "< 1e-6" test. Limiting the fixed form to
  // this range also keeps it well inside the 64-byte buffer, whereas 1e300 written out would need
  // 301 digits.
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (sci) {  // "1e-07" -> "1e-7", as compact as possible
    auto e = text.find('e');
    // to_chars writes at least two exponent digits, so there is at most one zero to drop. In
    // "1e-07" the 'e' is at 1 and the zero at 3; "1e+21" has a '2' there and stays as it is.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0') {
      text.erase(e + 2, 1);
    }
  }
  out += text;
}

void AppendIndent(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

// `depth` is the number of containers around `v`: members are indented one level deeper, the
// closing bracket at the container's own level. A negative `indent` gives compact output without
// line feeds or blanks between tokens.
void Encode(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    // Kept apart from the signed case so that values above the int64_t maximum, such as
    // 18446744073709551615, keep their digits.
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      // Handled first because the indented path would otherwise spread an empty array over two
      // lines.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) AppendIndent(out, indent, depth + 1);
        Encode(out, e, indent, depth + 1);
      }
      if (indent >= 0) AppendIndent(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) AppendIndent(out, indent, depth + 1);
        AppendString(out, it.key());
        out += indent >= 0 ? ": " : ":";
        Encode(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) AppendIndent(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
}

Result<Json> ParseImpl(std::string_view text, bool first_only) {
  std::string owned;
  if (!IsValidUtf8(text)) {
    owned = ValidUtf8(text);
    // `text` now views `owned`, which is declared at function level so that it outlives the
    // parsing below.
    text = owned;
  }
  if (!first_only) {
    // The last argument turns exceptions off, so bad input comes back as a discarded value. This
    // form must use up the whole text: "{} x" fails here, while the stream form below returns the
    // {}.
    Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return Error("invalid json", ErrorKind::kPermanent);
    return j;
  }
  try {
    std::istringstream in{std::string(text)};
    Json j;
    in >> j;  // stops after the first value
    return j;
  } catch (const std::exception& e) {
    return Error(std::string("invalid json: ") + e.what(), ErrorKind::kPermanent);
  }
}

}  // namespace

std::string EncodeJson(const Json& value, int indent) {
  std::string out;
  Encode(out, value, indent, 0);
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) { AppendString(out, text); }

std::string EncodeApiJson(const Json& value) {
  std::string out = EncodeJson(value);
  out.push_back('\n');
  return out;
}

// Sorts the top level only; nested objects are copied with the order they have. Keys compare byte
// by byte, so "B" comes before "a". A value that is not an object is returned unchanged.
Json SortedKeys(const Json& object) {
  if (!object.is_object()) return object;
  std::vector<std::string> keys;
  keys.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = object.at(k);
  return out;
}

Result<Json> ParseJson(std::string_view text) { return ParseImpl(text, false); }
Result<Json> ParseFirstJsonValue(std::string_view text) { return ParseImpl(text, true); }

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SeqLen(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SeqLen(text, i);
    if (n == 0) {
      // One bad byte becomes the three bytes of U+FFFD, so the result can be longer than the space
      // reserved.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// An exact match wins over one that differs in letter case: in {"Name":1,"name":2} the key "name"
// finds 2. Without an exact match the first in iteration order is taken. The pointer refers into
// `object` and is valid only while that lives unchanged.
const Json* FindKey(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &exact.value();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::string_view JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

Error DecodeString(const Json& value, std::string& out) {
  // null counts as success and leaves `out` as it was, so a default set by the caller survives.
  // DecodeInt and DecodeTime do the same.
  if (value.is_null()) return Error();
  if (!value.is_string()) {
    return Error("json: cannot unmarshal " + std::string(JsonTypeName(value)) +
                     " into value of type string",
                 ErrorKind::kPermanent);
  }
  out = value.get<std::string>();
  return Error();
}

Error DecodeInt(const Json& value, int64_t& out) {
  if (value.is_null()) return Error();
  // is_number_integer() is also true for unsigned values, hence the second test. The parser stores
  // 5 as unsigned and -5 as signed, so both branches are needed for ordinary input.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<int64_t>();
    return Error();
  }
  // 9223372036854775807 is accepted; one more is refused, where a plain cast would turn it
  // negative.
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(value.get<uint64_t>());
    return Error();
  }
  std::string what(JsonTypeName(value));
  // Adding the number shows why it was refused, as in "number 1.5" for a fraction.
  if (value.is_number()) what += " " + EncodeJson(value);
  return Error("json: cannot unmarshal " + what + " into value of type int64",
               ErrorKind::kPermanent);
}

Error DecodeTime(const Json& value, common::Time& out) {
  if (value.is_null()) return Error();
  if (!value.is_string()) {
    return Error("json: cannot unmarshal " + std::string(JsonTypeName(value)) +
                     " into value of type time",
                 ErrorKind::kPermanent);
  }
  auto t = common::Time::Parse(value.get_ref<const std::string&>());
  if (!t) {
    // Encoding the value again quotes and escapes it, which makes stray blanks or control
    // characters visible in the message.
    return Error("parsing time " + EncodeJson(value) + " as RFC 3339: invalid time",
                 ErrorKind::kPermanent);
  }
  out = *t;
  return Error();
}

Json StrListJson(const std::optional<std::vector<std::string>>& list) {
  // Keeps "no list" (null) distinct from an empty list ([]); the optional StrList reader makes the
  // same distinction.
  if (!list) return nullptr;
  Json arr = Json::array();
  for (const auto& s : *list) arr.push_back(s);
  return arr;
}

// A null value sets neither `object_` nor an error, so it reads like an object without members.
// The reader keeps a pointer to `value`, which must therefore outlive it.
ObjectReader::ObjectReader(const Json& value, std::string_view type_name) : typeName_(type_name) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    error_ = Error("json: cannot unmarshal " + std::string(JsonTypeName(value)) + " into value of type " + typeName_,
                   ErrorKind::kPermanent);
  }
}

const Json* ObjectReader::Member(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  const Json* m = FindKey(*object_, key);
  // Absent and null look the same to callers of Member, which then leave their output untouched.
  if (m == nullptr || m->is_null()) return nullptr;
  return m;
}

void ObjectReader::Fail(std::string_view key, const Json& value, std::string_view want) {
  // Later failures are ignored, so the error names the first bad field in the order of the calls.
  // Reading still goes on, and good fields after it are stored.
  if (!error_.ok()) return;
  std::string what(JsonTypeName(value));
  if (value.is_number()) what += " " + EncodeJson(value);
  error_ = Error("json: cannot unmarshal " + what + " into field " + typeName_ + "." + std::string(key) + " of type " +
                     std::string(want),
                 ErrorKind::kPermanent);
}

ObjectReader& ObjectReader::Str(std::string_view key, std::string& out) {
  if (const Json* m = Member(key)) {
    if (m->is_string()) out = m->get<std::string>();
    else Fail(key, *m, "string");
  }
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, int64_t& out) {
  if (const Json* m = Member(key)) {
    int64_t v = 0;
    if (DecodeInt(*m, v).ok()) out = v;
    else Fail(key, *m, "int64");
  }
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, int& out) {
  if (const Json* m = Member(key)) {
    int64_t v = 0;
    // Two range checks follow each other: 3000000000 passes DecodeInt but does not fit a 32-bit
    // int, so it is reported instead of being cut.
    if (DecodeInt(*m, v).ok() && v >= std::numeric_limits<int>::min() &&
        v <= std::numeric_limits<int>::max()) {
      out = static_cast<int>(v);
    } else {
      Fail(key, *m, "int");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Num(std::string_view key, double& out) {
  if (const Json* m = Member(key)) {
    if (m->is_number()) out = m->get<double>();
    else Fail(key, *m, "float64");
  }
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool& out) {
  if (const Json* m = Member(key)) {
    if (m->is_boolean()) out = m->get<bool>();
    else Fail(key, *m, "bool");
  }
  return *this;
}

ObjectReader& ObjectReader::Time(std::string_view key, common::Time& out) {
  if (const Json* m = Member(key)) {
    Error e = DecodeTime(*m, out);
    // The decoder's error is kept as it is, without the type and field name that Fail would add.
    if (!e.ok() && error_.ok()) error_ = e;
  }
  return *this;
}

ObjectReader& ObjectReader::StrList(std::string_view key,
                                    std::optional<std::vector<std::string>>& out) {
  // Member is not used here because it hides the difference between an absent key, which keeps
  // `out`, and null, which clears it.
  if (object_ == nullptr) return *this;
  const Json* m = FindKey(*object_, key);
  if (m == nullptr) return *this;
  if (m->is_null()) {
    out.reset();
    return *this;
  }
  if (!m->is_array()) {
    Fail(key, *m, "[]string");
    return *this;
  }
  std::vector<std::string> list;
  list.reserve(m->size());
  for (const auto& e : *m) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      // Passing the element rather than the array puts the element's type in the message. `out` is
      // still untouched, since the items are gathered in `list` first.
      Fail(key, e, "string");
      return *this;
    }
  }
  out = std::move(list);
  return *this;
}

ObjectReader& ObjectReader::StrList(std::string_view key, std::vector<std::string>& out) {
  // Starting from a copy of `out` means an absent key hands the same list back; null leaves `tmp`
  // empty and so gives an empty list.
  std::optional<std::vector<std::string>> tmp = out;
  StrList(key, tmp);
  // ok() covers the whole reader, so after an earlier field has failed this list is not stored
  // even if it is good.
  if (ok()) out = tmp ? std::move(*tmp) : std::vector<std::string>{};
  return *this;
}

ObjectReader& ObjectReader::StrMap(std::string_view key, std::map<std::string, std::string>& out) {
  if (const Json* m = Member(key)) {
    if (!m->is_object()) {
      Fail(key, *m, "map[string]string");
      return *this;
    }
    // Filled aside and moved over at the end, so a bad entry halfway leaves `out` as it was.
    std::map<std::string, std::string> map;
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (it.value().is_null()) {
        map[it.key()] = "";
      } else if (it.value().is_string()) {
        map[it.key()] = it.value().get<std::string>();
      } else {
        Fail(key, it.value(), "string");
        return *this;
      }
    }
    out = std::move(map);
  }
  return *this;
}

ObjectReader& ObjectReader::Custom(std::string_view key,
                                   const std::function<Error(const Json&)>& decode) {
  if (const Json* m = Member(key)) {
    // Runs only for a member that is present and not null. It is still called after an earlier
    // failure, but its own error is then dropped.
    Error e = decode(*m);
    if (!e.ok() && error_.ok()) error_ = e;
  }
  return *this;
}

ObjectReader& ObjectReader::Raw(std::string_view key, Json& out) {
  const Json* m = object_ != nullptr ? FindKey(*object_, key) : nullptr;
  // Here an absent key overwrites `out` with null, so a value set beforehand does not survive, and
  // absent cannot be told from null.
  out = m != nullptr ? *m : Json(nullptr);
  return *this;
}

}  // namespace drovel::common
