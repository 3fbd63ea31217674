// Error values shared by every daemon package.
//
// Daemon code returns errors instead of throwing across package boundaries.
// An Error carries its text ("what failed: cause", lower case) and a category
// that survives wrapping, so callers far from the failure (the retry classes
// of the transfer engine, the API's status codes) can still tell a time-out
// from a refused connection or a missing file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovel::common {

enum class ErrorKind {
  kNone = 0,    // no error
  kGeneric,     // nothing more specific is known
  kTimeout,     // a deadline passed
  kNetwork,     // the network or the peer's socket failed
  kCancelled,   // the operation's context was cancelled
  kIO,          // local file input or output failed
  kRemote,      // the peer answered with an error
  kPermanent,   // retrying cannot help (bad input, refused request)
  kNotFound,    // a file, entry or record does not exist
  kAuth,        // identity or certificate check failed
  kIntegrity,   // a digest or size check failed
  kTemporary,   // a transient failure worth retrying
};

// Returns the lower-case name of a kind ("timeout", "network", ...).
std::string_view KindName(ErrorKind kind);

class [[nodiscard]] Error {
 public:
  // The empty error: no failure.
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  // True when this holds no failure. There is deliberately no conversion to
  // bool: `if (err)` read as "if ok" by half the callers; say `!err.ok()`.
  bool ok() const { return kind_ == ErrorKind::kNone; }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  // "context: message", keeping the category. Wrapping the empty error gives
  // the empty error, so `return Op().Wrap("op")` is safe on success.
  Error Wrap(std::string_view context) const;
  // The same text under another category.
  Error WithKind(ErrorKind kind) const;

  // All failures of `errors` joined by line feeds; the first failure's kind.
  // The empty error when none failed.
  static Error Join(const std::vector<Error>& errors);

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
};

inline Error Errorf(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return Error(std::move(message), kind);
}

// Stops the process after writing `error` (what a Result held instead of a
// value) to standard error. Shared by every Result<T>.
[[noreturn]] void ResultHoldsNoValue(const Error& error);

// A value or an error. Holds exactly one of them; `ok()` and the conversion to
// bool both mean "holds a value".
//
// value(), `*` and `->` require ok(). Called on an error they do not read an
// empty value: they stop the process with the held error's text on standard
// error, in every build type (a caller that skipped its check is a bug that
// must not turn into reading garbage). Check ok() first.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT
    if (error_.ok()) error_ = Error("unknown error");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  T& value() & { return held(); }
  const T& value() const& { return held(); }
  T&& value() && { return std::move(held()); }
  T* operator->() { return &held(); }
  const T* operator->() const { return &held(); }
  T& operator*() & { return held(); }
  const T& operator*() const& { return held(); }

 private:
  T& held() {
    if (!value_.has_value()) [[unlikely]] ResultHoldsNoValue(error_);
    return *value_;
  }
  const T& held() const {
    if (!value_.has_value()) [[unlikely]] ResultHoldsNoValue(error_);
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace drovel::common
