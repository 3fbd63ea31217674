#pragma once
// The application of a window end-to-end test, made as the program entry
// makes it. The daemon starts with the stored settings, so they are stored
// first, by a set of stores made only for that: receiving without asking
// into `downloadDir`, the device named "Alpha", the light look, English or
// Chinese.
#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QTest>
#include <memory>

#include "app.h"
#include "testsupport/quick_items.h"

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

// The first item named `name` in the window, popups (the overlay) first.
inline QQuickItem* findAnywhere(QQuickWindow* window, const QString& name) {
  for (QQuickItem* root : {window->contentItem()->parentItem(), window->contentItem()})
    if (QQuickItem* hit = findItem(root, name)) return hit;
  return nullptr;
}

// One picture of the window in each look, saved in `dir` as
// "<prefix>-<name>-<look>-<en|zh>.png"; the light look is set again after.
inline void screenshotLooks(AppStores& stores, QQuickWindow* window, const QString& dir, const QString& prefix,
                            const QString& name, bool chinese) {
  const QString lang = chinese ? QStringLiteral("zh") : QStringLiteral("en");
  for (auto [mode, look] : {std::pair{ThemeMode::Light, "light"}, std::pair{ThemeMode::Dark, "dark"}}) {
    stores.settings().setThemeMode(mode);
    QTest::qWait(450);
    const QString path = QDir(dir).filePath(QStringLiteral("%1-%2-%3-%4.png").arg(prefix, name, QLatin1String(look), lang));
    QVERIFY2(window->grabWindow().save(path), qPrintable(path));
    qInfo().noquote() << "screenshot" << path;
  }
  stores.settings().setThemeMode(ThemeMode::Light);
}

}  // namespace drovel::app::testing
