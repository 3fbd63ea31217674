#pragma once
// Task ids tie a send to its retries and to the clean-up of its part files
// on the peer: "tsk-", the milliseconds since the Unix epoch, "-" and a
// random number below 16777215 as six lower-case hexadecimal digits.
#include <QString>

namespace drovel::app {

QString newTaskId();
// The same with a given time, for tests.
QString newTaskId(qint64 nowMs);

}  // namespace drovel::app
