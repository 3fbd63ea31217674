// 7z archives with a password, through the 7-Zip program (`7zz`), since
// libarchive decrypts neither 7z headers nor 7z content.
//
// The password goes to the program's standard input (it asks for it when no
// -p switch is given), so it never shows on a command line that other users
// can read. The member list comes from "l -slt"; the data of all members
// comes from one "x -so" run as one stream, cut by the listed sizes, each
// member checked against its listed CRC before it is handed on, so a wrong
// password never yields a file of garbage.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/sys_os.h"
#include "common/sys_proc.h"
#include "common/times.h"
#include "extract/internal.h"

namespace drovel::extract::internal {
namespace {

using common::Error;
using common::Result;

constexpr size_t kStderrKeep = 16 * 1024;

uint32_t Crc32Update(uint32_t crc, const char* data, size_t len) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < len; i++) crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// One run of the program with its three standard streams piped. Standard
// error is drained on a thread of its own (first kStderrKeep bytes kept) so
// that a chatty run can never block its standard output.
class Child {
 public:
  ~Child() {
    Kill();
    Wait();
  }

  Error Start(const std::vector<std::string>& args, const std::string& input) {
    common::proc::SpawnOptions opts;
    opts.args = args;
    opts.pipeStdin = opts.pipeStdout = opts.pipeStderr = true;
    // Times printed in UTC and names in UTF-8, whatever the daemon's locale.
    opts.inheritEnv = false;
    opts.keepEnv = {"PATH", "HOME", "TEMP", "TMP"};
    opts.setEnv = {{"TZ", "UTC0"}, {"LC_ALL", "C.UTF-8"}};
    if (Error e = proc_.Start(opts); !e.ok()) return e;
    drain_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        size_t n = 0;
        if (proc_.stderr_pipe().Read(buf, sizeof buf, n) != 0 || n == 0) break;
        if (stderr_.size() < kStderrKeep) stderr_.append(buf, std::min(n, kStderrKeep - stderr_.size()));
      }
    });
    // The password and a line end; the pipe is far larger than any
    // password, and the child is not read from before this returns. A
    // child that has gone already makes the write fail quietly.
    (void)proc_.stdin_pipe().WriteAll(input + "\n");
    proc_.stdin_pipe().Close();
    return {};
  }

  // Reads up to `len` bytes of standard output; 0 at its end, -1 on error.
  ssize_t Read(char* buf, size_t len) {
    size_t n = 0;
    if (proc_.stdout_pipe().Read(buf, len, n) != 0) return -1;
    return static_cast<ssize_t>(n);
  }

  // Safe from another thread while a Read waits.
  void Kill() { proc_.Kill(); }

  // Waits for the exit; gives the exit code (-1 when killed or not started).
  int Wait() {
    proc_.stdout_pipe().Close();
    if (drain_.joinable()) drain_.join();
    code_ = proc_.Wait();
    return code_;
  }

  // The program's "ERROR:" lines (or its last line), joined by "; ".
  std::string ErrorText() const {
    std::string out;
    size_t pos = 0;
    std::string last;
    while (pos < stderr_.size()) {
      size_t nl = stderr_.find('\n', pos);
      std::string line = stderr_.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? stderr_.size() : nl + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (line.empty()) continue;
      last = line;
      if (line.rfind("ERROR: ", 0) == 0) {
        if (!out.empty()) out += "; ";
        out += line.substr(7);
      }
    }
    if (out.empty()) out = last.empty() ? "7zz exited with code " + std::to_string(code_) : last;
    return out;
  }

 private:
  common::proc::Child proc_;
  int code_ = -1;
  std::thread drain_;
  std::string stderr_;
};

bool MentionsPassword(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("password") != std::string::npos || lower.find("encrypted") != std::string::npos;
}

// "2024-01-02 03:04:05.1234567" (UTC, as the child was told) in Unix ms.
int64_t ParseModified(const std::string& v) {
  // The date and time as RFC 3339 in UTC: "2024-01-02T03:04:05Z".
  if (v.size() < 19 || v[10] != ' ') return -62135596800000;
  auto t = common::Time::Parse(v.substr(0, 10) + "T" + v.substr(11, 8) + "Z");
  if (!t) return -62135596800000;
  int frac_ms = 0;
  if (v.size() > 19 && v[19] == '.') {
    int digits = 0;
    for (size_t i = 20; i < v.size() && v[i] >= '0' && v[i] <= '9' && digits < 3; ++i, ++digits) {
      frac_ms = frac_ms * 10 + (v[i] - '0');
    }
    while (digits++ < 3) frac_ms *= 10;
  }
  return t->Unix() * 1000 + frac_ms;
}

struct Item {
  Member m;
  bool hasCrc = false;
  uint32_t crc = 0;
};

class SevenZipSource : public Source {
 public:
  SevenZipSource(std::vector<Item> items, std::unique_ptr<Child> data, common::CancelRegistration reg)
      : items_(std::move(items)), data_(std::move(data)), reg_(std::move(reg)) {}
  ~SevenZipSource() override {
    reg_.Reset();
    if (data_) {
      data_->Kill();
      data_->Wait();
    }
  }

  Result<bool> Next(Member& m) override {
    if (Error e = SkipRest(); !e.ok()) return e;
    if (next_ >= items_.size()) {
      if (Error e = Finish(); !e.ok()) return e;
      return false;
    }
    cur_ = next_++;
    left_ = items_[cur_].m.isDir ? 0 : items_[cur_].m.size;
    read_ = false;
    m = items_[cur_].m;
    m.encrypted = false;  // reported for ZIP only
    return true;
  }

  Error Read(const Sink& sink) override {
    if (!data_) return Error("7z: member data not available");
    read_ = true;
    const Item& it = items_[cur_];
    uint32_t crc = 0;
    char buf[64 * 1024];
    while (left_ > 0) {
      ssize_t n = data_->Read(buf, static_cast<size_t>(std::min<int64_t>(left_, sizeof buf)));
      if (n <= 0) return Failure("7z: data of " + it.m.name + " ended early");
      left_ -= n;
      crc = Crc32Update(crc, buf, static_cast<size_t>(n));
      if (Error e = sink(buf, static_cast<size_t>(n)); !e.ok()) {
        broken_ = true;
        return e;
      }
    }
    if (it.hasCrc && crc != it.crc) {
      // Garbage out of the decryption: the password is wrong.
      broken_ = true;
      return it.m.encrypted ? PasswordError("7z: wrong password (crc mismatch in " + it.m.name + ")")
                          : Error("7z: crc mismatch in " + it.m.name);
    }
    return {};
  }

 private:
  Error SkipRest() {
    if (broken_) return Error("7z: stream out of step");
    if (!data_) return {};  // a listing: no data run
    char buf[64 * 1024];
    while (left_ > 0) {
      ssize_t n = data_->Read(buf, static_cast<size_t>(std::min<int64_t>(left_, sizeof buf)));
      if (n <= 0) return Failure("7z: data ended early");
      left_ -= n;
    }
    return {};
  }

  Error Finish() {
    if (!data_ || finished_) return {};
    finished_ = true;
    reg_.Reset();
    char c;
    if (data_->Read(&c, 1) > 0) {
      data_->Kill();
      data_->Wait();
      return Error("7z: more data than the listing announced");
    }
    int code = data_->Wait();
    if (code != 0) return Failure("");
    return {};
  }

  // The program's own account of a failed run.
  Error Failure(const std::string& fallback) {
    reg_.Reset();
    data_->Kill();
    int code = data_->Wait();
    broken_ = true;
    std::string text = data_->ErrorText();
    if (code == 0 && !fallback.empty()) text = fallback;
    if (MentionsPassword(text)) return PasswordError("7z: " + text);
    return Error("7z: " + text);
  }

  std::vector<Item> items_;
  std::unique_ptr<Child> data_;
  common::CancelRegistration reg_;
  size_t next_ = 0;
  size_t cur_ = 0;
  int64_t left_ = 0;
  bool read_ = false;
  bool broken_ = false;
  bool finished_ = false;
};

Result<std::vector<Item>> ParseSlt(const std::string& text) {
  std::vector<Item> items;
  size_t pos = text.find("\n----------\n");
  if (pos == std::string::npos) return Error("open 7z: unexpected listing from 7zz");
  pos += 12;
  Item cur;
  bool any = false;
  auto flush = [&] {
    if (any) items.push_back(cur);
    cur = Item{};
    cur.m.mtimeMs = -62135596800000;
    any = false;
  };
  flush();
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    size_t eq = line.find(" = ");
    std::string key = line.substr(0, eq == std::string::npos ? line.size() : eq);
    std::string val = eq == std::string::npos ? "" : line.substr(eq + 3);
    if (eq == std::string::npos && line.size() > 2 && line.compare(line.size() - 2, 2, " =") == 0) {
      key = line.substr(0, line.size() - 2);
    }
    if (key == "Path") {
      cur.m.name = val;
      any = true;
    } else if (key == "Size") {
      cur.m.size = std::strtoll(val.c_str(), nullptr, 10);
    } else if (key == "Modified") {
      if (!val.empty()) cur.m.mtimeMs = ParseModified(val);
    } else if (key == "Attributes") {
      if (!val.empty() && val[0] == 'D') cur.m.isDir = true;
    } else if (key == "Folder") {
      if (val == "+") cur.m.isDir = true;
    } else if (key == "CRC") {
      if (!val.empty()) {
        cur.hasCrc = true;
        cur.crc = static_cast<uint32_t>(std::strtoul(val.c_str(), nullptr, 16));
      }
    } else if (key == "Encrypted") {
      cur.m.encrypted = val == "+";
    }
  }
  flush();
  return items;
}

}  // namespace

// "7zz" (Debian's 7zip, and 7-Zip's own console build) or "7z", found on
// PATH; on Windows also where the 7-Zip installer puts it, which it does
// not add to PATH. The plain name when none is found, so that the start
// fails with a clear error.
std::string SevenZipProgram() {
  for (const char* name : {"7zz", "7z"}) {
    if (auto found = common::proc::FindProgram(name)) return *found;
  }
#ifdef _WIN32
  for (const char* var : {"ProgramFiles", "ProgramW6432"}) {
    auto dir = common::os::GetEnv(var);
    if (!dir || dir->empty()) continue;
    if (auto found = common::proc::FindProgram(*dir + "\\7-Zip\\7z.exe")) return *found;
  }
#endif
  return "7zz";
}

Result<std::unique_ptr<Source>> Open7zz(const common::Context& ctx, const std::string& path,
                                        const std::string& password, bool with_data) {
  std::string text;
  {
    Child list;
    if (Error e = list.Start({SevenZipProgram(), "l", "-slt", "-sccUTF-8", "-bd", "--", path}, password); !e.ok()) {
      return e.Wrap("open 7z");
    }
    common::CancelRegistration reg = ctx.OnCancel([&list] { list.Kill(); });
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = list.Read(buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > (size_t{256} << 20)) {
        list.Kill();
        break;
      }
    }
    reg.Reset();
    int code = list.Wait();
    if (ctx.Done()) return ctx.Err();
    if (code != 0) {
      std::string why = list.ErrorText();
      if (MentionsPassword(why)) return PasswordError("open 7z: " + why);
      return Error("open 7z: " + why);
    }
  }
  auto items = ParseSlt(text);
  if (!items.ok()) return items.error();
  std::unique_ptr<Child> data;
  common::CancelRegistration reg;
  if (with_data) {
    data = std::make_unique<Child>();
    if (Error e = data->Start({SevenZipProgram(), "x", "-so", "-sccUTF-8", "-bd", "--", path}, password); !e.ok()) {
      return e.Wrap("open 7z");
    }
    // Not killed on cancellation: the member being copied is finished first,
    // and the run ends when the source is dropped.
  }
  return std::unique_ptr<Source>(new SevenZipSource(std::move(*items), std::move(data), std::move(reg)));
}

}  // namespace drovel::extract::internal
