// Where incoming files land and how a partly received file survives an
// interruption: safe placement of a peer's relative path under the download
// folder, the conflict strategies, the hidden part file and its resume
// sidecar, the answer to a peer's resume query, clean-up by task id, and the
// cut of an oversized received text.
//
// Safety contract: nothing a peer sends (name, relative path, link entry,
// mode, offset) makes the daemon read or write outside the download folder.
// The lexical check here (resolveReceivePath) is the first line; the writer
// (writer.h) opens the download folder once per session and every folder
// and file below it from that handle, one name at a time, without following
// links, so a link anywhere on the way refuses the entry. A peer can never
// send a name of the part-file scheme, and a part file is continued only
// for the sender and file its sidecar names.
//
// Every function here is safe to call from any thread; none holds a lock.
// Sessions are kept apart by the reservation table of writer.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "common/paths.h"
#include "logger/logger.h"
#include "protocol/message.h"

namespace drovel::receive {

using common::Error;
using common::Result;
using protocol::FileMetadata;

// Texts a peer or the engine sees.
inline constexpr std::string_view kUnsafeRelativePath = "unsafe relative path: ";
inline constexpr std::string_view kReasonPartLarger = "server part file larger than source";
inline constexpr std::string_view kReasonSidecarMissing = "resume sidecar missing";
inline constexpr std::string_view kReasonSizeMismatch = "resume size mismatch";
inline constexpr std::string_view kReasonRelPathMismatch = "resume relative path mismatch";
inline constexpr std::string_view kReasonHashMismatch = "resume hash mismatch";

// The error "unsafe relative path: <rel>" (permanent: retrying cannot help).
Error unsafeRelativePath(std::string_view rel);

// The device an incoming file comes from: the connection's address (host,
// no port) and the device id its handshake gave ("" when none). A part file
// is only ever continued for the same sender.
struct Sender {
  std::string ip, deviceId;
};

// True when `name` (one path element) is a name of the part-file scheme: a
// hidden part file (".<name>.part"), a resume sidecar or its temporary
// ("*.part.meta.json", "*.part.meta.json.tmp"). Letter case is ignored, as
// some file systems do. A peer may never send such a name: it could plant
// bytes and a sidecar that a later transfer would continue from.
bool isPartSchemeName(std::string_view name);

// `msg` with the absolute download folder `root` (and its resolved form)
// taken out, so that a text sent to a peer names paths relative to it.
std::string relativeToDownloads(std::string msg, const std::string& root);

// "rename", "overwrite" or "skip": blanks trimmed, lower case; anything but
// "skip" and "overwrite" (empty included) means "rename".
std::string normalizeConflictStrategy(std::string_view strategy);

// Canonical form of a relative path: blanks trimmed, "\" taken as "/",
// "." steps, ".." steps after a name and doubled separators resolved;
// separators are "/" ("" gives ".").
std::string canonicalRelativePath(std::string_view rel);
bool sameCleanRelativePath(std::string_view a, std::string_view b);
// The first element of a relative path ("\" taken as "/", blanks trimmed,
// one leading "/" dropped); "" when nothing is left.
std::string topLevelComponent(std::string_view rel);

// Refuses relative paths that name no portable file under `style`: a NUL
// byte anywhere; with PathStyle::kWindows also ":" in an element, an element
// ending in "." or " " (other than "." and ".."), and the reserved device
// names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension,
// any case). The error is "unsafe relative path: <rel>". resolveReceivePath
// applies it with the platform's own style.
Error checkPortableName(std::string_view rel, common::PathStyle style);

// A manifest entry's place, cleaned and checked once by parseEntryPath:
// planning, the conflict checks and the write take it as it is.
struct EntryPath {
  enum class Kind { kFile, kDirectory, kSymlink, kOther };
  Kind kind = Kind::kFile;
  // The relative path as received, blanks trimmed ("" when the entry has
  // none and lands under its name).
  std::string received;
  // The first element of `received` (topLevelComponent) and how many
  // separators ("/" or "\") it has.
  std::string top;
  int separators = 0;
  // Where the entry lands below the download folder: "/"-separated, clean,
  // never absolute, empty or starting with "../"; "." is the folder itself
  // and ".." the one above it (inside only when the folder is a file
  // system's root).
  std::string rel;

  // The absolute path below `root` (absolute and clean), as
  // resolveReceivePath gives it; fails with "unsafe relative path: <rel>"
  // when it lies outside.
  Result<std::string> Under(const std::string& root) const;
  // `rel`'s folder part ("" directly in the download folder) and its last
  // element.
  std::string_view Folder() const;
  std::string_view Name() const;
};

// A manifest entry's "kind": "" is a file, any other text than "file",
// "directory" and "symlink" (exact) is kOther.
EntryPath::Kind parseEntryKind(std::string_view kind);

// The entry's relative path (else the base name of its name), canonical,
// one leading separator and leading ".." steps dropped. Fails with "unsafe
// relative path: <rel>" when the name is not portable under `style`
// (checkPortableName), when an element is a name of the part-file scheme
// (isPartSchemeName), or when it leaves the folder.
Result<EntryPath> parseEntryPath(const FileMetadata& meta, common::PathStyle style = common::NativePathStyle());

// Where a manifest entry lands before conflicts are considered: its
// parseEntryPath joined under `download_dir` ("downloads" when empty) and
// made absolute. Fails with "unsafe relative path: <rel>" when the result is
// not the folder or below it, or when parseEntryPath fails. Pure path rules
// plus the working directory; the resolved-path check is
// checkResolvedWithin.
Result<std::string> resolveReceivePath(std::string_view download_dir, const FileMetadata& meta);

// The absolute, cleaned form of a folder as resolveReceivePath uses it.
Result<std::string> absoluteDownloadDir(std::string_view download_dir);

// Checks that `target` lies strictly below the download folder once symbolic
// links are resolved: the deepest existing ancestor of target's folder is
// resolved (realpath), the rest appended, and the result must lie within the
// resolved download folder. Also refuses a target that is the download
// folder itself. `rel` names the entry in the error ("unsafe relative path:
// <rel>").
Error checkResolvedWithin(std::string_view download_dir, const std::string& target,
                          std::string_view rel);

// The longest name one path element may have (bytes).
inline constexpr size_t kMaxNameBytes = 255;
// The hidden part file's name for a file named `name`: ".<name>.part";
// for a name so long that the sidecar's temporary name
// (".<name>.part.meta.json.tmp") would not fit in kMaxNameBytes, the name
// is cut at a character boundary and followed by "~" and 16 hexadecimal
// digits of a hash of the whole name, so that every name of up to
// kMaxNameBytes can be received.
std::string partFileName(std::string_view name);
// Part file, legacy part file and sidecar names.
std::string partTmpPath(const std::string& target);        // <dir>/<partFileName(name)>
std::string legacyPartTmpPath(const std::string& target);  // <target>.part
std::string resumeSidecarPath(const std::string& part);    // <part>.meta.json
// The part path, after moving a legacy part file there. A legacy part file
// counts only together with its sidecar (<target>.part.meta.json): without
// one it is an ordinary file that happens to end in ".part" (a received
// "x.part" is never taken when "x" arrives).
std::string resolvePartTmpPath(const std::string& target);

// The resume sidecar beside a part file. Besides the entry it records who
// sent it ("peerIp", "peerDeviceId") and the entry's time ("modifiedAt"),
// so that only the same sender's same file continues it.
struct ResumeSidecar {
  std::string name, relativePath, sha256;
  int64_t size = 0;
  int64_t modifiedAt = 0;
  std::string peerIp, peerDeviceId;
  std::string taskId;
  std::string updatedAt;  // RFC 3339, UTC
  common::Json ToJson() const;
};
// True when the sidecar was written for this same file from this same
// sender: size (when both are non-zero), relative path (when both have one),
// digest (when both have one, letter case ignored), address and device id
// agree. The entry's time is checked by the writer, which has it (a resume
// query carries none).
bool sidecarMatches(const ResumeSidecar& sc, const FileMetadata& meta, const Sender& sender);
// The sidecar's compact JSON for `meta`, `task_id` and `sender`, stamped now
// (UTC).
std::string encodeResumeSidecar(std::string_view task_id, const FileMetadata& meta, const Sender& sender = {});
// Writes the sidecar of `part` (compact JSON, 0644) beside itself and renames
// it into place, never through a link: a failed write (a full disk) leaves
// no sidecar, never an empty one.
Error writeResumeSidecar(const std::string& part, std::string_view task_id, const FileMetadata& meta,
                         const Sender& sender = {});
// Decodes a sidecar's bytes: a JSON object whose known keys have the right
// types (unknown keys ignored); anything else is an error.
Result<ResumeSidecar> decodeResumeSidecar(std::string_view data);
// Reads it, never through a link; any failure (missing, a link, not a JSON
// object, a wrong type) is an error.
Result<ResumeSidecar> readResumeSidecar(const std::string& part);

// 0: no part file at `candidate`; 1: a part file of this same file from
// this same sender (sidecarMatches); 2: a part file of something else, of
// another sender, or one whose sidecar is unreadable.
Result<int> partialState(const std::string& candidate, const FileMetadata& meta, const Sender& sender = {});
// True when a non-folder entry below `folder` ends in ".part" or
// ".part.meta.json" (links to folders are not followed).
Result<bool> hasPartialDescendants(const std::string& folder);
// True when the part file, its sidecar or a legacy sidecar exists (links
// are not followed); a legacy part file without its sidecar is an ordinary
// file.
bool hasUnfinishedReceiveArtifacts(const std::string& target);
// Sets the hidden attribute (no-op where the leading "." hides).
Error markPathHidden(const std::string& path);

// The outcome of a conflict strategy.
struct IncomingTarget {
  std::string path;
  bool skipped = false;
  // The move may replace a file at `path`: under "overwrite", or under
  // "rename" when the part file of this same file is resumed there.
  bool replaceExisting = false;
};
// Tells whether a candidate path is held by another incoming file right now.
using ReservedCheck = std::function<bool(const std::string& candidate)>;
// For a target folder whose content the caller knows without looking (it
// made the folder itself, so only what it placed there is in it): whether a
// name in it is taken. Something that appears there meanwhile is met by the
// final move, which never replaces unless the strategy says so.
using KnownTaken = std::function<bool(const std::string& candidate)>;
// Applies the (normalised) strategy to the path from resolveReceivePath.
// Under "rename" candidates "stem (n)ext", n = 1..10000, are tried; a
// candidate for which `reserved` answers true is passed over. With `known`
// the file system is not consulted.
Result<IncomingTarget> resolveIncomingTargetPath(const std::string& path, std::string_view strategy,
                                                 const FileMetadata& meta,
                                                 const ReservedCheck& reserved = nullptr,
                                                 const Sender& sender = {}, const KnownTaken& known = nullptr);
// "stem (n)ext" of `path` (the extension runs from the last "." of the
// last element).
std::string renameCandidate(const std::string& path, int n);

inline constexpr std::string_view kReasonSenderMismatch = "resume part file of another sender";

// The answer to a peer's resume query: accepted, offset and reason (sent to
// the peer unchanged). A target reached through a symbolic link, or whose
// part file or sidecar is not a regular file, is refused with "unsafe
// relative path: <rel>". A part file that `sender` did not send is never
// offered: the answer is accepted with offset 0 and the reason
// kReasonSenderMismatch, so the file comes whole and replaces it.
protocol::ResumeAck negotiateResumeForDownload(std::string_view download_dir, std::string_view strategy,
                                               std::string_view name, std::string_view relative_path,
                                               int64_t size, std::string_view sha256, const Sender& sender = {});

// A resume sidecar found below a folder by forEachPartSidecar.
struct FoundSidecar {
  std::string sidecar;  // "<dir>/.<name>.part.meta.json"
  std::string part;     // its part file: the sidecar's path without ".meta.json"
  // False when the sidecar is a link, cannot be examined or lies outside the
  // folder: nothing may be read or removed through it.
  bool safe = false;
};
// Walks `root` (absolute, clean) without following links, passing over
// folders it may not read, and calls `visit` for every name that ends in
// ".part.meta.json" and is not a folder. The error is the walk's own, when
// it stopped on one.
std::error_code forEachPartSidecar(const std::string& root, const std::function<void(const FoundSidecar&)>& visit);

// Deletes the hidden part files (and sidecars) whose sidecar names `task_id`
// and was written for a file from `requester` (same address and device id)
// below the download folder; never follows links. Parts of the task that
// another peer sent are passed over. Always succeeds unless the folder
// cannot be made absolute.
Error cleanupByTaskID(const logger::Logger& log, std::string_view download_dir, std::string_view task_id,
                      const Sender& requester);

// Received texts longer than this are cut.
inline constexpr size_t kMaxTextBytes = 1048576;
// `text` cut to at most `max` bytes at a UTF-8 character boundary (a
// multi-byte character that would be split is dropped whole).
std::string truncateReceivedText(std::string text, size_t max = kMaxTextBytes);

}  // namespace drovel::receive
