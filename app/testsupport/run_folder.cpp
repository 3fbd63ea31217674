#include "run_folder.h"

#include <QDir>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#endif

namespace drovel::testsupport {

namespace {

#ifdef Q_OS_LINUX
// Starts the watcher of `path` and returns the end of the pipe that the
// program keeps open for its life (-1 if there is no watcher). The watcher
// reads the other end; reading ends once every writer is gone, however the
// program ended. The program's end is close-on-exec, so processes the
// tests start do not keep the folder alive.
int watchFromOutside(const std::string& path) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (child == 0) {
    // A session of its own and a second fork, so that init adopts the
    // watcher and killing the program's process tree passes it by.
    setsid();
    if (fork() != 0) _exit(0);
    close(fds[1]);
    // Nothing of the program's is held: no output pipe a caller waits on
    // for its end, no working folder.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) close(null);
    }
    if (fds[0] > 3) close_range(3, fds[0] - 1, 0);
    close_range(fds[0] + 1, ~0U, 0);
    if (chdir("/") != 0) _exit(1);
    char byte;
    while (read(fds[0], &byte, 1) != 0) {
      if (errno != EINTR) break;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    _exit(0);
  }
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return fds[1];
}
#endif

}  // namespace

RunFolder::RunFolder(const QString& name) : m_dir(QDir::tempPath() + u'/' + name + QStringLiteral("-XXXXXX")) {
  if (!m_dir.isValid()) return;
  const QByteArray path = QFile::encodeName(m_dir.path());
#ifdef Q_OS_WIN
  qputenv("TMP", QDir::toNativeSeparators(m_dir.path()).toLocal8Bit());
  qputenv("TEMP", QDir::toNativeSeparators(m_dir.path()).toLocal8Bit());
#else
  qputenv("TMPDIR", path);
#endif
#ifdef Q_OS_LINUX
  m_watcherPipe = watchFromOutside(path.toStdString());
#endif
}

RunFolder::~RunFolder() {
  if (m_dir.isValid()) m_dir.remove();
#ifdef Q_OS_LINUX
  // The folder is gone; the watcher ends with nothing left to do.
  if (m_watcherPipe >= 0) close(m_watcherPipe);
#endif
}

}  // namespace drovel::testsupport
