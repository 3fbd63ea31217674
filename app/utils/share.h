#pragma once
// Sharing one text with another application through the system's share
// facility. None is wired yet on any platform (the Windows share sheet,
// DataTransferManager, needs a Windows build of the app to be made and
// tried): shareText reports false, and callers copy the text and say so.
#include <QString>

class QWindow;

namespace drovel::app {

// Opens the system's share facility for `text` (with `title` as the share's
// title) over `window`; false when the platform has none or it failed.
bool shareText(const QString& title, const QString& text, QWindow* window);

}  // namespace drovel::app
