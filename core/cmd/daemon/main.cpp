// drovel-daemon: configured only by its environment; takes no arguments.
#include <cstdlib>

#include "common/json.h"
#include "config/config.h"
#include "logger/logger.h"

int main() {
  drovel::config::Config cfg = drovel::config::Default();
  cfg.ApplyEnv();
  drovel::logger::Logger log;
  drovel::logger::SetDefault(log);
  log.Info("configuration", {{"config", drovel::common::EncodeJson(cfg.ToJson())}});
  log.Flush();
  return EXIT_SUCCESS;
}
