// ZIP members through libzip: central-directory order, raw names, and
// traditional PKWARE or WinZip AES decryption with a password.
#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <ctime>

#include "extract/internal.h"

namespace drovel::extract::internal {
namespace {

using common::Error;
using common::Result;

// libzip turns the MS-DOS fields into a time_t through mktime (local time);
// going back through localtime_r recovers the fields, which are then read as
// UTC, the way the stored time is meant to be shown.
int64_t DosFieldsAsUtcMillis(time_t local) {
  struct tm tm {};
  if (localtime_r(&local, &tm) == nullptr) return 0;
  tm.tm_isdst = 0;
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

bool IsDirMember(zip_t* za, zip_uint64_t i, std::string_view raw_name) {
  if (!raw_name.empty() && raw_name.back() == '/') return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X:
      return S_ISDIR((attr >> 16) & 0xFFFF);
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case 0x0bu:  // written as NTFS by some Windows tools
    case ZIP_OPSYS_VFAT:
      return (attr & 0x10) != 0;
    default:
      return false;
  }
}

class ZipSource : public Source {
 public:
  ZipSource(zip_t* za, std::string password) : za_(za), password_(std::move(password)) {
    n_ = zip_get_num_entries(za_, 0);
  }
  ~ZipSource() override { zip_discard(za_); }

  Result<bool> Next(Member& m) override {
    if (next_ >= n_) return false;
    cur_ = static_cast<zip_uint64_t>(next_++);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za_, cur_, ZIP_FL_ENC_RAW, &st) != 0) {
      return Error(std::string("read zip entry: ") + zip_strerror(za_));
    }
    const char* raw_c = zip_get_name(za_, cur_, ZIP_FL_ENC_RAW);
    std::string raw = raw_c ? raw_c : "";
    // libzip hides the general-purpose flags; its strict decoding leaves a
    // name untouched only when the UTF-8 flag is set (or the name is ASCII).
    uint16_t flags = 0;
    const char* strict = zip_get_name(za_, cur_, ZIP_FL_ENC_STRICT);
    if (strict != nullptr && raw == strict) flags |= 0x800;
    cur_encrypted_ = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    // WinZip AE-2 members store no CRC (0); libzip 1.7.3 still compares it
    // at the end of the data, after the member's HMAC was checked.
    cur_aes_no_crc_ = cur_encrypted_ && st.encryption_method != ZIP_EM_TRAD_PKWARE &&
                      (st.valid & ZIP_STAT_CRC) && st.crc == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > 0;
    cur_size_ = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (cur_encrypted_) flags |= 0x1;
    m = Member{};
    m.name = decodeZipEntryName(raw, flags);
    m.size = (st.valid & ZIP_STAT_SIZE) ? static_cast<int64_t>(st.size) : 0;
    m.is_dir = IsDirMember(za_, cur_, raw);
    m.mtime_ms = (st.valid & ZIP_STAT_MTIME) ? DosFieldsAsUtcMillis(st.mtime) : 0;
    m.encrypted = cur_encrypted_;
    return true;
  }

  Error Read(const Sink& sink) override {
    const char* pw = (cur_encrypted_ && !password_.empty()) ? password_.c_str() : nullptr;
    zip_file_t* zf = zip_fopen_index_encrypted(za_, cur_, 0, pw);
    if (zf == nullptr) return Classify(zip_get_error(za_));
    Error result;
    zip_uint64_t delivered = 0;
    char buf[64 * 1024];
    for (;;) {
      zip_int64_t n = zip_fread(zf, buf, sizeof buf);
      if (n < 0 && cur_aes_no_crc_ && delivered == cur_size_ &&
          zip_error_code_zip(zip_file_get_error(zf)) == ZIP_ER_CRC) {
        break;
      }
      if (n > 0) delivered += static_cast<zip_uint64_t>(n);
      if (n < 0) {
        result = Classify(zip_file_get_error(zf));
        break;
      }
      if (n == 0) break;
      if (Error e = sink(buf, static_cast<size_t>(n))) {
        result = e;
        break;
      }
    }
    zip_fclose(zf);
    return result;
  }

 private:
  // A wrong or missing password, and (for an encrypted member only) data
  // that fails its checksum or decompression after decryption, which is how
  // a wrong traditional password that slipped past its one-byte check shows.
  Error Classify(zip_error_t* ze) const {
    int code = zip_error_code_zip(ze);
    std::string text = zip_error_strerror(ze);
    if (code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_NOPASSWD) return PasswordError(text);
    if (cur_encrypted_ && (code == ZIP_ER_CRC || code == ZIP_ER_ZLIB || code == ZIP_ER_COMPRESSED_DATA)) {
      return PasswordError(text);
    }
    return Error(text, common::ErrorKind::kIO);
  }

  zip_t* za_;
  std::string password_;
  zip_int64_t n_ = 0;
  zip_int64_t next_ = 0;
  zip_uint64_t cur_ = 0;
  bool cur_encrypted_ = false;
  bool cur_aes_no_crc_ = false;
  zip_uint64_t cur_size_ = 0;
};

}  // namespace

Result<std::unique_ptr<Source>> OpenZip(const std::string& path, const std::string& password) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Error("open zip: " + text);
  }
  return std::unique_ptr<Source>(new ZipSource(za, password));
}

}  // namespace drovel::extract::internal
