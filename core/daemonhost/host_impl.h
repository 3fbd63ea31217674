// Internal to package daemonhost: the host's state behind RuntimeHost and
// the registration of the local API's routes, one file per area:
// routes_host.cpp (health, shut-down, the debug page, the event stream),
// routes_config.cpp, routes_send.cpp (sends, texts and uploads),
// routes_sessions.cpp, routes_receive.cpp (receive confirmation),
// routes_peers.cpp (identity, devices, discovery, trust),
// routes_files.cpp (open and reveal) and routes_archive.cpp.
//
// Ownership: RuntimeHost holds the Impl by a shared pointer. A route handler
// holds it for the request's duration (through a weak reference taken when
// the request arrives), and so does every upload watcher and the shut-down
// task, so a request that outlives the server's bounded close wait never
// touches a destroyed host. Nothing in ~Impl waits beyond Stop's bounds.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "common/tasks.h"
#include "daemonhost/auth.h"
#include "daemonhost/confirm.h"
#include "daemonhost/eventhub.h"
#include "daemonhost/host.h"
#include "daemonhost/http.h"
#include "extract/jobs.h"

namespace drovel::daemonhost {

struct RuntimeHost::Impl : std::enable_shared_from_this<RuntimeHost::Impl> {
  logger::Logger log;
  Options opts;
  config::Config cfg;  // the host's own copy, read-only after Start
  Tuning tuning;

  // Shared with the core's receive-request hook, which a transfer
  // connection may still call after the host is gone.
  std::shared_ptr<ReceiveConfirm> confirm;
  // The host's is the only copy: letting go of it tears the core down
  // (bounded waits, service.h).
  std::shared_ptr<HostCore> core;
  // After `core`, so it goes first: its destructor waits for its job
  // threads, which publish through `core`.
  std::unique_ptr<extract::ArchiveRoutes> archive;
  std::atomic<bool> integrity{false};

  int64_t startMs = 0;

  // Upload watchers: end with the host.
  common::Context watchCtx;
  common::CancelFunc cancelWatch;
  common::TaskGroup watchers{1024};

  transfer::Subscription logSub;
  std::thread logThread;
  // The event stream's fan-out and the receive sessions it has seen.
  std::unique_ptr<EventHub> events;

  // The local API's secret and the debug page's key (auth.h).
  std::shared_ptr<const ApiAuth> auth;
  // Names this daemon's staging folders (upload.h), so that a start finds
  // the ones an earlier run of it left behind.
  std::string uploadTag;

  Router router;
  std::unique_ptr<HttpServer> server;
  std::thread serveThread;
  int64_t debugPort = 0;

  std::atomic<bool> shutdownStarted{false};
  std::thread shutdownThread;

  std::mutex stopMu;
  bool stopped = false;

  ~Impl();

  // Ends the transfer log task, closes the HTTP server and stops the core
  // service; once only (see RuntimeHost::Stop).
  Error StopAll();
  // Ends the process after /shutdown (the tuning's hook in tests).
  void exitProcess(int code);

  // Decodes the first JSON value of the body with `fields`. On failure
  // answers 400 with `fixed` (or the reader's own text when `fixed` is
  // empty), or 413 for an oversized body, and returns false.
  bool decode(Exchange& ex, const char* type, const std::string& fixed,
              const std::function<void(common::ObjectReader&)>& fields);
  void writeAnswer(Exchange& ex, const extract::Answer& a) { ex.WriteJSON(a.status, a.body); }

  // The event stream (routes_host.cpp).
  std::string snapshotJson();
  // Joins the hub (the client goes to `joined`) and streams until the
  // client or the hub ends.
  void serveEvents(std::shared_ptr<EventClient>& joined, const Exchange::StreamWrite& write,
                   const Exchange::StreamAlive& alive);
  // The transfer log task: logs retries and failures.
  void runTransferLog(std::shared_ptr<transfer::EventQueue> q);
  void logTransferEvent(const transfer::Event& e);

  // Uploads (routes_send.cpp).
  std::string tempRoot() const;
  void handleUpload(Exchange& ex, bool synchronous);
  // Removes the staging folder once the session has ended or vanished.
  void startUploadWatcher(const std::string& session_id, std::function<void()> cleanup);

  void registerRoutes();
};

// Registers the routes of one area, each holding the host while it runs.
class RouteTable {
 public:
  using Fn = std::function<void(RuntimeHost::Impl& host, Exchange& ex)>;
  RouteTable(Router& router, std::weak_ptr<RuntimeHost::Impl> host) : router_(router), host_(std::move(host)) {}
  // A request that arrives after the host is gone is answered 503.
  void Handle(const std::string& path, Method method, Fn fn);

 private:
  Router& router_;
  std::weak_ptr<RuntimeHost::Impl> host_;
};

void registerHostRoutes(RouteTable& r);
void registerConfigRoutes(RouteTable& r);
void registerSendRoutes(RouteTable& r);
void registerSessionRoutes(RouteTable& r);
void registerReceiveRoutes(RouteTable& r);
void registerPeerRoutes(RouteTable& r);
void registerFileRoutes(RouteTable& r);
void registerArchiveRoutes(RouteTable& r);

// {"ok":true}
common::Json okJson();
// The items' ToJson, as an array.
template <class T>
common::Json listJson(const std::vector<T>& items) {
  common::Json arr = common::Json::array();
  for (const auto& it : items) arr.push_back(it.ToJson());
  return arr;
}

}  // namespace drovel::daemonhost
