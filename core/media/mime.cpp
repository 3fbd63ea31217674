/*
 * Labels files by name alone: an extension is brought to one normal form and looked up in a
 * constant table, and the file itself is never opened. A path enters through MimeTypeOf, which
 * cuts out the extension and hands it to MimeTypeByExtension for the search. The table's size is
 * spelled out, so a row added without raising it does not compile. The part before the slash
 * matters to DetectKind, which tells images and videos from other files by that prefix.
 */
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "common/env.h"
#include "media/media.h"

namespace drovel::media {
namespace {

// Common types by lower-case extension. Text types carry their charset so a
// receiver can show them without guessing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 66> kMimeTypes{{
    // Images.
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpe", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".bmp", "image/bmp"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ico", "image/vnd.microsoft.icon"},
    {".svg", "image/svg+xml"},
    {".dng", "image/x-adobe-dng"},
    // Video.
    {".mov", "video/quicktime"},
    {".qt", "video/quicktime"},
    {".mp4", "video/mp4"},
    {".m4v", "video/x-m4v"},
    {".mkv", "video/x-matroska"},
    {".webm", "video/webm"},
    {".avi", "video/x-msvideo"},
    {".wmv", "video/x-ms-wmv"},
    {".flv", "video/x-flv"},
    {".mpg", "video/mpeg"},
    {".mpeg", "video/mpeg"},
    {".3gp", "video/3gpp"},
    {".3g2", "video/3gpp2"},
    // Audio.
    {".mp3", "audio/mpeg"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".wav", "audio/x-wav"},
    {".flac", "audio/flac"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".opus", "audio/ogg"},
    // Text and documents.
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".json", "application/json"},
    {".pdf", "application/pdf"},
    {".rtf", "application/rtf"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".epub", "application/epub+zip"},
    {".wasm", "application/wasm"},
    // Archives and packages.
    {".zip", "application/zip"},
    {".7z", "application/x-7z-compressed"},
    {".rar", "application/vnd.rar"},
    {".tar", "application/x-tar"},
    {".gz", "application/gzip"},
    {".tgz", "application/gzip"},
    {".bz2", "application/x-bzip2"},
    {".xz", "application/x-xz"},
    {".apk", "application/vnd.android.package-archive"},
}};

}  // namespace

std::string MimeTypeByExtension(std::string_view ext) {
  // Must come before the dot check below, since front() on an empty string is undefined.
  if (ext.empty()) return "";
  std::string key = common::ToLowerAscii(ext);
  // Table keys start with a dot, so "JPG" becomes "jpg" and then ".jpg", which gives "image/jpeg".
  // A lone "." is left as it is and matches no row.
  if (key.front() != '.') key.insert(key.begin(), '.');
  // The whole key must be equal, so a row written in upper case or without its dot would never be
  // found. Keys are distinct, so row order does not change the result.
  for (const auto& [e, type] : kMimeTypes) {
    if (e == key) return std::string(type);
  }
  return "";
}

// Only the last extension counts: "archive.tar.gz" is looked up as ".gz" and gives
// "application/gzip". A path without an extension passes "" on and gets "" back.
std::string MimeTypeOf(std::string_view path) { return MimeTypeByExtension(PathExt(path)); }

}  // namespace drovel::media
