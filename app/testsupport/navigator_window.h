#pragma once
// A real QML window (the test's platform, offscreen for unit tests) with a
// NavigatorHost, the app's theme and a Navigator, for tests of flows that
// open pages, dialogs and sheets.
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QVariant>
#include <memory>

#include "navigation/navigator.h"
#include "theme/app_theme.h"
#include "utils/scheduler.h"

namespace drovel::app::testing {

struct NavigatorWindow {
  // `scheduler` times the notes.
  explicit NavigatorWindow(Scheduler& scheduler);
  ~NavigatorWindow();

  // Loads the window; false when it could not be.
  bool load();
  QQuickWindow* window() const;
  // The dialog or sheet on top, once one is open (waits up to 30 s).
  NavHandle* waitForPopup();
  // The page on top, once one is open (waits up to 30 s); its item.
  QObject* waitForPage(int depth = 1);
  // Closes every popup and page that is still open.
  void closeAll();

  std::unique_ptr<QQmlApplicationEngine> engine;
  std::unique_ptr<AppTheme> theme;
  std::unique_ptr<Navigator> navigator;
};

}  // namespace drovel::app::testing
