/*
 * Derives new errors from existing ones and ends the process when a Result is read without a
 * value. Wrapping, relabelling and joining leave their inputs unchanged. Success is judged by the
 * kind alone, so an empty error passes through them still empty, whatever context is added.
 */
#include "common/error.h"

#include <cstdio>
#include <cstdlib>

namespace drovel::common {

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNone: return "none";
    case ErrorKind::kGeneric: return "generic";
    case ErrorKind::kTimeout: return "timeout";
    case ErrorKind::kNetwork: return "network";
    case ErrorKind::kCancelled: return "cancelled";
    case ErrorKind::kIO: return "io";
    case ErrorKind::kRemote: return "remote";
    case ErrorKind::kPermanent: return "permanent";
    case ErrorKind::kNotFound: return "notfound";
    case ErrorKind::kAuth: return "auth";
    case ErrorKind::kIntegrity: return "integrity";
    case ErrorKind::kTemporary: return "temporary";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "generic";
}

void ResultHoldsNoValue(const Error& error) {
  std::fprintf(stderr, "drovel: Result::value() called on an error: %s\n", error.message().c_str());
  // abort() need not flush open streams, so the text is pushed out first.
  std::fflush(stderr);
  std::abort();
}

Error Error::Wrap(std::string_view context) const {
  if (ok()) return *this;
  std::string text;
  text.reserve(context.size() + 2 + message_.size());
  text.append(context).append(": ").append(message_);
  return Error(std::move(text), kind_);
}

Error Error::WithKind(ErrorKind kind) const {
  if (ok()) return *this;
  return Error(message_, kind);
}

Error Error::Join(const std::vector<Error>& errors) {
  std::string text;
  // kNone doubles as "no failure seen yet": the first failure replaces it, and later kinds are
  // ignored.
  ErrorKind kind = ErrorKind::kNone;
  for (const auto& e : errors) {
    if (e.ok()) continue;
    if (kind == ErrorKind::kNone) kind = e.kind();
    if (!text.empty()) text.push_back('\n');
    text += e.message();
  }
  if (kind == ErrorKind::kNone) return Error();
  return Error(std::move(text), kind);
}

}  // namespace drovel::common
