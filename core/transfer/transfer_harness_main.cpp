// A small program around one transfer Manager for black-box tests: it runs
// the listener on a loopback-reachable port and obeys one JSON command per
// line on standard input, answering each with one line "RESULT <json>" on
// standard output (log lines go there too and are ignored by the client).
//
// Environment: DROVEL_APP_DATA_DIR (where certificates and pins live) and
// the engine's own knobs. Arguments: device id, device name.
// Hooks installed: a text hook that fails for the text "fail"; a clean-up
// hook (unless HARNESS_NO_CLEANUP is set) that fails for the task "bad".
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "transfer/manager.h"

using namespace drovel;
using common::Json;

namespace {

void Reply(const Json& j) {
  std::cout << "RESULT " << common::EncodeJson(j) << std::endl;
}

Json ErrJson(const common::Error& e) {
  Json j = Json::object();
  j["ok"] = e.ok();
  j["error"] = e.ok() ? "" : e.message();
  j["kind"] = std::string(common::KindName(e.kind()));
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string id = argc > 1 ? argv[1] : "harness";
  const std::string name = argc > 2 ? argv[2] : "Harness";
  auto mgr = transfer::Manager::NewManager(std::nullopt, 0);
  mgr->SetSelfIdentity(id, name, "linux");
  mgr->SetReceiveTextHandler([](const std::string& text) -> common::Error {
    if (text == "fail") return common::Error("text hook failed");
    return common::Error();
  });
  if (!common::GetEnv("HARNESS_NO_CLEANUP")) {
    mgr->SetCleanupHandler([](const std::string& task) -> common::Error {
      if (task == "bad") return common::Error("cleanup boom");
      return common::Error();
    });
  }
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  std::thread listener([&, c = ctx] {
    auto e = mgr->Listen(c, [](const std::string&, const protocol::FileMetadata&, transfer::ByteReader&)
                                -> common::Result<std::string> { return common::Error("not used"); });
    if (e && !c.Done()) std::cerr << "listen: " << e.message() << std::endl;
  });
  for (int i = 0; i < 500 && mgr->BoundPort() == 0 && !mgr->GetListenerStatus().LastError.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Json hello = Json::object();
  hello["port"] = mgr->BoundPort();
  hello["fingerprint"] = mgr->SelfFingerprint();
  hello["status"] = mgr->GetListenerStatus().ToJson();
  Reply(hello);

  std::string line;
  while (std::getline(std::cin, line)) {
    auto parsed = common::ParseJson(line);
    if (!parsed.ok() || !parsed->is_object()) {
      Reply(ErrJson(common::Error("bad command")));
      continue;
    }
    const Json& c = *parsed;
    auto str = [&](const char* k) { return c.contains(k) && c[k].is_string() ? c[k].get<std::string>() : ""; };
    const std::string cmd = str("cmd");
    if (cmd == "quit") break;
    if (cmd == "probe") {
      int64_t ms = c.contains("ms") ? c["ms"].get<int64_t>() : 3000;
      auto r = mgr->ProbeTCPHealth(common::Context::Background(), str("addr"), std::chrono::milliseconds(ms));
      Json j = ErrJson(r.ok() ? common::Error() : r.error());
      if (r.ok()) j["peer"] = {{"id", r->DeviceID}, {"name", r->DeviceName}, {"platform", r->Platform}};
      Reply(j);
    } else if (cmd == "reset") {
      Reply(ErrJson(mgr->ResetTrustedPeer(str("id"))));
    } else if (cmd == "trusted") {
      Json j = Json::object();
      for (const auto& [k, v] : mgr->TrustedPeers()) j[k] = v;
      Reply(j);
    } else if (cmd == "gencert") {
      auto p = transfer::generateSelfSignedCertPEM(str("id"));
      common::Error e = p.ok() ? common::WriteFile(str("dir") + "/cert.pem", p->first) : p.error();
      if (e.ok()) e = common::WriteFile(str("dir") + "/key.pem", p->second, common::kSecretMode);
      Reply(ErrJson(e));
    } else if (cmd == "register") {
      mgr->registerSessionControl(str("sessionId"));
      Reply(ErrJson(common::Error()));
    } else if (cmd == "state") {
      auto ctl = mgr->lookupSessionControl(str("sessionId"));
      Json j = Json::object();
      if (!ctl) {
        j["state"] = "none";
      } else {
        auto [wctx, wcancel] = common::Context::WithTimeout(common::Context::Background(),
                                                             std::chrono::milliseconds(120));
        auto e = ctl->Wait(wctx);
        wcancel();
        if (e.ok()) j["state"] = "running";
        else if (e.Is(common::ErrorKind::kTimeout)) j["state"] = "paused";
        else j["state"] = "cancelled", j["reason"] = e.message();
      }
      Reply(j);
    } else if (cmd == "control") {
      Reply(ErrJson(mgr->SendSessionControl(common::Context::Background(), str("addr"), str("sessionId"),
                                            str("type"), str("reason"))));
    } else if (cmd == "text") {
      Reply(ErrJson(mgr->SendText(common::Context::Background(), str("addr"), str("sessionId"), str("text"))));
    } else if (cmd == "cleanup") {
      Reply(ErrJson(mgr->SendCleanupRequest(common::Context::Background(), str("addr"), str("taskId"))));
    } else {
      Reply(ErrJson(common::Error("unknown command " + cmd)));
    }
  }
  cancel();
  listener.join();
  mgr->WaitConnections(std::chrono::seconds(5));
  return 0;
}
