#include "providers/notification_service.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QDBusPendingCallWatcher>
#include <qcoro/qcorosignal.h>

#ifdef Q_OS_WIN
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformsystemtrayicon.h>
#include <qpa/qplatformtheme.h>
#endif

namespace drovel::app {

FreedesktopNotificationBackend::FreedesktopNotificationBackend(QDBusConnection bus) : m_bus(std::move(bus)) {}

QCoro::Task<bool> FreedesktopNotificationBackend::setUp(QString* error) {
  if (!m_bus) m_bus = QDBusConnection::sessionBus();
  const QDBusConnection bus = *m_bus;
  if (!bus.isConnected()) {
    if (error) {
      *error = bus.lastError().isValid() ? bus.lastError().message() : QStringLiteral("no D-Bus session bus");
    }
    co_return false;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetServerInformation"));
  QDBusPendingCall pending = bus.asyncCall(call, 3000);
  if (!pending.isFinished()) {
    QDBusPendingCallWatcher watcher(pending);
    co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
  }
  const QDBusMessage reply = pending.reply();
  if (reply.type() == QDBusMessage::ErrorMessage) {
    if (error) *error = reply.errorMessage();
    co_return false;
  }
  co_return true;
}

#ifdef Q_OS_WIN

TrayNotificationBackend::TrayNotificationBackend() = default;
TrayNotificationBackend::~TrayNotificationBackend() = default;

QCoro::Task<bool> TrayNotificationBackend::setUp(QString* error) {
  const QPlatformTheme* theme = QGuiApplicationPrivate::platformTheme();
  if (!m_icon && theme) m_icon.reset(theme->createPlatformSystemTrayIcon());
  if (!m_icon) {
    if (error) *error = QStringLiteral("the platform offers no notification area");
    co_return false;
  }
  if (!m_icon->isSystemTrayAvailable()) {
    if (error) *error = QStringLiteral("no notification area");
    co_return false;
  }
  co_return true;
}

std::unique_ptr<NotificationBackend> makePlatformNotificationBackend() {
  return std::make_unique<TrayNotificationBackend>();
}

#else

std::unique_ptr<NotificationBackend> makePlatformNotificationBackend() {
  return std::make_unique<FreedesktopNotificationBackend>();
}

#endif

NotificationService::NotificationService(std::unique_ptr<NotificationBackend> backend, QObject* parent)
    : QObject(parent), m_backend(std::move(backend)) {}

QCoro::Task<void> NotificationService::init() {
  if (m_initialized || !m_backend) co_return;
  QString error;
  bool ok = false;
  try {
    ok = co_await m_backend->setUp(&error);
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  if (!ok) {
    m_lastError = error;
    qInfo("desktop notifications unavailable: %s", qPrintable(error));
    co_return;
  }
  m_initialized = true;
  m_lastError.clear();
  emit initializedChanged();
}

}  // namespace drovel::app
