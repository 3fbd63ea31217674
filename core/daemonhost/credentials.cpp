/*
 * Cuts a bearer token or a cookie value out of raw header text, and compares secrets. The parsers
 * trim spaces and tabs on views into the caller's header and copy only the result, so an empty
 * string stands for absent and malformed alike.
 */
#include "daemonhost/credentials.h"

#include <cstddef>

namespace drovel::daemonhost {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string BearerToken(std::string_view header) {
  const std::string_view h = Trim(header);
  constexpr std::string_view kScheme = "bearer";
  // "Bearer" alone stops at the size test, which also keeps the index in range; "Bearerx" stops at
  // the blank test.
  if (h.size() <= kScheme.size() || !IsBlank(h[kScheme.size()])) return "";
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (Lower(h[i]) != kScheme[i]) return "";
  }
  const std::string_view token = Trim(h.substr(kScheme.size()));
  for (char c : token) {
    if (IsBlank(c)) return "";
  }
  return std::string(token);
}

std::string CookieValue(std::string_view header, std::string_view name) {
  if (name.empty()) return "";
  while (!header.empty()) {
    const size_t end = header.find(';');
    const std::string_view pair = Trim(header.substr(0, end));
    // npos + 1 would wrap to 0 and parse the last pair again without end.
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || Trim(pair.substr(0, eq)) != name) continue;
    // Only the first '=' splits the pair, so "a=b=c" yields "b=c".
    return std::string(Trim(pair.substr(eq + 1)));
  }
  return "";
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile: the compiler may not stop at the first difference.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace drovel::daemonhost
