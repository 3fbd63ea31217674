/*
 * Each step is a QtTest check that returns from the helper on failure, so `window` can stay unset
 * or unsized.
 */
#include "testsupport/app_window.h"

#include <QQuickItem>
#include <QTest>

namespace drovel::app::testing {

void showAppWindow(DrovelApp& app, QQuickWindow*& window, const std::function<void()>& afterLoad, int timeoutMs) {
  QVERIFY(app.load());
  if (afterLoad) afterLoad();
  window = app.window();
  QVERIFY(window);
  QVERIFY(QTest::qWaitForWindowExposed(window, timeoutMs));
  window->resize(1024, 760);
  // The resize may take effect later, so the width is polled.
  QTRY_COMPARE_WITH_TIMEOUT(window->contentItem()->width(), qreal(1024), timeoutMs);
}

}  // namespace drovel::app::testing
