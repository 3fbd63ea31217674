#pragma once
// The window's text font: the platform's own for Latin text, then a Chinese
// font that has real weights, so a weight-600 title or "接收中" draws bold
// rather than regular beside bold digits (WQY Micro Hei, the fallback that
// fontconfig would pick on many Linux systems, has no bold face). On Linux
// that is Noto Sans CJK (Debian's fonts-noto-cjk, installed by
// scripts/setup); on Windows the system's Chinese UI font.
#include <QFont>
#include <QStringList>

namespace drovel::app {

// The Chinese families tried after the platform's font, in order.
QStringList cjkFontFamilies();

// `base` with the Chinese families after its own.
QFont withCjkFallback(const QFont& base);

// Makes withCjkFallback(the application font) the application font; the
// window's controls take it up when they are made afterwards.
void installCjkFontFallback();

}  // namespace drovel::app
