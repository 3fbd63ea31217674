#pragma once
// Runs a coroutine to its end from plain test code and hands back its
// result or rethrows its exception. (QCoro::waitFor never returns when the
// awaited task ends in an exception, so tests go through this instead.)
#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>
#include <QString>
#include <memory>
#include <type_traits>

namespace drovel::app::testing {

namespace detail {

template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<T>* value, std::exception_ptr* error) {
  try {
    *value = co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
}

inline QCoro::Task<void> captureVoid(QCoro::Task<void> task, std::exception_ptr* error) {
  try {
    co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
}

}  // namespace detail

template <typename T>
T await(QCoro::Task<T> task) {
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    QCoro::waitFor(detail::captureVoid(std::move(task), &error));
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> value;
    QCoro::waitFor(detail::capture(std::move(task), &value, &error));
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
}

// "OK" when the task ends normally, else its exception's text: one column of
// a table of calls and what they must end in.
template <typename T>
QString outcome(QCoro::Task<T> task) {
  try {
    await(std::move(task));
    return QStringLiteral("OK");
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
}

}  // namespace drovel::app::testing

namespace drovel::app::testing {

// The outcome of a task run in virtual time: its value or its exception's
// text, or nothing when it has not ended within the limit.
template <typename T>
struct Outcome {
  bool ended = false;
  std::optional<T> value;
  QString error;
};

namespace detail {

template <typename T>
QCoro::Task<void> captureOutcome(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
  try {
    out->value = co_await std::move(task);
  } catch (const std::exception& e) {
    out->error = QString::fromUtf8(e.what());
  }
  out->ended = true;
}

}  // namespace detail

template <typename T, typename Scheduler>
Outcome<T> runVirtual(Scheduler& scheduler, QCoro::Task<T> task, std::chrono::milliseconds limit) {
  auto out = std::make_shared<Outcome<T>>();
  auto runner = detail::captureOutcome(std::move(task), out);
  scheduler.advanceUntil([&] { return out->ended; }, limit);
  return *out;
}

}  // namespace drovel::app::testing
