#include "media/media.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/sys_fs.h"

namespace drovel::media {
namespace {

using common::EqualFoldAscii;
using common::Error;
using common::ErrorKind;
using common::Result;

using common::sysfs::Info;

// Status following links. 0 or the errno.
int StatPath(const std::string& path, Info* st) { return common::sysfs::Stat(path, *st); }

bool SameFile(const Info& a, const Info& b) { return a.dev == b.dev && a.ino == b.ino; }

// The position of the last separator of the platform's paths.
std::size_t LastSeparator(const std::string& path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (common::IsSeparator(path[i - 1], common::NativePathStyle())) return i - 1;
  }
  return std::string::npos;
}

char FlipAsciiCase(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}


// The name under which `candidate`, whose status could be read, is stored in
// its folder. A case-sensitive lookup only succeeds for the stored name, so
// the folder is listed only when the name with every letter's case flipped
// can be read too: a case-insensitive folder (a FAT or exFAT stick, a
// casefolded ext4 folder), or two spellings stored side by side. When the
// exact name is not among the entries, the entry that matches it without
// regard to case is the one the lookup reached. Falls back to `candidate`
// when the folder cannot be listed.
std::string OnDiskName(const std::string& candidate) {
  const std::size_t slash = LastSeparator(candidate);
  const std::string prefix = slash == std::string::npos ? "" : candidate.substr(0, slash + 1);
  const std::string name = candidate.substr(prefix.size());
  std::string flipped = name;
  std::transform(flipped.begin(), flipped.end(), flipped.begin(), FlipAsciiCase);
  Info fst;
  if (flipped == name || StatPath(prefix + flipped, &fst) != 0) return candidate;

  std::vector<common::sysfs::DirEntry> entries;
  if (common::sysfs::ListDir(prefix.empty() ? "." : prefix, entries) != 0) return candidate;
  std::string stored;
  for (const auto& ent : entries) {
    const std::string_view entry = ent.name;
    if (entry == name) {  // stored exactly as asked
      stored = name;
      break;
    }
    if (stored.empty() && EqualFoldAscii(entry, name)) stored = std::string(entry);
  }
  return stored.empty() ? candidate : prefix + stored;
}

// The first of `base` + each of `exts` whose status can be read, named as
// stored on disk; "" when none.
std::string FirstExisting(const std::string& base, std::initializer_list<std::string_view> exts) {
  for (std::string_view ext : exts) {
    std::string candidate = base + std::string(ext);
    Info st;
    if (StatPath(candidate, &st) == 0) return OnDiskName(candidate);
  }
  return "";
}

bool IsStillExt(const std::string& lower_ext) {
  return lower_ext == ".jpg" || lower_ext == ".jpeg" || lower_ext == ".heic";
}

// Searches a file's bytes for the motion-photo markers, piece by piece. The
// last (longest marker - 1) bytes of each piece are kept in front of the next
// one, so a marker split by a piece boundary is still seen whole, while
// memory stays at one piece plus that carry.
Result<bool> ScanForMarkers(const std::string& path) {
  common::sysfs::Handle fd;
  if (const int err = common::sysfs::OpenFile(path, common::sysfs::kRead, 0, fd)) {
    // A folder, device or pipe opens as no regular file.
    if (err == EISDIR || err == EINVAL) return Error("read " + path + ": not a regular file", ErrorKind::kPermanent);
    return common::SysError("open", path, err);
  }

  constexpr std::size_t kCarry =
      std::max(kMotionPhotoMarker.size(), kMicroVideoMarker.size()) - 1;
  std::string window;
  window.reserve(kCarry + kMotionPhotoReadSize);
  std::vector<char> piece(kMotionPhotoReadSize);
  bool found = false;
  Error err;
  for (;;) {
    std::size_t n = 0;
    if (const int rerr = common::sysfs::Read(fd, piece.data(), piece.size(), n)) {
      err = common::SysError("read", path, rerr);
      break;
    }
    if (n == 0) break;
    window.append(piece.data(), n);
    if (window.find(kMotionPhotoMarker) != std::string::npos ||
        window.find(kMicroVideoMarker) != std::string::npos) {
      found = true;  // either marker decides; the rest need not be read
      break;
    }
    if (window.size() > kCarry) window.erase(0, window.size() - kCarry);
  }
  if (!err.ok()) return err;
  return found;
}

}  // namespace

std::string PathExt(std::string_view path) {
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos) return "";
  const std::size_t sep = path.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > dot) return "";
  return std::string(path.substr(dot));
}

std::string PathBase(std::string_view path) {
  return std::string(path.substr(0, path.size() - PathExt(path).size()));
}

std::string DetectKind(std::string_view path) {
  const std::string mime = MimeTypeOf(path);
  if (mime.starts_with("image/")) return std::string(kKindImage);
  if (mime.starts_with("video/")) return std::string(kKindVideo);
  return std::string(kKindFile);
}

LivePhotoPair livePhotoCompanions(const std::string& path) {
  const std::string base = PathBase(path);
  const std::string ext = common::ToLowerAscii(PathExt(path));
  LivePhotoPair pair;
  if (ext == ".mov") {
    pair.video = path;
    pair.image = FirstExisting(base, {".jpg", ".jpeg", ".heic", ".JPG", ".JPEG", ".HEIC"});
  } else if (IsStillExt(ext)) {
    pair.image = path;
    pair.video = FirstExisting(base, {".mov", ".MOV"});
  }
  return pair;
}

namespace {

// DetectLivePhoto, also handing back the halves it found.
Result<bool> CheckLivePhoto(const std::string& path, LivePhotoPair* pair) {
  *pair = livePhotoCompanions(path);
  if (pair->image.empty() || pair->video.empty()) return false;
  for (const std::string* half : {&pair->image, &pair->video}) {
    Info st;
    const int err = StatPath(*half, &st);
    if (err == ENOENT) return false;
    if (err != 0) return common::SysError("stat", *half, err);
  }
  return true;
}

}  // namespace

Result<bool> DetectLivePhoto(const std::string& path) {
  LivePhotoPair pair;
  return CheckLivePhoto(path, &pair);
}

Result<bool> DetectMotionPhoto(const std::string& path) {
  const std::string ext = common::ToLowerAscii(PathExt(path));
  if (ext != ".jpg" && ext != ".jpeg") return false;
  Result<bool> marked = ScanForMarkers(path);
  if (!marked.ok() || *marked) return marked;
  const std::string base = PathBase(path);
  Info st;
  return StatPath(base + ".mp4", &st) == 0 || StatPath(base + ".MP4", &st) == 0;
}

Result<Asset> ResolveAsset(const std::string& path) {
  Asset asset;
  asset.kind = DetectKind(path);
  Info st;
  if (const int err = StatPath(path, &st); err != 0) return common::SysError("stat", path, err);
  asset.path = path;
  asset.mimeType = MimeTypeOf(path);
  asset.size = st.size;

  // Adds `p` as a resource when its status can be read; false otherwise.
  auto add = [&asset](const std::string& p, Info* out) {
    if (StatPath(p, out) != 0) return false;
    asset.resources.push_back({p, MimeTypeOf(p), out->size});
    return true;
  };

  LivePhotoPair pair;
  if (Result<bool> live = CheckLivePhoto(path, &pair); live.ok() && *live) {
    asset.kind = std::string(kKindAppleLivePhoto);
    Info rst;
    for (const std::string* half : {&pair.image, &pair.video}) {
      if (!half->empty()) add(*half, &rst);
    }
    return asset;
  }

  if (Result<bool> motion = DetectMotionPhoto(path); motion.ok() && *motion) {
    asset.kind = std::string(kKindAndroidMotionPhoto);
    const std::string base = PathBase(path);
    std::vector<Info> taken;
    for (const std::string& candidate : {path, base + ".mp4", base + ".MP4"}) {
      Info cst;
      if (StatPath(candidate, &cst) != 0) continue;
      // The asked path is kept as given; a companion carries its stored name.
      const std::string name = candidate == path ? path : OnDiskName(candidate);
      // On a case-insensitive disk both video spellings reach one file. Most
      // file systems then report one identity; some (FUSE ones) give each
      // spelling its own inode number, but not its own stored name.
      const bool seen =
          std::any_of(taken.begin(), taken.end(), [&cst](const Info& t) { return SameFile(t, cst); }) ||
          std::any_of(asset.resources.begin(), asset.resources.end(),
                      [&name](const ResourceItem& r) { return r.path == name; });
      if (seen) continue;
      taken.push_back(cst);
      asset.resources.push_back({name, MimeTypeOf(name), cst.size});
    }
    return asset;
  }

  asset.resources.push_back({path, asset.mimeType, asset.size});
  return asset;
}

}  // namespace drovel::media
