// Multipart uploads staged for sending (/send and /tasks/send).
//
// The form is read part by part: file parts go straight to private files on
// disk, so a multi-gigabyte upload never sits in memory. collectUploadPaths
// then stages them in a fresh private "drovel-upload-*" folder of the
// system's temporary folder, restoring relative paths, modification times
// and media metadata from the optional upload manifest.
//
// Threads: every function runs on the calling request's thread and touches
// only its own folders.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/times.h"
#include "protocol/media.h"

namespace drovel::daemonhost {

class Exchange;

// One parsed manifest row (never written out as JSON).
struct UploadManifestEntry {
  std::string relativePath;           // normalised
  std::string uploadToken;            // trimmed
  std::string kind;                   // "file" or "directory", compared exactly
  std::optional<int64_t> modifiedAt;  // Unix ms; unset when <= 0
  protocol::MediaAttributes media;
};
// Normalised relative path -> row (a later row replaces an earlier one).
using UploadManifest = std::map<std::string, UploadManifestEntry>;

// Blank text: an empty manifest. Otherwise a JSON array of rows (null: empty);
// anything else fails with "invalid manifest: " and the reader's error.
common::Result<UploadManifest> parseUploadManifest(const std::string& text);
// A relative path that stays inside the folder it is joined to; nothing
// left (or "." / "..") gives "upload-<index>.bin".
std::string normalizedUploadRelativePath(const std::string& name, int index);
// The token of "__drovel__<token>__<name>", or "".
std::string uploadedFileToken(const std::string& name);
// The file name of a part reduced to its last path element ("/" and "\"
// both separate).
std::string uploadPartFileName(const std::string& filename);
// Writes path + ".drovel.meta.json" (0644) with the nine metadata keys when
// any of the eight metadata values is set; otherwise writes nothing.
common::Error writeUploadMetadataSidecar(const std::string& path, const UploadManifestEntry& entry);

// One "files" part, already on disk.
struct UploadedPart {
  std::string filename;   // reduced to its last path element
  std::string tempPath;   // the part's bytes
};

// What one upload may take, and the name under which this daemon's run
// stages it.
struct UploadLimits {
  // In the names of the folders made ("drovel-form-<tag>-*",
  // "drovel-upload-<tag>-*"): see uploadRunTag.
  std::string runTag;
  uint64_t maxBytes = uint64_t{16} << 30;  // the whole body
  size_t maxParts = 10000;                 // "files" parts
  size_t maxValueBytes = 16u << 20;        // the text fields, in all
  // Room that must stay free in the temporary folder beside a body of
  // announced size.
  uint64_t freeSpaceMargin = uint64_t{64} << 20;
};

// A short name for the daemon with device id `device_id` (16 hexadecimal
// digits of a hash): its staging folders carry it, so that its next start
// knows them for its own.
std::string uploadRunTag(const std::string& device_id);

// Why a form was refused: the status and the "error" text of the answer.
struct FormRefusal {
  int status = 400;
  std::string text;
};

// A parsed upload form. Owns a private temporary folder with the parts'
// bytes, removed with the form.
struct UploadForm {
  std::map<std::string, std::string> values;  // first value of each text field
  std::vector<UploadedPart> files;            // "files" parts, in form order
  std::string tempDir;
  UploadForm() = default;
  UploadForm(const UploadForm&) = delete;
  UploadForm& operator=(const UploadForm&) = delete;
  ~UploadForm();
};

// Reads a "multipart/form-data" body. Text fields are held in memory up to
// limits.maxValueBytes in all; "files" parts are written to a new private
// folder under `temp_root`; file parts of other fields are skipped.
// Refused before a byte of the body is read: a body announced larger than
// limits.maxBytes (413 "upload too large") or than the temporary folder's
// free space less the margin (507 "not enough free space for the upload").
// Refused while it is read: more bytes than announced or allowed (413), more
// than limits.maxParts file parts (413 "too many files in upload"), what
// `before_files` says when the first file part begins (it sees the text
// fields read so far), a part that cannot be written (400, the system's
// text), and a body that is not such a form or breaks off (400 "invalid
// multipart form"). A refused form's connection is closed: the rest of its
// body is never read.
std::optional<FormRefusal> readUploadForm(
    Exchange& ex, const std::string& temp_root, const UploadLimits& limits, UploadForm& form,
    const std::function<std::optional<FormRefusal>(const UploadForm&)>& before_files);

struct StagedUpload {
  std::vector<std::string> paths;  // the staged top-level paths, sorted
  std::string stagingDir;
  std::function<void()> cleanup;  // removes stagingDir (errors ignored)
};
// Stages the form's files and text; `text`, `manifest` are the form's
// "textMessage" and "manifest" values. On failure nothing of the staging
// remains on disk.
common::Result<StagedUpload> collectUploadPaths(const UploadForm& form, const std::string& text,
                                                const std::string& manifest, const std::string& temp_root,
                                                const std::string& run_tag = "");

// Removes staging and form folders under `temp_root` that belong to this
// user: those of earlier runs of this daemon (named with `run_tag`) at
// once, any others once they were last changed more than `max_age` ago.
// Returns how many were removed.
int sweepStaleUploads(const std::string& temp_root, const std::string& run_tag, common::Duration max_age);

// The system's temporary folder (common::platform::TempDir).
std::string SystemTempDir();

}  // namespace drovel::daemonhost
