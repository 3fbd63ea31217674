/*
 * Finds the daemon's executable and the files shared with it by probing the environment and the
 * file system, and parses what the small files hold. A read goes through readSmallFile, which
 * bounds its size, and then through a strict parser that refuses the whole text when a part of it
 * is wrong. The functions keep no state between calls, so a changed file or variable counts from
 * the next call. Failures come back as none, an empty text or, for the executable, its bare name,
 * never as an error text.
 */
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

// A folder often has its execute bit set too, so the file check is needed as well. QFileInfo
// follows links, so a link to a program counts.
bool isExecutableFile(const QString& path) {
  if (path.isEmpty()) return false;
  const QFileInfo fi(path);
  return fi.isFile() && fi.isExecutable();
}

namespace {

// canonicalFilePath is empty for a path that does not exist; the absolute path then stands in.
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
    // These two hits stay absolute paths with links unresolved, unlike the hits of the other
    // steps.
    for (const QString& p : {QDir(appDir).filePath(name), QDir(appDir).filePath(QStringLiteral("resources/") + name)}) {
      if (isExecutableFile(p)) return QFileInfo(p).absoluteFilePath();
    }
    QDir dir(appDir);
    // The count includes appDir itself. From /r/build/app the walk looks at /r/build/app, /r/build
    // and /r. A folder that has "core" but no executable does not end it.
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
      // filePath keeps the "..", and resolved removes it: "../core/build/x" from /w/app becomes
      // /w/core/build/x.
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
  // A relative XDG_STATE_HOME counts as unset, as it would move the logs with the working folder.
  if (state.isEmpty() || !QDir::isAbsolutePath(state)) state = QDir::homePath() + QStringLiteral("/.local/state");
  return state + QStringLiteral("/drovel/logs");
#endif
}

std::optional<int> parsePort(const QByteArray& text) {
  const QByteArray t = text.trimmed();
  // Five characters bound the value to 99999, so toInt cannot overflow. Leading zeros count
  // towards the length: "00080" gives 80, "0000053319" gives none.
  if (t.isEmpty() || t.size() > 5) return std::nullopt;
  for (char c : t) {
    // Checked by hand because toInt would also take a sign, as in "+41000".
    if (c < '0' || c > '9') return std::nullopt;
  }
  const int port = t.toInt();
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// "41000\n77\n" gives port 41000 and pid 77. In "41000\n77\n88" the inner line end is not a digit,
// so the port is refused along with the rest.
std::optional<PortFile> parsePortFile(const QByteArray& text) {
  const qsizetype nl = text.indexOf('\n');
  const auto port = parsePort(nl < 0 ? text : text.left(nl));
  if (!port) return std::nullopt;
  PortFile out{*port, std::nullopt};
  if (nl < 0) return out;
  const QByteArray rest = text.mid(nl + 1).trimmed();
  if (rest.isEmpty()) return out;
  // Twelve digits stay far below the limit of qint64.
  if (rest.size() > 12) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const qint64 pid = rest.toLongLong();
  if (pid <= 0) return std::nullopt;
  out.pid = pid;
  return out;
}

namespace {

// At most `cap` bytes of a regular file; none for anything else (a FIFO or
// device in its place would block or never end) or a longer file.
std::optional<QByteArray> readSmallFile(const QString& path, qint64 cap) {
  if (!QFileInfo(path).isFile()) return std::nullopt;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  // One byte more than the cap is asked for, so that a longer file shows itself and is refused
  // instead of being cut short and parsed.
  const QByteArray data = f.read(cap + 1);
  if (data.size() > cap) return std::nullopt;
  return data;
}

}  // namespace

std::optional<PortFile> readPortFileInfo(const QString& path) {
  const auto data = readSmallFile(path, 64);
  if (!data) return std::nullopt;
  return parsePortFile(*data);
}

std::optional<int> readPortFile(const QString& path) {
  const auto info = readPortFileInfo(path);
  if (!info) return std::nullopt;
  return info->port;
}

QString appDataDir() {
  const QString own = qEnvironmentVariable("DROVEL_APP_DATA_DIR");
  if (!own.isEmpty()) return own;
#ifdef Q_OS_WIN
  const QString home = qEnvironmentVariable("USERPROFILE");
  const QString cache = qEnvironmentVariable("LOCALAPPDATA");
#else
  const QString home = qEnvironmentVariable("HOME");
  QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
  // Outside Windows the cache folder is therefore never empty once a home is known.
  if (cache.isEmpty() && !home.isEmpty()) cache = home + QStringLiteral("/.cache");
#endif
  auto join = [](const QString& dir, const QString& rel) { return QDir::cleanPath(dir + u'/' + rel); };
  // Comes before the other variables, so APPDATA has no say without a home.
  if (home.isEmpty()) return QStringLiteral(".drovel");
  // HOME=/sdcard without XDG_CACHE_HOME gives /sdcard/.cache/Drovel, even when APPDATA is set.
  if (home == QLatin1String("/sdcard") || home.startsWith(QLatin1String("/storage/")) || home == QLatin1String("/")) {
    return join(cache.isEmpty() ? home : cache, QStringLiteral("Drovel"));
  }
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "XDG_DATA_HOME"}) {
    const QString v = qEnvironmentVariable(name);
    if (!v.isEmpty()) return join(v, QStringLiteral("Drovel"));
  }
  return join(home, QStringLiteral("AppData/Roaming/Drovel"));
}

QString defaultApiTokenPath() { return QDir::cleanPath(appDataDir() + QStringLiteral("/api_token")); }

std::optional<QByteArray> readApiToken(const QString& path) {
  const auto data = readSmallFile(path, 256);
  if (!data) return std::nullopt;
  const QByteArray token = data->trimmed();
  if (token.isEmpty()) return std::nullopt;
  for (char c : token) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c <= ' ' || c > '~') return std::nullopt;
  }
  return token;
}

QString prepareLog(const QString& dir) {
  if (!QDir().mkpath(dir)) return {};
  const QString log = QDir(dir).filePath(QStringLiteral("drovel-daemon.log"));
  const QFileInfo fi(log);
  if (fi.exists() && fi.size() > kLogRotateBytes) {
    const QString old = log + QStringLiteral(".1");
    // QFile::rename does not overwrite, so the older log has to go first.
    QFile::remove(old);
    QFile::rename(log, old);
  }
  QFile f(log);
  // Opening also creates a missing log; the file is closed again on return, so the child can open
  // it by its path.
  if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return {};
  return log;
}

}  // namespace drovel::app::daemon_files
