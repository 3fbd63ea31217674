// Child processes and stop signals through one small API: posix_spawn and
// signals on POSIX (sys_proc_posix.cpp), CreateProcessW and the console
// control handler on Windows (sys_proc_windows.cpp). No shell or command
// interpreter ever sees an argument: on POSIX the argument vector goes to
// the program as it is; on Windows it is quoted into one command line by
// the rules that the C runtime and CommandLineToArgvW use to split it again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace drovel::common::proc {

// The Windows command line for `args`, each argument quoted so that the
// program's runtime splits the line back into exactly these arguments
// (pure; exposed for tests on every platform).
std::string QuoteWindowsCommandLine(const std::vector<std::string>& args);

// The full path of a program: `name` itself when it holds a separator,
// else the first match in the folders of PATH (never the working folder;
// on Windows "name.exe" when `name` has no extension). nullopt when none.
std::optional<std::string> FindProgram(const std::string& name);

// The full path of the running program.
std::optional<std::string> ExecutablePath();

struct SpawnOptions {
  // args[0] is the program: a path, or a name looked up by FindProgram.
  std::vector<std::string> args;
  // Pipes to the child's standard streams; each stream not piped is the
  // null device.
  bool pipeStdin = false;
  bool pipeStdout = false;
  bool pipeStderr = false;
  // The child's environment: ours when `inheritEnv`, else only the
  // variables named in `keepEnv` (and, on Windows, SystemRoot and windir,
  // without which many programs fail); then `setEnv` on top.
  bool inheritEnv = true;
  std::vector<std::string> keepEnv;
  std::vector<std::pair<std::string, std::string>> setEnv;
};

// One end of a pipe to a child. Move-only; closed on destruction.
class PipeEnd {
 public:
#ifdef _WIN32
  using Native = void*;
#else
  using Native = int;
#endif
  PipeEnd();
  explicit PipeEnd(Native h) : h_(h) {}
  PipeEnd(PipeEnd&& o) noexcept;
  PipeEnd& operator=(PipeEnd&& o) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { Close(); }
  bool valid() const;
  void Close();
  // Reads up to `n` bytes; `got` = 0 when the child closed its end. 0 or an
  // errno value.
  int Read(void* buf, size_t n, size_t& got);
  // Writes all of `data`; EPIPE (never a signal) when the child closed its
  // end.
  int WriteAll(std::string_view data);

 private:
  Native h_;
};

// A running child process. Destroying it kills and reaps the child.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts the child. The error reads "start <program>: <reason>".
  Error Start(const SpawnOptions& opts);
  PipeEnd& stdin_pipe() { return in_; }
  PipeEnd& stdout_pipe() { return out_; }
  PipeEnd& stderr_pipe() { return err_; }
  // Ends the child at once (SIGKILL, TerminateProcess). Safe before Start,
  // after Wait, and from another thread while Wait or a pipe read waits.
  void Kill();
  // Waits for the child's end; its exit code, -1 when a signal ended it or
  // it never started. Later calls give the same code.
  int Wait();
  bool started() const { return started_; }
  // The child's process id (0 before Start).
  long id() const;

 private:
  PipeEnd in_, out_, err_;
  bool started_ = false;
  std::atomic<bool> reaped_{false};
  std::mutex killMu_;  // orders Kill against the reaping of the child
  int code_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;
#else
  int pid_ = -1;
#endif
};

// The outcome of Run.
struct RunResult {
  int code = -1;           // exit code; -1 when killed
  std::string out;         // standard output, up to the cap
  bool timedOut = false;  // killed at the time-out
};
// Runs a program to its end, capturing its standard output (the first
// `max_output` bytes kept, the rest read and dropped); standard input and
// error are the null device unless `opts` pipes them. A run that lasts past
// `timeout` is killed. Fails only when the program cannot be started.
Result<RunResult> Run(SpawnOptions opts, std::chrono::milliseconds timeout, size_t max_output);

// Starts a program in the background and does not wait for it; its exit is
// collected on a thread of its own, which then calls `on_exit` (when given)
// with the exit code (-1 when a signal ended it). Its standard streams are
// the null device.
Error StartDetached(const std::vector<std::string>& args, std::function<void(int code)> on_exit = {});

// Stop requests to the process: SIGINT and SIGTERM on POSIX; Ctrl+C,
// Ctrl+Break, closing the console, logoff and shutdown on Windows.
// BlockStopSignals must run before any thread starts (on POSIX the signals
// are blocked so that only WaitStopSignal takes them); WaitStopSignal then
// returns "interrupt" (SIGINT, Ctrl+C, Ctrl+Break) or "terminated". On
// Windows a console close, logoff or shutdown keeps the handler thread
// waiting, so the caller has time to stop and end the process itself.
void BlockStopSignals();
std::string WaitStopSignal();

}  // namespace drovel::common::proc
