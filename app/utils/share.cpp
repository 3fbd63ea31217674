/*
 * Ignores its arguments and always returns false: nothing was shared.
 */
#include "utils/share.h"

namespace drovel::app {

bool shareText(const QString& title, const QString& text, QWindow* window) {
  Q_UNUSED(title);
  Q_UNUSED(text);
  Q_UNUSED(window);
  return false;
}

}  // namespace drovel::app
