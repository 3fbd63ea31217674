#pragma once
// UpdateChecker: compares the running version with the latest version that
// the remote configuration names, and publishes the result as UpdateInfo.
//
// refresh() runs one check and never fails:
//  1. the running version is read once per process (`runningVersion`); when
//     it cannot be read, the previous record is published with `checked`
//     and `failed` set;
//  2. it starts the remote configuration (one fetch per process) and, while
//     its latest version is empty, reads it again every 200 ms, at most 10
//     times (about 2 s, on the app's Scheduler);
//  3. it publishes the versions, the "desktop" download address, `checked`,
//     and `failed` when no latest version was found.
// Two checks may run at once; each publishes its own result and the last
// to end wins.
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>

#include "providers/remote_config/remote_config.h"
#include "utils/scheduler.h"

namespace drovel::app {

struct UpdateInfo {
  QString currentVersion;
  QString latestVersion;
  QString updateUrl;
  bool checked = false;  // a check has ended
  bool failed = false;   // it found no latest version, or failed
  bool hasUpdate() const;
  bool operator==(const UpdateInfo&) const = default;
};

class UpdateChecker : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kPollInterval{200};
  static constexpr int kPolls = 10;

  struct Deps {
    // Starts the remote configuration (RemoteConfigStore::start).
    std::function<void()> startConfig;
    // Its record as published now (RemoteConfigStore::value).
    std::function<RemoteConfig()> config;
    Scheduler& scheduler;
    // The running program's version; "" when it cannot be read.
    std::function<QString()> runningVersion;
  };

  explicit UpdateChecker(Deps deps, QObject* parent = nullptr);

  const UpdateInfo& value() const { return m_value; }
  QCoro::Task<void> refresh();

 signals:
  void changed();

 private:
  void publish(const UpdateInfo& next);

  Deps m_deps;
  UpdateInfo m_value;
  // The running version, read once it could be read.
  QString m_running;
};

}  // namespace drovel::app
