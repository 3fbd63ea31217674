// The file routes: open or reveal a local path with the system's own
// programs (the path is handed over as one literal argument).
#include "common/env.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/platform.h"
#include "common/sys_fs.h"
#include "daemonhost/host_impl.h"

namespace drovel::daemonhost {

using common::ErrorKind;
using common::ObjectReader;

namespace {

common::Result<std::string> existingAbsolute(const std::string& path) {
  std::string abs = path;
  if (!common::IsAbs(path)) {
    std::string cwd;
    if (int err = common::sysfs::CurrentDir(cwd)) return common::SysError("abs", path, err);
    abs = common::Join(cwd, path);
  }
  common::sysfs::Info st;
  if (int err = common::sysfs::Stat(abs, st)) return common::SysError("stat", abs, err);
  return abs;
}

Error openLocalPath(const std::string& path) {
  auto abs = existingAbsolute(path);
  if (!abs.ok()) return abs.error();
  return common::platform::OpenPath(*abs);
}

Error revealLocalPath(const std::string& path) {
  auto abs = existingAbsolute(path);
  if (!abs.ok()) return abs.error();
  return common::platform::RevealPath(*abs);
}

}  // namespace

void registerFileRoutes(RouteTable& r) {
  auto path_route = [](Error (*fn)(const std::string&)) {
    return [fn](RuntimeHost::Impl& h, Exchange& ex) {
      std::string path;
      if (!h.decode(ex, "pathRequest", "invalid json", [&](ObjectReader& o) { o.Str("path", path); })) return;
      // A NUL would end the path early at the system call: refused, never cut.
      if (path.find('\0') != std::string::npos) return ex.WriteError(400, "invalid path");
      path = std::string(common::TrimSpace(path));
      if (path.empty()) return ex.WriteError(400, "path is required");
      if (Error err = fn(path); !err.ok()) return ex.WriteError(500, err.message());
      ex.WriteJSON(200, okJson());
    };
  };
  r.Handle("/fs/open", Method::kPost, path_route(&openLocalPath));
  r.Handle("/fs/reveal", Method::kPost, path_route(&revealLocalPath));
}

}  // namespace drovel::daemonhost
