// The receive-confirmation routes: the pending incoming transfers and the
// user's answer to each.
#include <algorithm>

#include "common/env.h"
#include "daemonhost/host_impl.h"

namespace drovel::daemonhost {

using common::ObjectReader;

namespace {
// The most entries one page of /receive/pending/files carries.
constexpr int64_t kPendingPageEntries = 1000;
}  // namespace

void registerReceiveRoutes(RouteTable& r) {
  r.Handle("/receive/pending", Method::kAny,
           [](RuntimeHost::Impl& h, Exchange& ex) { ex.WriteJSON(200, h.confirm->PendingJson()); });

  // The whole manifest of a pending request, page by page.
  r.Handle("/receive/pending/files", Method::kGet, [](RuntimeHost::Impl& h, Exchange& ex) {
    const std::string id(common::TrimSpace(ex.Query("sessionId")));
    if (id.empty()) return ex.WriteError(400, "sessionId is required");
    const auto offset = common::ParseStrictInt(ex.Query("offset"));
    const auto limit = common::ParseStrictInt(ex.Query("limit"));
    if ((ex.HasQuery("offset") && (!offset || *offset < 0)) || (ex.HasQuery("limit") && (!limit || *limit <= 0))) {
      return ex.WriteError(400, "invalid offset or limit");
    }
    auto page = h.confirm->PendingFiles(id, offset ? static_cast<size_t>(*offset) : 0,
                                        static_cast<size_t>(std::min<int64_t>(limit.value_or(kPendingPageEntries),
                                                                              kPendingPageEntries)));
    if (!page) return ex.WriteError(404, "no pending request");
    ex.WriteJSON(200, *page);
  });

  r.Handle("/receive/accept", Method::kPost, [](RuntimeHost::Impl& h, Exchange& ex) {
    std::string id;
    bool trust = false;
    if (!h.decode(ex, "acceptRequest", "invalid json",
                  [&](ObjectReader& o) { o.Str("sessionId", id).Bool("trustDevice", trust); })) {
      return;
    }
    auto out = h.confirm->Accept(id, trust);
    if (!out.found) return ex.WriteError(404, "no pending request");
    if (out.trusted) {
      h.core->TrustDevice(out.req.remoteDeviceId, out.req.remoteDeviceName, "", 0, out.req.remotePlatform);
      // The certificate this very request came with becomes the device's
      // pin, so that its next transfer is recognised (and nobody else's).
      if (!out.req.remoteCertFingerprint.empty()) {
        (void)h.core->PinPeerCertificate(out.req.remoteDeviceId, out.req.remoteCertFingerprint);
      }
    }
    ex.WriteJSON(200, okJson());
  });

  r.Handle("/receive/decline", Method::kPost, [](RuntimeHost::Impl& h, Exchange& ex) {
    std::string id;
    if (!h.decode(ex, "declineRequest", "invalid json", [&](ObjectReader& o) { o.Str("sessionId", id); })) return;
    if (!h.confirm->Decline(id)) return ex.WriteError(404, "no pending request");
    ex.WriteJSON(200, okJson());
  });
}

}  // namespace drovel::daemonhost
