// The streaming decoder of message lines.
//
// It follows the JSON reading rules that DecodeMessage and the record
// decoders apply to a tree, member by member as the parser reports them:
// of an object's members, a field reads the last value of its exact key,
// else the last value of the first key that equals it ignoring ASCII case;
// a null or a missing member leaves the field empty; a value of the wrong
// type fails the record, and of several failures the first field in the
// record's order names the error. Each field keeps only the value that
// would win so far (an exact key supersedes everything before it, a later
// value of the chosen key supersedes its earlier one), so at most one
// candidate of each field is ever built.
#include "protocol/manifest.h"

#include "common/env.h"

#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace drovel::protocol {

using common::ErrorKind;

GroupBudget& ManifestBudget() {
  static GroupBudget budget(kManifestBudgetBytes, kManifestBudgetPerGroup);
  return budget;
}

namespace {

using Json = common::Json;

// Leases grow in steps: lists by large ones, the texts of one entry or of
// a request's own fields by small ones.
constexpr size_t kChargeStep = 256 * 1024;
constexpr size_t kTextStep = 4 * 1024;
// What a held text or list element is charged beyond its bytes.
constexpr size_t kSlack = 48;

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

Error Unmarshal(std::string_view what, std::string_view record, std::string_view key, std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(what) + " into field " + std::string(record) + "." +
                   std::string(key) + " of type " + std::string(want),
               ErrorKind::kPermanent);
}
Error UnmarshalValue(std::string_view type_name, std::string_view record) {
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

// Charges for what the decoder holds: the budget and the group it charges.
struct Charging {
  GroupBudget* budget = nullptr;
  std::string group;
  BudgetLease Lease() const { return BudgetLease(budget, group); }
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

// A list of texts (an access list).
class StrListNode : public FlatNode {
 public:
  explicit StrListNode(BudgetLease* charge) : charge_(charge) {}
  void Scalar(Seen v) override {
    if (!err.empty() || refused) return;
    if (v.kind == Seen::kNull) {
      v.kind = Seen::kString;
    } else if (v.kind != Seen::kString) {
      err = v.What();
      list.clear();
      return;
    }
    if (!charge_->Reserve(charge_->bytes() + v.s.size() + kSlack, kTextStep)) {
      refused = true;
      return;
    }
    list.push_back(std::move(v.s));
  }

  std::vector<std::string> list;
  std::string err;  // the first element of the wrong type, as errors name it
  bool refused = false;

 private:
  BudgetLease* charge_;
};

// A map of texts (extended attributes), in the order of first appearance.
class StrMapNode : public FlatNode {
 public:
  explicit StrMapNode(BudgetLease* charge) : charge_(charge) {}
  void Key(std::string& key) override {
    auto it = where_.find(key);
    if (it != where_.end()) {
      slot_ = it->second;
      return;
    }
    if (!charge_->Reserve(charge_->bytes() + 2 * key.size() + 3 * kSlack, kTextStep)) {
      refused = true;
      slot_ = -1;
      return;
    }
    slot_ = static_cast<int>(members.size());
    where_.emplace(key, slot_);
    members.emplace_back(std::move(key), Seen());
  }
  void Scalar(Seen v) override {
    if (slot_ < 0) return;
    Seen& dst = members[static_cast<size_t>(slot_)].second;
    if (v.kind == Seen::kString && !charge_->Reserve(charge_->bytes() + v.s.size(), kTextStep)) {
      refused = true;
      return;
    }
    dst = std::move(v);
  }

  std::vector<std::pair<std::string, Seen>> members;
  bool refused = false;

 private:
  BudgetLease* charge_;
  std::unordered_map<std::string, int> where_;
  int slot_ = -1;
};

// A container field: the kind it arrived as, and the node that read it when
// it was of the expected kind.
template <class N>
struct Nested {
  Seen seen;
  std::unique_ptr<N> node;
};

// One manifest entry.
class EntryNode : public ObjectNode {
 public:
  enum F {
    kFileId, kName, kSize, kMime, kRel, kModified, kCreated, kLat, kLon, kSource, kIntent, kAsset,
    kOriginal, kSubtype, kSha, kOffset, kKind, kMode, kLink, kXattrs, kAcl, kCount
  };
  explicit EntryNode(BudgetLease* charge)
      : ObjectNode({"fileId", "name", "size", "mimeType", "relativePath", "modifiedAt", "createdAt", "latitude",
                    "longitude", "source", "intent", "assetId", "isOriginal", "isSubtype", "sha256", "offset", "kind",
                    "mode", "linkTarget", "xattrs", "acl"}),
        charge_(charge) {}

  void Scalar(Seen v) override {
    if (field_ < 0) return;
    if (v.kind == Seen::kString && !charge_->Reserve(charge_->bytes() + v.s.size() + kSlack, kTextStep)) {
      refused = true;
      return;
    }
    if (field_ == kXattrs) xattrs_.seen = std::move(v);
    else if (field_ == kAcl) acl_.seen = std::move(v);
    else values_[static_cast<size_t>(field_)] = std::move(v);
  }
  std::unique_ptr<Node> Open(bool object) override {
    if (field_ < 0) return nullptr;
    const Seen v(object ? Seen::kObject : Seen::kArray);
    if (field_ == kXattrs) {
      xattrs_.seen = v;
      if (object) return std::make_unique<StrMapNode>(charge_);
    } else if (field_ == kAcl) {
      acl_.seen = v;
      if (!object) return std::make_unique<StrListNode>(charge_);
    } else {
      values_[static_cast<size_t>(field_)] = v;
    }
    return nullptr;
  }
  void Closed(std::unique_ptr<Node> child) override {
    if (field_ == kXattrs) xattrs_.node.reset(static_cast<StrMapNode*>(child.release()));
    else if (field_ == kAcl) acl_.node.reset(static_cast<StrListNode*>(child.release()));
  }

  // The entry, or the first error in the record's field order.
  Error Resolve(FileMetadata& f) {
    Fields r{"FileMetadata", Error()};
    auto& v = values_;
    r.Int("fileId", v[kFileId], f.fileId);
    r.Str("name", v[kName], f.name);
    r.Int("size", v[kSize], f.size);
    r.Str("mimeType", v[kMime], f.mimeType);
    r.Str("relativePath", v[kRel], f.relativePath);
    r.Int("modifiedAt", v[kModified], f.modifiedAt);
    r.Int("createdAt", v[kCreated], f.media.createdAt);
    r.Num("latitude", v[kLat], f.media.latitude);
    r.Num("longitude", v[kLon], f.media.longitude);
    r.Str("source", v[kSource], f.media.source);
    r.Str("intent", v[kIntent], f.media.intent);
    r.Str("assetId", v[kAsset], f.media.assetId);
    r.Bool("isOriginal", v[kOriginal], f.media.isOriginal);
    r.Bool("isSubtype", v[kSubtype], f.media.isSubtype);
    r.Str("sha256", v[kSha], f.sha256);
    r.Int("offset", v[kOffset], f.offset);
    r.Str("kind", v[kKind], f.kind);
    r.Uint32("mode", v[kMode], f.mode);
    r.Str("linkTarget", v[kLink], f.linkTarget);
    if (xattrs_.seen.Present()) {
      if (xattrs_.seen.kind != Seen::kObject) {
        r.Keep(Unmarshal(xattrs_.seen.What(), "FileMetadata", "xattrs", "map[string]string"));
      } else if (xattrs_.node) {
        std::map<std::string, std::string> map;
        for (auto& [k, val] : xattrs_.node->members) {
          if (val.kind == Seen::kString) {
            map[k] = std::move(val.s);
          } else if (!val.Present()) {
            map[k] = "";
          } else {
            r.Keep(Unmarshal(val.What(), "FileMetadata", "xattrs", "string"));
            map.clear();
            break;
          }
        }
        if (r.err.ok()) f.xattrs = std::move(map);
      }
    }
    // A null access list reads as an empty one, like a missing one.
    if (acl_.seen.Present()) {
      if (acl_.seen.kind != Seen::kArray) {
        r.Keep(Unmarshal(acl_.seen.What(), "FileMetadata", "acl", "[]string"));
      } else if (acl_.node) {
        if (!acl_.node->err.empty()) r.Keep(Unmarshal(acl_.node->err, "FileMetadata", "acl", "string"));
        else f.acl = std::move(acl_.node->list);
      }
    }
    return r.err;
  }
  bool Refused() const {
    return refused || (xattrs_.node && xattrs_.node->refused) || (acl_.node && acl_.node->refused);
  }

  bool refused = false;

 protected:
  void Forget(int f) override {
    if (f == kXattrs) xattrs_ = Nested<StrMapNode>();
    else if (f == kAcl) acl_ = Nested<StrListNode>();
    else values_[static_cast<size_t>(f)] = Seen();
  }

 private:
  BudgetLease* charge_;
  Seen values_[kCount];
  Nested<StrMapNode> xattrs_;
  Nested<StrListNode> acl_;
};

// The "files" array: its entries, packed and charged as they end.
class FilesNode : public Node {
 public:
  explicit FilesNode(const Charging& charging) : charging_(charging), scratch_(charging.Lease()) {
    if (charging.budget != nullptr) list.ChargeTo(charging.Lease(), kManifestEntryCharge);
  }
  void Scalar(Seen v) override {
    if (v.kind == Seen::kNull) {
      Append(FileMetadata());
    } else {
      Fail(UnmarshalValue(v.TypeName(), "FileMetadata"));
    }
  }
  std::unique_ptr<Node> Open(bool object) override {
    if (!err.ok() || refused) return nullptr;
    if (!object) {
      Fail(UnmarshalValue("array", "FileMetadata"));
      return nullptr;
    }
    return std::make_unique<EntryNode>(&scratch_);
  }
  void Closed(std::unique_ptr<Node> child) override {
    auto& entry = static_cast<EntryNode&>(*child);
    if (entry.Refused()) {
      Refuse();
    } else {
      FileMetadata f;
      Error e = entry.Resolve(f);
      if (!e.ok()) Fail(std::move(e));
      else Append(f);
    }
    child.reset();
    scratch_.Release();
  }

  FileList list;
  Error err;
  bool refused = false;
  // Whether the refusal means this list alone outgrew a group's share.
  bool tooLarge = false;

 private:
  void Append(const FileMetadata& f) {
    if (!err.ok() || refused) return;
    if (!list.TryAppend(f)) Refuse();
  }
  void Fail(Error e) {
    if (!err.ok() || refused) return;
    err = std::move(e);
    list.clear();
  }
  void Refuse() {
    if (refused) return;
    refused = true;
    tooLarge = charging_.budget != nullptr &&
               list.ChargedBytes() + scratch_.bytes() + 2 * kChargeStep >= charging_.budget->PerGroup();
    list.clear();
  }

  Charging charging_;
  BudgetLease scratch_;  // what the entry being read holds
};

// An object of scalar fields but one, `nested`, which a child node reads
// when it is a container of the expected kind (any other value is kept as
// seen, for its error).
template <class Child>
class RecordNode : public ObjectNode {
 public:
  RecordNode(std::vector<std::string_view> names, int nested, bool nested_object, const Charging& charging)
      : ObjectNode(names), charging_(charging), nested_(nested), nestedObject_(nested_object), values_(names.size()) {}

  void Scalar(Seen v) override {
    if (field_ < 0) return;
    if (v.kind == Seen::kString && !ChargeText(v.s.size())) {
      refused = true;
      return;
    }
    (field_ == nested_ ? child_.seen : values_[static_cast<size_t>(field_)]) = std::move(v);
  }
  std::unique_ptr<Node> Open(bool object) override {
    if (field_ < 0) return nullptr;
    Seen v(object ? Seen::kObject : Seen::kArray);
    if (field_ != nested_) {
      values_[static_cast<size_t>(field_)] = v;
      return nullptr;
    }
    child_.seen = v;
    if (object != nestedObject_) return nullptr;
    return std::make_unique<Child>(charging_);
  }
  void Closed(std::unique_ptr<Node> child) override { child_.node.reset(static_cast<Child*>(child.release())); }

  bool refused = false;

 protected:
  // Charges a text that a field keeps; false refuses the record.
  virtual bool ChargeText(size_t /*bytes*/) { return true; }
  void Forget(int f) override {
    if (f == nested_) child_ = Nested<Child>();
    else values_[static_cast<size_t>(f)] = Seen();
  }

  Charging charging_;
  const int nested_;
  const bool nestedObject_;
  std::vector<Seen> values_;
  Nested<Child> child_;
};

// The payload of a "send_request".
class RequestNode : public RecordNode<FilesNode> {
 public:
  enum F { kSessionId, kTaskId, kFiles, kRemoteId, kRemoteName, kRemotePlatform };
  explicit RequestNode(const Charging& charging)
      : RecordNode({"sessionId", "taskId", "files", "remoteDeviceId", "remoteDeviceName", "remotePlatform"}, kFiles,
                   false, charging),
        texts_(charging.Lease()) {}

  // The request, or the first error in its field order; `refused` tells
  // that the budget could not hold it (`too_large` why).
  Error Resolve(SendRequest& req, bool& refused_out, bool& too_large) {
    Fields r{"SendRequest", Error()};
    auto& v = values_;
    r.Str("sessionId", v[kSessionId], req.sessionId);
    r.Str("taskId", v[kTaskId], req.taskId);
    if (child_.seen.Present()) {
      if (child_.seen.kind != Seen::kArray) {
        r.Keep(Unmarshal(child_.seen.TypeName(), "SendRequest", "files", "[]FileMetadata"));
      } else if (child_.node) {
        if (child_.node->refused) {
          refused_out = true;
          too_large = child_.node->tooLarge;
        } else if (!child_.node->err.ok()) {
          r.Keep(child_.node->err);
        } else {
          req.files = std::move(child_.node->list);
        }
      }
    }
    r.Str("remoteDeviceId", v[kRemoteId], req.remoteDeviceId);
    r.Str("remoteDeviceName", v[kRemoteName], req.remoteDeviceName);
    r.Str("remotePlatform", v[kRemotePlatform], req.remotePlatform);
    if (refused) refused_out = true;
    if (r.err.ok() && !refused_out && texts_.bytes() > 0) {
      // The request's own texts are charged with its entries.
      req.files.HoldAlso(std::move(texts_));
    }
    return r.err;
  }

 protected:
  bool ChargeText(size_t bytes) override { return texts_.Reserve(texts_.bytes() + bytes + kSlack, kTextStep); }

 private:
  BudgetLease texts_;
};

// The envelope.
class EnvelopeNode : public RecordNode<RequestNode> {
 public:
  enum F { kType, kRequestId, kVersion, kTimestamp, kPayload };
  explicit EnvelopeNode(const Charging& charging)
      : RecordNode({"type", "requestId", "protocolVersion", "timestamp", "payload"}, kPayload, true, charging) {}

  // The envelope's own fields (Message, payload left empty), or the first
  // error in its field order.
  Error ResolveEnvelope(Message& m) {
    Fields r{"Message", Error()};
    r.Str("type", values_[kType], m.type);
    r.Str("requestId", values_[kRequestId], m.requestId);
    r.Str("protocolVersion", values_[kVersion], m.protocolVersion);
    r.Int("timestamp", values_[kTimestamp], m.timestamp);
    m.payload = Json::object();
    return r.err;
  }
  // The payload as a request (call once, after ResolveEnvelope).
  void ResolveRequest(Message& m) {
    SendRequest req;
    bool refused = false, too_large = false;
    Error err;
    if (child_.seen.Present() && child_.seen.kind != Seen::kObject) {
      err = UnmarshalValue(child_.seen.TypeName(), "SendRequest");
    } else if (child_.node) {
      err = child_.node->Resolve(req, refused, too_large);
    }
    if (!err.ok()) {
      m.requestError = std::move(err);
    } else if (refused) {
      m.requestRefused = true;
      m.requestError = too_large ? Error(std::string(kRefusalTooLarge), ErrorKind::kPermanent)
                                 : Error(std::string(kRefusalBusy), ErrorKind::kTemporary);
    } else {
      m.request = std::make_shared<const SendRequest>(std::move(req));
    }
  }
};

// The document: one top-level value.
class TopNode : public Node {
 public:
  explicit TopNode(const Charging& charging) : charging_(charging) {}
  void Scalar(Seen v) override { top = v.kind; }
  std::unique_ptr<Node> Open(bool object) override {
    top = object ? Seen::kObject : Seen::kArray;
    if (!object) return nullptr;
    return std::make_unique<EnvelopeNode>(charging_);
  }
  void Closed(std::unique_ptr<Node> child) override { envelope.reset(static_cast<EnvelopeNode*>(child.release())); }

  Seen::Kind top = Seen::kAbsent;
  std::unique_ptr<EnvelopeNode> envelope;

 private:
  Charging charging_;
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

}  // namespace

Result<Message> DecodeLineMessage(std::string_view line, GroupBudget* budget, const std::string& group) {
  if (!JsonNestingWithin(line, kMaxJsonDepth)) return DecodeMessage(line);
  std::string owned;
  if (!common::IsValidUtf8(line)) {
    owned = common::ValidUtf8(line);
    line = owned;
  }
  Charging charging{budget, group};
  TopNode top(charging);
  Driver driver(&top);
  if (!Json::sax_parse(line.begin(), line.end(), &driver)) {
    return Error("decode message: invalid json", ErrorKind::kPermanent);
  }
  Message m;
  if (top.top == Seen::kObject && top.envelope) {
    Error e = top.envelope->ResolveEnvelope(m);
    if (!e.ok()) return e.Wrap("decode message");
    if (m.type == kTypeSendRequest) {
      top.envelope->ResolveRequest(m);
      return m;
    }
  }
  if (driver.values > kMaxPlainLineValues) return Error("decode message: too many values", ErrorKind::kPermanent);
  return DecodeMessage(line);
}

Result<SendRequest> decodeSendRequest(const Message& msg) {
  if (msg.type != kTypeSendRequest) return Error("unexpected message: " + msg.type, ErrorKind::kPermanent);
  if (msg.request) return *msg.request;
  if (!msg.requestError.ok()) return msg.requestError;
  return SendRequest::Decode(msg.payload);
}

}  // namespace drovel::protocol
