// File-system helpers for writing peer-supplied files below a folder without
// ever following a symbolic link (or, on Windows, a junction or other
// name-surrogate reparse point). Internal to package receive; the system
// calls themselves are the platform layer's (common/sys_fs.h).
#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/sys_fs.h"

namespace drovel::receive::safefs {

using common::Error;
using common::Result;
// One open file or folder, closed on destruction.
using UniqueFd = common::sysfs::Handle;

// The absolute path of `path` with every link resolved.
Result<std::string> RealPath(const std::string& path);
// `path` (absolute, clean) with its deepest existing ancestor resolved by
// RealPath and the rest appended unchanged.
std::string ResolveExisting(const std::string& path);

// Opens the folder `root` (resolved first), then each element of `elems`
// below it without following links, creating missing ones (0755) when
// `create`. Meeting a link or anything that is not a folder gives `unsafe`
// (the caller's "unsafe relative path" error); other failures give the
// system error.
Result<UniqueFd> OpenDirBeneath(const std::string& root, const std::vector<std::string>& elems,
                                bool create, const Error& unsafe);
// The folder `root` resolved once and opened: the handle that a whole
// session works below.
Result<UniqueFd> OpenRoot(const std::string& root);
// As OpenDirBeneath, from an open folder `rootfd` (`shown` names it in
// errors). An empty `elems` gives a second handle on `rootfd` itself.
// `made` (when given) tells whether this call made the last folder.
Result<UniqueFd> OpenDirBeneathFd(const UniqueFd& rootfd, const std::string& shown,
                                  const std::vector<std::string>& elems, bool create, const Error& unsafe,
                                  bool* made = nullptr);

// What a name in a folder is, links not followed.
enum class EntryKind {
  kAbsent,      // no such name
  kFile,        // a regular file
  kFolder,      // a folder
  kLink,        // a symbolic link (on Windows also a junction)
  kOther,       // a pipe, socket or device
  kUnreadable,  // the lookup failed for another reason than absence
};
// lstat-like lookup of `name` relative to the folder `dir`.
EntryKind KindAt(const UniqueFd& dir, const std::string& name);
// Size of a regular file in `dir` (not following links); -1 when absent.
Result<int64_t> SizeAt(const UniqueFd& dir, const std::string& name);

// Renames `from` to `to` in `dir` unless `to` exists (EEXIST then): never
// replaces. Returns 0 or the errno.
int RenameNoReplace(const UniqueFd& dir, const std::string& from, const std::string& to);

// Lower-case hex SHA-256 of a regular file in `dir`, opened without
// following a link.
Result<std::string> Sha256At(const UniqueFd& dir, const std::string& name);
// Finishes the digest in `ctx` and gives it as lower-case hex.
std::string FinishHex(EVP_MD_CTX* ctx);

// Creates or truncates `name` in `dir` (not following a link) and writes
// `data`; `shown` names it in errors.
Error WriteFileAt(const UniqueFd& dir, const std::string& name, std::string_view data, unsigned mode,
                  const std::string& shown);

// Writes `data` to "<name>.tmp" in `dir` and renames it to `name`, so that
// `name` holds either its old content or all of `data`, never a part of it.
// The temporary is removed when a step fails; `err_no` (when given) gets the
// errno of the failure (0 on success). With `hidden` the file carries the
// hidden attribute from its creation on (Windows).
Error WriteFileAtomicAt(const UniqueFd& dir, const std::string& name, std::string_view data, unsigned mode,
                        const std::string& shown, int* err_no = nullptr, bool hidden = false);
// The same by path: the folder of `path` is opened first (following links,
// as the daemon's own paths are).
Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode, int* err_no = nullptr);

// Reads a whole small file by path without following a link at its name.
Result<std::string> ReadNoFollow(const std::string& path);

}  // namespace drovel::receive::safefs
