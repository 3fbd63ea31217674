#pragma once
// Small helpers for work whose failure is caught rather than passed on.
#include <QString>
#include <exception>
#include <qcoro/qcorotask.h>

namespace drovel::app {

// The text of a caught failure: what() of a std::exception, else
// "unknown error".
QString errorText(const std::exception_ptr& error);

// Awaits `task` and drops its failure: for actions that report nothing.
QCoro::Task<void> ignoreFailure(QCoro::Task<void> task);

}  // namespace drovel::app
