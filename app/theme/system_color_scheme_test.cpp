// The desktop portal's colour scheme, read from a fake portal on a private
// D-Bus session bus (dbus-daemon from dbus-bin).
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <QStandardPaths>
#include <QTest>

#include <QScopeGuard>

#include <memory>

#include "testsupport/test_main.h"
#include "theme/system_color_scheme.h"

using drovel::app::SystemColorScheme;

namespace {

constexpr auto kPath = "/org/freedesktop/portal/desktop";
constexpr auto kService = "org.freedesktop.portal.Desktop";

// Builds a scheme value inside `depth` D-Bus variants: 0 gives the bare uint, 2 the nesting that
// the portal's Read answers with.
QVariant wrapped(uint scheme, int depth) {
  QVariant v = QVariant::fromValue(scheme);
  for (int i = 0; i < depth; ++i) v = QVariant::fromValue(QDBusVariant(v));
  return v;
}

}  // namespace

// Answers Read("org.freedesktop.appearance", "color-scheme") the way the
// portal's Settings interface does: a variant inside a variant.
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  uint scheme = 0;

  // Broadcasts SettingChanged with the value in a single variant, unlike Read. It leaves the
  // `scheme` field alone, so a test that sees the new value got it from the signal and not from a
  // second Read.
  void change(const QString& ns, const QString& key, uint value, QDBusConnection& bus) {
    QDBusMessage signal =
        QDBusMessage::createSignal(QString::fromLatin1(kPath), QStringLiteral("org.freedesktop.portal.Settings"),
                                   QStringLiteral("SettingChanged"));
    signal << ns << key << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
    QVERIFY(bus.send(signal));
  }

 public slots:
  QDBusVariant Read(const QString& ns, const QString& key) {
    lastRead = ns + QLatin1Char(' ') + key;
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme))));
  }

 public:
  // Written in the portal's thread and read by the test only after the blocking Read has returned.
  QString lastRead;
};

// Runs a dbus-daemon of its own for the whole test class, so neither the user's session bus nor a
// real desktop setting affects the results.
class SystemColorSchemeTest : public QObject {
  Q_OBJECT

  QProcess daemon_;
  QString address_;
  int connections_ = 0;

  QDBusConnection connect() {
    // Qt hands back the existing connection when a name is used again, so the counter gives each
    // caller a separate one: c1, c2 and so on.
    return QDBusConnection::connectToBus(address_, QStringLiteral("c%1").arg(++connections_));
  }

 private slots:
  void initTestCase() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    // A skip in initTestCase skips the whole class, so machines without the daemon do not report
    // failures.
    if (program.isEmpty()) QSKIP("dbus-daemon is not installed");
    // With --nofork the daemon stays a direct child that `daemon_` can stop later; --print-address
    // writes the bus address to standard output, where it is read below.
    daemon_.start(program, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    QVERIFY(daemon_.waitForStarted(30000));
    // Waits for a complete line, since a partial read would give a truncated address.
    QTRY_VERIFY_WITH_TIMEOUT(daemon_.canReadLine(), 30000);
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    QVERIFY(!address_.isEmpty());
  }

  void cleanupTestCase() {
    daemon_.terminate();
    // Waits for the exit so the QProcess is not destroyed while its child still runs.
    daemon_.waitForFinished(5000);
  }

  void readsWrappedValues_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("dark");
    QTest::newRow("dark, twice wrapped") << wrapped(1, 2) << true;
    QTest::newRow("dark, once wrapped") << wrapped(1, 1) << true;
    QTest::newRow("dark, bare") << wrapped(1, 0) << true;
    QTest::newRow("light") << wrapped(2, 2) << false;
    QTest::newRow("no preference") << wrapped(0, 2) << false;
    QTest::newRow("unknown value") << wrapped(7, 1) << false;
    // Text does not convert to a number, so the result is light although the word is "dark".
    QTest::newRow("not a number") << QVariant::fromValue(QDBusVariant(QStringLiteral("dark"))) << false;
    QTest::newRow("nothing") << QVariant() << false;
  }

  void readsWrappedValues() {
    QFETCH(QVariant, value);
    QFETCH(bool, dark);
    QCOMPARE(SystemColorScheme::portalValuePrefersDark(value), dark);
  }

  void withoutPortalTheDesktopIsLight() {
    SystemColorScheme scheme(connect());
    QVERIFY(!scheme.prefersDark());
  }

  void withoutBusTheDesktopIsLight() {
    // The connection fails, so `readPortal()` returns at its isConnected check without making a
    // call.
    SystemColorScheme scheme(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                           QStringLiteral("nobus")));
    QVERIFY(!scheme.prefersDark());
  }

  void followsThePortal() {
    QDBusConnection portalBus = connect();
    FakePortal portal;
    portal.scheme = 1;
    // The scheme reads the portal with a blocking call, so the portal
    // answers from a thread of its own.
    QThread portalThread;
    // Moved before the object is registered, so D-Bus calls to it are run in the portal's thread
    // from the start.
    portal.moveToThread(&portalThread);
    portalThread.start();
    // Declared after the thread and the portal, so it runs before either is destroyed, also when a
    // QVERIFY returns early. Destroying a QThread that is still running aborts the program.
    auto stopThread = qScopeGuard([&] {
      portalThread.quit();
      portalThread.wait();
    });
    // The object comes before the service name: once the name is visible on the bus, a Read
    // already finds something to answer it.
    QVERIFY(portalBus.registerObject(QString::fromLatin1(kPath), &portal, QDBusConnection::ExportAllSlots));
    QVERIFY(portalBus.registerService(QString::fromLatin1(kService)));

    // Uses its own connection, so the Read and the signals really cross the bus. The constructor
    // blocks until the portal thread has answered, which is why the flag can be checked on the
    // next line.
    SystemColorScheme scheme(connect());
    QVERIFY(scheme.prefersDark());
    QCOMPARE(portal.lastRead, QStringLiteral("org.freedesktop.appearance color-scheme"));

    QSignalSpy changed(&scheme, &SystemColorScheme::prefersDarkChanged);
    portal.change(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 2, portalBus);
    // The signal arrives through the event loop, which QTRY_COMPARE keeps running while it waits.
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toBool(), false);
    QVERIFY(!scheme.prefersDark());

    // Other settings do not touch the scheme.
    portal.change(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"), 1, portalBus);
    // Each of the two messages matches in one part only, the namespace above and the key here.
    // Both carry 1, which would turn the scheme dark if either check were missing.
    portal.change(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"), 1, portalBus);
    // That nothing happens cannot be polled for, so a fixed wait gives a wrongly accepted signal
    // time to show up.
    QTest::qWait(300);
    QCOMPARE(changed.count(), 1);
    QVERIFY(!scheme.prefersDark());

    portal.change(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 1, portalBus);
    QTRY_COMPARE(changed.count(), 2);
    QVERIFY(scheme.prefersDark());

    portalBus.unregisterService(QString::fromLatin1(kService));
    portalBus.unregisterObject(QString::fromLatin1(kPath));
  }
};

DROVEL_TEST_MAIN(SystemColorSchemeTest)
#include "system_color_scheme_test.moc"
