/*
 * Turns archive requests into status-and-JSON answers and runs whole extractions as background
 * jobs that are polled and cancelled by id. Listing and single-entry extraction finish within the
 * request; HandleExtract creates a job, starts its thread through Go and returns the id at once.
 * That thread reports through updateProgress and closes with finish, which settles the state and
 * queues the job for removal by one forgetter thread. A single mutex guards the job table, the
 * running count and the removal queue. A job has to be created before its work starts, since
 * progress for an unknown id is dropped.
 */
#include "extract/jobs.h"

#include "common/env.h"
#include "common/jsonfields.h"
#include "common/paths.h"
#include "common/sys_fs.h"
#include "common/times.h"

namespace drovel::extract {

using common::Error;
using common::Json;

namespace {

Answer ErrorAnswer(int status, const std::string& text) {
  Json body = Json::object();
  body["error"] = text;
  return Answer{status, std::move(body)};
}

// `p` made absolute against the working folder and cleaned by the
// platform's rules; as it is, cleaned, when the working folder is unknown.
std::string AbsClean(const std::string& p) {
  // An empty path stands for the working folder, so an empty download folder setting still gives a
  // usable root.
  const std::string path = p.empty() ? "." : p;
  std::string cwd;
  if (common::IsAbs(path) || common::sysfs::CurrentDir(cwd) != 0) return common::Clean(path);
  return common::Join(cwd, path);
}

}  // namespace

// ---- job table ----

ExtractJobManager::ExtractJobManager() : ExtractJobManager(Options{}) {}

ExtractJobManager::ExtractJobManager(Options opts) : opts_(opts) {
  // Started in the body, once the members are built, because the thread reads them straight away.
  forgetter_ = std::thread([this] { Forgetter(); });
}

ExtractJobManager::~ExtractJobManager() {
  {
    common::MutexLock lk(mu_);
    for (auto& [id, job] : jobs_) {
      if (job.state == "running") job.cancel();
    }
    // Cancellation is seen between members: a job ends after its current file.
    while (running_ != 0) idleCv_.Wait(mu_);
    stopping_ = true;
    cv_.NotifyAll();
  }
  // Joined outside the block: the forgetter has to take mu_ once more to see stopping_, so joining
  // with the lock held would never end.
  forgetter_.join();
}

ExtractJob ExtractJobManager::create(common::CancelFunc cancel) {
  common::MutexLock lk(mu_);
  ExtractJob job;
  // The sequence number keeps ids apart even if two jobs get the same clock reading.
  job.id = "ex-" + std::to_string(common::NowUnixNano()) + "-" + std::to_string(++nextIDSeq_);
  job.cancel = std::move(cancel);
  jobs_[job.id] = job;
  return job;
}

bool ExtractJobManager::get(const std::string& id, ExtractJob& out) {
  common::MutexLock lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  // Hands out a copy, so the caller can read it without the lock; it doesn't follow later changes.
  out = it->second;
  return true;
}

void ExtractJobManager::updateProgress(const std::string& id, int64_t count, const std::string& name) {
  common::MutexLock lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  it->second.count = count;
  it->second.lastFile = name;
}

void ExtractJobManager::finish(const std::string& id, const std::string& out_dir, int64_t count, const Error& err,
                               const common::Context& job_ctx) {
  common::MutexLock lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  ExtractJob& job = it->second;
  job.count = count;
  // Both conditions are needed. A damaged archive that fails just after a cancel stays "error",
  // and a job that completes in spite of one is "done".
  if (!err.ok() && job_ctx.Done() && err.Is(common::ErrorKind::kCancelled)) {
    job.state = "cancelled";
  } else if (IsPasswordRequired(err)) {
    job.state = "password_required";
  } else if (!err.ok()) {
    job.state = "error";
    job.errMsg = err.message();
  } else {
    job.state = "done";
    job.outDir = out_dir;
  }
  // The time runs from the job's end, not its start. The notify wakes the forgetter, which may be
  // sleeping without a deadline.
  forgetAt_.emplace(std::chrono::steady_clock::now() + opts_.forgetAfter, id);
  cv_.NotifyAll();
}

Json ExtractJobManager::snapshot(const ExtractJob& job) {
  common::MutexLock lk(mu_);
  // The keys in ascending order, as every map answer.
  Json j = Json::object();
  j["count"] = job.count;
  j["currentFile"] = job.lastFile;
  if (job.state == "error") j["error"] = job.errMsg;
  j["jobId"] = job.id;
  if (job.state == "done") j["outDir"] = job.outDir;
  j["state"] = job.state;
  return j;
}

void ExtractJobManager::Go(std::function<void()> work) {
  {
    common::MutexLock lk(mu_);
    // Counted before the thread exists, so the destructor can't find zero while a job is about to
    // start.
    running_++;
  }
  std::thread([this, work = std::move(work)] {
    work();
    common::MutexLock lk(mu_);
    // Notified with the lock still held, so the destructor can't wake and destroy idleCv_ while it
    // is in use here.
    if (--running_ == 0) idleCv_.NotifyAll();
  }).detach();
}

// One thread removes ended jobs when their time comes, instead of one
// sleeping thread per job.
void ExtractJobManager::Forgetter() {
  common::MutexLock lk(mu_);
  while (!stopping_) {
    if (forgetAt_.empty()) {
      cv_.Wait(mu_);
      continue;
    }
    // The queue is ordered by time, so the first element is the next one due and the only one to
    // look at.
    auto first = forgetAt_.begin();
    if (std::chrono::steady_clock::now() >= first->first) {
      jobs_.erase(first->second);
      forgetAt_.erase(first);
      continue;
    }
    // Wakes at that time or earlier on a notify; either way the loop checks everything afresh.
    cv_.WaitUntil(mu_, first->first);
  }
}

// ---- requests ----

namespace {
const auto kArchiveRequestJson = common::JsonRecord("request",
    common::Field<&ArchiveRequest::path>("path"),
    common::Field<&ArchiveRequest::password>("password"),
    common::Field<&ArchiveRequest::entryName>("entryName"),
    common::Field<&ArchiveRequest::destPath>("destPath"),
    common::Field<&ArchiveRequest::destRoot>("destRoot"),
    common::Field<&ArchiveRequest::jobId>("jobId"));
}  // namespace

bool DecodeArchiveRequest(std::string_view body, ArchiveRequest& out, Answer& bad) {
  auto doc = common::ParseFirstJsonValue(body);
  if (!doc.ok() || !doc->is_object()) {
    bad = ErrorAnswer(400, "bad request");
    return false;
  }
  auto req = common::DecodeRecord(kArchiveRequestJson, *doc);
  if (!req.ok()) {
    bad = ErrorAnswer(400, "bad request");
    return false;
  }
  // out is touched only on success and bad only on failure.
  out = std::move(*req);
  return true;
}

Answer MethodNotAllowed() { return ErrorAnswer(405, "method not allowed"); }

// ---- routes ----

ArchiveRoutes::ArchiveRoutes(std::string download_dir, PublishFunc publish, ExtractJobManager::Options opts,
                             Limits limits)
    : downloadDir_(std::move(download_dir)),
      publish_(std::move(publish)),
      limits_(limits),
      jobs_(std::make_unique<ExtractJobManager>(opts)) {}

bool ArchiveRoutes::InsideDownloadDir(const std::string& path) const {
  const std::string root = AbsClean(downloadDir_);
  const std::string abs = AbsClean(path);
  // Strictly below the folder, element by element (letter case ignored on
  // Windows); a folder at the root of a file system works too.
  auto rel = common::Rel(root, abs);
  // "." means the folder itself, which is no archive path.
  return rel.ok() && *rel != "." && common::IsWithin(root, abs);
}

Answer ArchiveRoutes::HandleList(const ArchiveRequest& req) {
  if (common::TrimSpace(req.path).empty()) return ErrorAnswer(400, "path is required");
  if (!CanExtract(req.path)) return ErrorAnswer(400, "unsupported archive format");
  if (!InsideDownloadDir(req.path)) return ErrorAnswer(400, "archive path outside download directory");
  auto listing = List(req.path, req.password, limits_);
  if (!listing.ok()) {
    if (IsPasswordRequired(listing.error())) return ErrorAnswer(200, "password_required");
    return ErrorAnswer(500, listing.error().message());
  }
  return Answer{200, ListingJson(*listing)};
}

Answer ArchiveRoutes::HandleExtractEntry(const ArchiveRequest& req) {
  std::string path(common::TrimSpace(req.path));
  // The password is the one field passed on untrimmed, since spaces can be part of it.
  std::string entry(common::TrimSpace(req.entryName));
  std::string dest(common::TrimSpace(req.destPath));
  std::string root(common::TrimSpace(req.destRoot));
  if (path.empty() || entry.empty() || dest.empty() || root.empty()) {
    return ErrorAnswer(400, "path, entryName, destPath, destRoot all required");
  }
  if (!CanExtract(path)) return ErrorAnswer(400, "unsupported archive format");
  if (!InsideDownloadDir(path)) return ErrorAnswer(400, "archive path outside download directory");
  auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), entryTimeout_);
  Error err = ExtractEntry(ctx, path, entry, req.password, dest, root, limits_);
  cancel();
  if (IsPasswordRequired(err)) return ErrorAnswer(200, "password_required");
  if (IsEntryNotFound(err)) return ErrorAnswer(200, "entry_not_found");
  if (!err.ok()) return ErrorAnswer(500, err.message());
  Json body = Json::object();
  body["ok"] = true;
  body["path"] = dest;
  return Answer{200, std::move(body)};
}

Answer ArchiveRoutes::HandleExtract(const ArchiveRequest& req) {
  if (common::TrimSpace(req.path).empty()) return ErrorAnswer(400, "path is required");
  if (!CanExtract(req.path)) return ErrorAnswer(400, "unsupported archive format");
  if (!InsideDownloadDir(req.path)) return ErrorAnswer(400, "archive path outside download directory");
  // The job's own context: it outlives the request.
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  // Created before Go, so that the id is in the table when the first progress report arrives.
  ExtractJob job = jobs_->create(cancel);
  std::string id = job.id;
  // The path and password are copied because the request may be gone while the job still runs.
  jobs_->Go([this, ctx = ctx, id, path = req.path, password = req.password] {
    auto progress = [this, &id](int64_t count, const std::string& name) {
      jobs_->updateProgress(id, count, name);
      if (publish_) {
        ProgressEvent ev;
        ev.fileCount = count;
        ev.message = name;
        publish_(ev);
      }
    };
    ExtractResult r = Extract(ctx, path, downloadDir_, password, progress, limits_);
    // The context goes along so that finish can tell a cancelled job from a failed one.
    jobs_->finish(id, r.outDir, r.count, r.err, ctx);
  });
  Json body = Json::object();
  body["jobId"] = id;
  return Answer{200, std::move(body)};
}

Answer ArchiveRoutes::HandleStatus(const ArchiveRequest& req) {
  ExtractJob job;
  if (!jobs_->get(std::string(common::TrimSpace(req.jobId)), job)) return ErrorAnswer(404, "job not found");
  return Answer{200, jobs_->snapshot(job)};
}

Answer ArchiveRoutes::HandleCancel(const ArchiveRequest& req) {
  ExtractJob job;
  if (!jobs_->get(std::string(common::TrimSpace(req.jobId)), job)) return ErrorAnswer(404, "job not found");
  // The copied function ends the same context as the stored one. The state changes only when the
  // worker reaches finish, so "running" may still be answered for a while.
  job.cancel();
  Json body = Json::object();
  body["ok"] = true;
  return Answer{200, std::move(body)};
}

}  // namespace drovel::extract
