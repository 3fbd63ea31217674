#pragma once
// tests/app/fake_daemon.py run as a real process on a free loopback port,
// for tests of the real HTTP client and bridge.
#include <QProcess>
#include <QTemporaryDir>
#include <memory>

#include "utils/json.h"

namespace drovel::app::testing {

class FakeDaemonProcess {
 public:
  // `control` is written to the control file before the start.
  explicit FakeDaemonProcess(const Json& control = Json::object(),
                             const QList<std::pair<QString, QString>>& env = {});
  ~FakeDaemonProcess();

  static QString scriptPath();
  // A path of this program as the fake daemon names it: under Wine it is a
  // Linux program and takes Linux paths.
  static QString hostPath(const QString& path);

  // Serve HTTPS (call before start()): a certificate for 127.0.0.1 is
  // made at the start, at certificatePath().
  void serveHttps();
  QString certificatePath() const { return m_dir.filePath(QStringLiteral("cert.pem")); }

  // Starts it and waits (up to a minute) until its port file names a port.
  bool start();
  int port() const { return m_port; }
  QString dir() const { return m_dir.path(); }
  // Where it writes its API secret (its own application-data folder), and
  // the secret once started.
  QString apiTokenFile() const;
  QByteArray apiToken() const;

  // Replaces the script; takes effect at the next request.
  void setControl(const Json& control);
  // The requests seen so far, each a JSON object (see fake_daemon.py).
  QList<Json> requests() const;
  void clearRequests();

  QProcess& process() { return m_process; }

 private:
  QTemporaryDir m_dir;
  QProcess m_process;
  int m_port = 0;
};

// A loopback port that was free a moment ago.
int freeLoopbackPort();

}  // namespace drovel::app::testing
