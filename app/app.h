#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "l10n/language_controller.h"

class QQmlApplicationEngine;

namespace drovel::app {

class AppTheme;
class Navigator;
class SystemColorScheme;

// The state of the main shell: the selected tab, and keeping the daemon
// alive — started once after the window's first frame, checked every 8 s
// and whenever the application becomes active again.
class MainShellState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("built by the application")

  Q_PROPERTY(int tabIndex READ tabIndex WRITE setTabIndex NOTIFY tabIndexChanged)

 public:
  enum Tab { Devices = 0, Transfers = 1, Settings = 2 };
  Q_ENUM(Tab)
  static constexpr int kTabCount = 3;
  static constexpr std::chrono::milliseconds kEnsureInterval{8000};

  // What the shell asks of the daemon; neither is waited for.
  struct DaemonHooks {
    std::function<void()> start;
    std::function<void()> ensureRunning;
  };

  explicit MainShellState(DaemonHooks hooks, QObject* parent = nullptr);

  int tabIndex() const { return tabIndex_; }
  void setTabIndex(int index);

  // Starts the daemon after the window's first frame and the periodic check.
  void attach(QQuickWindow* window);

  // The application's life cycle: becoming active again after having been
  // active once counts as a resume.
  void onApplicationStateChanged(Qt::ApplicationState state);

 signals:
  void tabIndexChanged();

 private:
  void startDaemon();
  void ensureRunning();

  DaemonHooks hooks_;
  int tabIndex_ = Devices;
  bool started_ = false;
  std::optional<Qt::ApplicationState> lastState_;
  bool wasActive_ = false;
  QTimer ensureTimer_;
};

// The application root: builds the theme, language, navigator and shell
// once, then the window from qrc:/Drovel/Main.qml. The program entry and the
// end-to-end tests build the same object.
class DrovelApp : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // The system's preferred languages; the system's own when empty.
    LanguageController::UiLanguages uiLanguages;
    // Where the desktop's colour scheme is read; the session bus when unset.
    std::optional<QDBusConnection> bus;
    MainShellState::DaemonHooks daemon;
  };

  // Process-wide settings that must precede the QGuiApplication.
  static void prepareProcess();

  explicit DrovelApp(Options options = {}, QObject* parent = nullptr);
  ~DrovelApp() override;

  // Loads the window; false (with the QML errors logged) when it failed.
  bool load();

  QQmlApplicationEngine* engine() const { return engine_.get(); }
  QQuickWindow* window() const { return window_; }
  AppTheme* theme() const { return theme_; }
  LanguageController* language() const { return language_; }
  Navigator* navigator() const { return navigator_; }
  MainShellState* shellState() const { return shell_; }
  SystemColorScheme* systemColorScheme() const { return systemScheme_; }

  // The two settings the frame follows.
  void setThemeMode(const QString& mode);
  void setLocale(const QString& locale);

 private:
  std::unique_ptr<QQmlApplicationEngine> engine_;
  AppTheme* theme_ = nullptr;
  SystemColorScheme* systemScheme_ = nullptr;
  LanguageController* language_ = nullptr;
  Navigator* navigator_ = nullptr;
  MainShellState* shell_ = nullptr;
  QPointer<QQuickWindow> window_;
};

}  // namespace drovel::app
