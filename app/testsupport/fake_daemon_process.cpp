#include "testsupport/fake_daemon_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QThread>

#include "bridge/daemon_files.h"

namespace drovel::app::testing {

QString FakeDaemonProcess::scriptPath() {
  return qEnvironmentVariable("DROVEL_TEST_SOURCE_DIR") + QStringLiteral("/tests/app/fake_daemon.py");
}

FakeDaemonProcess::FakeDaemonProcess(const Json& control, const QList<std::pair<QString, QString>>& env) {
  setControl(control);
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  e.insert("DROVEL_DEBUG_PORT", "0");
  e.insert("DROVEL_PORT_FILE", m_dir.filePath("port"));
  e.insert("DROVEL_FAKE_CONTROL", m_dir.filePath("control.json"));
  e.insert("DROVEL_FAKE_LOG", m_dir.filePath("requests.log"));
  e.insert("DROVEL_APP_DATA_DIR", m_dir.filePath("app"));
  for (const auto& [k, v] : env) e.insert(k, v);
  m_process.setProcessEnvironment(e);
  m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  m_process.setStandardOutputFile(m_dir.filePath("stdout"));
}

FakeDaemonProcess::~FakeDaemonProcess() {
  if (m_process.state() != QProcess::NotRunning) {
    m_process.kill();
    m_process.waitForFinished(5000);
  }
}

bool FakeDaemonProcess::start() {
  m_process.start(QStringLiteral("python3"), {scriptPath()});
  if (!m_process.waitForStarted(30000)) return false;
  const QDeadlineTimer deadline(60000);
  while (!deadline.hasExpired()) {
    if (const auto p = daemon_files::readPortFile(m_dir.filePath("port"))) {
      m_port = *p;
      return true;
    }
    if (m_process.state() == QProcess::NotRunning) return false;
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
  QFile f(m_dir.filePath("control.json.tmp"));
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    f.write(dumpJson(control));
    f.close();
    QFile::remove(m_dir.filePath("control.json"));
    f.rename(m_dir.filePath("control.json"));
  }
}

QList<Json> FakeDaemonProcess::requests() const {
  QList<Json> out;
  QFile f(m_dir.filePath("requests.log"));
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (!line.trimmed().isEmpty()) out.append(parseJson(line));
  }
  return out;
}

void FakeDaemonProcess::clearRequests() { QFile::remove(m_dir.filePath("requests.log")); }

int freeLoopbackPort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

}  // namespace drovel::app::testing
