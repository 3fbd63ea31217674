// Send path scanning: turns the local paths of a send (files, folders,
// links) into the entries that the transfer engine sends.
//
// A folder is walked depth first and its entries are handed over in batches
// as they fill, so sending can start before the walk ends and memory stays
// bounded by the batch (plus one seen-set path per entry). Live photos and
// motion photos bring their companion files; each entry gets the media
// metadata of its ".drovel.meta.json" sidecar and of the caller's per-path
// overrides (SendPathSpec); every list is ordered folders first.
//
// Only regular files, folders and links are sent. Named pipes, sockets and
// devices are skipped without being opened (everything is lstat-based), so
// such a node in a sent folder can never block a send.
//
// Threads: everything here runs on the calling thread and keeps no state
// between calls. A sendScanProfile belongs to one send and one thread; a
// spec index is built once per send and may then be read from any thread.
//
// Path rules: the pure path functions take a PathStyle so the Windows rules
// can be exercised anywhere; the functions that touch the disk use the
// native style. Derived relative paths use the platform separator; a
// relative path set by a SendPathSpec override always uses "/".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/paths.h"
#include "protocol/media.h"

namespace drovel::scan {

using common::Error;
using common::PathStyle;
using common::Result;
using protocol::MediaAttributes;

// Suffix of the send-metadata sidecar: "<file or folder path>.drovel.meta.json".
inline constexpr std::string_view kSendMetadataSidecarSuffix = ".drovel.meta.json";
// A sidecar larger than this is refused rather than read into memory.
inline constexpr int64_t kMaxSendMetadataSidecarBytes = 1 << 20;

// Batch-size knobs and their defaults; every one is held to kMaxScanBatch.
inline constexpr const char* kEnvScanBatchComplex = "DROVEL_SCAN_BATCH_COMPLEX";
inline constexpr const char* kEnvScanBatchDefault = "DROVEL_SCAN_BATCH_DEFAULT";
inline constexpr const char* kEnvScanBatchFiles = "DROVEL_SCAN_BATCH_FILES";
inline constexpr const char* kEnvScanBatchLegacy = "DROVEL_SCAN_BATCH";
inline constexpr int64_t kDefaultScanBatch = 512;
inline constexpr int64_t kDefaultScanBatchFiles = 1024;
inline constexpr int64_t kDefaultLegacyScanBatch = 256;
inline constexpr int64_t kMaxScanBatch = 8192;
// More plain files than this, named directly, make a "files" send.
inline constexpr size_t kDirectSendMaxRoots = 16;

// Lightweight-mode thresholds (see sendScanProfile::observe).
inline constexpr int64_t kSmallFileBytes = 262144;
inline constexpr int64_t kLightweightMinFiles = 1000;
inline constexpr int64_t kLightweightMinTotalBytes = 32 * 1024 * 1024;

// One path to send with optional overrides; decoded from the body of a local
// send request. Every key but "path" is left out of the JSON when empty.
struct SendPathSpec {
  std::string path;            // "path": local file, folder or link; also the match key
  std::string relativePath;    // "relativePath": where it lands at the peer; "" keeps the derived one
  MediaAttributes media;       // its eight keys; createdAt 0 = not given
  bool mediaExpanded = false;  // "mediaExpanded": companions already added by the caller

  bool operator==(const SendPathSpec&) const = default;
};

// JSON form of a spec ("path" always written, the rest only when set).
common::Json SendPathSpecToJson(const SendPathSpec& spec);
// Reads a spec: keys match in any letter case, unknown keys are ignored, a
// value of the wrong JSON type (or a non-object) rejects the whole spec.
Result<SendPathSpec> SendPathSpecFromJson(const common::Json& value);

// One item found by scanning. Fields and order are those of
// transfer::SendItem; the send driver converts field by field.
struct SendEntry {
  std::string path;          // local path
  std::string relativePath;  // path at the peer
  int64_t size = 0;          // bytes; files only
  int64_t modifiedAt = 0;    // the entry's own mtime (a link's own), Unix ms
  MediaAttributes media;     // from the sidecar and the specs; empty unless they set it
  std::string kind;                           // "file", "directory" or "symlink" ("" counts as "file")
  uint32_t mode = 0;                          // the nine permission bits
  std::string linkTarget;                     // a link's target text as stored
  std::map<std::string, std::string> xattrs;  // always empty when scanned
  std::vector<std::string> acl;               // always empty when scanned

  bool operator==(const SendEntry&) const = default;
};

// Running statistics of one scanned send; switches a send of many small
// plain files to lightweight preparation (no sidecar lookup per plain file).
struct SendScanProfile {
  int64_t files = 0;       // file entries seen
  int64_t dirs = 0;        // folder entries seen
  int64_t totalBytes = 0;  // sum of estimatedTransferBytes of file entries
  int64_t smallFiles = 0;  // file entries of at most kSmallFileBytes
  bool plainOnly = true;   // every entry so far a folder or a plain regular file
  bool lightweight = false;  // once true, stays true

  // Counts one entry. Lightweight mode switches on at the first entry after
  // which files >= 1000, totalBytes >= 32 MiB, smallFiles*100 >= files*90
  // and totalBytes/files <= 256 KiB all hold, provided plainOnly still holds.
  void observe(const SendEntry& entry);
};
SendScanProfile newSendScanProfile();
// The profile's lightweight flag; false without a profile.
bool lightweightModeEnabled(const SendScanProfile* profile);

// Spec index: cleaned path -> spec whose Path is that cleaned path. No
// index (nullopt) when a send has no specs.
struct SendPathSpecIndex {
  std::map<std::string, SendPathSpec> specs;
  PathStyle style = common::NativePathStyle();
};
using SpecIndex = std::optional<SendPathSpecIndex>;

// Builds the index; blank/"." paths are skipped, a later spec with the same
// cleaned path replaces an earlier one. nullopt for an empty list.
SpecIndex buildSendPathSpecIndex(const std::vector<SendPathSpec>& specs,
                                 PathStyle style = common::NativePathStyle());
// The SendPathSpec for `path`: an exact key, else the longest key that `path` equals
// or lies under (exact byte comparison, case included). nullptr when none.
// The pointer lives as long as the index.
const SendPathSpec* bestMatchingSendPathSpec(std::string_view path, const SpecIndex& index);
// True when cleaned `path` equals cleaned `root` or starts with it plus the
// separator.
bool sameOrDescendantPath(std::string_view path, std::string_view root,
                          PathStyle style = common::NativePathStyle());

// Answers, for a path, whether its media companions must NOT be added.
using MediaExpandSkipFn = std::function<bool(const std::string& path)>;
// The mediaExpanded of the best matching spec; an empty function when no
// spec of the index has mediaExpanded (every media file is then expanded).
MediaExpandSkipFn makeMediaExpandSkipFn(const SpecIndex& index);

// True when the name's extension (lower-cased) is .jpg, .jpeg, .heic or .mov.
bool mayNeedMediaCompanion(std::string_view path);
// Kind "file" (or ""), no link target and no media-like name.
bool isLightweightPlainRegularEntry(const SendEntry& entry);

// An entry's relative path: the last element when not walking a folder;
// else the root's name joined with the path relative to the root.
std::string deriveRelativePath(std::string_view root, bool walking, std::string_view path,
                               PathStyle style = common::NativePathStyle());

// Observer of each new entry (before batching); an error ends the walk.
using ScanObserver = std::function<Error(const SendEntry&)>;
// Receives each full batch as a list of its own; an error ends the walk.
using ScanFlush = std::function<Error(std::vector<SendEntry>&&)>;

// Walks `paths` in order and hands entries to `flush` in batches of
// `batchSize` (below 1 means 512); the last, partial batch is flushed at the
// end. A path reached twice is emitted once (first visit wins). Returns the
// first error of the walk (a root or visited path whose status fails, an
// unreadable folder or link), of the observer or of `flush`; batches flushed
// before the error stay with the caller. The error is returned on the
// calling thread before anything else happens, so a caller that feeds a
// send queue sees it before it closes the queue (see runSendScan).
// `skip` and `observer` may be empty.
Error walkScannedPathsWithObserver(const std::vector<std::string>& paths, int64_t batch_size,
                                   const MediaExpandSkipFn& skip, const ScanObserver& observer, const ScanFlush& flush);

// Reads "<path>.drovel.meta.json". A missing sidecar gives zero values and no
// error; a sidecar that cannot be read, is not a regular file, is larger
// than kMaxSendMetadataSidecarBytes, is not a JSON object or holds a value
// of the wrong JSON type (e.g. 1.5 or "1" for "createdAt") is an error.
Result<MediaAttributes> readSendMetadataSidecar(const std::string& path);
// Replaces the entry's eight metadata values with its sidecar's (all
// cleared without a sidecar). Links are left unchanged; on an error the
// entry is left unchanged.
Error hydrateSendEntryMetadata(SendEntry& entry);
// Hydrates a list, in order; in lightweight mode plain regular files are
// copied unchanged. The first error ends the call (no list).
Result<std::vector<SendEntry>> hydrateSendEntriesMetadataWithMode(std::vector<SendEntry> entries, bool lightweight);
Result<std::vector<SendEntry>> hydrateSendEntriesMetadata(std::vector<SendEntry> entries);

// All entries of `paths` in one list with sidecar metadata attached (batch
// size 512, expansion skipped where the index says so). Specs are not
// applied here; the caller applies them.
Result<std::vector<SendEntry>> expandSendPathsForSpecs(const std::vector<std::string>& paths, const SpecIndex& index);

// Applies the best matching spec to each entry (in place).
void applySendPathSpecs(std::vector<SendEntry>& entries, const SpecIndex& index);
// Applies one spec: relative path override when set, createdAt/source/
// intent/assetId when set, location and flags always.
void applySendPathSpec(SendEntry& entry, const SendPathSpec& spec, PathStyle style = common::NativePathStyle());
// The overridden relative path (always with "/"), or `entryRel` when the
// override is blank or ".".
std::string applyRelativePathOverride(std::string_view entry_path, std::string_view entry_rel,
                                      std::string_view spec_path, std::string_view spec_rel,
                                      PathStyle style = common::NativePathStyle());

// Stable sort: directories, then links, then files ("" counts as file), then
// other kinds; within a kind by relativePath in byte order. Returns `entries`.
std::vector<SendEntry>& orderSendEntries(std::vector<SendEntry>& entries);

// Bytes an entry adds to a send's total: 0 for non-files; Size when > 0;
// else the size of a regular file at Path (lstat), 0 on failure.
int64_t estimatedTransferBytes(const SendEntry& entry);

// Batch-size knobs. envIntOrDefault: a strict integer > 0 gives
// min(value, maximum); unset, empty or anything else gives `def`.
int64_t envIntOrDefault(const char* name, int64_t def, int64_t maximum);
// True when any path (lstat) is a folder; status failures ignored.
bool hasDirectoryPath(const std::vector<std::string>& paths);
// COMPLEX (512) when any path is a folder; DEFAULT (512) for at most 16
// paths; FILES (1024) otherwise.
int64_t sendScanBatchSize(const std::vector<std::string>& paths);
// DROVEL_SCAN_BATCH: min(value, 8192) for an integer > 0, else 256.
int64_t legacySendScanBatchSize();
// The batch size a scanned send uses: the legacy variable when it is set to
// a non-empty value, else sendScanBatchSize.
int64_t effectiveSendScanBatchSize(const std::vector<std::string>& paths);

// The scanner task of a scanned send, with the ordering that keeps a failed
// scan from looking complete to the receiver.
struct SendScanHooks {
  // Each new entry, before batching, after `profile` has counted it (so
  // profile.lightweight may have just turned on); optional. An error fails
  // the scan.
  ScanObserver observe;
  // Hands one prepared entry (ordered per batch, hydrated, specs applied)
  // to the send; waits for room. False means the send stopped reading (its
  // context ended): the walk stops quietly.
  std::function<bool(SendEntry&&)> put;
  // Called once the walk has ended and BEFORE close. `err` is the scan's
  // failure (empty on success or when stopped). On a failure the driver
  // must end the send here (cancel its context and keep `err` as the
  // session's outcome): once the queue closes, a send that is still running
  // would otherwise finish a partial manifest as complete. On success this
  // is where the driver publishes its "scan complete" event.
  std::function<void(const Error& err, bool stopped)> finish;
  // Closes the queue; called exactly once, after finish.
  std::function<void()> close;
};
// Walks `roots` (batches of `batchSize`), observes each entry with
// `profile` and hooks.observe, and for every batch orders it, hydrates it
// (lightweight as the profile says at that moment), applies the specs and
// puts each entry. Calls finish, then close, on every way out, and returns
// the scan's error (empty when it succeeded or was stopped).
Error runSendScan(const std::vector<std::string>& roots, const SpecIndex& index, int64_t batch_size,
                  SendScanProfile& profile, const SendScanHooks& hooks);

}  // namespace drovel::scan
