#pragma once
// Where the daemon manager finds the daemon and keeps the files it shares
// with it. Paths on Linux (Windows in brackets):
//  - executable "drovel-daemon" ("drovel-daemon.exe");
//  - port file "$XDG_RUNTIME_DIR/drovel-daemon.port", a folder only the user
//    can enter, never the shared /tmp (the system temporary folder): the
//    port on its first line, the daemon's process id on the second;
//  - the API's secret, "api_token" in the daemon's application-data folder
//    (the daemon's own rule, see appDataDir);
//  - log folder "$LOCALAPPDATA/drovel/logs" when LOCALAPPDATA is set, else
//    "$XDG_STATE_HOME/drovel/logs" (default ~/.local/state) (else
//    "./drovel/logs"), file "drovel-daemon.log".
#include <QByteArray>
#include <QString>
#include <optional>

namespace drovel::app::daemon_files {

inline constexpr qint64 kLogRotateBytes = 5242880;  // 5 MiB

QString executableName();

// An existing regular file that may be executed.
bool isExecutableFile(const QString& path);

// First hit wins:
//  1. `envPath` (DROVEL_DAEMON_PATH) when it names an executable regular
//     file, links resolved;
//  2. the executable in `appDir`, then in `appDir`/resources;
//  3. walking up from `appDir` (at most 16 folders): the first folder F
//     with a folder F/core and the executable at F/build/<name> or at
//     F/build/core/cmd/daemon/<name> (the CMake build tree);
//  4. `cwd`/../core/build/<name>, `cwd`/core/build/<name>;
//  5. the bare name (which then fails the start's existence check).
QString findExecutable(const QString& envPath, const QString& appDir, const QString& cwd);

QString defaultPortFilePath();
QString defaultLogDir();

// A decimal port from 1 to 65535 with nothing but white space around it;
// anything else gives none.
std::optional<int> parsePort(const QByteArray& text);

struct PortFile {
  int port = 0;
  std::optional<qint64> pid;  // the daemon that wrote it, when it says
};
// A port file's content: parsePort of its first line, then a process id
// (a positive decimal number) on the second; nothing more may follow.
std::optional<PortFile> parsePortFile(const QByteArray& text);
// parsePortFile of a regular file's content (at most 64 bytes are looked
// at: a longer file is not a port file); none when missing or unreadable.
std::optional<PortFile> readPortFileInfo(const QString& path);
// Its port alone.
std::optional<int> readPortFile(const QString& path);

// The daemon's application-data folder, by the daemon's own rule, from the
// environment that the daemon inherits from the app: DROVEL_APP_DATA_DIR
// when set; else, without a home folder, ".drovel"; for a home of "/",
// "/sdcard" or under "/storage/", the cache folder (else the home) joined
// with "Drovel"; else the first set of APPDATA, LOCALAPPDATA and
// XDG_DATA_HOME joined with "Drovel"; else the home's "AppData/Roaming/Drovel".
QString appDataDir();
QString defaultApiTokenPath();
// The secret in a regular file: at most 256 bytes of visible ASCII with
// white space around it removed; none when missing, unreadable, empty or
// anything else.
std::optional<QByteArray> readApiToken(const QString& path);

// Makes the log folder, moves a log larger than kLogRotateBytes to
// "drovel-daemon.log.1" (replacing it) and checks that the log can be
// opened for appending. Returns the log's path, or "" when any of that
// failed (the child's output then goes to the app's own).
QString prepareLog(const QString& dir);

}  // namespace drovel::app::daemon_files
