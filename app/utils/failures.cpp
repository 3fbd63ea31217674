/*
 * Turns a stored exception into text by rethrowing it, and awaits a task while swallowing whatever
 * it throws.
 */
#include "utils/failures.h"

namespace drovel::app {

QString errorText(const std::exception_ptr& error) {
  try {
    // `error` must hold an exception; rethrowing a null pointer is undefined.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

QCoro::Task<void> ignoreFailure(QCoro::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
}

}  // namespace drovel::app
