/*
 * Walks the given roots and turns what it finds into entries, collected in one batch across roots
 * and passed to a flush callback when full. The walker keeps a set of paths already emitted, so
 * roots that overlap give no duplicates. In the scanner task each entry is first counted by the
 * profile, then its batch is sorted, given sidecar metadata, overlaid with the caller's specs and
 * put on the queue. That order matters: reading a sidecar replaces all metadata of an entry, so
 * the specs must come after it. The spec index also decides, during the walk, which media files
 * are not expanded into their companions.
 */
#include "scan/scan.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include "common/env.h"
#include "common/files.h"
#include "common/jsonfields.h"
#include "common/sys_fs.h"
#include "media/media.h"

namespace drovel::scan {

using common::ErrorKind;
using common::Json;

namespace {

constexpr PathStyle kNative = common::NativePathStyle();

namespace sysfs = common::sysfs;

// Rounds down, also before 1970, where C++ division alone would round towards zero. For example
// -1500000 ns divides to -1 with remainder -500000, so the result is -2 ms.
int64_t mtimeMillis(const sysfs::Info& st) {
  int64_t ms = st.mtimeNs / 1000000;
  if (st.mtimeNs % 1000000 < 0) --ms;
  return ms;
}

// Masks off the file type and the setuid, setgid and sticky bits: 0100644 becomes 0644.
uint32_t permBits(const sysfs::Info& st) { return static_cast<uint32_t>(st.mode & 0777); }

// Reports on a link itself, not its target, which is what lets the walk treat links as items of
// their own. A zero code from the system layer means success.
Error lstatPath(const std::string& path, sysfs::Info& st) {
  if (int err = sysfs::Lstat(path, st)) return common::SysError("lstat", path, err);
  return Error();
}

Result<std::string> readLinkText(const std::string& path) {
  std::string out;
  if (int err = sysfs::ReadLink(path, out)) return common::SysError("readlink", path, err);
  return out;
}

// The names of a folder in byte order, "." and ".." left out.
Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  std::vector<sysfs::DirEntry> entries;
  if (int err = sysfs::ListDir(dir, entries)) return common::SysError("open", dir, err);
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& e : entries) names.push_back(std::move(e.name));
  // Directory listings come in no guaranteed order, so sorting makes the walk repeatable. The
  // comparison is by byte: "B" comes before "a".
  std::sort(names.begin(), names.end());
  return names;
}

// One walk: the seen set and the batch.
class ScanWalker {
 public:
  ScanWalker(int64_t batch_size, const MediaExpandSkipFn& skip, const ScanObserver& observer, const ScanFlush& flush)
      : batchSize_(static_cast<size_t>(batch_size < 1 ? kDefaultScanBatch : batch_size)),
        skip_(skip),
        observer_(observer),
        flush_(flush) {
    // Caps the memory taken up front; a batch size of 8192 starts with room for 4096 entries and
    // grows only if the walk finds more.
    batch_.reserve(std::min<size_t>(batchSize_, 4096));
  }

  // The root's kind decides how its entries are named: a folder is walked and its name leads each
  // relative path, while anything else is visited alone under its bare name.
  Error walkRoot(const std::string& root) {
    sysfs::Info st;
    if (Error e = lstatPath(root, st); !e.ok()) return e;
    // A root that is a link to a folder also lands here, because its own kind is a link, so it is
    // sent as a link and not descended into.
    if (st.kind != sysfs::Kind::kDir) {
      bool is_dir = false;
      return visit(root, false, root, is_dir);
    }
    return walkTree(root);
  }

  // Must follow the last root, or the entries of the partial batch would be lost. With nothing
  // pending the callback is not called, so it never receives an empty batch.
  Error finish() {
    if (batch_.empty()) return Error();
    return flushBatch();
  }

 private:
  // Depth first, the folder before its contents, names in byte order, links
  // not followed. Iterative so a deep tree cannot exhaust the stack.
  Error walkTree(const std::string& root) {
    // One open folder on the explicit stack; `next` is the index of the first name not yet
    // visited, so the walk can resume here after a subfolder is done.
    struct Frame {
      std::string dir;
      std::vector<std::string> names;
      size_t next = 0;
    };
    bool is_dir = false;
    if (Error e = visit(root, true, root, is_dir); !e.ok()) return e;
    // The visit looks at the root's status afresh, so a root that stopped being a folder since the
    // check in walkRoot is emitted as what it is now and not listed.
    if (!is_dir) return Error();
    std::vector<Frame> stack;
    auto names = readDirNames(root);
    if (!names) return names.error();
    stack.push_back(Frame{root, std::move(*names), 0});
    while (!stack.empty()) {
      // This reference is valid only until the push at the end of the loop, which may move the
      // frames. The path is therefore built, and `next` advanced, before that push.
      Frame& top = stack.back();
      if (top.next >= top.names.size()) {
        stack.pop_back();
        continue;
      }
      std::string path = common::Join(top.dir, top.names[top.next++], kNative);
      if (Error e = visit(root, true, path, is_dir); !e.ok()) return e;
      // A folder seen before still reports true here, so its contents are walked again and emit
      // drops the repeats. With roots "/a/b" and "/a", the second walk goes through "/a/b" once
      // more without adding its entries twice.
      if (!is_dir) continue;
      auto sub = readDirNames(path);
      if (!sub) return sub.error();
      stack.push_back(Frame{std::move(path), std::move(*sub), 0});
    }
    return Error();
  }

  // Emits the entries of one path; `isDir` tells the tree walk to descend.
  Error visit(const std::string& root, bool walking, const std::string& path, bool& is_dir) {
    // Cleared first because the tree walk reuses one variable for all its visits; a stale true
    // would make it try to list a file as a folder.
    is_dir = false;
    sysfs::Info st;
    if (Error e = lstatPath(path, st); !e.ok()) return e;
    SendEntry e;
    e.path = path;
    e.relativePath = deriveRelativePath(root, walking, path, kNative);
    e.modifiedAt = mtimeMillis(st);
    e.mode = permBits(st);
    if (st.kind == sysfs::Kind::kLink) {
      // A link that cannot be read ends the walk; a dangling one is fine, since only its text is
      // needed.
      auto target = readLinkText(path);
      if (!target) return target.error();
      e.kind = "symlink";
      e.linkTarget = std::move(*target);
      return emit(std::move(e));
    }
    if (st.kind == sysfs::Kind::kDir) {
      is_dir = true;
      e.kind = "directory";
      return emit(std::move(e));
    }
    // Named pipes, sockets and devices are never sent: opening one could
    // block the send forever and its bytes are not a file's content.
    if (st.kind != sysfs::Kind::kFile) return Error();
    e.kind = "file";
    e.size = st.size;
    // The cheap extension test comes first, so the spec lookup and the asset resolution run only
    // for names that could have companions. A file the caller has already expanded goes out alone.
    if (!mayNeedMediaCompanion(path) || (skip_ && skip_(path))) return emit(std::move(e));
    auto asset = media::ResolveAsset(path);
    // Failure to resolve is not a scan error: the file is sent as an ordinary one.
    if (!asset) return emit(std::move(e));
    // Once resolved, the entries come from the resource list alone; the entry built above is not
    // emitted separately.
    for (const auto& res : asset->resources) {
      // emit would drop a repeated path too, but testing here saves the status call.
      if (res.path.empty() || seen_.count(res.path) != 0) continue;
      sysfs::Info cst;
      // A resource that is missing or not a regular file is passed over, whereas a status failure
      // on the visited path itself ends the walk.
      if (sysfs::Lstat(res.path, cst) != 0 || cst.kind != sysfs::Kind::kFile) continue;
      SendEntry c;
      c.path = res.path;
      c.relativePath = deriveRelativePath(root, walking, res.path, kNative);
      c.kind = "file";
      c.size = cst.size;
      c.modifiedAt = mtimeMillis(cst);
      c.mode = permBits(cst);
      if (Error err = emit(std::move(c)); !err.ok()) return err;
    }
    return Error();
  }

  // The path is recorded before the observer runs, so observer and batch see it at most once. The
  // flush happens as soon as the batch is full: with a size of 2 and three entries, the second
  // triggers it and the third waits for finish.
  Error emit(SendEntry&& e) {
    if (!seen_.insert(e.path).second) return Error();
    if (observer_) {
      if (Error err = observer_(e); !err.ok()) return err;
    }
    batch_.push_back(std::move(e));
    if (batch_.size() >= batchSize_) return flushBatch();
    return Error();
  }

  // The swap empties the member before the callback runs, so the receiver owns its list and no
  // entry is handed over twice, even when the callback fails. The swap also takes the storage
  // away, hence the new reserve.
  Error flushBatch() {
    std::vector<SendEntry> out;
    out.swap(batch_);
    batch_.reserve(std::min<size_t>(batchSize_, 4096));
    return flush_ ? flush_(std::move(out)) : Error();
  }

  size_t batchSize_;
  // These three are references to the caller's functions, which must outlive the walker.
  const MediaExpandSkipFn& skip_;
  const ScanObserver& observer_;
  const ScanFlush& flush_;
  // Kept for the whole walk and not cleared between batches or roots; it grows by one path per
  // emitted entry.
  std::unordered_set<std::string> seen_;
  std::vector<SendEntry> batch_;
};

int kindRank(const std::string& kind) {
  if (kind == "directory") return 0;
  if (kind == "symlink") return 1;
  if (kind.empty() || kind == "file") return 2;
  return 3;
}

// Must agree with rank 2 in kindRank, so that an entry without a kind is counted, sized and sorted
// as a file.
bool isFileKind(const std::string& kind) { return kind.empty() || kind == "file"; }

}  // namespace

// ---- SendPathSpec JSON ----

namespace {
// One table serves both writing and reading. The media keys sit flat beside "path" rather than in
// a nested object, and their table is the one used to read sidecars, so a change to it affects
// both formats.
constexpr auto kSendPathSpecJson = common::JsonRecord("SendPathSpec",
    common::Field<&SendPathSpec::path>("path"),
    common::Field<&SendPathSpec::relativePath>("relativePath", common::kOmitEmpty),
    common::Embed<&SendPathSpec::media, protocol::kMediaAttributesJson>(),
    common::Field<&SendPathSpec::mediaExpanded>("mediaExpanded", common::kOmitEmpty));
}  // namespace

Json SendPathSpecToJson(const SendPathSpec& spec) { return common::EncodeRecord(kSendPathSpecJson, spec); }

Result<SendPathSpec> SendPathSpecFromJson(const Json& value) { return common::DecodeRecord(kSendPathSpecJson, value); }

// ---- profile ----

void SendScanProfile::observe(const SendEntry& entry) {
  if (isFileKind(entry.kind)) {
    files++;
    totalBytes += estimatedTransferBytes(entry);
    // Tests the recorded size, not the estimate added above.
    if (entry.size <= kSmallFileBytes) smallFiles++;
    if (!isLightweightPlainRegularEntry(entry)) plainOnly = false;
  } else if (entry.kind == "directory") {
    dirs++;
  } else {
    plainOnly = false;
  }
  // The minimum file count is tested before the division, so `files` cannot be zero there. With
  // 1000 files of 40000 bytes the total is 40000000, above the 33554432 minimum, and the average
  // is well under 262144. Exactly 900 small files out of 1000 still pass, as 90000 >= 90000; 899
  // do not.
  if (!lightweight && files >= kLightweightMinFiles && totalBytes >= kLightweightMinTotalBytes &&
      smallFiles * 100 >= files * 90 && totalBytes / files <= kSmallFileBytes) {
    // plainOnly never returns to true, so one link or media file before this point keeps the mode
    // off for the whole send. After the switch, later media files do not turn it off.
    lightweight = plainOnly;
  }
}

SendScanProfile newSendScanProfile() { return SendScanProfile{}; }

bool lightweightModeEnabled(const SendScanProfile* profile) { return profile != nullptr && profile->lightweight; }

// ---- spec index and matching ----

SpecIndex buildSendPathSpecIndex(const std::vector<SendPathSpec>& specs, PathStyle style) {
  if (specs.empty()) return std::nullopt;
  SendPathSpecIndex idx;
  idx.style = style;
  for (const auto& spec : specs) {
    // Trimming comes before cleaning so that " /a/b/ " and "/a/b" give the same key. Lookups clean
    // their path in the same style and would miss a raw key.
    std::string key = common::Clean(common::TrimSpace(spec.path), style);
    if (key.empty() || key == ".") continue;
    SendPathSpec s = spec;
    // The stored path is the cleaned one too, since relative path overrides are later computed
    // from it.
    s.path = key;
    idx.specs[key] = std::move(s);
  }
  return idx;
}

bool sameOrDescendantPath(std::string_view path, std::string_view root, PathStyle style) {
  std::string p = common::Clean(path, style);
  std::string r = common::Clean(root, style);
  if (p == r) return true;
  // A root that already ends in a separator ("/", "C:\") is its own prefix.
  if (!r.empty() && r.back() != common::Separator(style)) r.push_back(common::Separator(style));
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0;
}

const SendPathSpec* bestMatchingSendPathSpec(std::string_view path, const SpecIndex& index) {
  if (!index || index->specs.empty()) return nullptr;
  const auto& specs = index->specs;
  std::string p = common::Clean(path, index->style);
  // The longest key that `p` equals or lies under is its nearest lexical
  // ancestor present in the index; walking up the parents finds it without
  // comparing against every key.
  for (;;) {
    // For "/a/b/c" the keys tried are "/a/b/c", "/a/b", "/a" and so on upwards, and the first hit
    // wins. The loop ends where a path is its own parent.
    auto it = specs.find(p);
    if (it != specs.end()) return &it->second;
    std::string parent = common::Dir(p, index->style);
    if (parent == p) return nullptr;
    p = std::move(parent);
  }
}

MediaExpandSkipFn makeMediaExpandSkipFn(const SpecIndex& index) {
  if (!index) return {};
  bool any =
      std::any_of(index->specs.begin(), index->specs.end(), [](const auto& kv) { return kv.second.mediaExpanded; });
  // An empty function lets the walker skip the lookup for each media file.
  if (!any) return {};
  // The returned function owns a copy of the index, so it may outlive the caller's; copies of the
  // function share that one copy.
  auto copy = std::make_shared<const SpecIndex>(index);
  return [copy](const std::string& path) {
    const SendPathSpec* s = bestMatchingSendPathSpec(path, *copy);
    // Only the nearest spec counts: a file whose own spec leaves the flag off is expanded even if
    // its folder's spec sets it.
    return s != nullptr && s->mediaExpanded;
  };
}

bool mayNeedMediaCompanion(std::string_view path) {
  std::string ext = common::ToLowerAscii(media::PathExt(path));
  return ext == ".jpg" || ext == ".jpeg" || ext == ".heic" || ext == ".mov";
}

// Entries that pass are the ones whose sidecar is not looked up in lightweight mode. Media names
// are excluded, so they keep their metadata.
bool isLightweightPlainRegularEntry(const SendEntry& entry) {
  return isFileKind(entry.kind) && entry.linkTarget.empty() && !mayNeedMediaCompanion(entry.path);
}

std::string deriveRelativePath(std::string_view root, bool walking, std::string_view path,
                               PathStyle style) {
  if (!walking) return common::Base(path, style);
  // With root "/home/pics", the path "/home/pics/a/b.txt" gives "pics/a/b.txt" and the root itself
  // gives "pics".
  std::string root_name = common::Base(common::Clean(root, style), style);
  auto rel = common::Rel(root, path, style);
  // When no relative path can be formed, the entry is placed directly under the root's name.
  if (!rel) return common::Join(root_name, common::Base(path, style), style);
  std::string r = common::Clean(*rel, style);
  if (r.empty() || r == ".") return root_name;
  return common::Join(root_name, r, style);
}

// ---- walk ----

Error walkScannedPathsWithObserver(const std::vector<std::string>& paths, int64_t batch_size,
                                   const MediaExpandSkipFn& skip, const ScanObserver& observer,
                                   const ScanFlush& flush) {
  // One walker serves all roots, so duplicates are caught across them and a batch may hold entries
  // of several.
  ScanWalker w(batch_size, skip, observer, flush);
  for (const auto& root : paths) {
    // An error skips finish, so entries still waiting in the partial batch are not handed over.
    if (Error e = w.walkRoot(root); !e.ok()) return e;
  }
  return w.finish();
}

// ---- sidecar metadata ----

Result<MediaAttributes> readSendMetadataSidecar(const std::string& path) {
  std::string sidecar = path + std::string(kSendMetadataSidecarSuffix);
  // The layer opens without waiting on a pipe under the sidecar's name and
  // refuses anything but a regular file (EISDIR, EINVAL).
  sysfs::Handle fd;
  if (int err = sysfs::OpenFile(sidecar, sysfs::kRead, 0, fd)) {
    if (err == ENOENT) return MediaAttributes{};
    // A name so long that its sidecar's name cannot exist has no sidecar
    // (Windows may call such a name invalid rather than too long).
    if (err == ENAMETOOLONG || (err == EINVAL && common::Base(sidecar).size() > 255)) return MediaAttributes{};
    if (err == EISDIR || err == EINVAL) {
      return Error("read send metadata sidecar " + sidecar + ": not a regular file", ErrorKind::kIO);
    }
    return common::SysError("open send metadata sidecar", sidecar, err);
  }
  // A file too large is refused once the reading passes the limit.
  std::string data;
  char buf[8192];
  for (;;) {
    size_t n = 0;
    if (int err = sysfs::Read(fd, buf, sizeof buf, n)) {
      return common::SysError("read send metadata sidecar", sidecar, err);
    }
    if (n == 0) break;
    data.append(buf, n);
    // Checked after each chunk, so a file that grows while being read is bounded too: at most
    // 1048576 + 8192 bytes are ever held. A file of exactly 1048576 bytes is accepted.
    if (static_cast<int64_t>(data.size()) > kMaxSendMetadataSidecarBytes) {
      return Error("read send metadata sidecar " + sidecar + ": file too large", ErrorKind::kIO);
    }
  }
  (void)fd.Close();

  auto doc = common::ParseJson(data);
  if (!doc) return doc.error().Wrap("decode send metadata sidecar " + sidecar);
  if (!doc->is_object()) {
    return Error("decode send metadata sidecar " + sidecar + ": json: cannot unmarshal " +
                     std::string(common::JsonTypeName(*doc)) + " into value of type sendMetadata",
                 ErrorKind::kPermanent);
  }
  // The upload path writes "kind" beside the eight keys; it is not read back.
  auto m = common::DecodeRecord(protocol::kMediaAttributesJson, *doc, "sendMetadata");
  if (!m.ok()) return m.error().Wrap("decode send metadata sidecar " + sidecar);
  return m;
}

Error hydrateSendEntryMetadata(SendEntry& entry) {
  if (entry.kind == "symlink") return Error();
  // Folders come through here as well and have sidecars beside them, not inside.
  auto m = readSendMetadataSidecar(entry.path);
  if (!m) return m.error();
  entry.media = std::move(*m);
  return Error();
}

Result<std::vector<SendEntry>> hydrateSendEntriesMetadataWithMode(std::vector<SendEntry> entries, bool lightweight) {
  for (auto& e : entries) {
    // Folders and media files are still looked up in lightweight mode; a plain file's sidecar, if
    // there is one, is not read.
    if (lightweight && isLightweightPlainRegularEntry(e)) continue;
    if (Error err = hydrateSendEntryMetadata(e); !err.ok()) return err;
  }
  return entries;
}

Result<std::vector<SendEntry>> hydrateSendEntriesMetadata(std::vector<SendEntry> entries) {
  return hydrateSendEntriesMetadataWithMode(std::move(entries), false);
}

Result<std::vector<SendEntry>> expandSendPathsForSpecs(const std::vector<std::string>& paths, const SpecIndex& index) {
  std::vector<SendEntry> all;
  MediaExpandSkipFn skip = makeMediaExpandSkipFn(index);
  // The walker keeps references to the functions passed here. The temporaries made from the null
  // observer and the lambda live until this call has returned, which is long enough.
  Error err =
      walkScannedPathsWithObserver(paths, kDefaultScanBatch, skip, nullptr, [&all](std::vector<SendEntry>&& batch) {
        for (auto& e : batch) all.push_back(std::move(e));
        return Error();
      });
  if (!err.ok()) return err;
  // The list stays in walk order; no sorting is done here.
  return hydrateSendEntriesMetadata(std::move(all));
}

// ---- per-path overrides ----

std::string applyRelativePathOverride(std::string_view entry_path, std::string_view entry_rel,
                                      std::string_view spec_path, std::string_view spec_rel, PathStyle style) {
  std::string o = common::Clean(common::TrimSpace(spec_rel), style);
  if (!o.empty() && o.front() == '.') o.erase(0, 1);
  // Makes the override relative: "/out" becomes "out".
  if (!o.empty() && o.front() == common::Separator(style)) o.erase(0, 1);
  std::replace(o.begin(), o.end(), '\\', '/');
  if (o.empty() || o == ".") return std::string(entry_rel);
  std::string ep = common::Clean(entry_path, style);
  std::string sp = common::Clean(spec_path, style);
  // The override names the spec's own path in full, including its last element, so a single file
  // can be renamed with it.
  if (ep == sp) return o;
  // Items below the spec's folder keep their place under the new name: with "/a/dir" set to "out",
  // "/a/dir/x/y" becomes "out/x/y".
  auto rel = common::Rel(sp, ep, style);
  if (!rel || *rel == ".") return o;
  std::string joined = common::Join(o, *rel, style);
  std::replace(joined.begin(), joined.end(), '\\', '/');
  return joined;
}

void applySendPathSpec(SendEntry& entry, const SendPathSpec& spec, PathStyle style) {
  if (!spec.relativePath.empty()) {
    entry.relativePath = applyRelativePathOverride(entry.path, entry.relativePath, spec.path, spec.relativePath, style);
  }
  const MediaAttributes& m = spec.media;
  MediaAttributes& e = entry.media;
  // Zero and empty strings mean "not given", so the sidecar's value survives.
  if (m.createdAt != 0) e.createdAt = m.createdAt;
  // Location and the two flags are copied unconditionally, so a spec that leaves them at their
  // defaults still replaces what the sidecar gave.
  e.latitude = m.latitude;
  e.longitude = m.longitude;
  if (!m.source.empty()) e.source = m.source;
  if (!m.intent.empty()) e.intent = m.intent;
  if (!m.assetId.empty()) e.assetId = m.assetId;
  e.isOriginal = m.isOriginal;
  e.isSubtype = m.isSubtype;
}

void applySendPathSpecs(std::vector<SendEntry>& entries, const SpecIndex& index) {
  if (entries.empty() || !index) return;
  for (auto& e : entries) {
    // Specs do not add up: an entry takes its nearest spec only, and nothing from the specs of
    // folders further up. Entries without a match stay as they are.
    if (const SendPathSpec* s = bestMatchingSendPathSpec(e.path, index)) {
      applySendPathSpec(e, *s, index->style);
    }
  }
}

std::vector<SendEntry>& orderSendEntries(std::vector<SendEntry>& entries) {
  if (entries.size() < 2) return entries;
  std::stable_sort(entries.begin(), entries.end(), [](const SendEntry& a, const SendEntry& b) {
    int ra = kindRank(a.kind), rb = kindRank(b.kind);
    if (ra != rb) return ra < rb;
    // A folder's path is a prefix of those below it and so sorts first: "a" comes before "a/b".
    return a.relativePath < b.relativePath;
  });
  return entries;
}

int64_t estimatedTransferBytes(const SendEntry& entry) {
  if (!isFileKind(entry.kind)) return 0;
  // A size of zero may mean an empty file or one not filled in, so the disk is asked; a truly
  // empty file costs one status call and still gives 0.
  if (entry.size > 0) return entry.size;
  sysfs::Info st;
  if (sysfs::Lstat(entry.path, st) != 0 || st.kind != sysfs::Kind::kFile) return 0;
  return st.size;
}

// ---- batch size ----

int64_t envIntOrDefault(const char* name, int64_t def, int64_t maximum) {
  return common::StrictPositiveInt(common::GetEnv(name), def, maximum);
}

bool hasDirectoryPath(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    sysfs::Info st;
    if (sysfs::Lstat(p, st) == 0 && st.kind == sysfs::Kind::kDir) return true;
  }
  return false;
}

int64_t sendScanBatchSize(const std::vector<std::string>& paths) {
  // Tested before the count, so one folder among many files selects this setting. The test costs a
  // status call per path until the first folder is found.
  if (hasDirectoryPath(paths)) return envIntOrDefault(kEnvScanBatchComplex, kDefaultScanBatch, kMaxScanBatch);
  if (paths.size() <= kDirectSendMaxRoots) {
    return envIntOrDefault(kEnvScanBatchDefault, kDefaultScanBatch, kMaxScanBatch);
  }
  return envIntOrDefault(kEnvScanBatchFiles, kDefaultScanBatchFiles, kMaxScanBatch);
}

int64_t legacySendScanBatchSize() {
  return common::StrictPositiveInt(common::GetEnv(kEnvScanBatchLegacy), kDefaultLegacyScanBatch,
                                   kMaxScanBatch);
}

int64_t effectiveSendScanBatchSize(const std::vector<std::string>& paths) {
  auto legacy = common::GetEnv(kEnvScanBatchLegacy);
  // Any non-empty value selects the legacy setting, even an unusable one: "abc" gives 256, not the
  // size chosen from the paths.
  if (legacy && !legacy->empty()) return legacySendScanBatchSize();
  return sendScanBatchSize(paths);
}

// ---- scanner task ----

Error runSendScan(const std::vector<std::string>& roots, const SpecIndex& index, int64_t batch_size,
                  SendScanProfile& profile, const SendScanHooks& hooks) {
  // finish and close run on every way out, exceptions included, so the
  // reader of the queue is never left waiting.
  struct Closer {
    const SendScanHooks& h;
    bool finished = false;
    void run(const Error& err, bool stopped) {
      if (finished) return;
      // Set before the hooks are called, so the destructor's later call does nothing.
      finished = true;
      if (h.finish) h.finish(err, stopped);
      if (h.close) h.close();
    }
    // This error reaches finish only when an exception leaves the function before the explicit run
    // below.
    ~Closer() { run(Error("send scan aborted", ErrorKind::kGeneric), false); }
  } guard{hooks};

  // A stop travels through the walker as an error, since that is the only way to end the walk from
  // a callback; this flag tells it apart from a real failure.
  bool stopped = false;
  const Error stop_err("send scan stopped", ErrorKind::kCancelled);
  MediaExpandSkipFn skip = makeMediaExpandSkipFn(index);
  ScanObserver observer = [&](const SendEntry& e) -> Error {
    profile.observe(e);
    return hooks.observe ? hooks.observe(e) : Error();
  };
  ScanFlush flush = [&](std::vector<SendEntry>&& batch) -> Error {
    // Sorting uses the derived relative paths, because the overrides are applied only further
    // down.
    orderSendEntries(batch);
    // The observer has already counted the whole batch, so the mode covers all of it. With batches
    // of 512 and the switch at file 1000, files 1 to 512 are looked up, while plain files from 513
    // on are not.
    auto hydrated = hydrateSendEntriesMetadataWithMode(std::move(batch), profile.lightweight);
    if (!hydrated) return hydrated.error();
    applySendPathSpecs(*hydrated, index);
    for (auto& e : *hydrated) {
      // A missing put hook counts as a stop. The rest of the batch is dropped.
      if (!hooks.put || !hooks.put(std::move(e))) {
        stopped = true;
        return stop_err;
      }
    }
    return Error();
  };
  Error err = walkScannedPathsWithObserver(roots, batch_size, skip, observer, flush);
  // Turns the stop back into success, so finish receives an empty error with `stopped` true.
  if (stopped) err = Error();
  guard.run(err, stopped);
  return err;
}

}  // namespace drovel::scan
