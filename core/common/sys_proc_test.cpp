/*
 * Tests the process layer with real children by starting this same test program again. The
 * variable DROVEL_SYSPROC_CHILD names a role; a static initializer sees it, plays the role and
 * ends the process before main, so no test runs in a child. The parent side builds the options
 * with ChildOptions, starts the child, reads its pipes to the end and compares output and exit
 * code. The exact text each role prints is therefore a contract with the test that uses it.
 */
#include "common/sys_proc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "common/sys_os.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace drovel::common::proc {
namespace {

// ---- the child side: this test program doubles as the child process ------

std::vector<std::string> OwnArgs() {
  std::vector<std::string> out;
#ifdef _WIN32
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  // Starts at 1 to leave out the program's own path, as the POSIX branch does.
  for (int i = 1; i < n; ++i) {
    const std::wstring w = argv[i];
    // One UTF-16 unit needs at most three bytes in UTF-8, so four per unit always suffice; the
    // call's result then trims the string.
    std::string s(w.size() * 4, '\0');
    s.resize(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(),
                                                     static_cast<int>(s.size()), nullptr, nullptr)));
    out.push_back(s);
  }
  LocalFree(argv);
#else
  // A static initializer gets no argv, so the arguments are read back from the kernel, which
  // stores each one with a closing zero byte.
  std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
  std::string all;
  char buf[4096];
  size_t n;
  while (f != nullptr && (n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  if (f != nullptr) std::fclose(f);
  // The first zero ends the program name. For "prog", "a", "" the zeros are at 4, 6 and 7: the
  // text between 4 and 6 is "a", and nothing between 6 and 7 gives the empty argument.
  size_t pos = all.find('\0');
  while (pos != std::string::npos && pos + 1 <= all.size()) {
    size_t next = all.find('\0', pos + 1);
    if (next == std::string::npos) break;
    out.push_back(all.substr(pos + 1, next - pos - 1));
    pos = next;
  }
#endif
  return out;
}

void Out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  // Flushed at once because the parent may be blocked on this very text, as with "ready".
  std::fflush(stdout);
}

// Runs before main when the parent test asked for a child role, and ends
// the process there.
const bool kChildRole = [] {
  auto role = os::GetEnv("DROVEL_SYSPROC_CHILD");
  // The normal test run: nothing happens here and main starts as usual.
  if (!role) return false;
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  int code = 0;
  if (*role == "args") {
    for (const auto& a : OwnArgs()) Out("[" + a + "]\n");
  } else if (*role == "echo") {
    // Answers only after end of file, so a parent that pipes the input must close it or both sides
    // wait forever.
    std::string in;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) in.append(buf, n);
    Out("out:" + in);
    // The 4 is the length of "err:"; for "secret\n" that makes 7 + 4 = 11 bytes.
    std::fwrite(("err:" + in).data(), 1, in.size() + 4, stderr);
    std::fflush(stderr);
    code = 7;
  } else if (*role == "env") {
    for (const char* name : {"DROVEL_T_KEEP", "DROVEL_T_DROP", "DROVEL_T_SET"}) {
      Out(std::string(name) + "=" + os::GetEnv(name).value_or("<unset>") + "\n");
    }
  } else if (*role == "sleep") {
    // Longer than the 30 seconds the kill test allows, so that test can't pass by the child simply
    // finishing.
    std::this_thread::sleep_for(std::chrono::seconds(60));
  } else if (*role == "stop") {
    // Must precede "ready": the parent sends its signal on seeing that line, and an unblocked
    // signal would kill the child.
    BlockStopSignals();
    Out("ready\n");
    Out(WaitStopSignal() + "\n");
  }
  // _Exit need not flush stdio buffers, so this is done by hand. _Exit also skips the static
  // destructors of a program whose initialization is still under way.
  std::fflush(nullptr);
  std::_Exit(code);
}();

// ---- the parent side ------------------------------------------------------

std::string ReadAll(PipeEnd& p) {
  std::string out;
  char buf[4096];
  for (;;) {
    size_t got = 0;
    // A read error ends the loop just like end of file; the caller then notices it by the missing
    // text.
    if (p.Read(buf, sizeof buf, got) != 0 || got == 0) break;
    out.append(buf, got);
  }
  return out;
}

SpawnOptions ChildOptions(const std::string& role, std::vector<std::string> args = {}) {
  SpawnOptions o;
  o.args.push_back(ExecutablePath().value());
  for (auto& a : args) o.args.push_back(std::move(a));
  // The role travels in `setEnv`, so it arrives even when a test turns `inheritEnv` off.
  o.setEnv.push_back({"DROVEL_SYSPROC_CHILD", role});
  return o;
}

TEST(SysProc, QuotesWindowsCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  const Case cases[] = {
      {{"prog", "plain"}, "prog plain"},
      {{"prog", ""}, "prog \"\""},
      {{"C:\\Program Files\\7-Zip\\7z.exe", "x"}, "\"C:\\Program Files\\7-Zip\\7z.exe\" x"},
      {{"a b", "tab\there"}, "\"a b\" \"tab\there\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"C:\\dir\\"}, "C:\\dir\\"},
      {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
      {{"a\\\\\"b"}, "\"a\\\\\\\\\\\"b\""},
      {{"a&b|c^d%e%"}, "a&b|c^d%e%"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsCommandLine(c.args), c.want);
}

// Every argument reaches the child exactly, whatever it holds: on Windows
// this is the quoting above read back by the child's own runtime.
TEST(SysProc, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {"plain", "", "two words", "quote\"inside", "trailing\\",
                                         "dir with space\\", "a\\\\\"b", "&|<>^%PATH%", "中文 ü", "--", "-p"};
  Child c;
  SpawnOptions o = ChildOptions("args", args);
  o.pipeStdout = true;
  ASSERT_TRUE(c.Start(o).ok());
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  // Read before Wait, which closes the pipe. The brackets make empty arguments and blanks at the
  // edges visible.
  EXPECT_EQ(ReadAll(c.stdout_pipe()), want);
  EXPECT_EQ(c.Wait(), 0);
}

TEST(SysProc, PipesAndExitCode) {
  Child c;
  SpawnOptions o = ChildOptions("echo");
  o.pipeStdin = o.pipeStdout = o.pipeStderr = true;
  ASSERT_TRUE(c.Start(o).ok());
  ASSERT_EQ(c.stdin_pipe().WriteAll("secret\n"), 0);
  // Gives the child its end of file; without it the echo role would keep reading.
  c.stdin_pipe().Close();
  std::string err;
  // Both outputs are drained at the same time, so the child can't get stuck on a full error pipe
  // while this thread waits for the end of standard output.
  std::thread drain([&] { err = ReadAll(c.stderr_pipe()); });
  EXPECT_EQ(ReadAll(c.stdout_pipe()), "out:secret\n");
  drain.join();
  EXPECT_EQ(err, "err:secret\n");
  EXPECT_EQ(c.Wait(), 7);
  EXPECT_EQ(c.Wait(), 7) << "a second wait gives the same code";
}

TEST(SysProc, WriteToAChildThatLeftFailsQuietly) {
  Child c;
  SpawnOptions o = ChildOptions("args");
  o.pipeStdin = true;
  ASSERT_TRUE(c.Start(o).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int err = 0;
  // The child never reads; after it has gone the write fails (EPIPE) and
  // the process lives on.
  for (int i = 0; i < 64 && err == 0; ++i) err = c.stdin_pipe().WriteAll(std::string(65536, 'x'));
  EXPECT_NE(err, 0);
  EXPECT_EQ(c.Wait(), 0);
}

TEST(SysProc, Environment) {
  // Set in this process, because inheriting and `keepEnv` both draw on the parent's own
  // environment.
  ASSERT_TRUE(os::SetEnv("DROVEL_T_KEEP", "kept ü").ok());
  ASSERT_TRUE(os::SetEnv("DROVEL_T_DROP", "dropped").ok());
  {
    Child c;
    SpawnOptions o = ChildOptions("env");
    o.pipeStdout = true;
    o.setEnv.push_back({"DROVEL_T_SET", "set"});
    ASSERT_TRUE(c.Start(o).ok());
    EXPECT_EQ(ReadAll(c.stdout_pipe()), "DROVEL_T_KEEP=kept ü\nDROVEL_T_DROP=dropped\nDROVEL_T_SET=set\n");
    c.Wait();
  }
  {
    Child c;
    SpawnOptions o = ChildOptions("env");
    o.pipeStdout = true;
    // Only the kept name and the role variable from `setEnv` get through, so the other two print
    // as unset.
    o.inheritEnv = false;
    o.keepEnv = {"DROVEL_T_KEEP"};
    ASSERT_TRUE(c.Start(o).ok());
    EXPECT_EQ(ReadAll(c.stdout_pipe()), "DROVEL_T_KEEP=kept ü\nDROVEL_T_DROP=<unset>\nDROVEL_T_SET=<unset>\n");
    c.Wait();
  }
  (void)os::UnsetEnv("DROVEL_T_KEEP");
  (void)os::UnsetEnv("DROVEL_T_DROP");
}

TEST(SysProc, KillAndMissingProgram) {
  Child c;
  ASSERT_TRUE(c.Start(ChildOptions("sleep")).ok());
  const auto start = std::chrono::steady_clock::now();
  c.Kill();
  // On POSIX a killed child gives -1. The test asks only for a value other than 0, which the sleep
  // role would return had it run to its end.
  EXPECT_NE(c.Wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  Child none;
  SpawnOptions o;
  o.args = {"drovel-no-such-program"};
  const Error e = none.Start(o);
  EXPECT_EQ(e.message(), "start drovel-no-such-program: no such file or directory");
  // Start failed before any process existed, so Wait returns the initial code at once.
  EXPECT_EQ(none.Wait(), -1);
  EXPECT_FALSE(FindProgram("drovel-no-such-program").has_value());
  // A full path contains a separator and so bypasses the PATH search.
  EXPECT_TRUE(FindProgram(ExecutablePath().value()).has_value());
}

TEST(SysProc, DetachedChildReportsItsExit) {
  std::promise<int> done;
  auto fut = done.get_future();
  SpawnOptions o = ChildOptions("echo");
  // StartDetached takes no environment options, so the role goes through this process's own
  // environment. It can be removed right after the start, since the child has its own copy by
  // then.
  ASSERT_TRUE(os::SetEnv("DROVEL_SYSPROC_CHILD", "echo").ok());
  const Error e = StartDetached({ExecutablePath().value()}, [&done](int code) { done.set_value(code); });
  (void)os::UnsetEnv("DROVEL_SYSPROC_CHILD");
  ASSERT_TRUE(e.ok()) << e.message();
  // The callback sets the promise on another thread; the limit turns a lost exit report into a
  // failure instead of a hang. The child's input is the null device, so the echo role ends at once
  // with 7.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(fut.get(), 7);
}

#ifndef _WIN32
TEST(SysProc, StopSignalIsTaken) {
  for (int sig : {SIGINT, SIGTERM}) {
    Child c;
    SpawnOptions o = ChildOptions("stop");
    o.pipeStdout = true;
    ASSERT_TRUE(c.Start(o).ok());
    char buf[16];
    size_t got = 0;
    // 6 is the length of "ready\n". Waiting for it proves that the child has blocked the signals
    // before one is sent.
    ASSERT_EQ(c.stdout_pipe().Read(buf, 6, got), 0);
    ASSERT_EQ(std::string(buf, got), "ready\n");
    // Sent directly because Child::Kill uses SIGKILL, which can't be blocked or waited for.
    ASSERT_EQ(::kill(static_cast<pid_t>(c.id()), sig), 0);
    EXPECT_EQ(ReadAll(c.stdout_pipe()), sig == SIGINT ? "interrupt\n" : "terminated\n");
    // 0 shows that the child took the signal and left normally; death by the signal would give -1.
    EXPECT_EQ(c.Wait(), 0);
  }
}
#endif

}  // namespace
}  // namespace drovel::common::proc
