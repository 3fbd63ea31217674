#pragma once
// Splits a byte stream (an HTTP body read as it arrives) into lines ended
// by LF or CRLF. A line longer than the limit is an error: the reader
// should drop the connection rather than buffer without bound.
#include <QByteArray>
#include <QList>

namespace drovel::app {

class LineSplitter {
 public:
  static constexpr qsizetype kDefaultMaxLine = 64LL * 1024 * 1024;

  explicit LineSplitter(qsizetype maxLine = kDefaultMaxLine) : m_max(maxLine) {}

  // Appends `data` and adds every completed line (without its ending) to
  // `lines`. False once a line has grown past the limit; the splitter then
  // stays failed until reset().
  bool feed(const QByteArray& data, QList<QByteArray>& lines);
  void reset();
  bool failed() const { return m_failed; }
  // Bytes of the line not ended yet.
  qsizetype pending() const { return m_partial.size(); }

 private:
  QByteArray m_partial;
  qsizetype m_max;
  bool m_failed = false;
};

// True when `bytes` are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool isValidUtf8(const QByteArray& bytes);

}  // namespace drovel::app
