// The configuration routes: what /config reports and the settings the
// user interface changes at run time.
#include "common/env.h"
#include "daemonhost/host_impl.h"

namespace drovel::daemonhost {

using common::ObjectReader;

void registerConfigRoutes(RouteTable& r) {
  r.Handle("/config", Method::kAny, [](RuntimeHost::Impl& h, Exchange& ex) {
    // Integrity check and receive confirmation are read from live state, so a change posted to the
    // routes below shows in the next answer.
    Json j = Json::object();
    // The app compares this with its own setting to decide whether an
    // adopted daemon must be replaced.
    j["conflictStrategy"] = h.cfg.conflictStrategy;
    j["debugPort"] = h.opts.debugPort;
    j["deviceName"] = h.cfg.deviceName;
    j["downloadDir"] = h.cfg.downloadDir;
    j["integrityCheckEnabled"] = h.integrity.load();
    j["receiveConfirm"] = h.confirm->Enabled();
    j["tlsEncryptionEnabled"] = h.opts.tlsEncryptionEnabled;
    ex.WriteJSON(200, j);
  });

  r.Handle("/config/trusted-receive", Method::kGet, [](RuntimeHost::Impl& h, Exchange& ex) {
    // One local copy feeds both fields, so the count matches the listed devices even if trust
    // changes meanwhile.
    const TrustedMap t = h.confirm->TrustedCopy();
    Json devices = Json::object();
    for (const auto& [id, name] : t) devices[id] = name;
    Json j = Json::object();
    j["count"] = static_cast<int64_t>(t.size());
    j["devices"] = devices;
    ex.WriteJSON(200, j);
  });

  r.Handle("/config/integrity-check", Method::kPost, [](RuntimeHost::Impl& h, Exchange& ex) {
    bool enabled = false;
    // A failed decode returns before any setting is touched; the other setters below follow the
    // same order.
    if (!h.decode(ex, "integrityCheckRequest", "", [&](ObjectReader& o) { o.Bool("enabled", enabled); })) return;
    // Two places hold this flag and must change together: the core is told here, while h.integrity
    // is what /config reports. Setting only one would make the report disagree with the core.
    h.core->SetFileHashEnabled(enabled);
    h.integrity = enabled;
    Json j = Json::object();
    j["integrityCheck"] = enabled;
    j["ok"] = true;
    ex.WriteJSON(200, j);
  });

  r.Handle("/config/device-name", Method::kPost, [](RuntimeHost::Impl& h, Exchange& ex) {
    std::string name;
    if (!h.decode(ex, "deviceNameRequest", "", [&](ObjectReader& o) { o.Str("deviceName", name); })) return;
    h.core->SetDeviceName(name);
    Json j = Json::object();
    // The core receives the name as sent; only the answer is trimmed here, so " Desk " comes back
    // as "Desk".
    j["deviceName"] = std::string(common::TrimSpace(name));
    j["ok"] = true;
    ex.WriteJSON(200, j);
  });

  r.Handle("/config/receive-confirm", Method::kPost, [](RuntimeHost::Impl& h, Exchange& ex) {
    bool enabled = false;
    if (!h.decode(ex, "receiveConfirmRequest", "", [&](ObjectReader& o) { o.Bool("enabled", enabled); })) return;
    // No second copy to update: /config asks this same object through Enabled().
    h.confirm->SetEnabled(enabled);
    Json j = Json::object();
    j["ok"] = true;
    j["receiveConfirm"] = enabled;
    ex.WriteJSON(200, j);
  });
}

}  // namespace drovel::daemonhost
