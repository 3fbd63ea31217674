#pragma once
// The labels of the toolkit's standard buttons in the active language, as
// Qt's own translations give them (context "QPlatformTheme"). The texts
// are not literals in the calls, so lupdate does not take them into the
// app's translation file.
#include <QCoreApplication>
#include <QString>

namespace drovel::app {

inline QString toolkitText(const char* source) {
  static const char* const context = "QPlatformTheme";
  return QCoreApplication::translate(context, source);
}

inline QString toolkitOkText() {
  static const char* const source = "OK";
  return toolkitText(source);
}

inline QString toolkitCancelText() {
  static const char* const source = "Cancel";
  return toolkitText(source);
}

}  // namespace drovel::app
