// The writer of incoming files: planning where every entry of an
// incoming manifest segment lands (folders and links made at once, a plan
// per file) and writing each file from the connection into its hidden part
// file, verifying it and moving it into place.
//
// Receiver is the transfer engine's receive sink (transfer/sink.h): it
// plans each incoming manifest segment (every entry checked and placed
// once; the plan carries what writing the file needs), writes the files of
// the planned segment, answers resume queries and clean-up requests, and
// holds the per-session tables (root aliases, reserved targets). The
// service builds one and hands it to the engine. Calls run on the task that
// serves the incoming connection; for one session they never overlap,
// different sessions run at once. Every method is thread-safe; locks are
// held only around the map operations, never across a file-system call or
// a callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/sync.h"
#include "logger/logger.h"
#include "receive/paths.h"
#include "receive/safefs.h"
#include "transfer/events.h"
#include "transfer/sink.h"

namespace drovel::receive {

using protocol::SendRequest;

// The receive-side events the writer publishes ("session_hashing",
// "session_finalizing") go straight onto the engine's bus, without waiting.
using ReceiveEvent = transfer::Event;
using ReceiveEventSink = transfer::EventSink;

// The bytes of one incoming file, from the entry's offset on: fills up to
// `n` bytes of `buf` and returns how many; 0 at the end of the file's data.
// The engine's chunk reader (which waits while a session is paused and fails
// when it is cancelled) is adapted to this.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;

// Where one planned incoming file goes, and what writing it needs.
struct ReceivePlanEntry {
  FileMetadata meta;       // kind set, relative path after the root alias
  std::string targetPath;  // absolute
  bool skipped = false;    // "skip" found something there: received, not kept
  std::string parentDir;
  // The entry as the engine's file events name it (its relative path as
  // sent, else its name), also when an alias moved it.
  std::string eventPath;
  bool overwrite = false;  // the strategy was "overwrite"
  bool replaceExisting = false;  // the move may replace a file at targetPath
  bool legacyPartMoved = false;  // planning already moved a legacy part file to the hidden name
};

// A top-level folder of an incoming session placed under another name.
struct RootAliasEntry {
  std::string alias;
  std::chrono::system_clock::time_point expiresAt;
};

// Sets mode (permission bits only: setuid, setgid and sticky are dropped)
// and times of a received file or folder; links are left alone. Never
// follows a link at `path`.
Error applyReceivedMetadata(const std::string& path, bool link, const FileMetadata& meta);

class Receiver : public transfer::ReceiveSink {
 public:
  struct Options {
    std::string downloadDir;       // the configuration's downloadDir
    std::string conflictStrategy;  // the configuration's conflictStrategy
    // The task id a sender gave a session ("" when none): the engine's
    // TaskIDForSession. May be empty.
    std::function<std::string(const std::string& session_id)> taskIdFor;
    ReceiveEventSink emit;  // may be empty
    // The clock of the root-alias table (the system clock when empty).
    std::function<std::chrono::system_clock::time_point()> clock;
    // Files of at most this size are never continued by a resume (a sender
    // asks for a resume offset only above its resume threshold, never below
    // this one): one that arrives whole in one go is written without a
    // resume sidecar. Interrupted, it keeps its part file and sidecar.
    int64_t smallFileThreshold = 1048576;
    // Where clean-up requests log what they removed.
    std::optional<logger::Logger> log;
    // Told when an incoming exchange of a session ended (after the
    // receiver let go of the session's names). May be empty.
    std::function<void(const std::string& session_id)> sessionEnded;
  };
  explicit Receiver(Options opts);

  // ---- the engine's receive sink ----
  Result<std::unique_ptr<transfer::ReceiveSegment>> PlanSegment(const SendRequest& req,
                                                                const transfer::RequestPeer& peer) override;
  protocol::ResumeAck NegotiateResume(const protocol::ResumeQuery& q, const transfer::RequestPeer& peer) override;
  Error Cleanup(const std::string& task_id, const transfer::RequestPeer& peer) override;
  void SessionEnded(const std::string& session_id) override;

  // PlanSegment and WriteFile by file id, for callers without the engine:
  // the planned segment is kept as the session's (replacing an earlier
  // one). Plans one manifest segment from `sender`: every entry checked
  // first, then folders first, each folder created once (never through a
  // link), folder and link entries made at once, a plan per file. The
  // first error is returned; what was made before it stays. Error texts
  // name paths relative to the download folder (they go to the peer).
  Error prepareReceiveManifest(const SendRequest& req, const Sender& sender = {});

  // Writes one file of the session's kept segment (a file without a plan
  // is planned alone first). Returns the final path (the existing file's
  // when skipped). See the .cpp for what stays behind on each failure; a
  // digest mismatch or a full disk deletes the part file and sidecar. The
  // digest is computed while the bytes are written. Error texts name paths
  // relative to the download folder.
  Result<std::string> writeIncomingFile(const std::string& session_id, const ByteSource& reader,
                                        FileMetadata meta);

  // Takes (and removes) the plan of a file from the session's kept segment.
  std::optional<ReceivePlanEntry> receivePlan(const std::string& session_id, int64_t file_id);
  // Forgets a session's plans and reserved targets; the service calls it
  // when a receiving session ends so that its names become free again.
  void DropSession(const std::string& session_id);

  void rememberRootAlias(const std::string& session_id, const std::string& rel, const std::string& target);
  FileMetadata applyRootAlias(const std::string& session_id, FileMetadata meta);
  // The folder an earlier, interrupted transfer of the entry's top-level
  // folder used. Decided once per session and top-level name (from the
  // entries of the segment that first asks) and kept.
  std::string inferSessionRootAlias(const std::string& session_id, const FileMetadata& meta);

 private:
  // What one session works through: the download folder resolved and opened
  // once, the folder last used (consecutive files mostly share it), and the
  // sending device. Normally used by the one task serving the session; the
  // lock covers a peer that reuses a session id on two connections.
  struct SessionFs {
    common::Mutex mu;
    std::string root;  // absolute, clean; set before the session is shared
    std::shared_ptr<safefs::UniqueFd> rootFd;
    std::string lastDir GUARDED_BY(mu);
    std::shared_ptr<safefs::UniqueFd> lastDirFd GUARDED_BY(mu);
    Sender sender GUARDED_BY(mu);
    // Folders this session made, with the names it placed in each, and
    // folders that existed but were listed once (see listOnce): what is in
    // them is known without a lookup per name. The tables are emptied when
    // a file fails (its part file may stay behind).
    std::unordered_map<std::string, std::unordered_set<std::string>> made GUARDED_BY(mu);
    std::unordered_set<std::string> listed GUARDED_BY(mu);        // of `made`, those that existed before
    std::unordered_map<std::string, int> lookups GUARDED_BY(mu);  // file entries planned by lookups, per folder
    std::unordered_set<std::string> unlistable GUARDED_BY(mu);    // listed, but holding what lookups must see
  };
  // Counts a file entry planned into `dir`, an existing folder; once enough
  // went there, lists it (through `fd`) and keeps its names, when it holds
  // no part file, sidecar or link. True when `dir`'s names are known.
  bool listOnce(SessionFs& s, const std::string& dir, const safefs::UniqueFd& fd);
  // Whether `name` in `dir` is taken, when `dir` is one the session made
  // (nullopt otherwise).
  static std::optional<bool> knownTaken(SessionFs& s, const std::string& dir, const std::string& name);
  // Whether none of `names` (nor `also`, when given) is taken in `dir`,
  // known without a lookup because the session made `dir`.
  static bool knownFree(SessionFs& s, const std::string& dir, std::initializer_list<const std::string*> names,
                        const std::string& also = "");
  static void notePlaced(SessionFs& s, const std::string& dir, const std::string& name);
  static void forgetMade(SessionFs& s);
  std::shared_ptr<SessionFs> sessionFs(const std::string& session_id);
  // The folder `dir` (below the root) opened without following links,
  // created when `create`.
  Result<std::shared_ptr<safefs::UniqueFd>> openDir(SessionFs& s, const std::string& dir, bool create,
                                                    const Error& unsafe);
  std::string inferRootAlias(const std::string& session_id, const std::string& top,
                             const std::vector<std::string_view>& rels);
  // The relative path `rel` (trimmed, its top-level element `top`) takes
  // when the session placed its top-level folder under another name.
  std::optional<std::string> aliasedRelativePath(const std::string& session_id, const std::string& rel,
                                                 const std::string& top);
  class Segment;
  // The plans of a segment's file entries, by their index in the request.
  using SegmentPlans = std::map<size_t, ReceivePlanEntry>;
  Result<SegmentPlans> planSegment(const SendRequest& req, const Sender& sender, SessionFs& s);
  Result<SegmentPlans> prepareSegment(const SendRequest& req, const Sender& sender, SessionFs& s);
  // Places one entry (its alias applied) at `path`: a file gets its plan
  // (and its name reserved), a folder or link is made at once.
  Result<std::optional<ReceivePlanEntry>> planEntry(const std::string& sid, FileMetadata meta, EntryPath::Kind kind,
                                                    const std::string& path, std::string received_rel,
                                                    const std::string& strategy, const Sender& sender, SessionFs& s);
  // Writes one planned file; error texts relative to the download folder.
  Result<std::string> writePlanned(const std::string& session_id, const ByteSource& reader,
                                   ReceivePlanEntry plan, SessionFs& s);
  Result<std::string> writeFile(const std::string& session_id, const ByteSource& reader, ReceivePlanEntry plan,
                                SessionFs& s);
  using Owner = std::pair<std::string, int64_t>;  // session id, file id
  bool reservedByOther(const std::string& path, const Owner& owner);
  // Reserves target and part path for `owner`; false when another holds one.
  bool reserve(const std::string& target, const Owner& owner);
  void release(const Owner& owner);
  // The conflict strategy's target, reserved for `owner` when it is a file.
  Result<IncomingTarget> resolveAndReserve(const std::string& path, const std::string& strategy,
                                           const FileMetadata& meta, const Owner& owner, const Sender& sender,
                                           const KnownTaken& known = nullptr);
  void releaseSessionLocked(const std::string& session_id) REQUIRES(reserveMu_);
  std::chrono::system_clock::time_point now() const;
  void emit(const char* type, const char* message, const std::string& session_id, const std::string& file_path,
            int64_t size);
  // The steps of writeIncomingFile (incoming.cpp).
  struct IncomingFile;
  Error openIncoming(const std::string& session_id, ReceivePlanEntry plan, SessionFs& s, IncomingFile& f);
  Error copyIncoming(const ByteSource& reader, IncomingFile& f);
  Error verifyIncoming(const std::string& session_id, IncomingFile& f);
  Result<std::string> publishIncoming(const std::string& session_id, const Owner& owner, IncomingFile& f,
                                      SessionFs& s);
  // Gives the part file (and its sidecar) a name when an anonymous file
  // must be kept: interrupted, or about to replace a file.
  Error nameAnonymous(IncomingFile& f, bool with_sidecar);
  void dropPartFiles(IncomingFile& f);
  std::string taskIdOf(const IncomingFile& f) const;

  Options opts_;
  bool anonymousFiles_ = false;  // O_TMPFILE files can be linked in (/proc here)
  common::Mutex aliasMu_;
  std::map<std::string, std::map<std::string, RootAliasEntry>> rootAlias_ GUARDED_BY(aliasMu_);
  // session -> top -> folder
  std::map<std::string, std::map<std::string, std::string>> inferred_ GUARDED_BY(aliasMu_);
  common::Mutex sessMu_;
  std::map<std::string, std::shared_ptr<SessionFs>> sessions_ GUARDED_BY(sessMu_);
  // The plans prepareReceiveManifest kept: session id -> file id -> plan.
  common::Mutex recvPlanMu_;
  std::map<std::string, std::map<int64_t, ReceivePlanEntry>> recvPlans_ GUARDED_BY(recvPlanMu_);
  common::Mutex reserveMu_;
  std::unordered_map<std::string, Owner> reserved_ GUARDED_BY(reserveMu_);  // path -> owner
  // session id -> file id -> the paths that file reserved
  std::unordered_map<std::string, std::unordered_map<int64_t, std::vector<std::string>>> owned_
      GUARDED_BY(reserveMu_);
};

}  // namespace drovel::receive
