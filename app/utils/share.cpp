#include "utils/share.h"

#include <QWindow>

#ifdef Q_OS_WIN
#include "utils/share_windows.h"
#endif

namespace drovel::app {

bool shareText(const QString& title, const QString& text, QWindow* window) {
#ifdef Q_OS_WIN
  if (!window) return false;
  return windows_share::shareText(reinterpret_cast<void*>(window->winId()), title.toStdWString(),
                                  text.toStdWString());
#else
  Q_UNUSED(title);
  Q_UNUSED(text);
  Q_UNUSED(window);
  return false;
#endif
}

}  // namespace drovel::app
