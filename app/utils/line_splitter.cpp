/*
 * Cuts incoming chunks at each LF and carries an unfinished tail over to the next call in
 * m_partial. Exceeding the limit sets m_failed, which blocks further input until reset(). The
 * UTF-8 check is separate and keeps no state.
 */
#include "utils/line_splitter.h"

namespace drovel::app {

bool LineSplitter::feed(const QByteArray& data, QList<QByteArray>& lines) {
  if (m_failed) return false;
  qsizetype start = 0;
  while (start < data.size()) {
    const qsizetype nl = data.indexOf('\n', start);
    if (nl < 0) {
      const qsizetype rest = data.size() - start;
      if (m_partial.size() + rest > m_max + 1) {  // +1: a CR that may end the line
        m_failed = true;
        m_partial.clear();
        return false;
      }
      m_partial.append(data.constData() + start, rest);
      break;
    }
    QByteArray line;
    if (m_partial.isEmpty()) {
      line = data.mid(start, nl - start);
    } else {
      line = std::move(m_partial);
      m_partial = QByteArray();
      line.append(data.constData() + start, nl - start);
    }
    // Done on the joined line, so a CR that ended the previous chunk is dropped too.
    if (line.endsWith('\r')) line.chop(1);
    // Lines completed earlier in this call stay in the caller's list.
    if (line.size() > m_max) {
      m_failed = true;
      return false;
    }
    lines.append(std::move(line));
    start = nl + 1;
  }
  return true;
}

void LineSplitter::reset() {
  m_partial.clear();
  m_failed = false;
}

bool isValidUtf8(const QByteArray& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
  const qsizetype n = bytes.size();
  qsizetype i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    unsigned cp;
    // C0 and C1 could only start overlong forms of ASCII, so they are refused here.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      const unsigned char cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // E0 80 AF decodes to 0x2F, which is below 0x800 and therefore overlong; ED A0 80 gives
    // 0xD800, a surrogate.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace drovel::app
