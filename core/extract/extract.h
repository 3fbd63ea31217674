// Archive handling: which files count as archives, listing their members, and
// extracting them safely into the download folder.
//
// Readers: libzip for ZIP (traditional encryption; WinZip AES members are read
// raw through it, then decrypted, authenticated and inflated here), libarchive
// for tar (plain, gzip, bzip2, xz), RAR and unencrypted 7z, and the 7-Zip
// program (`7zz`) for 7z archives whose content or headers are encrypted; the
// password reaches it on standard input, never on its command line. Encrypted
// RAR archives cannot be decrypted by any reader available here.
//
// Every function is a plain call without shared state: each opens its own
// reader and closes it before returning, so any number may run at once on
// different threads. None throws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace drovel::extract {

// One member of an archive.
struct Entry {
  std::string name;  // path inside the archive as stored (ZIP: decoded)
  int64_t size = 0;  // uncompressed size in bytes
  bool isDir = false;
  int64_t modifiedAt = 0;  // Unix milliseconds; left out of JSON when 0
  bool encrypted = false;  // ZIP members only; left out of JSON when false
};

// The result of List.
struct Listing {
  std::vector<Entry> entries;  // archive order; written as null when empty
  int64_t totalBytes = 0;      // sum of Size over non-folder members
  int64_t count = 0;           // members, folders included
  bool encrypted = false;      // at least one member is encrypted
  bool needsMember = false;    // only on the listing of the password outcome
};

// JSON in the declared key order ("name", "size", "isDir", "modifiedAt",
// "encrypted" / "entries", "totalBytes", "count", "encrypted", "needsMember").
common::Json EntryJson(const Entry& e);
common::Json ListingJson(const Listing& l);

// Shared error values. Callers recognise them with the Is* tests (by kind and
// exact text), never by a text search.
common::Error ErrPasswordRequired();  // "password_required"
common::Error ErrEntryNotFound();     // "entry not found in archive"
common::Error ErrSizeLimit();         // "extraction size limit exceeded (max 10GB)"
bool IsPasswordRequired(const common::Error& err);
bool IsEntryNotFound(const common::Error& err);
bool IsSizeLimit(const common::Error& err);

// Bounds that keep a hostile archive from exhausting disk or memory.
struct Limits {
  int64_t memberBytes = int64_t{10} << 30;  // data of one member
  int64_t totalBytes = int64_t{10} << 30;   // written by one Extract
  // Members walked (folders and skipped ones included) by one List, Extract
  // or ExtractEntry: bounds listing memory and the bookkeeping of created
  // files. Beyond it: "too many archive members (max N)".
  int64_t maxMembers = 200000;
};
Limits DefaultLimits();

// The supported suffixes, matched against the lower-cased path.
extern const std::vector<std::string> SupportedExtensions;

// True when the lower-cased path ends with a supported suffix.
bool CanExtract(std::string_view path);

// Lists the archive's members. The password is used only for 7z archives
// with encrypted headers (ZIP listings never need one). Without a password
// such a 7z (or RAR) gives ErrPasswordRequired().
common::Result<Listing> List(const std::string& path, const std::string& password,
                             const Limits& limits = DefaultLimits());

// Called on the extracting thread after each file is completely written,
// with the files written so far by this extraction (from 1) and the member's
// name as stored. Never for folders or skipped members.
using ProgressFunc = std::function<void(int64_t count, const std::string& name)>;

struct ExtractResult {
  std::string outDir;   // empty on cancellation and on the password outcome
  int64_t count = 0;    // files written
  common::Error err;
};

// Unpacks the whole archive into dest_dir/<archive name without its suffix>
// (or "extracted"), replacing same-named files in a folder that exists.
// Member names that leave the output folder are skipped; files are created
// (mode 0666, folders 0755, less the umask) without following any link below
// the resolved destination folder, and each appears under its real name only
// once complete. Cancellation is tested between members; a cancelled call
// that created the output folder removes what it wrote there (and the folder
// once empty), never files written by another extraction.
ExtractResult Extract(const common::Context& ctx, const std::string& archive,
                      const std::string& dest_dir, const std::string& password,
                      const ProgressFunc& progress, const Limits& limits = DefaultLimits());

// Unpacks the member named exactly `entry_name` to `dest_path`, which must
// equal `dest_root` or lie below it (both made absolute and clean). Errors:
// "entryName required", "destPath outside destRoot", ErrEntryNotFound(),
// "entry is a directory", "entry is not a regular file", ErrPasswordRequired(),
// ErrSizeLimit(), reader and file errors. The context is tested before each
// member while the archive is walked.
common::Error ExtractEntry(const common::Context& ctx, const std::string& archive,
                           const std::string& entry_name, const std::string& password,
                           const std::string& dest_path, const std::string& dest_root,
                           const Limits& limits = DefaultLimits());

// Pure helpers, public for the routes and for tests.
//
// The output folder's name: the file name less its archive suffix (".tar.gz",
// ".tar.bz2", ".tar.xz", then ".zip" ... ".txz", else its last extension);
// "extracted" when that leaves nothing, "." or "..".
std::string stripArchiveExtension(std::string_view name);
// The member's target below outDir, or "illegal path: <name>". "/" and "\"
// both separate; "." and ".." are resolved lexically; a leading separator
// stays inside.
common::Result<std::string> sanitizePath(std::string_view out_dir, std::string_view name);
// True when the lower-cased text names a password problem ("password",
// "encrypt", "bad header crc", "checksum error", "invalid data", ...). Only
// applied to reader texts about members or archives known to be encrypted,
// so a damaged plain archive is an error, not a password prompt.
bool isPasswordError(std::string_view text);
// A ZIP member's name: the raw bytes when flag bit 11 (UTF-8) is set or they
// are valid UTF-8; else their GBK decoding when that succeeds; else raw.
std::string decodeZipEntryName(std::string_view raw, uint16_t flags);

}  // namespace drovel::extract
