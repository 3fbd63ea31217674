// tar (plain, gzip, bzip2, xz), RAR and unencrypted 7z through libarchive.
// Only the format and filter named by the suffix are enabled: the content is
// never sniffed for another format.
#include <archive.h>
#include <archive_entry.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/files.h"
#include "common/sys_fs.h"
#include "extract/internal.h"

namespace drovel::extract::internal {
namespace {

using common::Error;
using common::Result;
namespace sysfs = common::sysfs;

// The archive file as libarchive reads it: through the platform layer (so
// that any path, Unicode included, opens the same everywhere), by offset,
// with the seeks that RAR and 7z readers make.
struct FileInput {
  sysfs::Handle file;
  int64_t size = 0;
  int64_t pos = 0;
  std::vector<char> buf = std::vector<char>(64 * 1024);

  static la_ssize_t Read(archive* a, void* self, const void** out) {
    auto* in = static_cast<FileInput*>(self);
    size_t got = 0;
    if (int err = sysfs::ReadAt(in->file, in->buf.data(), in->buf.size(), in->pos, got)) {
      archive_set_error(a, err, "read: %s", common::ErrnoText(err).c_str());
      return -1;
    }
    in->pos += static_cast<int64_t>(got);
    *out = in->buf.data();
    return static_cast<la_ssize_t>(got);
  }
  static la_int64_t Skip(archive*, void* self, la_int64_t request) {
    auto* in = static_cast<FileInput*>(self);
    const int64_t left = in->size > in->pos ? in->size - in->pos : 0;
    const int64_t step = request < left ? request : left;
    in->pos += step;
    return step;
  }
  static la_int64_t Seek(archive*, void* self, la_int64_t offset, int whence) {
    auto* in = static_cast<FileInput*>(self);
    int64_t next = offset;
    if (whence == SEEK_CUR) next = in->pos + offset;
    if (whence == SEEK_END) next = in->size + offset;
    if (next < 0) return ARCHIVE_FATAL;
    in->pos = next;
    return next;
  }
};

std::string ArchiveText(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

class ArchiveSource : public Source {
 public:
  ArchiveSource(archive* a, std::unique_ptr<FileInput> in, Format format, std::string password)
      : a_(a), in_(std::move(in)), format_(format), password_(std::move(password)) {}
  ~ArchiveSource() override { archive_read_free(a_); }

  Result<bool> Next(Member& m) override {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a_, &e);
    if (r == ARCHIVE_EOF) return false;
    if (r < ARCHIVE_WARN) return HeaderError();
    m = Member{};
    const char* name = archive_entry_pathname(e);
    m.name = name ? name : "";
    m.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    mode_t type = archive_entry_filetype(e);
    m.isDir = type == AE_IFDIR;
    // Only regular files are ever written: hard links come through
    // libarchive as regular entries that name their target, so they are
    // told apart here.
    m.regular = type == AE_IFREG && archive_entry_hardlink(e) == nullptr;
    if (archive_entry_mtime_is_set(e)) {
      m.mtimeMs = static_cast<int64_t>(archive_entry_mtime(e)) * 1000 + archive_entry_mtime_nsec(e) / 1000000;
    } else {
      m.mtimeMs = -62135596800000;  // the zero time: no stored time
    }
    if (format_ == Format::k7z && m.isDir && m.name.size() > 1 && m.name.back() == '/') {
      m.name.pop_back();  // libarchive adds it; the archive stores none
    }
    curDataEncrypted_ = archive_entry_is_data_encrypted(e) != 0;
    return true;
  }

  Error Read(const Sink& sink) override {
    if (curDataEncrypted_) {
      // No reader here decrypts RAR or 7z data through libarchive; a 7z with
      // a password goes to the 7-Zip program before getting here.
      if (password_.empty() || format_ == Format::k7z) return PasswordError("member data is encrypted");
      return Error("decrypting encrypted RAR archives is not supported", common::ErrorKind::kPermanent);
    }
    char buf[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a_, buf, sizeof buf);
      if (n < 0) {
        if (n == ARCHIVE_WARN) continue;
        return Error(ArchiveText(a_), common::ErrorKind::kIO);
      }
      if (n == 0) return {};
      if (Error e = sink(buf, static_cast<size_t>(n)); !e.ok()) return e;
    }
  }

 private:
  Error HeaderError() {
    std::string text = ArchiveText(a_);
    switch (format_) {
      case Format::kTar:
        return Error("read tar entry: " + text);
      case Format::kRar:
      case Format::k7z: {
        // Headers that cannot be read because they are encrypted: the one
        // case where the archive itself needs a password to be opened.
        std::string lower = text;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool headers_encrypted = lower.find("encrypt") != std::string::npos ||
                                 lower.find("password") != std::string::npos ||
                                 lower.find("passphrase") != std::string::npos;
        if (headers_encrypted && password_.empty()) return PasswordError(text);
        if (headers_encrypted && format_ == Format::kRar) {
          return Error("open rar: decrypting encrypted RAR archives is not supported (" + text + ")");
        }
        return Error((format_ == Format::kRar ? "read rar entry: " : "open 7z: ") + text);
      }
      default:
        return Error(text);
    }
  }

  archive* a_;
  std::unique_ptr<FileInput> in_;
  Format format_;
  std::string password_;
  bool curDataEncrypted_ = false;
};

// The magic bytes of a compressed stream, checked before libarchive sees it,
// so that a wrong header is told as such rather than as an unknown format.
Error CheckMagic(const sysfs::Handle& file, const std::string& compression) {
  static const unsigned char kGzip[] = {0x1f, 0x8b};
  static const unsigned char kXz[] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
  const unsigned char* magic = nullptr;
  size_t len = 0;
  if (compression == "gz") {
    magic = kGzip;
    len = sizeof kGzip;
  } else if (compression == "xz") {
    magic = kXz;
    len = sizeof kXz;
  } else {
    return {};
  }
  unsigned char head[8] = {};
  size_t n = 0;
  if (int err = sysfs::ReadAt(file, head, len, 0, n)) return common::SysError("read", "archive", err);
  if (n < len) return Error(compression == "gz" ? "gzip: unexpected EOF" : "xz: unexpected EOF");
  if (std::memcmp(head, magic, len) != 0) {
    return Error(compression == "gz" ? "gzip: invalid header" : "xz: invalid header");
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Source>> OpenLibarchive(const Dispatch& d, const std::string& path,
                                               const std::string& password) {
  auto in = std::make_unique<FileInput>();
  sysfs::Info info;
  int oerr = sysfs::OpenFile(path, sysfs::kRead, 0, in->file);
  if (oerr == 0) oerr = sysfs::Fstat(in->file, info);
  if (oerr != 0) {
    Error err = common::SysError("open", path, oerr);
    if (d.format == Format::kRar) return err.Wrap("open rar");
    if (d.format == Format::k7z) return err.Wrap("open 7z");
    return err;  // tar: the file system's error as it is
  }
  in->size = info.size;
  if (d.format == Format::kTar) {
    if (Error e = CheckMagic(in->file, d.compression); !e.ok()) return e;
  }
  archive* a = archive_read_new();
  switch (d.format) {
    case Format::kTar:
      archive_read_support_format_tar(a);
      if (d.compression == "gz") archive_read_support_filter_gzip(a);
      if (d.compression == "bz2") archive_read_support_filter_bzip2(a);
      if (d.compression == "xz") archive_read_support_filter_xz(a);
      break;
    case Format::kRar:
      archive_read_support_format_rar(a);
      archive_read_support_format_rar5(a);
      break;
    case Format::k7z:
      archive_read_support_format_7zip(a);
      break;
    default:
      break;
  }
  if (!password.empty()) archive_read_add_passphrase(a, password.c_str());
  archive_read_set_seek_callback(a, &FileInput::Seek);
  if (archive_read_open2(a, in.get(), nullptr, &FileInput::Read, &FileInput::Skip, nullptr) != ARCHIVE_OK) {
    std::string text = ArchiveText(a);
    archive_read_free(a);
    switch (d.format) {
      case Format::kRar:
        return Error("open rar: " + text);
      case Format::k7z:
        return Error("open 7z: " + text);
      default:
        if (d.compression == "gz") return Error("gzip: " + text);
        if (d.compression == "xz") return Error("xz: " + text);
        return Error("read tar entry: " + text);
    }
  }
  return std::unique_ptr<Source>(new ArchiveSource(a, std::move(in), d.format, password));
}

}  // namespace drovel::extract::internal
