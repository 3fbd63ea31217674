/*
 * Turns a multipart upload into a folder of files ready to send. readUploadForm streams the body,
 * holding fields in memory and writing files to numbered parts in a form folder.
 * collectUploadPaths then applies the manifest, moves the parts into a staging folder and returns
 * its top-level entries with a cleanup function. The form folder lasts as long as the UploadForm,
 * so collecting must happen while that object lives. Both folder names carry a run tag, by which
 * sweepStaleUploads finds leftovers; it removes folders with its own tag at any age, so it belongs
 * before the first upload of a run.
 */
#include "daemonhost/upload.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <httplib.h>
#include <set>

#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/jsonfields.h"
#include "common/paths.h"
#include "common/platform.h"
#include "common/sys_fs.h"
#include "daemonhost/http.h"

namespace drovel::daemonhost {

using common::Error;
using common::ErrorKind;
using common::Json;
using common::PathStyle;

namespace fs = std::filesystem;
namespace sysfs = common::sysfs;

namespace {

// Relative paths from the form are kept with "/"; paths on this machine's
// disk use its own separator.
constexpr PathStyle kStyle = PathStyle::kPosix;
constexpr PathStyle kDisk = common::NativePathStyle();

// Best effort: errors end in `ec` and are dropped, so a folder already gone is no problem. The
// empty check covers a form that never needed a folder.
void RemoveAll(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(fs::u8path(path), ec);
}

}  // namespace

std::string SystemTempDir() { return common::platform::TempDir(); }

// The tag depends on the device id alone, so a restarted daemon computes the same one and can
// recognise the folders it left behind.
std::string uploadRunTag(const std::string& device_id) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : device_id) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills the text from its last digit backwards, four bits at a time. The leading zeros stay, so
  // the tag always has 16 digits: 0x1f becomes "000000000000001f".
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = kHex[h & 15];
  return out;
}

namespace {

// The sweep finds folders by these prefixes. If one is changed, folders already on disk under the
// old name are no longer found.
constexpr std::string_view kUploadPrefix = "drovel-upload-";
constexpr std::string_view kFormPrefix = "drovel-form-";

// "drovel-upload-" or "drovel-form-", then the run's tag and "-".
std::string FolderPrefix(std::string_view kind, const std::string& tag) {
  return tag.empty() ? std::string(kind) : std::string(kind) + tag + "-";
}

}  // namespace

// ------------------------------------------------------------ pure rules

std::string normalizedUploadRelativePath(const std::string& name, int index) {
  std::string p = name;
  // Backslashes are turned first, because Clean works by POSIX rules here and would take them for
  // ordinary characters: "photos\a.jpg" becomes "photos/a.jpg".
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  p = common::Clean(p, kStyle);
  if (!p.empty() && p[0] == '/') p.erase(0, 1);
  while (p.rfind("../", 0) == 0) p.erase(0, 3);
  // A name that comes to nothing is replaced by one made from the part's index, so that several
  // nameless parts don't land on the same file: index 2 gives "upload-2.bin".
  if (p.empty() || p == "." || p == "..") return "upload-" + std::to_string(index) + ".bin";
  return p;
}

// Reads the token that ties a part to its manifest row: "__drovel__ab12__a.jpg" gives "ab12". The
// token ends at the next "__" and so can't contain one itself. An empty result means there is no
// token.
std::string uploadedFileToken(const std::string& name) {
  const std::string_view n = common::TrimSpace(name);
  constexpr std::string_view kPrefix = "__drovel__";
  if (n.size() < kPrefix.size() || n.substr(0, kPrefix.size()) != kPrefix) return "";
  const size_t end = n.find("__", kPrefix.size());
  if (end == std::string_view::npos || end <= kPrefix.size()) return "";
  return std::string(n.substr(kPrefix.size(), end - kPrefix.size()));
}

// Cuts at the last separator of either kind, so folders in a part's own file name are dropped. A
// name ending in a separator gives an empty string, which the normalising step later replaces.
std::string uploadPartFileName(const std::string& filename) {
  const size_t cut = filename.find_last_of("/\\");
  return cut == std::string::npos ? filename : filename.substr(cut + 1);
}

namespace {
// One row of an upload manifest as it is read; parseUploadManifest then
// normalises the path and the token.
struct UploadManifestRow {
  std::string relativePath, uploadToken, kind;
  // Zero stands for "not given": the parser copies just values above zero into the entry's
  // optional time.
  int64_t modifiedAt = 0;
  protocol::MediaAttributes media;
};
constexpr auto kUploadManifestRowJson = common::JsonRecord("uploadManifestRow",
    common::Field<&UploadManifestRow::relativePath>("relativePath"),
    common::Field<&UploadManifestRow::uploadToken>("uploadToken"),
    common::Field<&UploadManifestRow::kind>("kind"),
    common::Field<&UploadManifestRow::modifiedAt>("modifiedAt"),
    common::Embed<&UploadManifestRow::media, protocol::kMediaAttributesJson>());
}  // namespace

// Returns the rows keyed by their normalised path. Blank text and a JSON null both give an empty
// manifest, which is not an error, while one bad row refuses the whole manifest.
common::Result<UploadManifest> parseUploadManifest(const std::string& text) {
  const std::string_view trimmed = common::TrimSpace(text);
  UploadManifest out;
  if (trimmed.empty()) return out;
  auto fail = [](const std::string& why) { return Error("invalid manifest: " + why, ErrorKind::kPermanent); };
  auto doc = common::ParseJson(trimmed);
  if (!doc.ok()) return fail(doc.error().message());
  if (doc->is_null()) return out;
  if (!doc->is_array()) {
    return fail("json: cannot unmarshal " + std::string(common::JsonTypeName(*doc)) +
                " into value of type []uploadManifestRow");
  }
  for (const Json& item : *doc) {
    auto row = common::DecodeRecord(kUploadManifestRowJson, item);
    if (!row.ok()) return fail(row.error().message());
    UploadManifestEntry e;
    e.relativePath = normalizedUploadRelativePath(row->relativePath, 0);
    e.uploadToken = std::string(common::TrimSpace(row->uploadToken));
    e.kind = std::move(row->kind);
    if (row->modifiedAt > 0) e.modifiedAt = row->modifiedAt;
    e.media = std::move(row->media);
    // Rows are compared after normalising, so "a\b" and "a/b" are the same key and the later row
    // replaces the earlier one.
    out[e.relativePath] = std::move(e);
  }
  return out;
}

// Writes the media attributes next to the entry, not into it: "a.jpg" gets
// "a.jpg.drovel.meta.json", and a directory gets its sidecar beside it. Without attributes no file
// is written.
Error writeUploadMetadataSidecar(const std::string& path, const UploadManifestEntry& e) {
  if (e.media.empty()) return Error();
  // Every key, empty or not, in ascending order: the sidecar's stored form.
  Json j = common::EncodeRecord(protocol::kMediaAttributesJson, e.media, common::Keys::kAll);
  // `kind` is not part of the media record, so it has to be added before the keys are sorted.
  j["kind"] = e.kind;
  return common::WriteFile(path + ".drovel.meta.json", common::EncodeJson(common::SortedKeys(j)), common::kFileMode);
}

// ------------------------------------------------------------- the form

UploadForm::~UploadForm() { RemoveAll(tempDir); }

// The reader drives two callbacks: one opens a part, the other takes its bytes, and the variables
// below describe the part in progress. Nothing signals a part's end, so finish_part runs when the
// next part opens and once more after the last. On a refusal the parts written so far stay in
// `form` and go with it.
std::optional<FormRefusal> readUploadForm(
    Exchange& ex, const std::string& temp_root, const UploadLimits& limits, UploadForm& form,
    const std::function<std::optional<FormRefusal>(const UploadForm&)>& before_files) {
  // Whatever is refused, the rest of the body stays unread on the
  // connection: it must not be taken for the next request.
  auto refuse = [&](int status, std::string text) {
    // (A request that asked for that itself gets it from httplib.)
    if (ex.Header("Connection") != "close") ex.SetHeader("Connection", "close");
    return std::optional<FormRefusal>(FormRefusal{status, std::move(text)});
  };
  const auto* reader = ex.content_reader();
  const std::string ctype = common::ToLowerAscii(ex.Header("Content-Type"));
  if (reader == nullptr || ctype.rfind("multipart/form-data", 0) != 0 ||
      ctype.find("boundary=") == std::string::npos) {
    return refuse(400, "invalid multipart form");
  }
  // An announced size is judged before a byte is read or staged.
  if (const std::string cl = ex.Header("Content-Length"); !cl.empty()) {
    // This early check needs an announced length. A body sent without one is limited by the
    // running count in the data callback below.
    const std::optional<uint64_t> len = ParseContentLength(cl);
    if (!len) return refuse(400, "invalid multipart form");
    if (*len > limits.maxBytes) return refuse(413, "upload too large");
    uint64_t free_bytes = 0;
    // The first comparison guards the subtraction, which would wrap round to a huge number if less
    // than the margin were free. With 500 MB free and a margin of 200 MB, up to 300 MB is
    // accepted. If the free space can't be read, the upload goes ahead and a full disk shows up as
    // a write error.
    if (sysfs::FreeSpace(temp_root, free_bytes) == 0 &&
        (free_bytes < limits.freeSpaceMargin || *len > free_bytes - limits.freeSpaceMargin)) {
      return refuse(507, "not enough free space for the upload");
    }
  }
  ex.MarkBodyConsumed();

  // kSkip is for files sent under a field other than "files": their bytes count towards the size
  // limit but are not kept.
  enum class Kind { kNone, kValue, kFile, kSkip };
  Kind kind = Kind::kNone;
  std::string field, value;
  sysfs::Handle fd;
  std::string fd_path;
  size_t values_size = 0;
  uint64_t body_bytes = 0;
  std::optional<FormRefusal> refused;  // set where reading stopped for a reason of ours
  bool files_started = false;
  int counter = 0;

  // Keeps the first refusal, so a later failure can't hide the real cause. The false it returns is
  // what makes the reader stop.
  auto stop = [&](int status, std::string text) {
    if (!refused) refused = FormRefusal{status, std::move(text)};
    return false;
  };
  // Completes the part in progress; before the first part there is none and nothing happens. Part
  // files are synced here, which lets collectUploadPaths simply rename them later.
  auto finish_part = [&]() -> bool {
    bool ok = true;
    if (kind == Kind::kValue) {
      form.values.emplace(field, value);  // the first value of a field counts
    } else if (kind == Kind::kFile && fd.valid()) {
      if (int err = sysfs::Sync(fd)) ok = stop(400, common::SysError("sync", fd_path, err).message());
      // The file is closed even if the sync failed, so the handle isn't leaked. Its own error
      // counts just when the sync went well.
      if (int err = fd.Close(); err != 0 && ok) ok = stop(400, common::SysError("close", fd_path, err).message());
    }
    kind = Kind::kNone;
    value.clear();
    return ok;
  };

  const bool ok = (*reader)(
      [&](const httplib::MultipartFormData& part) {
        // Must come first: it stores the previous part under `field` and closes its file, and the
        // lines below overwrite both.
        if (!finish_part()) return false;
        field = part.name;
        // Without a file name a part is a plain field, even if it is called "files".
        if (part.filename.empty()) {
          kind = Kind::kValue;
          return true;
        }
        if (part.name != "files") {
          kind = Kind::kSkip;
          return true;
        }
        // The check runs once, at the first file, and sees the fields sent before it. A target
        // field placed after the files comes too late for it.
        if (!files_started) {
          files_started = true;
          if (before_files) {
            if (auto r = before_files(form)) return stop(r->status, r->text);
          }
        }
        // Counts files alone, not fields or skipped parts. With a limit of 2, the third file is
        // refused before anything is created for it.
        if (form.files.size() >= limits.maxParts) return stop(413, "too many files in upload");
        // The folder is made for the first file, so an upload with just a text leaves nothing on
        // disk at this stage.
        if (form.tempDir.empty()) {
          auto made = common::MakeTempDir(temp_root, FolderPrefix(kFormPrefix, limits.runTag));
          if (!made.ok()) return stop(400, made.error().message());
          form.tempDir = *made;
        }
        fd_path = common::Join(form.tempDir, "part-" + std::to_string(counter++), kDisk);
        // A new file only: never one that something else put there first.
        if (int err = sysfs::OpenFile(fd_path, sysfs::kWrite | sysfs::kCreate | sysfs::kExclusive, 0600, fd)) {
          return stop(400, common::SysError("open", fd_path, err).message());
        }
        // Recorded after the file was opened, so each entry in form.files has a part file behind
        // it.
        form.files.push_back(UploadedPart{uploadPartFileName(part.filename), fd_path});
        kind = Kind::kFile;
        return true;
      },
      [&](const char* data, size_t n) {
        body_bytes += n;
        if (body_bytes > limits.maxBytes) return stop(413, "upload too large");
        switch (kind) {
          case Kind::kValue:
            // Summed over the fields together and not reset between them: with a limit of 1000,
            // two fields of 600 bytes are refused during the second.
            values_size += n;
            if (values_size > limits.maxValueBytes) return stop(413, "upload fields too large");
            value.append(data, n);
            return true;
          case Kind::kFile:
            // A disk that is full (or failing) ends the upload here: the
            // rest of the body is neither written nor held.
            if (int err = sysfs::WriteAll(fd, std::string_view(data, n))) {
              return stop(400, common::SysError("write", fd_path, err).message());
            }
            return true;
          default:
            return true;
        }
      });
  // The last part is completed just when the reader succeeded. After a failure its file is closed
  // below without a sync.
  const bool tail_ok = ok && finish_part();
  (void)fd.Close();
  // A refusal with a known reason goes first. What is left is a body that was broken off or
  // malformed.
  if (refused) return refuse(refused->status, refused->text);
  if (!ok || !tail_ok) return refuse(400, "invalid multipart form");
  return std::nullopt;
}

// ---------------------------------------------------------------- staging

namespace {

// Moves the part's bytes to `target` (same file system: a rename; else a
// copy), flushed to disk.
Error saveUploadedFile(const std::string& staging, int index, const UploadedPart& part, const std::string& name,
                       std::string& staged) {
  const std::string target = common::Join(staging, normalizedUploadRelativePath(name, index), kDisk);
  if (Error err = common::MkdirAll(common::Dir(target, kDisk), common::kDirMode); !err.ok()) return err;
  // With replace on, two parts that come to the same path don't fail: the later one takes the
  // place of the earlier.
  if (int err = sysfs::Rename(part.tempPath, target, /*replace=*/true)) {
    // EXDEV means the two folders are on different file systems, where a rename can't work. Any
    // other error is final.
    if (err != EXDEV) return common::SysError("rename", target, err);
    std::error_code ec;
    fs::copy_file(fs::u8path(part.tempPath), fs::u8path(target), fs::copy_options::overwrite_existing, ec);
    if (ec) return Error("copy " + target + ": " + ec.message(), ErrorKind::kIO);
    sysfs::Handle f;
    // copy_file gives no handle to sync, so the target is opened again for that. A renamed part
    // needs no such step, since it was synced when it was received.
    int e = sysfs::OpenFile(target, sysfs::kRead | sysfs::kWrite, 0, f);
    if (e == 0) e = sysfs::Sync(f);
    if (e != 0) return common::SysError("sync", target, e);
  }
  (void)sysfs::Chmod(target, 0644);
  staged = target;
  return Error();
}

// Gives the first component of the path, "photos" for "photos/2024/a.jpg", which is the level at
// which entries are handed to the send.
std::string TopLevelName(const std::string& path) {
  const std::string norm = normalizedUploadRelativePath(path, 0);
  const size_t cut = norm.find_first_of("/\\");
  return cut == std::string::npos ? norm : norm.substr(0, cut);
}

}  // namespace

common::Result<StagedUpload> collectUploadPaths(const UploadForm& form, const std::string& text_in,
                                                const std::string& manifest_text, const std::string& temp_root,
                                                const std::string& run_tag) {
  // Trimmed here, so a text of blanks counts as none, and message.txt gets the trimmed form.
  const std::string text(common::TrimSpace(text_in));
  auto manifest = parseUploadManifest(manifest_text);
  if (!manifest.ok()) return manifest.error();
  std::map<std::string, const UploadManifestEntry*> by_token;
  // The pointers lead into `manifest`, which must stay alive and unchanged while by_token is in
  // use. Rows without a token are left out, so the lookup for a part without one finds nothing.
  for (const auto& [rel, e] : *manifest) {
    if (e.kind == "file" && !e.uploadToken.empty()) by_token[e.uploadToken] = &e;
  }
  if (form.files.empty() && text.empty()) {
    return Error("no files or text message provided", ErrorKind::kPermanent);
  }

  auto made = common::MakeTempDir(temp_root, FolderPrefix(kUploadPrefix, run_tag));
  if (!made.ok()) return made.error();
  const std::string staging = *made;  // 0700: private to this user
  // Once the staging folder exists, failures return through here. The checks above come before it
  // is made and so can return directly.
  auto fail = [&](Error err) -> common::Result<StagedUpload> {
    RemoveAll(staging);
    return err;
  };

  std::set<std::string> tops;
  for (const auto& [rel, e] : *manifest) {
    tops.insert(TopLevelName(rel));
    // A directory row has no file part of its own, so this is what puts an empty folder into the
    // upload.
    if (e.kind == "directory") {
      const std::string dir = common::Join(staging, rel, kDisk);
      if (Error err = common::MkdirAll(dir, common::kDirMode); !err.ok()) return fail(err);
      if (Error err = writeUploadMetadataSidecar(dir, e); !err.ok()) return fail(err);
    }
  }

  for (size_t i = 0; i < form.files.size(); ++i) {
    const UploadedPart& part = form.files[i];
    const int index = static_cast<int>(i);
    const UploadManifestEntry* row = nullptr;
    std::string name = part.filename;
    // A token match comes first, because it lets the row give the full relative path. The part's
    // own file name has already lost its folders.
    if (auto it = by_token.find(uploadedFileToken(part.filename)); it != by_token.end()) {
      row = it->second;
      if (!common::TrimSpace(row->relativePath).empty()) name = row->relativePath;
    }
    std::string staged;
    if (Error err = saveUploadedFile(staging, index, part, name, staged); !err.ok()) return fail(err);
    if (row == nullptr) {
      // Without a token match the row is sought by file name. That name holds no folders, so it
      // can match just a row at the top level.
      if (auto it = manifest->find(normalizedUploadRelativePath(part.filename, index)); it != manifest->end()) {
        row = &it->second;
      }
    }
    if (row != nullptr) {
      if (row->modifiedAt) {
        // The manifest's time is in milliseconds and SetMtime is given nanoseconds: 1500 becomes
        // 1500000000.
        const int64_t ms = *row->modifiedAt;
        // Best effort: should it fail, the file goes out with the time it
        // was staged at; its bytes are unchanged.
        sysfs::Handle f;
        if (sysfs::OpenFile(staged, sysfs::kWrite, 0, f) == 0) (void)sysfs::SetMtime(f, ms * 1000000);
      }
      if (Error err = writeUploadMetadataSidecar(staged, *row); !err.ok()) return fail(err);
    }
    // `tops` is a set, so "photos/a.jpg" and "photos/b.jpg" add "photos" once, and the folder is
    // sent as one entry.
    tops.insert(TopLevelName(normalizedUploadRelativePath(name, index)));
  }

  if (!text.empty()) {
    if (Error err = common::WriteFile(common::Join(staging, "message.txt", kDisk), text, common::kFileMode); !err.ok()) {
      return fail(err);
    }
    tops.insert("message.txt");
  }

  StagedUpload out;
  out.stagingDir = staging;
  for (const auto& top : tops) out.paths.push_back(common::Join(staging, top, kDisk));
  std::sort(out.paths.begin(), out.paths.end());
  // Holds its own copy of the path, so it can outlive the form and this result, as the watcher
  // needs. A second call finds nothing to remove and does no harm.
  out.cleanup = [staging] { RemoveAll(staging); };
  return out;
}

// Removes upload and form folders left in the temporary root and returns how many it dealt with. A
// root that can't be listed gives 0.
int sweepStaleUploads(const std::string& temp_root, const std::string& run_tag, common::Duration max_age) {
  int removed = 0;
  std::vector<sysfs::DirEntry> entries;
  if (sysfs::ListDir(temp_root, entries) != 0) return 0;
  const auto now = std::chrono::system_clock::now();
  auto starts = [](const std::string& name, const std::string& prefix) { return name.rfind(prefix, 0) == 0; };
  const std::string mine_upload = FolderPrefix(kUploadPrefix, run_tag);
  const std::string mine_form = FolderPrefix(kFormPrefix, run_tag);
  for (const auto& e : entries) {
    if (!starts(e.name, std::string(kUploadPrefix)) && !starts(e.name, std::string(kFormPrefix))) continue;
    const std::string path = common::Join(temp_root, e.name, kDisk);
    sysfs::Info st;
    // Lstat doesn't follow links, so a link bearing one of the prefixes is not seen as a folder
    // and stays.
    if (sysfs::Lstat(path, st) != 0 || st.kind != sysfs::Kind::kDir) continue;
    // Another user's folder in a shared temporary folder is not ours to remove.
    if (!common::platform::OwnedByCurrentUser(path)) continue;
    // This daemon's own from an earlier run: nothing can still be using it.
    const bool earlier_run = !run_tag.empty() && (starts(e.name, mine_upload) || starts(e.name, mine_form));
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st.mtimeNs)));
    // The age counts just for folders not known to be this daemon's. With a max_age of 24 hours, a
    // three-hour-old folder with another tag stays, and one with this tag goes. With an empty run
    // tag age alone decides.
    if (!earlier_run && now - mtime < max_age) continue;
    RemoveAll(path);
    ++removed;
  }
  return removed;
}

}  // namespace drovel::daemonhost
