/*
 * Turns byte counts into short texts with decimal units. `formatBytes` picks the number of
 * decimals from the size and passes it to `formatBytesWithPrecision`, which picks the unit and
 * leaves the rounding to `fixed`. The progress pair and the rate text build on these two, so all
 * texts round alike.
 */
#include "utils/byte_format.h"

#include <cmath>
#include <limits>

namespace drovel::app {

namespace {

int decimalsFor(qint64 bytes) {
  if (bytes < 1000) return 0;
  if (bytes < 1000000000) return 1;
  return 2;
}

// bytes / unit with `decimals` decimals, ties rounded up; bytes >= unit > 0.
QString fixed(qint64 bytes, qint64 unit, int decimals) {
  // The 128-bit type keeps `bytes * scale` from overflowing for large sizes. Adding half a unit
  // before dividing rounds ties up: 1150 B with one decimal gives (11500 + 500) / 1000 = 12,
  // written as "1.2".
  __int128 scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  const __int128 q = (static_cast<__int128>(bytes) * scale + unit / 2) / unit;
  const auto whole = static_cast<qint64>(q / scale);
  auto frac = static_cast<qint64>(q % scale);
  QString s = QString::number(whole);
  // Padding keeps leading zeros: 101 hundredths split into 1 and 1, which must read "1.01" and not
  // "1.1".
  if (decimals > 0) s += u'.' + QString::number(frac).rightJustified(decimals, u'0');
  return s;
}

}  // namespace

QString formatBytesWithPrecision(qint64 bytes, int decimals) {
  decimals = std::max(0, decimals);
  // Negative counts also end here and are written as plain bytes.
  if (bytes < 1000) return QString::number(bytes) + QStringLiteral(" B");
  if (bytes < 1000000) return fixed(bytes, 1000, decimals) + QStringLiteral(" KB");
  if (bytes < 1000000000) return fixed(bytes, 1000000, decimals) + QStringLiteral(" MB");
  return fixed(bytes, 1000000000, decimals) + QStringLiteral(" GB");
}

QString formatBytes(qint64 bytes) { return formatBytesWithPrecision(bytes, decimalsFor(bytes)); }

QString formatByteProgressPair(qint64 sent, qint64 total) {
  if (total <= 0) return formatBytes(sent);
  const QString totalText = formatBytes(total);
  if (sent >= total) return totalText + QStringLiteral(" / ") + totalText;
  int decimals = decimalsFor(total);
  QString sentText = formatBytesWithPrecision(sent, decimals);
  // Adds decimals until the texts differ: 1999000000 of 2000000000 starts as "2.00 GB" on both
  // sides and becomes "1.999 GB".
  while (sentText == totalText && decimals < 4) {
    ++decimals;
    sentText = formatBytesWithPrecision(sent, decimals);
  }
  if (sentText == totalText) sentText = QStringLiteral("< ") + totalText;
  return sentText + QStringLiteral(" / ") + totalText;
}

QString formatBytesPerSecond(double bytesPerSecond) {
  double r = std::isfinite(bytesPerSecond) ? std::round(bytesPerSecond) : 0.0;
  constexpr double kMax = 9.2e18;
  // Converting a double outside the qint64 range is undefined, so the value is clamped just inside
  // it first.
  r = std::clamp(r, -kMax, kMax);
  return formatBytes(static_cast<qint64>(r)) + QStringLiteral("/s");
}

}  // namespace drovel::app
