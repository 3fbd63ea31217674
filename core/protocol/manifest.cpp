// The streaming decoder of message lines: the nodes that read a
// "send_request" (its envelope, its payload and each manifest entry),
// charging what they hold to the manifest budget as they go, on the
// member-by-member reading of streamjson.h.
#include "protocol/manifest.h"

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/streamjson.h"

namespace drovel::protocol {

using common::ErrorKind;

// Turns one JSON line into a Message in a single streaming pass, without first building a tree of
// a large manifest. DecodeLineMessage feeds the parser's events to a chain of nodes, document,
// envelope, request, file list and entry, where Open hands a container to a child node and Closed
// takes the finished child back. Nodes keep what they saw and charge for it; the Resolve functions
// run on finished records and report errors in field order, not in the order of the text. Each
// entry is resolved and packed as it closes, while lines of other types are decoded again by
// DecodeMessage.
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

using streamjson::Driver;
using streamjson::Fields;
using streamjson::FlatNode;
using streamjson::Nested;
using streamjson::Node;
using streamjson::ObjectNode;
using streamjson::Seen;
using streamjson::Unmarshal;
using streamjson::UnmarshalValue;

// Charges for what the decoder holds: the budget and the group it charges.
struct Charging {
  // With no budget, FilesNode leaves its list uncharged.
  GroupBudget* budget = nullptr;
  std::string group;
  // Each call makes a separate lease on the same budget and group, so the list, the current entry
  // and the request's texts can be given back independently.
  BudgetLease Lease() const { return BudgetLease(budget, group); }
};

// A list of texts (an access list).
class StrListNode : public FlatNode {
 public:
  // The lease is borrowed: for an access list it is the scratch lease of FilesNode, which outlives
  // the entry and its children.
  explicit StrListNode(BudgetLease* charge) : charge_(charge) {}
  void Scalar(Seen v) override {
    // After the first error or refusal the other elements are dropped uncharged, since the list
    // will not be used.
    if (!err.empty() || refused) return;
    if (v.kind == Seen::kNull) {
      // A null element is treated as a text, so it keeps its place in the list instead of failing
      // it.
      v.kind = Seen::kString;
    } else if (v.kind != Seen::kString) {
      err = v.What();
      list.clear();
      return;
    }
    // Reserve is given the lease's new total, so each charge adds to what bytes() already reports.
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
  // Picks the slot that the next Scalar fills. A repeated key gets its old slot back, so the later
  // value replaces the earlier one and the order stays that of first appearance.
  void Key(std::string& key) override {
    auto it = where_.find(key);
    if (it != where_.end()) {
      slot_ = it->second;
      return;
    }
    // The key is held twice, in `members` and in `where_`, hence the doubled size. A 20-byte key
    // is charged 40 + 144 = 184 bytes.
    if (!charge_->Reserve(charge_->bytes() + 2 * key.size() + 3 * kSlack, kTextStep)) {
      refused = true;
      // Makes Scalar skip the value that belongs to the refused key.
      slot_ = -1;
      return;
    }
    slot_ = static_cast<int>(members.size());
    // Has to copy the key before the next line moves it away.
    where_.emplace(key, slot_);
    members.emplace_back(std::move(key), Seen());
  }
  void Scalar(Seen v) override {
    if (slot_ < 0) return;
    Seen& dst = members[static_cast<size_t>(slot_)].second;
    // A replaced value stays charged until the whole entry is released. Values of other types are
    // stored as seen, and EntryNode::Resolve judges just the last one for each key.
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

// One manifest entry.
class EntryNode : public ObjectNode {
 public:
  // These are positions in the constructor's list of names and in values_, so both orders must
  // change together. kCount must stay last, as it sizes values_.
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
    // A negative field_ means the member is not one of the names above; its value is neither kept
    // nor charged.
    if (field_ < 0) return;
    if (v.kind == Seen::kString && !charge_->Reserve(charge_->bytes() + v.s.size() + kSlack, kTextStep)) {
      refused = true;
      return;
    }
    if (field_ == kXattrs) xattrs_.seen = std::move(v);
    else if (field_ == kAcl) acl_.seen = std::move(v);
    else values_[static_cast<size_t>(field_)] = std::move(v);
  }
  // Records the kind even when no child is opened, so that Resolve can name the wrong type. An
  // array under "xattrs", for example, leaves a seen kind but no node.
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
    // The casts hold because Open creates a StrMapNode under kXattrs alone and a StrListNode under
    // kAcl alone.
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
            // A null attribute value reads as an empty text.
            map[k] = "";
          } else {
            r.Keep(Unmarshal(val.What(), "FileMetadata", "xattrs", "string"));
            map.clear();
            break;
          }
        }
        // r.err also holds errors of earlier fields, so the map is stored only in an entry that
        // has been good so far.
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
  // Gathers the refusals of the entry and its two children. Resolve does not look at them, so
  // FilesNode has to ask here first; a refused entry may lack values.
  bool Refused() const {
    return refused || (xattrs_.node && xattrs_.node->refused) || (acl_.node && acl_.node->refused);
  }

  bool refused = false;

 protected:
  // Returns one field to the unseen state, together with any child that read it. Its charge stays
  // on the lease until the entry ends.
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
  // The list charges a lease of its own for what it keeps, while scratch_ is reused for the texts
  // of one entry after another.
  explicit FilesNode(const Charging& charging) : charging_(charging), scratch_(charging.Lease()) {
    if (charging.budget != nullptr) list.ChargeTo(charging.Lease(), kManifestEntryCharge);
  }
  void Scalar(Seen v) override {
    if (v.kind == Seen::kNull) {
      // A null element counts as an entry with all fields empty.
      Append(FileMetadata());
    } else {
      Fail(UnmarshalValue(v.TypeName(), "FileMetadata"));
    }
  }
  std::unique_ptr<Node> Open(bool object) override {
    // Once the list has failed or been refused, later entries get no node, so nothing of them is
    // held or charged.
    if (!err.ok() || refused) return nullptr;
    if (!object) {
      Fail(UnmarshalValue("array", "FileMetadata"));
      return nullptr;
    }
    return std::make_unique<EntryNode>(&scratch_);
  }
  // Appending happens while the entry's own charge is still held, so for a moment both the raw
  // texts and the packed form are counted.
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
    // The node goes before its charge is released, so the budget is not given back while the texts
    // are still in memory.
    child.reset();
    scratch_.Release();
  }

  FileList list;
  Error err;
  bool refused = false;
  // Whether the refusal means this list alone outgrew a group's share.
  bool tooLarge = false;

 private:
  // The first failure or refusal stands, and later entries do not change it.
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
    // Worked out before clear(), while the list's charge can still be read. Leases grow in steps,
    // so a list can be stopped a little short of the share; two steps are allowed for that. With a
    // share of 8 MiB, a refusal at 7.5 MiB or more counts as too large, and one below that means
    // the budget was busy.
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
  // `nested` is the position in `names` of the member that Child reads, and `nested_object` says
  // whether it must be an object or an array. Its slot in values_ stays unused, as child_ holds
  // what was seen.
  RecordNode(std::vector<std::string_view> names, int nested, bool nested_object, const Charging& charging)
      : ObjectNode(names), charging_(charging), nested_(nested), nestedObject_(nested_object), values_(names.size()) {}

  void Scalar(Seen v) override {
    if (field_ < 0) return;
    // Only texts are charged, through a hook that accepts everything unless a derived record
    // overrides it.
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
    // A container of the wrong kind is remembered by its kind alone and its contents are not
    // collected.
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
  // Must follow the order of the names given to RecordNode below.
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
        // A refusal is looked at before an error and is passed on apart from it, since it speaks
        // of the budget and not of the request's form.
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
    // When the request's own texts were refused, too_large keeps its value, so that alone reads as
    // a busy budget.
    if (refused) refused_out = true;
    // Handing the lease to the list keeps the texts charged for as long as the list's storage
    // lives. The test for bytes avoids making storage for a request with nothing to charge; on an
    // error the lease stays with this node and ends with it.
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
  // ChargeText is not overridden here, so the envelope's own texts are kept without a charge.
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
    // The payload stays empty here because a request is delivered in m.request, not as JSON.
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
    // An error in the request wins over a refusal, so requestRefused is set only when nothing else
    // was found wrong.
    if (!err.ok()) {
      m.requestError = std::move(err);
    } else if (refused) {
      m.requestRefused = true;
      // A list too large for the group's share is a permanent error, while a budget that others
      // have filled is a temporary one.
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
    // A top-level array is noted but not read; DecodeLineMessage leaves it to DecodeMessage.
    if (!object) return nullptr;
    return std::make_unique<EnvelopeNode>(charging_);
  }
  void Closed(std::unique_ptr<Node> child) override { envelope.reset(static_cast<EnvelopeNode*>(child.release())); }

  Seen::Kind top = Seen::kAbsent;
  std::unique_ptr<EnvelopeNode> envelope;

 private:
  Charging charging_;
};

}  // namespace

Result<Message> DecodeLineMessage(std::string_view line, GroupBudget* budget, const std::string& group) {
  // Lines nested too deeply skip the streaming nodes altogether and get their answer from
  // DecodeMessage.
  if (!JsonNestingWithin(line, kMaxJsonDepth)) return DecodeMessage(line);
  // Declared outside the block because `line` may become a view into it and is used until the end
  // of the function.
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
    // The envelope is checked for every type of message. "type" may come after "payload" in the
    // text, so the payload has been read as a request before the type is known, and only here is
    // it decided whether to use it.
    Error e = top.envelope->ResolveEnvelope(m);
    if (!e.ok()) return e.Wrap("decode message");
    if (m.type == kTypeSendRequest) {
      top.envelope->ResolveRequest(m);
      return m;
    }
  }
  // The limit spares send_request lines, which returned above, and is tested before DecodeMessage
  // decodes the line in full.
  if (driver.values > kMaxPlainLineValues) return Error("decode message: too many values", ErrorKind::kPermanent);
  return DecodeMessage(line);
}

Result<SendRequest> decodeSendRequest(const Message& msg) {
  if (msg.type != kTypeSendRequest) return Error("unexpected message: " + msg.type, ErrorKind::kPermanent);
  // A message from the streaming decoder carries either a request or its error, and its payload is
  // empty, so both must be tried before the payload. Other messages are decoded from their
  // payload. The caller gets its own copy of the shared request.
  if (msg.request) return *msg.request;
  if (!msg.requestError.ok()) return msg.requestError;
  return SendRequest::Decode(msg.payload);
}

}  // namespace drovel::protocol
