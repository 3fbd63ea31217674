#pragma once
// The daemon-health watchdog. DaemonHealthNotifier asks "/healthz" (through
// the bridge, 2 s limit) every 5 s while the daemon answers and every 1.5 s
// otherwise; failures 1 and 2 in a row show degraded, from 3 offline, and
// from the 4th it asks the daemon manager for a restart with no new values,
// at most 3 times in 5 minutes, after 0 s, 10 s and 30 s. Such a restart
// replaces the daemon only when the manager no longer considers it running
// (see DaemonManager::restart). A daemon that answers with another
// "startedAt" than before shows online with "daemon restarted (new
// startedAt)".
//
// Wiring: one per process, created when the devices screen first needs it:
//   DaemonHealthNotifier health(bridge, [&manager] { return manager.restart(); }, scheduler);
#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "bridge/bridge.h"
#include "utils/scheduler.h"

namespace drovel::app {

enum class DaemonHealthStatus { Unknown, Online, Degraded, Offline };

struct DaemonHealthState {
  DaemonHealthStatus status = DaemonHealthStatus::Unknown;
  std::optional<QDateTime> lastOkAt;
  std::optional<QString> lastError;
  int consecutiveFailures = 0;
  std::optional<qint64> startedAtMs;
  std::optional<qint64> uptimeSecs;
  int autoRestartAttempts = 0;
  bool restartInFlight = false;
  bool restartBudgetExhausted = false;

  bool operator==(const DaemonHealthState&) const = default;
};

class DaemonHealthNotifier : public QObject {
  Q_OBJECT
  Q_PROPERTY(int status READ statusIndex NOTIFY changed)
  Q_PROPERTY(QString lastError READ lastErrorText NOTIFY changed)
  Q_PROPERTY(int consecutiveFailures READ consecutiveFailures NOTIFY changed)
  Q_PROPERTY(bool restartInFlight READ restartInFlight NOTIFY changed)
  Q_PROPERTY(bool restartBudgetExhausted READ restartBudgetExhausted NOTIFY changed)

 public:
  // Asks the daemon manager for a restart with no new values.
  using RestartExecutor = std::function<QCoro::Task<void>()>;

  static constexpr std::chrono::milliseconds kOnlinePeriod{5000};
  static constexpr std::chrono::milliseconds kOtherPeriod{1500};
  static constexpr std::chrono::milliseconds kCheckTimeout{2000};
  static constexpr std::chrono::minutes kRestartWindow{5};
  static constexpr int kRestartBudget = 3;

  // Polling starts right after construction returns (on the next turn of
  // the event loop). `bridge` and `scheduler` must outlive the notifier.
  DaemonHealthNotifier(DrovelBridge& bridge, RestartExecutor restart, Scheduler& scheduler,
                       QObject* parent = nullptr);
  ~DaemonHealthNotifier() override;

  const DaemonHealthState& state() const { return m_state; }
  int statusIndex() const { return static_cast<int>(m_state.status); }
  QString lastErrorText() const { return m_state.lastError.value_or(QString()); }
  int consecutiveFailures() const { return m_state.consecutiveFailures; }
  bool restartInFlight() const { return m_state.restartInFlight; }
  bool restartBudgetExhausted() const { return m_state.restartBudgetExhausted; }

  // The user's restart: refused while one is in flight; a success resets
  // the budget and checks at once; a failure reaches the caller.
  QCoro::Task<void> manualRestart();

 signals:
  void changed();

 private:
  void setState(const DaemonHealthState& s);
  void schedule();
  QCoro::Task<void> tick();
  void onSuccess(const DaemonHealth& health);
  void onFailure(const QString& error);
  void maybeTriggerAutoRestart();
  QCoro::Task<void> autoRestartStep();

  DrovelBridge& m_bridge;
  RestartExecutor m_restart;
  Scheduler& m_scheduler;
  DaemonHealthState m_state;
  std::optional<Scheduler::TimerId> m_timer;
  bool m_tickInFlight = false;
  std::optional<qint64> m_lastStartedAt;
  QList<qint64> m_restartHistory;  // monotonic ms of automatic restarts
};

}  // namespace drovel::app
