/*
 * Starts programs through QProcess, and checks or ends processes by id with the platform's own
 * calls. start() sets environment, output and session before the launch, waits until the program
 * runs, and hands the QProcess to a QtChildProcess, which turns its finished signal into one exit
 * code and the exited signal. isOwnProcess() and terminate() keep no state and need no child
 * object, so they also work on a process this app did not start; terminate() does not ask whose
 * process it is, so a caller has to check first.
 */
#include "bridge/process_launcher.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <windows.h>

#include <vector>
#endif

namespace drovel::app {

// Takes over the QProcess, which must already be started: the id is copied here because QProcess
// reports 0 once the child has ended.
QtChildProcess::QtChildProcess(QProcess* process) : m_process(process), m_pid(process->processId()) {
  connect(m_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
    // On a crash Unix gives the signal number as the code, so SIGKILL reads -9 while a plain exit
    // 3 stays 3. It is stored before the signal goes out, so a slot can already call exitCode().
    m_exitCode = status == QProcess::CrashExit ? -code : code;
    emit exited(*m_exitCode);
  });
}

QtChildProcess::~QtChildProcess() {
  // The QProcess may live on after this object, and its finished signal must not reach a destroyed
  // one.
  m_process->disconnect(this);
  if (m_process->state() != QProcess::NotRunning) {
    // Deleting a QProcess kills its child; the daemon must go on running,
    // so the object is left behind on purpose.
    return;
  }
  delete m_process;
}

bool QtChildProcess::isRunning() const { return !m_exitCode && m_process->state() != QProcess::NotRunning; }

qint64 QtChildProcess::pid() const { return m_pid; }

void QtChildProcess::kill() {
  if (m_process->state() != QProcess::NotRunning) m_process->kill();
}

std::unique_ptr<ChildProcess> QtProcessLauncher::start(const LaunchSpec& spec, QString* error) {
  auto* p = new QProcess();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Inserted after the app's own variables, so a name present in both takes the extra value.
  for (const auto& [k, v] : spec.extraEnv) env.insert(k, v);
  p->setProcessEnvironment(env);
  if (!spec.workingDir.isEmpty()) p->setWorkingDirectory(spec.workingDir);
  if (spec.logFile.isEmpty()) {
    p->setProcessChannelMode(QProcess::ForwardedChannels);
  } else {
    // Append keeps earlier runs in the log and lets both streams write to one file without
    // overwriting each other.
    p->setStandardOutputFile(spec.logFile, QIODevice::Append);
    p->setStandardErrorFile(spec.logFile, QIODevice::Append);
  }
  // The child reads end-of-file at once instead of waiting on the app's input.
  p->setStandardInputFile(QProcess::nullDevice());
#ifdef Q_OS_UNIX
  // Runs in the child between fork and exec, where only async-signal-safe calls are allowed;
  // setsid is one.
  p->setChildProcessModifier([] { ::setsid(); });
#endif
  p->start(spec.program, spec.arguments, QIODevice::ReadOnly);
  // Blocks without a time limit until the program runs or fails to start, so the id is known when
  // the child object is built.
  if (!p->waitForStarted(-1)) {
    if (error) *error = p->errorString();
    delete p;
    return nullptr;
  }
  return std::make_unique<QtChildProcess>(p);
}


#if defined(Q_OS_LINUX)

bool QtProcessLauncher::isOwnProcess(qint64 pid, const QString& program) const {
  // Zero and negative ids name process groups, not one process.
  if (pid <= 0) return false;
  const QByteArray dir = "/proc/" + QByteArray::number(pid);
  struct stat st {};
  if (::stat(dir.constData(), &st) != 0 || st.st_uid != ::getuid()) return false;
  // The executable itself; a replaced file reads " (deleted)" after its
  // name.
  QString exe = QFileInfo(QString::fromLocal8Bit(dir + "/exe")).symLinkTarget();
  // Chops the 10 characters of the suffix, so a daemon whose file was replaced by an update is
  // still recognised.
  if (exe.endsWith(QLatin1String(" (deleted)"))) exe.chop(10);
  return !exe.isEmpty() && QFileInfo(exe).fileName() == program;
}

bool QtProcessLauncher::terminate(qint64 pid, bool force) {
  // kill() with 0 would signal the app's own process group, and with -1 every process it may
  // signal.
  if (pid <= 0) return false;
  if (force) return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
  const bool asked = ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
  // A stopped process (SIGSTOP) would hold the request until continued.
  if (asked) ::kill(static_cast<pid_t>(pid), SIGCONT);
  return asked;
}

#elif defined(Q_OS_WIN)

namespace {

// The user of a process's token (or of this process's, for the current
// process handle); false when it cannot be read.
bool ProcessUser(HANDLE process, std::vector<unsigned char>& buf) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
  DWORD len = 0;
  // With no buffer the call fails but reports the size needed, which the second call then uses.
  GetTokenInformation(token, ::TokenUser, nullptr, 0, &len);
  buf.assign(len, 0);
  const BOOL ok = len > 0 && GetTokenInformation(token, ::TokenUser, buf.data(), len, &len);
  CloseHandle(token);
  return ok;
}

}  // namespace

bool QtProcessLauncher::isOwnProcess(qint64 pid, const QString& program) const {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  wchar_t path[32768];
  DWORD n = sizeof path / sizeof path[0];
  bool same = false;
  if (QueryFullProcessImageNameW(h, 0, path, &n)) {
    // Windows file names ignore case, hence the looser comparison than on Linux.
    same = QFileInfo(QString::fromWCharArray(path, static_cast<int>(n))).fileName().compare(program, Qt::CaseInsensitive) == 0;
  }
  // Each Sid points into its buffer, so both buffers must live until EqualSid has run.
  std::vector<unsigned char> theirs, mine;
  const bool owned = same && ProcessUser(h, theirs) && ProcessUser(GetCurrentProcess(), mine) &&
                     EqualSid(reinterpret_cast<TOKEN_USER*>(theirs.data())->User.Sid,
                              reinterpret_cast<TOKEN_USER*>(mine.data())->User.Sid);
  CloseHandle(h);
  return owned;
}

bool QtProcessLauncher::terminate(qint64 pid, bool) {
  // A console program started without a console has no gentler way in.
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  const BOOL ok = TerminateProcess(h, 1);
  CloseHandle(h);
  return ok;
}

#else

// On other platforms no process is ever taken for the app's own, and none is signalled.
bool QtProcessLauncher::isOwnProcess(qint64, const QString&) const { return false; }
bool QtProcessLauncher::terminate(qint64, bool) { return false; }

#endif

}  // namespace drovel::app
