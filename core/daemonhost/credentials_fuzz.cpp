// libFuzzer target: the local API's credential parsers on any header text.
// Checks what must hold whatever the input: a bearer token never holds a
// blank, a cookie value never has blanks around it, and the comparison
// agrees with plain equality.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemonhost/credentials.h"

using namespace drovel::daemonhost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string token = BearerToken(in);
  if (token.find(' ') != std::string::npos || token.find('\t') != std::string::npos) std::abort();
  const size_t cut = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % (in.size() + 1);
  const std::string value = CookieValue(in, in.substr(0, cut));
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) std::abort();
  const std::string_view a = in.substr(0, size / 2), b = in.substr(size / 2);
  if (ConstantTimeEquals(a, b) != (a == b)) std::abort();
  return 0;
}
