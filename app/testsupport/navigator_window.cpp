/*
 * Opens a real window around a Navigator and waits on the event loop for the popups and pages that
 * a flow puts into it. The constructor makes the engine, theme and navigator, and load() must
 * follow before there is a window to search. Closing runs through the navigator while the window
 * still exists.
 */
#include "testsupport/navigator_window.h"

#include <QPointer>
#include <QQuickItem>
#include <QTest>

namespace drovel::app::testing {

NavigatorWindow::NavigatorWindow(Scheduler& scheduler)
    : engine(std::make_unique<QQmlApplicationEngine>()), theme(std::make_unique<AppTheme>()) {
  theme->setAnimationMs(0);
  navigator = std::make_unique<Navigator>(engine.get(), scheduler);
  AppTheme::install(engine.get(), theme.get());
}

// Member order would destroy the navigator and theme before the engine, whose window still refers
// to them, so the engine goes first.
NavigatorWindow::~NavigatorWindow() {
  closeAll();
  engine.reset();
}

bool NavigatorWindow::load(QSize size) {
  // Must precede loadData: `navigator` is a required property, and without it the window is not
  // created.
  engine->setInitialProperties({{QStringLiteral("navigator"), QVariant::fromValue(navigator.get())},
                                {QStringLiteral("width"), size.width()},
                                {QStringLiteral("height"), size.height()}});
  engine->loadData(kNavigatorWindowQml);
  return window() != nullptr;
}

QQuickWindow* NavigatorWindow::window() const {
  const auto roots = engine->rootObjects();
  return roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.constFirst());
}

NavHandle* NavigatorWindow::waitForPopup() {
  (void)QTest::qWaitFor([this] { return navigator->topPopup() != nullptr; }, 30000);
  return navigator->topPopup();
}

QObject* NavigatorWindow::waitForPage(int depth) {
  (void)QTest::qWaitFor([this, depth] { return navigator->pageDepth() >= depth; }, 30000);
  // The wait's result is dropped, so the depth is checked again to tell a timeout from success.
  if (navigator->pageDepth() < depth) return nullptr;
  // The host keeps each page in a frame of its page layer, bottom to top.
  QQuickItem* host = window() ? window()->contentItem() : nullptr;
  QObject* top = nullptr;
  std::function<void(QQuickItem*)> find = [&](QQuickItem* item) {
    for (QQuickItem* child : item->childItems()) {
      const QVariant page = child->property("page");
      // Each hit overwrites the one before, so the last in the walk wins: with two pages open, the
      // second frame's page is returned.
      if (page.isValid() && page.value<QQuickItem*>()) top = page.value<QQuickItem*>();
      find(child);
    }
  };
  if (host) find(host);
  return top;
}

void NavigatorWindow::closeAll() {
  if (!navigator) return;
  while (NavHandle* h = navigator->topPopup()) {
    // The handle may be deleted while events run; the QPointer then turns null, which counts as
    // closed.
    QPointer<NavHandle> p(h);
    h->close();
    (void)QTest::qWaitFor([&] { return !p || !p->isOpen(); }, 30000);
  }
  while (navigator->pageDepth() > 0) {
    const int before = navigator->pageDepth();
    navigator->popPage();
    (void)QTest::qWaitFor([&] { return navigator->pageDepth() < before; }, 30000);
    // A page that stays after the wait ends the loop, which would otherwise never finish.
    if (navigator->pageDepth() >= before) break;
  }
  navigator->clearNotes();
}

}  // namespace drovel::app::testing
