#include "app.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include "theme/app_theme.h"
#include "theme/system_color_scheme.h"
#include "widgets/navigator.h"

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

}  // namespace

MainShellState::MainShellState(DaemonHooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {
  ensureTimer_.setInterval(kEnsureInterval);
  connect(&ensureTimer_, &QTimer::timeout, this, &MainShellState::ensureRunning);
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
  ensureTimer_.start();
}

void MainShellState::onApplicationStateChanged(Qt::ApplicationState state) {
  const bool resumed = state == Qt::ApplicationActive && wasActive_ && lastState_ && *lastState_ != Qt::ApplicationActive;
  if (state == Qt::ApplicationActive) wasActive_ = true;
  lastState_ = state;
  if (resumed) ensureRunning();
}

void MainShellState::startDaemon() {
  if (started_) return;
  started_ = true;
  if (hooks_.start) hooks_.start();
}

void MainShellState::ensureRunning() {
  if (hooks_.ensureRunning) hooks_.ensureRunning();
}

void DrovelApp::prepareProcess() {
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  QQuickStyle::setStyle(QStringLiteral("Material"));
}

DrovelApp::DrovelApp(Options options, QObject* parent) : QObject(parent) {
  QQuickStyle::setStyle(QStringLiteral("Material"));
  loadIconFont();

  engine_ = std::make_unique<QQmlApplicationEngine>();
  theme_ = new AppTheme(this);
  systemScheme_ = options.bus ? new SystemColorScheme(*options.bus, this) : new SystemColorScheme(this);
  theme_->setSystemDark(systemScheme_->prefersDark());
  connect(systemScheme_, &SystemColorScheme::prefersDarkChanged, theme_,
          [this](bool dark) { theme_->setSystemDark(dark); });
  language_ = new LanguageController(engine_.get(), std::move(options.uiLanguages), this);
  navigator_ = new Navigator(engine_.get(), this);
  shell_ = new MainShellState(std::move(options.daemon), this);
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, shell_, &MainShellState::onApplicationStateChanged);
}

DrovelApp::~DrovelApp() {
  // The window goes first: its bindings read the objects below.
  engine_.reset();
}

bool DrovelApp::load() {
  engine_->setInitialProperties({
      {QStringLiteral("theme"), QVariant::fromValue(theme_)},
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
  return true;
}

void DrovelApp::setThemeMode(const QString& mode) { theme_->setMode(mode); }

void DrovelApp::setLocale(const QString& locale) { language_->setSetting(locale); }

}  // namespace drovel::app
