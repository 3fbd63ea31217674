#pragma once
// The second daemon of a window end-to-end test ("Beta"): drovel-daemon
// started in side b of the namespace pair that tests/app/window_pass.py
// made (DROVEL_E2E_NETNS_PAIR, DROVEL_E2E_PAIR_ID, DROVEL_DAEMON_PATH,
// DROVEL_E2E_NS_B), with HOME, its application data, its download folder
// and its port file under one folder, receiving without asking. api()
// calls it with its API secret. Stopped when the object goes. Linux only
// (defined there alone).
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <optional>
#include <utility>

#include "utils/json.h"

namespace drovel::app::testing {

class NsPeer {
 public:
  ~NsPeer() { stop(); }

  // Starts the daemon named `name` with its files under `dir` and its
  // output in `logFile`, and waits (up to 30 s) until it answers; the
  // reason when it did not.
  std::optional<QString> start(const QString& dir, const QString& name, const QString& logFile);
  void stop();

  std::pair<int, Json> api(const char* method, const QString& path, const Json& body = Json()) const;

  QString downloads() const { return m_dir + QStringLiteral("/downloads"); }
  int port() const { return m_port; }
  const QString& deviceId() const { return m_deviceId; }

 private:
  QProcess m_process;
  QString m_dir;
  QString m_ns;
  int m_port = 0;
  QByteArray m_token;
  QString m_deviceId;
};

}  // namespace drovel::app::testing
