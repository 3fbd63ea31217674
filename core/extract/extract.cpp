// Format dispatch, listing, name rules and safe extraction.
#include "extract/extract.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "common/env.h"
#include "common/files.h"
#include "common/jsonfields.h"
#include "common/paths.h"
#include "common/sys_fs.h"
#include "common/sys_os.h"
#include "extract/internal.h"

namespace drovel::extract {

using common::Error;
using common::ErrorKind;
using common::Json;
using common::Result;
using common::PathStyle;
using internal::Dispatch;
using internal::Format;
using internal::Member;
using internal::Source;

namespace {

// Output paths follow the platform's rules (the backslash on Windows).
constexpr PathStyle kStyle = common::NativePathStyle();
namespace sysfs = common::sysfs;
using sysfs::Handle;
// These texts double as identities: the Err* makers build from them and the Is* tests compare
// against them exactly, so formatting a limit or a name into one would break recognition.
constexpr char kPasswordRequiredText[] = "password_required";
constexpr char kEntryNotFoundText[] = "entry not found in archive";
constexpr char kSizeLimitText[] = "extraction size limit exceeded (max 10GB)";

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a string shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// `path` made absolute against the working folder and cleaned.
Result<std::string> Absolute(const std::string& path) {
  if (common::IsAbs(path, kStyle)) return common::Clean(path, kStyle);
  // The working folder is read at each call with a relative path, so the result depends on it at
  // that moment.
  std::string cwd;
  if (int err = sysfs::CurrentDir(cwd)) return common::SysError("getwd", ".", err);
  return common::Join(cwd, path, kStyle);
}

// The text carries the configured number, so unlike the shared outcomes above it has no Is* test.
Error TooManyMembers(const Limits& limits) {
  return Error("too many archive members (max " + std::to_string(limits.maxMembers) + ")", ErrorKind::kPermanent);
}

// Within: `path` equals `root` or lies below it; both already clean. A root
// that ends in a separator ("/") is not given a second one.
bool WithinClean(const std::string& root, const std::string& path) {
  if (path == root) return true;
  // The separator is part of the prefix so that a sibling with a longer name does not pass: for
  // root "/data/out" the prefix is "/data/out/", which "/data/out/a" matches and "/data/output"
  // does not.
  std::string prefix = root;
  if (prefix.empty() || !common::IsSeparator(prefix.back(), kStyle)) prefix += common::Separator(kStyle);
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// Expects a `path` that WithinClean accepted for the same `root`, since it cuts by length without
// comparing. Root "/data/out" has 9 characters and the separator makes 10, so "/data/out/a/b.txt"
// gives "a", "b.txt". For root "/" the separator is already counted. An empty result means the
// root itself.
std::vector<std::string> RelElements(const std::string& root, const std::string& path) {
  std::vector<std::string> out;
  if (path == root) return out;
  size_t start = root.size();
  if (root.empty() || !common::IsSeparator(root.back(), kStyle)) start++;
  return common::SplitElements(path.substr(start), kStyle);
}

std::string RandomTempName() {
  unsigned char b[8];
  if (!common::os::RandomBytes(b, sizeof b).ok()) {
    uint64_t v = static_cast<uint64_t>(common::NowUnixNano()) ^ reinterpret_cast<uintptr_t>(&b);
    std::memcpy(b, &v, sizeof b);
  }
  // The name is one path element, so it can be created directly in the target's folder, where the
  // later rename stays within one folder.
  return ".drovel-extract-" + common::HexLower(b, sizeof b) + ".tmp";
}

// A folder opened once, below which every folder and file is reached with
// *at calls that never follow a link: a link planted inside (by an earlier
// transfer or a racing process) makes the write fail instead of escaping.
// Remembers what it created, so a cancelled extraction removes exactly that.
class Tree {
 public:
  Tree(Handle root, std::string display) : root_(std::move(root)), display_(std::move(display)) {}

  // Opens (creating when `create`) the folders elems[0..n).
  Result<Handle> OpenDirs(const std::vector<std::string>& elems, size_t n, bool create) {
    Handle cur;
    // The walk starts on a duplicate so that root_ stays open for later members; with `n` 0 the
    // duplicate itself is the result. `n` must not exceed elems.size().
    if (int err = sysfs::Duplicate(root_, cur)) return common::SysError("open", display_, err);
    std::string shown = display_;
    for (size_t i = 0; i < n; i++) {
      shown = common::Join(shown, elems[i], kStyle);
      Handle next;
      // Each step opens one element relative to the folder just reached, so a name swapped for a
      // link higher up cannot redirect the steps already taken.
      int err = sysfs::OpenDirAt(cur, elems[i], false, common::kDirMode, next);
      if (err == ENOENT && create) {
        err = sysfs::MkdirAt(cur, elems[i], common::kDirMode);
        if (err == 0) {
          err = sysfs::OpenDirAt(cur, elems[i], false, common::kDirMode, next);
          // Remembered only when the mkdir here succeeded. Elements 0 to i are stored, the
          // folder's full path below the root, because removal walks down from the root again.
          if (err == 0) Remember(std::vector<std::string>(elems.begin(), elems.begin() + i + 1), next, true);
        } else if (err == EEXIST) {
          // Another writer made the folder between the failed open and the mkdir. It is used but
          // not remembered, so a cancelled extraction leaves it to its maker.
          err = sysfs::OpenDirAt(cur, elems[i], false, common::kDirMode, next);
        } else {
          return common::SysError("mkdir", shown, err);
        }
      }
      if (err != 0) return common::SysError("open", shown, err);
      cur = std::move(next);
    }
    return cur;
  }

  // `writeFile`: the member's data into a hidden temporary file beside the
  // target, renamed over the target only once complete and within the
  // per-member cap; on any failure the temporary file goes and the target
  // is untouched. `total` (may be null) counts the bytes of the extraction.
  Error writeFile(const std::vector<std::string>& elems, Source& src, const Limits& limits,
                  int64_t* total) {
    std::string shown = display_;
    for (const auto& e : elems) shown = common::Join(shown, e, kStyle);
    // No elements means the target is the root folder itself, as for a file member named "."; it
    // also guards elems.back() and the size() - 1 below.
    if (elems.empty()) return common::SysError("open", shown, EISDIR);
    auto parent = OpenDirs(elems, elems.size() - 1, true);
    if (!parent.ok()) return parent.error();
    const std::string& leaf = elems.back();
    std::string tmp = RandomTempName();
    Handle out;
    // Hidden on Windows as its leading dot hides it elsewhere.
    if (int oerr = sysfs::OpenAt(*parent, tmp, sysfs::kWrite | sysfs::kCreate | sysfs::kExclusive, 0666, out, true)) {
      return common::SysError("open", shown, oerr);
    }
    int64_t written = 0;
    Error err = src.Read([&](const char* data, size_t len) -> Error {
      // Tested before the write, so the block that would cross the cap never reaches the disk. The
      // cap itself is allowed: with a cap of 100 and 60 written, 40 more bytes pass and 41 fail.
      // The count comes from the data delivered, not from the size the archive declares.
      if (written + static_cast<int64_t>(len) > limits.memberBytes) return ErrSizeLimit();
      if (int werr = sysfs::WriteAll(out, std::string_view(data, len))) return common::SysError("write", shown, werr);
      written += static_cast<int64_t>(len);
      return {};
    });
    sysfs::Info st;
    if (err.ok()) {
      // Device and inode are taken while the handle is open; the rename keeps them, so they
      // identify the finished file under its final name too.
      if (int serr = sysfs::Fstat(out, st)) err = common::SysError("stat", shown, serr);
    }
    // The member shows in the folder as an ordinary file.
    if (err.ok()) (void)sysfs::SetHidden(out, false);
    // Closed before the rename because a close can report a late write failure, which must keep
    // the target untouched. An earlier error is kept over the close error.
    if (int cerr = out.Close(); cerr != 0 && err.ok()) err = common::SysError("close", shown, cerr);
    if (err.ok()) {
      if (int rerr = sysfs::RenameAt(*parent, tmp, *parent, leaf, true)) err = common::SysError("rename", shown, rerr);
    }
    if (!err.ok()) {
      (void)sysfs::UnlinkAt(*parent, tmp, false);
      return err;
    }
    // Recorded before the total is tested, so that a member which crosses the total is still known
    // to RemoveCreated.
    made_.push_back(Made{elems, st.dev, st.ino, false});
    if (total != nullptr) {
      *total += written;
      // The total is tested after the rename, so one member may overshoot it. With a total of 100
      // and members of 60 and 50 bytes, the second is complete on disk when 110 gives the size
      // error.
      if (*total > limits.totalBytes) return ErrSizeLimit();
    }
    return {};
  }

  // Removes, newest first, the files and folders this tree created that are
  // still the same objects; folders only when empty. Files of any other
  // writer (another job in the same folder) stay.
  void RemoveCreated() {
    // Reverse order reaches files and inner folders before the folders that hold them, which must
    // be empty to be removed.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      // The size() - 1 is sound because writeFile rejects an empty list and OpenDirs remembers at
      // least one element. Nothing is created on this walk; a parent that is gone or replaced by a
      // link just skips the entry.
      auto parent = OpenDirs(it->elems, it->elems.size() - 1, false);
      if (!parent.ok()) continue;
      sysfs::Info st;
      const std::string& leaf = it->elems.back();
      if (sysfs::StatAt(*parent, leaf, st) != 0) continue;
      // The name may now belong to a file another writer renamed into place; a different device or
      // inode leaves it alone.
      if (st.dev != it->dev || st.ino != it->ino) continue;
      (void)sysfs::UnlinkAt(*parent, leaf, it->dir);
    }
  }

 private:
  // One created object: its path elements below the root and the identity it had when made. `dir`
  // selects folder removal instead of file removal.
  struct Made {
    std::vector<std::string> elems;
    uint64_t dev;
    uint64_t ino;
    bool dir;
  };
  void Remember(std::vector<std::string> elems, const Handle& h, bool dir) {
    sysfs::Info st;
    // If the identity cannot be read the object is not recorded, so cleanup leaves it behind
    // rather than removing something it cannot recognise.
    if (sysfs::Fstat(h, st) == 0) made_.push_back(Made{std::move(elems), st.dev, st.ino, dir});
  }

  // The anchor of every walk. Paths are resolved from this handle, while display_ serves error
  // texts alone, so renaming the folder on disk does not redirect writes.
  Handle root_;
  std::string display_;
  // Kept in creation order, which RemoveCreated depends on.
  std::vector<Made> made_;
};

// A reader's password report becomes the shared outcome; anything else is
// returned as it is.
Error ToOutcome(const Error& err) {
  // Readers mark password trouble with kAuth, so every error of that kind ends as the one shared
  // value, whether the password was missing or wrong. List draws that distinction itself and does
  // not come through here.
  if (IsPasswordRequired(err) || internal::IsReaderPasswordError(err)) return ErrPasswordRequired();
  return err;
}

bool IsCancellation(const common::Context& ctx, const Error& err) {
  // Both halves are needed: a timeout of some other origin while the context is live is an
  // ordinary failure, and so is a disk error that happens to arrive after cancellation.
  return ctx.Done() && (err.Is(ErrorKind::kCancelled) || err.Is(ErrorKind::kTimeout));
}

// The whole-archive worker, one for every format: the readers differ only in
// their sources.
Error RunWorker(const common::Context& ctx, const Dispatch& d, const std::string& archive,
                const std::string& out_shown, Tree& tree, const std::string& password,
                const ProgressFunc& progress, const Limits& limits, int64_t& count) {
  // Control alternates between Next, which steps to a member and fills `m`, and writeFile, which
  // pulls that member's data through Read. Skipped members are passed over by calling Next again.
  // `count` belongs to the caller and keeps its value when an error ends the loop.
  auto src = internal::OpenSource(ctx, d, archive, password, internal::Purpose::kExtract);
  if (!src.ok()) return src.error();
  int64_t total = 0;
  int64_t members = 0;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    Member m;
    // Three outcomes: an error, false at the end of the archive, or true with `m` filled.
    auto more = (*src)->Next(m);
    if (!more.ok()) return more.error();
    if (!*more) return {};
    // Counted before any skipping, so an archive full of folders, links or illegal names still
    // reaches the limit. With a limit of 3 the fourth member fails.
    if (++members > limits.maxMembers) return TooManyMembers(limits);
    // Stops at the first encrypted member, before its data is asked for; plain members ahead of it
    // have already been written.
    if (d.format == Format::kZip && m.encrypted && password.empty()) return ErrPasswordRequired();
    auto target = sanitizePath(out_shown, m.name);
    if (!target.ok()) continue;  // a name that climbs out: skipped
    // The root is cleaned the same way sanitizePath cleans it, which RelElements needs in order to
    // cut at the right place.
    std::vector<std::string> elems = RelElements(common::Clean(out_shown, kStyle), *target);
    if (m.isDir) {
      (void)tree.OpenDirs(elems, elems.size(), true);
      // A folder that cannot be made does not end the extraction, and folders neither count nor
      // report progress. If a file below it needs the folder, writeFile tries again and returns
      // the error.
      continue;
    }
    if (d.format == Format::kTar && !m.regular) continue;  // links, devices
    if (Error e = tree.writeFile(elems, **src, limits, &total); !e.ok()) {
      // Both caps give the same error, so the total tells them apart. The per-member cap fails
      // before `total` is increased, leaving it within the limit and the member uncounted.
      if (IsSizeLimit(e) && total > limits.totalBytes) {
        // The member that crossed the total stays written: count it.
        count++;
        if (progress) progress(count, m.name);
      }
      return e;
    }
    count++;
    if (progress) progress(count, m.name);
  }
}

}  // namespace

namespace internal {

// Decides by name alone; the file is not opened. "Data.TAR.GZ" is lower-cased and gives the tar
// format with the "gz" filter. The suffixes here, in SupportedExtensions and in
// stripArchiveExtension are separate lists that have to be changed together.
std::optional<Dispatch> Pick(std::string_view path) {
  std::string lower = common::ToLowerAscii(std::string(path));
  static const std::vector<std::pair<std::string, Dispatch>> kOrder = {
      {".zip", {Format::kZip, ""}},      {".rar", {Format::kRar, ""}},      {".7z", {Format::k7z, ""}},
      {".tar.gz", {Format::kTar, "gz"}}, {".tgz", {Format::kTar, "gz"}},    {".tar.bz2", {Format::kTar, "bz2"}},
      {".tbz2", {Format::kTar, "bz2"}},  {".tar.xz", {Format::kTar, "xz"}}, {".txz", {Format::kTar, "xz"}},
      {".tar", {Format::kTar, ""}},
  };
  for (const auto& [suffix, d] : kOrder) {
    if (EndsWith(lower, suffix)) return d;
  }
  return std::nullopt;
}

Error Unsupported(std::string_view path) {
  // The search for the dot is confined to the last path element, so "/a.b/file" yields an empty
  // extension, not ".b/file". The extension keeps the caller's letter case.
  size_t slash = path.find_last_of(kStyle == PathStyle::kWindows ? "/\\" : "/");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.find_last_of('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(last.substr(dot));
  return Error("unsupported archive format: " + ext, ErrorKind::kPermanent);
}

Error PasswordError(std::string text) { return Error(std::move(text), ErrorKind::kAuth); }
// The kind alone is the signal between the readers and this code, so a reader that used kAuth for
// anything else would turn it into a password prompt.
bool IsReaderPasswordError(const Error& err) { return err.Is(ErrorKind::kAuth); }

// The context and the purpose matter just for 7z with a password; the other readers are opened
// without them, and their callers test the context between members.
Result<std::unique_ptr<Source>> OpenSource(const common::Context& ctx, const Dispatch& d,
                                           const std::string& path, const std::string& password,
                                           Purpose purpose) {
  switch (d.format) {
    case Format::kZip:
      return OpenZip(path, password);
    case Format::k7z:
      // libarchive decrypts no 7z: with a password the 7-Zip program reads.
      if (!password.empty()) return Open7zz(ctx, path, password, purpose == Purpose::kExtract);
      return OpenLibarchive(d, path, password);
    default:
      return OpenLibarchive(d, path, password);
  }
}

}  // namespace internal

// The header's extern declaration gives this const external linkage; without it, a const at
// namespace scope would be private to this file.
const std::vector<std::string> SupportedExtensions = {".zip",     ".rar",  ".7z",     ".tar", ".tar.gz",
                                                      ".tgz",     ".tar.bz2", ".tbz2", ".tar.xz", ".txz"};

Limits DefaultLimits() { return Limits{}; }

Error ErrPasswordRequired() { return Error(kPasswordRequiredText, ErrorKind::kAuth); }
Error ErrEntryNotFound() { return Error(kEntryNotFoundText, ErrorKind::kNotFound); }
Error ErrSizeLimit() { return Error(kSizeLimitText, ErrorKind::kPermanent); }
bool IsPasswordRequired(const Error& err) {
  return err.Is(ErrorKind::kAuth) && err.message() == kPasswordRequiredText;
}
bool IsEntryNotFound(const Error& err) {
  return err.Is(ErrorKind::kNotFound) && err.message() == kEntryNotFoundText;
}
bool IsSizeLimit(const Error& err) { return err.Is(ErrorKind::kPermanent) && err.message() == kSizeLimitText; }

namespace {
const auto kEntryJson = common::JsonRecord("Entry",
    common::Field<&Entry::name>("name"),
    common::Field<&Entry::size>("size"),
    common::Field<&Entry::isDir>("isDir"),
    common::Field<&Entry::modifiedAt>("modifiedAt", common::kOmitEmpty),
    common::Field<&Entry::encrypted>("encrypted", common::kOmitEmpty));
}  // namespace

Json EntryJson(const Entry& e) { return common::EncodeRecord(kEntryJson, e); }

Json ListingJson(const Listing& l) {
  Json j = Json::object();
  // An empty listing writes null, not an empty array, so readers of the JSON must accept both
  // forms.
  if (l.entries.empty()) {
    j["entries"] = nullptr;
  } else {
    Json arr = Json::array();
    for (const auto& e : l.entries) arr.push_back(EntryJson(e));
    j["entries"] = std::move(arr);
  }
  j["totalBytes"] = l.totalBytes;
  j["count"] = l.count;
  j["encrypted"] = l.encrypted;
  j["needsMember"] = l.needsMember;
  return j;
}

bool CanExtract(std::string_view path) { return internal::Pick(path).has_value(); }

Result<Listing> List(const std::string& path, const std::string& password, const Limits& limits) {
  auto d = internal::Pick(path);
  if (!d) return internal::Unsupported(path);
  // A password problem is the shared outcome only when no password was
  // given; a wrong one is the reader's error ("open 7z: ...").
  auto classify = [&](const Error& err) -> Error {
    if (!internal::IsReaderPasswordError(err)) return err;
    if (password.empty()) return ErrPasswordRequired();
    // The error is rebuilt from its text without the kAuth kind, so a wrong password is shown as a
    // plain failure instead of looking like the request for one.
    return Error(err.message());
  };
  // Listing takes no context from its caller and so runs to the end or to an error; an error
  // discards the entries gathered so far.
  auto src = internal::OpenSource(common::Context::Background(), *d, path, password, internal::Purpose::kList);
  if (!src.ok()) return classify(src.error());
  Listing l;
  for (;;) {
    Member m;
    auto more = (*src)->Next(m);
    if (!more.ok()) return classify(more.error());
    if (!*more) break;
    // Tested before the entry is added, so exactly maxMembers entries are accepted and the next
    // one fails, the same bound as in RunWorker.
    if (l.count >= limits.maxMembers) return TooManyMembers(limits);
    Entry e;
    e.name = m.name;
    e.size = m.size;
    e.isDir = m.isDir;
    e.modifiedAt = m.mtimeMs;
    e.encrypted = d->format == Format::kZip && m.encrypted;
    if (e.encrypted) l.encrypted = true;
    // Sums the sizes the archive reports; no member data is read, so the limits on bytes play no
    // part here.
    if (!e.isDir) l.totalBytes += e.size;
    l.count++;
    l.entries.push_back(std::move(e));
  }
  return l;
}

std::string stripArchiveExtension(std::string_view name) {
  std::string lower = common::ToLowerAscii(std::string(name));
  std::string out;
  bool cut = false;
  // The double suffixes go first: otherwise "a.tar.gz" would match nothing in the second list and
  // fall through to the last dot, giving "a.tar". Matching uses the lower-cased copy, cutting uses
  // the original, so "Data.Tar.GZ" becomes "Data".
  for (const char* s : {".tar.gz", ".tar.bz2", ".tar.xz"}) {
    if (EndsWith(lower, s)) {
      out = std::string(name.substr(0, name.size() - std::strlen(s)));
      cut = true;
      break;
    }
  }
  if (!cut) {
    for (const char* s : {".zip", ".rar", ".7z", ".tar", ".tgz", ".tbz2", ".txz"}) {
      if (EndsWith(lower, s)) {
        out = std::string(name.substr(0, name.size() - std::strlen(s)));
        cut = true;
        break;
      }
    }
  }
  if (!cut) {
    size_t dot = name.find_last_of('.');
    // For names without a known suffix: "notes.v2" gives "notes", a name without a dot stays
    // whole, and ".hidden" becomes empty and ends as "extracted".
    out = std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
  }
  // "..zip" would otherwise name the download folder itself, "...zip" its
  // parent.
  if (out.empty() || out == "." || out == "..") return "extracted";
  return out;
}

Result<std::string> sanitizePath(std::string_view out_dir, std::string_view name) {
  std::string rel(name);
  for (char& c : rel) {
    // Done on every platform, so an archive gives the same folders everywhere and "a\..\..\x"
    // cannot pass as one harmless-looking name where the backslash is an ordinary character.
    if (c == '\\') c = '/';
  }
  std::string base = common::Clean(out_dir, kStyle);
  std::string joined = common::Join(base, rel, kStyle);
  // The comparison comes after the join has resolved the dots: below "/out", "a/../b" becomes
  // "/out/b" and passes, while "../x" becomes "/x" and fails. Links on disk are not considered
  // here; Tree refuses those when opening.
  if (!WithinClean(base, joined)) return Error("illegal path: " + std::string(name), ErrorKind::kPermanent);
  return joined;
}

bool isPasswordError(std::string_view text) {
  std::string lower = common::ToLowerAscii(std::string(text));
  for (const char* w : {"password", "encrypt", "incorrect password", "wrong password", "bad password",
                        "bad header crc", "checksum error", "invalid data"}) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string decodeZipEntryName(std::string_view raw, uint16_t flags) {
  // ASCII is valid UTF-8, so plain names return here unchanged. The bytes C4 E3 are not valid
  // UTF-8, because E3 cannot continue C4, and go on to the GBK decoding.
  if ((flags & 0x800) != 0 || common::IsValidUtf8(raw)) return std::string(raw);
  auto out = common::os::DecodeGBK(raw);
  if (!out || !common::IsValidUtf8(*out)) return std::string(raw);
  return *out;
}

ExtractResult Extract(const common::Context& ctx, const std::string& archive, const std::string& dest_dir,
                      const std::string& password, const ProgressFunc& progress, const Limits& limits) {
  ExtractResult res;
  std::string name = stripArchiveExtension(common::Base(archive, kStyle));
  std::string out = common::Join(dest_dir, name, kStyle);
  // Built from the destination as the caller gave it, not the resolved path, and set early so that
  // most failures still report where the output was to go.
  res.outDir = out;
  // 1. The output folder, directly inside the resolved destination and
  //    opened without following a link of its name.
  if (Error e = common::MkdirAll(dest_dir.empty() ? "." : dest_dir); !e.ok()) {
    res.err = e.Wrap("create output dir");
    return res;
  }
  // Links in the destination the caller chose are followed once, here; from the opened handle on,
  // every step is relative and refuses links.
  std::string resolved;
  if (int err = sysfs::RealPath(dest_dir.empty() ? "." : dest_dir, resolved)) {
    res.err = common::SysError("resolve", dest_dir, err).Wrap("create output dir");
    return res;
  }
  Handle dest_fd;
  if (int err = sysfs::OpenDir(resolved, dest_fd)) {
    res.err = common::SysError("open", dest_dir, err).Wrap("create output dir");
    return res;
  }
  const int mkdir_err = sysfs::MkdirAt(dest_fd, name, common::kDirMode);
  // Decides the cleanup after cancellation: a folder that was there before may hold other files
  // and is left as it is, along with what this call added.
  bool created = mkdir_err == 0;
  if (!created && mkdir_err != EEXIST) {
    res.err = common::SysError("mkdir", out, mkdir_err).Wrap("create output dir");
    return res;
  }
  Handle out_fd;
  // Also the test that an existing name is a real folder: a link or a file of that name fails
  // here, before the archive is opened.
  if (int err = sysfs::OpenDirAt(dest_fd, name, false, common::kDirMode, out_fd)) {
    res.err = common::SysError("open", out, err).Wrap("create output dir");
    return res;
  }
  // 2. The reader by suffix.
  auto d = internal::Pick(archive);
  if (!d) {
    res.err = internal::Unsupported(archive);
    return res;
  }
  // 3. The worker.
  Tree tree(std::move(out_fd), out);
  // The worker counts straight into the result, so after an ordinary failure the caller still sees
  // how many files were finished.
  Error err = RunWorker(ctx, *d, archive, out, tree, password, progress, limits, res.count);
  // 4. Cancelled: take back what this call wrote into a folder it made.
  if (!err.ok() && IsCancellation(ctx, err)) {
    if (created) {
      tree.RemoveCreated();
      (void)sysfs::UnlinkAt(dest_fd, name, true);
    }
    res.outDir.clear();
    res.err = err;
    return res;
  }
  // 5. A password missing or wrong.
  Error outcome = ToOutcome(err);
  if (IsPasswordRequired(outcome)) {
    // The caller is expected to see no result at all, so folder and count are cleared even if
    // plain members were written first; those files stay on disk.
    res.outDir.clear();
    res.count = 0;
    res.err = outcome;
    return res;
  }
  res.err = err;
  return res;
}

Error ExtractEntry(const common::Context& ctx, const std::string& archive, const std::string& entry_name,
                   const std::string& password, const std::string& dest_path, const std::string& dest_root,
                   const Limits& limits) {
  // Trimming serves this emptiness test alone; the search below compares the name untrimmed.
  if (common::TrimSpace(entry_name).empty()) return Error("entryName required", ErrorKind::kPermanent);
  auto abs_root = Absolute(dest_root.empty() ? "." : dest_root);
  if (!abs_root.ok()) return abs_root.error();
  auto abs_dest = Absolute(dest_path.empty() ? "." : dest_path);
  if (!abs_dest.ok()) return abs_dest.error();
  std::string root = *abs_root;
  std::string dest = *abs_dest;
  // Purely lexical, on two absolute and cleaned paths, and made before the archive is opened.
  if (!WithinClean(root, dest)) return Error("destPath outside destRoot", ErrorKind::kPermanent);
  auto d = internal::Pick(archive);
  if (!d) return internal::Unsupported(archive);

  auto run = [&]() -> Error {
    auto src = internal::OpenSource(ctx, *d, archive, password, internal::Purpose::kExtract);
    if (!src.ok()) return src.error();
    int64_t members = 0;
    for (;;) {
      if (ctx.Done()) return ctx.Err();
      Member m;
      auto more = (*src)->Next(m);
      if (!more.ok()) return more.error();
      // Known only after the whole archive was walked. No folder has been created by then, so a
      // missing member leaves nothing behind.
      if (!*more) return ErrEntryNotFound();
      if (++members > limits.maxMembers) return TooManyMembers(limits);
      // The first member with this name is taken; later duplicates are not reached.
      if (m.name != entry_name) continue;
      if (d->format == Format::kTar) {
        // A link or device in a tar has no file content of its own to write, so it is an error
        // here, whereas Extract skips it.
        if (m.isDir || !m.regular) return Error("entry is not a regular file", ErrorKind::kPermanent);
      } else if (m.isDir) {
        return Error("entry is a directory", ErrorKind::kPermanent);
      }
      if (d->format == Format::kZip && m.encrypted && password.empty()) return ErrPasswordRequired();
      // The caller chose the destination: its root may be reached through a
      // link, nothing below it is.
      std::string base = root;
      std::vector<std::string> elems = RelElements(root, dest);
      // The destination is the root itself, so the root is the file to write and its parent
      // becomes the base: "/dl/a.txt" for both gives base "/dl" and the single element "a.txt".
      if (elems.empty()) {
        base = common::Dir(root, kStyle);
        elems = {common::Base(root, kStyle)};
      }
      if (Error e = common::MkdirAll(base); !e.ok()) return e;
      Handle base_fd;
      if (int err = sysfs::OpenDir(base, base_fd)) return common::SysError("open", base, err);
      Tree tree(std::move(base_fd), base);
      return tree.writeFile(elems, **src, limits, nullptr);  // one member: its own cap only
    }
  };
  // Every error of the walk passes through ToOutcome, so a wrong password gives the same result as
  // a missing one.
  return ToOutcome(run());
}

}  // namespace drovel::extract
