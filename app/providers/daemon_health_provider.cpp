/*
 * Polls the daemon on a repeating timer and publishes the outcome as one state value. Each
 * completed check ends in onSuccess or onFailure, which edit a copy of the state, pass it to
 * setState and restart the timer when the polling pace may change. Repeated failures plan a
 * delayed restart, which itself ends with another check. The coroutines watch the notifier through
 * a QPointer, as it can be destroyed while they are suspended.
 */
#include "providers/daemon_health_provider.h"

#include <QPointer>

namespace drovel::app {

DaemonHealthNotifier::DaemonHealthNotifier(DrovelBridge& bridge, RestartExecutor restart, Scheduler& scheduler,
                                           QObject* parent)
    : QObject(parent), m_bridge(bridge), m_restart(std::move(restart)), m_scheduler(scheduler) {
  m_scheduler.singleShot(milliseconds(0), this, [this] {
    schedule();
    tick();
  });
}

DaemonHealthNotifier::~DaemonHealthNotifier() {
  if (m_timer) m_scheduler.cancel(*m_timer);
}

void DaemonHealthNotifier::setState(const DaemonHealthState& s) {
  if (s == m_state) return;
  // The state is stored before the signal, so slots that read it back see the new values.
  m_state = s;
  emit changed();
}

void DaemonHealthNotifier::schedule() {
  if (m_timer) m_scheduler.cancel(*m_timer);
  const milliseconds period = m_state.status == DaemonHealthStatus::Online ? kOnlinePeriod : kOtherPeriod;
  m_timer = m_scheduler.repeating(period, this, [this] { tick(); });
}

QCoro::Task<void> DaemonHealthNotifier::tick() {
  // A check may take 2 s but the timer can fire every 1.5 s, so overlapping ticks are dropped
  // here.
  if (m_tickInFlight) co_return;
  m_tickInFlight = true;
  QPointer<DaemonHealthNotifier> self(this);
  std::optional<DaemonHealth> health;
  QString error;
  try {
    health = co_await m_bridge.pingHealth(kCheckTimeout);
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  } catch (...) {
    error = QStringLiteral("unknown error");
  }
  // No member may be touched after the await until this test has passed.
  if (!self) co_return;
  m_tickInFlight = false;
  if (health) {
    onSuccess(*health);
  } else {
    onFailure(error);
  }
}

void DaemonHealthNotifier::onSuccess(const DaemonHealth& health) {
  // The first answer has nothing to compare with. The value outlives failures, so a restart during
  // an outage is still noticed.
  const bool restarted = m_lastStartedAt && *m_lastStartedAt != health.startedAt;
  m_lastStartedAt = health.startedAt;
  const DaemonHealthStatus previous = m_state.status;
  DaemonHealthState s = m_state;
  s.status = DaemonHealthStatus::Online;
  s.lastOkAt = m_scheduler.now();
  s.lastError = restarted ? std::optional<QString>(QStringLiteral("daemon restarted (new startedAt)")) : std::nullopt;
  s.consecutiveFailures = 0;
  s.startedAtMs = health.startedAt;
  s.uptimeSecs = health.uptimeSecs;
  s.autoRestartAttempts = 0;
  s.restartInFlight = false;
  s.restartBudgetExhausted = false;
  setState(s);
  if (previous != DaemonHealthStatus::Online) schedule();
}

void DaemonHealthNotifier::onFailure(const QString& error) {
  const int n = m_state.consecutiveFailures + 1;
  const DaemonHealthStatus next = n <= 2 ? DaemonHealthStatus::Degraded : DaemonHealthStatus::Offline;
  const bool statusChanged = next != m_state.status;
  DaemonHealthState s = m_state;
  s.status = next;
  s.lastError = error;
  s.consecutiveFailures = n;
  setState(s);
  if (statusChanged) schedule();
  if (n >= 4) maybeTriggerAutoRestart();
}

void DaemonHealthNotifier::maybeTriggerAutoRestart() {
  if (m_state.restartInFlight) return;
  const qint64 now = m_scheduler.monotonicMs();
  const qint64 window = std::chrono::duration_cast<milliseconds>(kRestartWindow).count();
  // With restarts at 4.5, 14.5 and 44.5 s, the first drops out just after 304.5 s; k is then 2 and
  // the next delay 30 s.
  m_restartHistory.removeIf([&](qint64 t) { return t < now - window; });
  const auto k = m_restartHistory.size();
  DaemonHealthState s = m_state;
  if (k < kRestartBudget) {
    // Indexed by k, so the table needs at least kRestartBudget entries.
    static constexpr milliseconds kDelays[] = {milliseconds(0), milliseconds(10000), milliseconds(30000)};
    s.restartInFlight = true;
    s.autoRestartAttempts = static_cast<int>(k) + 1;
    setState(s);
    m_scheduler.singleShot(kDelays[k], this, [this] { autoRestartStep(); });
  } else if (!s.restartBudgetExhausted) {
    s.restartBudgetExhausted = true;
    setState(s);
  }
}

QCoro::Task<void> DaemonHealthNotifier::autoRestartStep() {
  QPointer<DaemonHealthNotifier> self(this);
  // Recorded before the outcome is known, so a failed restart uses up budget too.
  m_restartHistory.append(m_scheduler.monotonicMs());
  try {
    co_await m_restart();
  } catch (...) {
  }
  if (!self) co_return;
  DaemonHealthState s = m_state;
  s.restartInFlight = false;
  setState(s);
  tick();
}

QCoro::Task<void> DaemonHealthNotifier::manualRestart() {
  if (m_state.restartInFlight) co_return;
  DaemonHealthState s = m_state;
  s.restartInFlight = true;
  setState(s);
  QPointer<DaemonHealthNotifier> self(this);
  std::exception_ptr failure;
  try {
    co_await m_restart();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  // Checks go on during the await, so the state is read afresh rather than overwritten with the
  // earlier copy.
  s = m_state;
  if (!failure) {
    m_restartHistory.clear();
    s.autoRestartAttempts = 0;
    s.restartBudgetExhausted = false;
  }
  s.restartInFlight = false;
  setState(s);
  if (failure) std::rethrow_exception(failure);
  tick();
}

}  // namespace drovel::app
