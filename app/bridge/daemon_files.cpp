#include "bridge/daemon_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtGlobal>

namespace drovel::app::daemon_files {

QString executableName() {
#ifdef Q_OS_WIN
  return QStringLiteral("drovel-daemon.exe");
#else
  return QStringLiteral("drovel-daemon");
#endif
}

bool isExecutableFile(const QString& path) {
  if (path.isEmpty()) return false;
  const QFileInfo fi(path);
  return fi.isFile() && fi.isExecutable();
}

namespace {

QString resolved(const QString& path) {
  const QString c = QFileInfo(path).canonicalFilePath();
  return c.isEmpty() ? QFileInfo(path).absoluteFilePath() : c;
}

}  // namespace

QString findExecutable(const QString& envPath, const QString& appDir, const QString& cwd) {
  const QString name = executableName();
  if (!envPath.isEmpty()) {
    if (isExecutableFile(envPath)) return resolved(envPath);
    qWarning("DROVEL_DAEMON_PATH does not name an executable file: %s", qPrintable(envPath));
  }
  if (!appDir.isEmpty()) {
    for (const QString& p : {QDir(appDir).filePath(name), QDir(appDir).filePath(QStringLiteral("resources/") + name)}) {
      if (isExecutableFile(p)) return QFileInfo(p).absoluteFilePath();
    }
    QDir dir(appDir);
    for (int i = 0; i < 16; ++i) {
      if (QFileInfo(dir.filePath(QStringLiteral("core"))).isDir()) {
        for (const QString& rel : {QStringLiteral("build/") + name, QStringLiteral("build/core/cmd/daemon/") + name}) {
          if (isExecutableFile(dir.filePath(rel))) return resolved(dir.filePath(rel));
        }
      }
      if (dir.isRoot() || !dir.cdUp()) break;
    }
  }
  if (!cwd.isEmpty()) {
    for (const QString& rel : {QStringLiteral("../core/build/") + name, QStringLiteral("core/build/") + name}) {
      const QString p = QDir(cwd).filePath(rel);
      if (isExecutableFile(p)) return resolved(p);
    }
  }
  return name;
}

QString defaultPortFilePath() {
  const QString name = QStringLiteral("drovel-daemon.port");
#ifdef Q_OS_WIN
  return QDir::tempPath().replace(u'/', u'\\') + u'\\' + name;
#else
  // Qt falls back to a private /tmp/runtime-<user> (mode 0700) when
  // XDG_RUNTIME_DIR is unset.
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  return QDir(dir).filePath(name);
#endif
}

QString defaultLogDir() {
  const QString local = qEnvironmentVariable("LOCALAPPDATA");
  if (!local.isEmpty()) return local + QStringLiteral("/drovel/logs");
#ifdef Q_OS_WIN
  return QStringLiteral("./drovel/logs");
#else
  QString state = qEnvironmentVariable("XDG_STATE_HOME");
  if (state.isEmpty() || !QDir::isAbsolutePath(state)) state = QDir::homePath() + QStringLiteral("/.local/state");
  return state + QStringLiteral("/drovel/logs");
#endif
}

std::optional<int> parsePort(const QByteArray& text) {
  const QByteArray t = text.trimmed();
  if (t.isEmpty() || t.size() > 5) return std::nullopt;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const int port = t.toInt();
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::optional<int> readPortFile(const QString& path) {
  // A FIFO or device in its place would block or never end: only a
  // regular file is read.
  if (!QFileInfo(path).isFile()) return std::nullopt;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray data = f.read(65);
  if (data.size() > 64) return std::nullopt;
  return parsePort(data);
}

QString prepareLog(const QString& dir) {
  if (!QDir().mkpath(dir)) return {};
  const QString log = QDir(dir).filePath(QStringLiteral("drovel-daemon.log"));
  const QFileInfo fi(log);
  if (fi.exists() && fi.size() > kLogRotateBytes) {
    const QString old = log + QStringLiteral(".1");
    QFile::remove(old);
    QFile::rename(log, old);
  }
  QFile f(log);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return {};
  return log;
}

}  // namespace drovel::app::daemon_files
