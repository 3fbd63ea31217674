// POSIX implementation of the process layer.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "common/files.h"
#include "common/sys_os.h"
#include "common/sys_proc.h"

extern char** environ;

namespace drovel::common::proc {

// A name with a slash is checked as it stands and never searched for. Otherwise the folders of
// PATH are tried in order and the first runnable file wins.
std::optional<std::string> FindProgram(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto runnable = [](const std::string& p) {
    struct stat st {};
    // The regular-file test matters because X_OK also succeeds on folders, where it means the
    // right to search them.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return runnable(name) ? std::optional<std::string>(name) : std::nullopt;
  const std::string path = os::GetEnv("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  // `<=` lets the last entry end the loop: for "/a:/b" (size 5) `start` goes 0, 3, 6. An empty
  // entry at the end is visited too and then skipped by the test below.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    // Only absolute folders: an empty or relative entry would mean the
    // working folder.
    if (!dir.empty() && dir[0] == '/') {
      const std::string cand = dir + "/" + name;
      if (runnable(cand)) return cand;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path without an error and adds no terminator, so a completely filled
  // buffer may hold a shortened path and counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

PipeEnd::PipeEnd() : h_(-1) {}

// The source gives up its descriptor; otherwise both destructors would close the same number.
PipeEnd::PipeEnd(PipeEnd&& o) noexcept : h_(o.h_) { o.h_ = -1; }

PipeEnd& PipeEnd::operator=(PipeEnd&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = o.h_;
    o.h_ = -1;
  }
  return *this;
}

bool PipeEnd::valid() const { return h_ >= 0; }

void PipeEnd::Close() {
  if (h_ >= 0) ::close(h_);
  // Makes a second Close a no-op. Closing the old number again could hit a descriptor opened in
  // the meantime.
  h_ = -1;
}

int PipeEnd::Read(void* buf, size_t n, size_t& got) {
  for (;;) {
    const ssize_t r = ::read(h_, buf, n);
    if (r >= 0) {
      // 0 bytes means end of file: every copy of the write end is closed, in this process too.
      got = static_cast<size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end
// the daemon: the signal is blocked on this thread for the write and a
// pending one consumed.
int PipeEnd::WriteAll(std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // The old mask is kept so that the caller's own choice for SIGPIPE is restored at the end.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  int err = 0;
  while (!data.empty()) {
    const ssize_t w = ::write(h_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // A write may take only part of the data; the rest goes out in the next round.
    data.remove_prefix(static_cast<size_t>(w));
  }
  if (err == EPIPE) {
    struct timespec zero {};
    // The zero time-out makes this a poll that never blocks. The signal must be taken before the
    // old mask returns, or it would be delivered at that moment.
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

namespace {

// Filters the current environment, then appends `setEnv`. An inherited entry with a name in
// `setEnv` is dropped first, so the child doesn't see an old and a new value. It walks `environ`
// directly, so no other thread may change the environment meanwhile.
std::vector<std::string> BuildEnv(const SpawnOptions& opts) {
  std::vector<std::string> env;
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const std::string name = name_of(entry);
    bool keep = opts.inheritEnv;
    for (const auto& k : opts.keepEnv) keep = keep || k == name;
    // `setEnv` has the last word: with PATH in both `keepEnv` and `setEnv`, the loop above keeps
    // the inherited PATH and this one drops it again.
    for (const auto& [k, v] : opts.setEnv) keep = keep && k != name;
    if (keep) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : opts.setEnv) env.push_back(k + "=" + v);
  return env;
}

int OpenNull(int flags) { return ::open("/dev/null", flags | O_CLOEXEC); }

}  // namespace

// The kill has to come first, or Wait would block until the child ended by itself. For a child
// that never started or is already reaped, both do nothing harmful.
Child::~Child() {
  Kill();
  Wait();
}

Error Child::Start(const SpawnOptions& opts) {
  // `started_` is never reset, so a Child object runs one program at most, even after Wait.
  if (started_ || opts.args.empty()) return Error("start: no program", ErrorKind::kPermanent);
  const std::string& name = opts.args[0];
  auto program = FindProgram(name);
  if (!program) return Error("start " + name + ": " + ErrnoText(ENOENT), ErrorKind::kIO);

  // The child's ends (in[0], out[1], err[1]) and ours, all close-on-exec:
  // the child gets its ends through dup2 only.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  // Fills one stream's pair and returns 0 or an errno value. Without a pipe only the child's slot
  // is set, to the null device, and ours stays -1; the dup2 and close steps below then need no
  // special case.
  auto make = [&](bool piped, int (&p)[2], bool child_reads) -> int {
    if (piped) return ::pipe2(p, O_CLOEXEC) == 0 ? 0 : errno;
    const int fd = OpenNull(child_reads ? O_RDONLY : O_WRONLY);
    if (fd < 0) return errno;
    p[child_reads ? 0 : 1] = fd;
    return 0;
  };
  int rc = make(opts.pipeStdin, in, true);
  if (rc == 0) rc = make(opts.pipeStdout, out, false);
  if (rc == 0) rc = make(opts.pipeStderr, err, false);
  if (rc != 0) {
    close_all();
    return Error("start " + name + ": pipe: " + ErrnoText(rc), ErrorKind::kIO);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 gives the child descriptors 0, 1 and 2 without the close-on-exec flag, so these survive
  // the exec while the originals vanish.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Nothing of the daemon's (sockets, files) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> argv;
  // The pointers refer to strings in `opts.args`, `program` and, below, `env`; all of these must
  // stay alive and unchanged until posix_spawn returns.
  for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv[0] = const_cast<char*>(program->c_str());
  argv.push_back(nullptr);
  std::vector<std::string> env = BuildEnv(opts);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and doesn't report through errno. The path is
  // already resolved, so no second PATH search takes place.
  rc = ::posix_spawn(&pid, program->c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Our copies of the child's ends must go: while we held the write end of its output, reading
  // that pipe would never reach end of file. Setting -1 keeps `close_all` from closing them twice.
  for (int* fd : {&in[0], &out[1], &err[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (rc != 0) {
    close_all();
    return Error("start " + name + ": " + ErrnoText(rc), ErrorKind::kIO);
  }
  pid_ = pid;
  started_ = true;
  // From here the PipeEnd owns the descriptor. A stream without a pipe leaves its PipeEnd invalid.
  if (opts.pipeStdin) in_ = PipeEnd(in[1]);
  if (opts.pipeStdout) out_ = PipeEnd(out[0]);
  if (opts.pipeStderr) err_ = PipeEnd(err[0]);
  return Error();
}

long Child::id() const { return started_ ? pid_ : 0; }

void Child::Kill() {
  std::lock_guard<std::mutex> lock(killMu_);
  // After reaping, the pid may belong to another process, so `reaped_` is checked under the lock
  // that Wait holds while it reaps.
  if (started_ && !reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

int Child::Wait() {
  // Closing the input lets a child that reads to end of file finish. Output not read by now is
  // lost, so callers read the pipes before they wait.
  in_.Close();
  out_.Close();
  err_.Close();
  if (!started_ || reaped_) return code_;
  // Waits without reaping first: until the child is reaped its pid cannot
  // be reused, so a Kill under the same lock never hits another process.
  siginfo_t info {};
  // The lock isn't held during this long wait, so another thread can still call Kill and thereby
  // end it.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(killMu_);
  int status = 0;
  // Returns at once, since the child has already ended; this call frees the pid.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // exit(7) gives 7; death by SIGKILL has no exit status and gives -1.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return code_;
}

Error StartDetached(const std::vector<std::string>& args, std::function<void(int code)> on_exit) {
  // On the heap because a Child can be neither copied nor moved, while ownership has to pass to
  // the thread.
  auto child = std::make_unique<Child>();
  SpawnOptions opts;
  opts.args = args;
  // On failure only the error is returned; `on_exit` isn't called.
  if (Error e = child->Start(opts); !e.ok()) return e;
  // A thread of its own reaps the child, so no zombie stays behind.
  std::thread([c = std::move(child), on_exit = std::move(on_exit)]() mutable {
    const int code = c->Wait();
    // Runs on the detached thread, so whatever the callback refers to must still exist when the
    // child ends.
    if (on_exit) on_exit(code);
  }).detach();
  return Error();
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads started later inherit this mask. One started earlier could still take the signal and
  // end the process by the default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string WaitStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  // sigwait removes the pending signal, so its default action doesn't run. The set must match the
  // one blocked in BlockStopSignals.
  while (sigwait(&set, &sig) != 0) {
  }
  return sig == SIGINT ? "interrupt" : "terminated";
}

}  // namespace drovel::common::proc
