#include "app.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QThreadPool>

#include <QDir>
#include <QFileInfo>
#include <qcoro/qcorotask.h>

#include "build_info.h"
#include "motion/live_photo_player.h"
#include "motion/mpv_video_player.h"
#include "navigation/drop_router.h"
#include "navigation/navigator.h"
#include "pages/devices/devices_view_model.h"
#include "pages/file_progress/archive_flow.h"
#include "pages/folder/folder_actions.h"
#include "pages/history/history_view_model.h"
#include "pages/devices/send_flows.h"
#include "pages/settings/settings_page_model.h"
#include "pages/settings/settings_screens.h"
#include "shell/shell_reactions.h"
#include "theme/app_fonts.h"
#include "theme/app_theme.h"
#include "theme/system_color_scheme.h"
#include "utils/failures.h"
#include "utils/file_dialogs.h"
#include "utils/file_picker.h"
#include "utils/qr_code.h"

namespace drovel::app {

namespace {

Q_LOGGING_CATEGORY(lcApp, "drovel.app")

void loadIconFont() {
  static const bool loaded = [] {
    if (QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/MaterialIcons-Regular.ttf")) < 0) {
      qCWarning(lcApp) << "icon font missing from the resources";
      return false;
    }
    return true;
  }();
  Q_UNUSED(loaded);
}

// On a resume: the daemon still runs (or runs again), then the event
// stream is resynchronised; after a failed check nothing more is done.
QCoro::Task<void> resumeDaemonAndStream(DaemonManager* manager, EventStreamClient* stream, QPointer<QObject> shell) {
  try {
    co_await manager->ensureRunning();
  } catch (...) {
    co_return;
  }
  if (!shell) co_return;
  co_await stream->recoverAfterBridgeReady();
}

}  // namespace

DaemonSettings daemonSettingsOf(const AppSettings& s) {
  DaemonSettings d;
  d.downloadDir = s.downloadDir;
  d.customDeviceName = s.customDeviceName;
  d.receiveConfirm = s.receiveConfirm;
  d.integrityCheckEnabled = s.integrityCheckEnabled;
  d.conflictStrategy = s.conflictStrategy;
  return d;
}

AppStores::AppStores() : AppStores(Options()) {}

AppStores::AppStores(Options options) {
  video_ = VideoBackend::initialize({}, options.videoLibrary);

  // Set up after the window's first frame (startNotifications): nothing
  // drawn needs them, and without a session bus the set-up alone costs
  // about half a second.
  notifications_ = std::make_unique<NotificationService>(
      options.notifications ? std::move(options.notifications) : makePlatformNotificationBackend());

  preferences_ = std::make_unique<PreferenceStore>(
      options.preferencesPath.isEmpty() ? PreferenceStore::defaultPath() : options.preferencesPath);
  settings_ = std::make_unique<SettingsNotifier>(*preferences_);

  scheduler_ = std::make_unique<QtScheduler>();
  managerHttp_ = std::make_unique<QtHttpClient>();
  bridgeHttp_ = std::make_unique<QtHttpClient>();
  launcher_ = std::make_unique<QtProcessLauncher>();
  daemonManager_ = std::make_unique<DaemonManager>(
      daemonSettingsOf(settings_->value()), *scheduler_, *managerHttp_, *launcher_,
      options.daemon ? std::move(*options.daemon) : DaemonManagerConfig::fromEnvironment());
  bridge_ = std::make_unique<HttpBridge>(*bridgeHttp_, [m = daemonManager_.get()] { return m->port(); }, *scheduler_);
  bridge_->setApiToken([m = daemonManager_.get()] { return m->apiToken(); });

  EventStreamClient::Deps streamDeps{*scheduler_, *bridgeHttp_, [m = daemonManager_.get()] { return m->port(); }};
  streamDeps.token = [m = daemonManager_.get()] { return m->apiToken(); };
  stream_ = std::make_unique<EventStreamClient>(std::move(streamDeps));
  // A daemon replaced on another port: the stream follows the requests.
  QObject::connect(daemonManager_.get(), &DaemonManager::portChanged, stream_.get(), &EventStreamClient::followPort);
  live_ = std::make_unique<LiveStateStore>(LiveStateStore::Deps{*scheduler_, *stream_, notifications_.get()});
  historyFile_ =
      std::make_unique<HistoryFile>(QFileInfo(preferences_->path()).dir().filePath(QStringLiteral("history.ini")));
  history_ = std::make_unique<TransferHistoryStore>(
      TransferHistoryStore::Deps{*scheduler_, *live_, *historyFile_, *settings_, *bridge_});
  historyDisk_ = std::make_unique<HistoryDisk>();

  // The remote configuration and the update check.
  QNetworkAccessManager* remoteNetwork = options.remoteNetwork;
  if (!remoteNetwork) {
    remoteNetwork_ = RemoteConfigStore::makeNetworkManager();
    remoteNetwork = remoteNetwork_.get();
  }
  remoteConfig_ = std::make_unique<RemoteConfigStore>(RemoteConfigStore::Deps{
      *preferences_, *remoteNetwork, *scheduler_,
      remoteConfigAddress(QString::fromLatin1(build_info::kRemoteConfigUrl),
                          qEnvironmentVariable("DROVEL_REMOTE_CONFIG_URL"))});
  RemoteConfigStore* config = remoteConfig_.get();
  updates_ = std::make_unique<UpdateChecker>(UpdateChecker::Deps{
      [config] { config->start(); }, [config] { return config->value(); }, *scheduler_,
      [] { return QCoreApplication::applicationVersion(); }});
}

AppStores::~AppStores() {
  // The stream stops first, then the live state, then the history store
  // (before the history file it saves into).
  if (stream_) stream_->dispose();
  if (live_) live_->dispose();
  if (history_) history_->dispose();
  // Work on the pool (the folder page's listings, Clear History's search)
  // reads the history screens' disk view: it ends before that goes.
  QThreadPool::globalInstance()->waitForDone();
}

void AppStores::startNotifications() {
  // init() never throws; it runs on without being waited for.
  auto running = notifications_->init();
}

void AppStores::startLiveState() {
  history_->start();
  stream_->start();
}

DaemonHealthNotifier& AppStores::daemonHealth() {
  if (!daemonHealth_) {
    daemonHealth_ = std::make_unique<DaemonHealthNotifier>(
        *bridge_, [m = daemonManager_.get()] { return m->restart(); }, *scheduler_);
  }
  return *daemonHealth_;
}

MainShellState::MainShellState(DaemonHooks hooks, Scheduler& scheduler, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), scheduler_(scheduler) {}

MainShellState::~MainShellState() {
  if (ensureTimer_) scheduler_.cancel(*ensureTimer_);
}

void MainShellState::setTabIndex(int index) {
  if (index < 0 || index >= kTabCount || index == tabIndex_) return;
  tabIndex_ = index;
  emit tabIndexChanged();
}

void MainShellState::attach(QQuickWindow* window) {
  // frameSwapped may come from the render thread; the queued hop also puts
  // the start after the current frame.
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = connect(
      window, &QQuickWindow::frameSwapped, this,
      [this, connection] {
        QObject::disconnect(*connection);
        startDaemon();
      },
      Qt::QueuedConnection);
  startPeriodicCheck();
}

void MainShellState::startPeriodicCheck() {
  if (ensureTimer_) scheduler_.cancel(*ensureTimer_);
  ensureTimer_ = scheduler_.repeating(kEnsureInterval, this, [this] { ensureRunning(); });
}

void MainShellState::onApplicationStateChanged(Qt::ApplicationState state) {
  const bool resumed = state == Qt::ApplicationActive && wasActive_ && lastState_ && *lastState_ != Qt::ApplicationActive;
  if (state == Qt::ApplicationActive) wasActive_ = true;
  lastState_ = state;
  if (!resumed) return;
  if (hooks_.resumed)
    hooks_.resumed();
  else
    ensureRunning();
}

void MainShellState::startDaemon() {
  if (started_) return;
  started_ = true;
  if (hooks_.start) hooks_.start();
  emit daemonStartRequested();
}

void MainShellState::ensureRunning() {
  if (hooks_.ensureRunning) hooks_.ensureRunning();
}

void DrovelApp::prepareProcess() {
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  QQuickStyle::setStyle(QStringLiteral("Material"));
}

DrovelApp::DrovelApp(AppStores& stores, Options options, QObject* parent) : QObject(parent), stores_(stores) {
  QQuickStyle::setStyle(QStringLiteral("Material"));
  loadIconFont();
  // Before the window's controls take the application font up.
  installCjkFontFallback();

  engine_ = std::make_unique<QQmlApplicationEngine>();
  // The "Drovel" module's qmldir is in the resources (qrc:/Drovel/qmldir):
  // found wherever the program runs from, not only beside a build folder's
  // copy of the module.
  engine_->addImportPath(QStringLiteral("qrc:/"));
  engine_->addImageProvider(QLatin1String(QrCodeImageProvider::kId), new QrCodeImageProvider);
  // The live-photo player pages play through libmpv when it loaded.
  installLivePhotoPlayer(engine_.get(), MpvVideoPlayer::factory(stores_.video()), stores_.scheduler());
  theme_ = new AppTheme(this);
  // Every item of the window reaches it as `AppTheme`.
  AppTheme::install(engine_.get(), theme_);
  systemScheme_ = options.bus ? new SystemColorScheme(*options.bus, this) : new SystemColorScheme(this);
  theme_->showFirstLook(stores_.settings().value().themeMode, systemScheme_->prefersDark());
  connect(systemScheme_, &SystemColorScheme::prefersDarkChanged, theme_,
          [this](bool dark) { theme_->setSystemDark(dark); });
  language_ = new LanguageController(engine_.get(), std::move(options.uiLanguages), this);

  // The frame follows two fields of the settings: the theme mode and the
  // language. Each signal fires only when its own field changed.
  SettingsNotifier* settings = &stores_.settings();
  language_->setSetting(settings->locale());
  connect(settings, &SettingsNotifier::themeModeChanged, theme_,
          [this, settings] { theme_->setMode(settings->value().themeMode); });
  connect(settings, &SettingsNotifier::localeChanged, language_,
          [this, settings] { language_->setSetting(settings->locale()); });

  navigator_ = new Navigator(engine_.get(), stores_.scheduler(), this);

  // The sends: files dropped on the window go to an open review dialog,
  // else to the devices tab; the pickers show over the navigator's host.
  drops_ = new DropRouter(this);
  drops_->setFallback([this](const QStringList& paths) {
    if (devices_) devices_->dropLocalPaths(paths);
  });
  picker_ = new QuickFilePicker(
      engine_.get(), [nav = QPointer<Navigator>(navigator_)] { return nav ? nav->hostItem() : nullptr; }, this);
  std::shared_ptr<DevicesActions> sends;
  if (options.devicesActions) {
    sends = std::move(options.devicesActions);
  } else {
    sends = std::make_shared<SendFlows>(
        SendFlows::Deps{stores_.scheduler(), stores_.live(), stores_.history(), stores_.bridge(), *navigator_, *picker_,
                        [this] {
                          if (devices_) devices_->exitMultiSelect();
                        },
                        std::make_shared<PendingDevicesActions>(navigator_)},
        drops_);
  }

  // The settings tab, the pages and the sheet it leads to, and the devices
  // tab's "Network Status" and "Don't have it yet?".
  fileDialogs_ = new QuickFileDialogs(engine_.get(), [this] { return window(); }, this);
  screens_ = new SettingsScreens(
      SettingsScreens::Deps{navigator_, stores_.bridge(), stores_.scheduler(), stores_.remoteConfig(), language_,
                            QString::fromLatin1(build_info::kInviteUrl), [this] { return window(); }},
      this);
  actions_ = std::make_shared<DevicesActionsWithScreens>(std::move(sends), *screens_);

  // The shell binds to the live state first: its reactions, then the
  // stream is followed (and the stored history loaded), all before the
  // daemon is started after the first frame.
  DaemonManager* manager = &stores_.daemonManager();
  power_ = std::make_unique<PowerManager>(options.keepAwake ? std::move(options.keepAwake) : makePlatformKeepAwake());
  reactions_ = new ShellReactions(
      ShellReactions::Deps{stores_.live(), stores_.settings(), stores_.bridge(), navigator_, *power_,
                           [manager](DaemonManager::RestartArgs args) {
                             auto restarting = ignoreFailure(manager->restart(std::move(args)));
                           }},
      this);
  stores_.startLiveState();
  // None of these is waited for: the manager queues them, and a failure
  // shows in its status.
  EventStreamClient* stream = &stores_.stream();
  AppStores* all = &stores_;
  MainShellState::DaemonHooks daemon{
      [manager, all] {
        all->startNotifications();
        auto running = manager->start();
      },
      [manager] { auto running = manager->ensureRunning(); },
      {},
  };
  shell_ = new MainShellState(std::move(daemon), stores_.scheduler(), this);
  shell_->setResumeHook([manager, stream, shell = QPointer<QObject>(shell_)] {
    auto running = resumeDaemonAndStream(manager, stream, shell);
  });
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, shell_, &MainShellState::onApplicationStateChanged);
  connect(shell_, &MainShellState::daemonStartRequested, reactions_, &ShellReactions::daemonStartRequested);
}

DrovelApp::~DrovelApp() {
  // The reactions let go first (the machine may sleep again), then the
  // window: its bindings read the objects below.
  if (reactions_) reactions_->dispose();
  engine_.reset();
}

bool DrovelApp::load() {
  // The devices tab, built with the window, watches the daemon's health.
  if (!devices_) {
    devices_ = new DevicesViewModel(
        DevicesViewModel::Deps{stores_.scheduler(), stores_.live(), stores_.history(), stores_.bridge(), *actions_,
                               navigator_, &stores_.daemonManager(), &stores_.daemonHealth(), language_},
        this);
  }
  // The history tab; its archive actions are those of the file list.
  if (!history_) {
    auto archiveDeps = [this] { return ArchiveFlowDeps{navigator_, stores_.bridge(), FileSheetTexts::current()}; };
    history_ = new HistoryViewModel(
        HistoryViewModel::Deps{
            stores_.scheduler(), stores_.live(), stores_.history(), stores_.settings(), stores_.bridge(),
            stores_.historyDisk().cache, stores_.historyDisk().disk, navigator_, language_, removeLocalPath,
            [this, archiveDeps](QString path) { return runArchiveActions(archiveDeps(), path, this); },
            [this, archiveDeps](QString path) { return runArchiveExtraction(archiveDeps(), path, this); },
            [this, archiveDeps](const FolderPageRequest& request, HistoryActions& actions) -> QObject* {
              HistoryDisk& disk = stores_.historyDisk();
              QPointer<HistoryActions> history(&actions);
              return makeFolderPageModel(
                  FolderPageDeps{navigator_, history, disk.disk, disk.recognizer,
                                 [this, archiveDeps](QString path) { return runArchiveActions(archiveDeps(), path, this); },
                                 openInlineLivePhotoPreview},
                  request);
            }},
        this);
  }
  if (!settingsPage_) {
    DaemonManager* manager = &stores_.daemonManager();
    SettingsScreens* screens = screens_;
    settingsPage_ = new SettingsPageModel(
        SettingsPageModel::Deps{
            stores_.scheduler(), stores_.settings(), stores_.live(), stores_.bridge(), *fileDialogs_,
            stores_.updates(), navigator_, language_,
            [manager](DaemonManager::RestartArgs args) { return manager->restart(std::move(args)); },
            [manager](DaemonManager::RestartArgs args) { return manager->keepForNextStart(std::move(args)); },
            [screens] { screens->openDiagnostics(); }, [screens] { screens->openAbout(); },
            [screens] { screens->openInvite(); }},
        this);
  }
  engine_->setInitialProperties({
      {QStringLiteral("settings"), QVariant::fromValue(settingsPage_)},
      {QStringLiteral("devices"), QVariant::fromValue(devices_)},
      {QStringLiteral("history"), QVariant::fromValue(history_)},
      {QStringLiteral("drops"), QVariant::fromValue(drops_)},
      {QStringLiteral("language"), QVariant::fromValue(language_)},
      {QStringLiteral("navigator"), QVariant::fromValue(navigator_)},
      {QStringLiteral("shellState"), QVariant::fromValue(shell_)},
  });
  engine_->load(QUrl(QStringLiteral("qrc:/Drovel/Main.qml")));
  const auto roots = engine_->rootObjects();
  window_ = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.constFirst());
  if (!window_) {
    qCCritical(lcApp) << "the main window could not be loaded";
    return false;
  }
  shell_->attach(window_);
  // The first update check follows the first frame, as the daemon's start.
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = connect(
      window_, &QQuickWindow::frameSwapped, this,
      [this, connection] {
        QObject::disconnect(*connection);
        auto checking = stores_.updates().refresh();
      },
      Qt::QueuedConnection);
  return true;
}

}  // namespace drovel::app
