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

void writeFile(const QString& path, const QByteArray& data, bool executable = false) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(data);
  f.close();
  if (executable) f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

class DaemonFilesTest : public QObject {
  Q_OBJECT
 private slots:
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
    writeFile(dir.filePath("big"), QByteArray(100, ' ') + "41000");
    QVERIFY(!daemon_files::readPortFile(dir.filePath("big")));
#ifdef Q_OS_UNIX
    // A FIFO in its place would block a plain read for ever.
    QVERIFY(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600) == 0);
    QVERIFY(!daemon_files::readPortFile(dir.filePath("fifo")));
#endif
  }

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
    writeFile(log + ".1", "old");
    QCOMPARE(daemon_files::prepareLog(logs), log);
    if (rotated) {
      QCOMPARE(QFileInfo(log + ".1").size(), size);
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
    QCOMPARE(daemon_files::prepareLog(dir.filePath("blocked/logs")), QString());
  }

  void defaultLocations() {
#ifndef Q_OS_WIN
    qunsetenv("LOCALAPPDATA");
    QCOMPARE(daemon_files::defaultLogDir(), qEnvironmentVariable("XDG_STATE_HOME") + "/drovel/logs");
    qputenv("LOCALAPPDATA", "/tmp/lad");
    QCOMPARE(daemon_files::defaultLogDir(), QStringLiteral("/tmp/lad/drovel/logs"));
    qunsetenv("LOCALAPPDATA");
    // The user's private runtime folder, never the shared temporary folder.
    QCOMPARE(daemon_files::defaultPortFilePath(), qEnvironmentVariable("XDG_RUNTIME_DIR") + "/drovel-daemon.port");
#endif
  }

  void executableSearch() {
    QTemporaryDir dir;
    const QString name = daemon_files::executableName();
    const QString repo = dir.filePath("repo");
    const QString built = repo + "/build/core/cmd/daemon/" + name;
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
    QCOMPARE(daemon_files::findExecutable(dir.path(), appDir, cwd), built);
    // Beside the program comes first.
    writeFile(appDir + "/resources/" + name, "#!/bin/sh\n", true);
    QCOMPARE(daemon_files::findExecutable("", appDir, cwd), appDir + "/resources/" + name);
    writeFile(appDir + "/" + name, "#!/bin/sh\n", true);
    QCOMPARE(daemon_files::findExecutable("", appDir, cwd), appDir + "/" + name);
    // From the working folder, and the bare name as the last resort.
    const QString other = dir.filePath("other");
    QDir().mkpath(other);
    QCOMPARE(daemon_files::findExecutable("", other, cwd), name);
    writeFile(cwd + "/core/build/" + name, "#!/bin/sh\n", true);
    QCOMPARE(daemon_files::findExecutable("", other, cwd), cwd + "/core/build/" + name);
  }
};

DROVEL_TEST_GUILESS_MAIN(DaemonFilesTest)
#include "daemon_files_test.moc"
