/*
 * Prepares what a send offers and settles how its failures are treated. Items become numbered
 * plans in one pass over their metadata; the files small enough are then hashed together on
 * several threads, and the digests are written back into their plans. The hashing borrows its read
 * buffers from a process-wide pool under a mutex, which other file code can share through the same
 * get and put calls. Chunk, flush and manifest segment sizes are derived here from the profile,
 * the knobs and the environment. An error is sorted into a retry class from its category and its
 * text, and that class decides whether another attempt is worthwhile.
 */
#include "transfer/plan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <cerrno>
#include <memory>

#include "common/env.h"
#include "common/files.h"
#include "common/sync.h"
#include "common/sys_fs.h"
#include "media/media.h"

namespace drovel::transfer {

using common::Error;
using common::ErrorKind;
using common::Result;

// The category chosen here steers the retry: a refused access (EACCES, EPERM) becomes kPermanent,
// which classifyRetryClass does not let through, while other codes carry no such verdict.
Error FileError(std::string_view op, const std::string& path, int err) {
  ErrorKind kind = ErrorKind::kIO;
  if (err == ENOENT || err == ENOTDIR) kind = ErrorKind::kNotFound;
  if (err == EACCES || err == EPERM) kind = ErrorKind::kPermanent;
  return Error(std::string(op) + " " + path + ": " + common::ErrnoText(err), kind);
}

namespace {

namespace sysfs = common::sysfs;

// Milliseconds, rounded down also before 1970.
int64_t StatMillis(const sysfs::Info& st) {
  int64_t ms = st.mtimeNs / 1000000;
  if (st.mtimeNs % 1000000 < 0) --ms;
  return ms;
}

// Both separators count on every platform, so "a/b\c" gives "c"; a path that ends in a separator
// gives an empty name.
std::string LastElement(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace

const EVP_MD* Sha256() {
  // Looked up once and kept for the life of the process: in OpenSSL 3 a fetched digest spares each
  // EVP_DigestInit_ex its own provider lookup. If the fetch fails, the built-in EVP_sha256 serves
  // instead.
  static const EVP_MD* const md = [] {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    if (const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr)) return m;
#endif
    return EVP_sha256();
  }();
  return md;
}

Result<std::string> FileSHA256(const std::string& path, const common::Context* ctx) {
  sysfs::Handle f;
  if (int e = sysfs::OpenFile(path, sysfs::kRead, 0, f)) return FileError("open", path, e);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), Sha256(), nullptr) != 1) {
    return Error("sha256: digest unavailable", ErrorKind::kIO);
  }
  // From here on errors leave the loop by break rather than return, so that the buffer goes back
  // to the pool on every path.
  std::vector<char> buf = getFileIOBuffer(1048576);
  Error err;
  for (;;) {
    // Checked before each block, so a cancelled context stops a large file after at most one more
    // read of up to 1 MiB. A null ctx means the hash runs to the end.
    if (ctx != nullptr && ctx->Done()) {
      err = ctx->Err();
      break;
    }
    size_t n = 0;
    if (int e = sysfs::Read(f, buf.data(), buf.size(), n)) {
      err = FileError("read", path, e);
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), n);
  }
  putFileIOBuffer(std::move(buf));
  if (!err.ok()) return err;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return common::HexLower(digest, len);
}

int64_t hashPrecalcLimitBytes() { return HashPrecalcLimitBytes(); }

Result<std::pair<std::string, int64_t>> deriveSendPlanMetadata(std::string_view profile, const SendItem& item) {
  std::string kind = item.kind;
  int64_t mtime = item.modifiedAt;
  // With the fast profile a blank kind is taken as "file" without looking at the disk, and a
  // positive time saves the Lstat altogether. A link must therefore arrive with its kind set, or
  // it is planned as a file.
  if (IsFastProfile(profile)) {
    if (kind.empty()) kind = "file";
    if (mtime > 0) return std::pair{kind, mtime};
  }
  if (kind.empty() || mtime == 0) {
    // Lstat describes the link itself, not its target; otherwise a symlink could not be told from
    // a file here.
    sysfs::Info st;
    if (int e = sysfs::Lstat(item.path, st)) return FileError("lstat", item.path, e);
    if (kind.empty()) kind = st.kind == sysfs::Kind::kLink ? "symlink" : "file";
    if (mtime == 0) mtime = StatMillis(st);
  }
  return std::pair{kind, mtime};
}

Result<std::pair<int64_t, std::string>> fileStatAndHash(const std::string& path, int64_t known_size, bool hash) {
  int64_t size = known_size;
  // A size below 1 counts as unknown, so an empty file is opened and measured again. With a known
  // size and no hash the file is not touched, and a missing one goes unnoticed here.
  if (size < 1) {
    sysfs::Handle f;
    if (int e = sysfs::OpenFile(path, sysfs::kRead, 0, f)) return FileError("open", path, e);
    sysfs::Info st;
    if (int e = sysfs::Fstat(f, st)) return FileError("stat", path, e);
    size = st.size;
  }
  std::string sum;
  if (hash) {
    const int64_t limit = hashPrecalcLimitBytes();
    // A limit of 0 means no limit; otherwise a file of exactly the limit is still hashed and one
    // byte more leaves the digest empty.
    if (limit == 0 || limit >= size) {
      auto d = FileSHA256(path);
      if (!d.ok()) return d.error();
      sum = *d;
    }
  }
  return std::pair{size, sum};
}

namespace {

// The digests of `paths` (errors in `errs`), computed on up to kHashThreads
// threads, the caller's among them; a thread the system refuses leaves its
// share to the others.
void HashFiles(const std::vector<const std::string*>& paths, std::vector<std::string>& sums, std::vector<Error>& errs,
               const common::Context* ctx) {
  // Sized before a thread starts and not resized afterwards: each index is handed out once by the
  // counter, so threads write different elements and need no lock.
  sums.assign(paths.size(), std::string());
  errs.assign(paths.size(), Error());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1)) {
      auto d = FileSHA256(*paths[i], ctx);
      if (d.ok()) {
        sums[i] = std::move(*d);
      } else {
        errs[i] = d.error();
      }
    }
  };
  std::vector<std::thread> helpers;
  // The caller works too, hence one helper fewer: 3 paths need at most 2 helpers, and no paths
  // give 0 instead of wrapping below zero.
  const size_t want = std::min<size_t>(kHashThreads, paths.size()) - (paths.empty() ? 0 : 1);
  for (size_t t = 0; t < want; ++t) {
    // An exception escaping here would destroy joinable threads, which ends the process.
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  // The helpers use this frame's locals and the caller's vectors by reference, so all must end
  // before the return.
  for (auto& h : helpers) h.join();
}

}  // namespace

Result<std::pair<std::vector<SendPlan>, int64_t>> buildSendPlansWithProfile(const std::vector<SendItem>& items,
                                                                            bool hash, std::string_view profile,
                                                                            const common::Context* ctx) {
  std::vector<SendPlan> plans;
  plans.reserve(items.size());
  int64_t total = 0;
  int64_t id = 0;
  // The items to hash, by plan index; hashed together once every plan is
  // made. An item that fails stops the plans there, and only a digest
  // that failed before it can take its place as the error.
  std::vector<size_t> to_hash;
  std::vector<const std::string*> hash_paths;
  const int64_t limit = hash ? hashPrecalcLimitBytes() : 0;
  Error failed;
  for (const auto& item : items) {
    auto km = deriveSendPlanMetadata(profile, item);
    if (!km.ok()) {
      failed = km.error();
      break;
    }
    SendPlan p;
    p.item = item;
    auto& m = p.meta;
    // Ids start at 1 in each call and follow the order of the items.
    m.fileId = ++id;
    m.name = LastElement(item.path);
    m.mimeType = common::ToLowerAscii(media::MimeTypeOf(item.path));
    m.relativePath = std::string(common::TrimSpace(item.relativePath));
    m.modifiedAt = km->second;
    m.media = item.media;
    m.mode = item.mode;
    m.linkTarget = item.linkTarget;
    m.xattrs = item.xattrs;
    m.acl = item.acl;
    m.offset = 0;
    m.kind = km->first;
    if (m.kind == "file") {
      // Only the size is asked for; hashing is put off so that the files can share the threads
      // below.
      auto sh = fileStatAndHash(item.path, item.size, false);
      if (!sh.ok()) {
        failed = sh.error();
        break;
      }
      m.size = sh->first;
      total += m.size;
      if (hash && (limit == 0 || limit >= m.size)) to_hash.push_back(plans.size());
    }
    plans.push_back(std::move(p));
  }
  hash_paths.reserve(to_hash.size());
  // Pointers into plans are taken only now that it has stopped growing, and it stays unchanged
  // until HashFiles returns.
  for (size_t i : to_hash) hash_paths.push_back(&plans[i].item.path);
  std::vector<std::string> sums;
  std::vector<Error> errs;
  HashFiles(hash_paths, sums, errs, ctx);
  for (size_t k = 0; k < to_hash.size(); ++k) {
    // The first error in item order is returned, whichever thread failed first.
    if (!errs[k].ok()) return errs[k];
    SendPlan& p = plans[to_hash[k]];
    p.sum = std::move(sums[k]);
    p.meta.sha256 = p.sum;
  }
  if (!failed.ok()) return failed;
  return std::pair{std::move(plans), total};
}

ProfileSettings profileSettings(const Knobs& knobs, std::string_view profile, const EnvLookup& env) {
  const int64_t stable_chunk = knobs.stableChunkSize > 0 ? knobs.stableChunkSize : 262144;
  if (!IsFastProfile(profile)) return ProfileSettings{stable_chunk, knobs.smallFileResumeThreshold};
  return ProfileSettings{FastChunkSize(stable_chunk, env),
                         SmallFileResumeThresholdFast(knobs.smallFileResumeThreshold, env)};
}

int64_t bufferedFlushThreshold(std::string_view profile, int64_t chunk_size, const EnvLookup& env) {
  if (!IsFastProfile(profile)) return 0;
  return BufferedFlushBytesFast(chunk_size, env);
}

int64_t transportReadBufferSize() { return TransportReadBuffer(); }
int64_t transportWriteBufferSize() { return TransportWriteBuffer(); }

int64_t manifestSegmentSize(std::string_view profile) { return ManifestSegmentSize(profile); }
int64_t initialManifestSegmentSize(std::string_view profile) {
  const int64_t full = manifestSegmentSize(profile);
  // A configured segment size below 128 wins: 1024 gives 128 for the first segment, 64 gives 64.
  return IsFastProfile(profile) ? full : std::min<int64_t>(full, 128);
}

namespace {
struct BufferPool {
  common::Mutex mu;
  std::vector<std::vector<char>> buffers GUARDED_BY(mu);
};
BufferPool& Pool() {
  // Never deleted, so a thread still running while the process exits can return its buffer.
  static auto* pool = new BufferPool();
  return *pool;
}
// Together these bound the idle memory: 64 buffers of at most 2 MiB, 128 MiB in all.
constexpr size_t kPoolKeepMax = 2097152;
constexpr size_t kPoolMaxBuffers = 64;
}  // namespace

std::vector<char> getFileIOBuffer(int64_t size) {
  const size_t want = size < 1 ? 262144 : static_cast<size_t>(size);
  std::vector<char> buf;
  {
    auto& pool = Pool();
    common::MutexLock l(pool.mu);
    if (!pool.buffers.empty()) {
      buf = std::move(pool.buffers.back());
      pool.buffers.pop_back();
    }
  }
  if (buf.capacity() < want) {
    // The small block is freed first, so that reserve neither copies its old bytes nor holds both
    // blocks at once.
    std::vector<char>().swap(buf);
    // At least 1 MiB is reserved even for a 256 KiB request, so the buffer can later serve a hash
    // without growing.
    buf.reserve(want < 1048576 ? 1048576 : want);
  }
  // A reused buffer still holds bytes of its earlier use; only what a read has just filled counts.
  buf.resize(want);
  return buf;
}

void putFileIOBuffer(std::vector<char> buf) {
  if (buf.capacity() == 0 || buf.capacity() > kPoolKeepMax) return;
  auto& pool = Pool();
  common::MutexLock l(pool.mu);
  if (pool.buffers.size() < kPoolMaxBuffers) pool.buffers.push_back(std::move(buf));
}

namespace {

bool Contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

bool IsOrEndsWith(const std::string& msg, std::string_view text) {
  if (msg == text) return true;
  // Something must stand before the ": ", so "read x: EOF" matches "EOF", but "xEOF" and a bare ":
  // EOF" do not.
  return msg.size() > text.size() + 2 && msg.compare(msg.size() - text.size() - 2, 2, ": ") == 0 &&
         msg.compare(msg.size() - text.size(), text.size(), text) == 0;
}

}  // namespace

// The first match wins, so the order is part of the rule: "context canceled" also contains
// "canceled" and would otherwise pass for a peer's cancel.
std::string classifyRetryClass(const Error& err) {
  const std::string& msg = err.message();
  const std::string low = common::ToLowerAscii(msg);
  // 1. The end of the send's own context: the caller gave up.
  if (IsOrEndsWith(msg, "context canceled") || IsOrEndsWith(msg, "context deadline exceeded")) {
    return retryclass::kPermanent;
  }
  // 2. A cancel, by the peer or by this side's session control.
  if (err.Is(ErrorKind::kCancelled) || Contains(low, "cancelled") || Contains(low, "canceled")) {
    return retryclass::kRemote;
  }
  if (err.Is(ErrorKind::kIntegrity) || Contains(low, "hash mismatch")) return retryclass::kIntegrity;
  // Tested before the network category, so a failed handshake that is also a network error is not
  // retried.
  if (err.Is(ErrorKind::kAuth) || Contains(low, "certificate") || Contains(low, "handshake") ||
      Contains(low, "untrusted peer")) {
    return retryclass::kAuth;
  }
  if (err.Is(ErrorKind::kTimeout)) return retryclass::kTimeout;
  if (err.Is(ErrorKind::kTemporary)) return retryclass::kTemporary;
  // An end of stream is a network failure by category, but its own class.
  if (IsOrEndsWith(msg, "EOF")) return retryclass::kIO;
  if (err.Is(ErrorKind::kNetwork)) return retryclass::kNetwork;
  if (err.Is(ErrorKind::kPermanent) || Contains(low, "send request rejected") ||
      Contains(low, "send request failed")) {
    return retryclass::kPermanent;
  }
  if (err.Is(ErrorKind::kRemote) || Contains(low, "resume rejected") || Contains(low, "remote")) {
    return retryclass::kRemote;
  }
  // Whatever matched nothing counts as kIO, which shouldRetryError retries.
  return retryclass::kIO;
}

std::pair<bool, std::string> shouldRetryError(const Error& err, bool allow) {
  if (err.ok()) return {false, retryclass::kPermanent};
  std::string cls = classifyRetryClass(err);
  // The class is returned even when no retry is allowed, so the caller can still report it.
  if (!allow) return {false, cls};
  const bool retry = cls == retryclass::kNetwork || cls == retryclass::kTemporary ||
                     cls == retryclass::kTimeout || cls == retryclass::kIO;
  return {retry, cls};
}

}  // namespace drovel::transfer
