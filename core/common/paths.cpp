/*
 * Path handling for POSIX and Windows styles, selected by an argument and done on text alone,
 * without touching the disk. A path is taken as a volume prefix plus the rest, and Clean reduces
 * it to one normal spelling. Join and Dir finish through Clean, and Rel cleans both inputs before
 * it compares elements. JoinWithin joins first and then asks IsWithin, which falls back on Rel
 * when its quick text comparison does not apply.
 */
#include "common/paths.h"

#include "common/env.h"

namespace drovel::common {
namespace {

// Length of the volume prefix, 0 when there is none, as for every POSIX path. "C:\x" gives 2 and
// "\\host\share\x" gives 12, so the separator after the share belongs to the rest.
size_t VolumeLen(std::string_view p, PathStyle style) {
  if (style != PathStyle::kWindows) return 0;
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  // UNC: \\host\share
  if (p.size() >= 5 && IsSeparator(p[0], style) && IsSeparator(p[1], style) &&
      !IsSeparator(p[2], style) && p[2] != '.') {
    // The first host character is already checked, so the scan starts after it. Both host and
    // share must be non-empty: "\\host" and "\\host\" have no volume.
    size_t n = 3;
    while (n < p.size() && !IsSeparator(p[n], style)) ++n;
    if (n >= p.size()) return 0;
    ++n;
    if (n >= p.size() || IsSeparator(p[n], style)) return 0;
    while (n < p.size() && !IsSeparator(p[n], style)) ++n;
    return n;
  }
  return 0;
}

// Whether `path` is already what Clean makes of it under POSIX rules: no
// empty, "." or ".." element and no trailing separator. Paths built from
// clean parts mostly are, and are then returned as they are.
bool CleanPosix(std::string_view p) {
  if (p.empty()) return false;
  // The root is the one clean path that ends in a separator, so it has to pass before the next
  // test.
  if (p == "/") return true;
  if (p.back() == '/') return false;
  // Starting after a leading slash avoids an empty first element; a doubled slash still produces
  // one and fails.
  for (size_t i = p[0] == '/' ? 1 : 0; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == "." || e == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

bool IsSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

// Slashes become backslashes one for one, so the result is as long as the prefix in `path` and its
// size can be used to cut the volume off.
std::string VolumeName(std::string_view path, PathStyle style) {
  std::string v(path.substr(0, VolumeLen(path, style)));
  if (style == PathStyle::kWindows) {
    for (char& c : v) {
      if (c == '/') c = '\\';
    }
  }
  return v;
}

std::string Clean(std::string_view path, PathStyle style) {
  if (style == PathStyle::kPosix && CleanPosix(path)) return std::string(path);
  const char sep = Separator(style);
  const size_t vol_len = VolumeLen(path, style);
  std::string vol = VolumeName(path, style);
  std::string_view rest = path.substr(vol_len);
  if (rest.empty()) {
    // A bare share stands as it is, while a bare drive becomes "C:." and an empty path ".".
    if (vol_len > 1 && vol.size() > 2) return vol;  // UNC root
    return vol + ".";
  }
  const bool rooted = IsSeparator(rest[0], style);
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSeparator(rest[i], style)) ++i;
    size_t j = i;
    while (j < rest.size() && !IsSeparator(rest[j], style)) ++j;
    std::string_view elem = rest.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." cancels the last real element. Unmatched ones are kept in a relative path, so
      // "a/../../b" gives "../b", and dropped at a root, so "/../a" gives "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = vol;
  if (rooted) result.push_back(sep);
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result.push_back(sep);
    result.append(out[k]);
  }
  // Reached by an unrooted path whose elements all cancelled, such as "a/..".
  if (result == vol) result += ".";
  return result;
}

// Empty elements add no separator, and if all are empty the answer is "", not the "." that Clean
// would give. Doubled separators, as from "/" and "a", are left to Clean.
std::string Join(const std::vector<std::string_view>& elems, PathStyle style) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back(Separator(style));
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return Clean(joined, style);
}

std::string Join(std::string_view a, std::string_view b, PathStyle style) {
  return Join(std::vector<std::string_view>{a, b}, style);
}

// Trailing separators go first, so "a/b/" gives "b". When nothing remains after the volume, as for
// "/" or "C:\", the answer is one separator.
std::string Base(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  while (path.size() > 1 && IsSeparator(path.back(), style)) path.remove_suffix(1);
  path = path.substr(VolumeLen(path, style));
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1], style)) --i;
  path = path.substr(i);
  if (path.empty()) return std::string(1, Separator(style));
  return std::string(path);
}

std::string Dir(std::string_view path, PathStyle style) {
  const size_t vol_len = VolumeLen(path, style);
  // The cut falls just after the last separator, which Clean then removes unless it is the root:
  // "/a/b" gives "/a" and "/a" gives "/". Stopping at the volume keeps the share name whole.
  size_t i = path.size();
  while (i > vol_len && !IsSeparator(path[i - 1], style)) --i;
  std::string dir = Clean(path.substr(vol_len, i - vol_len), style);
  if (dir == "." && vol_len > 2) return VolumeName(path, style);  // UNC root
  return VolumeName(path, style) + (dir == "." && vol_len > 0 ? std::string(".") : dir);
}

// The dot is part of the result and the last one counts: "a.tar.gz" gives ".gz" and ".profile"
// gives all of itself. Stopping at a separator keeps a dot in a directory name from matching.
std::string Ext(std::string_view path, PathStyle style) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1], style)) break;
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

// On Windows a drive alone is not enough: "C:a" and "\a" are both relative, while a UNC path is
// absolute even without a trailing separator.
bool IsAbs(std::string_view path, PathStyle style) {
  if (style == PathStyle::kPosix) return !path.empty() && path[0] == '/';
  const size_t v = VolumeLen(path, style);
  if (v == 0) return false;
  if (v > 2) return true;  // UNC
  return path.size() > 2 && IsSeparator(path[2], style);
}

std::vector<std::string> SplitElements(std::string_view path, PathStyle style) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !IsSeparator(path[j], style)) ++j;
    // Empty runs are skipped, so "/a//b/" gives "a" and "b"; "." and ".." are kept as elements.
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Drops the common leading elements, then writes one ".." for each one left in `base`, followed by
// the rest of `target`: from "/a/b" to "/a/c/d" gives "../c/d".
Result<std::string> Rel(std::string_view base, std::string_view target, PathStyle style) {
  const bool win = style == PathStyle::kWindows;
  auto same = [&](std::string_view a, std::string_view b) {
    return win ? ToLowerAscii(a) == ToLowerAscii(b) : a == b;
  };
  const std::string b = Clean(base, style), t = Clean(target, style);
  if (same(b, t)) return std::string(".");
  const std::string bv = VolumeName(b, style), tv = VolumeName(t, style);
  if (!same(bv, tv) || IsAbs(b, style) != IsAbs(t, style)) {
    return Error("Rel: can't make " + std::string(target) + " relative to " + std::string(base));
  }
  std::vector<std::string> be = SplitElements(std::string_view(b).substr(bv.size()), style);
  std::vector<std::string> te = SplitElements(std::string_view(t).substr(tv.size()), style);
  // Clean spells an empty relative path as ".", which must not count as a level to climb out of.
  if (be.size() == 1 && be[0] == ".") be.clear();
  if (te.size() == 1 && te[0] == ".") te.clear();
  size_t k = 0;
  while (k < be.size() && k < te.size() && same(be[k], te[k])) ++k;
  // A ".." left in `base` names an unknown directory, so no text can lead back down from it:
  // "../x" to "a" fails.
  for (size_t i = k; i < be.size(); ++i) {
    if (be[i] == "..") {
      return Error("Rel: can't make " + std::string(target) + " relative to " + std::string(base));
    }
  }
  std::vector<std::string_view> parts;
  for (size_t i = k; i < be.size(); ++i) parts.push_back("..");
  for (size_t i = k; i < te.size(); ++i) parts.push_back(te[i]);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(Separator(style));
    out.append(parts[i]);
  }
  // Empty when only a trailing root separator differs, as between "\\h\s" and "\\h\s\".
  return out.empty() ? std::string(".") : out;
}

bool IsWithin(std::string_view base, std::string_view path, PathStyle style) {
  if (style == PathStyle::kPosix && CleanPosix(base) && CleanPosix(path) && IsAbs(base, style) == IsAbs(path, style)) {
    // Both clean: the elements of `base` begin those of `path`.
    if (!path.starts_with(base)) return false;
    // The separator test keeps "/ab" out of "/a". The root needs its own case because its
    // separator is already part of the prefix.
    return path.size() == base.size() || base == "/" || path[base.size()] == '/';
  }
  auto r = Rel(base, path, style);
  if (!r.ok()) return false;
  const std::string& rel = r.value();
  if (rel == ".") return true;
  if (rel == ".." ) return false;
  // Only ".." as a whole element climbs out; a name such as "..data" stays within.
  return !(rel.size() > 2 && rel[0] == '.' && rel[1] == '.' && IsSeparator(rel[2], style)) &&
         !IsAbs(rel, style);
}

Result<std::string> JoinWithin(std::string_view base, std::string_view rel, PathStyle style) {
  // Peers may use either separator whatever our own platform is.
  std::string normalized(rel);
  for (char& c : normalized) {
    if (c == '\\' || c == '/') c = Separator(style);
  }
  if (normalized.empty()) return Clean(base, style);
  // On Windows a leading separator or a drive without one is not absolute to IsAbs, so both are
  // tested separately, and a colon anywhere is refused.
  if (IsAbs(normalized, style) || IsSeparator(normalized[0], style) ||
      !VolumeName(normalized, style).empty() ||
      (style == PathStyle::kWindows && normalized.find(':') != std::string::npos)) {
    return Error("path escapes base: " + std::string(rel), ErrorKind::kPermanent);
  }
  std::string joined = Join(base, normalized, style);
  // Join has already resolved "..", so "a/../b" passes, while "../x" under "/srv" becomes "/x" and
  // fails.
  if (!IsWithin(base, joined, style)) {
    return Error("path escapes base: " + std::string(rel), ErrorKind::kPermanent);
  }
  return joined;
}

}  // namespace drovel::common
