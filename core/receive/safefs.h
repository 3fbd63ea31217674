// File-system helpers for writing peer-supplied files below a folder without
// ever following a symbolic link. Internal to package receive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace drovel::receive::safefs {

using common::Error;
using common::Result;

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { (void)reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes now; the error of close(2) (a late write failure) is returned.
  Error reset();

 private:
  int fd_ = -1;
};

// realpath(3) of `path`.
Result<std::string> RealPath(const std::string& path);
// `path` (absolute, clean) with its deepest existing ancestor resolved by
// realpath and the rest appended unchanged.
std::string ResolveExisting(const std::string& path);

// Opens the folder `root` (resolved first), then each element of `elems`
// below it with O_NOFOLLOW, creating missing ones (0755) when `create`.
// Meeting a symbolic link or anything that is not a folder gives
// `unsafe` (the caller's "unsafe relative path" error); other failures give
// the system error.
Result<UniqueFd> OpenDirBeneath(const std::string& root, const std::vector<std::string>& elems,
                                bool create, const Error& unsafe);
// The folder `root` resolved once and opened (O_DIRECTORY): the handle that
// a whole session works below.
Result<UniqueFd> OpenRoot(const std::string& root);
// As OpenDirBeneath, from an open folder `rootfd` (`shown` names it in
// errors). An empty `elems` gives a second handle on `rootfd` itself.
Result<UniqueFd> OpenDirBeneathFd(int rootfd, const std::string& shown, const std::vector<std::string>& elems,
                                  bool create, const Error& unsafe);

// What a name in a folder is, links not followed.
enum class EntryKind {
  kAbsent,      // no such name
  kFile,        // a regular file
  kFolder,      // a folder
  kLink,        // a symbolic link
  kOther,       // a pipe, socket or device
  kUnreadable,  // the lookup failed for another reason than absence
};
// lstat-like lookup of `name` relative to the folder `dfd`.
EntryKind KindAt(int dfd, const std::string& name);
// Size of a regular file in `dfd` (not following links); -1 when absent.
Result<int64_t> SizeAt(int dfd, const std::string& name);

// Renames `from` to `to` in `dfd` unless `to` exists (EEXIST then):
// renameat2(RENAME_NOREPLACE), else link + unlink. Returns 0 or the errno.
int RenameNoReplace(int dfd, const std::string& from, const std::string& to);

// Lower-case hex SHA-256 of a regular file in `dfd`, opened with O_NOFOLLOW.
Result<std::string> Sha256At(int dfd, const std::string& name);

// Creates or truncates `name` in `dfd` (O_NOFOLLOW) and writes `data`;
// `shown` names it in errors.
Error WriteFileAt(int dfd, const std::string& name, std::string_view data, unsigned mode,
                  const std::string& shown);

// Writes `data` to "<name>.tmp" in `dfd` and renames it to `name`, so that
// `name` holds either its old content or all of `data`, never a part of it.
// The temporary is removed when a step fails; `err_no` (when given) gets the
// errno of the failure (0 on success).
Error WriteFileAtomicAt(int dfd, const std::string& name, std::string_view data, unsigned mode,
                        const std::string& shown, int* err_no = nullptr);

// Reads a whole small file in `dfd` (or by path) without following a link.
Result<std::string> ReadNoFollow(const std::string& path);

}  // namespace drovel::receive::safefs
