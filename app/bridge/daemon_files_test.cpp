// Where the daemon and its files are found: port file parsing, log
// rotation, the executable search.
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include "testsupport/test_main.h"
#include "bridge/daemon_files.h"

using namespace drovel::app;

namespace {

// Makes missing parent folders and replaces old content. It must return void, because a failing
// QVERIFY expands to a bare return; that leaves only this helper, and the calling test runs on,
// marked as failed.
void writeFile(const QString& path, const QByteArray& data, bool executable = false) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(data);
  f.close();
  if (executable) f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

// The marker keeps a file that cannot be opened apart from an empty one.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

// Several slots carry the name of the function they test, which hides it inside the class; hence
// the daemon_files:: before each call. A slot ending in _data supplies the rows for its namesake,
// which Qt Test runs once for each row.
class DaemonFilesTest : public QObject {
  Q_OBJECT
 private slots:
  // Covers both ends of the range and the values just outside them, then texts that a lenient
  // number parser might accept in part. Zero can stand for "none" because it is not a valid port.
  void parsePort_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("port");  // 0: none
    QTest::newRow("bare") << QByteArray("53319") << 53319;
    QTest::newRow("blanks and line end") << QByteArray("  41000 \r\n") << 41000;
    QTest::newRow("lowest") << QByteArray("1") << 1;
    QTest::newRow("highest") << QByteArray("65535") << 65535;
    QTest::newRow("zero") << QByteArray("0") << 0;
    QTest::newRow("too high") << QByteArray("65536") << 0;
    QTest::newRow("letters") << QByteArray("abc") << 0;
    QTest::newRow("empty") << QByteArray("") << 0;
    QTest::newRow("blank") << QByteArray(" \n") << 0;
    QTest::newRow("sign") << QByteArray("+41000") << 0;
    QTest::newRow("negative") << QByteArray("-1") << 0;
    QTest::newRow("trailing junk") << QByteArray("41000x") << 0;
    QTest::newRow("two numbers") << QByteArray("41 000") << 0;
    QTest::newRow("hex") << QByteArray("0x50") << 0;
    // The number itself is in range; the ten characters are what gets it refused.
    QTest::newRow("long") << QByteArray("0000053319") << 0;
  }

  void parsePort() {
    QFETCH(QByteArray, text);
    QFETCH(int, port);
    QCOMPARE(daemon_files::parsePort(text).value_or(0), port);
  }

  void readPortFile() {
    QTemporaryDir dir;
    QVERIFY(!daemon_files::readPortFile(dir.filePath("missing")));
    QVERIFY(!daemon_files::readPortFile(dir.path()));  // a folder
    writeFile(dir.filePath("p"), "  41000\n");
    QCOMPARE(daemon_files::readPortFile(dir.filePath("p")), std::optional<int>(41000));
    // 105 bytes exceed the cap of 64. Trimmed, the text would be a good port, so only the size
    // check can refuse it.
    writeFile(dir.filePath("big"), QByteArray(100, ' ') + "41000");
    QVERIFY(!daemon_files::readPortFile(dir.filePath("big")));
#ifdef Q_OS_UNIX
    // A FIFO in its place would block a plain read for ever.
    QVERIFY(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600) == 0);
    // Returns at once because a FIFO is not a regular file and is never opened.
    QVERIFY(!daemon_files::readPortFile(dir.filePath("fifo")));
#endif
  }

  void portFileWithProcessId_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("port");  // 0: none
    QTest::addColumn<qint64>("pid");  // 0: none
    QTest::newRow("port alone") << QByteArray("53319") << 53319 << qint64(0);
    QTest::newRow("port and pid") << QByteArray("53319\n4242") << 53319 << qint64(4242);
    // The text is split at the first line feed, so the carriage return stays with the port and is
    // trimmed there.
    QTest::newRow("line ends and blanks") << QByteArray(" 41000 \r\n 77 \n") << 41000 << qint64(77);
    QTest::newRow("empty second line") << QByteArray("41000\n") << 41000 << qint64(0);
    // A bad second line takes the valid port down with it: a half-right file is not used.
    QTest::newRow("pid not a number") << QByteArray("41000\nabc") << 0 << qint64(0);
    QTest::newRow("pid zero") << QByteArray("41000\n0") << 0 << qint64(0);
    QTest::newRow("a third line") << QByteArray("41000\n77\n88") << 0 << qint64(0);
    QTest::newRow("bad port, good pid") << QByteArray("0\n77") << 0 << qint64(0);
  }

  // Each row is parsed directly and then once more through a file, so that both ways agree on the
  // port.
  void portFileWithProcessId() {
    QFETCH(QByteArray, text);
    QFETCH(int, port);
    QFETCH(qint64, pid);
    const auto got = daemon_files::parsePortFile(text);
    QCOMPARE(got ? got->port : 0, port);
    // Zero covers two cases here: a refused file and a port without a process id.
    QCOMPARE(got && got->pid ? *got->pid : 0, pid);
    QTemporaryDir dir;
    writeFile(dir.filePath("p"), text);
    QCOMPARE(daemon_files::readPortFile(dir.filePath("p")).value_or(0), port);
  }

  // The daemon's application-data folder by the daemon's own rule, from
  // the environment the daemon would inherit.
  void appDataDir_data() {
    QTest::addColumn<QString>("own");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("appdata");
    QTest::addColumn<QString>("xdgData");
    QTest::addColumn<QString>("want");
    QTest::newRow("its own variable") << "/own/dir" << "/home/u" << "/roam" << "" << "/own/dir";
    // APPDATA is asked before XDG_DATA_HOME, so it wins when both are set.
    QTest::newRow("APPDATA") << "" << "/home/u" << "/roam" << "/xdg" << "/roam/Drovel";
    QTest::newRow("XDG_DATA_HOME") << "" << "/home/u" << "" << "/xdg" << "/xdg/Drovel";
    QTest::newRow("nothing set") << "" << "/home/u" << "" << "" << "/home/u/AppData/Roaming/Drovel";
    // The missing home decides before APPDATA is looked at.
    QTest::newRow("no home") << "" << "" << "/roam" << "" << ".drovel";
  }

  // The environment belongs to the whole process. The test saves it, sets the row's values, takes
  // both results and restores it before the first comparison, since a failing QCOMPARE returns at
  // once and would leave the changes to later tests.
  void appDataDir() {
    QFETCH(QString, own);
    QFETCH(QString, home);
    QFETCH(QString, appdata);
    QFETCH(QString, xdgData);
    QFETCH(QString, want);
    const QByteArray names[] = {"DROVEL_APP_DATA_DIR", "HOME", "APPDATA", "LOCALAPPDATA", "XDG_DATA_HOME", "USERPROFILE"};
    QHash<QByteArray, QByteArray> saved;
    for (const QByteArray& n : names) saved.insert(n, qgetenv(n.constData()));
    // An empty column means that the variable is unset.
    auto set = [](const char* name, const QString& v) {
      if (v.isEmpty()) qunsetenv(name);
      else qputenv(name, v.toUtf8());
    };
    set("DROVEL_APP_DATA_DIR", own);
#ifdef Q_OS_WIN
    set("USERPROFILE", home);
#else
    set("HOME", home);
#endif
    set("APPDATA", appdata);
    // Asked between APPDATA and XDG_DATA_HOME, so a value from outside would spoil the
    // XDG_DATA_HOME row.
    qunsetenv("LOCALAPPDATA");
    set("XDG_DATA_HOME", xdgData);
    const QString got = daemon_files::appDataDir();
    const QString token = daemon_files::defaultApiTokenPath();
    for (const QByteArray& n : names) {
      // A variable that was set but empty comes back unset; appDataDir treats the two alike.
      if (saved[n].isEmpty()) qunsetenv(n.constData());
      else qputenv(n.constData(), saved[n]);
    }
    QCOMPARE(got, want);
    QCOMPARE(token, QDir::cleanPath(want + "/api_token"));
  }

  void readApiToken() {
    QTemporaryDir dir;
    QVERIFY(!daemon_files::readApiToken(dir.filePath("missing")));
    QVERIFY(!daemon_files::readApiToken(dir.path()));
    writeFile(dir.filePath("t"), "  0123abcd\n");
    QCOMPARE(daemon_files::readApiToken(dir.filePath("t")), std::optional<QByteArray>("0123abcd"));
    // In turn: nothing, only white space, a space inside, a control character, and one byte more
    // than the cap of 256.
    for (const QByteArray& bad : {QByteArray(""), QByteArray(" \n"), QByteArray("ab cd"), QByteArray("ab\x01"),
                                  QByteArray(257, 'a')}) {
      writeFile(dir.filePath("t"), bad);
      QVERIFY2(!daemon_files::readApiToken(dir.filePath("t")), bad.constData());
    }
  }

  // The limit is exclusive, so the rows sit exactly on it and one byte above.
  void logRotation_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("rotated");
    QTest::newRow("exactly 5 MiB is appended to") << qint64(5242880) << false;
    QTest::newRow("one byte more is moved away") << qint64(5242881) << true;
    QTest::newRow("small") << qint64(10) << false;
  }

  void logRotation() {
    QFETCH(qint64, size);
    QFETCH(bool, rotated);
    QTemporaryDir dir;
    const QString logs = dir.filePath("drovel/logs");
    const QString log = logs + "/drovel-daemon.log";
    writeFile(log, QByteArray(size, 'a'));
    // An older log is already there, so a rotation has to replace it and a run without rotation
    // has to leave it alone.
    writeFile(log + ".1", "old");
    QCOMPARE(daemon_files::prepareLog(logs), log);
    if (rotated) {
      QCOMPARE(QFileInfo(log + ".1").size(), size);
      // The empty new log comes from prepareLog's own trial opening.
      QCOMPARE(QFileInfo(log).size(), qint64(0));
    } else {
      QCOMPARE(readFile(log + ".1"), QByteArray("old"));
      QCOMPARE(QFileInfo(log).size(), size);
    }
  }

  void logFolderCreatedOrRefused() {
    QTemporaryDir dir;
    // Made with its parents on first use.
    const QString deep = dir.filePath("state/drovel/logs");
    QCOMPARE(daemon_files::prepareLog(deep), deep + "/drovel-daemon.log");
    QVERIFY(QFileInfo::exists(deep + "/drovel-daemon.log"));
    // A file where the folder should be: no log, the app's own output serves.
    writeFile(dir.filePath("blocked"), "x");
    // mkpath cannot make a folder below a regular file, so the result is empty.
    QCOMPARE(daemon_files::prepareLog(dir.filePath("blocked/logs")), QString());
  }

  void defaultLocations() {
#ifndef Q_OS_WIN
    qunsetenv("LOCALAPPDATA");
    // Holds only while XDG_STATE_HOME is an absolute path; otherwise the function would answer
    // with ~/.local/state. LOCALAPPDATA has to be unset first, as it wins on every platform.
    QCOMPARE(daemon_files::defaultLogDir(), qEnvironmentVariable("XDG_STATE_HOME") + "/drovel/logs");
    qputenv("LOCALAPPDATA", "/tmp/lad");
    QCOMPARE(daemon_files::defaultLogDir(), QStringLiteral("/tmp/lad/drovel/logs"));
    // Removed again so that the rest of the process does not see the test's folder.
    qunsetenv("LOCALAPPDATA");
    // The user's private runtime folder, never the shared temporary folder.
    QCOMPARE(daemon_files::defaultPortFilePath(), qEnvironmentVariable("XDG_RUNTIME_DIR") + "/drovel-daemon.port");
#endif
  }

  // Builds the candidates from the weakest to the strongest without removing any, so each new hit
  // also proves that it comes before those already there.
  void executableSearch() {
    QTemporaryDir dir;
    const QString name = daemon_files::executableName();
    const QString repo = dir.filePath("repo");
    const QString built = repo + "/build/core/cmd/daemon/" + name;
    // The walk accepts a folder only with "core" in it. The folder repo/build has one too, from
    // the path of the built daemon, but no executable below its own "build", so the walk goes on
    // up to repo.
    QDir().mkpath(repo + "/core");
    QDir().mkpath(repo + "/build/app");
    writeFile(built, "#!/bin/sh\n", true);
    const QString appDir = repo + "/build/app";
    const QString cwd = dir.filePath("elsewhere");
    QDir().mkpath(cwd);

    // The build tree, found by walking up from the program's folder.
    QCOMPARE(daemon_files::findExecutable("", appDir, cwd), built);
    // DROVEL_DAEMON_PATH wins when it names an executable file ...
    const QString custom = dir.filePath("custom/" + name);
    writeFile(custom, "#!/bin/sh\n", true);
    QCOMPARE(daemon_files::findExecutable(custom, appDir, cwd), custom);
    // ... and is passed over when it does not.
    const QString plain = dir.filePath("plain");
    writeFile(plain, "not a program");
    QCOMPARE(daemon_files::findExecutable(plain, appDir, cwd), built);
    // A folder can be entered and so has its execute bit set, but it is not a regular file and is
    // passed over.
    QCOMPARE(daemon_files::findExecutable(dir.path(), appDir, cwd), built);
    // Beside the program comes first.
    writeFile(appDir + "/resources/" + name, "#!/bin/sh\n", true);
    QCOMPARE(daemon_files::findExecutable("", appDir, cwd), appDir + "/resources/" + name);
    writeFile(appDir + "/" + name, "#!/bin/sh\n", true);
    QCOMPARE(daemon_files::findExecutable("", appDir, cwd), appDir + "/" + name);
    // From the working folder, and the bare name as the last resort.
    const QString other = dir.filePath("other");
    QDir().mkpath(other);
    // Neither this folder nor its parent holds a "core" folder and cwd is still empty, so only the
    // bare name is left.
    QCOMPARE(daemon_files::findExecutable("", other, cwd), name);
    // The second of the two places tried from the working folder; nothing exists at the first,
    // ../core/build.
    writeFile(cwd + "/core/build/" + name, "#!/bin/sh\n", true);
    QCOMPARE(daemon_files::findExecutable("", other, cwd), cwd + "/core/build/" + name);
  }
};

DROVEL_TEST_GUILESS_MAIN(DaemonFilesTest)
#include "daemon_files_test.moc"
