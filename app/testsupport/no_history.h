#pragma once
// A history storage that keeps nothing, for tests whose history lives in
// memory only.
#include "providers/history_file.h"

namespace drovel::app::testing {

class NoHistory : public HistoryStorage {
 public:
  void save(const RecentResults&) override {}
  QCoro::Task<std::optional<RecentResults>> load(QString, QDateTime) override { co_return std::nullopt; }
};

}  // namespace drovel::app::testing
