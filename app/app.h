#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "bridge/daemon_manager.h"
#include "bridge/event_stream_client.h"
#include "bridge/http_bridge.h"
#include "bridge/process_launcher.h"
#include "l10n/language_controller.h"
#include "pages/history/history_disk.h"
#include "providers/daemon_health_provider.h"
#include "providers/history_file.h"
#include "providers/live_state_store.h"
#include "providers/notification_service.h"
#include "providers/preference_store.h"
#include "providers/remote_config/remote_config_store.h"
#include "providers/remote_config/update_checker.h"
#include "providers/settings_provider.h"
#include "providers/transfer_history_store.h"
#include "utils/http_client.h"
#include "utils/power_manager.h"
#include "utils/scheduler.h"
#include "utils/video_backend.h"

class QQmlApplicationEngine;

namespace drovel::app {

class AppTheme;
struct ArchiveDeps;
class DevicesActions;
class DevicesViewModel;
class HistoryViewModel;
class DropRouter;
class Navigator;
class QuickFileDialogs;
class SettingsPageModel;
class SettingsScreens;
class QuickFilePicker;
class ShellReactions;
class SystemColorScheme;

// What the daemon is started with, from the stored settings.
DaemonSettings daemonSettingsOf(const AppSettings& s);

// The process's one state container: every store of the app, made once, in
// the order the program starts them, and handed to the views by
// constructor (there are no singletons):
//  1. the video backend (libmpv; a failure only disables video previews);
//  2. the notification service, set up only after the window's first
//     frame (startNotifications; a failure is logged and the program goes
//     on);
//  3. the preference store and the settings, read synchronously, so every
//     store below starts from the stored settings, not the defaults;
//  4. the daemon's side: time, the daemon manager (from the stored
//     settings, so a daemon that already runs with them is adopted rather
//     than replaced), the HTTP bridge on the manager's port and, on first
//     use, the health watchdog;
//  5. the live state: the event-stream client, the live state store that
//     folds its messages, the history file and the transfer history store;
//  6. the history screens' view of the disk (caches of probes and of
//     live-photo findings).
//     startLiveState() loads the history and opens the stream: the
//     application root calls it when the shell binds, before the daemon is
//     started after the first frame;
//  6. the remote configuration (the one request that leaves the machine,
//     on a network manager of its own that follows the system's proxy) and
//     the update check; neither fetches before its first reader.
// Nothing here stops the daemon when it is destroyed: the daemon outlives
// the window on purpose.
class AppStores {
 public:
  struct Options {
    // The preference file; the user's own when empty.
    QString preferencesPath;
    // The daemon's executable, port file, log folder and first port; from
    // the environment (DROVEL_DAEMON_PATH, the user's folders) when unset.
    std::optional<DaemonManagerConfig> daemon;
    // The desktop-notification facility; the platform's when null.
    std::unique_ptr<NotificationBackend> notifications;
    QString videoLibrary = VideoBackend::defaultLibraryName();
    // Carries the remote configuration's fetch (not owned; it must outlive
    // the stores); one that follows the system's proxy when null. Its
    // address is the built-in one, or DROVEL_REMOTE_CONFIG_URL when that is
    // an https address.
    QNetworkAccessManager* remoteNetwork = nullptr;
  };

  AppStores();
  explicit AppStores(Options options);
  ~AppStores();
  AppStores(const AppStores&) = delete;
  AppStores& operator=(const AppStores&) = delete;

  const VideoBackend& video() const { return video_; }
  NotificationService& notifications() { return *notifications_; }
  PreferenceStore& preferences() { return *preferences_; }
  SettingsNotifier& settings() { return *settings_; }
  Scheduler& scheduler() { return *scheduler_; }
  DaemonManager& daemonManager() { return *daemonManager_; }
  HttpBridge& bridge() { return *bridge_; }
  // Made on first use (the devices tab, built with the window); it polls
  // the daemon's health from then on.
  DaemonHealthNotifier& daemonHealth();
  HistoryFile& historyFile() { return *historyFile_; }
  EventStreamClient& stream() { return *stream_; }
  LiveStateStore& live() { return *live_; }
  TransferHistoryStore& history() { return *history_; }
  HistoryDisk& historyDisk() { return *historyDisk_; }
  // Loads the stored history and opens the event stream (see above).
  void startLiveState();
  // Sets the notifications up without waiting (after the first frame).
  void startNotifications();
  RemoteConfigStore& remoteConfig() { return *remoteConfig_; }
  UpdateChecker& updates() { return *updates_; }

 private:
  VideoBackend video_;
  std::unique_ptr<NotificationService> notifications_;
  std::unique_ptr<PreferenceStore> preferences_;
  std::unique_ptr<SettingsNotifier> settings_;
  std::unique_ptr<QtScheduler> scheduler_;
  // The manager and the bridge each have a client of their own, so the
  // manager's checks never queue behind the screens' requests.
  std::unique_ptr<QtHttpClient> managerHttp_;
  std::unique_ptr<QtHttpClient> bridgeHttp_;
  std::unique_ptr<QtProcessLauncher> launcher_;
  std::unique_ptr<DaemonManager> daemonManager_;
  std::unique_ptr<HttpBridge> bridge_;
  std::unique_ptr<DaemonHealthNotifier> daemonHealth_;
  std::unique_ptr<EventStreamClient> stream_;
  std::unique_ptr<LiveStateStore> live_;
  // Declared before the history store, which saves into it: its
  // destructor writes what is still waiting.
  std::unique_ptr<HistoryFile> historyFile_;
  std::unique_ptr<TransferHistoryStore> history_;
  std::unique_ptr<HistoryDisk> historyDisk_;
  std::unique_ptr<QNetworkAccessManager> remoteNetwork_;
  std::unique_ptr<RemoteConfigStore> remoteConfig_;
  std::unique_ptr<UpdateChecker> updates_;
};

// The state of the main shell: the selected tab, and keeping the daemon
// alive — started once after the window's first frame (with the
// notifications' set-up), checked every 8 s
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

  // What the shell asks of the daemon; none is waited for. `resumed` runs
  // when the application becomes active again (ensureRunning when empty).
  struct DaemonHooks {
    std::function<void()> start;
    std::function<void()> ensureRunning;
    std::function<void()> resumed = {};
  };

  // `scheduler` runs the periodic check and must outlive the shell.
  MainShellState(DaemonHooks hooks, Scheduler& scheduler, QObject* parent = nullptr);
  ~MainShellState() override;

  int tabIndex() const { return tabIndex_; }
  void setTabIndex(int index);
  void setResumeHook(std::function<void()> hook) { hooks_.resumed = std::move(hook); }

  // Starts the daemon after the window's first frame, and the periodic check.
  void attach(QQuickWindow* window);
  // The check every kEnsureInterval, from now on (attach starts it).
  void startPeriodicCheck();

  // The application's life cycle: becoming active again after having been
  // active once counts as a resume.
  void onApplicationStateChanged(Qt::ApplicationState state);

 signals:
  void tabIndexChanged();
  // The first daemon start has just been asked for (the shell's reactions
  // hold their first restart until then, so it runs after that start).
  void daemonStartRequested();

 private:
  void startDaemon();
  void ensureRunning();

  DaemonHooks hooks_;
  Scheduler& scheduler_;
  int tabIndex_ = Devices;
  bool started_ = false;
  std::optional<Qt::ApplicationState> lastState_;
  bool wasActive_ = false;
  std::optional<Scheduler::TimerId> ensureTimer_;
};

// The application root: builds the theme, language, navigator and shell
// once, then the window from qrc:/Drovel/Main.qml. The look and the language
// follow the settings' theme mode and locale. The program entry and the
// end-to-end tests build the same object.
class DrovelApp : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // The system's preferred languages; the system's own when empty.
    LanguageController::UiLanguages uiLanguages;
    // Where the desktop's colour scheme is read; the session bus when unset.
    std::optional<QDBusConnection> bus;
    // Where the devices screen hands over (send paths, sheets, pages);
    // the program's own (SendFlows) when null.
    std::shared_ptr<DevicesActions> devicesActions;
    // How the computer is kept awake while transfers run; the platform's
    // when null.
    std::unique_ptr<KeepAwakeBackend> keepAwake;
  };

  // Process-wide settings that must precede the QGuiApplication.
  static void prepareProcess();

  // `stores` must outlive the application root.
  explicit DrovelApp(AppStores& stores, Options options = {}, QObject* parent = nullptr);
  ~DrovelApp() override;

  // Loads the window; false (with the QML errors logged) when it failed.
  bool load();

  QQmlApplicationEngine* engine() const { return engine_.get(); }
  QQuickWindow* window() const { return window_; }
  AppTheme* theme() const { return theme_; }
  LanguageController* language() const { return language_; }
  Navigator* navigator() const { return navigator_; }
  MainShellState* shellState() const { return shell_; }
  // Where files dropped on the window go.
  DropRouter* drops() const { return drops_; }
  // The file and folder dialogs of the send paths.
  QuickFilePicker* filePicker() const { return picker_; }
  ShellReactions* reactions() const { return reactions_; }
  // Made by load().
  DevicesViewModel* devices() const { return devices_; }
  HistoryViewModel* history() const { return history_; }
  SettingsPageModel* settingsPage() const { return settingsPage_; }
  QuickFileDialogs* fileDialogs() const { return fileDialogs_; }
  SystemColorScheme* systemColorScheme() const { return systemScheme_; }
  AppStores& stores() const { return stores_; }
  // What the archive flows (pages/archive/archive_actions.h) need, for the
  // screens that open them: opening and revealing go behind the history's
  // busy dialog once the history tab is made.
  ArchiveDeps archiveDeps();

 private:
  AppStores& stores_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  AppTheme* theme_ = nullptr;
  SystemColorScheme* systemScheme_ = nullptr;
  LanguageController* language_ = nullptr;
  Navigator* navigator_ = nullptr;
  MainShellState* shell_ = nullptr;
  DropRouter* drops_ = nullptr;
  QuickFilePicker* picker_ = nullptr;
  std::unique_ptr<PowerManager> power_;
  ShellReactions* reactions_ = nullptr;
  DevicesViewModel* devices_ = nullptr;
  HistoryViewModel* history_ = nullptr;
  QuickFileDialogs* fileDialogs_ = nullptr;
  SettingsScreens* screens_ = nullptr;
  SettingsPageModel* settingsPage_ = nullptr;
  std::shared_ptr<DevicesActions> actions_;
  QPointer<QQuickWindow> window_;
};

}  // namespace drovel::app
