// Windows implementation of the process layer.
#include <winsock2.h>
#include <windows.h>

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <memory>
#include <thread>

#include "common/files.h"
#include "common/sys_os.h"
#include "common/sys_proc.h"
#include "common/sys_windows.h"

namespace drovel::common::proc {
namespace {

using win::Narrow;
using win::Widen;

// Starts child processes through CreateProcessW, optionally with pipes on their standard streams,
// and turns console control events into a stop request that a thread can wait for. Child::Start
// and StartDetached both go through Spawn, which resolves the program with FindProgram, builds the
// environment block and hands the process handle and our pipe ends to its caller, who then owns
// them. Child keeps the process handle until destruction, while StartDetached closes it at once or
// leaves it to a waiting thread. BlockStopSignals goes before WaitStopSignal; both share one event
// and one atomic with the console handler.
bool IsRegularFile(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The dot must follow the last separator, so a dotted folder does not count: in "C:\tools.d\git"
// the dot is at 8 and the separator at 10, which gives false.
bool HasExtension(const std::string& name) {
  const size_t slash = name.find_last_of("\\/");
  const size_t dot = name.find_last_of('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

// "C:bin" depends on the drive's current folder and "\bin" on the current drive, so both are
// refused; "C:\bin" and "\\host\share" pass.
bool IsAbsoluteDir(const std::string& dir) {
  return (dir.size() >= 3 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':' &&
          (dir[2] == '\\' || dir[2] == '/')) ||
         dir.rfind("\\\\", 0) == 0;
}

// The environment block for CreateProcessW: "NAME=value" strings, sorted
// without regard to case as Windows expects, ending in an empty string.
std::wstring BuildEnvBlock(const SpawnOptions& opts) {
  std::vector<std::wstring> entries;
  auto same_name = [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; };
  // Names that pass even when inheritEnv is false. SystemRoot is among them because system
  // components such as Winsock can fail to load without it.
  std::vector<std::wstring> keep;
  for (const auto& k : opts.keepEnv) keep.push_back(Widen(k));
  keep.push_back(L"SystemRoot");
  keep.push_back(L"windir");
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
      std::wstring entry(p);
      // Entries beginning with "=" are the per-drive working folders.
      const size_t eq = entry.find(L'=', 1);
      if (eq == std::wstring::npos) continue;
      // For "=C:=C:\src" the search from index 1 finds the separator at 3, so the name is "=C:"; a
      // search from 0 would give an empty name.
      const std::wstring name = entry.substr(0, eq);
      bool take = opts.inheritEnv || entry[0] == L'=';
      for (const auto& k : keep) take = take || same_name(k, name);
      // This test comes last so that it overrules the two above: an inherited value is dropped
      // when setEnv has the name, and the new one is added after the loop.
      for (const auto& [k, v] : opts.setEnv) take = take && !same_name(Widen(k), name);
      if (take) entries.push_back(std::move(entry));
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : opts.setEnv) entries.push_back(Widen(k) + L"=" + Widen(v));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
  });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

// A pipe whose child end is inheritable and ours is not.
bool MakePipe(HANDLE* child_end, HANDLE* our_end, bool child_reads) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) return false;
  *child_end = child_reads ? rd : wr;
  *our_end = child_reads ? wr : rd;
  // CreatePipe gives both ends the same inheritance, so ours is cleared afterwards. A child
  // holding a copy of our end would keep the pipe open after we close it.
  SetHandleInformation(*our_end, HANDLE_FLAG_INHERIT, 0);
  return true;
}

// Stands in for a stream that is not piped. Failure is INVALID_HANDLE_VALUE, not null, and Spawn
// tests for exactly that.
HANDLE OpenNull(bool child_reads) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return CreateFileW(L"NUL", child_reads ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     OPEN_EXISTING, 0, nullptr);
}

struct Started {
  HANDLE process = nullptr;
  HANDLE in = nullptr, out = nullptr, err = nullptr;  // our ends
};

// Starts `opts` with CreateProcessW. The program is resolved first and
// passed as the application name, so Windows' own search (which looks in
// the working folder) never runs. Only the three standard handles are
// inherited: the attribute list names them, so a handle that another
// thread made inheritable at the same moment does not leak in.
Error Spawn(const SpawnOptions& opts, Started& out) {
  if (opts.args.empty()) return Error("start: no program", ErrorKind::kPermanent);
  const std::string& name = opts.args[0];
  auto program = FindProgram(name);
  if (!program) return Error("start " + name + ": " + ErrnoText(ENOENT), ErrorKind::kIO);
  std::vector<std::string> args = opts.args;
  // The child sees the resolved path as its first argument, while error texts keep the name the
  // caller gave.
  args[0] = *program;
  std::wstring cmdline = Widen(QuoteWindowsCommandLine(args));
  std::wstring env = BuildEnvBlock(opts);

  HANDLE child[3] = {nullptr, nullptr, nullptr};
  HANDLE ours[3] = {nullptr, nullptr, nullptr};
  const bool piped[3] = {opts.pipeStdin, opts.pipeStdout, opts.pipeStderr};
  // Usable at any stage of the setup, since slots not yet filled are null and skipped.
  auto close_all = [&] {
    for (HANDLE h : child) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    for (HANDLE h : ours) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  };
  for (int i = 0; i < 3; ++i) {
    const bool child_reads = i == 0;
    if (piped[i]) {
      if (!MakePipe(&child[i], &ours[i], child_reads)) {
        const DWORD code = GetLastError();
        close_all();
        return Error("start " + name + ": pipe: " + win::Win32Text(code), ErrorKind::kIO);
      }
    } else {
      child[i] = OpenNull(child_reads);
      if (child[i] == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        child[i] = nullptr;
        close_all();
        return Error("start " + name + ": " + win::Win32Text(code), ErrorKind::kIO);
      }
    }
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child[0];
  si.StartupInfo.hStdOutput = child[1];
  si.StartupInfo.hStdError = child[2];
  SIZE_T attr_size = 0;
  // This sizing call is expected to fail; its purpose is to store the needed byte count in
  // attr_size.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  // The list stores a pointer to `child` rather than a copy, so the array must stay alive and
  // unchanged until CreateProcessW has returned.
  bool have_list = attr_size > 0 && InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                   UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, child, sizeof child,
                                             nullptr, nullptr);
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
  if (have_list) {
    si.lpAttributeList = attrs;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  const std::wstring app = Widen(*program);
  // CreateProcessW may write into the command line, hence the mutable buffer. Inheritance must be
  // TRUE here or the standard handles would not reach the child.
  const BOOL ok = CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, env.data(), nullptr,
                                 &si.StartupInfo, &pi);
  // Read at once, because the cleanup calls below can overwrite the thread's last error.
  const DWORD code = GetLastError();
  if (have_list) DeleteProcThreadAttributeList(attrs);
  // Our copies of the child's ends must go: while we held the write end of its stdout, our reads
  // would never see the end of the stream. Nulling them keeps close_all from closing them twice.
  for (HANDLE& h : child) {
    CloseHandle(h);
    h = nullptr;
  }
  if (!ok) {
    close_all();
    return Error("start " + name + ": " + win::Win32Text(code), ErrorKind::kIO);
  }
  CloseHandle(pi.hThread);
  out.process = pi.hProcess;
  // Ends that were not piped stay null, which Child::Start uses to leave the matching PipeEnd
  // empty.
  out.in = ours[0];
  out.out = ours[1];
  out.err = ours[2];
  return Error();
}

}  // namespace

std::optional<std::string> FindProgram(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const bool with_ext = HasExtension(name);
  // The exact name wins over the one with ".exe" added: "git" tries "git" and then "git.exe",
  // while "git.exe" is tried once.
  auto try_path = [&](const std::string& p) -> std::optional<std::string> {
    if (IsRegularFile(Widen(p))) return p;
    if (!with_ext && IsRegularFile(Widen(p + ".exe"))) return p + ".exe";
    return std::nullopt;
  };
  // A name with a separator is taken as a path and PATH is not searched.
  if (name.find_first_of("\\/") != std::string::npos) return try_path(name);
  const std::string path = os::GetEnv("PATH").value_or("");
  size_t start = 0;
  // With "A;B" (size 3) start goes 0, 2, 4 and the loop ends. An empty PATH gives one pass with an
  // empty entry, which is skipped.
  while (start <= path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // Only absolute folders: a relative entry would mean the working folder.
    if (IsAbsoluteDir(dir)) {
      if (dir.back() != '\\' && dir.back() != '/') dir.push_back('\\');
      if (auto found = try_path(dir + name)) return found;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, from
    // 260 to 520 and so on, until the path fits.
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.assign(buf.size() * 2, L'\0');
  }
}

PipeEnd::PipeEnd() : h_(nullptr) {}

PipeEnd::PipeEnd(PipeEnd&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }

PipeEnd& PipeEnd::operator=(PipeEnd&& o) noexcept {
  // Without this test a self-move would close the handle and then keep nothing.
  if (this != &o) {
    Close();
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

bool PipeEnd::valid() const { return h_ != nullptr; }

void PipeEnd::Close() {
  if (h_ != nullptr) CloseHandle(h_);
  h_ = nullptr;
}

int PipeEnd::Read(void* buf, size_t n, size_t& got) {
  DWORD done = 0;
  // The length is a 32-bit DWORD, so larger requests are capped at 1 GiB; an uncapped 4 GiB would
  // turn into 0. Callers must expect short reads.
  if (!::ReadFile(h_, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &done, nullptr)) {
    const DWORD code = GetLastError();
    // The writer closing its end counts as end of stream: success with `got` 0. Other errors leave
    // `got` untouched.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
      got = 0;
      return 0;
    }
    return win::ErrnoFromWin32(code);
  }
  got = done;
  return 0;
}

// Loops because one write may take only part of the data. After an error some bytes may already
// have been sent.
int PipeEnd::WriteAll(std::string_view data) {
  while (!data.empty()) {
    DWORD done = 0;
    if (!::WriteFile(h_, data.data(), static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30)), &done, nullptr)) {
      return win::ErrnoFromWin32(GetLastError());
    }
    data.remove_prefix(done);
  }
  return 0;
}

Child::~Child() {
  // Kill comes first, since Wait has no time limit and would otherwise block for as long as the
  // child runs.
  Kill();
  Wait();
  if (process_ != nullptr) CloseHandle(process_);
}

// A failed start leaves started_ false, so the same object can be started again.
Error Child::Start(const SpawnOptions& opts) {
  if (started_) return Error("start: already started", ErrorKind::kPermanent);
  Started s;
  if (Error e = Spawn(opts, s); !e.ok()) return e;
  process_ = s.process;
  started_ = true;
  if (s.in != nullptr) in_ = PipeEnd(s.in);
  if (s.out != nullptr) out_ = PipeEnd(s.out);
  if (s.err != nullptr) err_ = PipeEnd(s.err);
  return Error();
}

long Child::id() const { return started_ && process_ != nullptr ? static_cast<long>(GetProcessId(process_)) : 0; }

// The process handle stays open until destruction, so a Kill racing with
// Wait never meets a closed (or reused) handle.
void Child::Kill() {
  if (started_ && !reaped_ && process_ != nullptr) TerminateProcess(process_, 1);
}

int Child::Wait() {
  // Closing first gives the child end of input and makes writes to a full pipe fail instead of
  // blocking forever. Output must therefore be read before Wait.
  in_.Close();
  out_.Close();
  err_.Close();
  if (!started_ || reaped_) return code_;
  WaitForSingleObject(process_, INFINITE);
  DWORD code = 0;
  // Exit codes are unsigned in Windows, so a crash code such as 0xC0000005 comes back as
  // -1073741819.
  code_ = GetExitCodeProcess(process_, &code) ? static_cast<int>(code) : -1;
  reaped_ = true;
  return code_;
}

Error StartDetached(const std::vector<std::string>& args, std::function<void(int code)> on_exit) {
  SpawnOptions opts;
  opts.args = args;
  Started s;
  if (Error e = Spawn(opts, s); !e.ok()) return e;
  if (!on_exit) {
    CloseHandle(s.process);
    return Error();
  }
  // The thread owns the process handle and closes it before on_exit, which runs on this thread and
  // not on the caller's.
  std::thread([process = s.process, on_exit = std::move(on_exit)] {
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    const int result = GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
    CloseHandle(process);
    on_exit(result);
  }).detach();
  return Error();
}

namespace {

HANDLE StopEvent() {
  // Manual reset: once set the event stays set, so a stop that arrives before WaitStopSignal is
  // not lost.
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

std::atomic<DWORD> stop_kind{0};

BOOL WINAPI OnConsoleControl(DWORD kind) {
  DWORD expected = 0;
  // Stored plus one because CTRL_C_EVENT is 0, which here means no stop yet. The exchange succeeds
  // only from 0, so the first event decides the reason.
  stop_kind.compare_exchange_strong(expected, kind + 1);
  SetEvent(StopEvent());
  if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT) {
    // Returning would let Windows end the process at once; the waiting
    // thread stops the daemon and ends the process itself.
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

void BlockStopSignals() {
  // Creates the event before the handler can run.
  StopEvent();
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

std::string WaitStopSignal() {
  WaitForSingleObject(StopEvent(), INFINITE);
  // Undoes the shift: Ctrl+C is stored as 1 and read back as 0, giving "interrupt"; closing the
  // console is stored as 3, giving "terminated".
  const DWORD kind = stop_kind.load() - 1;
  return kind == CTRL_C_EVENT || kind == CTRL_BREAK_EVENT ? "interrupt" : "terminated";
}

}  // namespace drovel::common::proc
