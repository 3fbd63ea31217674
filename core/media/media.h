// Media assets: which local files make up one photo.
//
// Phones store some photos as several files: an Apple live photo is a still
// image (.jpg/.jpeg/.heic) with a .mov of the same base name beside it; an
// Android motion photo is a JPEG that embeds a video (marked by
// "GCamera:MotionPhoto" or "MicroVideo" in its bytes) or has a .mp4 of the
// same base name beside it. The send path scanner asks ResolveAsset for each
// candidate file so that the receiver gets every file of the photo.
//
// Everything here is a plain function of one path: it only reads the file
// system (status reads, directory listings, one bounded-memory read of a
// JPEG), writes nothing, keeps no state and starts no task, so any thread may
// call it at any time.
//
// Companion names: on a case-insensitive file system a companion tried as
// "IMG_1.mov" may be stored as "IMG_1.MOV". Every companion this package
// returns carries the name as it is stored on disk, so a caller that also
// lists the folder itself sees one name per file and never sends a file twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace drovel::media {

// Asset kinds.
inline constexpr std::string_view kKindAppleLivePhoto = "apple_live_photo";
inline constexpr std::string_view kKindAndroidMotionPhoto = "android_motion_photo";
inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindVideo = "video";
inline constexpr std::string_view kKindFile = "file";

// The motion-photo markers, searched as exact bytes.
inline constexpr std::string_view kMotionPhotoMarker = "GCamera:MotionPhoto";
inline constexpr std::string_view kMicroVideoMarker = "MicroVideo";

// DetectMotionPhoto reads a JPEG in pieces of this many bytes, so its memory
// use does not grow with the file.
inline constexpr std::size_t kMotionPhotoReadSize = 64 * 1024;

// One file of an asset.
struct ResourceItem {
  std::string path;      // the file's path (a companion's name as stored on disk)
  std::string mimeType;  // MimeTypeOf(Path); empty when unknown
  int64_t size = 0;      // bytes, at the time of the check
};

// The files that make up the media asset of one local file. Kept in memory
// only, never written out; callers use the resource paths, the rest is
// informative.
struct Asset {
  std::string kind;                     // one of the kinds above
  std::string path;                     // the asked path
  std::string mimeType;                 // MimeTypeOf(Path)
  int64_t size = 0;                     // the asked file's size
  std::vector<ResourceItem> resources;  // members in order; a plain file lists itself
};

// The extension of `path`: from the last "." after the last "/" or "\" to
// the end, dot included; "" when there is none ("photos.2024/IMG_1" has none,
// "a." has ".").
std::string PathExt(std::string_view path);
// `path` without PathExt(path).
std::string PathBase(std::string_view path);

// The MIME type of a file extension ("jpg" or ".JPG" alike; any letter case),
// from a built-in table of common types; "" when the extension is unknown.
// Meant for every package that labels files by name (manifests, media).
std::string MimeTypeByExtension(std::string_view ext);
// MimeTypeByExtension(PathExt(path)).
std::string MimeTypeOf(std::string_view path);

// "image" when the path's MIME type starts with "image/", "video" when it
// starts with "video/", else "file". Does not touch the file.
std::string DetectKind(std::string_view path);

// The still and motion halves of a live photo; either is "" when not found.
struct LivePhotoPair {
  std::string image;
  std::string video;
};

// For a ".mov" (any case) the asked path is the video and the image is the
// first of base + ".jpg", ".jpeg", ".heic", ".JPG", ".JPEG", ".HEIC" whose
// status can be read. For a ".jpg", ".jpeg" or ".heic" (any case) the asked
// path is the image and the video is the first of base + ".mov", ".MOV" that
// can be read. Any other extension gives two empty halves. Only these letter
// cases are tried; a companion found is named as stored on disk. The asked
// path is returned as given and is not checked.
LivePhotoPair livePhotoCompanions(const std::string& path);

// True when `path` has both live-photo halves. A half that does not exist
// gives false; any other status error is returned.
common::Result<bool> DetectLivePhoto(const std::string& path);

// True when `path` is a ".jpg"/".jpeg" (any case) that holds either marker
// anywhere in its bytes or, failing that, has base + ".mp4" or ".MP4"
// beside it. Any other extension gives false without reading. Reads the file
// in pieces of kMotionPhotoReadSize (a marker across two pieces is found) and
// stops at the first marker; an open or read error is returned, and so is a
// file that is not a regular file (a device or pipe would never end).
common::Result<bool> DetectMotionPhoto(const std::string& path);

// The asset of `path`: a live photo (resources: image, then video), else a
// motion photo (resources: the JPEG, then base + ".mp4", base + ".MP4", each
// existing file once, by file identity or stored name), else the file alone
// with its kind from DetectKind. Errors of the live/motion checks count as "no". Fails
// with the status error when `path` cannot be read. A companion removed
// between the checks is left out.
common::Result<Asset> ResolveAsset(const std::string& path);

}  // namespace drovel::media
