// Screenshots of a whole app window for end-to-end tests.
#pragma once

#include <QDebug>
#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QTest>

#include "providers/settings_provider.h"
#include "testsupport/quick_items.h"

namespace drovel::app::testing {

// Saves the window once in the light and once in the dark look as
// <dir>/<stem>-<look>-<lang>.png, each path logged, and goes back to the
// light look. False when a picture could not be saved.
inline bool screenshotBothLooks(QQuickWindow* window, SettingsNotifier& settings, const QString& dir,
                                const QString& stem, const QString& lang, int settleMs = 450) {
  bool ok = true;
  for (auto [mode, look] : {std::pair{ThemeMode::Light, "light"}, std::pair{ThemeMode::Dark, "dark"}}) {
    settings.setThemeMode(mode);
    QTest::qWait(settleMs);
    const QString path = QDir(dir).filePath(QStringLiteral("%1-%2-%3.png").arg(stem, QLatin1String(look), lang));
    if (window->grabWindow().save(path)) {
      qInfo().noquote() << "screenshot" << path;
    } else {
      qWarning().noquote() << "could not save" << path;
      ok = false;
    }
  }
  settings.setThemeMode(ThemeMode::Light);
  return ok;
}

}  // namespace drovel::app::testing
