/*
 * Joins a fake daemon process, the real HTTP bridge and a navigator window into one fixture.
 * start() builds them in order of dependence and returns false at the first failure, leaving later
 * members unset.
 */
#include "testsupport/fake_daemon_rig.h"

namespace drovel::app::testing {

FakeDaemonRig::FakeDaemonRig() = default;

FakeDaemonRig::~FakeDaemonRig() {
  // The controller was given the window's engine, so it goes before the window.
  language.reset();
  win.reset();
}

bool FakeDaemonRig::start() { return start(Options()); }

bool FakeDaemonRig::start(const Options& options) {
  QList<std::pair<QString, QString>> env;
  if (options.requireToken) env.append({QStringLiteral("DROVEL_FAKE_REQUIRE_TOKEN"), QStringLiteral("1")});
  fake = std::make_unique<FakeDaemonProcess>(Json::object(), env);
  if (!fake->start()) return false;
  prefs = std::make_unique<PreferenceStore>(dir.filePath(QStringLiteral("app.ini")));
  settings = std::make_unique<SettingsNotifier>(*prefs);
  const int port = fake->port();
  bridge = std::make_unique<HttpBridge>(http, [port] { return port; }, real);
  // The token is read from the daemon's file whenever the callback runs, not once here.
  if (options.requireToken) bridge->setApiToken([this] { return fake->apiToken(); });
  win = std::make_unique<NavigatorWindow>(clock);
  if (!win->load(QSize(800, options.height))) return false;
  if (options.english)
    language = std::make_unique<LanguageController>(win->engine.get(), [] { return QStringList{"en-US"}; });
  return true;
}

void FakeDaemonRig::control(const Json& routes) {
  fake->setControl(Json{{"routes", routes}});
  // Clearing after the new routes are set drops earlier requests from the log.
  fake->clearRequests();
}

}  // namespace drovel::app::testing
