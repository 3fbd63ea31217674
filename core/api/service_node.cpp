// One core service with discovery, for the two-namespace test
// (service_netns_test.sh): starts the service, waits until discovery has put
// the other side (DROVEL_NS_PEER_IP) in the registry, sends it a text over
// the transfer port, waits for the other side's text, checks devices.json
// and stops. Prints one JSON line with what it saw; exit 0 on success.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/service.h"
#include "common/env.h"
#include "common/files.h"
#include "connectcode/connectcode.h"

using namespace drovel;
using namespace std::chrono_literals;

namespace {
int Fail(const std::string& why) {
  std::fprintf(stderr, "service_node: %s\n", why.c_str());
  return 1;
}
}  // namespace

int main() {
  const std::string peer_ip = common::EnvString("DROVEL_NS_PEER_IP");
  const std::string self_ip = common::EnvString("DROVEL_NS_SELF_IP");
  if (peer_ip.empty() || common::EnvString("DROVEL_APP_DATA_DIR").empty()) {
    return Fail("run inside a namespace pair with DROVEL_APP_DATA_DIR set");
  }
  config::Config cfg = config::Default();
  cfg.ApplyEnv();
  cfg.BroadcastInterval = 300ms;
  cfg.DownloadDir = common::EnvString("DROVEL_APP_DATA_DIR") + "/downloads";
  ::setenv("DROVEL_MDNS_DISABLED", "1", 1);

  auto built = api::NewService(logger::Logger(nullptr, logger::Level::kError), cfg);
  if (!built.ok()) return Fail("NewService: " + built.error().message());
  auto svc = std::move(*built);
  auto self = *svc->GetSelfInfo();
  if (self.IP != self_ip) return Fail("advertised " + self.IP + ", want " + self_ip);

  auto sub = svc->SubscribeTransferEvents(64);
  if (auto e = svc->Start(); !e.ok()) return Fail("Start: " + e.message());

  // Discovery fills the registry with the peer.
  std::optional<device::Device> peer;
  for (auto end = std::chrono::steady_clock::now() + 15s; !peer && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    const auto listed = *svc->ListDevices();
    for (const auto& d : listed) {
      if (d.IP == peer_ip) peer = d;
    }
  }
  if (!peer) return Fail("peer never discovered");
  if (peer->ConnectCode != connectcode::EncodeAny(peer_ip, cfg.TransferPort).text) {
    return Fail("peer connect code " + peer->ConnectCode);
  }

  // A text to the peer over its transfer port; the peer may still be
  // starting its listener.
  common::Error sent("not sent");
  for (auto end = std::chrono::steady_clock::now() + 10s; !sent.ok() && std::chrono::steady_clock::now() < end;) {
    sent = svc->SendText(peer_ip, "hello from " + self.DeviceID);
    if (!sent.ok()) std::this_thread::sleep_for(100ms);
  }
  if (!sent.ok()) return Fail("SendText: " + sent.message());

  std::string got;
  for (auto end = std::chrono::steady_clock::now() + 10s; got.empty() && std::chrono::steady_clock::now() < end;) {
    auto ev = sub.events->TakeFor(100ms);
    if (ev && ev->type == "text_received") got = ev->message;
  }
  if (got != "hello from " + peer->DeviceID) return Fail("text received: '" + got + "'");

  // Let the peer finish its own exchange before this side goes away.
  std::this_thread::sleep_for(1s);
  sub.unsubscribe();
  (void)svc->Stop();
  auto file = common::ReadFile(cfg.DeviceStorePath);
  if (!file.ok() || file->find(peer->DeviceID) == std::string::npos) return Fail("devices.json lacks the peer");
  std::printf("{\"self\":\"%s\",\"peer\":\"%s\",\"peerCode\":\"%s\"}\n", self.DeviceID.c_str(),
              peer->DeviceID.c_str(), peer->ConnectCode.c_str());
  std::fflush(stdout);
  std::_Exit(0);  // no static destructor under a live task
}
