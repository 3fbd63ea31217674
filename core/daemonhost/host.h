// The daemon host: joins the core service to the local HTTP API on
// 127.0.0.1 (the "debug API"), owns the receive confirmation, the event
// stream, multipart uploads and the archive routes, and runs the process
// (Run).
//
// Threads: Start and Stop may be called from any thread; the routes run on
// the HTTP server's connection threads; the receive request handler runs on
// the transfer engine's connection tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "config/config.h"
#include "logger/logger.h"
#include "service/host_core.h"

namespace drovel::daemonhost {

using common::Error;
using common::Json;
using common::Result;
// The core service as the host holds it: only through its contract.
using service::HostCore;

// Host options, read from the environment by DefaultOptions.
struct Options {
  int64_t debugPort = 53319;           // preferred TCP port of the local API
  bool receiveConfirmEnabled = false;  // incoming transfers wait for the user
  bool tlsEncryptionEnabled = true;    // reported by /config only
  bool integrityCheckEnabled = false;  // starting value of /config's flag
};

// DROVEL_DEBUG_PORT (53319), DROVEL_RECEIVE_CONFIRM (false),
// DROVEL_TLS_ENABLE (true), DROVEL_FILE_HASH_ENABLE (false).
Options DefaultOptions();
// The variable as a whole base-10 integer with an optional sign (no
// blanks); else `def`.
int64_t envInt(const char* name, int64_t def);
// The host's boolean rule (common::HostBool).
bool envBool(const char* name, bool def);

// Timings and process hooks. The defaults are the daemon's; tests shorten
// them and keep the process alive.
struct Tuning {
  std::chrono::milliseconds confirmWait{60000};      // receive confirmation
  std::chrono::milliseconds snapshotInterval{2000};  // /events state ticker
  size_t maxEventStreams = 64;                 // /events at once; a new one ends the idlest
  size_t eventClientBudget = size_t{4} << 20;  // bytes waiting for one /events client
  std::chrono::milliseconds eventClientGrace{5000};  // how long it may stay over them
  std::chrono::milliseconds uploadWatchInterval{2000};
  std::chrono::milliseconds shutdownDelay{100};  // /shutdown: answer first
  std::chrono::milliseconds stopWait{1000};      // bound of each wait in Stop
  size_t maxConnections = 512;
  size_t reservedConnections = 8;  // beyond the cap, for /healthz alone
  std::chrono::milliseconds headerTimeout{10000};  // a request's line and headers, in total
  size_t maxJsonBody = 16u << 20;
  // An upload (/send, /tasks/send) larger than this, or with more file
  // parts, is refused before anything is staged.
  uint64_t maxUploadBytes = uint64_t{16} << 30;
  size_t maxUploadParts = 10000;
  // Where uploads are staged; "" = the system's temporary folder.
  std::string tempDir;
  // The port file; nullopt reads DROVEL_PORT_FILE.
  std::optional<std::string> portFile;
  // trusted_receive_devices.json; "" = in the application-data folder.
  std::string trustedReceivePath;
  // The file that receives the local API's secret; "" = "api_token" in the
  // application-data folder.
  std::string apiTokenFile;
  // Ends the process after /shutdown; the default flushes the log and
  // calls _Exit(code).
  std::function<void(int code)> exitProcess;
};

// What Start returns. Owns the HTTP server, the core service and the host
// state. Destroying it stops it (each wait bounded by the tuning's
// stopWait); a request or task still running after that keeps the state it
// uses alive until it ends.
class RuntimeHost {
 public:
  struct Impl;  // host_impl.h
  explicit RuntimeHost(std::shared_ptr<Impl> impl);
  ~RuntimeHost();
  RuntimeHost(const RuntimeHost&) = delete;
  RuntimeHost& operator=(const RuntimeHost&) = delete;

  // Ends the transfer log task, closes the HTTP server (event streams
  // included, without waiting for handlers beyond a bound) and stops the
  // core service. Once only: a second call waits for the first and returns
  // no error. The port file is left in place.
  common::Error Stop();
  // "http://127.0.0.1:<bound port>".
  std::string BaseURL() const;
  // Closes the HTTP server only.
  void ForceCloseServer();
  // The port actually bound.
  int64_t debugPort() const;
  // The /events streams that run now.
  size_t EventStreams() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Builds the real core service (NewService) and starts the host over it.
// Errors of the core service come back unchanged; "bind debug api: ..."
// when no port can be bound.
common::Result<std::unique_ptr<RuntimeHost>> Start(std::optional<logger::Logger> log, Options opts,
                                                   config::Config cfg, Tuning tuning = {});
// Starts the host over a given core service (steps after NewService). The
// host holds `core` until it is destroyed; letting go of the real service
// tears it down (service.h).
common::Result<std::unique_ptr<RuntimeHost>> StartWithCore(std::optional<logger::Logger> log, Options opts,
                                                           config::Config cfg, std::shared_ptr<HostCore> core,
                                                           Tuning tuning = {});

// The daemon's whole life: configuration, logger, options, Start, then
// waits for SIGINT or SIGTERM and stops. Ends the process: exit code 1 after
// "start failed", 0 otherwise. SIGINT and SIGTERM must be blocked in every
// thread before any thread is started (BlockStopSignals, first thing in
// main).
[[noreturn]] void Run();
// Blocks SIGINT and SIGTERM in the calling thread (inherited by threads it
// starts) so that Run can wait for them.
void BlockStopSignals();

}  // namespace drovel::daemonhost
