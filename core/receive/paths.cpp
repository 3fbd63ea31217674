/*
 * Turns the path a sender announces into a target under the download folder, and manages the part
 * file and JSON sidecar from which an interrupted transfer resumes. The announced path is cleaned
 * and checked as text by parseEntryPath, joined to the folder by EntryPath::Under, tested against
 * links on disk by checkResolvedWithin, and moved to a free name by resolveIncomingTargetPath when
 * needed. Part and sidecar names derive from the target path alone, so a later run finds them
 * again without any state in memory. The sender's address and device id in the sidecar decide who
 * may continue or delete a part.
 */
#include "receive/paths.h"

#include <errno.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <system_error>

#include "receive/safefs.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/platform.h"
#include "common/sys_fs.h"
#include "common/times.h"

namespace drovel::receive {

namespace sysfs = common::sysfs;
using common::EqualFoldAscii;
using common::ErrorKind;
using common::PathStyle;

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

std::string SlashForm(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}


// lstat: 0 absent, 1 exists, -errno on another failure.
int LExists(const std::string& path) {
  sysfs::Info info;
  const int err = sysfs::Lstat(path, info);
  if (err == 0) return 1;
  return err == ENOENT ? 0 : -err;
}

// Walks the tree below `folder` depth first, calling `visit` with the path
// and kind of every entry; a link (on Windows also a junction) is visited
// but never entered, so the walk stays inside the folder. `visit` returns
// false to stop. A folder that cannot be listed ends the walk with its
// error, or is passed over when `skip_denied` and the error is EACCES.
int WalkTree(const std::string& folder, bool skip_denied,
             const std::function<bool(const std::string&, sysfs::Kind)>& visit) {
  // Used as a stack: the entries of one folder are all visited before any subfolder is opened, and
  // the subfolder pushed last is opened first.
  std::vector<std::string> pending{folder};
  // True until the first listing succeeds. A failure on the start folder itself is reported even
  // with `skip_denied`; only folders below it are passed over.
  bool top = true;
  while (!pending.empty()) {
    // Moved out rather than referenced, because the pushes below may reallocate the vector.
    std::string dir = std::move(pending.back());
    pending.pop_back();
    std::vector<sysfs::DirEntry> entries;
    if (int err = sysfs::ListDir(dir, entries)) {
      if (!top && skip_denied && (err == EACCES || err == EPERM)) continue;
      return err;
    }
    top = false;
    for (const auto& e : entries) {
      std::string p = common::Join(dir, e.name);
      // Stopping early also returns 0, so a caller that needs to know must keep its own flag, as
      // hasPartialDescendants does. The visit comes before the push, which moves `p` away.
      if (!visit(p, e.kind)) return 0;
      if (e.kind == sysfs::Kind::kDir) pending.push_back(std::move(p));
    }
  }
  return 0;
}

}  // namespace

Error unsafeRelativePath(std::string_view rel) {
  return Error(std::string(kUnsafeRelativePath) + std::string(rel), ErrorKind::kPermanent);
}

// Compares in lower case, so ".A.PART" is caught too, which matters where the file system ignores
// case. parseEntryPath refuses these names, which keeps a sender from delivering a file that would
// be taken for a part file or sidecar.
bool isPartSchemeName(std::string_view name) {
  std::string n = common::ToLowerAscii(name);
  if (EndsWith(n, ".part.meta.json") || EndsWith(n, ".part.meta.json.tmp")) return true;
  // ".<name>.part" with a name of at least one character.
  return n.size() > 6 && n[0] == '.' && EndsWith(n, ".part");
}

// Cuts the folder's own path out of a message. With root "/srv/dl", "open /srv/dl/a/b: denied"
// becomes "open a/b: denied" and "stat /srv/dl: denied" becomes "stat .: denied". "/srv/dl2/x"
// stays, since the match must end at a separator or a delimiter. A root of "/" would match every
// slash, so the message is returned as it is.
std::string relativeToDownloads(std::string msg, const std::string& root) {
  if (root.empty() || root == "/") return msg;
  auto strip = [&msg](const std::string& dir) {
    for (size_t pos = 0; (pos = msg.find(dir, pos)) != std::string::npos;) {
      size_t end = pos + dir.size();
      if (end < msg.size() && msg[end] == '/') {
        // `pos` is not advanced: the text after the cut now starts there and may itself hold the
        // folder again.
        msg.erase(pos, dir.size() + 1);
      } else if (end == msg.size() || msg[end] == ':' || msg[end] == ' ' || msg[end] == '"') {
        msg.replace(pos, dir.size(), ".");
        pos += 1;
      } else {
        pos = end;
      }
    }
  };
  strip(root);
  // When the folder is reached through a link, messages may carry its resolved path, so that form
  // is removed in a second pass.
  if (auto real = safefs::RealPath(root); real.ok() && *real != root && *real != "/") strip(*real);
  return msg;
}

// Case and surrounding blanks are ignored. Anything else, including an empty string, becomes
// "rename", so callers need to test only for the other two.
std::string normalizeConflictStrategy(std::string_view strategy) {
  std::string s = common::ToLowerAscii(common::TrimSpace(strategy));
  if (s == "skip" || s == "overwrite") return s;
  return "rename";
}

// The form in which two announced paths are compared: "a\b" and " a/b " both give "a/b".
std::string canonicalRelativePath(std::string_view rel) {
  return common::Clean(SlashForm(common::TrimSpace(rel)), PathStyle::kPosix);
}

bool sameCleanRelativePath(std::string_view a, std::string_view b) {
  return canonicalRelativePath(a) == canonicalRelativePath(b);
}

// Works on the text as sent, without cleaning it: "/a/b" and "a\b" give "a", and "./a" gives ".".
// Only one leading slash is dropped, so "//a" gives an empty string.
std::string topLevelComponent(std::string_view rel) {
  std::string s = std::string(common::TrimSpace(SlashForm(rel)));
  if (!s.empty() && s[0] == '/') s.erase(0, 1);
  if (s.empty()) return "";
  auto pos = s.find('/');
  return pos == std::string::npos ? s : s.substr(0, pos);
}

// A NUL byte is refused in every style, because system calls take C strings and would see a
// shorter path than the one checked. The remaining rules apply to Windows names only.
Error checkPortableName(std::string_view rel, PathStyle style) {
  if (rel.find('\0') != std::string_view::npos) return unsafeRelativePath(rel);
  if (style != PathStyle::kWindows) return Error();
  static const std::array<std::string_view, 6> kPlain = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const auto& elem : common::SplitElements(SlashForm(rel), PathStyle::kPosix)) {
    // Steps, not names; without this the trailing dot test below would refuse them.
    if (elem == "." || elem == "..") continue;
    // On Windows a colon marks a drive or an alternate data stream, so "a.txt:b" would write into
    // "a.txt".
    if (elem.find(':') != std::string::npos) return unsafeRelativePath(rel);
    char last = elem.back();
    // Windows drops trailing dots and blanks, so "a." would open "a", a different name from the
    // one checked.
    if (last == '.' || last == ' ') return unsafeRelativePath(rel);
    // Reserved device names, also with an extension ("nul.txt") and with
    // blanks before it ("con .txt" is still CON).
    std::string stem = common::ToLowerAscii(elem.substr(0, elem.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    bool reserved = std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end();
    // COM1-9 and LPT1-9, also with a superscript digit ("COM\u00b9").
    if (StartsWith(stem, "com") || StartsWith(stem, "lpt")) {
      // The rest must be exactly one digit: "com1" leaves "1" and is reserved, while "com0",
      // "com10" and "command" pass. A superscript digit takes two bytes in UTF-8, so it is
      // compared as a string.
      std::string_view n = std::string_view(stem).substr(3);
      reserved = reserved || (n.size() == 1 && n[0] >= '1' && n[0] <= '9') || n == "\xc2\xb9" || n == "\xc2\xb2" ||
                 n == "\xc2\xb3";
    }
    if (reserved) return unsafeRelativePath(rel);
  }
  return Error();
}

// A relative folder, and the default "downloads" for an empty one, is resolved against the working
// directory on each call; changing that directory between calls changes the result.
Result<std::string> absoluteDownloadDir(std::string_view download_dir) {
  std::string dir = download_dir.empty() ? std::string("downloads") : std::string(download_dir);
  if (!common::IsAbs(dir)) {
    std::string cwd;
    if (int err = sysfs::CurrentDir(cwd)) return Error("getwd: " + common::ErrnoText(err), ErrorKind::kIO);
    dir = common::Join(cwd, dir);
  }
  return common::Clean(dir);
}

// An entry without a kind counts as a file. An unknown kind is not an error here but becomes
// kOther, which the caller has to handle.
EntryPath::Kind parseEntryKind(std::string_view kind) {
  if (kind.empty() || kind == "file") return EntryPath::Kind::kFile;
  if (kind == "directory") return EntryPath::Kind::kDirectory;
  if (kind == "symlink") return EntryPath::Kind::kSymlink;
  return EntryPath::Kind::kOther;
}

// Reduces the announced path to a relative one: "../../a/b" and "/a/b" both become "a/b". Without
// a usable relativePath the base name of meta.name is taken. The result is checked only after this
// reduction, so the checks see the path that is really used.
Result<EntryPath> parseEntryPath(const FileMetadata& meta, PathStyle style) {
  EntryPath p;
  p.kind = parseEntryKind(meta.kind);
  p.received = std::string(common::TrimSpace(meta.relativePath));
  std::string slash = SlashForm(p.received);
  p.separators = static_cast<int>(std::count(slash.begin(), slash.end(), '/'));
  {
    // Taken from the path as sent, not the cleaned one: "x/../a" gives top "x" although `rel`
    // becomes "a". The separator count above is likewise of the sent form.
    std::string_view t = slash;
    if (!t.empty() && t[0] == '/') t.remove_prefix(1);
    p.top = std::string(t.substr(0, t.find('/')));
  }
  // (`slash` is already trimmed: its canonical form is its clean form.)
  std::string rel = p.received.empty() ? canonicalRelativePath(common::Base(SlashForm(meta.name), PathStyle::kPosix))
                                        : common::Clean(slash, PathStyle::kPosix);
  // Cleaning has gathered any ".." steps at the front, so dropping them there leaves none further
  // inside. A lone ".." has no slash and remains; Under deals with it.
  if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  while (StartsWith(rel, "../")) rel.erase(0, 3);
  if (rel.empty() || rel == ".") rel = common::Base(SlashForm(meta.name), PathStyle::kPosix);
  if (auto err = checkPortableName(rel, style); !err.ok()) return err;
  // Every component is tested, not just the last, so "a/.x.part/b" is refused as well. After the
  // last component `j` is the size, and `i` then passes it and ends the loop.
  for (size_t i = 0; i <= rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    if (j > i && isPartSchemeName(std::string_view(rel).substr(i, j - i))) return unsafeRelativePath(rel);
    i = j + 1;
  }
  // What is left is a clean relative path, "." or ".." (the base name of
  // the entry's name may be either), or "/" (the base name of "/").
  if (!rel.empty() && rel[0] == '/') return unsafeRelativePath(rel);
  p.rel = std::move(rel);
  return p;
}

// `root` must be absolute and clean, as absoluteDownloadDir returns it. "/srv/dl" and "a/b" give
// "/srv/dl/a/b"; a root that already ends in a separator, such as "/", gets no second one.
Result<std::string> EntryPath::Under(const std::string& root) const {
  if (rel == ".") return root;
  if (rel == "..") {
    auto up = common::JoinWithin(root, rel);
    if (!up.ok()) return unsafeRelativePath(rel);
    return up;
  }
  // A clean root and a clean relative path without "." or ".." steps: their
  // join is clean as it is.
  const char sep = common::Separator(common::NativePathStyle());
  std::string out;
  out.reserve(root.size() + 1 + rel.size());
  out = root;
  if (!out.empty() && !common::IsSeparator(out.back(), common::NativePathStyle())) out.push_back(sep);
  // Start of the appended part: on Windows only its slashes are converted, and the root is left as
  // given.
  const size_t at = out.size();
  out += rel;
  if (sep != '/') std::replace(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), '/', sep);
  return out;
}

// For "a/b/c" this is "a/b" and Name() is "c"; for "c" it is empty. Both views point into `rel`,
// so they must not outlive this EntryPath or a change of `rel`.
std::string_view EntryPath::Folder() const {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
}

std::string_view EntryPath::Name() const {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
}

// Links on disk are not considered here, so a caller that goes on to open the path needs
// checkResolvedWithin as well, as negotiateResumeForDownload does.
Result<std::string> resolveReceivePath(std::string_view download_dir, const FileMetadata& meta) {
  auto p = parseEntryPath(meta);
  if (!p.ok()) return p.error();
  auto dir = absoluteDownloadDir(download_dir);
  if (!dir.ok()) return dir.error();
  return p->Under(*dir);
}

// Tests twice, first as text and then with links resolved. If "out" in the folder is a link to
// "/etc", the target "out/x" passes the first test, but its real parent is "/etc" and the second
// refuses it. The folder itself is no valid target.
Error checkResolvedWithin(std::string_view download_dir, const std::string& target, std::string_view rel) {
  auto dir = absoluteDownloadDir(download_dir);
  if (!dir.ok()) return dir.error();
  std::string clean_target = common::Clean(target);
  if (clean_target == *dir || !common::IsWithin(*dir, clean_target)) return unsafeRelativePath(rel);
  // Both sides are resolved; otherwise a download folder that is itself a link would make every
  // target look outside. On the target side only the parent is resolved, so the last component may
  // still be absent.
  std::string real_dir = safefs::ResolveExisting(*dir);
  std::string real_parent = safefs::ResolveExisting(common::Dir(clean_target));
  if (!common::IsWithin(real_dir, real_parent)) return unsafeRelativePath(rel);
  return Error();
}

// The same name gives the same part name each time, which resuming depends on. The ending's 19
// bytes are reserved so that the sidecar and its temporary file fit the limit too. With a limit of
// 255, names up to 235 bytes are kept whole, and longer ones keep at most 218 bytes plus a tag.
std::string partFileName(std::string_view name) {
  // ".part.meta.json.tmp" is the longest ending a part file's name gets.
  constexpr std::string_view kLongestEnding = ".part.meta.json.tmp";
  if (1 + name.size() + kLongestEnding.size() <= kMaxNameBytes) return "." + std::string(name) + ".part";
  // FNV-1a: stable across builds and platforms, so that a part file is
  // found again by a later daemon.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static const char* hex = "0123456789abcdef";
  // "~" and 16 hex digits, 17 bytes. The hash covers the whole name, so long names that differ
  // only in the part cut off still get different part files.
  std::string tag = "~";
  for (int shift = 60; shift >= 0; shift -= 4) tag.push_back(hex[(h >> shift) & 15]);
  // Names reaching this point are at least 17 bytes longer than `keep`, so reading name[keep]
  // below stays in range.
  size_t keep = kMaxNameBytes - 1 - tag.size() - kLongestEnding.size();
  // Never cut a UTF-8 character in two.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return "." + std::string(name.substr(0, keep)) + tag + ".part";
}

std::string partTmpPath(const std::string& target) {
  return common::Join(common::Dir(target), partFileName(common::Base(target)));
}

// The older scheme: "a.txt" has its part in "a.txt.part", where partTmpPath gives ".a.txt.part".
// It is used only to find and move what is already there.
std::string legacyPartTmpPath(const std::string& target) { return target + ".part"; }

// forEachPartSidecar gets the part's path back by cutting this ending off, so both must change
// together.
std::string resumeSidecarPath(const std::string& part) { return part + ".meta.json"; }

// Not a pure lookup: it moves a part and sidecar from the legacy names to the current ones. That
// happens only when the current part is absent and both legacy files exist, since a lone
// "a.txt.part" may be an ordinary received file. If the lookup of the current part fails, nothing
// is moved.
std::string resolvePartTmpPath(const std::string& target) {
  std::string part = partTmpPath(target);
  if (LExists(part) != 0) return part;
  std::string legacy = legacyPartTmpPath(target);
  std::string legacy_sidecar = resumeSidecarPath(legacy);
  if (LExists(legacy) != 1 || LExists(legacy_sidecar) != 1) return part;
  // rename(2) moves a link itself, never what it points to. Best effort:
  // when a move fails the file is received from the start; hiding is
  // cosmetic.
  if (sysfs::Rename(legacy, part, true) == 0) (void)markPathHidden(part);
  (void)sysfs::Rename(legacy_sidecar, resumeSidecarPath(part), true);
  return part;
}

// The keys must stay those decodeResumeSidecar reads, because sidecars outlive the process.
// Unknown values are left out; name, relativePath, size and updatedAt are written in any case.
common::Json ResumeSidecar::ToJson() const {
  common::Json j = common::Json::object();
  j["name"] = name;
  j["relativePath"] = relativePath;
  common::PutOmitEmpty(j, "sha256", sha256);
  j["size"] = size;
  if (modifiedAt != 0) j["modifiedAt"] = modifiedAt;
  common::PutOmitEmpty(j, "peerIp", peerIp);
  common::PutOmitEmpty(j, "peerDeviceId", peerDeviceId);
  common::PutOmitEmpty(j, "taskId", taskId);
  j["updatedAt"] = updatedAt;
  return j;
}

// The sender must match exactly. The other fields count only when both sides know them, with 0 or
// empty meaning unknown: a stored size of 100 agrees with an announced 0 but not with 120. Hashes
// are compared without regard to letter case.
bool sidecarMatches(const ResumeSidecar& sc, const FileMetadata& meta, const Sender& sender) {
  if (sc.peerIp != sender.ip || sc.peerDeviceId != sender.deviceId) return false;
  if (sc.size != 0 && meta.size != 0 && sc.size != meta.size) return false;
  if (!sc.relativePath.empty() && !meta.relativePath.empty() &&
      !sameCleanRelativePath(sc.relativePath, meta.relativePath)) {
    return false;
  }
  return sc.sha256.empty() || meta.sha256.empty() || EqualFoldAscii(sc.sha256, meta.sha256);
}

std::string encodeResumeSidecar(std::string_view task_id, const FileMetadata& meta, const Sender& sender) {
  ResumeSidecar sc;
  sc.name = meta.name;
  sc.relativePath = meta.relativePath;
  sc.sha256 = meta.sha256;
  sc.size = meta.size;
  sc.modifiedAt = meta.modifiedAt;
  sc.peerIp = sender.ip;
  sc.peerDeviceId = sender.deviceId;
  sc.taskId = std::string(task_id);
  sc.updatedAt = common::Time::NowUTC().Format();
  return common::EncodeJson(sc.ToJson());
}

Error writeResumeSidecar(const std::string& part, std::string_view task_id, const FileMetadata& meta,
                         const Sender& sender) {
  std::string path = resumeSidecarPath(part);
  return safefs::WriteFileAtomic(path, encodeResumeSidecar(task_id, meta, sender), common::kFileMode);
}

// A missing, unreadable or malformed sidecar all come back as an error, and callers treat them
// alike: the part is not continued, and cleanup leaves it alone.
Result<ResumeSidecar> readResumeSidecar(const std::string& part) {
  auto data = safefs::ReadNoFollow(resumeSidecarPath(part));
  if (!data.ok()) return data.error();
  return decodeResumeSidecar(*data);
}

Result<ResumeSidecar> decodeResumeSidecar(std::string_view data) {
  auto doc = common::ParseJson(data);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return Error("resume sidecar: not a JSON object", ErrorKind::kIO);
  ResumeSidecar sc;
  common::ObjectReader r(*doc, "resume sidecar");
  r.Str("name", sc.name).Str("relativePath", sc.relativePath).Str("sha256", sc.sha256).Int("size", sc.size);
  r.Int("modifiedAt", sc.modifiedAt).Str("peerIp", sc.peerIp).Str("peerDeviceId", sc.peerDeviceId);
  r.Str("taskId", sc.taskId).Str("updatedAt", sc.updatedAt);
  // Field errors gather in the reader and are tested once after the last field, so a half-filled
  // sidecar is not returned.
  if (!r.ok()) return r.error();
  return sc;
}

// Returns 0 when there is no part for `candidate`, 1 when there is one this entry and sender may
// continue, and 2 when there is one that belongs to something else or has no readable sidecar.
// Legacy files may be moved on the way.
Result<int> partialState(const std::string& candidate, const FileMetadata& meta, const Sender& sender) {
  std::string part = partTmpPath(candidate);
  int ex = LExists(part);
  if (ex == 0) {
    // Looked up once for every incoming file: the legacy name is moved only
    // when it exists, and only then is the part path looked up again.
    if (LExists(resumeSidecarPath(legacyPartTmpPath(candidate))) != 1) return 0;
    part = resolvePartTmpPath(candidate);
    ex = LExists(part);
    // Still absent when the legacy sidecar stood alone or the move failed.
    if (ex == 0) return 0;
  }
  if (ex < 0) return common::SysError("lstat", part, -ex);
  auto sc = readResumeSidecar(part);
  if (!sc.ok()) return 2;
  return sidecarMatches(*sc, meta, sender) ? 1 : 2;
}

// Stops at the first hit. Folders are not tested by name, only entered. A subfolder that cannot be
// listed is an error here, because "no parts" could not be claimed for it.
Result<bool> hasPartialDescendants(const std::string& folder) {
  bool found = false;
  const int err = WalkTree(folder, false, [&found](const std::string& p, sysfs::Kind kind) {
    if (kind == sysfs::Kind::kDir) return true;
    found = EndsWith(p, ".part") || EndsWith(p, ".part.meta.json");
    return !found;
  });
  if (err != 0) return Error("walk " + folder + ": " + common::ErrnoText(err), ErrorKind::kIO);
  return found;
}

// A legacy part counts only through its sidecar, for the same reason as in resolvePartTmpPath. A
// lookup that fails counts as absent.
bool hasUnfinishedReceiveArtifacts(const std::string& target) {
  std::string part = partTmpPath(target), legacy = legacyPartTmpPath(target);
  for (const auto& p : {part, resumeSidecarPath(part), resumeSidecarPath(legacy)}) {
    if (LExists(p) == 1) return true;
  }
  return false;
}

Error markPathHidden(const std::string& path) { return common::platform::SetHidden(path, true); }

// "/d/a.txt" with 2 gives "/d/a (2).txt", "a.tar.gz" with 1 gives "a.tar (1).gz", and "x" gives "x
// (1)". The dot is sought in the base name only, so one in a folder's name is not taken for an
// extension. `path` must end in its base name, without a trailing separator.
std::string renameCandidate(const std::string& path, int n) {
  std::string base = common::Base(path);
  size_t dot = base.rfind('.');
  size_t cut = dot == std::string::npos ? path.size() : path.size() - (base.size() - dot);
  return path.substr(0, cut) + " (" + std::to_string(n) + ")" + path.substr(cut);
}

// Chooses the path to write to. "skip" and "overwrite" keep `path` itself; "rename" tries it and
// then " (1)" to " (10000)" before giving up. When `known` is given it answers whether a name is
// taken, and the disk is not consulted.
Result<IncomingTarget> resolveIncomingTargetPath(const std::string& path, std::string_view strategy,
                                                 const FileMetadata& meta, const ReservedCheck& reserved,
                                                 const Sender& sender, const KnownTaken& known) {
  std::string s = normalizeConflictStrategy(strategy);
  if (known) {
    // A folder this receiver made holds no part file but its own finished
    // ones' (none left behind) and no folder with part files below.
    if (s == "skip") return IncomingTarget{path, known(path), false};
    if (s == "overwrite") return IncomingTarget{path, false, true};
    for (int n = 0; n <= 10000; ++n) {
      std::string cand = n == 0 ? path : renameCandidate(path, n);
      if (reserved && reserved(cand)) continue;
      if (!known(cand)) return IncomingTarget{cand, false, false};
    }
    return Error("failed to resolve incoming target path for " + path, ErrorKind::kPermanent);
  }
  if (s == "skip") {
    sysfs::Info info;
    const int err = sysfs::Stat(path, info);
    if (err == 0) return IncomingTarget{path, true, false};
    // Only ENOENT proves the name free. Any other failure leaves the question open and is returned
    // as an error.
    if (err == ENOENT) return IncomingTarget{path, false, false};
    return common::SysError("stat", path, err);
  }
  if (s == "overwrite") return IncomingTarget{path, false, true};
  for (int n = 0; n <= 10000; ++n) {
    std::string cand = n == 0 ? path : renameCandidate(path, n);
    if (reserved && reserved(cand)) continue;
    // Parts are looked at before the candidate itself, so that a repeated transfer finds its
    // earlier name. If "a.txt" exists and this sender left a part for "a (1).txt", the first round
    // finds the name taken and the second returns "a (1).txt" to be continued.
    auto st = partialState(cand, meta, sender);
    if (!st.ok()) return st.error();
    // Another transfer's part blocks the name even if the target does not exist yet.
    if (*st == 2) continue;
    int ex = LExists(cand);
    if (ex < 0) return common::SysError("lstat", cand, -ex);
    // A matching part wins even over an existing target; the last value is then true, as it is for
    // "overwrite".
    if (*st == 1) return IncomingTarget{cand, false, ex == 1};
    if (ex == 0) return IncomingTarget{cand, false, false};
    sysfs::Info sb;
    // An existing folder is used again only while part files lie below it, so an interrupted
    // folder transfer goes on in place. A folder without any counts as taken, and the next number
    // is tried.
    if (meta.kind == "directory" && sysfs::Stat(cand, sb) == 0 && sb.kind == sysfs::Kind::kDir) {
      auto found = hasPartialDescendants(cand);
      if (!found.ok()) return found.error();
      if (*found) return IncomingTarget{cand, false, false};
    }
  }
  return Error("failed to resolve incoming target path for " + path, ErrorKind::kPermanent);
}

// Answers a sender that asks where to continue. Accepting with offset 0 means sending from the
// start; refusing means the request does not fit the path rules or the stored part, or that a
// lookup failed. The path is checked against links before any part is looked up.
protocol::ResumeAck negotiateResumeForDownload(std::string_view download_dir, std::string_view strategy,
                                               std::string_view name, std::string_view relative_path,
                                               int64_t size, std::string_view sha256, const Sender& sender) {
  // Reasons go to the peer: paths in them are relative to the folder.
  const auto root = absoluteDownloadDir(download_dir);
  auto refuse = [&root](const std::string& reason) {
    protocol::ResumeAck a;
    a.accepted = false;
    a.reason = root.ok() ? relativeToDownloads(reason, *root) : reason;
    return a;
  };
  auto accept = [](int64_t offset, std::string_view reason) {
    protocol::ResumeAck a;
    a.accepted = true;
    a.offset = offset;
    a.reason = std::string(reason);
    return a;
  };
  FileMetadata meta;
  meta.name = std::string(name);
  meta.relativePath = std::string(relative_path);
  meta.size = size;
  auto path = resolveReceivePath(download_dir, meta);
  if (!path.ok()) return refuse(path.error().message());
  std::string rel = relative_path.empty() ? std::string(name) : std::string(relative_path);
  // Nothing below is looked at through a link that leads out of the folder.
  if (auto err = checkResolvedWithin(download_dir, *path, rel); !err.ok()) return refuse(err.message());
  // Must be set before the target is resolved, since partialState compares the hash. The kind
  // stays empty, so the request is treated as a file.
  meta.sha256 = std::string(sha256);
  auto target = resolveIncomingTargetPath(*path, strategy, meta, nullptr, sender);
  if (!target.ok()) return refuse(target.error().message());
  if (target->skipped) return accept(0, "");
  std::string part = resolvePartTmpPath(target->path);
  sysfs::Info st;
  if (int err = sysfs::Lstat(part, st)) {
    if (err == ENOENT) return accept(0, "");
    return refuse(common::SysError("lstat", part, err).message());
  }
  std::string sidecar = resumeSidecarPath(part);
  sysfs::Info sst;
  // Both must be regular files; a link or folder in either place is refused. A missing sidecar
  // passes here and is answered with offset 0 below.
  if (st.kind != sysfs::Kind::kFile || (sysfs::Lstat(sidecar, sst) == 0 && sst.kind != sysfs::Kind::kFile)) {
    return refuse(unsafeRelativePath(rel).message());
  }
  // A part of 700 bytes for a file of 1000 can give offset 700, while one of 1200 cannot be its
  // beginning and gives 0. Equal sizes pass, and the offset is then the full size.
  if (st.size > size) return accept(0, kReasonPartLarger);
  auto sc = readResumeSidecar(part);
  if (!sc.ok()) return accept(0, kReasonSidecarMissing);
  // Bytes another device left (or planted) are never continued: the file
  // comes whole and the writer starts the part file anew.
  if (sc->peerIp != sender.ip || sc->peerDeviceId != sender.deviceId) return accept(0, kReasonSenderMismatch);
  // Under "rename" partialState has already compared these fields; "overwrite" does not look at
  // parts, so here they decide.
  if (sc->size != 0 && size != 0 && sc->size != size) return refuse(std::string(kReasonSizeMismatch));
  if (!sc->relativePath.empty() && !relative_path.empty() &&
      !sameCleanRelativePath(sc->relativePath, relative_path)) {
    return refuse(std::string(kReasonRelPathMismatch));
  }
  if (!sc->sha256.empty() && !sha256.empty() && !EqualFoldAscii(sc->sha256, sha256)) {
    return refuse(std::string(kReasonHashMismatch));
  }
  return accept(st.size, "");
}

// Subfolders without access are passed over, but an error on `root` is returned. Entries with
// `safe` false are reported too, so the visitor has to test it before touching the files.
std::error_code forEachPartSidecar(const std::string& root, const std::function<void(const FoundSidecar&)>& visit) {
  const int err = WalkTree(root, true, [&](const std::string& p, sysfs::Kind kind) {
    if (kind == sysfs::Kind::kDir || !EndsWith(p, ".part.meta.json")) return true;
    FoundSidecar f;
    f.sidecar = p;
    // ".a.part.meta.json" gives ".a.part".
    f.part = f.sidecar.substr(0, f.sidecar.size() - std::string_view(".meta.json").size());
    // The listing's kind is the entry's own (links not followed).
    f.safe = kind != sysfs::Kind::kLink && kind != sysfs::Kind::kNone && common::IsWithin(root, f.sidecar);
    visit(f);
    return true;
  });
  return err == 0 ? std::error_code() : std::error_code(err, std::generic_category());
}

// Removes the parts a task left, found through the task id in their sidecars. Failed deletions are
// logged and not returned; the only error is a download folder that cannot be made absolute.
Error cleanupByTaskID(const logger::Logger& log, std::string_view download_dir, std::string_view task_id,
                      const Sender& requester) {
  std::string dir(common::TrimSpace(download_dir));
  std::string task(common::TrimSpace(task_id));
  // An empty folder would otherwise turn into the default "downloads", and an empty task would
  // match every sidecar without a task id.
  if (dir.empty() || task.empty()) return Error();
  auto abs = absoluteDownloadDir(dir);
  if (!abs.ok()) return abs.error();
  int deleted = 0, skipped = 0;
  // A walk that stops early leaves the rest for the next request of the task.
  (void)forEachPartSidecar(*abs, [&](const FoundSidecar& f) {
    if (!f.safe) {
      ++skipped;
      return;
    }
    auto sc = readResumeSidecar(f.part);
    if (!sc.ok() || common::TrimSpace(sc->taskId) != task) return;
    // A task id is no secret: only the peer that sent the part may drop it.
    if (sc->peerIp != requester.ip || sc->peerDeviceId != requester.deviceId) return;
    std::string base = common::Base(f.part);
    // Only names of the current scheme are deleted; a legacy "a.part" is counted as skipped and
    // stays.
    if (!StartsWith(base, ".") || !EndsWith(base, ".part")) {
      ++skipped;
      return;
    }
    sysfs::Info pst;
    if (sysfs::Lstat(f.part, pst) == 0 && pst.kind == sysfs::Kind::kLink) {
      ++skipped;
      return;
    }
    // The sidecar goes first, and if it cannot be removed the part is kept, so the pair stays
    // whole for another try. ENOENT counts as done.
    if (int err = sysfs::Unlink(f.sidecar); err != 0 && err != ENOENT) {
      log.Warn("cleanup sidecar remove failed", {{"path", f.sidecar}, {"err", common::ErrnoText(err)}});
      return;
    }
    if (int err = sysfs::Unlink(f.part); err == 0 || err == ENOENT) {
      ++deleted;
    } else {
      log.Warn("cleanup part remove failed", {{"path", f.part}, {"err", common::ErrnoText(err)}});
    }
  });
  if (deleted > 0 || skipped > 0) {
    log.Info("cleanup by task", {{"taskId", task}, {"deleted", deleted}, {"skipped", skipped}});
  }
  return Error();
}

// Cuts to at most `max` bytes without splitting a UTF-8 character. "aé" is the bytes 61 C3 A9:
// with a max of 2, text[2] is a continuation byte, the cut steps back to C3, and "a" is left.
std::string truncateReceivedText(std::string text, size_t max) {
  if (text.size() <= max) return text;
  // text[max] is the first byte dropped; when it continues a character,
  // that character started before the cut and is dropped whole. Invalid
  // sequences (no lead byte within 3 steps) are cut at `max`.
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  size_t cut = max;
  while (cut > 0 && max - cut < 3 && continuation(cut)) --cut;
  if (continuation(cut)) cut = max;
  text.resize(cut);
  return text;
}

}  // namespace drovel::receive
