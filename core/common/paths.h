// Pure path rules with a selectable style, so that the Windows rules can be
// exercised on any machine. Nothing here touches the file system.
//
// Paths that come from outside (peers, archives, API clients) are joined with
// JoinWithin, which refuses any result outside its base; std::filesystem's
// operator/ would silently replace the base with an absolute right-hand side.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace drovel::common {

enum class PathStyle { kPosix, kWindows };

// The style of the platform the daemon was built for.
constexpr PathStyle NativePathStyle() {
#ifdef _WIN32
  return PathStyle::kWindows;
#else
  return PathStyle::kPosix;
#endif
}

constexpr char Separator(PathStyle style) { return style == PathStyle::kWindows ? '\\' : '/'; }
bool IsSeparator(char c, PathStyle style);

// The shortest equivalent path: doubled separators folded, "." elements
// dropped, ".." elements resolved lexically ("" gives "."). On Windows "/"
// becomes "\" and the volume ("C:" or "\\host\share") is kept.
std::string Clean(std::string_view path, PathStyle style = NativePathStyle());
// The non-empty elements joined with the separator, then cleaned.
std::string Join(const std::vector<std::string_view>& elems, PathStyle style = NativePathStyle());
std::string Join(std::string_view a, std::string_view b, PathStyle style = NativePathStyle());
// The last element, trailing separators ignored ("" gives ".").
std::string Base(std::string_view path, PathStyle style = NativePathStyle());
// All but the last element, cleaned.
std::string Dir(std::string_view path, PathStyle style = NativePathStyle());
// The suffix of the last element from its final "." ("" when none).
std::string Ext(std::string_view path, PathStyle style = NativePathStyle());
bool IsAbs(std::string_view path, PathStyle style = NativePathStyle());
// The volume prefix on Windows ("C:", "\\host\share"); always "" on POSIX.
std::string VolumeName(std::string_view path, PathStyle style = NativePathStyle());
// A path that, joined to `base`, names `target`; fails when there is none
// (one absolute and one relative, different volumes, or ".." in base that
// cannot be matched).
Result<std::string> Rel(std::string_view base, std::string_view target,
                        PathStyle style = NativePathStyle());
// True when `path` equals `base` or lies below it (both cleaned; letter case
// ignored on Windows).
bool IsWithin(std::string_view base, std::string_view path, PathStyle style = NativePathStyle());
// Joins an outside, relative path under `base`. Both "/" and "\" separate
// elements of `rel` (peers use either). Fails when `rel` is absolute, has a
// volume, or would resolve outside `base`.
Result<std::string> JoinWithin(std::string_view base, std::string_view rel,
                               PathStyle style = NativePathStyle());
// The elements of a path, separators of the style (and "/" on Windows).
std::vector<std::string> SplitElements(std::string_view path, PathStyle style = NativePathStyle());

}  // namespace drovel::common
