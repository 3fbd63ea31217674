/*
 * Runs a second daemon in its own network namespace and talks to it over HTTP. start() prepares a
 * private folder and environment, launches the process, then waits for the port file, a healthy
 * answer and a device id in that order, since each step needs the one before. api() depends on the
 * port and secret that start() reads.
 */
#include "testsupport/ns_peer.h"

// Network namespaces exist only on Linux; elsewhere the helper is empty.
#ifdef Q_OS_LINUX

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include "bridge/daemon_files.h"
#include "testsupport/ns_request.h"

namespace drovel::app::testing {

namespace {

// Polls `ready` until it holds or 30 s passed.
template <typename F>
bool waitFor(F ready) {
  // Blocks the thread without running an event loop. `ready` is tested before the deadline, so it
  // is tried at least once.
  QDeadlineTimer deadline(30000);
  while (!ready()) {
    if (deadline.hasExpired()) return false;
    QThread::msleep(50);
  }
  return true;
}

}  // namespace

std::optional<QString> NsPeer::start(const QString& dir, const QString& name, const QString& logFile) {
  m_dir = dir;
  m_ns = qEnvironmentVariable("DROVEL_E2E_NS_B");
  if (!QDir().mkpath(dir + QStringLiteral("/tmp"))) return QStringLiteral("cannot make ") + dir;
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  // Drops the inherited DROVEL_ settings so that the test's own do not reach this daemon. keys()
  // returns a separate list, which makes removal inside the loop valid.
  for (const QString& k : e.keys())
    if (k.startsWith(QLatin1String("DROVEL_"))) e.remove(k);
  e.insert(QStringLiteral("HOME"), dir);
  e.insert(QStringLiteral("TMPDIR"), dir + QStringLiteral("/tmp"));
  e.insert(QStringLiteral("DROVEL_APP_DATA_DIR"), dir + QStringLiteral("/app"));
  e.insert(QStringLiteral("DROVEL_DOWNLOAD_DIR"), downloads());
  e.insert(QStringLiteral("DROVEL_PORT_FILE"), dir + QStringLiteral("/port"));
  e.insert(QStringLiteral("DROVEL_DEVICE_NAME"), name);
  e.insert(QStringLiteral("DROVEL_RECEIVE_CONFIRM"), QStringLiteral("0"));
  m_process.setProcessEnvironment(e);
  m_process.setStandardOutputFile(logFile);
  m_process.setProcessChannelMode(QProcess::MergedChannels);
  // The process started here is the namespace helper, so waitForStarted() proves only that the
  // helper runs. Its variables come from this program's environment, not from the filtered `e`.
  m_process.start(qEnvironmentVariable("DROVEL_E2E_NETNS_PAIR"),
                  {QStringLiteral("exec"), qEnvironmentVariable("DROVEL_E2E_PAIR_ID"), QStringLiteral("b"),
                   QStringLiteral("--"), qEnvironmentVariable("DROVEL_DAEMON_PATH")});
  if (!m_process.waitForStarted()) return QStringLiteral("the daemon did not start");
  const QString portFile = dir + QStringLiteral("/port");
  // A missing file has size 0 as well, so one test covers both absent and still empty.
  if (!waitFor([&] { return QFile(portFile).size() > 0; })) return QStringLiteral("no port file");
  m_port = daemon_files::readPortFile(portFile).value_or(0);
  // Written before the port file.
  m_token = daemon_files::readApiToken(dir + QStringLiteral("/app/api_token")).value_or(QByteArray());
  if (m_port <= 0 || m_token.isEmpty()) return QStringLiteral("no port or no API secret");
  // A refused connection gives status 0, which simply leads to another try.
  if (!waitFor([&] { return api("GET", QStringLiteral("/healthz")).first == 200; }))
    return QStringLiteral("the daemon does not answer");
  const auto self = api("GET", QStringLiteral("/self"));
  // The body is a null Json when it did not parse, so its type and key are checked before the
  // access.
  if (self.second.is_object() && self.second.contains("DeviceID") && self.second["DeviceID"].is_string())
    m_deviceId = fromStd(self.second["DeviceID"].get<std::string>());
  if (m_deviceId.isEmpty()) return QStringLiteral("no device id");
  return std::nullopt;
}

void NsPeer::stop() {
  if (m_process.state() == QProcess::NotRunning) return;
  m_process.terminate();
  // Asks first and kills after 5 s; the second wait lets QProcess see the end before it is
  // destroyed.
  if (!m_process.waitForFinished(5000)) {
    m_process.kill();
    m_process.waitForFinished(5000);
  }
}

std::pair<int, Json> NsPeer::api(const char* method, const QString& path, const Json& body) const {
  return nsRequest(m_ns, m_port, method, path, body, m_token);
}

}  // namespace drovel::app::testing

#endif  // Q_OS_LINUX
