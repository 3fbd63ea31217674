// Failed saves of the daemon's stores (devices.json, sessions.json,
// trusted_receive_devices.json) are kept in memory and written again with
// the next change; the failure itself is logged at WARN with the file and
// the cause -- once per cause: the same cause again for the same file stays
// quiet until the cause changes or a save of that file succeeds, so a full
// disk or a read-only folder does not flood the log on every announcement.
//
// Thread-safe; one per component, shared by its tasks.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "common/error.h"
#include "logger/logger.h"

namespace drovel::service {

class SaveLog {
 public:
  explicit SaveLog(logger::Logger log) : log_(std::move(log)) {}

  // The outcome of one save of `file` (an empty error: it succeeded). Logs
  // WARN "save failed" with "file" and "err" for a failure whose cause was
  // not the last one logged for that file.
  void Report(const std::string& file, const common::Error& err);

 private:
  logger::Logger log_;
  std::mutex mu_;
  std::map<std::string, std::string> logged_;  // file -> the cause logged last
};

}  // namespace drovel::service
