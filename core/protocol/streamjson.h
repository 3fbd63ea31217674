// Internal to package protocol: reading one JSON document member by member,
// as the parser reports them, by the rules that DecodeMessage and the
// record decoders apply to a tree. The nodes that know a message's records
// are manifest.cpp's.
//
// Of an object's members, a field reads the last value of its exact key,
// else the last value of the first key that equals it ignoring ASCII case;
// a null or a missing member leaves the field empty; a value of the wrong
// type fails the record, and of several failures the first field in the
// record's order names the error. Each field keeps only the value that
// would win so far (an exact key supersedes everything before it, a later
// value of the chosen key supersedes its earlier one), so at most one
// candidate of each field is ever built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/env.h"
#include "common/error.h"
#include "common/json.h"

namespace drovel::protocol::streamjson {

using common::Error;
using common::ErrorKind;
using Json = common::Json;


// A value as a field sees it: scalars whole, containers by their kind.
struct Seen {
  enum Kind { kAbsent, kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject } kind = kAbsent;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;

  Seen() = default;
  explicit Seen(Kind k) : kind(k) {}
  bool Present() const { return kind != kAbsent && kind != kNull; }
  bool Number() const { return kind == kInt || kind == kUint || kind == kFloat; }
  Json NumberJson() const {
    if (kind == kInt) return Json(i);
    if (kind == kUint) return Json(u);
    return Json(d);
  }
  std::string_view TypeName() const {
    switch (kind) {
      case kNull:
      case kAbsent: return "null";
      case kBool: return "bool";
      case kInt:
      case kUint:
      case kFloat: return "number";
      case kString: return "string";
      case kArray: return "array";
      case kObject: return "object";
    }
    return "value";
  }
  // How an error names the value: its type, and a number's text.
  std::string What() const {
    std::string w(TypeName());
    if (Number()) w += " " + common::EncodeJson(NumberJson());
    return w;
  }
};

inline Error Unmarshal(std::string_view what, std::string_view record, std::string_view key, std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(what) + " into field " + std::string(record) + "." +
                   std::string(key) + " of type " + std::string(want),
               ErrorKind::kPermanent);
}
inline Error UnmarshalValue(std::string_view type_name, std::string_view record) {
  return Error("json: cannot unmarshal " + std::string(type_name) + " into value of type " + std::string(record),
               ErrorKind::kPermanent);
}

// The readers of single fields, as ObjectReader has them. Each records the
// first error only.
struct Fields {
  std::string_view record;
  Error err;

  void Keep(Error e) {
    if (err.ok() && !e.ok()) err = std::move(e);
  }
  void Str(std::string_view key, Seen& v, std::string& out) {
    if (!v.Present()) return;
    if (v.kind == Seen::kString) out = std::move(v.s);
    else Keep(Unmarshal(v.What(), record, key, "string"));
  }
  static bool AsInt(const Seen& v, int64_t& out) {
    if (v.kind == Seen::kInt) {
      out = v.i;
      return true;
    }
    if (v.kind == Seen::kUint && v.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v.u);
      return true;
    }
    return false;
  }
  void Int(std::string_view key, const Seen& v, int64_t& out) {
    if (!v.Present()) return;
    if (!AsInt(v, out)) Keep(Unmarshal(v.What(), record, key, "int64"));
  }
  void Num(std::string_view key, const Seen& v, double& out) {
    if (!v.Present()) return;
    if (v.kind == Seen::kInt) out = static_cast<double>(v.i);
    else if (v.kind == Seen::kUint) out = static_cast<double>(v.u);
    else if (v.kind == Seen::kFloat) out = v.d;
    else Keep(Unmarshal(v.What(), record, key, "float64"));
  }
  void Bool(std::string_view key, const Seen& v, bool& out) {
    if (!v.Present()) return;
    if (v.kind == Seen::kBool) out = v.b;
    else Keep(Unmarshal(v.What(), record, key, "bool"));
  }
  void Uint32(std::string_view key, const Seen& v, uint32_t& out) {
    if (!v.Present()) return;
    int64_t wide = 0;
    if (!AsInt(v, wide)) {
      Keep(Error("json: cannot unmarshal " + v.What() + " into value of type int64", ErrorKind::kPermanent));
    } else if (wide < 0 || wide > std::numeric_limits<uint32_t>::max()) {
      Keep(Error("json: cannot unmarshal number " + common::EncodeJson(v.NumberJson()) + " into field " +
                     std::string(record) + "." + std::string(key) + " of type uint32",
                 ErrorKind::kPermanent));
    } else {
      out = static_cast<uint32_t>(wide);
    }
  }
};

// Which member of an object a field reads (see the file comment).
struct Pick {
  bool exact = false;
  std::string foldKey;
  // Whether the member `key` (equal to `field` ignoring case) is now the
  // field's value, superseding whatever the field kept before.
  bool Take(const std::string& key, std::string_view field) {
    if (key == field) {
      exact = true;
      return true;
    }
    if (exact) return false;
    if (foldKey.empty()) {
      foldKey = key;
      return true;
    }
    return key == foldKey;
  }
};

// ---------------------------------------------------------------------------
// The open containers. A node takes scalars, keys and child containers; a
// container that no field reads is skipped by the driver.

class Node {
 public:
  virtual ~Node() = default;
  virtual void Key(std::string& /*key*/) {}
  virtual void Scalar(Seen v) = 0;
  // A container starts where this node expects a value; returns the node
  // that reads it, or nullptr to skip it.
  virtual std::unique_ptr<Node> Open(bool object) = 0;
  // The node that Open returned has ended.
  virtual void Closed(std::unique_ptr<Node> child) = 0;
};

// An object of named fields: finds the field that the next value goes to.
class ObjectNode : public Node {
 public:
  explicit ObjectNode(std::vector<std::string_view> names) : names_(std::move(names)), picks_(names_.size()) {}
  void Key(std::string& key) override {
    field_ = -1;
    for (size_t f = 0; f < names_.size(); ++f) {
      if (common::EqualFoldAscii(key, names_[f])) {
        if (picks_[f].Take(key, names_[f])) {
          field_ = static_cast<int>(f);
          Forget(field_);
        }
        return;
      }
    }
  }

 protected:
  // Drops the value kept for field f (a new one supersedes it).
  virtual void Forget(int f) = 0;
  int field_ = -1;

 private:
  std::vector<std::string_view> names_;
  std::vector<Pick> picks_;
};

// A container whose values are all scalars: a nested container is seen as
// a value of its kind (for its error) and skipped.
class FlatNode : public Node {
 public:
  std::unique_ptr<Node> Open(bool object) override {
    Scalar(Seen(object ? Seen::kObject : Seen::kArray));
    return nullptr;
  }
  void Closed(std::unique_ptr<Node>) override {}
};

// A container field: the kind it arrived as, and the node that read it when
// it was of the expected kind.
template <class N>
struct Nested {
  Seen seen;
  std::unique_ptr<N> node;
};

// The parser's events, handed to the open nodes. A skipped container is a
// null entry on the stack.
class Driver {
 public:
  explicit Driver(Node* top) { stack_.push_back(top); }

  bool null() { return Value(Seen(Seen::kNull)); }
  bool boolean(bool b) {
    Seen v(Seen::kBool);
    v.b = b;
    return Value(std::move(v));
  }
  bool number_integer(Json::number_integer_t n) {
    Seen v(Seen::kInt);
    v.i = n;
    return Value(std::move(v));
  }
  bool number_unsigned(Json::number_unsigned_t n) {
    Seen v(Seen::kUint);
    v.u = n;
    return Value(std::move(v));
  }
  bool number_float(Json::number_float_t d, const Json::string_t&) {
    Seen v(Seen::kFloat);
    v.d = d;
    return Value(std::move(v));
  }
  bool string(Json::string_t& s) {
    Seen v(Seen::kString);
    if (Live()) v.s = std::move(s);
    return Value(std::move(v));
  }
  bool binary(Json::binary_t&) { return Value(Seen(Seen::kNull)); }
  bool key(Json::string_t& k) {
    if (Node* n = stack_.back()) n->Key(k);
    return true;
  }
  bool start_object(std::size_t) { return Start(true); }
  bool end_object() { return End(); }
  bool start_array(std::size_t) { return Start(false); }
  bool end_array() { return End(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  size_t values = 0;

 private:
  bool Live() const { return stack_.back() != nullptr; }
  bool Value(Seen v) {
    ++values;
    if (Node* n = stack_.back()) n->Scalar(std::move(v));
    return true;
  }
  bool Start(bool object) {
    ++values;
    std::unique_ptr<Node> child;
    if (Node* n = stack_.back()) child = n->Open(object);
    stack_.push_back(child.get());
    owned_.push_back(std::move(child));
    return true;
  }
  bool End() {
    std::unique_ptr<Node> child = std::move(owned_.back());
    owned_.pop_back();
    stack_.pop_back();
    if (child) stack_.back()->Closed(std::move(child));
    return true;
  }

  std::vector<Node*> stack_;
  std::vector<std::unique_ptr<Node>> owned_;
};

}  // namespace drovel::protocol::streamjson
