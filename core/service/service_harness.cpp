// A core service on loopback for the wire tests (service_wire_test.py):
// built without discovery, transfer port ephemeral, every incoming transfer
// accepted. Prints "PORT <n>" once listening, then "EVENT <json>" for every
// transfer event; stops when standard input closes.
// Usage: service_harness <download dir>   (DROVEL_APP_DATA_DIR set)
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "service/internals.h"

using namespace drovel;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: service_harness <download dir>\n");
    return 2;
  }
  config::Config cfg = config::Default();
  cfg.ApplyEnv();
  cfg.transferPort = 0;
  cfg.downloadDir = argv[1];
  service::ServiceOptions opts;
  opts.withoutDiscovery = true;
  auto built = service::NewService(logger::Logger(nullptr, logger::Level::kError), cfg, opts);
  if (!built.ok()) {
    std::fprintf(stderr, "NewService: %s\n", built.error().message().c_str());
    return 1;
  }
  auto svc = std::move(*built);
  svc->SetReceiveRequestHandler(
      [](const protocol::SendRequest&, const std::function<void()>&) { return protocol::SendResponse{true, ""}; });
  auto sub = svc->SubscribeTransferEvents(4096);
  if (auto e = svc->Start(); !e.ok()) {
    std::fprintf(stderr, "Start: %s\n", e.message().c_str());
    return 1;
  }
  for (int i = 0; i < 500 && svc->Transfer().BoundPort() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  std::printf("PORT %d\n", svc->Transfer().BoundPort());
  std::fflush(stdout);
  std::thread([q = sub.events] {
    while (auto ev = q->Take()) {
      std::printf("EVENT %s\n", common::EncodeJson(ev->ToJson()).c_str());
      std::fflush(stdout);
    }
  }).detach();
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)svc->Stop();
  std::fflush(stdout);
  std::_Exit(0);
}
