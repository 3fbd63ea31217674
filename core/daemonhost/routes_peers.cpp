// The peer routes: the own identity, the device list, discovery and its
// diagnostics, connect by code, reachability checks and trust.
#include "common/env.h"
#include "common/hostport.h"
#include "daemonhost/host_impl.h"

namespace drovel::daemonhost {

using common::ObjectReader;

namespace {

// The send page copies this text unchanged into its target field, so it has to carry both address
// and port.
std::string candidateText(const service::CandidateTarget& c) { return common::JoinHostPort(c.ip, c.port); }

}  // namespace

// The handlers return right after writing an error, so a request gets one answer. Bad input gives
// 400 and a failed core call 500, except in /resolve-code, where a failed lookup also counts as
// the caller's input and gives 400.
void registerPeerRoutes(RouteTable& r) {
  r.Handle("/self", Method::kAny, [](RuntimeHost::Impl& h, Exchange& ex) {
    auto s = h.core->GetSelfInfo();
    if (!s.ok()) return ex.WriteError(500, s.error().message());
    ex.WriteJSON(200, s->ToJson());
  });

  r.Handle("/devices", Method::kAny, [](RuntimeHost::Impl& h, Exchange& ex) {
    auto d = h.core->ListDevices();
    if (!d.ok()) return ex.WriteError(500, d.error().message());
    // The send page polls this route every five seconds and expects a bare array; wrapped in an
    // object, the list would read there as "no devices".
    ex.WriteJSON(200, listJson(*d));
  });

  r.Handle("/discovery/diagnostics", Method::kAny, [](RuntimeHost::Impl& h, Exchange& ex) {
    // The report reads what the refresh found; a refresh never fails.
    (void)h.core->RefreshDiscovery();
    auto rep = h.core->DiagnosticsReport(h.opts.debugPort);
    if (!rep.ok()) return ex.WriteError(500, rep.error().message());
    ex.WriteJSON(200, rep->ToJson());
  });

  r.Handle("/refresh", Method::kPost, [](RuntimeHost::Impl& h, Exchange& ex) {
    if (Error err = h.core->RefreshDiscovery(); !err.ok()) return ex.WriteError(500, err.message());
    ex.WriteJSON(200, okJson());
  });

  r.Handle("/resolve-code", Method::kGet, [](RuntimeHost::Impl& h, Exchange& ex) {
    // Trimmed before the test, so a code made only of blanks is refused as missing and never
    // reaches the core.
    const std::string code(common::TrimSpace(ex.Query("code")));
    if (code.empty()) return ex.WriteError(400, "code is required");
    auto c = h.core->ConnectByCode(code);
    if (!c.ok()) return ex.WriteError(400, c.error().message());
    // Starts as an array so that a lookup without candidates answers [] and not null.
    Json list = Json::array();
    for (const auto& t : *c) list.push_back(candidateText(t));
    Json j = Json::object();
    j["candidates"] = list;
    j["ok"] = true;
    ex.WriteJSON(200, j);
  });

  r.Handle("/diagnostics/peer-check", Method::kAny, [](RuntimeHost::Impl& h, Exchange& ex) {
    const std::string ip = ex.Query("ip");
    if (ip.empty()) return ex.WriteError(400, "ip required");
    int64_t port = 53317;
    // The default stands unless the query holds a positive number: port=8080 is used, while port=0
    // or port=-5 leaves 53317.
    if (auto p = common::ParseStrictInt(ex.Query("port")); p && *p > 0) port = *p;
    auto res = h.core->CheckPeerConnectivity(ip, port);
    if (!res.ok()) return ex.WriteError(500, res.error().message());
    ex.WriteJSON(200, res->ToJson());
  });

  r.Handle("/trust/reset-peer", Method::kPost, [](RuntimeHost::Impl& h, Exchange& ex) {
    std::string id;
    if (!h.decode(ex, "resetPeerRequest", "invalid json", [&](ObjectReader& o) { o.Str("deviceId", id); })) return;
    // The trim serves only this test; the id goes to the core exactly as sent.
    if (common::TrimSpace(id).empty()) return ex.WriteError(400, "deviceId is required");
    if (Error err = h.core->ResetTrustedPeer(id); !err.ok()) return ex.WriteError(500, err.message());
    ex.WriteJSON(200, okJson());
  });

  r.Handle("/device/trust", Method::kPost, [](RuntimeHost::Impl& h, Exchange& ex) {
    std::string id, name, ip, platform;
    int64_t port = 0;
    if (!h.decode(ex, "trustRequest", "", [&](ObjectReader& o) {
          o.Str("deviceId", id).Str("deviceName", name).Str("ip", ip).Int("port", port).Str("platform", platform);
        })) {
      return;
    }
    // Either one is enough to name the device, so an address without an id passes and the core
    // gets an empty id.
    if (id.empty() && ip.empty()) return ex.WriteError(400, "deviceId or ip required");
    h.core->TrustDevice(id, name, ip, port, platform);
    ex.WriteJSON(200, okJson());
  });

  r.Handle("/device/untrust", Method::kPost, [](RuntimeHost::Impl& h, Exchange& ex) {
    std::string id;
    if (!h.decode(ex, "untrustRequest", "", [&](ObjectReader& o) { o.Str("deviceId", id); })) return;
    h.core->UntrustDevice(id);
    // Trust is held in two places: the core's and the receive confirmation's own list, which
    // /config/trusted-receive reports. Both have to forget the device, or it would stay listed
    // there. A blank id skips the second step and is still answered with ok.
    if (!common::TrimSpace(id).empty()) h.confirm->Untrust(id);
    ex.WriteJSON(200, okJson());
  });
}

}  // namespace drovel::daemonhost
