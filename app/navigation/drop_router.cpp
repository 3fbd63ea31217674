/*
 * Turns drag reports into two flags and a drop into one call of a handler. Entering sets one flag,
 * chosen by whether a handler is installed at that moment. Leaving or dropping clears both, since
 * a handler may have come or gone during the drag. Empty paths are dropped before the target is
 * chosen.
 */
#include "navigation/drop_router.h"

#include "utils/file_picker.h"

namespace drovel::app {

DropRouter::DropRouter(QObject* parent) : QObject(parent) {}

DropRouter::Token DropRouter::push(Handler handler) {
  m_handler = std::move(handler);
  m_token = m_next++;
  return m_token;
}

void DropRouter::release(Token token) {
  // Tokens count up, so after two pushes release(1) does nothing while 2 is installed.
  if (token != m_token || !m_handler) return;
  m_handler = nullptr;
  m_token = 0;
}

void DropRouter::setHovering(bool on) {
  if (m_hovering == on) return;
  m_hovering = on;
  emit hoveringChanged();
}

void DropRouter::setHint(bool on) {
  if (m_hint == on) return;
  m_hint = on;
  emit hintShownChanged();
}

void DropRouter::dragEntered() {
  if (m_handler)
    setHovering(true);
  else
    setHint(true);
}

void DropRouter::dragLeft() {
  setHovering(false);
  setHint(false);
}

void DropRouter::dropped(const QList<QUrl>& urls) { droppedPaths(localPaths(urls)); }

void DropRouter::droppedPaths(const QStringList& paths) {
  dragLeft();
  QStringList usable;
  usable.reserve(paths.size());
  for (const QString& p : paths)
    if (!p.isEmpty()) usable << p;
  if (usable.isEmpty()) return;
  // A copy: the handler may release itself (its dialog closes) meanwhile.
  const Handler target = m_handler ? m_handler : m_fallback;
  if (target) target(usable);
}

}  // namespace drovel::app
