#pragma once
// Size and rate texts with decimal units (B, KB, MB, GB). The arithmetic
// is done on integers, so a tie always rounds up: 1150 B is "1.2 KB"
// (through a double it would come out as 1.1).
#include <QString>

namespace drovel::app {

// The unit is chosen from the exact value (999999 B is "1000.0 KB"); below
// 1000 B the integer is written and `decimals` is not used.
QString formatBytesWithPrecision(qint64 bytes, int decimals);
// 0 decimals below 1000 B, 1 below 1 GB, 2 from there on.
QString formatBytes(qint64 bytes);
// "sent / total", with sent written precisely enough to differ from total
// (up to 4 decimals, else "< total"); sent alone when total <= 0.
QString formatByteProgressPair(qint64 sent, qint64 total);
// Rounded to whole bytes (halves away from zero; not finite counts as 0),
// then formatBytes and "/s".
QString formatBytesPerSecond(double bytesPerSecond);

}  // namespace drovel::app
