// Who may use the local API. Loopback is shared by every account of the
// machine, so each start of the daemon makes a new random secret and writes
// it to "api_token" in the application-data folder, readable by this user
// alone; every route but "/healthz" wants it as "Authorization: Bearer
// <secret>" and answers 401 {"error":"unauthorized"} otherwise.
//
// The debug page is opened once as "/?token=<secret>": that answer sets a
// same-site cookie holding a second, page-only key and sends the browser to
// "/", so the secret does not stay in the address bar. A cookie reaches
// every port of 127.0.0.1, so the page key opens only what the page itself
// uses (the page, "/send", "/devices" and "/resolve-code"), never the
// routes that read or write this user's files.
//
// Threads: immutable after construction; Admit runs on any connection
// thread.
#pragma once

#include <string>

#include "common/error.h"

namespace drovel::daemonhost {

class Exchange;

inline constexpr const char* kApiTokenFileName = "api_token";
inline constexpr const char* kPageCookieName = "drovel_page";

// 32 random bytes as 64 lower-case hexadecimal digits.
common::Result<std::string> NewApiSecret();

// Writes `secret` to `path` (its folder made first, 0755) so that no other
// account can read it, not even for a moment: a new file beside it, made
// private (0600; the user's own access list on Windows) before the secret
// goes in, then renamed over `path`.
common::Error WriteSecretFile(const std::string& path, const std::string& secret);

class ApiAuth {
 public:
  ApiAuth(std::string secret, std::string page_key) : secret_(std::move(secret)), pageKey_(std::move(page_key)) {}

  // True when the request may go on to its route. Otherwise it has been
  // answered: 401, or, for "/?token=<secret>", the cookie and a 303 to "/".
  bool Admit(Exchange& ex) const;

  const std::string& secret() const { return secret_; }

 private:
  const std::string secret_;
  const std::string pageKey_;
};

}  // namespace drovel::daemonhost
