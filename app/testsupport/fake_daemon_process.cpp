/*
 * Runs the fake daemon as a child process and exchanges everything with it through files in one
 * temporary folder. The constructor writes the control file and passes the file paths in the
 * environment; start() launches the script and waits for the port file. From then on setControl()
 * replaces the control file and requests() parses the log. Paths handed to the child go through
 * hostPath(), while this side opens the same files by its own paths.
 */
#include "testsupport/fake_daemon_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QThread>

#include "bridge/daemon_files.h"

#ifdef Q_OS_WIN
#include <QDir>
#include <windows.h>
#endif

namespace drovel::app::testing {

namespace {

#ifdef Q_OS_WIN
// Under Wine the fake daemon is a Linux program: it is given its paths in
// Linux form (Wine's own mapping of a Windows path).
QString unixPath(const QString& path) {
  using ToUnix = char*(CDECL*)(LPCWSTR);
  // Looked up at run time because only Wine's kernel32 exports it; on real Windows it is null and
  // the path comes back unchanged.
  static const auto toUnix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  const QString native = QDir::toNativeSeparators(path);
  char* converted = toUnix ? toUnix(reinterpret_cast<LPCWSTR>(native.utf16())) : nullptr;
  if (!converted) return path;
  const QString out = QString::fromLocal8Bit(converted);
  // Wine allocates the result on the process heap, so it is copied above and released here.
  HeapFree(GetProcessHeap(), 0, converted);
  return out;
}
// Wine starts a Linux program on its own: the Windows handle ends at once,
// so the process can be neither watched nor killed through it. The fake
// daemon ends when its folder goes instead.
constexpr bool kDetachedHelper = true;
const QString kPython = QStringLiteral("Z:/usr/bin/python3");
#else
QString unixPath(const QString& path) { return path; }
constexpr bool kDetachedHelper = false;
const QString kPython = QStringLiteral("python3");
#endif

}  // namespace

QString FakeDaemonProcess::hostPath(const QString& path) { return unixPath(path); }

QString FakeDaemonProcess::scriptPath() {
  return qEnvironmentVariable("DROVEL_TEST_SOURCE_DIR") + QStringLiteral("/tests/app/fake_daemon.py");
}

FakeDaemonProcess::FakeDaemonProcess(const Json& control, const QList<std::pair<QString, QString>>& env) {
  setControl(control);
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  const QString dir = hostPath(m_dir.path());
  e.insert("DROVEL_DEBUG_PORT", "0");
  e.insert("DROVEL_PORT_FILE", dir + "/port");
  e.insert("DROVEL_FAKE_CONTROL", dir + "/control.json");
  e.insert("DROVEL_FAKE_LOG", dir + "/requests.log");
  e.insert("DROVEL_APP_DATA_DIR", dir + "/app");
  if (kDetachedHelper) e.insert("DROVEL_FAKE_STOP_WITH", dir);
  // The caller's entries go in last, so they override the defaults above.
  for (const auto& [k, v] : env) e.insert(k, v);
  m_process.setProcessEnvironment(e);
  m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  m_process.setStandardOutputFile(m_dir.filePath("stdout"));
}

FakeDaemonProcess::~FakeDaemonProcess() {
  if (m_process.state() != QProcess::NotRunning) {
    m_process.kill();
    // Waiting up to 5 s lets the process let go of its files before m_dir removes the folder.
    m_process.waitForFinished(5000);
  }
}

void FakeDaemonProcess::serveHttps() {
  QProcessEnvironment e = m_process.processEnvironment();
  e.insert(QStringLiteral("DROVEL_FAKE_TLS_DIR"), hostPath(m_dir.path()));
  m_process.setProcessEnvironment(e);
}

bool FakeDaemonProcess::start() {
  m_process.start(kPython, {scriptPath()});
  if (!m_process.waitForStarted(30000)) return false;
  const QDeadlineTimer deadline(60000);
  while (!deadline.hasExpired()) {
    if (const auto p = daemon_files::readPortFile(m_dir.filePath("port"))) {
      m_port = *p;
      return true;
    }
    // An early exit ends the wait at once instead of after the full minute. A detached helper's
    // handle has always ended by now, so there only the deadline counts.
    if (!kDetachedHelper && m_process.state() == QProcess::NotRunning) return false;
    // Lets QProcess notice that the child has ended.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(20);
  }
  return false;
}

QString FakeDaemonProcess::apiTokenFile() const { return m_dir.filePath("app/api_token"); }

QByteArray FakeDaemonProcess::apiToken() const {
  return daemon_files::readApiToken(apiTokenFile()).value_or(QByteArray());
}

void FakeDaemonProcess::setControl(const Json& control) {
  // The text is written under a temporary name and then renamed, so the daemon can't read a
  // half-written file.
  QFile f(m_dir.filePath("control.json.tmp"));
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    f.write(dumpJson(control));
    f.close();
    // QFile::rename() doesn't overwrite, so the old file has to go first.
    QFile::remove(m_dir.filePath("control.json"));
    f.rename(m_dir.filePath("control.json"));
  }
}

QList<Json> FakeDaemonProcess::requests() const {
  QList<Json> out;
  QFile f(m_dir.filePath("requests.log"));
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n')) {
    // The log's last newline leaves an empty piece: "a\nb\n" splits into three, of which two are
    // parsed.
    if (!line.trimmed().isEmpty()) out.append(parseJson(line));
  }
  return out;
}

void FakeDaemonProcess::clearRequests() { QFile::remove(m_dir.filePath("requests.log")); }

int freeLoopbackPort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  // The listener closes on return, which frees the port for the caller.
  return s.serverPort();
}

}  // namespace drovel::app::testing
