#pragma once
// A daemon manager in a simulated world (see fake_world.h): a temporary
// folder with an executable stand-in for the daemon, the port file and the
// log folder; helpers to run its operations to their end in virtual time.
#include <QTemporaryDir>
#include <memory>

#include "bridge/daemon_manager.h"
#include "testsupport/fake_world.h"

namespace drovel::app::testing {

struct ManagerWorld {
  VirtualScheduler scheduler;
  FakeNet net{scheduler};
  FakeLauncher launcher{net, scheduler};
  QTemporaryDir dir;
  DaemonManagerConfig config;
  DaemonSettings settings;
  std::unique_ptr<DaemonManager> manager;

  ManagerWorld();
  ~ManagerWorld();

  // Made on first use from `settings` and `config`.
  DaemonManager& mgr();

  // /config of a daemon that runs with exactly the wanted settings.
  Json wantedConfig() const;
  // A daemon of this user that this manager did not spawn (a process of
  // its own): its secret is in the token file.
  FakeDaemon* addDaemon(int port, const Json& config);
  // A daemon whose secret this app cannot read (another account's when
  // `ownUser` is false); the port file names it.
  FakeDaemon* addForeignDaemon(int port, const Json& config, qint64 pid, bool ownUser);
  void writePortFile(const QByteArray& content);

  // Runs `task` to its end in virtual time (at most `limit`); returns the
  // virtual milliseconds it took, or -1 when it did not end.
  qint64 run(QCoro::Task<void> task, std::chrono::milliseconds limit = std::chrono::minutes(2));

 private:
  std::vector<std::unique_ptr<FakeDaemon>> m_external;
  qint64 m_nextPid = 900;
};

}  // namespace drovel::app::testing
