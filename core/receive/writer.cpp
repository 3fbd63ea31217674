#include "receive/writer.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "receive/safefs.h"
#include "common/env.h"
#include "common/files.h"
#include "common/platform.h"

namespace drovel::receive {

using common::EqualFoldAscii;
using common::ErrorKind;
using safefs::EntryKind;
using safefs::UniqueFd;

namespace {

constexpr auto kAliasLifetime = std::chrono::minutes(30);
constexpr size_t kCopyBuffer = 256 * 1024;

std::string SlashForm(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}


std::string RelForError(const FileMetadata& meta) {
  return meta.relativePath.empty() ? meta.name : meta.relativePath;
}

int SeparatorCount(const std::string& rel) {
  std::string s = SlashForm(common::TrimSpace(rel));
  return static_cast<int>(std::count(s.begin(), s.end(), '/'));
}

// The folder elements of `dir` below the download folder `root`.
Result<std::vector<std::string>> ElementsBelow(const std::string& root, const std::string& dir,
                                               const Error& unsafe) {
  if (!common::IsWithin(root, dir)) return unsafe;
  auto rel = common::Rel(root, dir);
  if (!rel.ok()) return unsafe;
  if (*rel == ".") return std::vector<std::string>{};
  return common::SplitElements(*rel);
}

mode_t DefaultMode(const FileMetadata& meta) { return meta.kind == "directory" ? 0755 : 0644; }

// Mode and times on an open file or folder. A peer's mode keeps only its
// permission bits: never setuid, setgid or sticky.
Error ApplyMetadataFd(int fd, const std::string& shown, const FileMetadata& meta) {
  mode_t mode = static_cast<mode_t>(meta.mode) & 0777;
  if (meta.xattrs.empty() && meta.acl.empty() && meta.modifiedAt <= 0 &&
      (mode == 0 || mode == DefaultMode(meta))) {
    return Error();
  }
  if (mode != 0 && mode != DefaultMode(meta)) {
    if (::fchmod(fd, mode) != 0) return common::SysError("chmod", shown, errno);
  }
  if (meta.modifiedAt > 0) {
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(meta.modifiedAt / 1000);
    ts[0].tv_nsec = static_cast<long>((meta.modifiedAt % 1000) * 1000000);
    ts[1] = ts[0];
    // Times are kept where the file system takes them; the bytes and the
    // mode are what must be right.
    (void)::futimens(fd, ts);
  }
  return Error();
}

Error ApplyMetadataAt(int dfd, const std::string& name, const std::string& shown, const FileMetadata& meta) {
  UniqueFd fd(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return common::SysError("open", shown, errno);
  return ApplyMetadataFd(fd.get(), shown, meta);
}

// Removes whatever is at `name` (a file, a link or an empty folder). What
// cannot be removed makes the link's creation that follows fail, with its
// own error.
void RemoveAt(int dfd, const std::string& name) {
  if (::unlinkat(dfd, name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) {
    (void)::unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

Error applyReceivedMetadata(const std::string& path, bool link, const FileMetadata& meta) {
  if (link) return Error();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return common::SysError("open", path, errno);
  return ApplyMetadataFd(fd.get(), path, meta);
}

Receiver::Receiver(Options opts) : opts_(std::move(opts)) {}

std::chrono::system_clock::time_point Receiver::now() const {
  return opts_.clock ? opts_.clock() : std::chrono::system_clock::now();
}

void Receiver::emit(const char* type, const char* message, const std::string& session_id,
                    const FileMetadata& meta) {
  if (!opts_.emit) return;
  ReceiveEvent e;
  e.type = type;
  e.direction = "receive";
  e.sessionId = session_id;
  e.filePath = meta.relativePath;
  e.message = message;
  e.sentBytes = e.totalBytes = meta.size;
  opts_.emit(e);
}

bool Receiver::reservedByOther(const std::string& path, const Owner& owner) {
  std::lock_guard<std::mutex> lock(reserveMu_);
  for (const auto& p : {path, partTmpPath(path)}) {
    auto it = reserved_.find(p);
    if (it != reserved_.end() && it->second != owner) return true;
  }
  return false;
}

bool Receiver::reserve(const std::string& target, const Owner& owner) {
  std::string part = partTmpPath(target);
  std::lock_guard<std::mutex> lock(reserveMu_);
  for (const auto& p : {target, part}) {
    auto it = reserved_.find(p);
    if (it != reserved_.end() && it->second != owner) return false;
  }
  reserved_[target] = owner;
  reserved_[part] = owner;
  return true;
}

Result<IncomingTarget> Receiver::resolveAndReserve(const std::string& path, const std::string& strategy,
                                                   const FileMetadata& meta, const Owner& owner) {
  // Under "rename" another session may take the chosen name between the
  // choice and the reservation; choose again (bounded). Other strategies
  // have one name only: a second session is refused rather than sharing
  // the part file.
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto t = resolveIncomingTargetPath(path, strategy, meta,
                                       [&](const std::string& c) { return reservedByOther(c, owner); });
    if (!t.ok()) return t;
    if (meta.kind != "file" || reserve(t->path, owner)) return t;
    if (strategy != "rename") break;
  }
  return Error("incoming file already being received: " + RelForError(meta), ErrorKind::kTemporary);
}

void Receiver::release(const Owner& owner) {
  std::lock_guard<std::mutex> lock(reserveMu_);
  for (auto it = reserved_.begin(); it != reserved_.end();) {
    it = it->second == owner ? reserved_.erase(it) : std::next(it);
  }
}

void Receiver::releaseSessionLocked(const std::string& session_id) {
  for (auto it = reserved_.begin(); it != reserved_.end();) {
    it = it->second.first == session_id ? reserved_.erase(it) : std::next(it);
  }
}

void Receiver::DropSession(const std::string& session_id) {
  {
    std::lock_guard<std::mutex> lock(recvPlanMu_);
    recvPlans_.erase(session_id);
  }
  std::lock_guard<std::mutex> lock(reserveMu_);
  releaseSessionLocked(session_id);
}

std::optional<ReceivePlanEntry> Receiver::receivePlan(const std::string& session_id, int64_t file_id) {
  std::lock_guard<std::mutex> lock(recvPlanMu_);
  auto sit = recvPlans_.find(session_id);
  if (sit == recvPlans_.end()) return std::nullopt;
  auto fit = sit->second.find(file_id);
  if (fit == sit->second.end()) return std::nullopt;
  ReceivePlanEntry e = std::move(fit->second);
  sit->second.erase(fit);
  if (sit->second.empty()) recvPlans_.erase(sit);
  return e;
}

void Receiver::rememberRootAlias(const std::string& session_id, const std::string& rel,
                                 const std::string& target) {
  std::string top = topLevelComponent(rel);
  if (top.empty()) return;
  bool exists = false;
  {
    std::lock_guard<std::mutex> lock(aliasMu_);
    auto sit = rootAlias_.find(session_id);
    exists = sit != rootAlias_.end() && sit->second.count(top) > 0;
  }
  // Only the entry of the top-level folder itself may replace an alias.
  if (exists && !sameCleanRelativePath(rel, top)) return;
  std::string placed;
  auto dir = absoluteDownloadDir(opts_.downloadDir);
  if (dir.ok()) {
    std::string abs_target = common::IsAbs(target) ? common::Clean(target) : common::Join(*dir, target);
    auto r = common::Rel(*dir, abs_target);
    if (r.ok()) placed = topLevelComponent(*r);
  }
  if (placed.empty() || placed == "." || placed == ".." || placed == top) return;
  std::lock_guard<std::mutex> lock(aliasMu_);
  rootAlias_[session_id][top] = RootAliasEntry{placed, now() + kAliasLifetime};
}

FileMetadata Receiver::applyRootAlias(const std::string& session_id, FileMetadata meta) {
  std::string rel(common::TrimSpace(meta.relativePath));
  std::string top = topLevelComponent(rel);
  if (top.empty()) return meta;
  std::string alias;
  {
    std::lock_guard<std::mutex> lock(aliasMu_);
    auto sit = rootAlias_.find(session_id);
    if (sit != rootAlias_.end()) {
      auto it = sit->second.find(top);
      if (it != sit->second.end()) {
        if (now() > it->second.expiresAt) {
          sit->second.erase(it);
          if (sit->second.empty()) rootAlias_.erase(sit);
        } else {
          alias = it->second.alias;
        }
      }
    }
  }
  if (alias.empty() || alias == top) return meta;
  if (rel == top) {
    meta.relativePath = alias;
    return meta;
  }
  std::string rest = SlashForm(rel);
  if (rest.rfind(top + "/", 0) == 0) rest.erase(0, top.size() + 1);
  meta.relativePath = common::Join(alias, rest);
  return meta;
}

std::string Receiver::inferSessionRootAlias(const std::string& session_id, const FileMetadata& meta) {
  std::string rel(common::TrimSpace(meta.relativePath));
  std::string top = topLevelComponent(rel);
  if (top.empty() || rel == top) return "";
  {
    std::lock_guard<std::mutex> lock(aliasMu_);
    auto sit = rootAlias_.find(session_id);
    if (sit != rootAlias_.end() && sit->second.count(top) > 0) return "";
  }
  auto dir = absoluteDownloadDir(opts_.downloadDir);
  if (!dir.ok()) return "";
  std::string pattern = common::Join(*dir, top) + "*";
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) != 0) {
    globfree(&g);
    return "";
  }
  std::vector<std::string> matches(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  globfree(&g);
  std::string rest = SlashForm(rel);
  if (rest.rfind(top + "/", 0) == 0) rest.erase(0, top.size() + 1);
  for (const auto& m : matches) {
    std::string base = common::Base(m);
    if (base == "." || base == ".." || !common::IsWithin(*dir, m)) continue;
    struct stat st {};
    if (::stat(m.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (hasUnfinishedReceiveArtifacts(common::Join(m, rest))) return m;
  }
  return "";
}

Error Receiver::prepareReceiveManifest(const SendRequest& req) {
  const std::string& sid = req.sessionId;
  {
    // A new segment replaces the session's plans, and with them its names.
    std::lock_guard<std::mutex> lock(reserveMu_);
    releaseSessionLocked(sid);
  }
  std::vector<FileMetadata> entries = req.files;
  std::stable_sort(entries.begin(), entries.end(), [](const FileMetadata& a, const FileMetadata& b) {
    bool ad = a.kind == "directory", bd = b.kind == "directory";
    if (ad != bd) return ad;
    int as = SeparatorCount(a.relativePath), bs = SeparatorCount(b.relativePath);
    if (as != bs) return as < bs;
    return a.relativePath < b.relativePath;
  });
  auto root = absoluteDownloadDir(opts_.downloadDir);
  if (!root.ok()) return root.error();
  std::string strategy = normalizeConflictStrategy(opts_.conflictStrategy);
  std::set<std::string> created;
  // Creates a folder below the download folder once, never through a link;
  // returns an open handle on it.
  auto open_dir = [&](const std::string& dir, const Error& unsafe) -> Result<UniqueFd> {
    auto elems = ElementsBelow(*root, dir, unsafe);
    if (!elems.ok()) return elems.error();
    auto fd = safefs::OpenDirBeneath(*root, *elems, created.count(dir) == 0, unsafe);
    if (fd.ok()) created.insert(dir);
    return fd;
  };

  std::map<int64_t, ReceivePlanEntry> plans;
  for (auto& entry : entries) {
    if (entry.kind.empty()) entry.kind = "file";
    const std::string received_rel = entry.relativePath;
    std::string inferred = inferSessionRootAlias(sid, entry);
    if (!inferred.empty()) rememberRootAlias(sid, received_rel, inferred);
    FileMetadata meta = applyRootAlias(sid, entry);
    auto path = resolveReceivePath(opts_.downloadDir, meta);
    if (!path.ok()) return path.error();
    Error unsafe = unsafeRelativePath(RelForError(meta));
    if (auto err = checkResolvedWithin(opts_.downloadDir, *path, RelForError(meta))) return err;
    Owner owner{sid, meta.fileId};
    auto target = resolveAndReserve(*path, strategy, meta, owner);
    if (!target.ok()) return target.error();
    if (auto err = checkResolvedWithin(opts_.downloadDir, target->path, RelForError(meta))) return err;
    const std::string parent = common::Dir(target->path);
    const std::string name = common::Base(target->path);

    if (meta.kind == "file") {
      auto dfd = open_dir(parent, unsafe);
      if (!dfd.ok()) return dfd.error();
      ReceivePlanEntry plan;
      plan.meta = meta;
      plan.targetPath = target->path;
      plan.skipped = target->skipped;
      plan.parentDir = parent;
      plan.overwrite = strategy == "overwrite";
      plan.replaceExisting = target->replaceExisting;
      plans[meta.fileId] = std::move(plan);
    } else if (meta.kind == "directory" && !target->skipped) {
      auto dfd = open_dir(target->path, unsafe);
      if (!dfd.ok()) return dfd.error();
      rememberRootAlias(sid, received_rel, target->path);
      if (auto err = ApplyMetadataFd(dfd->get(), target->path, meta)) return err;
    } else if (meta.kind == "symlink" && !target->skipped) {
      auto dfd = open_dir(parent, unsafe);
      if (!dfd.ok()) return dfd.error();
      RemoveAt(dfd->get(), name);
      if (::symlinkat(meta.linkTarget.c_str(), dfd->get(), name.c_str()) != 0) {
        return common::SysError("symlink", target->path, errno);
      }
    }
  }
  std::lock_guard<std::mutex> lock(recvPlanMu_);
  recvPlans_[sid] = std::move(plans);
  return Error();
}

// One file on its way in: where it goes, the folder handle every step
// works through, the part file and its sidecar.
struct Receiver::IncomingFile {
  FileMetadata meta;
  std::string target;                      // where the file lands
  bool skipped = false;                    // "skip" found something there: received, not kept
  bool replace = false;                    // the move may replace a file at `target`
  std::string rel;                         // the entry as errors name it
  Error unsafe;                            // "unsafe relative path: <rel>"
  UniqueFd dir;                            // the target's folder, opened without following links
  std::string name, partName, sideName;    // within `dir`
  std::string part, sidecar;               // full paths, for errors and attributes
  UniqueFd out;                            // the part file while it is written
};

Result<std::string> Receiver::writeIncomingFile(const std::string& session_id, const ByteSource& reader,
                                                FileMetadata meta) {
  if (meta.kind.empty()) meta.kind = "file";
  Owner owner{session_id, meta.fileId};
  struct Release {
    Receiver* r;
    Owner o;
    ~Release() { r->release(o); }
  } release_guard{this, owner};

  IncomingFile f;
  if (auto err = openIncoming(session_id, std::move(meta), owner, f)) return err;
  if (auto err = copyIncoming(reader, f)) return err;
  if (auto err = verifyIncoming(session_id, f)) return err;
  return publishIncoming(session_id, owner, f);
}

// Open: the file's place (its plan, or the strategy now), the folder handle,
// the checks on what stands at the part file's name, the sidecar, and the
// part file opened at the entry's offset.
Error Receiver::openIncoming(const std::string& session_id, FileMetadata meta, const Owner& owner, IncomingFile& f) {
  if (auto plan = receivePlan(session_id, meta.fileId)) {
    f.meta = plan->meta;
    f.target = plan->targetPath;
    f.skipped = plan->skipped;
    f.replace = plan->overwrite || plan->replaceExisting;
  } else {
    f.meta = std::move(meta);
    auto path = resolveReceivePath(opts_.downloadDir, f.meta);
    if (!path.ok()) return path.error();
    if (auto err = checkResolvedWithin(opts_.downloadDir, *path, RelForError(f.meta))) return err;
    auto t = resolveAndReserve(*path, normalizeConflictStrategy(opts_.conflictStrategy), f.meta, owner);
    if (!t.ok()) return t.error();
    f.target = t->path;
    f.skipped = t->skipped;
    f.replace = t->replaceExisting;
  }
  f.rel = RelForError(f.meta);
  f.unsafe = unsafeRelativePath(f.rel);
  if (auto err = checkResolvedWithin(opts_.downloadDir, f.target, f.rel)) return err;
  auto root = absoluteDownloadDir(opts_.downloadDir);
  if (!root.ok()) return root.error();
  auto elems = ElementsBelow(*root, common::Dir(f.target), f.unsafe);
  if (!elems.ok()) return elems.error();
  // Every later step works relative to this handle, so no link swapped in
  // above the file can redirect a write.
  auto dir = safefs::OpenDirBeneath(*root, *elems, true, f.unsafe);
  if (!dir.ok()) return dir.error();
  f.dir = std::move(*dir);
  const int dfd = f.dir.get();
  f.name = common::Base(f.target);
  f.partName = "." + f.name + ".part";
  f.sideName = f.partName + ".meta.json";
  f.part = common::Join(common::Dir(f.target), f.partName);
  f.sidecar = resumeSidecarPath(f.part);
  const FileMetadata& m = f.meta;

  // A legacy part file is moved to the hidden name (regular files only).
  // Best effort: when a move fails, the file is received from the start.
  if (safefs::KindAt(dfd, f.partName) == EntryKind::kAbsent &&
      safefs::KindAt(dfd, f.name + ".part") == EntryKind::kFile) {
    if (::renameat(dfd, (f.name + ".part").c_str(), dfd, f.partName.c_str()) == 0) {
      (void)markPathHidden(f.part);  // the leading "." hides it already
    }
    if (safefs::KindAt(dfd, f.name + ".part.meta.json") == EntryKind::kFile) {
      (void)::renameat(dfd, (f.name + ".part.meta.json").c_str(), dfd, f.sideName.c_str());
    }
  }
  // Only a regular file (or nothing) may stand where the part file and its
  // sidecar go; a link, a folder or an unreadable name is refused.
  auto plain = [&](const std::string& n) {
    const EntryKind k = safefs::KindAt(dfd, n);
    return k == EntryKind::kAbsent || k == EntryKind::kFile;
  };
  if (!plain(f.partName) || !plain(f.sideName)) return f.unsafe;

  if (m.size < 0) return Error("invalid size " + std::to_string(m.size) + " for " + f.rel, ErrorKind::kPermanent);
  if (m.offset < 0 || m.offset > m.size) {
    return Error("invalid offset " + std::to_string(m.offset) + " for " + f.rel, ErrorKind::kPermanent);
  }
  if (m.offset > 0) {
    // Bytes between the part file's end and the offset were never received.
    auto have = safefs::SizeAt(dfd, f.partName);
    if (!have.ok()) return have.error();
    if (*have < m.offset) {
      return Error("invalid offset " + std::to_string(m.offset) + " for " + f.rel + ": part file holds " +
                       std::to_string(std::max<int64_t>(*have, 0)) + " bytes",
                   ErrorKind::kPermanent);
    }
  }

  std::string task_id = opts_.taskIdFor ? opts_.taskIdFor(session_id) : std::string();
  if (auto err = safefs::WriteFileAt(dfd, f.sideName, encodeResumeSidecar(task_id, m), common::kFileMode, f.sidecar)) {
    if (safefs::KindAt(dfd, f.sideName) == EntryKind::kLink) return f.unsafe;
    return err;
  }
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (m.offset == 0 ? O_TRUNC : 0);
  f.out = UniqueFd(::openat(dfd, f.partName.c_str(), flags, common::kFileMode));
  if (!f.out.valid()) {
    if (errno == ELOOP) return f.unsafe;
    return common::SysError("open", f.part, errno);
  }
  struct stat st {};
  if (::fstat(f.out.get(), &st) != 0) return common::SysError("stat", f.part, errno);
  if (!S_ISREG(st.st_mode)) return f.unsafe;
  // O_NONBLOCK only kept the open from hanging on a pipe; a regular file
  // ignores it, so a failure to clear it changes nothing.
  (void)::fcntl(f.out.get(), F_SETFL, 0);
  // Hiding is cosmetic (and the leading "." hides them where it counts).
  (void)markPathHidden(f.part);
  (void)markPathHidden(f.sidecar);
  if (m.offset > 0) {
    if (st.st_size != m.offset && ::ftruncate(f.out.get(), m.offset) != 0) {
      return common::SysError("truncate", f.part, errno);
    }
    if (::lseek(f.out.get(), m.offset, SEEK_SET) < 0) return common::SysError("seek", f.part, errno);
  }
  return Error();
}

// Copy: exactly the entry's remaining bytes from the connection into the
// part file, which is closed (and synced first when it will replace a file).
Error Receiver::copyIncoming(const ByteSource& reader, IncomingFile& f) {
  int64_t remaining = f.meta.size - f.meta.offset;
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(kCopyBuffer, std::max<int64_t>(remaining, 1))));
  while (remaining > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(buf.size())));
    auto got = reader(buf.data(), want);
    if (!got.ok()) return got.error();
    if (*got == 0 || *got > want) {
      return Error("short data for " + f.rel + ": " + std::to_string(remaining) + " bytes missing",
                   ErrorKind::kNetwork);
    }
    size_t off = 0;
    while (off < *got) {
      ssize_t n = ::write(f.out.get(), buf.data() + off, *got - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return common::SysError("write", f.part, errno);
      }
      off += static_cast<size_t>(n);
    }
    remaining -= static_cast<int64_t>(*got);
  }
  // A file that replaces another must be on disk before the rename, so a
  // crash cannot leave an empty file where a good one was.
  if (f.replace && ::fsync(f.out.get()) != 0) return common::SysError("fsync", f.part, errno);
  if (auto err = f.out.reset()) return common::SysError("close", f.part, EIO);
  return Error();
}

// Verify: the part file's digest against the entry's, when it has one.
Error Receiver::verifyIncoming(const std::string& session_id, IncomingFile& f) {
  if (f.meta.sha256.empty()) return Error();
  emit("session_hashing", "verifying received file", session_id, f.meta);
  const int dfd = f.dir.get();
  auto sum = safefs::Sha256At(dfd, f.partName);
  if (!sum.ok()) return sum.error();
  if (!EqualFoldAscii(*sum, common::TrimSpace(f.meta.sha256))) {
    // Bad bytes are not kept: a resume would only verify them again. Should
    // a removal fail, the sidecar's digest no longer matches the next
    // offer's check and the part is started over.
    (void)::unlinkat(dfd, f.sideName.c_str(), 0);
    (void)::unlinkat(dfd, f.partName.c_str(), 0);
    return Error("hash mismatch for " + f.name, ErrorKind::kIntegrity);
  }
  return Error();
}

// Publish: the part file takes the target's name (or the next free one),
// the sidecar goes, and the entry's mode and times are applied. A skipped
// file's part file and sidecar are removed instead.
Result<std::string> Receiver::publishIncoming(const std::string& session_id, const Owner& owner, IncomingFile& f) {
  const int dfd = f.dir.get();
  if (f.skipped) {
    // The bytes were only received to keep the stream in step. A part file
    // a failed removal leaves is only clutter: the next transfer of the
    // name checks it against its sidecar before using it.
    (void)::unlinkat(dfd, f.partName.c_str(), 0);
    (void)::unlinkat(dfd, f.sideName.c_str(), 0);
    return f.target;
  }

  emit("session_finalizing", "finalizing received file", session_id, f.meta);
  std::string final_path = f.target;
  std::string final_name = f.name;
  if (f.replace) {
    // rename(2) replaces a file atomically; only an empty folder is removed
    // first (a non-empty one fails the file and keeps the part file).
    if (safefs::KindAt(dfd, f.name) == EntryKind::kFolder && ::unlinkat(dfd, f.name.c_str(), AT_REMOVEDIR) != 0) {
      return common::SysError("remove", f.target, errno);
    }
    if (::renameat(dfd, f.partName.c_str(), dfd, f.name.c_str()) != 0) {
      return common::SysError("rename", f.target, errno);
    }
  } else {
    // Never replaces: something that appeared at the name since planning
    // keeps it, and the file takes the next free name.
    int err = safefs::RenameNoReplace(dfd, f.partName, f.name);
    for (int n = 1; err == EEXIST && n <= 10000; ++n) {
      std::string cand = renameCandidate(f.target, n);
      if (reservedByOther(cand, owner)) continue;
      final_path = cand;
      final_name = common::Base(cand);
      err = safefs::RenameNoReplace(dfd, f.partName, final_name);
    }
    if (err != 0) return common::SysError("rename", final_path, err);
  }
  // The file is in place; a sidecar a failed removal leaves is only
  // clutter: without its part file nothing reads it.
  (void)::unlinkat(dfd, f.sideName.c_str(), 0);
  // The part file's hidden attribute must not stay on the finished file
  // (where the platform has one; the name carries no leading "." now).
  (void)common::platform::SetHidden(final_path, false);
  if (auto err = ApplyMetadataAt(dfd, final_name, final_path, f.meta)) return err;
  return final_path;
}

}  // namespace drovel::receive
