#include "pages/settings/restarting_switch.h"

namespace drovel::app {

RestartingSwitchModel::RestartingSwitchModel(Scheduler& scheduler, bool value, Action action, QObject* parent)
    : QObject(parent), m_scheduler(scheduler), m_value(value), m_action(std::move(action)) {}

void RestartingSwitchModel::setValue(bool value) {
  const bool before = checked();
  m_value = value;
  if (!m_applying) m_pending.reset();
  if (checked() != before) emit changed();
}

void RestartingSwitchModel::toggle(bool value) {
  if (m_applying) return;
  m_pending = value;
  m_applying = true;
  emit changed();
  // The row shows the new value and its ring first.
  m_scheduler.singleShot(std::chrono::milliseconds(0), this, [this, value] { auto running = commit(value); });
}

QCoro::Task<void> RestartingSwitchModel::commit(bool value) {
  QPointer<RestartingSwitchModel> self(this);
  try {
    if (m_action) co_await m_action(value);
  } catch (...) {
    // Not shown here: the daemon's state shows on the devices tab.
  }
  if (!self) co_return;
  m_applying = false;
  m_pending.reset();
  emit changed();
}

}  // namespace drovel::app
