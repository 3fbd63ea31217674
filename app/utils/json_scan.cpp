/*
 * Splits the text of one JSON object or array into views of its direct parts, without decoding or
 * copying, so each value keeps its exact spelling. A Cursor runs over the text; each skip function
 * leaves it just past what it skipped or returns false, which the split functions turn into no
 * result. The views point into the caller's text, which must outlive them. The checks cover
 * structure only: [tru] yields the part tru.
 */
#include "utils/json_scan.h"

#include <vector>

namespace drovel::app::json_scan {

namespace {

struct Cursor {
  const char* p;
  const char* end;
  bool atEnd() const { return p >= end; }
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipBlanks(Cursor& c) {
  while (c.p < c.end && isBlank(*c.p)) ++c.p;
}

// At the opening quote: moves past the closing one.
bool skipString(Cursor& c) {
  ++c.p;
  while (c.p < c.end) {
    const char ch = *c.p;
    if (ch == '"') {
      ++c.p;
      return true;
    }
    if (ch == '\\') {
      if (c.end - c.p < 2) return false;
      c.p += 2;
      continue;
    }
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and be
    // refused as control characters.
    if (static_cast<unsigned char>(ch) < 0x20) return false;
    ++c.p;
  }
  return false;
}

bool skipValue(Cursor& c) {
  if (c.atEnd()) return false;
  const char first = *c.p;
  if (first == '"') return skipString(c);
  if (first == '{' || first == '[') {
    // The closers still expected, innermost last: in {"a":[1} the "}" meets an expected "]" and
    // fails. A vector instead of recursion keeps deep nesting off the call stack.
    std::vector<char> closers;
    while (c.p < c.end) {
      const char ch = *c.p;
      if (ch == '"') {
        if (!skipString(c)) return false;
        continue;
      }
      if (ch == '{' || ch == '[') {
        closers.push_back(ch == '{' ? '}' : ']');
      } else if (ch == '}' || ch == ']') {
        if (closers.empty() || closers.back() != ch) return false;
        closers.pop_back();
        if (closers.empty()) {
          ++c.p;
          return true;
        }
      }
      ++c.p;
    }
    return false;
  }
  const char* start = c.p;
  while (c.p < c.end && !isBlank(*c.p) && *c.p != ',' && *c.p != '}' && *c.p != ']' && *c.p != ':' &&
         *c.p != '"' && *c.p != '{' && *c.p != '[') {
    ++c.p;
  }
  // An empty run is no value. This is what refuses [1,], where the scan after the comma starts at
  // "]".
  return c.p > start;
}

QByteArrayView span(const char* from, const char* to) { return QByteArrayView(from, to - from); }

}  // namespace

std::optional<QList<Member>> splitObject(QByteArrayView text) {
  Cursor c{text.data(), text.data() + text.size()};
  skipBlanks(c);
  if (c.atEnd() || *c.p != '{') return std::nullopt;
  ++c.p;
  skipBlanks(c);
  QList<Member> out;
  if (!c.atEnd() && *c.p == '}') {
    ++c.p;
  } else {
    for (;;) {
      skipBlanks(c);
      if (c.atEnd() || *c.p != '"') return std::nullopt;
      const char* keyStart = c.p + 1;
      if (!skipString(c)) return std::nullopt;
      // The text between the quotes, with escapes left undecoded. Repeated keys stay separate
      // members, in document order.
      const QByteArrayView key = span(keyStart, c.p - 1);
      skipBlanks(c);
      if (c.atEnd() || *c.p != ':') return std::nullopt;
      ++c.p;
      skipBlanks(c);
      const char* valueStart = c.p;
      if (!skipValue(c)) return std::nullopt;
      out.append(Member{key, span(valueStart, c.p)});
      skipBlanks(c);
      if (c.atEnd()) return std::nullopt;
      if (*c.p == ',') {
        ++c.p;
        continue;
      }
      if (*c.p != '}') return std::nullopt;
      ++c.p;
      break;
    }
  }
  skipBlanks(c);
  // Anything but blanks after the closing brace spoils the whole text, as in {} {}.
  if (!c.atEnd()) return std::nullopt;
  return out;
}

std::optional<QList<QByteArrayView>> splitArray(QByteArrayView text) {
  Cursor c{text.data(), text.data() + text.size()};
  skipBlanks(c);
  if (c.atEnd() || *c.p != '[') return std::nullopt;
  ++c.p;
  skipBlanks(c);
  QList<QByteArrayView> out;
  // An empty array gives an empty list, which callers can tell from the nullopt of malformed text.
  if (!c.atEnd() && *c.p == ']') {
    ++c.p;
  } else {
    for (;;) {
      skipBlanks(c);
      const char* start = c.p;
      if (!skipValue(c)) return std::nullopt;
      out.append(span(start, c.p));
      skipBlanks(c);
      if (c.atEnd()) return std::nullopt;
      if (*c.p == ',') {
        ++c.p;
        continue;
      }
      if (*c.p != ']') return std::nullopt;
      ++c.p;
      break;
    }
  }
  skipBlanks(c);
  if (!c.atEnd()) return std::nullopt;
  return out;
}

}  // namespace drovel::app::json_scan
