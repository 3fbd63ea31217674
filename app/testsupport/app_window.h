#pragma once
// How the window end-to-end programs open the application's window.
#include <QQuickWindow>
#include <functional>

#include "app.h"

namespace drovel::app::testing {

// Loads `app`'s window into `window`, waits until it is exposed and sizes
// it 1024 x 760 (the size the programs click and take their screenshots
// at), waiting up to `timeoutMs` for each. `afterLoad` runs between the
// load and the first frame. A failed step fails the running test: check
// QTest::currentTestFailed() before going on.
void showAppWindow(DrovelApp& app, QQuickWindow*& window, const std::function<void()>& afterLoad = {},
                   int timeoutMs = 5000);

}  // namespace drovel::app::testing
