// Late copies of a device's announcements after its goodbye.
//
// A device announces on three paths at once, and this side reads each path
// on its own thread, so a copy of the device's last announcement can be
// handled after the goodbye that followed it, putting the device back
// online until the TTL runs out. A goodbye is remembered for a short window:
// an announcement from the same device and sender written no later than the
// goodbye is such a copy and is dropped. A restarted device writes later
// timestamps and is heard at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "common/sync.h"

namespace drovel::discovery {

class Goodbyes {
 public:
  using Clock = std::chrono::steady_clock;
  // Long enough for a copy held up by a loaded reader thread; short enough
  // that a device whose clock stepped back is not ignored for long.
  static constexpr Clock::duration kWindow = std::chrono::seconds(2);
  // Bounds what a flood of goodbyes with made-up ids can make us keep.
  static constexpr size_t kMaxKept = 256;

  // Notes a goodbye written at `timestamp` (the sender's clock, ms).
  void Note(const std::string& device_id, const std::string& sender_ip, int64_t timestamp, Clock::time_point now);
  // True when an announcement written at `timestamp` is a copy from before
  // a goodbye of the same device and sender noted within the window.
  bool IsLateCopy(const std::string& device_id, const std::string& sender_ip, int64_t timestamp,
                  Clock::time_point now) const;

 private:
  struct Seen {
    int64_t timestamp = 0;
    Clock::time_point at;
  };
  void dropExpiredLocked(Clock::time_point now) REQUIRES(mu_);

  mutable common::Mutex mu_;
  std::map<std::pair<std::string, std::string>, Seen> seen_ GUARDED_BY(mu_);
};

}  // namespace drovel::discovery
