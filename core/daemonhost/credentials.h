// Reading the credentials of a local API request out of its headers, apart
// from the server so that the parsers can be fuzzed on their own.
#pragma once

#include <string>
#include <string_view>

namespace drovel::daemonhost {

// The credentials of an "Authorization" header of the form "Bearer <token>"
// (the scheme in any letter case, blanks around the token ignored); "" for
// any other form, a token holding a blank included.
std::string BearerToken(std::string_view header);

// The value of the first cookie called `name` in a "Cookie" header
// ("a=1; b=2"), blanks around it removed; "" when there is none.
std::string CookieValue(std::string_view header, std::string_view name);

// Whether `a` and `b` are equal, in a time that depends on their lengths
// only, never on where they first differ: a caller that measures the
// answer learns nothing of a secret it guesses.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace drovel::daemonhost
