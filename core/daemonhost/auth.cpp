/*
 * Makes the API secret, stores it on disk and decides whether a request may go on to its route.
 * Admit tries the bearer secret first, then the page cookie, then the one-time exchange of the
 * secret in the query for that cookie, and answers the request itself whenever it returns false.
 * It changes no member, so connection threads share it without a lock.
 */
#include "daemonhost/auth.h"

#include <array>

#include "common/env.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/platform.h"
#include "common/sys_fs.h"
#include "common/sys_os.h"
#include "daemonhost/credentials.h"
#include "daemonhost/http.h"

namespace drovel::daemonhost {

using common::Error;

namespace sysfs = common::sysfs;

common::Result<std::string> NewApiSecret() {
  std::array<unsigned char, 32> raw{};
  if (Error err = common::os::RandomBytes(raw.data(), raw.size()); !err.ok()) return err;
  return common::HexLower(raw.data(), raw.size());
}

Error WriteSecretFile(const std::string& path, const std::string& secret) {
  const std::string dir = common::Dir(path);
  if (!dir.empty() && dir != ".") {
    if (Error err = common::MkdirAll(dir, common::kDirMode); !err.ok()) return err;
  }
  const std::string tmp = path + ".tmp";
  (void)sysfs::Unlink(tmp);  // a leftover of a start that died half-way
  sysfs::Handle h;
  // A new file only: never one that something else put there first.
  if (int err = sysfs::OpenFile(tmp, sysfs::kWrite | sysfs::kCreate | sysfs::kExclusive, common::kSecretMode, h)) {
    return common::SysError("open", tmp, err);
  }
  Error e = common::platform::RestrictToOwner(tmp);
  if (e.ok()) {
    if (int err = sysfs::WriteAll(h, secret)) e = common::SysError("write", tmp, err);
  }
  // The data is flushed before the rename, so a crash cannot leave the final name on a file whose
  // content never reached the disk.
  if (e.ok()) {
    if (int err = sysfs::Sync(h)) e = common::SysError("sync", tmp, err);
  }
  // Closed even after a failure; the earlier error is the one reported.
  if (int err = h.Close(); err != 0 && e.ok()) e = common::SysError("close", tmp, err);
  if (e.ok()) {
    if (int err = sysfs::Rename(tmp, path, /*replace=*/true)) {
      e = Error("rename " + tmp + " " + path + ": " + common::ErrnoText(err), common::ErrorKind::kIO);
    }
  }
  if (!e.ok()) (void)sysfs::Unlink(tmp);
  return e;
}

namespace {

// What the debug page calls; everything else wants the secret itself.
bool IsPageRoute(const std::string& path) {
  // Whole paths are compared, so "/tasks/send" is no page route and still needs the secret.
  return path == "/" || path == "/send" || path == "/devices" || path == "/resolve-code";
}

}  // namespace

bool ApiAuth::Admit(Exchange& ex) const {
  const std::string& path = ex.Path();
  if (path == "/healthz") return true;
  // An empty credential never matches, whatever the keys hold.
  auto matches = [](const std::string& given, const std::string& key) {
    return !given.empty() && ConstantTimeEquals(given, key);
  };
  if (matches(BearerToken(ex.Header("Authorization")), secret_)) return true;
  if (IsPageRoute(path) && matches(CookieValue(ex.Header("Cookie"), kPageCookieName), pageKey_)) return true;
  // A matching secret still returns false here, because the redirect is the whole answer. The
  // browser then asks for "/" with the cookie and passes the check above.
  if (path == "/" && ex.Method() == "GET" && matches(ex.Query("token"), secret_)) {
    // SameSite=Strict: no other site's page can make the browser send it.
    ex.SetHeader("Set-Cookie",
                 std::string(kPageCookieName) + "=" + pageKey_ + "; Path=/; HttpOnly; SameSite=Strict");
    ex.SetHeader("Location", "/");
    ex.SetHeader("Cache-Control", "no-store");
    // Keeps the address holding the secret out of the Referer header.
    ex.SetHeader("Referrer-Policy", "no-referrer");
    ex.WriteText(303, "text/plain; charset=utf-8", "see /\n");
    return false;
  }
  ex.SetHeader("WWW-Authenticate", "Bearer");
  ex.WriteError(401, "unauthorized");
  return false;
}

}  // namespace drovel::daemonhost
