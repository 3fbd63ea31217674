#pragma once
// The desktop-notification service, set up once at program start. The
// platform facility sits behind NotificationBackend: on Linux the
// org.freedesktop.Notifications service on the session bus (QtDBus), on
// Windows the notification area (TrayNotificationBackend); set-up
// asks the server for its information, so a missing bus or server shows as
// a failed set-up. A failed set-up is never fatal: `initialized` stays
// false, the program goes on, and a later init() tries again.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#ifdef Q_OS_WIN
class QPlatformSystemTrayIcon;
#endif

namespace drovel::app {

class NotificationBackend {
 public:
  virtual ~NotificationBackend() = default;
  // True when the facility is usable; otherwise false with `error` set.
  virtual QCoro::Task<bool> setUp(QString* error) = 0;
};

// The session bus is reached only in setUp, never when the backend is
// made: connecting to it can take long where there is none.
class FreedesktopNotificationBackend : public NotificationBackend {
 public:
  FreedesktopNotificationBackend() = default;
  explicit FreedesktopNotificationBackend(QDBusConnection bus);
  QCoro::Task<bool> setUp(QString* error) override;

 private:
  std::optional<QDBusConnection> m_bus;
};

#ifdef Q_OS_WIN
// Windows: the notification area, through the Windows platform plugin's
// tray icon (what QtWidgets' QSystemTrayIcon wraps; the app has no
// QtWidgets). Set-up checks that the platform offers one and a notification
// area is there; the icon itself stays hidden until something is shown.
class TrayNotificationBackend : public NotificationBackend {
 public:
  TrayNotificationBackend();
  ~TrayNotificationBackend() override;
  QCoro::Task<bool> setUp(QString* error) override;

 private:
  std::unique_ptr<QPlatformSystemTrayIcon> m_icon;
};
#endif

// The platform's own backend (freedesktop on Linux, the tray on Windows).
std::unique_ptr<NotificationBackend> makePlatformNotificationBackend();

class NotificationService : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool initialized READ initialized NOTIFY initializedChanged)
 public:
  explicit NotificationService(std::unique_ptr<NotificationBackend> backend = makePlatformNotificationBackend(),
                               QObject* parent = nullptr);

  bool initialized() const { return m_initialized; }
  QString lastError() const { return m_lastError; }

  // Sets the facility up unless that already succeeded. Never throws.
  QCoro::Task<void> init();
  // Called for every finished or failed session; shows nothing.
  void showTransferComplete() {}

 signals:
  void initializedChanged();

 private:
  std::unique_ptr<NotificationBackend> m_backend;
  bool m_initialized = false;
  QString m_lastError;
};

}  // namespace drovel::app
