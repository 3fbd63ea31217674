// The send routes: uploads staged for sending (synchronous and as a task),
// sends of local paths and texts.
#include <algorithm>

#include "common/env.h"
#include "daemonhost/host_impl.h"
#include "daemonhost/upload.h"

namespace drovel::daemonhost {

using common::ErrorKind;
using common::ObjectReader;

// The form folder and the staging folder are both made under this root. That normally puts them on
// one file system, so that moving a part into staging is a rename and not a copy.
std::string RuntimeHost::Impl::tempRoot() const { return tuning.tempDir.empty() ? SystemTempDir() : tuning.tempDir; }

// Runs an upload in two steps: readUploadForm streams the body into part files, then
// collectUploadPaths moves them into a staging folder. The duty to remove that folder then changes
// hands. The synchronous branch and a failed start clean up here, while a started task leaves it
// to the watcher. The form's own folder goes when `form` leaves scope.
void RuntimeHost::Impl::handleUpload(Exchange& ex, bool synchronous) {
  UploadLimits limits;
  limits.runTag = uploadTag;
  limits.maxBytes = tuning.maxUploadBytes;
  limits.maxParts = tuning.maxUploadParts;
  limits.maxValueBytes = tuning.maxJsonBody;
  UploadForm form;
  // Looks at the form anew on each call, so during reading it sees just the fields that have
  // arrived so far. A key present in the query wins even when its value is empty: with "?target="
  // a target field in the form is not consulted.
  auto value = [&](const char* key) {
    if (ex.HasQuery(key)) return ex.Query(key);  // the URL query wins
    auto it = form.values.find(key);
    return it == form.values.end() ? std::string() : it->second;
  };
  // Nothing is staged for an upload that could not be sent: the target
  // comes in the URL's query or in a field before the first file.
  const std::optional<FormRefusal> refused =
      readUploadForm(ex, tempRoot(), limits, form, [&](const UploadForm&) -> std::optional<FormRefusal> {
        if (common::TrimSpace(value("target")).empty()) return FormRefusal{400, "target is required"};
        return std::nullopt;
      });
  // The order of these checks decides which message the client sees. Size and space refusals such
  // as 413 and 507 go out as they are. For a 400 the missing target is named first, so a body that
  // is not multipart and comes without a target gets "target is required".
  if (refused && refused->status != 400) return ex.WriteError(refused->status, refused->text);
  const std::string target(common::TrimSpace(value("target")));
  if (target.empty()) return ex.WriteError(400, "target is required");
  if (refused) return ex.WriteError(refused->status, refused->text);
  auto staged = collectUploadPaths(form, value("textMessage"), value("manifest"), tempRoot(), uploadTag);
  if (!staged.ok()) return ex.WriteError(400, staged.error().message());
  const int64_t count = static_cast<int64_t>(staged->paths.size());
  if (synchronous) {
    // SendFiles reads from the staging folder, so the cleanup waits until it has returned, and
    // then runs on success and failure alike.
    const Error err = core->SendFiles(target, staged->paths);
    if (!err.ok()) {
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
  // No watcher exists yet at this point, so a start that failed has to remove the staging folder
  // itself.
  if (!sess.ok()) {
    staged->cleanup();
    return ex.WriteError(500, sess.error().message());
  }
  // From here the watcher owns the cleanup. Removing the folder in this handler would take the
  // files away from the task that has just started.
  startUploadWatcher(sess->sessionId, staged->cleanup);
  Json j = Json::object();
  j["count"] = count;
  j["ok"] = true;
  j["sessionId"] = sess->sessionId;
  j["target"] = target;
  ex.WriteJSON(200, j);
}

// Polls the session list once per uploadWatchInterval and removes the staging folder when the
// session has ended. When Wait returns true the loop ends too, and the cleanup still runs.
void RuntimeHost::Impl::startUploadWatcher(const std::string& session_id, std::function<void()> cleanup) {
  // The watcher holds the host: it may still run when the host stops.
  const bool started = watchers.Go([self = shared_from_this(), session_id, cleanup] {
    while (!self->watchCtx.Wait(self->tuning.uploadWatchInterval)) {
      auto sessions = self->core->GetSessions();
      // A list that could not be read says nothing about this session, so the folder is kept and
      // the next round asks again.
      if (!sessions.ok()) continue;
      // Starts as false so that a session no longer in the list counts as ended. Otherwise its
      // folder would be watched until the host stops.
      bool live = false;
      for (const auto& s : *sessions) {
        if (s.sessionId != session_id) continue;
        live = !session::StateIn(s.state, {session::State::kClosed, session::State::kFailed, session::State::kCancelled,
                                           session::State::kCompleted});
        break;
      }
      if (!live) break;
    }
    cleanup();
  });
  // The cleanup is not run here, because the send has already been started and may still be
  // reading the staged files.
  if (!started) {
    log.Warn("upload watcher refused; staging folder kept until the next start", {{"sessionId", session_id}});
  }
}

void registerSendRoutes(RouteTable& r) {
  // Both routes take the same form. The flag decides whether the answer waits for the send to
  // finish or comes back at once with a sessionId.
  r.Handle("/send", Method::kPost, [](RuntimeHost::Impl& h, Exchange& ex) { h.handleUpload(ex, true); });
  r.Handle("/tasks/send", Method::kPost, [](RuntimeHost::Impl& h, Exchange& ex) { h.handleUpload(ex, false); });

  r.Handle("/tasks/send-local", Method::kPost, [](RuntimeHost::Impl& h, Exchange& ex) {
    std::string target, task_id;
    std::vector<std::string> paths;
    std::vector<scan::SendPathSpec> items;
    // Turns the "items" value into specs. The first bad entry ends the decoding with its error, so
    // a request is never sent with just some of its items.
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
    if (!h.decode(ex, "sendLocalRequest", "invalid json", [&](ObjectReader& o) {
          o.Str("target", target).Str("taskId", task_id).StrList("paths", paths).Custom("items", decode_items);
        })) {
      return;
    }
    target = std::string(common::TrimSpace(target));
    task_id = std::string(common::TrimSpace(task_id));
    if (target.empty()) return ex.WriteError(400, "target is required");
    // A NUL would end a path early at the system call (and send its parent
    // folder): refused, never cut.
    auto has_nul = [](const std::string& p) { return p.find('\0') != std::string::npos; };
    // Both lists are checked as received, before one is chosen. A NUL in `paths` therefore refuses
    // the request even when `items` would have been used.
    if (std::any_of(paths.begin(), paths.end(), has_nul) ||
        std::any_of(items.begin(), items.end(), [&](const scan::SendPathSpec& s) { return has_nul(s.path); })) {
      return ex.WriteError(400, "invalid path");
    }
    // Items whose path is blank are dropped and the rest keep their trimmed path: " /a " and "  "
    // leave one item, "/a".
    std::vector<scan::SendPathSpec> kept_items;
    for (auto& s : items) {
      std::string p(common::TrimSpace(s.path));
      if (p.empty()) continue;
      s.path = p;
      kept_items.push_back(std::move(s));
    }
    std::vector<std::string> kept_paths;
    // `items` has precedence, and `paths` is looked at just when no item is left. The 400 below
    // thus means that both lists came to nothing.
    if (kept_items.empty()) {
      for (const auto& p : paths) {
        std::string t(common::TrimSpace(p));
        if (!t.empty()) kept_paths.push_back(std::move(t));
      }
      if (kept_paths.empty()) return ex.WriteError(400, "paths are required");
    }
    // Exactly one of the two lists has entries here, and the same test picks the count below. That
    // count is the number of entries requested, so a folder counts as one.
    auto sess = kept_items.empty() ? h.core->StartSendFilesWithTaskID(target, kept_paths, task_id)
                                   : h.core->StartSendPathsWithTaskID(target, kept_items, task_id);
    if (!sess.ok()) return ex.WriteError(500, sess.error().message());
    Json j = Json::object();
    j["count"] = static_cast<int64_t>(kept_items.empty() ? kept_paths.size() : kept_items.size());
    j["ok"] = true;
    j["sessionId"] = sess->sessionId;
    j["target"] = target;
    ex.WriteJSON(200, j);
  });

  r.Handle("/send-text", Method::kPost, [](RuntimeHost::Impl& h, Exchange& ex) {
    std::string target, text;
    if (!h.decode(ex, "sendTextRequest", "invalid json",
                  [&](ObjectReader& o) { o.Str("target", target).Str("text", text); })) {
      return;
    }
    if (target.empty() || text.empty()) return ex.WriteError(400, "target and text are required");
    // The limit is 1 MiB in bytes, not characters: 524288 characters of two bytes each just fit,
    // and one byte more is refused.
    if (text.size() > 1048576) return ex.WriteError(400, "text exceeds maximum size");
    if (Error err = h.core->SendText(target, text); !err.ok()) return ex.WriteError(500, err.message());
    Json j = Json::object();
    j["ok"] = true;
    j["target"] = target;
    ex.WriteJSON(200, j);
  });
}

}  // namespace drovel::daemonhost
