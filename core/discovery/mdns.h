// The mDNS / DNS-SD advertisement of this daemon, internal to discovery.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "logger/logger.h"

namespace drovel::discovery {

inline constexpr const char* kMDNSServiceType = "_drovel._tcp";
inline constexpr const char* kMDNSDomain = "local.";

class MDNSResponder;

// One registration of the service instance; the Service makes a fresh one
// per Start. start and stop may be called from different threads.
class MDNSAdvertiser {
 public:
  explicit MDNSAdvertiser(logger::Logger log);
  ~MDNSAdvertiser();

  // Registers `instance` ("Drovel" when empty) of "_drovel._tcp.local." at
  // `port` with the TXT strings, answering on every multicast-capable
  // interface. `host_label` names the host record ("<label>.local.").
  // Does nothing when already registered. Errors read "mdns register: ...".
  common::Error start(const std::string& instance, int64_t port, const std::vector<std::string>& txt,
                      const std::string& host_label);
  // Withdraws the registration (goodbye records), waiting at most 500 ms;
  // a slower shut-down finishes on its own.
  void stop();

 private:
  logger::Logger log_;
  common::Mutex mu_;
  std::shared_ptr<MDNSResponder> server_ GUARDED_BY(mu_);
};

}  // namespace drovel::discovery
