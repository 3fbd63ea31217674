// Keeping the machine awake: PowerManager tells the platform only about
// changes, and the ScreenSaver backend against a real private session bus
// with a small org.freedesktop.ScreenSaver service on it.
#include "utils/power_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include "testsupport/recorders.h"
#include "testsupport/test_main.h"

using namespace drovel::app;
using drovel::app::testing::RecordingKeepAwake;

namespace {

// Answers Inhibit with cookies 1, 2, ...; with `holdInhibit` the answer
// waits until release() (a slow desktop).
class ScreenSaverServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
 public:
  explicit ScreenSaverServer(QDBusConnection bus) : m_bus(std::move(bus)) {}
  QStringList calls;
  QSet<uint> active;
  bool holdInhibit = false;

  void release() {
    // The cookie is granted here, not when the call came in, so a held request counts as active
    // only once it is answered.
    for (QDBusMessage& m : m_held) m_bus.send(m.createReply(grant()));
    m_held.clear();
  }

 public slots:
  // QtDBus fills in the trailing QDBusMessage itself, and it is not part of the method's D-Bus
  // signature. The call is logged before the hold check, so a test can see that a request has
  // arrived while its answer is still outstanding.
  uint Inhibit(const QString& app, const QString& reason, const QDBusMessage& message) {
    calls << "Inhibit " + app + ": " + reason;
    if (holdInhibit) {
      // A delayed reply keeps QtDBus from sending the return value, so the 0 below never reaches
      // the client; release() answers from the stored message instead.
      message.setDelayedReply(true);
      m_held << message;
      return 0;
    }
    return grant();
  }
  void UnInhibit(uint cookie) {
    calls << QStringLiteral("UnInhibit %1").arg(cookie);
    active.remove(cookie);
  }

 private:
  // Counting up before use makes the first cookie 1. The cookie stays in `active` until UnInhibit
  // names it, so an empty set means that nothing granted is still held.
  uint grant() {
    const uint cookie = ++m_next;
    active.insert(cookie);
    return cookie;
  }
  QDBusConnection m_bus;
  QList<QDBusMessage> m_held;
  uint m_next = 0;
};

}  // namespace

class PowerManagerTest : public QObject {
  Q_OBJECT

  QProcess m_bus;
  QString m_address;

 private slots:
  void initTestCase() {
    // Without forking, the daemon stays the child process that cleanupTestCase() can kill, and its
    // address arrives on the standard output read below.
    m_bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    // Returning without a failure leaves m_address empty, which the tests needing a bus take as
    // their sign to skip.
    if (!m_bus.waitForStarted(5000)) return;
    QVERIFY(m_bus.waitForReadyRead(30000));
    m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
  }

  void cleanupTestCase() {
    if (m_bus.state() == QProcess::NotRunning) return;
    m_bus.kill();
    m_bus.waitForFinished(5000);
  }

  // Only a change reaches the platform; false at first.
  void onlyChangesReachThePlatform() {
    QStringList calls;
    // The recorder writes through the pointer to `calls`, so the list is declared first and
    // outlives the manager.
    PowerManager power(std::make_unique<RecordingKeepAwake>(&calls));
    power.syncForActiveTransfer(false);
    QVERIFY(calls.isEmpty());
    power.syncForActiveTransfer(true);
    power.syncForActiveTransfer(true);
    power.syncForActiveTransfer(false);
    power.syncForActiveTransfer(false);
    // Of the six requests, the first false matches the initial state and two more repeat the one
    // before, which leaves three platform calls.
    power.syncForActiveTransfer(true);
    QCOMPARE(calls, (QStringList{"prevent", "allow", "prevent"}));
    QVERIFY(power.active());
  }

  // Without a bus or a screen-saver service nothing fails.
  void noServiceIsHarmless() {
    auto bus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "none");
    ScreenSaverKeepAwake noBus(bus);
    noBus.preventSleep();
    noBus.allowSleep();
    // The part above needs no daemon, so it runs before the test can be skipped.
    if (m_address.isEmpty()) QSKIP("dbus-daemon is not installed");
    {
      // The inner block destroys the backend and this connection object before the named
      // connection is closed below.
      QDBusConnection client = QDBusConnection::connectToBus(m_address, "lonely");
      ScreenSaverKeepAwake backend(client);
      QSignalSpy answered(&backend, &ScreenSaverKeepAwake::answered);
      backend.preventSleep();
      // The signal must come for a failed call too, since no one on this bus has registered the
      // service. The cookie is also empty before any answer, so checking it without this wait
      // would prove nothing.
      QVERIFY(answered.wait(30000));
      QVERIFY(!backend.cookie());
      backend.allowSleep();
    }
    QDBusConnection::disconnectFromBus("lonely");
    QDBusConnection::disconnectFromBus("none");
  }

  // Inhibit, then UnInhibit with the cookie the service gave.
  void inhibitsAndReleases() {
    if (m_address.isEmpty()) QSKIP("dbus-daemon is not installed");
    {
      // Server and client use separate named connections, so their messages pass through the
      // daemon although both live in this process. The waiting macros below run the event loop
      // that serves both.
      QDBusConnection serverBus = QDBusConnection::connectToBus(m_address, "saver");
      ScreenSaverServer server(serverBus);
      // The object is registered before the service name, so a client that can find the name also
      // finds the object behind it.
      QVERIFY(serverBus.registerObject("/org/freedesktop/ScreenSaver", &server, QDBusConnection::ExportAllSlots));
      QVERIFY(serverBus.registerService("org.freedesktop.ScreenSaver"));
      QDBusConnection client = QDBusConnection::connectToBus(m_address, "client");
      ScreenSaverKeepAwake backend(client);
      QSignalSpy answered(&backend, &ScreenSaverKeepAwake::answered);

      backend.preventSleep();
      // No event loop has run since the first call, so its answer is still pending here. A second
      // request would show up as another entry in the call list checked below.
      backend.preventSleep();  // one inhibit at a time
      QTRY_VERIFY_WITH_TIMEOUT(backend.cookie().has_value(), 30000);
      QCOMPARE(server.calls, (QStringList{"Inhibit Drovel: A file transfer is running"}));
      QCOMPARE(server.active, (QSet<uint>{*backend.cookie()}));

      backend.allowSleep();
      // The backend forgets its cookie at once, while the UnInhibit message still has to travel;
      // the server's side is therefore polled.
      QVERIFY(!backend.cookie());
      QTRY_VERIFY_WITH_TIMEOUT(server.active.isEmpty(), 30000);
      QCOMPARE(server.calls.last(), QStringLiteral("UnInhibit 1"));

      // Sleep allowed again before the desktop answered: the inhibit it
      // then grants is released at once.
      server.holdInhibit = true;
      backend.preventSleep();
      // The log already holds Inhibit and UnInhibit 1, so a third entry shows that the held
      // request has arrived. No cookie has been granted for it yet.
      QTRY_COMPARE_WITH_TIMEOUT(server.calls.size(), 3, 30000);
      backend.allowSleep();
      answered.clear();
      server.release();
      // The active set is empty even before release(), so the fourth log entry is what proves that
      // cookie 2 was both granted and given back.
      QTRY_VERIFY_WITH_TIMEOUT(server.active.isEmpty() && server.calls.size() == 4, 30000);
      QCOMPARE(server.calls.last(), QStringLiteral("UnInhibit 2"));
      QVERIFY(!backend.cookie());
    }
    QDBusConnection::disconnectFromBus("client");
    QDBusConnection::disconnectFromBus("saver");
  }
};

DROVEL_TEST_GUILESS_MAIN(PowerManagerTest)
#include "power_manager_test.moc"
