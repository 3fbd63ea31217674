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
    (void)::futimens(fd, ts);
  }
  return Error();
}

Error ApplyMetadataAt(int dfd, const std::string& name, const std::string& shown, const FileMetadata& meta) {
  UniqueFd fd(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return common::SysError("open", shown, errno);
  return ApplyMetadataFd(fd.get(), shown, meta);
}

// Removes whatever is at `name` (a file, a link or an empty folder).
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

std::optional<receivePlanEntry> Receiver::receivePlan(const std::string& session_id, int64_t file_id) {
  std::lock_guard<std::mutex> lock(recvPlanMu_);
  auto sit = recvPlans_.find(session_id);
  if (sit == recvPlans_.end()) return std::nullopt;
  auto fit = sit->second.find(file_id);
  if (fit == sit->second.end()) return std::nullopt;
  receivePlanEntry e = std::move(fit->second);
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
  rootAlias_[session_id][top] = rootAliasEntry{placed, now() + kAliasLifetime};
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

  std::map<int64_t, receivePlanEntry> plans;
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
      receivePlanEntry plan;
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

Result<std::string> Receiver::writeIncomingFile(const std::string& session_id, const ByteSource& reader,
                                                FileMetadata meta) {
  if (meta.kind.empty()) meta.kind = "file";
  Owner owner{session_id, meta.fileId};
  struct Release {
    Receiver* r;
    Owner o;
    ~Release() { r->release(o); }
  } release_guard{this, owner};

  std::string target;
  bool skipped = false, replace = false;
  if (auto plan = receivePlan(session_id, meta.fileId)) {
    meta = plan->meta;
    target = plan->targetPath;
    skipped = plan->skipped;
    replace = plan->overwrite || plan->replaceExisting;
  } else {
    auto path = resolveReceivePath(opts_.downloadDir, meta);
    if (!path.ok()) return path.error();
    if (auto err = checkResolvedWithin(opts_.downloadDir, *path, RelForError(meta))) return err;
    auto t = resolveAndReserve(*path, normalizeConflictStrategy(opts_.conflictStrategy), meta, owner);
    if (!t.ok()) return t.error();
    target = t->path;
    skipped = t->skipped;
    replace = t->replaceExisting;
  }
  const std::string rel = RelForError(meta);
  const Error unsafe = unsafeRelativePath(rel);
  if (auto err = checkResolvedWithin(opts_.downloadDir, target, rel)) return err;
  auto root = absoluteDownloadDir(opts_.downloadDir);
  if (!root.ok()) return root.error();
  auto elems = ElementsBelow(*root, common::Dir(target), unsafe);
  if (!elems.ok()) return elems.error();
  // Every later step works relative to this handle, so no link swapped in
  // above the file can redirect a write.
  auto dir = safefs::OpenDirBeneath(*root, *elems, true, unsafe);
  if (!dir.ok()) return dir.error();
  const int dfd = dir->get();
  const std::string name = common::Base(target);
  const std::string part_name = "." + name + ".part";
  const std::string side_name = part_name + ".meta.json";
  const std::string part = common::Join(common::Dir(target), part_name);
  const std::string sidecar = resumeSidecarPath(part);

  // A legacy part file is moved to the hidden name (regular files only).
  if (safefs::KindAt(dfd, part_name) == EntryKind::kAbsent && safefs::KindAt(dfd, name + ".part") == EntryKind::kFile) {
    if (::renameat(dfd, (name + ".part").c_str(), dfd, part_name.c_str()) == 0) (void)markPathHidden(part);
    if (safefs::KindAt(dfd, name + ".part.meta.json") == EntryKind::kFile) {
      (void)::renameat(dfd, (name + ".part.meta.json").c_str(), dfd, side_name.c_str());
    }
  }
  // Only a regular file (or nothing) may stand where the part file and its
  // sidecar go; a link, a folder or an unreadable name is refused.
  auto plain = [&](const std::string& n) {
    const EntryKind k = safefs::KindAt(dfd, n);
    return k == EntryKind::kAbsent || k == EntryKind::kFile;
  };
  if (!plain(part_name) || !plain(side_name)) return unsafe;

  if (meta.size < 0) {
    return Error("invalid size " + std::to_string(meta.size) + " for " + rel, ErrorKind::kPermanent);
  }
  if (meta.offset < 0 || meta.offset > meta.size) {
    return Error("invalid offset " + std::to_string(meta.offset) + " for " + rel, ErrorKind::kPermanent);
  }
  if (meta.offset > 0) {
    // Bytes between the part file's end and the offset were never received.
    auto have = safefs::SizeAt(dfd, part_name);
    if (!have.ok()) return have.error();
    if (*have < meta.offset) {
      return Error("invalid offset " + std::to_string(meta.offset) + " for " + rel + ": part file holds " +
                       std::to_string(std::max<int64_t>(*have, 0)) + " bytes",
                   ErrorKind::kPermanent);
    }
  }

  std::string task_id = opts_.taskIdFor ? opts_.taskIdFor(session_id) : std::string();
  if (auto err = safefs::WriteFileAt(dfd, side_name, encodeResumeSidecar(task_id, meta), common::kFileMode,
                                     sidecar)) {
    if (safefs::KindAt(dfd, side_name) == EntryKind::kLink) return unsafe;
    return err;
  }
  {
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (meta.offset == 0 ? O_TRUNC : 0);
    UniqueFd fd(::openat(dfd, part_name.c_str(), flags, common::kFileMode));
    if (!fd.valid()) {
      if (errno == ELOOP) return unsafe;
      return common::SysError("open", part, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return common::SysError("stat", part, errno);
    if (!S_ISREG(st.st_mode)) return unsafe;
    (void)::fcntl(fd.get(), F_SETFL, 0);
    (void)markPathHidden(part);
    (void)markPathHidden(sidecar);
    if (meta.offset > 0) {
      if (st.st_size != meta.offset && ::ftruncate(fd.get(), meta.offset) != 0) {
        return common::SysError("truncate", part, errno);
      }
      if (::lseek(fd.get(), meta.offset, SEEK_SET) < 0) return common::SysError("seek", part, errno);
    }
    int64_t remaining = meta.size - meta.offset;
    std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(kCopyBuffer, std::max<int64_t>(remaining, 1))));
    while (remaining > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(buf.size())));
      auto got = reader(buf.data(), want);
      if (!got.ok()) return got.error();
      if (*got == 0 || *got > want) {
        return Error("short data for " + rel + ": " + std::to_string(remaining) + " bytes missing",
                     ErrorKind::kNetwork);
      }
      size_t off = 0;
      while (off < *got) {
        ssize_t n = ::write(fd.get(), buf.data() + off, *got - off);
        if (n < 0) {
          if (errno == EINTR) continue;
          return common::SysError("write", part, errno);
        }
        off += static_cast<size_t>(n);
      }
      remaining -= static_cast<int64_t>(*got);
    }
    // A file that replaces another must be on disk before the rename, so a
    // crash cannot leave an empty file where a good one was.
    if (replace && ::fsync(fd.get()) != 0) return common::SysError("fsync", part, errno);
    if (auto err = fd.reset()) return common::SysError("close", part, EIO);
  }

  if (!meta.sha256.empty()) {
    emit("session_hashing", "verifying received file", session_id, meta);
    auto sum = safefs::Sha256At(dfd, part_name);
    if (!sum.ok()) return sum.error();
    if (!EqualFoldAscii(*sum, common::TrimSpace(meta.sha256))) {
      // Bad bytes are not kept: a resume would only verify them again.
      (void)::unlinkat(dfd, side_name.c_str(), 0);
      (void)::unlinkat(dfd, part_name.c_str(), 0);
      return Error("hash mismatch for " + name, ErrorKind::kIntegrity);
    }
  }
  if (skipped) {
    (void)::unlinkat(dfd, part_name.c_str(), 0);
    (void)::unlinkat(dfd, side_name.c_str(), 0);
    return target;
  }

  emit("session_finalizing", "finalizing received file", session_id, meta);
  std::string final_path = target;
  std::string final_name = name;
  if (replace) {
    // rename(2) replaces a file atomically; only an empty folder is removed
    // first (a non-empty one fails the file and keeps the part file).
    if (safefs::KindAt(dfd, name) == EntryKind::kFolder && ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0) {
      return common::SysError("remove", target, errno);
    }
    if (::renameat(dfd, part_name.c_str(), dfd, name.c_str()) != 0) {
      return common::SysError("rename", target, errno);
    }
  } else {
    // Never replaces: something that appeared at the name since planning
    // keeps it, and the file takes the next free name.
    int err = safefs::RenameNoReplace(dfd, part_name, name);
    for (int n = 1; err == EEXIST && n <= 10000; ++n) {
      std::string cand = renameCandidate(target, n);
      if (reservedByOther(cand, owner)) continue;
      final_path = cand;
      final_name = common::Base(cand);
      err = safefs::RenameNoReplace(dfd, part_name, final_name);
    }
    if (err != 0) return common::SysError("rename", final_path, err);
  }
  (void)::unlinkat(dfd, side_name.c_str(), 0);
  // The part file's hidden attribute must not stay on the finished file.
  (void)common::platform::SetHidden(final_path, false);
  if (auto err = ApplyMetadataAt(dfd, final_name, final_path, meta)) return err;
  return final_path;
}

}  // namespace drovel::receive
