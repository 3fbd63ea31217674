// Background extraction jobs and the logic of the five archive routes
// ("/fs/archive/list", "/fs/archive/extract-entry", "/fs/extract",
// "/fs/extract/status", "/fs/extract/cancel"), without any HTTP server: the
// host parses the method and body, calls the matching Handle* function and
// writes the Answer's body with its API JSON writer and the Answer's status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/json.h"
#include "common/sync.h"
#include "extract/extract.h"

namespace drovel::extract {

// The fields of the transfer event published for each file a job writes:
// "type" "extract_progress", "direction" "receive", "fileCount" and
// "message" (the file's name). The host turns it into its transfer Event
// (no session id, "occurredAt" stamped by its bus).
struct ProgressEvent {
  std::string type = "extract_progress";
  std::string direction = "receive";
  int64_t fileCount = 0;
  std::string message;
};
// Called on the job's own thread after each file; must never block (the
// host's bus drops events for full subscribers). May be empty.
using PublishFunc = std::function<void(const ProgressEvent&)>;

// "running", "done", "cancelled", "password_required", "error".
using ExtractJobState = std::string;

struct ExtractJob {
  std::string id;              // "ex-<unix ns>-<seq>"; never changes
  common::CancelFunc cancel;   // never changes
  // Guarded by the manager's mutex:
  ExtractJobState state = "running";
  int64_t count = 0;
  std::string lastFile;
  std::string outDir;          // only when "done"
  std::string errMsg;          // only when "error"
};

// The job table. Thread-safe; its mutex is held only inside the five
// operations, never while an archive is read or an event published.
class ExtractJobManager {
 public:
  struct Options {
    // How long an ended job can still be asked for.
    std::chrono::milliseconds forgetAfter{std::chrono::seconds(60)};
  };
  ExtractJobManager();
  explicit ExtractJobManager(Options opts);
  // Cancels every running job and waits for the job threads and the
  // forgetting thread to end.
  ~ExtractJobManager();
  ExtractJobManager(const ExtractJobManager&) = delete;
  ExtractJobManager& operator=(const ExtractJobManager&) = delete;

  // Files a new "running" job holding `cancel`; gives a copy of it.
  ExtractJob create(common::CancelFunc cancel);
  // A copy of the job; false when it is not in the table.
  bool get(const std::string& id, ExtractJob& out);
  void updateProgress(const std::string& id, int64_t count, const std::string& name);
  // The job's one move out of "running" (ignored for a job no longer in
  // the table); it is forgotten `forgetAfter` later.
  void finish(const std::string& id, const std::string& out_dir, int64_t count,
              const common::Error& err, const common::Context& job_ctx);
  // The status object: "count", "currentFile", "error" (state "error"),
  // "jobId", "outDir" (state "done"), "state".
  common::Json snapshot(const ExtractJob& job);

  // Runs `work` on a new thread of the manager's, which waits for it on
  // destruction.
  void Go(std::function<void()> work);

 private:
  void Forgetter();

  Options opts_;
  common::Mutex mu_;
  std::map<std::string, ExtractJob> jobs_ GUARDED_BY(mu_);
  uint64_t nextIDSeq_ GUARDED_BY(mu_) = 0;
  std::multimap<std::chrono::steady_clock::time_point, std::string> forgetAt_ GUARDED_BY(mu_);
  common::CondVar cv_;  // a job to forget, or stopping
  bool stopping_ GUARDED_BY(mu_) = false;
  int running_ GUARDED_BY(mu_) = 0;
  common::CondVar idleCv_;  // no work runs
  std::thread forgetter_;
};

// An answer: HTTP status and the JSON body. The body already has its key
// order (listings in declared order, everything else in ascending order).
struct Answer {
  int status = 200;
  common::Json body;
};

// Every value the five routes read, as strings (unknown keys ignored).
struct ArchiveRequest {
  std::string path, password, entryName, destPath, destRoot, jobId;
};
// Decodes the first JSON value of a body; a body that is not an object of
// strings gives the 400 "bad request" answer in `bad`.
bool DecodeArchiveRequest(std::string_view body, ArchiveRequest& out, Answer& bad);
// The 405 answer for any method but POST.
Answer MethodNotAllowed();

// The routes' logic over one job table. Handle* run on the caller's
// (request) thread; HandleExtract returns at once and extracts on a job
// thread.
class ArchiveRoutes {
 public:
  // `download_dir`: the configured download folder (may be relative).
  ArchiveRoutes(std::string download_dir, PublishFunc publish, ExtractJobManager::Options opts = {},
                Limits limits = DefaultLimits());

  Answer HandleList(const ArchiveRequest& req);
  Answer HandleExtractEntry(const ArchiveRequest& req);
  Answer HandleExtract(const ArchiveRequest& req);
  Answer HandleStatus(const ArchiveRequest& req);
  Answer HandleCancel(const ArchiveRequest& req);

  // The time limit of one extract-entry walk (300 s).
  void SetEntryTimeout(std::chrono::milliseconds t) { entryTimeout_ = t; }
  ExtractJobManager& jobs() { return *jobs_; }

  // The download-folder rule: the absolute, clean archive path begins with
  // the absolute, clean download folder and a separator (byte for byte).
  bool InsideDownloadDir(const std::string& path) const;

 private:
  std::string downloadDir_;
  PublishFunc publish_;
  Limits limits_;
  std::chrono::milliseconds entryTimeout_{std::chrono::seconds(300)};
  std::unique_ptr<ExtractJobManager> jobs_;  // last: its threads end first
};

}  // namespace drovel::extract
