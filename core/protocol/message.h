// The transfer protocol's wire records: the envelope that every line
// carries, the payload record of each message type, the compatibility
// profiles and the error codes.
//
// Every record has ToJson (keys in their wire order, empty values left out
// where the protocol says so) and a Decode function that reads leniently as
// to keys (any letter case, unknown keys ignored, missing keys leave the
// field empty) and strictly as to types (a wrong JSON type fails the whole
// payload). All functions are pure and safe to call from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "protocol/budget.h"
#include "protocol/media.h"

namespace drovel::protocol {

using common::Error;
using common::Json;
using common::Result;

// Message types.
inline constexpr std::string_view kTypeHello = "hello";
inline constexpr std::string_view kTypeHelloAck = "hello_ack";
inline constexpr std::string_view kTypeVersionNegotiate = "version_negotiate";
inline constexpr std::string_view kTypeVersionAck = "version_ack";
inline constexpr std::string_view kTypeResumeQuery = "resume_query";
inline constexpr std::string_view kTypeResumeAck = "resume_ack";
inline constexpr std::string_view kTypeSendRequest = "send_request";
inline constexpr std::string_view kTypeSendRequestPending = "send_request_pending";
inline constexpr std::string_view kTypeSendResponse = "send_response";
inline constexpr std::string_view kTypeFileChunk = "file_chunk";
inline constexpr std::string_view kTypeTransferComplete = "transfer_complete";
inline constexpr std::string_view kTypeControlAck = "control_ack";
inline constexpr std::string_view kTypeTransferPause = "transfer_pause";
inline constexpr std::string_view kTypeTransferResume = "transfer_resume";
inline constexpr std::string_view kTypeTransferCancel = "transfer_cancel";
inline constexpr std::string_view kTypeTextMessage = "text_message";
inline constexpr std::string_view kTypeCleanupRequest = "cleanup_request";
inline constexpr std::string_view kTypeError = "error";

// Error codes and the fixed refusal reason of version negotiation.
inline constexpr std::string_view kCodeBadRequest = "BAD_REQUEST";
inline constexpr std::string_view kCodeInternal = "INTERNAL";
inline constexpr std::string_view kReasonUnsupportedVersion = "UNSUPPORTED_VERSION";

// The protocol version stamped on every line written.
inline constexpr std::string_view kProtocolVersion = "1.0";

struct SendRequest;

// The envelope of one line. `payload` is kept as parsed JSON and decoded
// into the record of `type` by the reader that expects it.
struct Message {
  std::string type;
  std::string requestId;
  std::string protocolVersion;
  int64_t timestamp = 0;
  Json payload = Json::object();
  // Not on the wire. A "send_request" read by a LineSessionTransport is
  // decoded straight from its line into its request, without a JSON tree
  // (`payload` then stays empty): `request` holds it, or `requestError`
  // tells why its payload did not decode; `requestRefused` is set when the
  // receiver could not hold its entries (the error is then the refusal to
  // send back). decodeSendRequest reads all three.
  std::shared_ptr<const SendRequest> request;
  Error requestError;
  bool requestRefused = false;

  Json ToJson() const;
};

// Builds an envelope: "protocolVersion" "1.0", "timestamp" now in Unix
// milliseconds, `payload` the record's JSON.
Message NewMessage(std::string_view type, std::string_view request_id, Json payload);

// Decodes one line (line feed included or not) as an envelope. The line must
// be exactly one JSON object; nesting deeper than kMaxJsonDepth is refused
// before parsing so a hostile line cannot exhaust the stack.
Result<Message> DecodeMessage(std::string_view line);
inline constexpr int kMaxJsonDepth = 128;
// Whether no array or object of `text` nests deeper than `limit` (strings
// skipped); DecodeMessage refuses a line that fails this.
bool JsonNestingWithin(std::string_view text, int limit);

// The compact JSON of `msg` followed by one line feed.
std::string EncodeMessageLine(const Message& msg);

struct HelloRequest {
  std::string deviceId, deviceName, platform;
  std::vector<std::string> features;
  std::vector<std::string> supportedVersions;  // omitted when empty
  Json ToJson() const;
  static Result<HelloRequest> Decode(const Json& j);
};

struct HelloAck {
  bool accepted = false;
  std::string reason, negotiatedVersion, deviceId, deviceName, platform;  // each omitted when empty
  Json ToJson() const;
  static Result<HelloAck> Decode(const Json& j);
};

struct VersionNegotiate {
  std::vector<std::string> supportedVersions;
  Json ToJson() const;
  static Result<VersionNegotiate> Decode(const Json& j);
};

struct VersionAck {
  bool compatible = false;
  std::string selected, reason;  // omitted when empty
  Json ToJson() const;
  static Result<VersionAck> Decode(const Json& j);
};

struct ResumeQuery {
  std::string name, relativePath;  // relativePath omitted when empty
  int64_t size = 0;
  std::string sha256;  // always written
  Json ToJson() const;
  static Result<ResumeQuery> Decode(const Json& j);
};

struct ResumeAck {
  bool accepted = false;
  int64_t offset = 0;  // always written
  std::string reason;
  Json ToJson() const;
  static Result<ResumeAck> Decode(const Json& j);
};

struct FileMetadata {
  int64_t fileId = 0;
  std::string name;
  int64_t size = 0;
  std::string mimeType, relativePath;
  int64_t modifiedAt = 0;
  MediaAttributes media;
  std::string sha256;
  int64_t offset = 0;
  std::string kind;
  uint32_t mode = 0;
  std::string linkTarget;
  std::map<std::string, std::string> xattrs;
  std::vector<std::string> acl;
  Json ToJson() const;
  static Result<FileMetadata> Decode(const Json& j);
};

// The entries of a manifest segment, packed: each entry is a small header
// naming its non-empty fields followed by their values, in blocks, so a
// list costs little more than its texts (a vector of FileMetadata costs
// several hundred bytes more per entry). Reading an entry unpacks a
// FileMetadata; iteration yields each entry in turn.
//
// Copies share the packed bytes. A list may be read by any number of tasks
// at once; changing a list whose bytes are shared copies them first, so a
// change is never seen through another copy.
class FileList {
 public:
  FileList() = default;
  FileList(std::initializer_list<FileMetadata> entries);
  // Implicit, so that a list of entries can stand wherever a FileList does.
  FileList(const std::vector<FileMetadata>& entries);  // NOLINT(google-explicit-constructor)

  size_t size() const;
  bool empty() const { return size() == 0; }
  void push_back(const FileMetadata& f);
  void clear() { s_.reset(); }
  // The i-th entry (i < size()).
  FileMetadata operator[](size_t i) const;
  std::vector<FileMetadata> ToVector() const;

  // Totals kept as entries are added: the sum of every entry's "size"
  // (saturating), and the entries whose "kind", in lower case, is
  // "directory".
  int64_t TotalBytes() const;
  size_t DirectoryCount() const;
  // The bytes this list's storage takes.
  size_t MemoryBytes() const;

  // From now on the list's storage is charged to `lease`: before it grows,
  // the lease grows to cover its bytes plus `per_entry` for every entry. The
  // lease lives as long as the storage (all copies that share it).
  void ChargeTo(BudgetLease lease, size_t per_entry);
  // push_back that adds nothing and returns false when the charge cannot
  // grow.
  bool TryAppend(const FileMetadata& f);
  // Keeps `lease` (a charge for what the list's owner holds beside it) as
  // long as the storage lives.
  void HoldAlso(BudgetLease lease);
  // The bytes charged so far (0 without a charge).
  size_t ChargedBytes() const;

  bool operator==(const FileList& o) const;

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = FileMetadata;
    using difference_type = std::ptrdiff_t;
    using pointer = const FileMetadata*;
    using reference = const FileMetadata&;
    const FileMetadata& operator*() const { return cur_; }
    const FileMetadata* operator->() const { return &cur_; }
    const_iterator& operator++();
    bool operator==(const const_iterator& o) const { return left_ == o.left_; }
    bool operator!=(const const_iterator& o) const { return left_ != o.left_; }

   private:
    friend class FileList;
    void load();
    std::shared_ptr<const void> keep_;  // the storage, alive while iterating
    const std::vector<std::string>* blocks_ = nullptr;
    size_t blockIndex_ = 0, pos_ = 0, left_ = 0;
    FileMetadata cur_;
  };
  const_iterator begin() const;
  const_iterator end() const { return const_iterator(); }
  // The iterator at the i-th entry (end() when i >= size()).
  const_iterator At(size_t i) const;

 private:
  struct Storage;
  Storage& mutableStorage();
  std::shared_ptr<Storage> s_;
};

struct SendRequest {
  std::string sessionId, taskId;
  FileList files;
  std::string remoteDeviceId, remoteDeviceName, remotePlatform;
  // Not on the wire: set by the receiving engine when the connection's TLS
  // client certificate proved remoteDeviceId (its common name is that id
  // and its fingerprint matched the pin stored for "device:<id>"). Only a
  // proven sender may be treated as a device the user trusted.
  bool remoteDeviceProven = false;
  // Not on the wire: the SHA-256 fingerprint of the connection's TLS client
  // certificate when its common name is remoteDeviceId but no pin proved it
  // ("" otherwise). It is only a candidate: it becomes the pin of
  // "device:<id>" when the user accepts this very request with trust.
  std::string remoteCertFingerprint = "";
  Json ToJson() const;
  static Result<SendRequest> Decode(const Json& j);
};

struct SendResponse {
  bool accepted = false;
  std::string reason;
  Json ToJson() const;
  static Result<SendResponse> Decode(const Json& j);
};

struct FileChunk {
  int64_t fileId = 0, offset = 0, size = 0;
  bool eof = false;
  Json ToJson() const;
  static Result<FileChunk> Decode(const Json& j);
};

struct TransferControl {
  std::string sessionId, name, reason;
  Json ToJson() const;
  static Result<TransferControl> Decode(const Json& j);
};

struct ControlAck {
  bool accepted = false;
  std::string state, reason;
  Json ToJson() const;
  static Result<ControlAck> Decode(const Json& j);
};

struct TextMessage {
  std::string sessionId, text;
  Json ToJson() const;
  static Result<TextMessage> Decode(const Json& j);
};

struct CleanupRequest {
  std::string taskId;
  Json ToJson() const;
  static Result<CleanupRequest> Decode(const Json& j);
};

struct ErrorResponse {
  std::string code, message;
  Json ToJson() const;
  static Result<ErrorResponse> Decode(const Json& j);
};

// A protocol version this daemon speaks and what it allows.
struct CompatibilityProfile {
  std::string version;
  bool supportsResumeQuery = false;
  bool supportsChunkAck = false;
  bool supportsFileHash = false;
  bool supportsMediaBundle = false;
};

// The versions offered in "hello" and "version_negotiate", preferred first.
const std::vector<std::string>& SupportedVersions();
// The table row of `version`; nullopt when this daemon does not speak it.
std::optional<CompatibilityProfile> LookupProfile(std::string_view version);
// The first of our versions that `offered` lists (exact match); "" if none.
std::string ChooseVersion(const std::vector<std::string>& offered);

}  // namespace drovel::protocol
