/*
 * Compares each failure's message with the file's remembered one before warning.
 */
#include "service/savelog.h"

namespace drovel::service {

void SaveLog::Report(const std::string& file, const common::Error& err) {
  {
    std::lock_guard lock(mu_);
    if (err.ok()) {
      logged_.erase(file);
      return;
    }
    // An existing entry keeps its old cause for comparison.
    auto [it, fresh] = logged_.try_emplace(file, err.message());
    if (!fresh) {
      if (it->second == err.message()) return;
      it->second = err.message();
    }
  }
  // Runs unlocked, so slow logging delays no other report.
  log_.Warn("save failed", {{"file", file}, {"err", err}});
}

}  // namespace drovel::service
