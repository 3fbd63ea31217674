/*
 * Judges a reserved slot from the first bytes of a request alone, without parsing headers or
 * checking the method.
 */
#include "daemonhost/requestline.h"

#include <algorithm>

namespace drovel::daemonhost {

ReservedLine CheckReservedRequestLine(std::string_view head, size_t max_line) {
  const size_t eol = head.find('\n');
  if (eol == std::string_view::npos) {
    return head.size() >= max_line ? ReservedLine::kRefused : ReservedLine::kIncomplete;
  }
  const std::string_view line = head.substr(0, eol);
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return ReservedLine::kRefused;
  std::string_view target = line.substr(sp + 1);
  // A missing delimiter yields npos, the largest value, and loses the min: "/healthz?x=1 HTTP/1.1"
  // is cut at '?'.
  target = target.substr(0, std::min({target.find(' '), target.find('?'), target.find('\r')}));
  return target == "/healthz" ? ReservedLine::kAllowed : ReservedLine::kRefused;
}

}  // namespace drovel::daemonhost
