#include "scan/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include "common/env.h"
#include "common/files.h"
#include "media/media.h"

namespace drovel::scan {

using common::ErrorKind;
using common::Json;

namespace {

constexpr PathStyle kNative = common::NativePathStyle();

int64_t mtimeMillis(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

uint32_t permBits(const struct stat& st) { return static_cast<uint32_t>(st.st_mode & 0777); }

Error lstatPath(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) return common::SysError("lstat", path, errno);
  return Error();
}

Result<std::string> readLinkText(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return common::SysError("readlink", path, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The names of a folder in byte order, "." and ".." left out.
Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return common::SysError("open", dir, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return common::SysError("readdir", dir, err);
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One walk: the seen set and the batch.
class scanWalker {
 public:
  scanWalker(int64_t batchSize, const MediaExpandSkipFn& skip, const ScanObserver& observer,
             const ScanFlush& flush)
      : batchSize_(static_cast<size_t>(batchSize < 1 ? kDefaultScanBatch : batchSize)),
        skip_(skip),
        observer_(observer),
        flush_(flush) {
    batch_.reserve(std::min<size_t>(batchSize_, 4096));
  }

  Error walkRoot(const std::string& root) {
    struct stat st {};
    if (Error e = lstatPath(root, st)) return e;
    if (!S_ISDIR(st.st_mode)) {
      bool isDir = false;
      return visit(root, false, root, isDir);
    }
    return walkTree(root);
  }

  Error finish() {
    if (batch_.empty()) return Error();
    return flushBatch();
  }

 private:
  // Depth first, the folder before its contents, names in byte order, links
  // not followed. Iterative so a deep tree cannot exhaust the stack.
  Error walkTree(const std::string& root) {
    struct frame {
      std::string dir;
      std::vector<std::string> names;
      size_t next = 0;
    };
    bool isDir = false;
    if (Error e = visit(root, true, root, isDir)) return e;
    if (!isDir) return Error();
    std::vector<frame> stack;
    auto names = readDirNames(root);
    if (!names) return names.error();
    stack.push_back(frame{root, std::move(*names), 0});
    while (!stack.empty()) {
      frame& top = stack.back();
      if (top.next >= top.names.size()) {
        stack.pop_back();
        continue;
      }
      std::string path = common::Join(top.dir, top.names[top.next++], kNative);
      if (Error e = visit(root, true, path, isDir)) return e;
      if (!isDir) continue;
      auto sub = readDirNames(path);
      if (!sub) return sub.error();
      stack.push_back(frame{std::move(path), std::move(*sub), 0});
    }
    return Error();
  }

  // Emits the entries of one path; `isDir` tells the tree walk to descend.
  Error visit(const std::string& root, bool walking, const std::string& path, bool& isDir) {
    isDir = false;
    struct stat st {};
    if (Error e = lstatPath(path, st)) return e;
    sendEntry e;
    e.Path = path;
    e.RelativePath = deriveRelativePath(root, walking, path, kNative);
    e.ModifiedAt = mtimeMillis(st);
    e.Mode = permBits(st);
    if (S_ISLNK(st.st_mode)) {
      auto target = readLinkText(path);
      if (!target) return target.error();
      e.Kind = "symlink";
      e.LinkTarget = std::move(*target);
      return emit(std::move(e));
    }
    if (S_ISDIR(st.st_mode)) {
      isDir = true;
      e.Kind = "directory";
      return emit(std::move(e));
    }
    // Named pipes, sockets and devices are never sent: opening one could
    // block the send forever and its bytes are not a file's content.
    if (!S_ISREG(st.st_mode)) return Error();
    e.Kind = "file";
    e.Size = static_cast<int64_t>(st.st_size);
    if (!mayNeedMediaCompanion(path) || (skip_ && skip_(path))) return emit(std::move(e));
    auto asset = media::ResolveAsset(path);
    if (!asset) return emit(std::move(e));
    for (const auto& res : asset->Resources) {
      if (res.Path.empty() || seen_.count(res.Path) != 0) continue;
      struct stat cst {};
      if (::lstat(res.Path.c_str(), &cst) != 0 || !S_ISREG(cst.st_mode)) continue;
      sendEntry c;
      c.Path = res.Path;
      c.RelativePath = deriveRelativePath(root, walking, res.Path, kNative);
      c.Kind = "file";
      c.Size = static_cast<int64_t>(cst.st_size);
      c.ModifiedAt = mtimeMillis(cst);
      c.Mode = permBits(cst);
      if (Error err = emit(std::move(c))) return err;
    }
    return Error();
  }

  Error emit(sendEntry&& e) {
    if (!seen_.insert(e.Path).second) return Error();
    if (observer_) {
      if (Error err = observer_(e)) return err;
    }
    batch_.push_back(std::move(e));
    if (batch_.size() >= batchSize_) return flushBatch();
    return Error();
  }

  Error flushBatch() {
    std::vector<sendEntry> out;
    out.swap(batch_);
    batch_.reserve(std::min<size_t>(batchSize_, 4096));
    return flush_ ? flush_(std::move(out)) : Error();
  }

  size_t batchSize_;
  const MediaExpandSkipFn& skip_;
  const ScanObserver& observer_;
  const ScanFlush& flush_;
  std::unordered_set<std::string> seen_;
  std::vector<sendEntry> batch_;
};

int kindRank(const std::string& kind) {
  if (kind == "directory") return 0;
  if (kind == "symlink") return 1;
  if (kind.empty() || kind == "file") return 2;
  return 3;
}

bool isFileKind(const std::string& kind) { return kind.empty() || kind == "file"; }

}  // namespace

// ---- SendPathSpec JSON ----

Json SendPathSpecToJson(const SendPathSpec& spec) {
  Json j = Json::object();
  j["path"] = spec.Path;
  common::PutOmitEmpty(j, "relativePath", spec.RelativePath);
  common::PutOmitEmpty(j, "createdAt", spec.CreatedAt);
  if (spec.Latitude != 0) j["latitude"] = spec.Latitude;
  if (spec.Longitude != 0) j["longitude"] = spec.Longitude;
  common::PutOmitEmpty(j, "source", spec.Source);
  common::PutOmitEmpty(j, "intent", spec.Intent);
  common::PutOmitEmpty(j, "assetId", spec.AssetID);
  common::PutOmitEmpty(j, "isOriginal", spec.IsOriginal);
  common::PutOmitEmpty(j, "isSubtype", spec.IsSubtype);
  common::PutOmitEmpty(j, "mediaExpanded", spec.MediaExpanded);
  return j;
}

Result<SendPathSpec> SendPathSpecFromJson(const Json& value) {
  SendPathSpec s;
  common::ObjectReader r(value, "SendPathSpec");
  r.Str("path", s.Path)
      .Str("relativePath", s.RelativePath)
      .Int("createdAt", s.CreatedAt)
      .Num("latitude", s.Latitude)
      .Num("longitude", s.Longitude)
      .Str("source", s.Source)
      .Str("intent", s.Intent)
      .Str("assetId", s.AssetID)
      .Bool("isOriginal", s.IsOriginal)
      .Bool("isSubtype", s.IsSubtype)
      .Bool("mediaExpanded", s.MediaExpanded);
  if (!r.ok()) return r.error();
  return s;
}

// ---- profile ----

void sendScanProfile::observe(const sendEntry& entry) {
  if (isFileKind(entry.Kind)) {
    files++;
    totalBytes += estimatedTransferBytes(entry);
    if (entry.Size <= kSmallFileBytes) smallFiles++;
    if (!isLightweightPlainRegularEntry(entry)) plainOnly = false;
  } else if (entry.Kind == "directory") {
    dirs++;
  } else {
    plainOnly = false;
  }
  if (!lightweight && files >= kLightweightMinFiles && totalBytes >= kLightweightMinTotalBytes &&
      smallFiles * 100 >= files * 90 && totalBytes / files <= kSmallFileBytes) {
    lightweight = plainOnly;
  }
}

sendScanProfile newSendScanProfile() { return sendScanProfile{}; }

bool lightweightModeEnabled(const sendScanProfile* profile) {
  return profile != nullptr && profile->lightweight;
}

// ---- spec index and matching ----

SpecIndex buildSendPathSpecIndex(const std::vector<SendPathSpec>& specs, PathStyle style) {
  if (specs.empty()) return std::nullopt;
  sendPathSpecIndex idx;
  idx.style = style;
  for (const auto& spec : specs) {
    std::string key = common::Clean(common::TrimSpace(spec.Path), style);
    if (key.empty() || key == ".") continue;
    SendPathSpec s = spec;
    s.Path = key;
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
    auto it = specs.find(p);
    if (it != specs.end()) return &it->second;
    std::string parent = common::Dir(p, index->style);
    if (parent == p) return nullptr;
    p = std::move(parent);
  }
}

MediaExpandSkipFn makeMediaExpandSkipFn(const SpecIndex& index) {
  if (!index) return {};
  bool any = std::any_of(index->specs.begin(), index->specs.end(),
                         [](const auto& kv) { return kv.second.MediaExpanded; });
  if (!any) return {};
  auto copy = std::make_shared<const SpecIndex>(index);
  return [copy](const std::string& path) {
    const SendPathSpec* s = bestMatchingSendPathSpec(path, *copy);
    return s != nullptr && s->MediaExpanded;
  };
}

bool mayNeedMediaCompanion(std::string_view path) {
  std::string ext = common::ToLowerAscii(media::PathExt(path));
  return ext == ".jpg" || ext == ".jpeg" || ext == ".heic" || ext == ".mov";
}

bool isLightweightPlainRegularEntry(const sendEntry& entry) {
  return isFileKind(entry.Kind) && entry.LinkTarget.empty() && !mayNeedMediaCompanion(entry.Path);
}

std::string deriveRelativePath(std::string_view root, bool walking, std::string_view path,
                               PathStyle style) {
  if (!walking) return common::Base(path, style);
  std::string rootName = common::Base(common::Clean(root, style), style);
  auto rel = common::Rel(root, path, style);
  if (!rel) return common::Join(rootName, common::Base(path, style), style);
  std::string r = common::Clean(*rel, style);
  if (r.empty() || r == ".") return rootName;
  return common::Join(rootName, r, style);
}

// ---- walk ----

Error walkScannedPathsWithObserver(const std::vector<std::string>& paths, int64_t batchSize,
                                   const MediaExpandSkipFn& skip, const ScanObserver& observer,
                                   const ScanFlush& flush) {
  scanWalker w(batchSize, skip, observer, flush);
  for (const auto& root : paths) {
    if (Error e = w.walkRoot(root)) return e;
  }
  return w.finish();
}

// ---- sidecar metadata ----

Result<sendMetadata> readSendMetadataSidecar(const std::string& path) {
  std::string sidecar = path + std::string(kSendMetadataSidecarSuffix);
  // Non-blocking open: a pipe under the sidecar's name must not hang the scan.
  int fd = ::open(sidecar.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return sendMetadata{};
    return common::SysError("open send metadata sidecar", sidecar, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return common::SysError("stat send metadata sidecar", sidecar, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("read send metadata sidecar " + sidecar + ": not a regular file", ErrorKind::kIO);
  }
  if (st.st_size > kMaxSendMetadataSidecarBytes) {
    ::close(fd);
    return Error("read send metadata sidecar " + sidecar + ": file too large", ErrorKind::kIO);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return common::SysError("read send metadata sidecar", sidecar, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > kMaxSendMetadataSidecarBytes) {
      ::close(fd);
      return Error("read send metadata sidecar " + sidecar + ": file too large", ErrorKind::kIO);
    }
  }
  ::close(fd);

  auto doc = common::ParseJson(data);
  if (!doc) return doc.error().Wrap("decode send metadata sidecar " + sidecar);
  if (!doc->is_object()) {
    return Error("decode send metadata sidecar " + sidecar + ": json: cannot unmarshal " +
                     std::string(common::JsonTypeName(*doc)) + " into value of type sendMetadata",
                 ErrorKind::kPermanent);
  }
  sendMetadata m;
  common::ObjectReader r(*doc, "sendMetadata");
  r.Int("createdAt", m.CreatedAt)
      .Num("latitude", m.Latitude)
      .Num("longitude", m.Longitude)
      .Str("source", m.Source)
      .Str("intent", m.Intent)
      .Str("assetId", m.AssetID)
      .Bool("isOriginal", m.IsOriginal)
      .Bool("isSubtype", m.IsSubtype);
  if (!r.ok()) return r.error().Wrap("decode send metadata sidecar " + sidecar);
  return m;
}

Error hydrateSendEntryMetadata(sendEntry& entry) {
  if (entry.Kind == "symlink") return Error();
  auto m = readSendMetadataSidecar(entry.Path);
  if (!m) return m.error();
  entry.CreatedAt = m->CreatedAt;
  entry.Latitude = m->Latitude;
  entry.Longitude = m->Longitude;
  entry.Source = std::move(m->Source);
  entry.Intent = std::move(m->Intent);
  entry.AssetID = std::move(m->AssetID);
  entry.IsOriginal = m->IsOriginal;
  entry.IsSubtype = m->IsSubtype;
  return Error();
}

Result<std::vector<sendEntry>> hydrateSendEntriesMetadataWithMode(std::vector<sendEntry> entries,
                                                                  bool lightweight) {
  for (auto& e : entries) {
    if (lightweight && isLightweightPlainRegularEntry(e)) continue;
    if (Error err = hydrateSendEntryMetadata(e)) return err;
  }
  return entries;
}

Result<std::vector<sendEntry>> hydrateSendEntriesMetadata(std::vector<sendEntry> entries) {
  return hydrateSendEntriesMetadataWithMode(std::move(entries), false);
}

Result<std::vector<sendEntry>> expandSendPathsForSpecs(const std::vector<std::string>& paths,
                                                       const SpecIndex& index) {
  std::vector<sendEntry> all;
  MediaExpandSkipFn skip = makeMediaExpandSkipFn(index);
  Error err = walkScannedPathsWithObserver(paths, kDefaultScanBatch, skip, nullptr,
                                           [&all](std::vector<sendEntry>&& batch) {
                                             for (auto& e : batch) all.push_back(std::move(e));
                                             return Error();
                                           });
  if (err) return err;
  return hydrateSendEntriesMetadata(std::move(all));
}

// ---- per-path overrides ----

std::string applyRelativePathOverride(std::string_view entryPath, std::string_view entryRel,
                                      std::string_view specPath, std::string_view specRel,
                                      PathStyle style) {
  std::string o = common::Clean(common::TrimSpace(specRel), style);
  if (!o.empty() && o.front() == '.') o.erase(0, 1);
  if (!o.empty() && o.front() == common::Separator(style)) o.erase(0, 1);
  std::replace(o.begin(), o.end(), '\\', '/');
  if (o.empty() || o == ".") return std::string(entryRel);
  std::string ep = common::Clean(entryPath, style);
  std::string sp = common::Clean(specPath, style);
  if (ep == sp) return o;
  auto rel = common::Rel(sp, ep, style);
  if (!rel || *rel == ".") return o;
  std::string joined = common::Join(o, *rel, style);
  std::replace(joined.begin(), joined.end(), '\\', '/');
  return joined;
}

void applySendPathSpec(sendEntry& entry, const SendPathSpec& spec, PathStyle style) {
  if (!spec.RelativePath.empty()) {
    entry.RelativePath =
        applyRelativePathOverride(entry.Path, entry.RelativePath, spec.Path, spec.RelativePath, style);
  }
  if (spec.CreatedAt != 0) entry.CreatedAt = spec.CreatedAt;
  entry.Latitude = spec.Latitude;
  entry.Longitude = spec.Longitude;
  if (!spec.Source.empty()) entry.Source = spec.Source;
  if (!spec.Intent.empty()) entry.Intent = spec.Intent;
  if (!spec.AssetID.empty()) entry.AssetID = spec.AssetID;
  entry.IsOriginal = spec.IsOriginal;
  entry.IsSubtype = spec.IsSubtype;
}

void applySendPathSpecs(std::vector<sendEntry>& entries, const SpecIndex& index) {
  if (entries.empty() || !index) return;
  for (auto& e : entries) {
    if (const SendPathSpec* s = bestMatchingSendPathSpec(e.Path, index)) {
      applySendPathSpec(e, *s, index->style);
    }
  }
}

std::vector<sendEntry>& orderSendEntries(std::vector<sendEntry>& entries) {
  if (entries.size() < 2) return entries;
  std::stable_sort(entries.begin(), entries.end(), [](const sendEntry& a, const sendEntry& b) {
    int ra = kindRank(a.Kind), rb = kindRank(b.Kind);
    if (ra != rb) return ra < rb;
    return a.RelativePath < b.RelativePath;
  });
  return entries;
}

int64_t estimatedTransferBytes(const sendEntry& entry) {
  if (!isFileKind(entry.Kind)) return 0;
  if (entry.Size > 0) return entry.Size;
  struct stat st {};
  if (::lstat(entry.Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

// ---- batch size ----

int64_t envIntOrDefault(const char* name, int64_t def, int64_t maximum) {
  return common::StrictPositiveInt(common::GetEnv(name), def, maximum);
}

bool hasDirectoryPath(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

int64_t sendScanBatchSize(const std::vector<std::string>& paths) {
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
  if (legacy && !legacy->empty()) return legacySendScanBatchSize();
  return sendScanBatchSize(paths);
}

// ---- scanner task ----

Error runSendScan(const std::vector<std::string>& roots, const SpecIndex& index, int64_t batchSize,
                  sendScanProfile& profile, const sendScanHooks& hooks) {
  // finish and close run on every way out, exceptions included, so the
  // reader of the queue is never left waiting.
  struct closer {
    const sendScanHooks& h;
    bool finished = false;
    void run(const Error& err, bool stopped) {
      if (finished) return;
      finished = true;
      if (h.finish) h.finish(err, stopped);
      if (h.close) h.close();
    }
    ~closer() { run(Error("send scan aborted", ErrorKind::kGeneric), false); }
  } guard{hooks};

  bool stopped = false;
  const Error stopErr("send scan stopped", ErrorKind::kCancelled);
  MediaExpandSkipFn skip = makeMediaExpandSkipFn(index);
  ScanObserver observer = [&](const sendEntry& e) -> Error {
    profile.observe(e);
    return hooks.observe ? hooks.observe(e) : Error();
  };
  ScanFlush flush = [&](std::vector<sendEntry>&& batch) -> Error {
    orderSendEntries(batch);
    auto hydrated = hydrateSendEntriesMetadataWithMode(std::move(batch), profile.lightweight);
    if (!hydrated) return hydrated.error();
    applySendPathSpecs(*hydrated, index);
    for (auto& e : *hydrated) {
      if (!hooks.put || !hooks.put(std::move(e))) {
        stopped = true;
        return stopErr;
      }
    }
    return Error();
  };
  Error err = walkScannedPathsWithObserver(roots, batchSize, skip, observer, flush);
  if (stopped) err = Error();
  guard.run(err, stopped);
  return err;
}

}  // namespace drovel::scan
