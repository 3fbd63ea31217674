/*
 * Turns a changing "transfer active" flag into requests to the platform to stay awake.
 * PowerManager filters out repeats and passes each change to its backend. The screen-saver backend
 * works by asynchronous D-Bus calls, so it tracks what is wanted, whether a request is under way
 * and which cookie it holds; the answers need a running event loop. The Windows backend is a
 * single direct call each way.
 */
#include "utils/power_manager.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>

#ifdef _WIN32
#include <windows.h>
#endif

namespace drovel::app {

namespace {

Q_LOGGING_CATEGORY(lcPower, "drovel.power")

const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kInterface = QStringLiteral("org.freedesktop.ScreenSaver");
constexpr int kCallTimeoutMs = 5000;

}  // namespace

// ------------------------------------------------------------ ScreenSaver

ScreenSaverKeepAwake::ScreenSaverKeepAwake(QDBusConnection bus, QObject* parent)
    : QObject(parent), m_bus(std::move(bus)) {}

// Sends without waiting and without a watcher, as a watcher would be a child of the object being
// destroyed.
ScreenSaverKeepAwake::~ScreenSaverKeepAwake() {
  // The bus drops the inhibit when the connection closes; say so anyway,
  // the connection may outlive this object.
  if (m_cookie) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("UnInhibit"));
    call << *m_cookie;
    m_bus.call(call, QDBus::NoBlock);
  }
}

void ScreenSaverKeepAwake::preventSleep() {
  m_wanted = true;
  // At most one inhibit is held or under way. Prevent, allow, prevent before the answer sends a
  // single Inhibit, whose cookie is then kept.
  if (!m_cookie && !m_inhibiting) inhibit();
}

void ScreenSaverKeepAwake::allowSleep() {
  m_wanted = false;
  // An inhibit still waiting for its cookie is released when it arrives.
  if (m_cookie) {
    const uint cookie = *m_cookie;
    // Cleared before the release is sent, so a following preventSleep() asks for a new inhibit at
    // once.
    m_cookie.reset();
    uninhibit(cookie);
  }
}

void ScreenSaverKeepAwake::inhibit() {
  if (!m_bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
  call << QStringLiteral("Drovel") << QStringLiteral("A file transfer is running");
  m_inhibiting = true;
  auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
    // Deferred because the watcher is still emitting this signal.
    watcher->deleteLater();
    m_inhibiting = false;
    QDBusPendingReply<uint> reply = *watcher;
    // No cookie is stored, so the next preventSleep() tries again.
    if (reply.isError()) {
      qCInfo(lcPower) << "cannot keep the machine awake:" << reply.error().message();
    } else if (m_wanted) {
      m_cookie = reply.value();
    } else {
      // Sleep was allowed while the call was under way; only this reply carries the cookie needed
      // to release the inhibit.
      uninhibit(reply.value());
    }
    emit answered();
  });
}

void ScreenSaverKeepAwake::uninhibit(uint cookie) {
  if (!m_bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("UnInhibit"));
  call << cookie;
  auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
    watcher->deleteLater();
    emit answered();
  });
}

// ------------------------------------------------------------ Windows

#ifdef _WIN32
void WindowsKeepAwake::preventSleep() { SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED); }
// ES_CONTINUOUS alone clears the earlier request. Windows keeps this state per thread, so both
// calls must come from the same one.
void WindowsKeepAwake::allowSleep() { SetThreadExecutionState(ES_CONTINUOUS); }
#endif

std::unique_ptr<KeepAwakeBackend> makePlatformKeepAwake() {
#ifdef _WIN32
  return std::make_unique<WindowsKeepAwake>();
#else
  return std::make_unique<ScreenSaverKeepAwake>();
#endif
}

// ------------------------------------------------------------ PowerManager

PowerManager::PowerManager(std::unique_ptr<KeepAwakeBackend> backend) : m_backend(std::move(backend)) {}

void PowerManager::syncForActiveTransfer(bool active) {
  if (active == m_active) return;
  // Stored before the backend check, so active() stays right without a backend.
  m_active = active;
  if (!m_backend) return;
  if (active)
    m_backend->preventSleep();
  else
    m_backend->allowSleep();
}

}  // namespace drovel::app
