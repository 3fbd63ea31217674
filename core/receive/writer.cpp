// The receiver's tables: reservations, what each session knows of its
// folders, the root aliases, and the sink's small requests. Planning a
// segment is planning.cpp, writing a file incoming.cpp.
#include "receive/writer.h"

#include <errno.h>

#include <algorithm>
#include <vector>

#include "receive/safefs.h"
#include "receive/writer_internal.h"
#include "common/env.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/sys_fs.h"


namespace drovel::receive {

using common::EqualFoldAscii;
using common::ErrorKind;
using safefs::EntryKind;
using safefs::UniqueFd;
namespace sysfs = common::sysfs;

namespace {

// Counted from the moment rememberRootAlias stores an alias. Looking the alias up does not extend
// it, storing it again does.
constexpr auto kAliasLifetime = std::chrono::minutes(30);
// File entries planned into one existing folder by lookups before it is
// listed once.
constexpr int kListAfterEntries = 8;

// Lets the prefix tests below compare against `top + "/"` whichever separator a path uses: "a\b"
// becomes "a/b".
std::string SlashForm(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The folder elements of `dir` below the download folder `root`.
Result<std::vector<std::string>> ElementsBelow(const std::string& root, const std::string& dir,
                                               const Error& unsafe) {
  if (!common::IsWithin(root, dir)) return unsafe;
  auto rel = common::Rel(root, dir);
  if (!rel.ok()) return unsafe;
  // The download folder itself has nothing below it, so it yields an empty list and not an element
  // named ".".
  if (*rel == ".") return std::vector<std::string>{};
  return common::SplitElements(*rel);
}

// ApplyMetadataFd takes a mode equal to this one as needing no chmod.
unsigned DefaultMode(const FileMetadata& meta) { return meta.kind == "directory" ? 0755 : 0644; }

}  // namespace

namespace detail {

std::string RelForError(const FileMetadata& meta) {
  return meta.relativePath.empty() ? meta.name : meta.relativePath;
}

// A peer's mode keeps only its permission bits, and never lets group or
// others write: at most 0755 for folders and executables, 0644 for other
// files.
Error ApplyMetadataFd(const UniqueFd& fd, const std::string& shown, const FileMetadata& meta) {
  unsigned mode = static_cast<unsigned>(meta.mode) & 0777;
  // A file sent with 04777 is cut to 0777 above and to 0755 here, 0666 becomes 0644, and 0600
  // stays as it is. A mode such as 0022 has no bit left and then counts as no mode at all.
  mode &= (meta.kind == "directory" || (mode & 0111) != 0) ? 0755 : 0644;
  if (meta.xattrs.empty() && meta.acl.empty() && meta.modifiedAt <= 0 &&
      (mode == 0 || mode == DefaultMode(meta))) {
    return Error();
  }
  if (mode != 0 && mode != DefaultMode(meta)) {
    if (int err = sysfs::SetMode(fd, mode)) return common::SysError("chmod", shown, err);
  }
  if (meta.modifiedAt > 0) {
    // Times are kept where the file system takes them; the bytes and the
    // mode are what must be right.
    (void)sysfs::SetMtime(fd, meta.modifiedAt * 1000000);
  }
  return Error();
}

Error ApplyMetadataAt(const UniqueFd& dir, const std::string& name, const std::string& shown,
                      const FileMetadata& meta) {
  UniqueFd fd;
  // The open goes through `dir` and `name`; `shown` serves the error texts alone.
  if (int err = sysfs::OpenAt(dir, name, sysfs::kAttributes, 0, fd)) return common::SysError("open", shown, err);
  return ApplyMetadataFd(fd, shown, meta);
}

// What cannot be removed makes the link's creation that follows fail, with
// its own error.
void RemoveAt(const UniqueFd& dir, const std::string& name) {
  const int err = sysfs::UnlinkAt(dir, name, false);
  // Unlinking a folder as if it were a file reports EISDIR on Linux and EPERM under POSIX, so both
  // lead to a second try as a folder. A folder that still has entries stays where it is.
  if (err == EISDIR || err == EPERM) (void)sysfs::UnlinkAt(dir, name, true);
}

}  // namespace detail

using detail::ApplyMetadataFd;
using detail::RelForError;

Error applyReceivedMetadata(const std::string& path, bool link, const FileMetadata& meta) {
  // Has to come before the open, which refuses to follow a link and would turn a received link
  // into an error.
  if (link) return Error();
  UniqueFd fd;
  if (int err = sysfs::OpenFile(path, sysfs::kAttributes | sysfs::kNoFollow, 0, fd)) {
    return common::SysError("open", path, err);
  }
  return ApplyMetadataFd(fd, path, meta);
}


Receiver::Receiver(Options opts) : opts_(std::move(opts)) {
  anonymousFiles_ = sysfs::AnonymousFiles();
}

std::chrono::system_clock::time_point Receiver::now() const {
  // Storing an alias and testing its expiry both read the time here, so a replaced clock governs
  // both alike.
  return opts_.clock ? opts_.clock() : std::chrono::system_clock::now();
}

void Receiver::emit(const char* type, const char* message, const std::string& session_id,
                    const std::string& file_path, int64_t size) {
  if (!opts_.emit) return;
  ReceiveEvent e;
  e.type = type;
  e.direction = "receive";
  e.sessionId = session_id;
  e.filePath = file_path;
  e.message = message;
  e.sentBytes = e.totalBytes = size;
  opts_.emit(std::move(e));
}

// The owner's own reservation does not count, so planning the same file again still finds its name
// free. The answer can be outdated once the lock is released; reserve repeats the test and
// decides.
bool Receiver::reservedByOther(const std::string& path, const Owner& owner) {
  common::MutexLock lock(reserveMu_);
  for (const auto& p : {path, partTmpPath(path)}) {
    auto it = reserved_.find(p);
    if (it != reserved_.end() && it->second != owner) return true;
  }
  return false;
}

// Both paths are tested before either is entered, under one lock, so a refusal leaves nothing half
// reserved. The part path is held too, because another file's target could be that very name.
bool Receiver::reserve(const std::string& target, const Owner& owner) {
  std::string part = partTmpPath(target);
  common::MutexLock lock(reserveMu_);
  for (const auto& p : {target, part}) {
    auto it = reserved_.find(p);
    if (it != reserved_.end() && it->second != owner) return false;
  }
  auto& mine = owned_[owner.first][owner.second];
  for (const auto& p : {target, part}) {
    // A path the owner already holds is not inserted again and so not listed twice in owned_,
    // which makes a repeated reserve harmless.
    if (reserved_.emplace(p, owner).second) mine.push_back(p);
  }
  return true;
}

Result<IncomingTarget> Receiver::resolveAndReserve(const std::string& path, const std::string& strategy,
                                                   const FileMetadata& meta, const Owner& owner,
                                                   const Sender& sender, const KnownTaken& known) {
  // Under "rename" another session may take the chosen name between the
  // choice and the reservation; choose again (bounded). Other strategies
  // have one name only: a second session is refused rather than sharing
  // the part file.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // The callback takes reserveMu_ through reservedByOther, so this function must not hold that
    // lock here.
    auto t = resolveIncomingTargetPath(
        path, strategy, meta, [&](const std::string& c) { return reservedByOther(c, owner); }, sender, known);
    if (!t.ok()) return t;
    // Folders and links return without a reservation, as they have no part file to protect.
    if (meta.kind != "file" || reserve(t->path, owner)) return t;
    if (strategy != "rename") break;
  }
  // Reached when a strategy with a fixed name is refused once, or when "rename" lost the race 64
  // times. The error is temporary because the other owner will let go of the name.
  return Error("incoming file already being received: " + RelForError(meta), ErrorKind::kTemporary);
}

// Does nothing for an owner without reservations, so a second call does no harm. The paths come
// from owned_, which spares a search through the whole of reserved_.
void Receiver::release(const Owner& owner) {
  common::MutexLock lock(reserveMu_);
  auto sit = owned_.find(owner.first);
  if (sit == owned_.end()) return;
  auto it = sit->second.find(owner.second);
  if (it == sit->second.end()) return;
  for (const auto& p : it->second) {
    auto r = reserved_.find(p);
    if (r != reserved_.end() && r->second == owner) reserved_.erase(r);
  }
  sit->second.erase(it);
  if (sit->second.empty()) owned_.erase(sit);
}

void Receiver::releaseSessionLocked(const std::string& session_id) {
  auto sit = owned_.find(session_id);
  if (sit == owned_.end()) return;
  for (const auto& [file_id, paths] : sit->second) {
    for (const auto& p : paths) {
      auto r = reserved_.find(p);
      if (r != reserved_.end() && r->second.first == session_id && r->second.second == file_id) reserved_.erase(r);
    }
  }
  owned_.erase(sit);
}

// Takes the four locks one after another and never two together, so it adds no lock order. Root
// aliases are not dropped here: they go on applying to the session id until they expire. A task
// that still holds the session's SessionFs keeps it alive through its shared pointer.
void Receiver::DropSession(const std::string& session_id) {
  {
    common::MutexLock lock(recvPlanMu_);
    recvPlans_.erase(session_id);
  }
  {
    common::MutexLock lock(aliasMu_);
    inferred_.erase(session_id);
  }
  {
    common::MutexLock lock(sessMu_);
    sessions_.erase(session_id);
  }
  common::MutexLock lock(reserveMu_);
  releaseSessionLocked(session_id);
}

// nullopt means that the folder's contents are not known, which differs from false: the caller
// then has to look on disk.
std::optional<bool> Receiver::knownTaken(SessionFs& s, const std::string& dir, const std::string& name) {
  common::MutexLock lock(s.mu);
  auto it = s.made.find(dir);
  if (it == s.made.end()) return std::nullopt;
  return it->second.count(name) > 0;
}

// False means taken or not known, so it must not be read as "taken"; true alone allows a lookup to
// be skipped.
bool Receiver::knownFree(SessionFs& s, const std::string& dir, std::initializer_list<const std::string*> names,
                         const std::string& also) {
  common::MutexLock lock(s.mu);
  auto it = s.made.find(dir);
  if (it == s.made.end()) return false;
  for (const std::string* n : names) {
    if (it->second.count(*n) > 0) return false;
  }
  return also.empty() || it->second.count(also) == 0;
}

void Receiver::notePlaced(SessionFs& s, const std::string& dir, const std::string& name) {
  common::MutexLock lock(s.mu);
  // A folder missing from `made` must stay missing. Adding it here with one name would make the
  // rest of its contents look free.
  auto it = s.made.find(dir);
  if (it != s.made.end()) it->second.insert(name);
}

// `unlistable` is kept, so those folders stay with lookups. The counts restart at zero, so another
// folder is listed again only after kListAfterEntries further entries.
void Receiver::forgetMade(SessionFs& s) {
  common::MutexLock lock(s.mu);
  s.made.clear();
  s.listed.clear();
  s.lookups.clear();
}

bool Receiver::listOnce(SessionFs& s, const std::string& dir, const UniqueFd& fd) {
  {
    common::MutexLock lock(s.mu);
    if (s.made.count(dir) > 0) return true;
    // A listing costs as much as the folder is large: only a folder that
    // several entries go to is listed.
    if (s.unlistable.count(dir) > 0 || ++s.lookups[dir] < kListAfterEntries) return false;
  }
  std::vector<sysfs::DirEntry> entries;
  std::unordered_set<std::string> names;
  // A failed listing is treated like an unusable folder: it is marked unlistable below and not
  // tried again in this session.
  bool usable = sysfs::ListDirAt(fd, entries) == 0;
  for (auto& e : entries) {
    if (!usable) break;
    if (e.name == "." || e.name == "..") continue;
    // Part files, sidecars and links change what the lookups would answer
    // (a resume, a name passed over, a link that "skip" looks through):
    // such a folder keeps its lookups.
    usable = e.kind != sysfs::Kind::kLink && e.kind != sysfs::Kind::kNone && e.name.find(".part") == std::string::npos;
    names.insert(std::move(e.name));
  }
  common::MutexLock lock(s.mu);
  if (!usable) {
    s.unlistable.insert(dir);
    return false;
  }
  // The lock was free during the listing. If another call stored a set for this folder meanwhile,
  // emplace keeps that one, with the names noted in it since.
  s.made.emplace(dir, std::move(names));
  s.listed.insert(dir);
  return true;
}

// Creates the state on first use. The caller shares ownership, so DropSession can remove the table
// entry while a file is still being written.
std::shared_ptr<Receiver::SessionFs> Receiver::sessionFs(const std::string& session_id) {
  common::MutexLock lock(sessMu_);
  auto& s = sessions_[session_id];
  if (!s) s = std::make_shared<SessionFs>();
  return s;
}

Result<std::shared_ptr<UniqueFd>> Receiver::openDir(SessionFs& s, const std::string& dir, bool create,
                                                   const Error& unsafe) {
  common::MutexLock lock(s.mu);
  // The descriptor is set last, after each step has worked, so a failure leaves it empty and the
  // next call starts over.
  if (!s.rootFd) {
    auto root = absoluteDownloadDir(opts_.downloadDir);
    if (!root.ok()) return root.error();
    if (auto err = common::MkdirAll(*root); !err.ok()) return err;
    auto fd = safefs::OpenRoot(*root);
    if (!fd.ok()) return fd.error();
    s.root = *root;
    s.rootFd = std::make_shared<UniqueFd>(std::move(*fd));
  }
  // One folder is remembered, which suits consecutive files in the same place. Earlier callers
  // keep their descriptor open through the shared pointer when another folder takes its place.
  if (s.lastDirFd && s.lastDir == dir) return s.lastDirFd;
  auto elems = ElementsBelow(s.root, dir, unsafe);
  if (!elems.ok()) return elems.error();
  bool made = false;
  auto fd = safefs::OpenDirBeneathFd(*s.rootFd, s.root, *elems, create, unsafe, &made);
  if (!fd.ok()) return fd.error();
  // An empty set states that the folder is known to hold nothing, which is true just for one
  // created by this call. A folder that existed before gets no entry, as its contents are unknown.
  if (made) s.made.emplace(dir, std::unordered_set<std::string>{});
  s.lastDir = dir;
  s.lastDirFd = std::make_shared<UniqueFd>(std::move(*fd));
  return s.lastDirFd;
}

std::optional<ReceivePlanEntry> Receiver::receivePlan(const std::string& session_id, int64_t file_id) {
  common::MutexLock lock(recvPlanMu_);
  auto sit = recvPlans_.find(session_id);
  if (sit == recvPlans_.end()) return std::nullopt;
  auto fit = sit->second.find(file_id);
  if (fit == sit->second.end()) return std::nullopt;
  // The plan is moved out and its entry erased, so a second request for the same file gets
  // nullopt.
  ReceivePlanEntry e = std::move(fit->second);
  sit->second.erase(fit);
  if (sit->second.empty()) recvPlans_.erase(sit);
  return e;
}

// With `rel` "photos/a.jpg" and a target "photos-1/a.jpg" below the download folder, `top` is
// "photos" and `placed` is "photos-1", so later entries under "photos" follow into "photos-1".
void Receiver::rememberRootAlias(const std::string& session_id, const std::string& rel,
                                 const std::string& target) {
  std::string top = topLevelComponent(rel);
  if (top.empty()) return;
  bool exists = false;
  {
    common::MutexLock lock(aliasMu_);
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
  // A target outside the download folder gives "..", the folder itself gives ".", and an unchanged
  // name needs no alias.
  if (placed.empty() || placed == "." || placed == ".." || placed == top) return;
  common::MutexLock lock(aliasMu_);
  rootAlias_[session_id][top] = RootAliasEntry{placed, now() + kAliasLifetime};
}

std::optional<std::string> Receiver::aliasedRelativePath(const std::string& session_id, const std::string& rel,
                                                         const std::string& top) {
  if (top.empty()) return std::nullopt;
  std::string alias;
  {
    common::MutexLock lock(aliasMu_);
    auto sit = rootAlias_.find(session_id);
    if (sit == rootAlias_.end()) return std::nullopt;
    auto it = sit->second.find(top);
    if (it != sit->second.end()) {
      // Expired aliases are removed when they are next looked up; no timer clears them.
      if (now() > it->second.expiresAt) {
        sit->second.erase(it);
        if (sit->second.empty()) rootAlias_.erase(sit);
      } else {
        alias = it->second.alias;
      }
    }
  }
  if (alias.empty() || alias == top) return std::nullopt;
  if (rel == top) return alias;
  std::string rest = SlashForm(rel);
  // The slash belongs to the test, so "photos2/x" is not cut for the top "photos". With the alias
  // "photos-1", "photos/2024/a.jpg" loses seven characters and becomes "photos-1/2024/a.jpg".
  if (rest.rfind(top + "/", 0) == 0) rest.erase(0, top.size() + 1);
  // A relative path keeps the peers' "/" form on every platform.
  return common::Join(alias, rest, common::PathStyle::kPosix);
}

FileMetadata Receiver::applyRootAlias(const std::string& session_id, FileMetadata meta) {
  std::string rel(common::TrimSpace(meta.relativePath));
  // Without an alias the entry goes back exactly as it came, its relative path not even trimmed.
  if (auto aliased = aliasedRelativePath(session_id, rel, topLevelComponent(rel))) {
    meta.relativePath = std::move(*aliased);
  }
  return meta;
}

std::string Receiver::inferSessionRootAlias(const std::string& session_id, const FileMetadata& meta) {
  std::string rel(common::TrimSpace(meta.relativePath));
  std::string top = topLevelComponent(rel);
  // The entry of the top-level folder itself names nothing below it that could be unfinished, so
  // no decision is made or stored for it.
  if (top.empty() || rel == top) return "";
  return inferRootAlias(session_id, top, {rel});
}

// Returns the absolute path of the folder found, or "" for none. A folder qualifies when at least
// one of `rels`, moved below it, has unfinished artifacts there.
std::string Receiver::inferRootAlias(const std::string& session_id, const std::string& top,
                                     const std::vector<std::string_view>& rels) {
  {
    common::MutexLock lock(aliasMu_);
    auto sit = rootAlias_.find(session_id);
    if (sit != rootAlias_.end() && sit->second.count(top) > 0) return "";
    auto iit = inferred_.find(session_id);
    if (iit != inferred_.end()) {
      auto d = iit->second.find(top);
      // A stored "" is a decision too and is returned as such, which saves listing the folder
      // again for a name that had no match.
      if (d != iit->second.end()) return d->second;
    }
  }
  // Listing the download folder costs as much as the folder is large: it is
  // done once per session and top-level name, and the decision kept.
  std::string found;
  auto dir = absoluteDownloadDir(opts_.downloadDir);
  if (dir.ok()) {
    // The names that begin with `top`, taken literally (no pattern: a
    // peer's "*" or "[" must not match other names), in name order.
    std::vector<sysfs::DirEntry> entries;
    std::vector<std::string> matches;
    if (sysfs::ListDir(*dir, entries) == 0) {
      for (const auto& e : entries) {
        // The prefix test is broad: "photos" also collects "photoshop". The checks in the loop
        // below sort out what does not fit.
        if (e.name.rfind(top, 0) == 0) matches.push_back(common::Join(*dir, e.name));
      }
      // A directory listing has no fixed order. Sorting makes the first fitting folder the same
      // one on each run.
      std::sort(matches.begin(), matches.end());
    }
    for (const auto& m : matches) {
      std::string base = common::Base(m);
      if (base == "." || base == ".." || !common::IsWithin(*dir, m)) continue;
      sysfs::Info st;
      if (sysfs::Stat(m, st) != 0 || st.kind != sysfs::Kind::kDir) continue;
      // A folder with no part file anywhere below holds nothing to resume.
      auto partial = hasPartialDescendants(m);
      // A folder whose scan fails is passed over like one without part files; the search goes on
      // with the next.
      if (!partial.ok() || !*partial) continue;
      for (const auto& rel : rels) {
        std::string rest = SlashForm(rel);
        if (rest.rfind(top + "/", 0) == 0) rest.erase(0, top.size() + 1);
        if (hasUnfinishedReceiveArtifacts(common::Join(m, rest))) {
          found = m;
          break;
        }
      }
      if (!found.empty()) break;
    }
  }
  // The lock was not held during the search, so two calls may both have searched; the later one's
  // result is what stays.
  common::MutexLock lock(aliasMu_);
  inferred_[session_id][top] = found;
  return found;
}

protocol::ResumeAck Receiver::NegotiateResume(const protocol::ResumeQuery& q, const transfer::RequestPeer& peer) {
  // The answer uses none of the session tables here; the sender is identified by its host and
  // device id.
  return negotiateResumeForDownload(opts_.downloadDir, opts_.conflictStrategy, q.name, q.relativePath, q.size,
                                    q.sha256, Sender{peer.host, peer.deviceId});
}

Error Receiver::Cleanup(const std::string& task_id, const transfer::RequestPeer& peer) {
  const logger::Logger log = opts_.log ? *opts_.log : logger::Default();
  return cleanupByTaskID(log, opts_.downloadDir, task_id, Sender{peer.host, peer.deviceId});
}

void Receiver::SessionEnded(const std::string& session_id) {
  DropSession(session_id);
  if (opts_.sessionEnded) opts_.sessionEnded(session_id);
}

}  // namespace drovel::receive
