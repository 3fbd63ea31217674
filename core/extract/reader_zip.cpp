// ZIP members through libzip: central-directory order, raw names, and
// traditional PKWARE decryption with a password; WinZip AES members are
// decrypted and authenticated here with OpenSSL and inflated with zlib.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/sys_os.h"
#include "extract/internal.h"

namespace drovel::extract::internal {
namespace {

using common::Error;
using common::Result;

// libzip turns the MS-DOS fields into a time_t through mktime (local time);
// the same instant plus the zone's offset then gives back the fields read
// as UTC, the way the stored time is meant to be shown.
int64_t DosFieldsAsUtcMillis(time_t local) {
  const auto offset = common::os::LocalUtcOffset(static_cast<int64_t>(local));
  if (!offset) return 0;
  return (static_cast<int64_t>(local) + *offset) * 1000;
}

bool IsDirMember(zip_t* za, zip_uint64_t i, std::string_view raw_name) {
  if (!raw_name.empty() && raw_name.back() == '/') return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X:
      // The Unix mode as the archive stores it (S_IFMT and S_IFDIR of any
      // Unix), whatever system reads it.
      return ((attr >> 16) & 0170000) == 0040000;
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case 0x0bu:  // written as NTFS by some Windows tools
    case ZIP_OPSYS_VFAT:
      return (attr & 0x10) != 0;
    default:
      return false;
  }
}

// WinZip AES members (AE-1 and AE-2) are decrypted and checked here rather
// than by libzip: libzip 1.7.3 compares the stored CRC of AE-2 members of 20
// bytes and more, which is 0 by design, and reports a failed HMAC with the
// same "CRC error" after handing out all the data, so through it a good
// member, a tampered one and a wrong password that slipped past the two-byte
// check all look alike. Here the member's raw bytes (salt, password check,
// ciphertext, authentication code) are read through libzip, the keys come
// from PBKDF2-HMAC-SHA1 (1000 rounds), the data is AES in counter mode with a
// little-endian counter from 1, and HMAC-SHA1 over the ciphertext must match
// its 10 stored bytes before the member counts as read.
class WinZipAes {
 public:
  static constexpr size_t kAuthLen = 10;

  // `key_len`: 16, 24 or 32 bytes (AES-128/192/256).
  explicit WinZipAes(size_t key_len) : keyLen_(key_len) {}
  ~WinZipAes() {
    if (ecb_ != nullptr) EVP_CIPHER_CTX_free(ecb_);
    if (mac_ != nullptr) EVP_MAC_CTX_free(mac_);
    if (hmac_ != nullptr) EVP_MAC_free(hmac_);
  }
  WinZipAes(const WinZipAes&) = delete;
  WinZipAes& operator=(const WinZipAes&) = delete;

  size_t SaltLen() const { return keyLen_ / 2; }
  size_t HeaderLen() const { return SaltLen() + 2; }

  // Derives the keys from the password and the member's salt and compares
  // the two-byte password check. false with `bad_password` set when the
  // check fails; false alone on a crypto library failure.
  bool Start(const std::string& password, const unsigned char* header, bool& bad_password) {
    bad_password = false;
    std::vector<unsigned char> km(2 * keyLen_ + 2);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), header,
                          static_cast<int>(SaltLen()), 1000, EVP_sha1(), static_cast<int>(km.size()),
                          km.data()) != 1) {
      return false;
    }
    bool ok = CRYPTO_memcmp(km.data() + 2 * keyLen_, header + SaltLen(), 2) == 0;
    if (!ok) {
      OPENSSL_cleanse(km.data(), km.size());
      bad_password = true;
      return false;
    }
    const EVP_CIPHER* cipher = keyLen_ == 16   ? EVP_aes_128_ecb()
                               : keyLen_ == 24 ? EVP_aes_192_ecb()
                                               : EVP_aes_256_ecb();
    ecb_ = EVP_CIPHER_CTX_new();
    hmac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (hmac_ != nullptr) mac_ = EVP_MAC_CTX_new(hmac_);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    bool ready =
        ecb_ != nullptr && mac_ != nullptr && EVP_EncryptInit_ex(ecb_, cipher, nullptr, km.data(), nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ecb_, 0) == 1 && EVP_MAC_init(mac_, km.data() + keyLen_, keyLen_, params) == 1;
    OPENSSL_cleanse(km.data(), km.size());
    return ready;
  }

  // Authenticates `len` bytes of ciphertext and, when `out` is given,
  // decrypts them into it.
  bool Update(const unsigned char* in, size_t len, unsigned char* out) {
    if (EVP_MAC_update(mac_, in, len) != 1) return false;
    if (out == nullptr) return true;
    for (size_t i = 0; i < len;) {
      if (ksPos_ == ks_.size()) {
        if (!Refill()) return false;
      }
      size_t n = std::min(len - i, ks_.size() - ksPos_);
      for (size_t k = 0; k < n; k++) out[i + k] = in[i + k] ^ ks_[ksPos_ + k];
      i += n;
      ksPos_ += n;
    }
    return true;
  }

  // True when the authentication code over all the ciphertext matches.
  bool Verify(const unsigned char* stored) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (EVP_MAC_final(mac_, mac, &len, sizeof mac) != 1 || len < kAuthLen) return false;
    return CRYPTO_memcmp(mac, stored, kAuthLen) == 0;
  }

 private:
  // The next keystream: AES of successive counter blocks.
  bool Refill() {
    unsigned char blocks[sizeof ks_];
    for (size_t b = 0; b < sizeof blocks; b += 16) {
      for (int i = 0; i < 16; i++) {
        if (++counter_[i] != 0) break;  // little-endian carry
      }
      std::memcpy(blocks + b, counter_, 16);
    }
    int n = 0;
    if (EVP_EncryptUpdate(ecb_, ks_.data(), &n, blocks, sizeof blocks) != 1 || n != static_cast<int>(sizeof blocks)) {
      return false;
    }
    ksPos_ = 0;
    return true;
  }

  size_t keyLen_;
  EVP_CIPHER_CTX* ecb_ = nullptr;
  EVP_MAC* hmac_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  unsigned char counter_[16] = {};
  std::array<unsigned char, 4096> ks_{};
  size_t ksPos_ = 4096;
};

Error AuthFailed() {
  return Error("zip member failed its authentication check (damaged archive or wrong password)",
               common::ErrorKind::kIntegrity);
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
    zip_stat_init(&st_);
    if (zip_stat_index(za_, cur_, ZIP_FL_ENC_RAW, &st_) != 0) {
      return Error(std::string("read zip entry: ") + zip_strerror(za_));
    }
    const char* raw_c = zip_get_name(za_, cur_, ZIP_FL_ENC_RAW);
    std::string raw = raw_c ? raw_c : "";
    // libzip hides the general-purpose flags; its strict decoding leaves a
    // name untouched only when the UTF-8 flag is set (or the name is ASCII).
    uint16_t flags = 0;
    const char* strict = zip_get_name(za_, cur_, ZIP_FL_ENC_STRICT);
    if (strict != nullptr && raw == strict) flags |= 0x800;
    curEncrypted_ = (st_.valid & ZIP_STAT_ENCRYPTION_METHOD) && st_.encryption_method != ZIP_EM_NONE;
    if (curEncrypted_) flags |= 0x1;
    m = Member{};
    m.name = decodeZipEntryName(raw, flags);
    m.size = (st_.valid & ZIP_STAT_SIZE) ? static_cast<int64_t>(st_.size) : 0;
    m.isDir = IsDirMember(za_, cur_, raw);
    m.mtimeMs = (st_.valid & ZIP_STAT_MTIME) ? DosFieldsAsUtcMillis(st_.mtime) : 0;
    m.encrypted = curEncrypted_;
    return true;
  }

  Error Read(const Sink& sink) override {
    if (curEncrypted_) {
      switch (st_.encryption_method) {
        case ZIP_EM_AES_128:
          return ReadAes(16, sink);
        case ZIP_EM_AES_192:
          return ReadAes(24, sink);
        case ZIP_EM_AES_256:
          return ReadAes(32, sink);
        default:
          break;
      }
    }
    return ReadLibzip(sink, false);
  }

 private:
  // Plain and traditional PKWARE members: libzip decrypts, inflates and
  // checks the CRC. With `authenticated` (an AES member whose authentication
  // code this reader checked on the same bytes just before), a CRC error at
  // the very end of an AE-2 member (stored CRC 0) is libzip's and not the
  // data's.
  Error ReadLibzip(const Sink& sink, bool authenticated) {
    const char* pw = (curEncrypted_ && !password_.empty()) ? password_.c_str() : nullptr;
    zip_file_t* zf = zip_fopen_index_encrypted(za_, cur_, 0, pw);
    if (zf == nullptr) return Classify(zip_get_error(za_));
    Error result;
    zip_uint64_t delivered = 0;
    char buf[64 * 1024];
    for (;;) {
      zip_int64_t n = zip_fread(zf, buf, sizeof buf);
      if (n < 0) {
        zip_error_t* ze = zip_file_get_error(zf);
        bool crc_zero = (st_.valid & ZIP_STAT_CRC) && st_.crc == 0;
        if (authenticated && crc_zero && zip_error_code_zip(ze) == ZIP_ER_CRC && (st_.valid & ZIP_STAT_SIZE) &&
            delivered == st_.size) {
          break;
        }
        result = authenticated ? Error(std::string("read zip member: ") + zip_error_strerror(ze),
                                       common::ErrorKind::kIntegrity)
                               : Classify(ze);
        break;
      }
      if (n == 0) break;
      delivered += static_cast<zip_uint64_t>(n);
      if (Error e = sink(buf, static_cast<size_t>(n)); !e.ok()) {
        result = e;
        break;
      }
    }
    zip_fclose(zf);
    return result;
  }

  // A WinZip AES member. Stored and deflated data is decrypted, inflated and
  // checked in one pass; any other method libzip can decompress is first
  // authenticated here and then read through libzip.
  Error ReadAes(size_t key_len, const Sink& sink) {
    if (password_.empty()) return PasswordError("password required");
    const bool stored = st_.comp_method == ZIP_CM_STORE;
    const bool deflated = st_.comp_method == ZIP_CM_DEFLATE;
    if (!stored && !deflated) {
      if (!zip_compression_method_supported(st_.comp_method, 0)) {
        return Error("zip member: unsupported compression method " + std::to_string(st_.comp_method),
                     common::ErrorKind::kPermanent);
      }
      if (Error e = DecodeAes(key_len, nullptr); !e.ok()) return e;
      return ReadLibzip(sink, true);
    }
    return DecodeAes(key_len, &sink);
  }

  // Walks the member's raw bytes once. Without a sink only the password
  // check and the authentication code are tested.
  Error DecodeAes(size_t key_len, const Sink* sink) {
    WinZipAes aes(key_len);
    if (!(st_.valid & ZIP_STAT_COMP_SIZE) || st_.comp_size < aes.HeaderLen() + WinZipAes::kAuthLen) {
      return Error("zip member: encrypted data too short", common::ErrorKind::kIntegrity);
    }
    const zip_uint64_t comp = st_.comp_size;
    const zip_uint64_t data_end = comp - WinZipAes::kAuthLen;
    const bool stored = st_.comp_method == ZIP_CM_STORE;
    // A stored CRC of 0 is the AE-2 form (or a member libzip holds no CRC
    // for); the authentication code covers those alone.
    const bool check_crc = (st_.valid & ZIP_STAT_CRC) && st_.crc != 0;

    zip_file_t* zf = zip_fopen_index(za_, cur_, ZIP_FL_ENCRYPTED);
    if (zf == nullptr) return Classify(zip_get_error(za_));
    struct Closer {
      zip_file_t* f;
      ~Closer() { zip_fclose(f); }
    } closer{zf};

    z_stream zs{};
    bool zs_open = false;
    struct ZEnd {
      z_stream* s;
      bool* open;
      ~ZEnd() {
        if (*open) inflateEnd(s);
      }
    } zend{&zs, &zs_open};
    if (sink != nullptr && !stored) {
      if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return Error("zip member: inflate init failed");
      zs_open = true;
    }

    std::vector<unsigned char> header;
    unsigned char auth[WinZipAes::kAuthLen];
    size_t auth_got = 0;
    zip_uint64_t pos = 0;
    uint64_t produced = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    bool stream_end = stored;
    Error data_err;  // the data (not its authentication) is bad
    std::vector<unsigned char> in(64 * 1024), plain(64 * 1024), out(64 * 1024);

    auto deliver = [&](const unsigned char* p, size_t n) -> Error {
      produced += n;
      if (check_crc) crc = crc32(crc, p, static_cast<uInt>(n));
      if ((st_.valid & ZIP_STAT_SIZE) && produced > st_.size) {
        return Error("zip member: more data than its stated size", common::ErrorKind::kIntegrity);
      }
      return (*sink)(reinterpret_cast<const char*>(p), n);
    };
    // Decrypted bytes: written out (stored) or inflated. Sink errors are
    // returned; data errors are kept in data_err.
    auto consume = [&](const unsigned char* p, size_t n) -> Error {
      if (stored) {
        if (Error e = deliver(p, n); !e.ok()) return e;  // size overflow lands here too
        return {};
      }
      if (stream_end) return {};  // bytes after the end of the deflate stream
      zs.next_in = const_cast<Bytef*>(p);
      zs.avail_in = static_cast<uInt>(n);
      while (zs.avail_in > 0 && !stream_end) {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        uInt before = zs.avail_in;
        int rc = inflate(&zs, Z_NO_FLUSH);
        size_t have = out.size() - zs.avail_out;
        if (rc == Z_OK && have == 0 && zs.avail_in == before) rc = Z_DATA_ERROR;  // no progress
        if (have > 0) {
          if (Error e = deliver(out.data(), have); !e.ok()) return e;
        }
        if (rc == Z_STREAM_END) {
          stream_end = true;
        } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && have > 0)) {
          data_err = Error(std::string("zip member: inflate: ") + (zs.msg ? zs.msg : "data error"),
                           common::ErrorKind::kIntegrity);
          return {};
        }
      }
      return {};
    };

    for (;;) {
      zip_int64_t n = zip_fread(zf, in.data(), in.size());
      if (n < 0) {
        // For a stored member libzip checks the raw bytes against the
        // plain size and CRC once they are all out ("inconsistent" or "CRC
        // error"): that end is the raw data's end, which the length and
        // the authentication code below vouch for.
        int code = zip_error_code_zip(zip_file_get_error(zf));
        if (stored && pos == comp && (code == ZIP_ER_CRC || code == ZIP_ER_INCONS)) break;
        return Error(std::string("read zip member: ") + zip_error_strerror(zip_file_get_error(zf)));
      }
      if (n == 0) break;
      const unsigned char* p = in.data();
      size_t left = static_cast<size_t>(n);
      if (pos + left > comp) return Error("zip member: more data than its stated size", common::ErrorKind::kIntegrity);
      while (left > 0) {
        if (pos < aes.HeaderLen()) {
          size_t k = std::min(left, static_cast<size_t>(aes.HeaderLen() - pos));
          header.insert(header.end(), p, p + k);
          p += k, left -= k, pos += k;
          if (pos == aes.HeaderLen()) {
            bool bad_password = false;
            if (!aes.Start(password_, header.data(), bad_password)) {
              if (bad_password) return PasswordError("Wrong password provided");
              return Error("zip member: crypto library failure");
            }
          }
        } else if (pos < data_end) {
          size_t k = std::min(left, static_cast<size_t>(data_end - pos));
          bool decrypt = sink != nullptr && data_err.ok();
          if (!aes.Update(p, k, decrypt ? plain.data() : nullptr)) return Error("zip member: crypto library failure");
          if (decrypt) {
            if (Error e = consume(plain.data(), k); !e.ok()) return e;
          }
          p += k, left -= k, pos += k;
        } else {
          size_t k = std::min(left, WinZipAes::kAuthLen - auth_got);
          std::memcpy(auth + auth_got, p, k);
          auth_got += k;
          p += k, left -= k, pos += k;
        }
      }
    }
    if (pos != comp) return Error("zip member: encrypted data cut short", common::ErrorKind::kIntegrity);
    if (!aes.Verify(auth)) return AuthFailed();
    if (sink == nullptr) return {};
    if (!data_err.ok()) return data_err;
    if (!stream_end) return Error("zip member: inflate: unexpected end of data", common::ErrorKind::kIntegrity);
    if ((st_.valid & ZIP_STAT_SIZE) && produced != st_.size) {
      return Error("zip member: data shorter than its stated size", common::ErrorKind::kIntegrity);
    }
    if (check_crc && crc != st_.crc) return Error("zip member: CRC error", common::ErrorKind::kIntegrity);
    return {};
  }

  // A wrong or missing password, and (for a traditionally encrypted member
  // only) data that fails its checksum or decompression after decryption,
  // which is how a wrong password that slipped past the one-byte check
  // shows: the two cannot be told apart there.
  Error Classify(zip_error_t* ze) const {
    int code = zip_error_code_zip(ze);
    std::string text = zip_error_strerror(ze);
    if (code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_NOPASSWD) return PasswordError(text);
    if (curEncrypted_ && st_.encryption_method == ZIP_EM_TRAD_PKWARE &&
        (code == ZIP_ER_CRC || code == ZIP_ER_ZLIB || code == ZIP_ER_COMPRESSED_DATA)) {
      return PasswordError(text);
    }
    return Error(text, common::ErrorKind::kIO);
  }

  zip_t* za_;
  std::string password_;
  zip_int64_t n_ = 0;
  zip_int64_t next_ = 0;
  zip_uint64_t cur_ = 0;
  zip_stat_t st_{};
  bool curEncrypted_ = false;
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
