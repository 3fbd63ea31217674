// One key table per JSON record, serving both directions.
//
// A record names each of its keys once, in wire order, bound to a member and
// an omit rule:
//
//   const auto kDeviceJson = common::JsonRecord("Device",
//       common::Field<&Device::deviceId>("deviceId"),
//       common::Field<&Device::trusted>("trusted", common::kOmitEmpty));
//   Json Device::ToJson() const { return common::EncodeRecord(kDeviceJson, *this); }
//   Result<Device> Device::FromJson(const Json& j) { return common::DecodeRecord(kDeviceJson, j); }
//
// Encoding writes the keys in table order and leaves out an omit-when-empty
// field whose value is empty, zero or false. Decoding goes through
// ObjectReader (named after the record, so error texts read
// "... into field Device.port of type int64") and keeps its rules: keys in
// any letter case with an exact match winning, unknown keys ignored, a
// missing key or a null leaving the member as it was, a wrong JSON type
// failing the whole record.
//
// A record that several records carry (MediaAttributes in a manifest entry,
// a send path spec and a sidecar) has its own table, and each carrier embeds
// it where its keys go:
//
//   common::Embed<&FileMetadata::media, kMediaAttributesJson>()
//
// puts the embedded record's keys, in its table's order and with its omit
// rules, at that place of the carrier's table; decoding reads them through
// the carrier's ObjectReader, so error texts name the carrier.
//
// Member types and their JSON: std::string, int64_t, int, double, bool,
// uint32_t (a number from 0 to 4294967295), Time (its text, always
// written), std::vector<std::string> (an array), std::optional<std::vector<
// std::string>> (nullopt as null), std::map<std::string, std::string> (an
// object), Json (any value, copied as it is; a missing key reads as null)
// and std::vector<R> of a record R with ToJson and a static Decode (pass the
// element's name for error texts: Field<&S::files>("files", kNever,
// "FileMetadata")).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/times.h"

namespace drovel::common {

enum class Omit { kNever, kWhenEmpty };
inline constexpr Omit kOmitEmpty = Omit::kWhenEmpty;

// How EncodeRecord treats the omit rules: kept, or every key written (a
// store whose format lists each key even when empty).
enum class Keys { kByRule, kAll };

template <class R>
struct JsonField {
  const char* key;      // nullptr for an embedded record
  Omit omit;
  const char* element;  // element record name of a record list, else nullptr
  void (*put)(const JsonField& f, const R& rec, Json& out, Keys keys);
  void (*get)(const JsonField& f, ObjectReader& in, R& rec);
};

template <class R, std::size_t N>
struct JsonRecordTable {
  const char* name;
  std::array<JsonField<R>, N> fields;
};

// The value codecs; one per member type.
template <class V, class = void>
struct JsonCodec;

template <>
struct JsonCodec<std::string> {
  static bool Empty(const std::string& v) { return v.empty(); }
  static Json Write(const std::string& v) { return v; }
  static void Read(ObjectReader& in, const char* key, std::string& v, const char*) { in.Str(key, v); }
};

template <>
struct JsonCodec<int64_t> {
  static bool Empty(int64_t v) { return v == 0; }
  static Json Write(int64_t v) { return v; }
  static void Read(ObjectReader& in, const char* key, int64_t& v, const char*) { in.Int(key, v); }
};

template <>
struct JsonCodec<int> {
  static bool Empty(int v) { return v == 0; }
  static Json Write(int v) { return v; }
  static void Read(ObjectReader& in, const char* key, int& v, const char*) { in.Int(key, v); }
};

template <>
struct JsonCodec<double> {
  static bool Empty(double v) { return v == 0; }
  static Json Write(double v) { return v; }
  static void Read(ObjectReader& in, const char* key, double& v, const char*) { in.Num(key, v); }
};

template <>
struct JsonCodec<bool> {
  static bool Empty(bool v) { return !v; }
  static Json Write(bool v) { return v; }
  static void Read(ObjectReader& in, const char* key, bool& v, const char*) { in.Bool(key, v); }
};

template <>
struct JsonCodec<uint32_t> {
  static bool Empty(uint32_t v) { return v == 0; }
  static Json Write(uint32_t v) { return v; }
  static void Read(ObjectReader& in, const char* key, uint32_t& v, const char*) {
    in.Custom(key, [&](const Json& m) -> Error {
      int64_t wide = 0;
      if (Error e = DecodeInt(m, wide); !e.ok()) return e;
      if (wide < 0 || wide > std::numeric_limits<uint32_t>::max()) {
        return Error("json: cannot unmarshal number " + EncodeJson(m) + " into field " + in.type_name() + "." +
                         key + " of type uint32",
                     ErrorKind::kPermanent);
      }
      v = static_cast<uint32_t>(wide);
      return Error();
    });
  }
};

template <>
struct JsonCodec<Time> {
  static bool Empty(const Time& v) { return v.IsZero(); }
  static Json Write(const Time& v) { return TimeJson(v); }
  static void Read(ObjectReader& in, const char* key, Time& v, const char*) { in.Time(key, v); }
};

template <>
struct JsonCodec<std::vector<std::string>> {
  static bool Empty(const std::vector<std::string>& v) { return v.empty(); }
  static Json Write(const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
  }
  static void Read(ObjectReader& in, const char* key, std::vector<std::string>& v, const char*) {
    in.StrList(key, v);
  }
};

template <>
struct JsonCodec<std::optional<std::vector<std::string>>> {
  using V = std::optional<std::vector<std::string>>;
  static bool Empty(const V& v) { return !v || v->empty(); }
  static Json Write(const V& v) { return StrListJson(v); }
  static void Read(ObjectReader& in, const char* key, V& v, const char*) { in.StrList(key, v); }
};

template <>
struct JsonCodec<std::map<std::string, std::string>> {
  using V = std::map<std::string, std::string>;
  static bool Empty(const V& v) { return v.empty(); }
  static Json Write(const V& v) {
    Json o = Json::object();
    for (const auto& [k, s] : v) o[k] = s;  // std::map: ascending keys
    return o;
  }
  static void Read(ObjectReader& in, const char* key, V& v, const char*) { in.StrMap(key, v); }
};

template <>
struct JsonCodec<Json> {
  static bool Empty(const Json& v) { return v.is_null(); }
  static Json Write(const Json& v) { return v; }
  static void Read(ObjectReader& in, const char* key, Json& v, const char*) { in.Raw(key, v); }
};

// A list of records, each with its own table behind ToJson and Decode.
template <class E>
struct JsonCodec<std::vector<E>, std::void_t<decltype(E::Decode(std::declval<const Json&>()))>> {
  static bool Empty(const std::vector<E>& v) { return v.empty(); }
  static Json Write(const std::vector<E>& v) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(e.ToJson());
    return a;
  }
  static void Read(ObjectReader& in, const char* key, std::vector<E>& v, const char* element) {
    in.Custom(key, [&](const Json& a) -> Error {
      if (!a.is_array()) {
        return Error("json: cannot unmarshal " + std::string(JsonTypeName(a)) + " into field " + in.type_name() +
                         "." + key + " of type []" + (element ? element : "object"),
                     ErrorKind::kPermanent);
      }
      std::vector<E> list;
      list.reserve(a.size());
      for (const auto& item : a) {
        auto e = E::Decode(item);
        if (!e.ok()) return e.error();
        list.push_back(std::move(*e));
      }
      v = std::move(list);
      return Error();
    });
  }
};

namespace detail {
template <class M>
struct MemberOf;
template <class R, class V>
struct MemberOf<V R::*> {
  using Record = R;
  using Value = V;
};
}  // namespace detail

// One key of a record: `key` on the wire, bound to the member `M`.
template <auto M>
constexpr JsonField<typename detail::MemberOf<decltype(M)>::Record> Field(const char* key,
                                                                          Omit omit = Omit::kNever,
                                                                          const char* element = nullptr) {
  using R = typename detail::MemberOf<decltype(M)>::Record;
  using V = typename detail::MemberOf<decltype(M)>::Value;
  return JsonField<R>{
      key, omit, element,
      [](const JsonField<R>& f, const R& rec, Json& out, Keys keys) {
        const V& v = rec.*M;
        if (keys == Keys::kByRule && f.omit == Omit::kWhenEmpty && JsonCodec<V>::Empty(v)) return;
        out[f.key] = JsonCodec<V>::Write(v);
      },
      [](const JsonField<R>& f, ObjectReader& in, R& rec) { JsonCodec<V>::Read(in, f.key, rec.*M, f.element); }};
}

// The keys of the record held in member `M`, as `Table` (that record's own
// table, a namespace-scope constant) lists them, in place of one key.
template <auto M, const auto& Table>
constexpr JsonField<typename detail::MemberOf<decltype(M)>::Record> Embed() {
  using R = typename detail::MemberOf<decltype(M)>::Record;
  return JsonField<R>{
      nullptr, Omit::kNever, nullptr,
      [](const JsonField<R>&, const R& rec, Json& out, Keys keys) {
        for (const auto& f : Table.fields) f.put(f, rec.*M, out, keys);
      },
      [](const JsonField<R>&, ObjectReader& in, R& rec) {
        for (const auto& f : Table.fields) f.get(f, in, rec.*M);
      }};
}

// The table of record R, named `name` in error texts.
template <class R, class... More>
constexpr JsonRecordTable<R, 1 + sizeof...(More)> JsonRecord(const char* name, JsonField<R> first, More... more) {
  return {name, {first, more...}};
}

template <class R, std::size_t N>
Json EncodeRecord(const JsonRecordTable<R, N>& table, const R& rec, Keys keys = Keys::kByRule) {
  Json j = Json::object();
  for (const auto& f : table.fields) f.put(f, rec, j, keys);
  return j;
}

// `j` must be an object or null (null gives the zero record). Error texts
// name the record `name`, the table's own name when empty.
template <class R, std::size_t N>
Result<R> DecodeRecord(const JsonRecordTable<R, N>& table, const Json& j, std::string_view name = {}) {
  R rec;
  ObjectReader in(j, name.empty() ? std::string_view(table.name) : name);
  for (const auto& f : table.fields) f.get(f, in, rec);
  if (!in.ok()) return in.error();
  return rec;
}

}  // namespace drovel::common
