/*
 * Lays out a temporary folder like an installed daemon's and runs a daemon manager in it against a
 * fake network, launcher and clock. The manager is built by the first mgr() call, so a test can
 * adjust the settings and config before that. Daemons added here belong to the world and are also
 * listed with the launcher under a process id. run() then moves virtual time until an operation
 * has ended.
 */
#include "testsupport/manager_world.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace drovel::app::testing {

namespace {

// Sets the flag after an exception too, so run() reports a duration for a task that threw. The
// flag is shared because either side may outlast the other when the limit passes.
QCoro::Task<void> markDone(QCoro::Task<void> task, std::shared_ptr<bool> done) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
  *done = true;
}

}  // namespace

ManagerWorld::ManagerWorld() {
  config.daemonPath = dir.filePath("bin/drovel-daemon");
  QDir().mkpath(dir.filePath("bin"));
  QDir().mkpath(dir.filePath("run"));
  QFile f(config.daemonPath);
  if (f.open(QIODevice::WriteOnly)) f.write("#!/bin/sh\nexit 0\n");
  f.close();
  // Creating the file gives it no execute bit; the OR adds the owner's and keeps the rest.
  f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
  config.portFile = dir.filePath("run/drovel-daemon.port");
  config.logDir = dir.filePath("logs");
  config.apiTokenFile = dir.filePath("data/Drovel/api_token");
  launcher.tokenFile = config.apiTokenFile;
  settings.downloadDir = QStringLiteral("/data/in");
  settings.receiveConfirm = true;
}

// By member order m_external would be destroyed before the manager; the reset ends the manager
// while those daemons still exist.
ManagerWorld::~ManagerWorld() {
  manager.reset();
}

DaemonManager& ManagerWorld::mgr() {
  if (!manager) manager = std::make_unique<DaemonManager>(settings, scheduler, net, launcher, config);
  return *manager;
}

Json ManagerWorld::wantedConfig() const {
  Json j = Json::object();
  j["conflictStrategy"] = toStd(settings.conflictStrategy);
  j["debugPort"] = 53319;
  // Reads the settings as they are at the call; an empty custom name stands for "Drovel".
  j["deviceName"] = settings.customDeviceName.isEmpty() ? "Drovel" : toStd(settings.customDeviceName);
  j["downloadDir"] = toStd(settings.downloadDir);
  j["integrityCheckEnabled"] = settings.integrityCheckEnabled;
  j["receiveConfirm"] = settings.receiveConfirm;
  j["tlsEncryptionEnabled"] = true;
  return j;
}

FakeDaemon* ManagerWorld::addDaemon(int port, const Json& cfg) {
  const qint64 pid = m_nextPid++;
  m_external.push_back(std::make_unique<FakeDaemon>(net, scheduler, port, cfg));
  FakeDaemon* d = m_external.back().get();
  d->token = "secret-of-" + QByteArray::number(pid);
  QDir().mkpath(QFileInfo(config.apiTokenFile).absolutePath());
  QFile t(config.apiTokenFile);
  // Truncated on each call, so the file holds the secret of the daemon added last: "secret-of-900"
  // after the first, "secret-of-901" after the second.
  if (t.open(QIODevice::WriteOnly | QIODevice::Truncate)) t.write(d->token);
  launcher.others.insert(pid, OtherProcess{QStringLiteral("drovel-daemon"), true, d});
  return d;
}

FakeDaemon* ManagerWorld::addForeignDaemon(int port, const Json& cfg, qint64 pid, bool ownUser) {
  m_external.push_back(std::make_unique<FakeDaemon>(net, scheduler, port, cfg));
  FakeDaemon* d = m_external.back().get();
  d->token = "a-secret-this-app-cannot-read";
  launcher.others.insert(pid, OtherProcess{QStringLiteral("drovel-daemon"), ownUser, d});
  // Port on the first line, process id on the second: port 5000 and pid 77 give "5000\n77".
  writePortFile(QByteArray::number(port) + '\n' + QByteArray::number(pid));
  return d;
}

void ManagerWorld::writePortFile(const QByteArray& content) {
  QFile f(config.portFile);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(content);
}

qint64 ManagerWorld::run(QCoro::Task<void> task, std::chrono::milliseconds limit) {
  auto done = std::make_shared<bool>(false);
  const qint64 began = scheduler.monotonicMs();
  auto wrapper = markDone(std::move(task), done);
  if (!scheduler.advanceUntil([&] { return *done; }, limit)) return -1;
  return scheduler.monotonicMs() - began;
}

}  // namespace drovel::app::testing
