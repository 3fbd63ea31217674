// 7z archives with a password, through the 7-Zip program (`7zz`), since
// libarchive decrypts neither 7z headers nor 7z content.
//
// The password goes to the program's standard input (it asks for it when no
// -p switch is given), so it never shows on a command line that other users
// can read. The member list comes from "l -slt"; the data of all members
// comes from one "x -so" run as one stream, cut by the listed sizes, each
// member checked against its listed CRC before it is handed on, so a wrong
// password never yields a file of garbage.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <thread>
#include <vector>

#include "common/files.h"
#include "extract/internal.h"

extern char** environ;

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
  ~Child() { Kill(); Wait(); }

  Error Start(const std::vector<std::string>& args, const std::string& input) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return common::SysError("pipe", "7zz", errno);
    if (pipe2(out, O_CLOEXEC) != 0) {
      CloseAll({in[0], in[1]});
      return common::SysError("pipe", "7zz", errno);
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
      CloseAll({in[0], in[1], out[0], out[1]});
      return common::SysError("pipe", "7zz", errno);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Times printed in UTC and names in UTF-8, whatever the daemon's locale.
    std::vector<std::string> env_store = {"TZ=UTC0", "LC_ALL=C.UTF-8"};
    for (char** e = environ; e && *e; ++e) {
      if (std::strncmp(*e, "PATH=", 5) == 0 || std::strncmp(*e, "HOME=", 5) == 0) env_store.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    CloseAll({in[0], out[1], err[1]});
    if (rc != 0) {
      pid_ = -1;
      CloseAll({in[1], out[0], err[0]});
      return Error("start 7zz: " + common::ErrnoText(rc));
    }
    out_ = out[0];
    err_ = err[0];
    drain_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(err_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (stderr_.size() < kStderrKeep) stderr_.append(buf, std::min<size_t>(n, kStderrKeep - stderr_.size()));
      }
    });
    // The password and a line end; the pipe is far larger than any
    // password, and the child is not read from before this returns.
    WriteQuietly(in[1], input + "\n");
    ::close(in[1]);
    return {};
  }

  // Reads up to `len` bytes of standard output; 0 at its end.
  ssize_t Read(char* buf, size_t len) {
    for (;;) {
      ssize_t n = ::read(out_, buf, len);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void Kill() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  }

  // Waits for the exit; gives the exit code (-1 when killed or not started).
  int Wait() {
    if (out_ >= 0) {
      ::close(out_);
      out_ = -1;
    }
    if (drain_.joinable()) drain_.join();
    if (err_ >= 0) {
      ::close(err_);
      err_ = -1;
    }
    if (pid_ > 0 && !reaped_) {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return code_;
  }

  pid_t pid() const { return pid_; }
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
  // Writes without letting a closed pipe raise SIGPIPE in the daemon: the
  // signal is blocked on this thread and a pending one consumed.
  static void WriteQuietly(int fd, const std::string& data) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EPIPE) {
      struct timespec zero {};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  static void CloseAll(std::initializer_list<int> fds) {
    for (int fd : fds) ::close(fd);
  }
  pid_t pid_ = -1;
  bool reaped_ = false;
  int code_ = -1;
  int out_ = -1;
  int err_ = -1;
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
  struct tm tm {};
  int frac_ms = 0;
  const char* rest = strptime(v.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (rest == nullptr) return -62135596800000;
  if (*rest == '.') {
    int digits = 0;
    for (const char* p = rest + 1; *p >= '0' && *p <= '9' && digits < 3; ++p, ++digits) frac_ms = frac_ms * 10 + (*p - '0');
    while (digits++ < 3) frac_ms *= 10;
  }
  return static_cast<int64_t>(timegm(&tm)) * 1000 + frac_ms;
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
    if (Error e = SkipRest()) return e;
    if (next_ >= items_.size()) {
      if (Error e = Finish()) return e;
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
      if (Error e = sink(buf, static_cast<size_t>(n))) {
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

std::string SevenZipProgram() { return "7zz"; }

Result<std::unique_ptr<Source>> Open7zz(const common::Context& ctx, const std::string& path,
                                        const std::string& password, bool with_data) {
  std::string text;
  {
    Child list;
    if (Error e = list.Start({SevenZipProgram(), "l", "-slt", "-sccUTF-8", "-bd", "--", path}, password)) {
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
    if (Error e = data->Start({SevenZipProgram(), "x", "-so", "-sccUTF-8", "-bd", "--", path}, password)) {
      return e.Wrap("open 7z");
    }
    // Not killed on cancellation: the member being copied is finished first,
    // and the run ends when the source is dropped.
  }
  return std::unique_ptr<Source>(new SevenZipSource(std::move(*items), std::move(data), std::move(reg)));
}

}  // namespace drovel::extract::internal
