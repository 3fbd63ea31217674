#pragma once
// Keeping the computer awake while a transfer is active. PowerManager
// remembers the state it last asked for and tells the platform only when
// that changes; the platform sits behind KeepAwakeBackend:
//  - Linux: org.freedesktop.ScreenSaver on the session bus (Inhibit, then
//    UnInhibit with its cookie). The calls are asynchronous; an inhibit
//    whose answer comes after sleep was allowed again is released as soon
//    as its cookie arrives. The desktop drops an inhibit of a process that
//    went away, so a crash cannot keep the machine awake.
//  - Windows: SetThreadExecutionState with ES_SYSTEM_REQUIRED while active.
// Failures (no bus, no screen-saver service, an error answer) are ignored:
// the machine then merely may sleep.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

namespace drovel::app {

class KeepAwakeBackend {
 public:
  virtual ~KeepAwakeBackend() = default;
  virtual void preventSleep() = 0;
  virtual void allowSleep() = 0;
};

class ScreenSaverKeepAwake : public QObject, public KeepAwakeBackend {
  Q_OBJECT
 public:
  explicit ScreenSaverKeepAwake(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  ~ScreenSaverKeepAwake() override;

  void preventSleep() override;
  void allowSleep() override;

  // The cookie of the inhibit in force, for tests.
  std::optional<uint> cookie() const { return m_cookie; }

 signals:
  // An Inhibit or UnInhibit call was answered (or failed).
  void answered();

 private:
  void inhibit();
  void uninhibit(uint cookie);

  QDBusConnection m_bus;
  bool m_wanted = false;
  bool m_inhibiting = false;  // an Inhibit call waits for its answer
  std::optional<uint> m_cookie;
};

#ifdef _WIN32
class WindowsKeepAwake : public KeepAwakeBackend {
 public:
  void preventSleep() override;
  void allowSleep() override;
};
#endif

// The platform's backend (ScreenSaver on Linux, the execution state on
// Windows).
std::unique_ptr<KeepAwakeBackend> makePlatformKeepAwake();

class PowerManager {
 public:
  explicit PowerManager(std::unique_ptr<KeepAwakeBackend> backend = makePlatformKeepAwake());

  // Asks the platform to keep the machine awake (true) or to let it sleep
  // (false) when that differs from the state last asked for (false at
  // first). Never fails.
  void syncForActiveTransfer(bool active);
  bool active() const { return m_active; }

 private:
  std::unique_ptr<KeepAwakeBackend> m_backend;
  bool m_active = false;
};

}  // namespace drovel::app
