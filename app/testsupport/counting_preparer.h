#pragma once
// A send preparer for bridge tests: it passes the items through unchanged
// and counts how often the bridge runs their clean-up.
#include <memory>

#include "bridge/http_bridge.h"

namespace drovel::app::testing {

namespace detail {

inline QCoro::Task<void> countCleanup(std::shared_ptr<int> counter) {
  ++*counter;
  co_return;
}

inline QCoro::Task<PreparedSendPayload> countingPrepare(QList<SendItem> items, std::shared_ptr<int> counter) {
  co_return PreparedSendPayload{std::move(items), [counter] { return countCleanup(counter); }};
}

}  // namespace detail

inline HttpBridge::Preparer countingPreparer(std::shared_ptr<int> cleanups) {
  return [cleanups](QList<SendItem> items) { return detail::countingPrepare(std::move(items), cleanups); };
}

}  // namespace drovel::app::testing
