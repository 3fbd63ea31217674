// Structured text logging on standard output: one line per record, a fixed
// short message plus key=value attributes, for example
//
//   time=2026-12-17T02:44:46.123+00:00 level=INFO msg="daemon started" port=53319
//
// Levels DEBUG, INFO, WARN and ERROR; records below the threshold (INFO by
// default) are dropped. Lines are written whole under a lock, so records
// from many tasks never interleave.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "common/times.h"

namespace drovel::logger {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

std::string_view LevelName(Level level);

// One key=value attribute; the value is kept as text.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class N, std::enable_if_t<std::is_integral_v<N> && !std::is_same_v<N, bool>, int> = 0>
  Attr(std::string_view k, N v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
  Attr(std::string_view k, const common::Error& e) : key(k), value(e.ok() ? "<nil>" : e.message()) {}
  Attr(std::string_view k, const common::Time& t) : key(k), value(t.Format()) {}
  Attr(std::string_view k, common::Duration d) : key(k), value(common::FormatDuration(d)) {}

  std::string key;
  std::string value;
};

// Where lines go. The default sink writes to standard output.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteLine(std::string_view line) = 0;
  virtual void Flush() {}
};

// Keeps every line in memory: for tests that check what was logged.
class MemorySink : public Sink {
 public:
  void WriteLine(std::string_view line) override;
  // Every line that contains `needle`.
  std::vector<std::string> Lines(std::string_view needle) const;
  bool Has(std::string_view needle) const { return !Lines(needle).empty(); }

 private:
  mutable common::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

class Logger {
 public:
  // A logger on standard output at level INFO.
  Logger();
  Logger(std::shared_ptr<Sink> sink, Level threshold);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }
  // A logger that adds `attrs` to every record.
  Logger With(std::initializer_list<Attr> attrs) const;
  bool Enabled(Level level) const { return level >= threshold_; }
  void Flush() const;

 private:
  std::shared_ptr<Sink> sink_;
  Level threshold_ = Level::kInfo;
  std::vector<Attr> base_;
};

// The process's default logger (standard output, INFO).
Logger& Default();
void SetDefault(const Logger& logger);

// Formats one record the way Logger writes it (without the line end).
std::string FormatRecord(const common::Time& t, Level level, std::string_view msg,
                         const std::vector<Attr>& attrs);

}  // namespace drovel::logger
