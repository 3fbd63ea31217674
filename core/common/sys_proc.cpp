// Parts of the process layer that are the same on every platform.
#include "common/sys_proc.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace drovel::common::proc {

// The rules of the C runtime and CommandLineToArgvW: an argument without
// blanks or quotes stays as it is; otherwise it is wrapped in quotes, a
// quote inside is escaped with a backslash, and backslashes are doubled
// where they precede a quote (an inner one or the closing one), because only
// there do they escape. Elsewhere backslashes are literal.
std::string QuoteWindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i > 0) line.push_back(' ');
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += a;
      continue;
    }
    line.push_back('"');
    size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line.push_back(c);
    }
    line.append(backslashes * 2, '\\');
    line.push_back('"');
  }
  return line;
}

Result<RunResult> Run(SpawnOptions opts, std::chrono::milliseconds timeout, size_t max_output) {
  opts.pipeStdout = true;
  Child child;
  if (Error e = child.Start(opts); !e.ok()) return e;
  child.stdin_pipe().Close();
  // A watchdog kills the child at the time-out; the read below then ends
  // with the child's end of the pipe.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false, killed = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, timeout, [&] { return finished; })) {
      killed = true;
      child.Kill();
    }
  });
  RunResult result;
  char buf[4096];
  for (;;) {
    size_t got = 0;
    if (child.stdout_pipe().Read(buf, sizeof buf, got) != 0 || got == 0) break;
    if (result.out.size() < max_output) result.out.append(buf, std::min(got, max_output - result.out.size()));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  result.code = child.Wait();
  result.timedOut = killed;
  if (killed) result.code = -1;
  return result;
}

}  // namespace drovel::common::proc
