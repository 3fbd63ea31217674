#include "receive/writer.h"

#include <errno.h>

#include <algorithm>
#include <vector>

#include "receive/safefs.h"
#include "common/env.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/sys_fs.h"
#include "transfer/plan.h"

#include <openssl/evp.h>

namespace drovel::receive {

using common::EqualFoldAscii;
using common::ErrorKind;
using safefs::EntryKind;
using safefs::UniqueFd;
namespace sysfs = common::sysfs;

namespace {

constexpr auto kAliasLifetime = std::chrono::minutes(30);
// File entries planned into one existing folder by lookups before it is
// listed once.
constexpr int kListAfterEntries = 8;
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

unsigned DefaultMode(const FileMetadata& meta) { return meta.kind == "directory" ? 0755 : 0644; }

// Mode and times on an open file or folder. A peer's mode keeps only its
// permission bits, and never lets group or others write: at most 0755 for
// folders and executables, 0644 for other files.
Error ApplyMetadataFd(const UniqueFd& fd, const std::string& shown, const FileMetadata& meta) {
  unsigned mode = static_cast<unsigned>(meta.mode) & 0777;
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
  if (int err = sysfs::OpenAt(dir, name, sysfs::kAttributes, 0, fd)) return common::SysError("open", shown, err);
  return ApplyMetadataFd(fd, shown, meta);
}

// Removes whatever is at `name` (a file, a link or an empty folder). What
// cannot be removed makes the link's creation that follows fail, with its
// own error.
void RemoveAt(const UniqueFd& dir, const std::string& name) {
  const int err = sysfs::UnlinkAt(dir, name, false);
  if (err == EISDIR || err == EPERM) (void)sysfs::UnlinkAt(dir, name, true);
}

}  // namespace

Error applyReceivedMetadata(const std::string& path, bool link, const FileMetadata& meta) {
  if (link) return Error();
  UniqueFd fd;
  if (int err = sysfs::OpenFile(path, sysfs::kAttributes | sysfs::kNoFollow, 0, fd)) {
    return common::SysError("open", path, err);
  }
  return ApplyMetadataFd(fd, path, meta);
}

namespace {

bool NoSpace(int err) {
#ifdef EDQUOT
  if (err == EDQUOT) return true;
#endif
  return err == ENOSPC;
}

std::string HexDigest(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Links the anonymous file `fd` in as `name` in `dir`; fails with EEXIST
// when the name is taken. 0 or the errno.
int LinkAnonymous(const UniqueFd& fd, const UniqueFd& dir, const std::string& name) {
  return sysfs::LinkAnonymousAt(fd, dir, name);
}

}  // namespace

Receiver::Receiver(Options opts) : opts_(std::move(opts)) {
  anonymousFiles_ = sysfs::AnonymousFiles();
}

std::chrono::system_clock::time_point Receiver::now() const {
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
  auto& mine = owned_[owner];
  for (const auto& p : {target, part}) {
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
    auto t = resolveIncomingTargetPath(
        path, strategy, meta, [&](const std::string& c) { return reservedByOther(c, owner); }, sender, known);
    if (!t.ok()) return t;
    if (meta.kind != "file" || reserve(t->path, owner)) return t;
    if (strategy != "rename") break;
  }
  return Error("incoming file already being received: " + RelForError(meta), ErrorKind::kTemporary);
}

void Receiver::release(const Owner& owner) {
  std::lock_guard<std::mutex> lock(reserveMu_);
  auto it = owned_.find(owner);
  if (it == owned_.end()) return;
  for (const auto& p : it->second) {
    auto r = reserved_.find(p);
    if (r != reserved_.end() && r->second == owner) reserved_.erase(r);
  }
  owned_.erase(it);
}

void Receiver::releaseSessionLocked(const std::string& session_id) {
  auto it = owned_.lower_bound(Owner{session_id, INT64_MIN});
  while (it != owned_.end() && it->first.first == session_id) {
    for (const auto& p : it->second) {
      auto r = reserved_.find(p);
      if (r != reserved_.end() && r->second == it->first) reserved_.erase(r);
    }
    it = owned_.erase(it);
  }
}

void Receiver::DropSession(const std::string& session_id) {
  {
    std::lock_guard<std::mutex> lock(recvPlanMu_);
    recvPlans_.erase(session_id);
  }
  {
    std::lock_guard<std::mutex> lock(aliasMu_);
    inferred_.erase(session_id);
  }
  {
    std::lock_guard<std::mutex> lock(sessMu_);
    sessions_.erase(session_id);
  }
  std::lock_guard<std::mutex> lock(reserveMu_);
  releaseSessionLocked(session_id);
}

std::optional<bool> Receiver::knownTaken(SessionFs& s, const std::string& dir, const std::string& name) {
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.made.find(dir);
  if (it == s.made.end()) return std::nullopt;
  return it->second.count(name) > 0;
}

bool Receiver::knownFree(SessionFs& s, const std::string& dir, std::initializer_list<const std::string*> names,
                         const std::string& also) {
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.made.find(dir);
  if (it == s.made.end()) return false;
  for (const std::string* n : names) {
    if (it->second.count(*n) > 0) return false;
  }
  return also.empty() || it->second.count(also) == 0;
}

void Receiver::notePlaced(SessionFs& s, const std::string& dir, const std::string& name) {
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.made.find(dir);
  if (it != s.made.end()) it->second.insert(name);
}

void Receiver::forgetMade(SessionFs& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  s.made.clear();
  s.listed.clear();
  s.lookups.clear();
}

bool Receiver::listOnce(SessionFs& s, const std::string& dir, const UniqueFd& fd) {
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.made.count(dir) > 0) return true;
    // A listing costs as much as the folder is large: only a folder that
    // several entries go to is listed.
    if (s.unlistable.count(dir) > 0 || ++s.lookups[dir] < kListAfterEntries) return false;
  }
  std::vector<sysfs::DirEntry> entries;
  std::set<std::string> names;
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
  std::lock_guard<std::mutex> lock(s.mu);
  if (!usable) {
    s.unlistable.insert(dir);
    return false;
  }
  s.made.emplace(dir, std::move(names));
  s.listed.insert(dir);
  return true;
}

std::shared_ptr<Receiver::SessionFs> Receiver::sessionFs(const std::string& session_id) {
  std::lock_guard<std::mutex> lock(sessMu_);
  auto& s = sessions_[session_id];
  if (!s) s = std::make_shared<SessionFs>();
  return s;
}

Result<std::shared_ptr<UniqueFd>> Receiver::openDir(SessionFs& s, const std::string& dir, bool create,
                                                   const Error& unsafe) {
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.rootFd) {
    auto root = absoluteDownloadDir(opts_.downloadDir);
    if (!root.ok()) return root.error();
    if (auto err = common::MkdirAll(*root)) return err;
    auto fd = safefs::OpenRoot(*root);
    if (!fd.ok()) return fd.error();
    s.root = *root;
    s.rootFd = std::make_shared<UniqueFd>(std::move(*fd));
  }
  if (s.lastDirFd && s.lastDir == dir) return s.lastDirFd;
  auto elems = ElementsBelow(s.root, dir, unsafe);
  if (!elems.ok()) return elems.error();
  bool made = false;
  auto fd = safefs::OpenDirBeneathFd(*s.rootFd, s.root, *elems, create, unsafe, &made);
  if (!fd.ok()) return fd.error();
  if (made) s.made.emplace(dir, std::set<std::string>{});
  s.lastDir = dir;
  s.lastDirFd = std::make_shared<UniqueFd>(std::move(*fd));
  return s.lastDirFd;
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
  // A relative path keeps the peers' "/" form on every platform.
  meta.relativePath = common::Join(alias, rest, common::PathStyle::kPosix);
  return meta;
}

std::string Receiver::inferSessionRootAlias(const std::string& session_id, const FileMetadata& meta) {
  std::string rel(common::TrimSpace(meta.relativePath));
  std::string top = topLevelComponent(rel);
  if (top.empty() || rel == top) return "";
  return inferRootAlias(session_id, top, {rel});
}

std::string Receiver::inferRootAlias(const std::string& session_id, const std::string& top,
                                     const std::vector<std::string>& rels) {
  {
    std::lock_guard<std::mutex> lock(aliasMu_);
    auto sit = rootAlias_.find(session_id);
    if (sit != rootAlias_.end() && sit->second.count(top) > 0) return "";
    auto iit = inferred_.find(session_id);
    if (iit != inferred_.end()) {
      auto d = iit->second.find(top);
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
        if (e.name.rfind(top, 0) == 0) matches.push_back(common::Join(*dir, e.name));
      }
      std::sort(matches.begin(), matches.end());
    }
    for (const auto& m : matches) {
      std::string base = common::Base(m);
      if (base == "." || base == ".." || !common::IsWithin(*dir, m)) continue;
      sysfs::Info st;
      if (sysfs::Stat(m, st) != 0 || st.kind != sysfs::Kind::kDir) continue;
      // A folder with no part file anywhere below holds nothing to resume.
      auto partial = hasPartialDescendants(m);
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
  std::lock_guard<std::mutex> lock(aliasMu_);
  inferred_[session_id][top] = found;
  return found;
}

// ---- planning -----------------------------------------------------------------

// A segment as the engine holds it: its file plans by manifest index, each
// taken once by the write of that entry.
class Receiver::Segment : public transfer::ReceiveSegment {
 public:
  Segment(Receiver& r, std::string sid, std::shared_ptr<SessionFs> s, SegmentPlans plans)
      : r_(r), sid_(std::move(sid)), s_(std::move(s)), plans_(std::move(plans)) {}

  Result<std::string> WriteFile(size_t index, transfer::ByteReader& reader) override {
    auto it = plans_.find(index);
    if (it == plans_.end()) {
      return Error("no plan for manifest entry " + std::to_string(index), ErrorKind::kPermanent);
    }
    ReceivePlanEntry plan = std::move(it->second);
    plans_.erase(it);
    ByteSource src = [&reader](char* buf, size_t n) { return reader.Read(buf, n); };
    return r_.writePlanned(sid_, src, std::move(plan), *s_);
  }

 private:
  Receiver& r_;
  std::string sid_;
  std::shared_ptr<SessionFs> s_;
  SegmentPlans plans_;
};

Result<std::unique_ptr<transfer::ReceiveSegment>> Receiver::PlanSegment(const SendRequest& req,
                                                                        const transfer::RequestPeer& peer) {
  auto s = sessionFs(req.sessionId);
  auto plans = planSegment(req, Sender{peer.host, peer.deviceId}, *s);
  if (!plans.ok()) return plans.error();
  return std::unique_ptr<transfer::ReceiveSegment>(new Segment(*this, req.sessionId, s, std::move(*plans)));
}

protocol::ResumeAck Receiver::NegotiateResume(const protocol::ResumeQuery& q, const transfer::RequestPeer& peer) {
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

Error Receiver::prepareReceiveManifest(const SendRequest& req, const Sender& sender) {
  auto s = sessionFs(req.sessionId);
  auto plans = planSegment(req, sender, *s);
  if (!plans.ok()) return plans.error();
  std::map<int64_t, ReceivePlanEntry> by_id;
  for (auto& [index, plan] : *plans) by_id[plan.meta.fileId] = std::move(plan);
  std::lock_guard<std::mutex> lock(recvPlanMu_);
  recvPlans_[req.sessionId] = std::move(by_id);
  return Error();
}

Result<Receiver::SegmentPlans> Receiver::planSegment(const SendRequest& req, const Sender& sender, SessionFs& s) {
  auto plans = prepareSegment(req, sender, s);
  if (plans.ok()) return plans;
  auto root = absoluteDownloadDir(opts_.downloadDir);
  if (!root.ok()) return plans.error();
  return Error(relativeToDownloads(plans.error().message(), *root), plans.error().kind());
}

namespace {

// One manifest entry on its way through planning: where it stood in the
// request, its place checked once, and the keys it is sorted by.
struct PlannedEntry {
  size_t index = 0;
  FileMetadata meta;
  std::string rel;       // relative path as received, blanks trimmed
  std::string resolved;  // resolveReceivePath of the entry as received
  bool folder = false;
  int separators = 0;
};

}  // namespace

Result<Receiver::SegmentPlans> Receiver::prepareSegment(const SendRequest& req, const Sender& sender,
                                                       SessionFs& s) {
  const std::string& sid = req.sessionId;
  // Every entry's place is checked before anything is made: the first bad
  // one refuses the segment with nothing created.
  std::vector<PlannedEntry> entries;
  entries.reserve(req.files.size());
  size_t index = 0;
  for (auto it = req.files.begin(); it != req.files.end(); ++it, ++index) {
    PlannedEntry e;
    e.index = index;
    e.meta = *it;
    auto path = resolveReceivePath(opts_.downloadDir, e.meta);
    if (!path.ok()) return path.error();
    e.resolved = std::move(*path);
    if (e.meta.kind.empty()) e.meta.kind = "file";
    e.rel = std::string(common::TrimSpace(e.meta.relativePath));
    e.folder = e.meta.kind == "directory";
    e.separators = SeparatorCount(e.rel);
    entries.push_back(std::move(e));
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.sender = sender;
  }
  {
    // A new segment replaces the session's plans, and with them its names.
    std::lock_guard<std::mutex> lock(reserveMu_);
    releaseSessionLocked(sid);
  }
  // Folders before what they hold.
  std::stable_sort(entries.begin(), entries.end(), [](const PlannedEntry& a, const PlannedEntry& b) {
    if (a.folder != b.folder) return a.folder;
    if (a.separators != b.separators) return a.separators < b.separators;
    return a.meta.relativePath < b.meta.relativePath;
  });
  // The entries below each top-level name, for the one inference per name.
  std::map<std::string, std::vector<std::string>> below_top;
  for (const auto& e : entries) {
    std::string top = topLevelComponent(e.rel);
    if (!top.empty() && e.rel != top) below_top[top].push_back(e.rel);
  }
  const std::string strategy = normalizeConflictStrategy(opts_.conflictStrategy);

  SegmentPlans plans;
  for (auto& e : entries) {
    const std::string received_rel = e.meta.relativePath;
    std::string top = topLevelComponent(e.rel);
    if (!top.empty() && e.rel != top) {
      std::string inferred = inferRootAlias(sid, top, below_top[top]);
      if (!inferred.empty()) rememberRootAlias(sid, received_rel, inferred);
    }
    FileMetadata meta = applyRootAlias(sid, std::move(e.meta));
    // The place checked above holds unless an alias moved the entry.
    std::string path = std::move(e.resolved);
    if (meta.relativePath != received_rel) {
      auto moved = resolveReceivePath(opts_.downloadDir, meta);
      if (!moved.ok()) return moved.error();
      path = std::move(*moved);
    }
    auto planned = planEntry(sid, std::move(meta), path, received_rel, strategy, sender, s);
    if (!planned.ok()) return planned.error();
    if (planned->has_value()) plans.emplace(e.index, std::move(**planned));
  }
  return plans;
}

Result<std::optional<ReceivePlanEntry>> Receiver::planEntry(const std::string& sid, FileMetadata meta,
                                                            const std::string& path, const std::string& received_rel,
                                                            const std::string& strategy, const Sender& sender,
                                                            SessionFs& s) {
  Error unsafe = unsafeRelativePath(RelForError(meta));
  // The target's folder, opened link by link from the download folder (and
  // created): a link anywhere on the way refuses the entry, so the lookups
  // of the conflict strategy below stay inside the folder. Every candidate
  // name lies in this same folder.
  const std::string parent = common::Dir(path);
  auto pfd = openDir(s, parent, true, unsafe);
  if (!pfd.ok()) return pfd.error();
  if (common::Clean(path) == s.root) return unsafe;
  Owner owner{sid, meta.fileId};
  KnownTaken known;
  bool by_listing = false;
  if (meta.kind == "file" && !knownTaken(s, parent, "").has_value()) by_listing = listOnce(s, parent, **pfd);
  {
    // A listed folder answers for files only: a folder entry's checks look
    // below the existing folder of its name.
    std::lock_guard<std::mutex> lock(s.mu);
    by_listing = by_listing || s.listed.count(parent) > 0;
  }
  if (knownTaken(s, parent, "").has_value() && (meta.kind == "file" || !by_listing)) {
    known = [&s, &parent](const std::string& cand) {
      return knownTaken(s, parent, common::Base(cand)).value_or(true);
    };
  }
  auto target = resolveAndReserve(path, strategy, meta, owner, sender, known);
  if (!target.ok()) return target.error();
  const std::string name = common::Base(target->path);

  if (meta.kind == "file") {
    ReceivePlanEntry plan;
    plan.targetPath = target->path;
    plan.skipped = target->skipped;
    plan.parentDir = parent;
    plan.overwrite = strategy == "overwrite";
    plan.replaceExisting = target->replaceExisting;
    // "rename" looked at the part file of the chosen name (partialState),
    // which moves a legacy part file there.
    plan.legacyPartMoved = strategy == "rename";
    plan.eventPath = common::TrimSpace(received_rel).empty() ? meta.name : received_rel;
    plan.meta = std::move(meta);
    return std::optional<ReceivePlanEntry>(std::move(plan));
  }
  if (meta.kind == "directory" && !target->skipped) {
    bool made = false;
    auto dfd = safefs::OpenDirBeneathFd(**pfd, parent, {name}, true, unsafe, &made);
    if (!dfd.ok()) return dfd.error();
    notePlaced(s, parent, name);
    if (made) {
      std::lock_guard<std::mutex> lock(s.mu);
      s.made.emplace(target->path, std::set<std::string>{});
    }
    rememberRootAlias(sid, received_rel, target->path);
    if (auto err = ApplyMetadataFd(*dfd, target->path, meta)) return err;
  } else if (meta.kind == "symlink" && !target->skipped) {
    const UniqueFd& dfd = **pfd;
    {
      // A folder handle kept for the name this link replaces must not be
      // used again.
      std::lock_guard<std::mutex> lock(s.mu);
      s.lastDir.clear();
      s.lastDirFd.reset();
    }
    RemoveAt(dfd, name);
    // Whatever is at the name now, it is taken.
    notePlaced(s, parent, name);
    if (int err = sysfs::SymlinkAt(meta.linkTarget, dfd, name)) {
      return common::SysError("symlink", target->path, err);
    }
  }
  return std::optional<ReceivePlanEntry>();
}

// ---- writing ------------------------------------------------------------------

// One file on its way in: where it goes, the folder handle every step
// works through, the part file and its sidecar.
struct Receiver::IncomingFile {
  FileMetadata meta;
  Sender sender;
  std::string taskId;
  std::string target;                      // where the file lands
  bool skipped = false;                    // "skip" found something there: received, not kept
  bool replace = false;                    // the move may replace a file at `target`
  std::string rel;                         // the entry as errors name it
  // The entry as the engine's file events name it (its relative path as
  // sent, else its name): every event of one file carries one path, also
  // when the file lands under a renamed folder.
  std::string eventPath;
  Error unsafe;                            // "unsafe relative path: <rel>"
  std::shared_ptr<UniqueFd> dir;           // the target's folder, opened without following links
  std::string name, partName, sideName;    // within `dir`
  std::string part, sidecar;               // full paths, for errors and attributes
  UniqueFd out;                            // the part file while it is written
  // The file is written as an anonymous file (O_TMPFILE) and only linked in
  // under its name when complete: a small file that comes whole needs no
  // part file or sidecar, and a crash leaves nothing behind.
  bool anonymous = false;
  bool staleParts = false;                 // a part file (or sidecar) of earlier bytes lies at the name
  bool legacyPartMoved = false;            // no legacy part file to look for (planning moved it)
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash{nullptr, EVP_MD_CTX_free};
  std::string digest;                      // of the whole file, once copied
};


Result<std::string> Receiver::writeIncomingFile(const std::string& session_id, const ByteSource& reader,
                                                FileMetadata meta) {
  if (meta.kind.empty()) meta.kind = "file";
  auto s = sessionFs(session_id);
  std::optional<ReceivePlanEntry> plan = receivePlan(session_id, meta.fileId);
  if (!plan) {
    // Unplanned: placed alone, as it was received (no alias), with the
    // same checks as a planned entry.
    Sender sender;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      sender = s->sender;
    }
    auto path = resolveReceivePath(opts_.downloadDir, meta);
    Result<std::optional<ReceivePlanEntry>> planned = path.ok() ? planEntry(session_id, meta, *path, meta.relativePath,
                                                                            normalizeConflictStrategy(opts_.conflictStrategy),
                                                                            sender, *s)
                                                                : Result<std::optional<ReceivePlanEntry>>(path.error());
    if (planned.ok() && !planned->has_value()) {
      planned = Error("not a file entry: " + RelForError(meta), ErrorKind::kPermanent);
    }
    if (!planned.ok()) {
      release(Owner{session_id, meta.fileId});
      auto root = absoluteDownloadDir(opts_.downloadDir);
      if (!root.ok()) return planned.error();
      return Error(relativeToDownloads(planned.error().message(), *root), planned.error().kind());
    }
    plan = std::move(**planned);
  }
  return writePlanned(session_id, reader, std::move(*plan), *s);
}

Result<std::string> Receiver::writePlanned(const std::string& session_id, const ByteSource& reader,
                                           ReceivePlanEntry plan, SessionFs& s) {
  auto res = writeFile(session_id, reader, std::move(plan), s);
  if (res.ok()) return res;
  auto root = absoluteDownloadDir(opts_.downloadDir);
  if (!root.ok()) return res;
  return Error(relativeToDownloads(res.error().message(), *root), res.error().kind());
}

Result<std::string> Receiver::writeFile(const std::string& session_id, const ByteSource& reader,
                                        ReceivePlanEntry plan, SessionFs& s) {
  Owner owner{session_id, plan.meta.fileId};
  struct Release {
    Receiver* r;
    Owner o;
    ~Release() { r->release(o); }
  } release_guard{this, owner};

  IncomingFile f;
  Result<std::string> out = Error();
  if (auto err = openIncoming(session_id, std::move(plan), s, f)) {
    out = err;
  } else if (auto err2 = copyIncoming(reader, f)) {
    out = err2;
  } else if (auto err3 = verifyIncoming(session_id, f)) {
    out = err3;
  } else {
    out = publishIncoming(session_id, owner, f, s);
  }
  // A failed file may leave its part file (or a half-made name) behind:
  // the folders are looked at again from now on.
  if (!out.ok()) forgetMade(s);
  return out;
}

void Receiver::dropPartFiles(IncomingFile& f) {
  (void)sysfs::UnlinkAt(*f.dir, f.sideName, false);
  (void)sysfs::UnlinkAt(*f.dir, f.partName, false);
}

Error Receiver::nameAnonymous(IncomingFile& f, bool with_sidecar) {
  const UniqueFd& dfd = *f.dir;
  // What stood at the part name is replaced, as opening it for a write
  // from offset 0 would have done.
  if (int err = sysfs::UnlinkAt(dfd, f.partName, false); err != 0 && err != ENOENT) {
    return common::SysError("remove", f.part, err);
  }
  if (int err = LinkAnonymous(f.out, dfd, f.partName)) return common::SysError("link", f.part, err);
  f.anonymous = false;
  if (!with_sidecar) {
    (void)sysfs::UnlinkAt(dfd, f.sideName, false);
    return Error();
  }
  return safefs::WriteFileAtomicAt(dfd, f.sideName, encodeResumeSidecar(f.taskId, f.meta, f.sender),
                                   common::kFileMode, f.sidecar, nullptr, true);
}

// Open: the file's place (its plan), the folder handle,
// the checks on what stands at the part file's name, the sidecar, and the
// part file opened at the entry's offset (or an anonymous file).
Error Receiver::openIncoming(const std::string& session_id, ReceivePlanEntry plan, SessionFs& s, IncomingFile& f) {
  {
    std::lock_guard<std::mutex> lock(s.mu);
    f.sender = s.sender;
  }
  f.eventPath = std::move(plan.eventPath);
  f.meta = std::move(plan.meta);
  f.target = std::move(plan.targetPath);
  f.skipped = plan.skipped;
  f.replace = plan.overwrite || plan.replaceExisting;
  f.legacyPartMoved = plan.legacyPartMoved;
  f.rel = RelForError(f.meta);
  f.unsafe = unsafeRelativePath(f.rel);
  // Every later step works relative to this handle, so no link swapped in
  // above the file can redirect a write.
  const std::string parent = plan.parentDir.empty() ? common::Dir(f.target) : plan.parentDir;
  auto dir = openDir(s, parent, true, f.unsafe);
  if (!dir.ok()) return dir.error();
  f.dir = *dir;
  const UniqueFd& dfd = *f.dir;
  f.name = common::Base(f.target);
  f.partName = partFileName(f.name);
  f.sideName = f.partName + ".meta.json";
  f.part = common::Join(common::Dir(f.target), f.partName);
  f.sidecar = resumeSidecarPath(f.part);
  const FileMetadata& m = f.meta;

  // A file written whole into a folder this session made has no part file
  // or sidecar of earlier bytes to look for: nothing stands there but what
  // the session placed (the table is forgotten once a file fails).
  const bool fresh = m.offset == 0 && anonymousFiles_ && m.size <= opts_.smallFileThreshold &&
                     knownFree(s, parent, {&f.partName, &f.sideName}, f.name + ".part");
  EntryKind part_kind = fresh ? EntryKind::kAbsent : safefs::KindAt(dfd, f.partName);
  // A legacy part file is moved to the hidden name (regular files only,
  // and only with its sidecar: without one, "<name>.part" is a file of its
  // own, perhaps received earlier). Best effort: when a move fails, the
  // file is received from the start.
  if (part_kind == EntryKind::kAbsent && !f.legacyPartMoved && !fresh &&
      safefs::KindAt(dfd, f.name + ".part") == EntryKind::kFile &&
      safefs::KindAt(dfd, f.name + ".part.meta.json") == EntryKind::kFile) {
    if (sysfs::RenameAt(dfd, f.name + ".part", dfd, f.partName, true) == 0) {
      (void)markPathHidden(f.part);  // the leading "." hides it already
    }
    (void)sysfs::RenameAt(dfd, f.name + ".part.meta.json", dfd, f.sideName, true);
    part_kind = safefs::KindAt(dfd, f.partName);
  }
  // Only a regular file (or nothing) may stand where the part file and its
  // sidecar go; a link, a folder or an unreadable name is refused.
  auto plain = [](EntryKind k) { return k == EntryKind::kAbsent || k == EntryKind::kFile; };
  if (!plain(part_kind)) return f.unsafe;
  const EntryKind side_kind = fresh ? EntryKind::kAbsent : safefs::KindAt(dfd, f.sideName);
  if (!plain(side_kind)) return f.unsafe;
  f.staleParts = part_kind != EntryKind::kAbsent || side_kind != EntryKind::kAbsent;

  if (m.size < 0) return Error("invalid size " + std::to_string(m.size) + " for " + f.rel, ErrorKind::kPermanent);
  if (m.offset < 0 || m.offset > m.size) {
    return Error("invalid offset " + std::to_string(m.offset) + " for " + f.rel, ErrorKind::kPermanent);
  }
  if (!m.sha256.empty()) {
    f.hash.reset(EVP_MD_CTX_new());
    if (!f.hash || EVP_DigestInit_ex(f.hash.get(), transfer::Sha256(), nullptr) != 1) {
      return Error("sha256: init failed", ErrorKind::kIO);
    }
  }
  f.taskId = opts_.taskIdFor ? opts_.taskIdFor(session_id) : std::string();

  if (m.offset > 0) {
    // Bytes between the part file's end and the offset were never received.
    auto have = safefs::SizeAt(dfd, f.partName);
    if (!have.ok()) return have.error();
    if (*have < m.offset) {
      return Error("invalid offset " + std::to_string(m.offset) + " for " + f.rel + ": part file holds " +
                       std::to_string(std::max<int64_t>(*have, 0)) + " bytes",
                   ErrorKind::kPermanent);
    }
    // Only the bytes that this same sender sent for this same file are
    // continued. Anything else is dropped, so that the sender's next try
    // (whose resume query then finds no part file) sends the file whole.
    auto sc = readResumeSidecar(f.part);
    if (!sc.ok() || !sidecarMatches(*sc, m, f.sender) || sc->modifiedAt != m.modifiedAt) {
      dropPartFiles(f);
      return Error("resume refused for " + f.rel + ": part file of another sender or file", ErrorKind::kTemporary);
    }
  } else if (anonymousFiles_ && m.size <= opts_.smallFileThreshold) {
    if (sysfs::OpenAnonymousAt(dfd, common::kFileMode, f.out) == 0) {
      f.anonymous = true;
      return Error();
    }
    // File systems without anonymous files take the part-file way.
  }

  int side_err = 0;
  if (auto err = safefs::WriteFileAtomicAt(dfd, f.sideName, encodeResumeSidecar(f.taskId, m, f.sender),
                                           common::kFileMode, f.sidecar, &side_err, true)) {
    if (safefs::KindAt(dfd, f.sideName) == EntryKind::kLink) return f.unsafe;
    // No room even for the sidecar: a resume cannot help until space is
    // freed, so the part file goes too.
    if (NoSpace(side_err)) dropPartFiles(f);
    return err;
  }
  const unsigned flags =
      sysfs::kRead | sysfs::kWrite | sysfs::kCreate | (m.offset == 0 ? unsigned{sysfs::kTruncate} : 0u);
  // Only a regular file is opened (a link, folder, pipe or device is
  // refused), created hidden where the platform has the attribute.
  if (int err = sysfs::OpenAt(dfd, f.partName, flags, common::kFileMode, f.out, true)) {
    if (err == ELOOP || err == EISDIR || err == EINVAL || err == EXDEV) return f.unsafe;
    return common::SysError("open", f.part, err);
  }
  // Hiding is cosmetic (and the leading "." hides them where it counts);
  // a part file kept from before may not carry the attribute yet.
  (void)sysfs::SetHidden(f.out, true);
  if (m.offset > 0) {
    sysfs::Info st;
    if (int err = sysfs::Fstat(f.out, st)) return common::SysError("stat", f.part, err);
    if (st.size != m.offset) {
      if (int err = sysfs::Truncate(f.out, m.offset)) return common::SysError("truncate", f.part, err);
    }
    if (f.hash) {
      // The digest covers the whole file: the bytes kept from before first,
      // read once here, so that the file is never read again afterwards.
      std::vector<char> buf(kCopyBuffer);
      for (int64_t pos = 0; pos < m.offset;) {
        size_t want = static_cast<size_t>(std::min<int64_t>(m.offset - pos, static_cast<int64_t>(buf.size())));
        size_t n = 0;
        if (int err = sysfs::ReadAt(f.out, buf.data(), want, pos, n)) return common::SysError("read", f.part, err);
        if (n == 0) return Error("read " + f.part + ": part file shorter than its offset", ErrorKind::kIO);
        EVP_DigestUpdate(f.hash.get(), buf.data(), n);
        pos += static_cast<int64_t>(n);
      }
    }
    if (int err = sysfs::Seek(f.out, m.offset)) return common::SysError("seek", f.part, err);
  }
  return Error();
}

// Copy: exactly the entry's remaining bytes from the connection into the
// part file (hashed on the way), which is closed (and synced first when it
// will replace a file). An anonymous file stays open until it is linked in.
Error Receiver::copyIncoming(const ByteSource& reader, IncomingFile& f) {
  int64_t remaining = f.meta.size - f.meta.offset;
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(kCopyBuffer, std::max<int64_t>(remaining, 1))));
  // A failed write for want of space: the part file and its sidecar go,
  // since no resume can help until space is freed and they would only keep
  // the space taken.
  auto no_space = [this, &f](int err, const char* what) {
    (void)f.out.Close();
    if (!f.anonymous || f.staleParts) dropPartFiles(f);
    return common::SysError(what, f.part, err);
  };
  while (remaining > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(buf.size())));
    auto got = reader(buf.data(), want);
    Error fail;
    if (!got.ok()) {
      fail = got.error();
    } else if (*got == 0 || *got > want) {
      fail = Error("short data for " + f.rel + ": " + std::to_string(remaining) + " bytes missing",
                   ErrorKind::kNetwork);
    }
    if (fail) {
      // Interrupted: the bytes so far are kept under the part name with
      // their sidecar, so that a resume can continue them.
      if (f.anonymous) {
        if (auto err = nameAnonymous(f, true)) return err;
      }
      return fail;
    }
    if (int err = sysfs::WriteAll(f.out, std::string_view(buf.data(), *got))) {
      if (NoSpace(err)) return no_space(err, "write");
      if (f.anonymous) (void)nameAnonymous(f, true);
      return common::SysError("write", f.part, err);
    }
    if (f.hash) EVP_DigestUpdate(f.hash.get(), buf.data(), *got);
    remaining -= static_cast<int64_t>(*got);
  }
  if (f.hash) f.digest = HexDigest(f.hash.get());
  if (f.anonymous) return Error();
  // A file that replaces another must be on disk before the rename, so a
  // crash cannot leave an empty file where a good one was.
  if (f.replace) {
    if (int err = sysfs::Sync(f.out)) {
      if (NoSpace(err)) return no_space(err, "fsync");
      return common::SysError("fsync", f.part, err);
    }
  }
  if (f.out.Close() != 0) return common::SysError("close", f.part, EIO);
  return Error();
}

// Verify: the digest computed while writing against the entry's, when it
// has one.
Error Receiver::verifyIncoming(const std::string& session_id, IncomingFile& f) {
  if (f.meta.sha256.empty()) return Error();
  emit("session_hashing", "verifying received file", session_id, f.eventPath, f.meta.size);
  if (!EqualFoldAscii(f.digest, common::TrimSpace(f.meta.sha256))) {
    // Bad bytes are not kept: a resume would only verify them again. Should
    // a removal fail, the sidecar's digest no longer matches the next
    // offer's check and the part is started over.
    if (f.anonymous) {
      (void)f.out.Close();
    } else {
      dropPartFiles(f);
    }
    return Error("hash mismatch for " + f.name, ErrorKind::kIntegrity);
  }
  return Error();
}

// Publish: the part file takes the target's name (or the next free one),
// the sidecar goes, and the entry's mode and times are applied. A skipped
// file's part file and sidecar are removed instead.
Result<std::string> Receiver::publishIncoming(const std::string& session_id, const Owner& owner, IncomingFile& f,
                                              SessionFs& s) {
  const UniqueFd& dfd = *f.dir;
  if (f.skipped) {
    // The bytes were only received to keep the stream in step. A part file
    // a failed removal leaves is only clutter: the next transfer of the
    // name checks it against its sidecar before using it.
    if (f.anonymous) {
      (void)f.out.Close();
      if (f.staleParts) dropPartFiles(f);
    } else {
      dropPartFiles(f);
    }
    return f.target;
  }

  emit("session_finalizing", "finalizing received file", session_id, f.eventPath, f.meta.size);
  if (f.anonymous && f.replace) {
    // Replacing goes through the part name: rename(2) replaces atomically,
    // and the bytes are on disk before.
    if (int err = sysfs::Sync(f.out)) return common::SysError("fsync", f.part, err);
    if (auto err = nameAnonymous(f, false)) return err;
    if (f.out.Close() != 0) return common::SysError("close", f.part, EIO);
  }
  std::string final_path = f.target;
  std::string final_name = f.name;
  if (f.anonymous) {
    // Mode and times go on before the name: the file appears complete.
    if (auto err = ApplyMetadataFd(f.out, final_path, f.meta)) return err;
    int err = LinkAnonymous(f.out, dfd, f.name);
    for (int n = 1; err == EEXIST && n <= 10000; ++n) {
      std::string cand = renameCandidate(f.target, n);
      if (reservedByOther(cand, owner)) continue;
      final_path = cand;
      final_name = common::Base(cand);
      err = LinkAnonymous(f.out, dfd, final_name);
    }
    if (err != 0) {
      if (NoSpace(err)) (void)f.out.Close();
      return common::SysError("link", final_path, err);
    }
    notePlaced(s, common::Dir(final_path), final_name);
    if (f.out.Close() != 0) return common::SysError("close", final_path, EIO);
    // Bytes of an earlier try at the part name are now only clutter.
    if (f.staleParts) dropPartFiles(f);
    return final_path;
  }
  if (f.replace) {
    // rename(2) replaces a file atomically; only an empty folder is removed
    // first (a non-empty one fails the file and keeps the part file).
    if (safefs::KindAt(dfd, f.name) == EntryKind::kFolder) {
      if (int err = sysfs::UnlinkAt(dfd, f.name, true)) return common::SysError("remove", f.target, err);
    }
    if (int err = sysfs::RenameAt(dfd, f.partName, dfd, f.name, true)) {
      return common::SysError("rename", f.target, err);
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
  notePlaced(s, common::Dir(final_path), final_name);
  // The file is in place; a sidecar a failed removal leaves is only
  // clutter: without its part file nothing reads it.
  (void)sysfs::UnlinkAt(dfd, f.sideName, false);
  // The part file's hidden attribute must not stay on the finished file
  // (where the platform has one; the name carries no leading "." now).
  (void)common::platform::SetHidden(final_path, false);
  if (auto err = ApplyMetadataAt(dfd, final_name, final_path, f.meta)) return err;
  return final_path;
}

}  // namespace drovel::receive
