#pragma once
// The application of a window end-to-end test, made as the program entry
// makes it. The daemon starts with the stored settings, so they are stored
// first, by a set of stores made only for that: receiving without asking
// into `downloadDir`, the device named "Alpha", the light look, English or
// Chinese.
#include <QString>
#include <QStringList>
#include <memory>

#include "app.h"

namespace drovel::app::testing {

inline std::unique_ptr<AppStores> windowE2EStores(const QString& downloadDir, bool chinese) {
  auto make = [] {
    AppStores::Options stores;
    stores.daemon = DaemonManagerConfig::fromEnvironment();
    return std::make_unique<AppStores>(std::move(stores));
  };
  {
    auto first = make();
    SettingsNotifier& settings = first->settings();
    settings.setReceiveConfirm(false);
    settings.setDownloadDir(downloadDir);
    settings.setCustomDeviceName(QStringLiteral("Alpha"));
    settings.setThemeMode(ThemeMode::Light);
    settings.setLocale(chinese ? QStringLiteral("zh") : QStringLiteral("en"));
  }
  return make();
}

// The application root on `stores`, its QML loaded; null when loading
// failed.
inline std::unique_ptr<DrovelApp> windowE2EApp(AppStores& stores) {
  DrovelApp::Options options;
  options.uiLanguages = [] { return QStringList{QStringLiteral("en-US")}; };
  auto app = std::make_unique<DrovelApp>(stores, std::move(options));
  if (!app->load() || !app->window()) return nullptr;
  return app;
}

}  // namespace drovel::app::testing
