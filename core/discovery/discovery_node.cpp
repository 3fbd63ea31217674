// discovery_node: one discovery Service and a device registry in a process,
// for black-box tests on network namespaces.
//
//   discovery_node --id ID [--name NAME] [--transfer-port N]
//                  [--discovery-port N] [--interval-ms N] [--ttl-ms N]
//                  [--probe HOST]... [--known HOST]...
//
// Prints JSON lines on standard output: {"event":"started",...} with the
// address selection, then one {"event":"device",...} line whenever a peer's
// status, address or port changes in the registry. SIGTERM or SIGINT stops
// the service (which sends the goodbye), prints {"event":"stopped"} and
// exits 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/context.h"
#include "common/sys_proc.h"
#include "connectcode/connectcode.h"
#include "device/device.h"
#include "discovery/device_record.h"
#include "discovery/discovery.h"
#include "logger/logger.h"
#include "netaddr/netaddr.h"

using namespace drovel;

namespace {

// One lock covers both streams, because main, the watcher and diag_printer print while other
// threads may be logging; without it, pieces of two lines could mix.
std::mutex out_mu;
void PrintLine(const common::Json& j) {
  std::lock_guard<std::mutex> lock(out_mu);
  // std::endl flushes each line, so a harness reading through a pipe sees an event when it
  // happens, not when a buffer fills.
  std::cout << common::EncodeJson(j) << std::endl;
}

class StderrSink : public logger::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> lock(out_mu);
    std::cerr << line << "\n";
  }
};

int Usage() {
  std::cerr << "usage: discovery_node --id ID [--name NAME] [--transfer-port N] [--discovery-port N]\n"
               "       [--interval-ms N] [--ttl-ms N] [--probe HOST]... [--known HOST]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string id, name = "node";
  int64_t transfer_port = 53317, discovery_port = 53318, interval_ms = 3000, ttl_ms = 15000;
  std::vector<std::string> probes, known;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Every option takes a value, so a trailing name is a usage error: with "--id a --name", i is
    // 3, argc is 4 and the check fires.
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--id") id = v;
    else if (a == "--name") name = v;
    else if (a == "--transfer-port") transfer_port = std::atoll(v.c_str());
    else if (a == "--discovery-port") discovery_port = std::atoll(v.c_str());
    else if (a == "--interval-ms") interval_ms = std::atoll(v.c_str());
    else if (a == "--ttl-ms") ttl_ms = std::atoll(v.c_str());
    else if (a == "--probe") probes.push_back(v);
    else if (a == "--known") known.push_back(v);
    else return Usage();
  }
  // atoll yields 0 for text that is not a number, so "--ttl-ms abc" is refused here together with
  // zero and negative durations.
  if (id.empty() || interval_ms <= 0 || ttl_ms <= 0) return Usage();

  // Must come before the first thread is created: threads inherit the signal mask, which leaves a
  // stop signal for WaitStopSignal in main.
  common::proc::BlockStopSignals();

  logger::Logger log(std::make_shared<StderrSink>(), logger::Level::kInfo);
  netaddr::AddressSelection sel = netaddr::SelectBestLocalAddresses();

  discovery::Announcement tmpl;
  tmpl.deviceId = id;
  tmpl.deviceName = name;
  tmpl.ip = sel.selectedAdvertiseAddr;
  tmpl.port = transfer_port;
  tmpl.connectCode = connectcode::EncodeAny(sel.selectedAdvertiseAddr, transfer_port).text;
  tmpl.protocolVersion = "1.0";
  tmpl.platform = common::platform::Name();

  auto svc = discovery::NewService(log, tmpl, discovery_port, "255.255.255.255",
                                   std::chrono::milliseconds(interval_ms));
  svc->SetSelectionInfo(sel.selectedListenAddrs, sel.selectedAdvertiseAddr, sel.selectionReason);
  svc->SetKnownPeers(known);

  device::Registry registry;
  // Set before Start so that no early announcement is missed. The callback only updates the
  // registry; the watcher does the printing.
  svc->OnDeviceDiscovered([&](const discovery::DiscoveryEvent& ev) {
    const auto& a = ev.announcement;
    if (a.deviceId == id) return;  // our own datagrams looping back
    // A goodbye takes the device offline at once instead of leaving that to the cleaner.
    if (a.goodbye) {
      registry.MarkOffline(a.deviceId, a.ip, a.port);
      return;
    }
    registry.AddOrUpdate(discovery::DeviceFromAnnouncement(ev));
  });

  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  // ctx is a structured binding, which a C++17 lambda cannot capture directly, hence the
  // init-capture c = ctx here and in the other threads.
  std::thread cleaner([&, c = ctx] {
    registry.RunCleaner(c, std::chrono::milliseconds(ttl_ms), std::chrono::milliseconds(200));
  });
  std::thread watcher([&, c = ctx] {
    // Holds the last printed state by device id. A change of name alone prints nothing, and a
    // state that comes and goes between two passes goes unreported.
    std::map<std::string, std::tuple<std::string, std::string, int64_t>> seen;
    do {
      for (const auto& d : registry.List()) {
        auto state = std::make_tuple(d.status, d.ip, d.port);
        auto it = seen.find(d.deviceId);
        if (it != seen.end() && it->second == state) continue;
        seen[d.deviceId] = state;
        common::Json j = common::Json::object();
        j["event"] = "device";
        j["deviceId"] = d.deviceId;
        j["deviceName"] = d.deviceName;
        j["ip"] = d.ip;
        j["port"] = d.port;
        j["status"] = d.status;
        j["source"] = d.discoverySource;
        j["at"] = common::NowUnixMilli();
        PrintLine(j);
      }
    } while (!c.Wait(std::chrono::milliseconds(50)));
  });

  (void)svc->Start(ctx);
  // The watcher is already running, so a device line can appear ahead of this one.
  common::Json started = common::Json::object();
  started["event"] = "started";
  started["deviceId"] = id;
  started["at"] = common::NowUnixMilli();
  started["selection"] = sel.ToJson();
  PrintLine(started);
  if (!probes.empty()) (void)svc->ProbeTargets(probes);

  // Wait returns true once ctx is cancelled, so a run stopped within 1.5 s prints no diagnostics
  // and the join below is not held up.
  std::thread diag_printer([&, c = ctx] {
    // The path record after the first cycles, for the harness's logs.
    if (c.Wait(std::chrono::milliseconds(1500))) return;
    common::Json j = common::Json::object();
    j["event"] = "diagnostics";
    j["diagnostics"] = svc->GetDiagnostics().ToJson();
    PrintLine(j);
  });

  (void)common::proc::WaitStopSignal();
  // The service stops while the other threads still run; cancel then wakes them from their waits.
  // Joining them before the last print keeps "stopped" the final line on standard output.
  svc->Stop();
  cancel();
  cleaner.join();
  watcher.join();
  diag_printer.join();
  common::Json stopped = common::Json::object();
  stopped["event"] = "stopped";
  PrintLine(stopped);
  std::cout.flush();
  // _Exit runs no destructors and does not promise to flush streams, hence the explicit flush
  // before it.
  std::_Exit(0);
}
