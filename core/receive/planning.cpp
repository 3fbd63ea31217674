// Planning an incoming manifest segment: every entry checked and placed
// once, folders and links made at once, a plan per file.
#include <algorithm>
#include <map>
#include <vector>

#include "common/env.h"
#include "common/files.h"
#include "common/sys_fs.h"
#include "receive/safefs.h"
#include "receive/writer.h"
#include "receive/writer_internal.h"

namespace drovel::receive {

using common::ErrorKind;
using detail::ApplyMetadataFd;
using detail::RelForError;
using detail::RemoveAt;
using safefs::UniqueFd;
namespace sysfs = common::sysfs;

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

Error Receiver::prepareReceiveManifest(const SendRequest& req, const Sender& sender) {
  auto s = sessionFs(req.sessionId);
  auto plans = planSegment(req, sender, *s);
  if (!plans.ok()) return plans.error();
  std::map<int64_t, ReceivePlanEntry> by_id;
  for (auto& [index, plan] : *plans) by_id[plan.meta.fileId] = std::move(plan);
  common::MutexLock lock(recvPlanMu_);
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
  EntryPath path;
  std::string resolved;  // path.Under(the download folder)
};

}  // namespace

Result<Receiver::SegmentPlans> Receiver::prepareSegment(const SendRequest& req, const Sender& sender,
                                                       SessionFs& s) {
  const std::string& sid = req.sessionId;
  // Every entry's place is checked before anything is made: the first bad
  // one refuses the segment with nothing created.
  std::vector<PlannedEntry> entries;
  entries.reserve(req.files.size());
  std::optional<std::string> root;
  size_t index = 0;
  for (auto it = req.files.begin(); it != req.files.end(); ++it, ++index) {
    PlannedEntry e;
    e.index = index;
    e.meta = *it;
    auto ep = parseEntryPath(e.meta);
    if (!ep.ok()) return ep.error();
    if (!root) {
      auto dir = absoluteDownloadDir(opts_.downloadDir);
      if (!dir.ok()) return dir.error();
      root = std::move(*dir);
    }
    auto path = ep->Under(*root);
    if (!path.ok()) return path.error();
    e.resolved = std::move(*path);
    e.path = std::move(*ep);
    if (e.meta.kind.empty()) e.meta.kind = "file";
    entries.push_back(std::move(e));
  }
  {
    common::MutexLock lock(s.mu);
    s.sender = sender;
  }
  {
    // A new segment replaces the session's plans, and with them its names.
    common::MutexLock lock(reserveMu_);
    releaseSessionLocked(sid);
  }
  // Folders before what they hold.
  std::stable_sort(entries.begin(), entries.end(), [](const PlannedEntry& a, const PlannedEntry& b) {
    const bool af = a.path.kind == EntryPath::Kind::kDirectory, bf = b.path.kind == EntryPath::Kind::kDirectory;
    if (af != bf) return af;
    if (a.path.separators != b.path.separators) return a.path.separators < b.path.separators;
    return a.meta.relativePath < b.meta.relativePath;
  });
  // The entries below each top-level name, for the one inference per name
  // (views of the entries, which stay where they are from here on).
  std::map<std::string, std::vector<std::string_view>> below_top;
  for (const auto& e : entries) {
    if (!e.path.top.empty() && e.path.received != e.path.top) below_top[e.path.top].push_back(e.path.received);
  }
  const std::string strategy = normalizeConflictStrategy(opts_.conflictStrategy);

  SegmentPlans plans;
  for (auto& e : entries) {
    std::string received_rel = e.meta.relativePath;
    const std::string& top = e.path.top;
    if (!top.empty() && e.path.received != top) {
      std::string inferred = inferRootAlias(sid, top, below_top[top]);
      if (!inferred.empty()) rememberRootAlias(sid, received_rel, inferred);
    }
    // The place checked above holds unless an alias moved the entry.
    auto aliased = aliasedRelativePath(sid, e.path.received, top);
    if (aliased && *aliased != received_rel) {
      e.meta.relativePath = std::move(*aliased);
      auto moved = parseEntryPath(e.meta);
      if (!moved.ok()) return moved.error();
      auto path = moved->Under(*root);
      if (!path.ok()) return path.error();
      e.resolved = std::move(*path);
      e.path.rel = std::move(moved->rel);
    }
    auto planned = planEntry(sid, std::move(e.meta), e.path.kind, e.resolved, std::move(received_rel), strategy,
                             sender, s);
    if (!planned.ok()) return planned.error();
    if (planned->has_value()) plans.emplace(e.index, std::move(**planned));
  }
  return plans;
}

Result<std::optional<ReceivePlanEntry>> Receiver::planEntry(const std::string& sid, FileMetadata meta,
                                                            EntryPath::Kind kind, const std::string& path,
                                                            std::string received_rel, const std::string& strategy,
                                                            const Sender& sender, SessionFs& s) {
  Error unsafe = unsafeRelativePath(RelForError(meta));
  // The target's folder, opened link by link from the download folder (and
  // created): a link anywhere on the way refuses the entry, so the lookups
  // of the conflict strategy below stay inside the folder. Every candidate
  // name lies in this same folder.
  const std::string parent = common::Dir(path);
  auto pfd = openDir(s, parent, true, unsafe);
  if (!pfd.ok()) return pfd.error();
  // `path` is clean (EntryPath::Under).
  if (path == s.root) return unsafe;
  const bool file = kind == EntryPath::Kind::kFile;
  Owner owner{sid, meta.fileId};
  KnownTaken known;
  bool by_listing = false;
  if (file && !knownTaken(s, parent, "").has_value()) by_listing = listOnce(s, parent, **pfd);
  {
    // A listed folder answers for files only: a folder entry's checks look
    // below the existing folder of its name.
    common::MutexLock lock(s.mu);
    by_listing = by_listing || s.listed.count(parent) > 0;
  }
  if (knownTaken(s, parent, "").has_value() && (file || !by_listing)) {
    known = [&s, &parent](const std::string& cand) {
      return knownTaken(s, parent, common::Base(cand)).value_or(true);
    };
  }
  auto target = resolveAndReserve(path, strategy, meta, owner, sender, known);
  if (!target.ok()) return target.error();
  const std::string name = common::Base(target->path);

  if (file) {
    ReceivePlanEntry plan;
    plan.targetPath = target->path;
    plan.skipped = target->skipped;
    plan.parentDir = parent;
    plan.overwrite = strategy == "overwrite";
    plan.replaceExisting = target->replaceExisting;
    // "rename" looked at the part file of the chosen name (partialState),
    // which moves a legacy part file there.
    plan.legacyPartMoved = strategy == "rename";
    plan.eventPath = common::TrimSpace(received_rel).empty() ? meta.name : std::move(received_rel);
    plan.meta = std::move(meta);
    return std::optional<ReceivePlanEntry>(std::move(plan));
  }
  if (kind == EntryPath::Kind::kDirectory && !target->skipped) {
    bool made = false;
    auto dfd = safefs::OpenDirBeneathFd(**pfd, parent, {name}, true, unsafe, &made);
    if (!dfd.ok()) return dfd.error();
    notePlaced(s, parent, name);
    if (made) {
      common::MutexLock lock(s.mu);
      s.made.emplace(target->path, std::unordered_set<std::string>{});
    }
    rememberRootAlias(sid, received_rel, target->path);
    if (auto err = ApplyMetadataFd(*dfd, target->path, meta); !err.ok()) return err;
  } else if (kind == EntryPath::Kind::kSymlink && !target->skipped) {
    const UniqueFd& dfd = **pfd;
    {
      // A folder handle kept for the name this link replaces must not be
      // used again.
      common::MutexLock lock(s.mu);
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

}  // namespace drovel::receive
