// Internal seams of package extract: the suffix dispatch and one member
// source per reader, so that listing, whole extraction and single-entry
// extraction walk every format the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "extract/extract.h"

namespace drovel::extract::internal {

enum class Format { kZip, kRar, k7z, kTar };

struct Dispatch {
  Format format = Format::kZip;
  std::string compression;  // tar only: "", "gz", "bz2" or "xz"
};

// The format by the lower-cased path's ending; nullopt when unsupported.
std::optional<Dispatch> Pick(std::string_view path);
// "unsupported archive format: <extension in its own case>".
common::Error Unsupported(std::string_view path);

// A password problem of the reader, before it becomes ErrPasswordRequired()
// in the callers that turn it into the shared outcome.
common::Error PasswordError(std::string text);
bool IsReaderPasswordError(const common::Error& err);

struct Member {
  std::string name;
  int64_t size = 0;
  bool isDir = false;
  bool regular = true;     // false: written by no worker (tar links, devices)
  int64_t mtimeMs = 0;
  bool encrypted = false;  // ZIP only
};

// Walks an archive's members once, in the archive's order.
class Source {
 public:
  using Sink = std::function<common::Error(const char* data, size_t len)>;
  virtual ~Source() = default;
  // The next member's header; false at the end. Header errors come wrapped
  // ("read tar entry: ...").
  virtual common::Result<bool> Next(Member& m) = 0;
  // Streams the current member's data to `sink` (at most once per member).
  // The whole data has been checked (CRC, authentication) when it returns
  // without error; the sink's own error is returned unchanged.
  virtual common::Error Read(const Sink& sink) = 0;
};

enum class Purpose { kList, kExtract };

// Opens a reader by format. `ctx` may end a helper process early.
common::Result<std::unique_ptr<Source>> OpenSource(const common::Context& ctx, const Dispatch& d,
                                                   const std::string& path,
                                                   const std::string& password, Purpose purpose);

// Per-reader openers (reader_zip.cpp, reader_archive.cpp, reader_7zz.cpp).
common::Result<std::unique_ptr<Source>> OpenZip(const std::string& path, const std::string& password);
// libarchive: tar (with compression), RAR, 7z.
common::Result<std::unique_ptr<Source>> OpenLibarchive(const Dispatch& d, const std::string& path,
                                                       const std::string& password);
// The 7-Zip program, for 7z archives with a password.
common::Result<std::unique_ptr<Source>> Open7zz(const common::Context& ctx, const std::string& path,
                                                const std::string& password, bool with_data);

// The 7-Zip program, looked up on PATH ("7zz").
std::string SevenZipProgram();

}  // namespace drovel::extract::internal
