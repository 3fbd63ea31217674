// File helpers with the modes the daemon uses: folders 0755, files 0644,
// secrets 0600. Errors read "<op> <path>: <cause>" with a category (not found
// versus other input/output failures).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace drovel::common {

inline constexpr mode_t kDirMode = 0755;
inline constexpr mode_t kFileMode = 0644;
inline constexpr mode_t kSecretMode = 0600;

// Creates `path` and its missing parents.
Error MkdirAll(const std::string& path, mode_t mode = kDirMode);

// Reads the whole file. A missing file gives ErrorKind::kNotFound.
Result<std::string> ReadFile(const std::string& path);

// Writes `data` to `path` in place (created or truncated). A file created
// here gets `mode`; a secret mode (no group or other bits) is also forced on
// an existing file so that a key never stays readable by others.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode = kFileMode);

// Writes `data` beside `path` under `path + tmp_suffix`, flushes it to disk
// and renames it over `path`, so a crash leaves either the old or the new
// file, never a truncated one. The temporary file is removed on failure.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = kFileMode,
                      std::string_view tmp_suffix = ".tmp");

// Moves a store that cannot be decoded out of the way, so that the daemon
// starts with an empty one and the damaged bytes stay for inspection: the
// file is renamed to `path` + ".corrupt-" + the UTC time ("20261217T102530Z"),
// with "-1", "-2", ... appended when that name is taken. Returns the new name.
Result<std::string> MoveAsideCorrupt(const std::string& path);

// Makes a new folder in `parent` named `prefix` plus six random letters or
// digits, private to this user (0700), and returns its path: mkdtemp on
// every platform.
Result<std::string> MakeTempDir(const std::string& parent, std::string_view prefix);

// True when `path` can be stat'ed (following links).
bool PathExists(const std::string& path);

// An Error for the failed system call `op` on `path`, from errno `err`.
Error SysError(std::string_view op, const std::string& path, int err);
// The lower-case system text of errno `err` ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace drovel::common
