/*
 * Carries out a check and keeps its result. refresh() gathers the running version and the
 * configuration, builds a fresh UpdateInfo and hands it to publish(), the one place that replaces
 * m_value and emits changed(). The running version is cached in m_running and shared by later
 * checks, while each check keeps its own configuration copy across the waits.
 */
#include "providers/remote_config/update_checker.h"

#include <QPointer>

namespace drovel::app {

bool UpdateInfo::hasUpdate() const {
  // The empty checks matter: an empty version compares as 0, so "" against "2.0" would otherwise
  // look like an update.
  return checked && !failed && !currentVersion.isEmpty() && !latestVersion.isEmpty() &&
         compareVersions(currentVersion, latestVersion) < 0;
}

UpdateChecker::UpdateChecker(Deps deps, QObject* parent) : QObject(parent), m_deps(std::move(deps)) {}

void UpdateChecker::publish(const UpdateInfo& next) {
  // A check that ends with the same record as before emits nothing.
  if (next == m_value) return;
  m_value = next;
  emit changed();
}

QCoro::Task<void> UpdateChecker::refresh() {
  QPointer<UpdateChecker> self(this);
  if (m_running.isEmpty() && m_deps.runningVersion) m_running = m_deps.runningVersion();
  const QString current = m_running;
  if (current.isEmpty()) {
    // Starting from the old record keeps versions and address found by an earlier check.
    UpdateInfo failed = m_value;
    failed.checked = true;
    failed.failed = true;
    publish(failed);
    co_return;
  }
  if (m_deps.startConfig) m_deps.startConfig();
  RemoteConfig config = m_deps.config ? m_deps.config() : RemoteConfig();
  for (int poll = 0; poll < kPolls && config.latestVersion.isEmpty(); ++poll) {
    co_await m_deps.scheduler.sleep(kPollInterval, this);
    // (A destroyed checker never resumes here: the sleep is bound to it.)
    config = m_deps.config ? m_deps.config() : RemoteConfig();
  }
  if (!self) co_return;
  UpdateInfo next;
  next.currentVersion = current;
  next.latestVersion = config.latestVersion;
  next.updateUrl = config.platformUpdateUrl();
  next.checked = true;
  next.failed = config.latestVersion.isEmpty();
  publish(next);
}

}  // namespace drovel::app
