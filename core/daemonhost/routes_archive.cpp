// The archive routes: listing, extraction jobs and single entries.
#include "daemonhost/host_impl.h"

namespace drovel::daemonhost {

void registerArchiveRoutes(RouteTable& r) {
  // Archive routes: the logic lives in extract; here only paths and bodies.
  auto archive_route = [](extract::Answer (extract::ArchiveRoutes::*fn)(const extract::ArchiveRequest&)) {
    return [fn](RuntimeHost::Impl& h, Exchange& ex) {
      auto body = ex.Body();
      if (!body.ok()) return ex.WriteError(413, body.error().message());
      extract::ArchiveRequest req;
      extract::Answer bad;
      if (!extract::DecodeArchiveRequest(*body, req, bad)) return h.writeAnswer(ex, bad);
      // A NUL would end a path early at the system call: refused, never cut.
      for (const std::string* p : {&req.path, &req.entryName, &req.destPath, &req.destRoot}) {
        if (p->find('\0') != std::string::npos) return ex.WriteError(400, "invalid path");
      }
      h.writeAnswer(ex, ((*h.archive).*fn)(req));
    };
  };
  r.Handle("/fs/extract", Method::kPost, archive_route(&extract::ArchiveRoutes::HandleExtract));
  r.Handle("/fs/extract/status", Method::kPost, archive_route(&extract::ArchiveRoutes::HandleStatus));
  r.Handle("/fs/extract/cancel", Method::kPost, archive_route(&extract::ArchiveRoutes::HandleCancel));
  r.Handle("/fs/archive/extract-entry", Method::kPost, archive_route(&extract::ArchiveRoutes::HandleExtractEntry));
  r.Handle("/fs/archive/list", Method::kPost, archive_route(&extract::ArchiveRoutes::HandleList));
}

}  // namespace drovel::daemonhost
