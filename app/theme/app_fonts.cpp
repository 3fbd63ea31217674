/*
 * Appends CJK families behind the application font's own, so its look stays and the added ones
 * serve for characters it lacks.
 */
#include "theme/app_fonts.h"

#include <QGuiApplication>

namespace drovel::app {

QStringList cjkFontFamilies() {
#ifdef Q_OS_WIN
  return {QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Microsoft YaHei")};
#else
  return {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans CJK TC"), QStringLiteral("Noto Sans CJK JP")};
#endif
}

QFont withCjkFallback(const QFont& base) {
  QStringList families = base.families();
  // With an empty list the single family name must go first, or a CJK family would become the main
  // font.
  if (families.isEmpty()) families << base.family();
  for (const QString& f : cjkFontFamilies()) {
    if (!families.contains(f)) families << f;
  }
  QFont font = base;
  font.setFamilies(families);
  return font;
}

void installCjkFontFallback() { QGuiApplication::setFont(withCjkFallback(QGuiApplication::font())); }

}  // namespace drovel::app
