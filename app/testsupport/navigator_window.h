#pragma once
// A real QML window (the test's platform, offscreen for unit tests) with a
// NavigatorHost, the app's theme and a Navigator, for tests of flows that
// open pages, dialogs and sheets.
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSize>
#include <QVariant>
#include <memory>

#include "navigation/navigator.h"
#include "theme/app_theme.h"
#include "utils/scheduler.h"

namespace drovel::app::testing {

// A window that hosts a Navigator's pages, dialogs, sheets and notes; load
// it with the navigator as its initial property "navigator" (and "width"
// and "height" for another size than 800 x 600).
inline const char* const kNavigatorWindowQml = R"(
  import QtQuick
  import QtQuick.Controls.Material
  import Drovel
  ApplicationWindow {
      required property Navigator navigator
      width: 800; height: 600; visible: true
      NavigatorHost { anchors.fill: parent; navigator: parent.ApplicationWindow.window.navigator }
  })";

struct NavigatorWindow {
  // `scheduler` times the notes.
  explicit NavigatorWindow(Scheduler& scheduler);
  ~NavigatorWindow();

  // Loads the window at `size`; false when it could not be. Anything the
  // window needs from the engine first (an image provider) goes on
  // `engine` before.
  bool load(QSize size = QSize(800, 900));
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
