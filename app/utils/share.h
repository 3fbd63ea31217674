#pragma once
// Sharing one text with another application. On Windows the system's
// share facility (the share sheet of the window); elsewhere there is none,
// and callers copy the text and say so.
#include <QString>

class QWindow;

namespace drovel::app {

// Opens the system's share facility for `text` (with `title` as the share's
// title) over `window`; false when the platform has none or it failed.
bool shareText(const QString& title, const QString& text, QWindow* window);

}  // namespace drovel::app
