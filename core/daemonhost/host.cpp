#include "daemonhost/host.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/hostport.h"
#include "common/env.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/tasks.h"
#include "common/times.h"
#include "daemonhost/confirm.h"
#include "daemonhost/http.h"
#include "daemonhost/page.h"
#include "daemonhost/upload.h"
#include "extract/jobs.h"

namespace drovel::daemonhost {

using common::Context;
using common::ErrorKind;
using common::ObjectReader;
using common::SortedKeys;

// ---------------------------------------------------------------- options

int64_t envInt(const char* name, int64_t def) {
  auto v = common::GetEnv(name);
  if (!v || v->empty()) return def;
  auto n = common::ParseStrictInt(*v);
  return n ? *n : def;
}

bool envBool(const char* name, bool def) { return common::HostBoolEnv(name, def); }

Options DefaultOptions() {
  Options o;
  o.DebugPort = envInt("DROVEL_DEBUG_PORT", 53319);
  o.ReceiveConfirmEnabled = envBool("DROVEL_RECEIVE_CONFIRM", false);
  o.TLSEncryptionEnabled = envBool("DROVEL_TLS_ENABLE", true);
  o.IntegrityCheckEnabled = envBool("DROVEL_FILE_HASH_ENABLE", false);
  return o;
}

// ------------------------------------------------------------ open/reveal

namespace {

common::Result<std::string> existingAbsolute(const std::string& path) {
  std::error_code ec;
  const std::string abs = std::filesystem::absolute(path, ec).string();
  if (ec) return Error("abs " + path + ": " + ec.message(), ErrorKind::kIO);
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return common::SysError("stat", abs, errno);
  return abs;
}

Error openLocalPath(const std::string& path) {
  auto abs = existingAbsolute(path);
  if (!abs.ok()) return abs.error();
  return common::platform::OpenPath(*abs);
}

Error revealLocalPath(const std::string& path) {
  auto abs = existingAbsolute(path);
  if (!abs.ok()) return abs.error();
  return common::platform::RevealPath(*abs);
}

uint64_t quickHash(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

Json okJson() {
  Json j = Json::object();
  j["ok"] = true;
  return j;
}

template <class T>
Json listJson(const std::vector<T>& items) {
  Json arr = Json::array();
  for (const auto& it : items) arr.push_back(it.ToJson());
  return arr;
}

std::string candidateText(const api::CandidateTarget& c) {
  return common::JoinHostPort(c.IP, c.Port);
}

}  // namespace

// ------------------------------------------------------------------- Impl

struct RuntimeHost::Impl {
  logger::Logger log;
  Options opts;
  config::Config cfg;  // the host's own copy, read-only after Start
  Tuning tuning;

  std::unique_ptr<ReceiveConfirm> confirm;
  std::unique_ptr<HostCore> core;
  std::unique_ptr<extract::ArchiveRoutes> archive;  // its jobs publish through core
  std::atomic<bool> integrity{false};

  std::chrono::steady_clock::time_point start_mono;
  int64_t start_ms = 0;

  // Upload watchers: end with the host.
  Context watch_ctx;
  common::CancelFunc cancel_watch;
  common::TaskGroup watchers{1024};

  transfer::Subscription log_sub;
  std::thread log_thread;

  Router router;
  std::unique_ptr<HttpServer> server;  // last: its threads use everything above
  std::thread serve_thread;
  int64_t debug_port = 0;

  std::atomic<bool> shutdown_started{false};
  std::thread shutdown_thread;

  std::mutex stop_mu;
  bool stopped = false;

  ~Impl() {
    (void)StopAll();
    if (shutdown_thread.joinable()) shutdown_thread.join();
    watchers.Wait(tuning.stop_wait);
  }

  Error StopAll() {
    std::lock_guard lock(stop_mu);
    if (stopped) return Error();
    stopped = true;
    Error first;
    if (log_sub.unsubscribe) log_sub.unsubscribe();
    if (confirm) confirm->Close();
    if (server) server->Close();
    if (serve_thread.joinable()) serve_thread.join();
    if (core) {
      Error err = core->Stop();
      if (first.ok() && err) first = err;
    }
    cancel_watch();
    watchers.Wait(tuning.stop_wait);
    if (log_thread.joinable()) log_thread.join();
    return first;
  }

  void exitProcess(int code) {
    if (tuning.exit_process) {
      tuning.exit_process(code);
      return;
    }
    log.Flush();
    std::_Exit(code);
  }

  // ---- body decoding ----
  // Decodes the first JSON value of the body with `fields`. On failure
  // answers 400 with `fixed` (or the reader's own text when `fixed` is
  // empty), or 413 for an oversized body, and returns false.
  bool decode(Exchange& ex, const char* type, const std::string& fixed,
              const std::function<void(ObjectReader&)>& fields) {
    auto body = ex.Body();
    if (!body.ok()) {
      ex.WriteError(body.error().message() == "request body too large" ? 413 : 400, body.error().message());
      return false;
    }
    auto doc = common::ParseFirstJsonValue(*body);
    if (!doc.ok()) {
      ex.WriteError(400, fixed.empty() ? doc.error().message() : fixed);
      return false;
    }
    ObjectReader r(*doc, type);
    fields(r);
    if (!r.ok()) {
      ex.WriteError(400, fixed.empty() ? r.error().message() : fixed);
      return false;
    }
    return true;
  }

  void writeAnswer(Exchange& ex, const extract::Answer& a) { ex.WriteJSON(a.status, a.body); }

  // ---- event stream ----
  std::string snapshotJson() {
    Json devices = Json::array();
    if (auto d = core->ListDevices(); d.ok()) devices = listJson(*d);
    Json sessions = Json::array();
    if (auto s = core->GetSessions(); s.ok()) sessions = listJson(*s);
    Json pending = confirm->PendingJson();
    if (pending.empty()) pending = nullptr;
    Json self = Json::object();
    if (auto si = core->GetSelfInfo(); si.ok()) self = si->ToJson();
    Json j = Json::object();
    j["devices"] = std::move(devices);
    j["pending"] = std::move(pending);
    j["self"] = std::move(self);
    j["sessions"] = std::move(sessions);
    j["type"] = "state";
    return common::EncodeJson(j);
  }

  void serveEvents(const Exchange::StreamWrite& write, const Exchange::StreamAlive& alive) {
    transfer::Subscription sub = core->SubscribeTransferEvents(128);
    const Context& closing = server->ClosingContext();
    uint64_t last_hash = 0;
    auto snapshot = [&](bool force) {
      const std::string js = snapshotJson();
      const uint64_t h = quickHash(js);
      if (!force && h == last_hash) return true;
      last_hash = h;
      return write("data: " + js + "\n\n");
    };
    bool open = snapshot(true);
    auto next_tick = std::chrono::steady_clock::now() + tuning.snapshot_interval;
    while (open && !closing.Done() && sub.events) {
      auto [wait_ctx, cancel] = Context::WithDeadline(closing, next_tick);
      std::optional<transfer::Event> ev = sub.events->Take(wait_ctx);
      cancel();
      if (ev) {
        Json msg = Json::object();
        msg["event"] = ev->ToJson();
        msg["type"] = "transfer_event";
        open = write("data: " + common::EncodeJson(msg) + "\n\n");
        continue;
      }
      if (closing.Done()) break;
      if (sub.events->Closed() && sub.events->Size() == 0) break;
      const auto now = std::chrono::steady_clock::now();
      if (now < next_tick) continue;
      next_tick += tuning.snapshot_interval;
      if (next_tick <= now) next_tick = now + tuning.snapshot_interval;
      if (!alive()) break;
      open = snapshot(false);
    }
    if (sub.unsubscribe) sub.unsubscribe();
  }

  // ---- transfer log task ----
  void runTransferLog(std::shared_ptr<transfer::EventQueue> q) {
    while (auto ev = q->Take()) {
      const transfer::Event& e = *ev;
      if (e.type == transfer::events::kRetry) {
        log.Info("transfer retry", {{"direction", e.direction},
                                    {"sessionId", e.sessionId},
                                    {"file", e.filePath},
                                    {"attempt", e.attempt},
                                    {"detail", e.message}});
      } else if (e.type == transfer::events::kFileFailed) {
        log.Warn("transfer file failed",
                 {{"direction", e.direction}, {"sessionId", e.sessionId}, {"file", e.filePath}, {"reason", e.message}});
      } else if (e.type == transfer::events::kSessionFailed) {
        log.Warn("transfer session failed", {{"direction", e.direction},
                                             {"sessionId", e.sessionId},
                                             {"sentBytes", e.sentBytes},
                                             {"totalBytes", e.totalBytes},
                                             {"reason", e.message}});
      }
    }
  }

  // ---- uploads ----
  std::string tempRoot() const { return tuning.temp_dir.empty() ? SystemTempDir() : tuning.temp_dir; }

  void handleUpload(Exchange& ex, bool synchronous) {
    UploadForm form;
    const Error parse_err = readUploadForm(ex, tempRoot(), tuning.max_json_body, form);
    auto value = [&](const char* key) {
      if (ex.HasQuery(key)) return ex.Query(key);  // the URL query wins
      auto it = form.values.find(key);
      return it == form.values.end() ? std::string() : it->second;
    };
    const std::string target(common::TrimSpace(value("target")));
    if (target.empty()) return ex.WriteError(400, "target is required");
    if (parse_err) return ex.WriteError(400, parse_err.message());
    auto staged = collectUploadPaths(form, value("textMessage"), value("manifest"), tempRoot());
    if (!staged.ok()) return ex.WriteError(400, staged.error().message());
    const int64_t count = static_cast<int64_t>(staged->paths.size());
    if (synchronous) {
      const Error err = core->SendFiles(target, staged->paths);
      if (err) {
        ex.WriteError(500, err.message());
      } else {
        Json j = Json::object();
        j["count"] = count;
        j["ok"] = true;
        j["target"] = target;
        ex.WriteJSON(200, j);
      }
      staged->cleanup();
      return;
    }
    auto sess = core->StartSendFilesWithTaskID(target, staged->paths, "");
    if (!sess.ok()) {
      staged->cleanup();
      return ex.WriteError(500, sess.error().message());
    }
    startUploadWatcher(sess->sessionId, staged->cleanup);
    Json j = Json::object();
    j["count"] = count;
    j["ok"] = true;
    j["sessionId"] = sess->sessionId;
    j["target"] = target;
    ex.WriteJSON(200, j);
  }

  // Removes the staging folder once the session has ended or vanished.
  void startUploadWatcher(const std::string& session_id, std::function<void()> cleanup) {
    const bool started = watchers.Go([this, session_id, cleanup] {
      while (!watch_ctx.Wait(tuning.upload_watch_interval)) {
        auto sessions = core->GetSessions();
        if (!sessions.ok()) continue;
        bool live = false;
        for (const auto& s : *sessions) {
          if (s.sessionId != session_id) continue;
          live = !(s.state == "closed" || s.state == "failed" || s.state == "cancelled" || s.state == "completed");
          break;
        }
        if (!live) break;
      }
      cleanup();
    });
    if (!started) {
      log.Warn("upload watcher refused; staging folder kept until the next start", {{"sessionId", session_id}});
    }
  }

  void registerRoutes();
};

// ------------------------------------------------------------------ routes

void RuntimeHost::Impl::registerRoutes() {
  Router& r = router;

  r.Handle("/healthz", Method::kAny, [this](Exchange& ex) {
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_mono);
    Json j = Json::object();
    j["nowMs"] = common::NowUnixMilli();
    j["startedAt"] = start_ms;
    j["status"] = "ok";
    j["uptimeSecs"] = static_cast<int64_t>(up.count());
    ex.WriteJSON(200, j);
  });

  r.Handle("/config", Method::kAny, [this](Exchange& ex) {
    Json j = Json::object();
    // The app compares this with its own setting to decide whether an
    // adopted daemon must be replaced.
    j["conflictStrategy"] = cfg.ConflictStrategy;
    j["debugPort"] = opts.DebugPort;
    j["deviceName"] = cfg.DeviceName;
    j["downloadDir"] = cfg.DownloadDir;
    j["integrityCheckEnabled"] = integrity.load();
    j["receiveConfirm"] = confirm->Enabled();
    j["tlsEncryptionEnabled"] = opts.TLSEncryptionEnabled;
    ex.WriteJSON(200, j);
  });

  r.Handle("/config/trusted-receive", Method::kGet, [this](Exchange& ex) {
    const TrustedMap t = confirm->TrustedCopy();
    Json devices = Json::object();
    for (const auto& [id, name] : t) devices[id] = name;
    Json j = Json::object();
    j["count"] = static_cast<int64_t>(t.size());
    j["devices"] = devices;
    ex.WriteJSON(200, j);
  });

  r.Handle("/config/integrity-check", Method::kPost, [this](Exchange& ex) {
    bool enabled = false;
    if (!decode(ex, "integrityCheckRequest", "", [&](ObjectReader& o) { o.Bool("enabled", enabled); })) return;
    core->SetFileHashEnabled(enabled);
    integrity = enabled;
    Json j = Json::object();
    j["integrityCheck"] = enabled;
    j["ok"] = true;
    ex.WriteJSON(200, j);
  });

  r.Handle("/config/device-name", Method::kPost, [this](Exchange& ex) {
    std::string name;
    if (!decode(ex, "deviceNameRequest", "", [&](ObjectReader& o) { o.Str("deviceName", name); })) return;
    core->SetDeviceName(name);
    Json j = Json::object();
    j["deviceName"] = std::string(common::TrimSpace(name));
    j["ok"] = true;
    ex.WriteJSON(200, j);
  });

  r.Handle("/config/receive-confirm", Method::kPost, [this](Exchange& ex) {
    bool enabled = false;
    if (!decode(ex, "receiveConfirmRequest", "", [&](ObjectReader& o) { o.Bool("enabled", enabled); })) return;
    confirm->SetEnabled(enabled);
    Json j = Json::object();
    j["ok"] = true;
    j["receiveConfirm"] = enabled;
    ex.WriteJSON(200, j);
  });

  r.Handle("/shutdown", Method::kPost, [this](Exchange& ex) {
    ex.WriteJSON(200, okJson());
    if (shutdown_started.exchange(true)) return;
    shutdown_thread = std::thread([this] {
      std::this_thread::sleep_for(tuning.shutdown_delay);
      if (server) server->Close();
      if (core) (void)core->Stop();
      exitProcess(0);
    });
  });

  r.Handle("/", Method::kGet, [this](Exchange& ex) {
    api::SelfInfo self;
    if (auto s = core->GetSelfInfo(); s.ok()) self = *s;
    ex.SetHeader("X-Frame-Options", "DENY");
    ex.SetHeader("Content-Security-Policy",
                 "default-src 'self'; script-src 'unsafe-inline' 'self'; style-src 'unsafe-inline'; "
                 "img-src 'self' data:; frame-ancestors 'none'");
    ex.SetHeader("X-Content-Type-Options", "nosniff");
    ex.WriteText(200, "text/html; charset=utf-8", RenderSendPage(self));
  });

  r.Handle("/send", Method::kPost, [this](Exchange& ex) { handleUpload(ex, true); });
  r.Handle("/tasks/send", Method::kPost, [this](Exchange& ex) { handleUpload(ex, false); });

  r.Handle("/tasks/send-local", Method::kPost, [this](Exchange& ex) {
    std::string target, task_id;
    std::vector<std::string> paths;
    std::vector<scan::SendPathSpec> items;
    auto decode_items = [&](const Json& v) -> Error {
      if (!v.is_array()) {
        return Error("json: cannot unmarshal " + std::string(common::JsonTypeName(v)) +
                         " into field sendLocalRequest.items of type []SendPathSpec",
                     ErrorKind::kPermanent);
      }
      for (const Json& it : v) {
        auto s = scan::SendPathSpecFromJson(it);
        if (!s.ok()) return s.error();
        items.push_back(std::move(s.value()));
      }
      return Error();
    };
    if (!decode(ex, "sendLocalRequest", "invalid json", [&](ObjectReader& o) {
          o.Str("target", target).Str("taskId", task_id).StrList("paths", paths).Custom("items", decode_items);
        })) {
      return;
    }
    target = std::string(common::TrimSpace(target));
    task_id = std::string(common::TrimSpace(task_id));
    if (target.empty()) return ex.WriteError(400, "target is required");
    std::vector<scan::SendPathSpec> kept_items;
    for (auto& s : items) {
      std::string p(common::TrimSpace(s.Path));
      if (p.empty()) continue;
      s.Path = p;
      kept_items.push_back(std::move(s));
    }
    std::vector<std::string> kept_paths;
    if (kept_items.empty()) {
      for (const auto& p : paths) {
        std::string t(common::TrimSpace(p));
        if (!t.empty()) kept_paths.push_back(std::move(t));
      }
      if (kept_paths.empty()) return ex.WriteError(400, "paths are required");
    }
    auto sess = kept_items.empty() ? core->StartSendFilesWithTaskID(target, kept_paths, task_id)
                                   : core->StartSendPathsWithTaskID(target, kept_items, task_id);
    if (!sess.ok()) return ex.WriteError(500, sess.error().message());
    Json j = Json::object();
    j["count"] = static_cast<int64_t>(kept_items.empty() ? kept_paths.size() : kept_items.size());
    j["ok"] = true;
    j["sessionId"] = sess->sessionId;
    j["target"] = target;
    ex.WriteJSON(200, j);
  });

  r.Handle("/send-text", Method::kPost, [this](Exchange& ex) {
    std::string target, text;
    if (!decode(ex, "sendTextRequest", "invalid json",
                [&](ObjectReader& o) { o.Str("target", target).Str("text", text); })) {
      return;
    }
    if (target.empty() || text.empty()) return ex.WriteError(400, "target and text are required");
    if (text.size() > 1048576) return ex.WriteError(400, "text exceeds maximum size");
    if (Error err = core->SendText(target, text)) return ex.WriteError(500, err.message());
    Json j = Json::object();
    j["ok"] = true;
    j["target"] = target;
    ex.WriteJSON(200, j);
  });

  r.Handle("/resolve-code", Method::kGet, [this](Exchange& ex) {
    const std::string code(common::TrimSpace(ex.Query("code")));
    if (code.empty()) return ex.WriteError(400, "code is required");
    auto c = core->ConnectByCode(code);
    if (!c.ok()) return ex.WriteError(400, c.error().message());
    Json list = Json::array();
    for (const auto& t : *c) list.push_back(candidateText(t));
    Json j = Json::object();
    j["candidates"] = list;
    j["ok"] = true;
    ex.WriteJSON(200, j);
  });

  r.Handle("/self", Method::kAny, [this](Exchange& ex) {
    auto s = core->GetSelfInfo();
    if (!s.ok()) return ex.WriteError(500, s.error().message());
    ex.WriteJSON(200, s->ToJson());
  });

  r.Handle("/devices", Method::kAny, [this](Exchange& ex) {
    auto d = core->ListDevices();
    if (!d.ok()) return ex.WriteError(500, d.error().message());
    ex.WriteJSON(200, listJson(*d));
  });

  r.Handle("/discovery/diagnostics", Method::kAny, [this](Exchange& ex) {
    (void)core->RefreshDiscovery();
    auto rep = core->DiagnosticsReport(opts.DebugPort);
    if (!rep.ok()) return ex.WriteError(500, rep.error().message());
    ex.WriteJSON(200, *rep);
  });

  r.Handle("/sessions", Method::kAny, [this](Exchange& ex) {
    auto s = core->GetSessions();
    if (!s.ok()) return ex.WriteError(500, s.error().message());
    ex.WriteJSON(200, listJson(*s));
  });

  r.Handle("/tasks/cleanup-peer", Method::kPost, [this](Exchange& ex) {
    std::string target, task_id;
    if (!decode(ex, "cleanupPeerRequest", "invalid json",
                [&](ObjectReader& o) { o.Str("target", target).Str("taskId", task_id); })) {
      return;
    }
    target = std::string(common::TrimSpace(target));
    task_id = std::string(common::TrimSpace(task_id));
    if (target.empty() || task_id.empty()) return ex.WriteError(400, "target and taskId are required");
    if (Error err = core->CleanupPeerTask(target, task_id)) {
      Json j = Json::object();
      j["error"] = err.message();
      j["ok"] = false;
      return ex.WriteJSON(200, j);
    }
    ex.WriteJSON(200, okJson());
  });

  r.Handle("/sessions/pending", Method::kAny, [this](Exchange& ex) {
    auto s = core->ListPendingSessions();
    if (!s.ok()) return ex.WriteError(500, s.error().message());
    ex.WriteJSON(200, listJson(*s));
  });

  r.Handle("/tasks/start", Method::kPost, [this](Exchange& ex) {
    std::string ip;
    int64_t port = 0;
    if (!decode(ex, "startRequest", "invalid json",
                [&](ObjectReader& o) { o.Str("remoteIp", ip).Int("remotePort", port); })) {
      return;
    }
    if (ip.empty()) return ex.WriteError(400, "remoteIp is required");
    auto s = core->CreateSession(ip, port);
    if (!s.ok()) return ex.WriteError(500, s.error().message());
    ex.WriteJSON(200, s->ToJson());
  });

  r.Handle("/tasks/state", Method::kPost, [this](Exchange& ex) {
    std::string id, state;
    if (!decode(ex, "stateRequest", "invalid json",
                [&](ObjectReader& o) { o.Str("sessionId", id).Str("state", state); })) {
      return;
    }
    if (id.empty() || state.empty()) return ex.WriteError(400, "sessionId and state are required");
    if (Error err = core->UpdateSessionState(id, state)) return ex.WriteError(500, err.message());
    ex.WriteJSON(200, okJson());
  });

  // Archive routes: the logic lives in extract; here only paths and bodies.
  auto archive_route = [this](extract::Answer (extract::ArchiveRoutes::*fn)(const extract::ArchiveRequest&)) {
    return [this, fn](Exchange& ex) {
      auto body = ex.Body();
      if (!body.ok()) return ex.WriteError(413, body.error().message());
      extract::ArchiveRequest req;
      extract::Answer bad;
      if (!extract::DecodeArchiveRequest(*body, req, bad)) return writeAnswer(ex, bad);
      writeAnswer(ex, ((*archive).*fn)(req));
    };
  };
  r.Handle("/fs/extract", Method::kPost, archive_route(&extract::ArchiveRoutes::HandleExtract));
  r.Handle("/fs/extract/status", Method::kPost, archive_route(&extract::ArchiveRoutes::HandleStatus));
  r.Handle("/fs/extract/cancel", Method::kPost, archive_route(&extract::ArchiveRoutes::HandleCancel));
  r.Handle("/fs/archive/extract-entry", Method::kPost, archive_route(&extract::ArchiveRoutes::HandleExtractEntry));
  r.Handle("/fs/archive/list", Method::kPost, archive_route(&extract::ArchiveRoutes::HandleList));

  r.Handle("/events", Method::kGet, [this](Exchange& ex) {
    // No "Access-Control-Allow-Origin: *": the stream is for this
    // machine's user interface, not for other sites' pages.
    ex.SetHeader("Cache-Control", "no-cache");
    ex.Stream("text/event-stream", [this](const Exchange::StreamWrite& write, const Exchange::StreamAlive& alive) {
      serveEvents(write, alive);
    });
  });

  r.Handle("/receive/pending", Method::kAny, [this](Exchange& ex) { ex.WriteJSON(200, confirm->PendingJson()); });

  r.Handle("/receive/accept", Method::kPost, [this](Exchange& ex) {
    std::string id;
    bool trust = false;
    if (!decode(ex, "acceptRequest", "invalid json",
                [&](ObjectReader& o) { o.Str("sessionId", id).Bool("trustDevice", trust); })) {
      return;
    }
    auto out = confirm->Accept(id, trust);
    if (!out.found) return ex.WriteError(404, "no pending request");
    if (out.trusted) {
      core->TrustDevice(out.req.remoteDeviceId, out.req.remoteDeviceName, "", 0, out.req.remotePlatform);
    }
    ex.WriteJSON(200, okJson());
  });

  r.Handle("/receive/decline", Method::kPost, [this](Exchange& ex) {
    std::string id;
    if (!decode(ex, "declineRequest", "invalid json", [&](ObjectReader& o) { o.Str("sessionId", id); })) return;
    if (!confirm->Decline(id)) return ex.WriteError(404, "no pending request");
    ex.WriteJSON(200, okJson());
  });

  r.Handle("/trust/reset-peer", Method::kPost, [this](Exchange& ex) {
    std::string id;
    if (!decode(ex, "resetPeerRequest", "invalid json", [&](ObjectReader& o) { o.Str("deviceId", id); })) return;
    if (common::TrimSpace(id).empty()) return ex.WriteError(400, "deviceId is required");
    if (Error err = core->ResetTrustedPeer(id)) return ex.WriteError(500, err.message());
    ex.WriteJSON(200, okJson());
  });

  r.Handle("/refresh", Method::kPost, [this](Exchange& ex) {
    if (Error err = core->RefreshDiscovery()) return ex.WriteError(500, err.message());
    ex.WriteJSON(200, okJson());
  });

  auto path_route = [this](Error (*fn)(const std::string&)) {
    return [this, fn](Exchange& ex) {
      std::string path;
      if (!decode(ex, "pathRequest", "invalid json", [&](ObjectReader& o) { o.Str("path", path); })) return;
      path = std::string(common::TrimSpace(path));
      if (path.empty()) return ex.WriteError(400, "path is required");
      if (Error err = fn(path)) return ex.WriteError(500, err.message());
      ex.WriteJSON(200, okJson());
    };
  };
  r.Handle("/fs/open", Method::kPost, path_route(&openLocalPath));
  r.Handle("/fs/reveal", Method::kPost, path_route(&revealLocalPath));

  r.Handle("/diagnostics/peer-check", Method::kAny, [this](Exchange& ex) {
    const std::string ip = ex.Query("ip");
    if (ip.empty()) return ex.WriteError(400, "ip required");
    int64_t port = 53317;
    if (auto p = common::ParseStrictInt(ex.Query("port")); p && *p > 0) port = *p;
    auto res = core->CheckPeerConnectivity(ip, port);
    if (!res.ok()) return ex.WriteError(500, res.error().message());
    ex.WriteJSON(200, *res);
  });

  r.Handle("/device/trust", Method::kPost, [this](Exchange& ex) {
    std::string id, name, ip, platform;
    int64_t port = 0;
    if (!decode(ex, "trustRequest", "", [&](ObjectReader& o) {
          o.Str("deviceId", id).Str("deviceName", name).Str("ip", ip).Int("port", port).Str("platform", platform);
        })) {
      return;
    }
    if (id.empty() && ip.empty()) return ex.WriteError(400, "deviceId or ip required");
    core->TrustDevice(id, name, ip, port, platform);
    ex.WriteJSON(200, okJson());
  });

  r.Handle("/device/untrust", Method::kPost, [this](Exchange& ex) {
    std::string id;
    if (!decode(ex, "untrustRequest", "", [&](ObjectReader& o) { o.Str("deviceId", id); })) return;
    core->UntrustDevice(id);
    if (!common::TrimSpace(id).empty()) confirm->Untrust(id);
    ex.WriteJSON(200, okJson());
  });
}

// ------------------------------------------------------------ RuntimeHost

RuntimeHost::RuntimeHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RuntimeHost::~RuntimeHost() = default;
Error RuntimeHost::Stop() { return impl_ ? impl_->StopAll() : Error(); }
std::string RuntimeHost::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->debug_port); }
void RuntimeHost::ForceCloseServer() {
  if (impl_ && impl_->server) impl_->server->Close();
}
int64_t RuntimeHost::debugPort() const { return impl_->debug_port; }

// ------------------------------------------------------------------ Start

common::Result<std::unique_ptr<RuntimeHost>> Start(std::optional<logger::Logger> log_in, Options opts,
                                                   config::Config cfg, Tuning tuning) {
  config::MigrateLegacyFile(cfg.DeviceIDPath, {".drovel/device_id"});
  config::MigrateLegacyFile(cfg.SessionStorePath, {"sessions.json"});
  config::MigrateLegacyFile(cfg.DeviceStorePath, {"devices.json"});
  logger::Logger log = log_in ? *log_in : logger::Logger();
  auto svc = api::NewService(log, cfg);
  if (!svc.ok()) return svc.error();
  return StartWithCore(log, opts, cfg, NewServiceCore(std::move(svc).value()), std::move(tuning));
}

common::Result<std::unique_ptr<RuntimeHost>> StartWithCore(std::optional<logger::Logger> log_in, Options opts,
                                                           config::Config cfg, std::unique_ptr<HostCore> core,
                                                           Tuning tuning) {
  auto impl = std::make_unique<RuntimeHost::Impl>();
  RuntimeHost::Impl& h = *impl;
  h.log = log_in ? *log_in : logger::Logger();
  h.opts = opts;
  h.cfg = cfg;
  h.tuning = std::move(tuning);
  auto [wctx, wcancel] = Context::WithCancel(Context::Background());
  h.watch_ctx = wctx;
  h.cancel_watch = wcancel;

  std::string trusted_path = h.tuning.trusted_receive_path;
  if (trusted_path.empty()) {
    trusted_path = config::ResolveAppDataPath("trusted_receive_devices.json");
    config::MigrateLegacyFile(trusted_path, {".drovel/trusted_receive_devices.json"});
  }
  h.confirm = std::make_unique<ReceiveConfirm>(trusted_path, opts.ReceiveConfirmEnabled, h.tuning.confirm_wait);
  h.integrity = opts.IntegrityCheckEnabled;
  h.core = std::move(core);
  HostCore* c = h.core.get();
  h.confirm->LoadAndReconcile([c](const std::string& id) { return c->IsTrustedDevice(id); }, h.log);
  ReceiveConfirm* confirm = h.confirm.get();
  h.core->SetReceiveRequestHandler([confirm](const transfer::SendRequest& req, const std::function<void()>& pending) {
    return confirm->Handle(req, pending);
  });

  if (Error err = h.core->Start()) return err;

  h.log_sub = h.core->SubscribeTransferEvents(256);
  if (h.log_sub.events) {
    h.log_thread = std::thread([&h, q = h.log_sub.events] { h.runTransferLog(q); });
  }

  api::SelfInfo self;
  if (auto s = h.core->GetSelfInfo(); s.ok()) self = *s;
  h.log.Info("daemon started", {{"lanIP", self.IP},
                                {"transferAddr", self.IP + ":" + std::to_string(self.Port)},
                                {"connectCode", self.ConnectCode}});

  const std::string temp_root = h.tempRoot();
  if (int n = sweepStaleUploads(temp_root, std::chrono::hours(24)); n > 0) {
    h.log.Info("stale upload folders removed", {{"count", static_cast<int64_t>(n)}});
  }

  h.start_mono = std::chrono::steady_clock::now();
  h.start_ms = common::NowUnixMilli();
  h.archive = std::make_unique<extract::ArchiveRoutes>(h.cfg.DownloadDir, [c](const extract::ProgressEvent& p) {
    transfer::Event e;
    e.type = p.type;
    e.direction = p.direction;
    e.fileCount = p.fileCount;
    e.message = p.message;
    c->EmitTransferEvent(std::move(e));
  });
  h.registerRoutes();

  ServerLimits limits;
  limits.max_connections = h.tuning.max_connections;
  limits.max_json_body = h.tuning.max_json_body;
  limits.stop_wait = h.tuning.stop_wait;
  h.server = std::make_unique<HttpServer>(h.router, h.log, limits);
  if (Error err = h.server->Bind(opts.DebugPort)) {
    h.log.Warn("preferred debug port busy, falling back to ephemeral", {{"preferred", opts.DebugPort}, {"err", err}});
    if (Error err2 = h.server->Bind(0)) return err2.Wrap("bind debug api");
  }
  h.debug_port = h.server->BoundPort();

  const std::string port_file = h.tuning.port_file ? *h.tuning.port_file
                                                   : std::string(common::TrimSpace(common::EnvString("DROVEL_PORT_FILE")));
  if (!port_file.empty()) {
    if (Error err = common::WriteFile(port_file, std::to_string(h.debug_port), common::kFileMode)) {
      h.log.Warn("write port file failed", {{"path", port_file}, {"err", err}});
    }
  }

  h.serve_thread = std::thread([&h] {
    h.log.Info("api listening", {{"port", h.debug_port}});
    if (!h.server->Serve()) h.log.Error("debug api stopped", {{"err", "listener closed unexpectedly"}});
  });
  return std::make_unique<RuntimeHost>(std::move(impl));
}

// -------------------------------------------------------------------- Run

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Run() {
  config::Config cfg = config::Default();
  cfg.ApplyEnv();
  logger::Logger log;
  logger::SetDefault(log);
  const Options opts = DefaultOptions();
  auto host = Start(log, opts, cfg);
  if (!host.ok()) {
    log.Error("start failed", {{"err", host.error()}});
    log.Flush();
    std::_Exit(1);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  log.Info("signal received, stopping", {{"signal", sig == SIGINT ? "interrupt" : "terminated"}});
  (void)(*host)->Stop();
  log.Flush();
  // No static destructor may run under a thread that is still alive.
  std::_Exit(0);
}

}  // namespace drovel::daemonhost
