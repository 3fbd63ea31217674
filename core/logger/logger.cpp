/*
 * Turns a message and its attributes into one text line and hands it to a sink. Logger::Log drops
 * records below the threshold, puts the logger's own attributes ahead of the call's, lets
 * FormatRecord build the text and adds the line end. Each sink holds its own mutex, so loggers
 * that share one take turns. The standard output sink and the default logger are created on first
 * use and kept until the process ends.
 */
#include "logger/logger.h"

#include "common/sys_os.h"

#include <charconv>
#include <cstdio>

namespace drovel::logger {
namespace {

class StdoutSink : public Sink {
 public:
  StdoutSink() { common::os::UseBinaryStdio(); }
  void WriteLine(std::string_view line) override {
    common::MutexLock lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void Flush() override {
    common::MutexLock lock(mu_);
    std::fflush(stdout);
  }

 private:
  common::Mutex mu_;  // one line at a time on standard output
};

// A value is quoted when a reader could not split the line without it.
bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f || c >= 0x80) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  // A backslash alone does not call for quotes: C:\x goes out bare with its single backslash,
  // which is doubled only inside quotes.
  if (!NeedsQuote(v)) {
    out.append(v);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Unsigned, so UTF-8 bytes stay above the control range tested below and are copied unchanged.
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string LogTime(const common::Time& t) {
  // Millisecond precision, always three digits, as log readers expect.
  common::Time whole = common::Time::FromUnix(t.Unix(), 0, t.Offset());
  std::string s = whole.Format();
  // The date and time take 19 characters (2023-11-14T22:13:20), so a search from there skips the
  // date's hyphens and stops at Z or the offset's sign.
  const size_t zone = s.find_first_of("Z+-", 19);
  char ms[16];
  // Integer division cuts and does not round: 5,999,999 ns gives .005.
  std::snprintf(ms, sizeof ms, ".%03d", t.Nanos() / 1'000'000);
  std::string zone_text = s.substr(zone);
  return s.substr(0, zone) + ms + zone_text;
}

std::shared_ptr<Sink>& StdoutSinkInstance() {
  // The pointer is never deleted, so code that logs from static destructors still finds a live
  // sink.
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<StdoutSink>());
  return *sink;
}

std::mutex& DefaultMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

Logger& DefaultRef() {
  static auto* l = new Logger();
  return *l;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

Attr::Attr(std::string_view k, double v) : key(k) {
  char buf[64];
  // Writes the shortest digits that read back as the same double, without a terminator; r.ptr
  // marks their end.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  value.assign(buf, r.ptr);
}

void MemorySink::WriteLine(std::string_view line) {
  common::MutexLock lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines(std::string_view needle) const {
  common::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

Logger::Logger() : sink_(StdoutSinkInstance()) {}

// A null sink falls back to the shared standard output sink, so sink_ can be used unchecked.
Logger::Logger(std::shared_ptr<Sink> sink, Level threshold)
    : sink_(sink ? std::move(sink) : StdoutSinkInstance()), threshold_(threshold) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  std::vector<Attr> all = base_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  std::string line = FormatRecord(common::Time::Now(), level, msg, all);
  line.push_back('\n');
  sink_->WriteLine(line);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  // The copy shares the sink and keeps the threshold; this logger's own attributes stay unchanged.
  Logger l = *this;
  l.base_.insert(l.base_.end(), attrs.begin(), attrs.end());
  return l;
}

void Logger::Flush() const { sink_->Flush(); }

std::string FormatRecord(const common::Time& t, Level level, std::string_view msg,
                         const std::vector<Attr>& attrs) {
  std::string out;
  out.reserve(96 + msg.size());
  out += "time=";
  out += LogTime(t);
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendValue(out, msg);
  for (const auto& a : attrs) {
    out.push_back(' ');
    out += a.key;
    out.push_back('=');
    AppendValue(out, a.value);
  }
  return out;
}

Logger& Default() {
  std::lock_guard lock(DefaultMu());
  return DefaultRef();
}

void SetDefault(const Logger& logger) {
  std::lock_guard lock(DefaultMu());
  DefaultRef() = logger;
}

}  // namespace drovel::logger
