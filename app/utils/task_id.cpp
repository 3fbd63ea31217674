#include "utils/task_id.h"

#include <QDateTime>
#include <QRandomGenerator>

namespace drovel::app {

QString newTaskId() { return newTaskId(QDateTime::currentMSecsSinceEpoch()); }

QString newTaskId(qint64 nowMs) {
  // A fresh, securely seeded generator per id: ids of two app instances
  // started in the same millisecond must not follow the same sequence.
  const quint32 r = QRandomGenerator::securelySeeded().bounded(16777215u);
  return QStringLiteral("tsk-%1-%2").arg(nowMs).arg(r, 6, 16, QLatin1Char('0'));
}

}  // namespace drovel::app
