// Notification set-up: never fatal, retried after a failure, and the
// freedesktop backend against a real private session bus.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QtTest>

#include "testsupport/test_main.h"
#include "providers/notification_service.h"
#include "testsupport/await.h"

using namespace drovel::app;
using drovel::app::testing::await;

namespace {

// Replays `answers` one entry per setUp() call and counts the calls. Once the list is used up,
// value() falls back to false, so an unplanned extra call fails and also shows in `calls`.
class ScriptedBackend : public NotificationBackend {
 public:
  QList<bool> answers;
  int calls = 0;
  QCoro::Task<bool> setUp(QString* error) override {
    const bool ok = answers.value(calls++, false);
    if (!ok && error) *error = "no server";
    co_return ok;
  }
};

// A minimal org.freedesktop.Notifications server for the private bus.
class NotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public slots:
  // Qt D-Bus sends the returned string first and then each non-const reference parameter as a
  // further output, so the caller receives four strings: "fake", "test", "1", "1.2".
  QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
    vendor = "test";
    version = "1";
    spec = "1.2";
    return "fake";
  }
};

}  // namespace

class NotificationTest : public QObject {
  Q_OBJECT
 private slots:
  void failureIsNotFatalAndRetried() {
    auto backend = std::make_unique<ScriptedBackend>();
    backend->answers = {false, true};
    // The service takes over the backend, so this plain pointer is the only way left to read
    // `calls`; it must not be used after `service` is gone.
    ScriptedBackend* b = backend.get();
    NotificationService service(std::move(backend));
    await(service.init());
    QVERIFY(!service.initialized());
    QCOMPARE(service.lastError(), QStringLiteral("no server"));
    await(service.init());
    QVERIFY(service.initialized());
    await(service.init());
    QCOMPARE(b->calls, 2);  // not set up twice
    service.showTransferComplete();
  }

  void noSessionBus() {
    // The test runs without DBUS_SESSION_BUS_ADDRESS.
    NotificationService service(std::make_unique<FreedesktopNotificationBackend>(
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "none")));
    await(service.init());
    QVERIFY(!service.initialized());
    QVERIFY(!service.lastError().isEmpty());
  }

  void privateBus() {
    QProcess bus;
    // --print-address=1 writes the bus address to standard output, where the test reads it;
    // --nofork keeps the daemon as this QProcess's own child, so that kill() below reaches it.
    bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!bus.waitForStarted(5000)) QSKIP("dbus-daemon is not installed");
    QVERIFY(bus.waitForReadyRead(10000));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    {
      // The inner block destroys the services, the server object and the local connection handles
      // before the two named connections are closed below.
      QDBusConnection client = QDBusConnection::connectToBus(address, "client");
      QVERIFY(client.isConnected());
      // Nobody owns the name yet: set-up fails.
      NotificationService before(std::make_unique<FreedesktopNotificationBackend>(client));
      await(before.init());
      QVERIFY(!before.initialized());

      QDBusConnection serverBus = QDBusConnection::connectToBus(address, "server");
      NotificationServer server;
      // The object is exported before the name is claimed, so whoever sees the name owned also
      // finds an object that answers.
      QVERIFY(serverBus.registerObject("/org/freedesktop/Notifications", &server, QDBusConnection::ExportAllSlots));
      QVERIFY(serverBus.registerService("org.freedesktop.Notifications"));
      // Uses the same client connection as `before`; between the two set-ups only the server's
      // object and name have been added.
      NotificationService after(std::make_unique<FreedesktopNotificationBackend>(client));
      await(after.init());
      QVERIFY2(after.initialized(), qPrintable(after.lastError()));
    }
    QDBusConnection::disconnectFromBus("client");
    QDBusConnection::disconnectFromBus("server");
    bus.kill();
    bus.waitForFinished(5000);
  }
};

DROVEL_TEST_GUILESS_MAIN(NotificationTest)
#include "notification_service_test.moc"
