#pragma once
// A switch row whose change takes a while to reach the daemon. Toggling it
// shows the chosen value at once and "applying" (the row then shows a
// progress ring and cannot be toggled again); after the current frame the
// action runs with the value, and when it has ended, however it ended, the
// row follows the stored setting again.
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "utils/scheduler.h"

namespace drovel::app {

class RestartingSwitchModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings page")

  Q_PROPERTY(bool checked READ checked NOTIFY changed)
  Q_PROPERTY(bool applying READ applying NOTIFY changed)

 public:
  using Action = std::function<QCoro::Task<void>(bool)>;

  // `scheduler` must outlive the switch.
  RestartingSwitchModel(Scheduler& scheduler, bool value, Action action, QObject* parent = nullptr);

  // The chosen value while applying, else the stored one.
  bool checked() const { return m_pending.value_or(m_value); }
  bool applying() const { return m_applying; }

  // The stored setting changed; outside "applying" the switch follows it.
  void setValue(bool value);
  // The user toggled the switch; nothing while applying.
  Q_INVOKABLE void toggle(bool value);

 signals:
  void changed();

 private:
  QCoro::Task<void> commit(bool value);

  Scheduler& m_scheduler;
  bool m_value;
  Action m_action;
  std::optional<bool> m_pending;
  bool m_applying = false;
};

}  // namespace drovel::app
