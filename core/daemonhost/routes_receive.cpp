// The receive-confirmation routes: the pending incoming transfers and the
// user's answer to each.
#include "daemonhost/host_impl.h"

namespace drovel::daemonhost {

using common::ObjectReader;

void registerReceiveRoutes(RouteTable& r) {
  r.Handle("/receive/pending", Method::kAny,
           [](RuntimeHost::Impl& h, Exchange& ex) { ex.WriteJSON(200, h.confirm->PendingJson()); });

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
        h.core->PinPeerCertificate(out.req.remoteDeviceId, out.req.remoteCertFingerprint);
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
