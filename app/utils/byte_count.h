#pragma once
// Byte counts that come from peers (manifest sizes, pending receives):
// a negative size counts as 0 and sums stop at the largest qint64 instead
// of wrapping, so a hostile or broken manifest can neither make a total
// negative nor overflow it.
#include <QtGlobal>
#include <limits>

namespace drovel::app {

constexpr qint64 peerSize(qint64 size) { return size < 0 ? 0 : size; }

constexpr qint64 addBytes(qint64 sum, qint64 size) {
  const qint64 a = peerSize(sum);
  const qint64 b = peerSize(size);
  return b > std::numeric_limits<qint64>::max() - a ? std::numeric_limits<qint64>::max() : a + b;
}

}  // namespace drovel::app
