// Writing one planned file: opened (an anonymous file or a part file with
// its sidecar), copied from the connection and hashed on the way,
// verified, and moved into place without replacing what appeared there.
#include <errno.h>

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "common/env.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/sys_fs.h"
#include "receive/safefs.h"
#include "receive/writer.h"
#include "receive/writer_internal.h"
#include "transfer/plan.h"

namespace drovel::receive {

using common::EqualFoldAscii;
using common::ErrorKind;
using detail::ApplyMetadataAt;
using detail::ApplyMetadataFd;
using detail::RelForError;
using safefs::EntryKind;
using safefs::UniqueFd;
namespace sysfs = common::sysfs;

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

bool NoSpace(int err) {
#ifdef EDQUOT
  if (err == EDQUOT) return true;
#endif
  return err == ENOSPC;
}

// Links the anonymous file `fd` in as `name` in `dir`; fails with EEXIST
// when the name is taken. 0 or the errno.
int LinkAnonymous(const UniqueFd& fd, const UniqueFd& dir, const std::string& name) {
  return sysfs::LinkAnonymousAt(fd, dir, name);
}

// `name` (one element) in the clean folder `dir`: clean as it is.
std::string InFolder(const std::string& dir, const std::string& name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out = dir;
  if (!out.empty() && !common::IsSeparator(out.back(), common::NativePathStyle())) {
    out.push_back(common::Separator(common::NativePathStyle()));
  }
  out += name;
  return out;
}

}  // namespace

// One file on its way in: where it goes, the folder handle every step
// works through, the part file and its sidecar.
struct Receiver::IncomingFile {
  FileMetadata meta;
  Sender sender;
  const std::string* sessionId = nullptr;
  std::string parent;                      // the target's folder (absolute, clean)
  std::string target;                      // where the file lands
  bool skipped = false;                    // "skip" found something there: received, not kept
  bool replace = false;                    // the move may replace a file at `target`
  std::string rel;                         // the entry as errors name it
  // The entry as the engine's file events name it (its relative path as
  // sent, else its name): every event of one file carries one path, also
  // when the file lands under a renamed folder.
  std::string eventPath;
  Error unsafe;                            // "unsafe relative path: <rel>"
  std::shared_ptr<UniqueFd> dir;           // the target's folder, opened without following links
  std::string name, partName, sideName;    // within `dir`
  std::string part, sidecar;               // full paths, for errors and attributes
  UniqueFd out;                            // the part file while it is written
  // The file is written as an anonymous file (O_TMPFILE) and only linked in
  // under its name when complete: a small file that comes whole needs no
  // part file or sidecar, and a crash leaves nothing behind.
  bool anonymous = false;
  bool staleParts = false;                 // a part file (or sidecar) of earlier bytes lies at the name
  bool legacyPartMoved = false;            // no legacy part file to look for (planning moved it)
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash{nullptr, EVP_MD_CTX_free};
  std::string digest;                      // of the whole file, once copied
};


// The task id a sidecar records: asked only when a sidecar is written.
std::string Receiver::taskIdOf(const IncomingFile& f) const {
  return opts_.taskIdFor && f.sessionId != nullptr ? opts_.taskIdFor(*f.sessionId) : std::string();
}

Result<std::string> Receiver::writeIncomingFile(const std::string& session_id, const ByteSource& reader,
                                                FileMetadata meta) {
  if (meta.kind.empty()) meta.kind = "file";
  auto s = sessionFs(session_id);
  std::optional<ReceivePlanEntry> plan = receivePlan(session_id, meta.fileId);
  if (!plan) {
    // Unplanned: placed alone, as it was received (no alias), with the
    // same checks as a planned entry.
    Sender sender;
    {
      common::MutexLock lock(s->mu);
      sender = s->sender;
    }
    auto path = resolveReceivePath(opts_.downloadDir, meta);
    Result<std::optional<ReceivePlanEntry>> planned =
        path.ok() ? planEntry(session_id, meta, parseEntryKind(meta.kind), *path, meta.relativePath,
                              normalizeConflictStrategy(opts_.conflictStrategy), sender, *s)
                  : Result<std::optional<ReceivePlanEntry>>(path.error());
    if (planned.ok() && !planned->has_value()) {
      planned = Error("not a file entry: " + RelForError(meta), ErrorKind::kPermanent);
    }
    if (!planned.ok()) {
      release(Owner{session_id, meta.fileId});
      auto root = absoluteDownloadDir(opts_.downloadDir);
      if (!root.ok()) return planned.error();
      return Error(relativeToDownloads(planned.error().message(), *root), planned.error().kind());
    }
    plan = std::move(**planned);
  }
  return writePlanned(session_id, reader, std::move(*plan), *s);
}

Result<std::string> Receiver::writePlanned(const std::string& session_id, const ByteSource& reader,
                                           ReceivePlanEntry plan, SessionFs& s) {
  auto res = writeFile(session_id, reader, std::move(plan), s);
  if (res.ok()) return res;
  auto root = absoluteDownloadDir(opts_.downloadDir);
  if (!root.ok()) return res;
  return Error(relativeToDownloads(res.error().message(), *root), res.error().kind());
}

Result<std::string> Receiver::writeFile(const std::string& session_id, const ByteSource& reader,
                                        ReceivePlanEntry plan, SessionFs& s) {
  Owner owner{session_id, plan.meta.fileId};
  struct Release {
    Receiver* r;
    Owner o;
    ~Release() { r->release(o); }
  } release_guard{this, owner};

  IncomingFile f;
  Result<std::string> out = Error();
  if (auto err = openIncoming(session_id, std::move(plan), s, f); !err.ok()) {
    out = err;
  } else if (auto err2 = copyIncoming(reader, f); !err2.ok()) {
    out = err2;
  } else if (auto err3 = verifyIncoming(session_id, f); !err3.ok()) {
    out = err3;
  } else {
    out = publishIncoming(session_id, owner, f, s);
  }
  // A failed file may leave its part file (or a half-made name) behind:
  // the folders are looked at again from now on.
  if (!out.ok()) forgetMade(s);
  return out;
}

void Receiver::dropPartFiles(IncomingFile& f) {
  (void)sysfs::UnlinkAt(*f.dir, f.sideName, false);
  (void)sysfs::UnlinkAt(*f.dir, f.partName, false);
}

Error Receiver::nameAnonymous(IncomingFile& f, bool with_sidecar) {
  const UniqueFd& dfd = *f.dir;
  // What stood at the part name is replaced, as opening it for a write
  // from offset 0 would have done.
  if (int err = sysfs::UnlinkAt(dfd, f.partName, false); err != 0 && err != ENOENT) {
    return common::SysError("remove", f.part, err);
  }
  if (int err = LinkAnonymous(f.out, dfd, f.partName)) return common::SysError("link", f.part, err);
  f.anonymous = false;
  if (!with_sidecar) {
    (void)sysfs::UnlinkAt(dfd, f.sideName, false);
    return Error();
  }
  return safefs::WriteFileAtomicAt(dfd, f.sideName, encodeResumeSidecar(taskIdOf(f), f.meta, f.sender),
                                   common::kFileMode, f.sidecar, nullptr, true);
}

// Open: the file's place (its plan), the folder handle,
// the checks on what stands at the part file's name, the sidecar, and the
// part file opened at the entry's offset (or an anonymous file).
Error Receiver::openIncoming(const std::string& session_id, ReceivePlanEntry plan, SessionFs& s, IncomingFile& f) {
  {
    common::MutexLock lock(s.mu);
    f.sender = s.sender;
  }
  f.eventPath = std::move(plan.eventPath);
  f.meta = std::move(plan.meta);
  f.target = std::move(plan.targetPath);
  f.skipped = plan.skipped;
  f.replace = plan.overwrite || plan.replaceExisting;
  f.legacyPartMoved = plan.legacyPartMoved;
  f.rel = RelForError(f.meta);
  f.unsafe = unsafeRelativePath(f.rel);
  // Every later step works relative to this handle, so no link swapped in
  // above the file can redirect a write.
  f.sessionId = &session_id;
  f.parent = plan.parentDir.empty() ? common::Dir(f.target) : std::move(plan.parentDir);
  const std::string& parent = f.parent;
  auto dir = openDir(s, parent, true, f.unsafe);
  if (!dir.ok()) return dir.error();
  f.dir = *dir;
  const UniqueFd& dfd = *f.dir;
  f.name = common::Base(f.target);
  f.partName = partFileName(f.name);
  f.sideName = f.partName + ".meta.json";
  f.part = InFolder(parent, f.partName);
  f.sidecar = resumeSidecarPath(f.part);
  const FileMetadata& m = f.meta;

  // A file written whole into a folder this session made has no part file
  // or sidecar of earlier bytes to look for: nothing stands there but what
  // the session placed (the table is forgotten once a file fails). The
  // part file's and sidecar's names are never in the table: no entry may
  // have a name of the part-file scheme, and a folder holding one is never
  // listed into it; only the legacy part name needs a look.
  const bool fresh = m.offset == 0 && anonymousFiles_ && m.size <= opts_.smallFileThreshold &&
                     knownFree(s, parent, {}, f.name + ".part");
  EntryKind part_kind = fresh ? EntryKind::kAbsent : safefs::KindAt(dfd, f.partName);
  // A legacy part file is moved to the hidden name (regular files only,
  // and only with its sidecar: without one, "<name>.part" is a file of its
  // own, perhaps received earlier). Best effort: when a move fails, the
  // file is received from the start.
  if (part_kind == EntryKind::kAbsent && !f.legacyPartMoved && !fresh &&
      safefs::KindAt(dfd, f.name + ".part") == EntryKind::kFile &&
      safefs::KindAt(dfd, f.name + ".part.meta.json") == EntryKind::kFile) {
    if (sysfs::RenameAt(dfd, f.name + ".part", dfd, f.partName, true) == 0) {
      (void)markPathHidden(f.part);  // the leading "." hides it already
    }
    (void)sysfs::RenameAt(dfd, f.name + ".part.meta.json", dfd, f.sideName, true);
    part_kind = safefs::KindAt(dfd, f.partName);
  }
  // Only a regular file (or nothing) may stand where the part file and its
  // sidecar go; a link, a folder or an unreadable name is refused.
  auto plain = [](EntryKind k) { return k == EntryKind::kAbsent || k == EntryKind::kFile; };
  if (!plain(part_kind)) return f.unsafe;
  const EntryKind side_kind = fresh ? EntryKind::kAbsent : safefs::KindAt(dfd, f.sideName);
  if (!plain(side_kind)) return f.unsafe;
  f.staleParts = part_kind != EntryKind::kAbsent || side_kind != EntryKind::kAbsent;

  if (m.size < 0) return Error("invalid size " + std::to_string(m.size) + " for " + f.rel, ErrorKind::kPermanent);
  if (m.offset < 0 || m.offset > m.size) {
    return Error("invalid offset " + std::to_string(m.offset) + " for " + f.rel, ErrorKind::kPermanent);
  }
  if (!m.sha256.empty()) {
    f.hash.reset(EVP_MD_CTX_new());
    if (!f.hash || EVP_DigestInit_ex(f.hash.get(), transfer::Sha256(), nullptr) != 1) {
      return Error("sha256: init failed", ErrorKind::kIO);
    }
  }
  if (m.offset > 0) {
    // Bytes between the part file's end and the offset were never received.
    auto have = safefs::SizeAt(dfd, f.partName);
    if (!have.ok()) return have.error();
    if (*have < m.offset) {
      return Error("invalid offset " + std::to_string(m.offset) + " for " + f.rel + ": part file holds " +
                       std::to_string(std::max<int64_t>(*have, 0)) + " bytes",
                   ErrorKind::kPermanent);
    }
    // Only the bytes that this same sender sent for this same file are
    // continued. Anything else is dropped, so that the sender's next try
    // (whose resume query then finds no part file) sends the file whole.
    auto sc = readResumeSidecar(f.part);
    if (!sc.ok() || !sidecarMatches(*sc, m, f.sender) || sc->modifiedAt != m.modifiedAt) {
      dropPartFiles(f);
      return Error("resume refused for " + f.rel + ": part file of another sender or file", ErrorKind::kTemporary);
    }
  } else if (anonymousFiles_ && m.size <= opts_.smallFileThreshold) {
    if (sysfs::OpenAnonymousAt(dfd, common::kFileMode, f.out) == 0) {
      f.anonymous = true;
      return Error();
    }
    // File systems without anonymous files take the part-file way.
  }

  int side_err = 0;
  if (auto err = safefs::WriteFileAtomicAt(dfd, f.sideName, encodeResumeSidecar(taskIdOf(f), m, f.sender),
                                           common::kFileMode, f.sidecar, &side_err, true);
      !err.ok()) {
    if (safefs::KindAt(dfd, f.sideName) == EntryKind::kLink) return f.unsafe;
    // No room even for the sidecar: a resume cannot help until space is
    // freed, so the part file goes too.
    if (NoSpace(side_err)) dropPartFiles(f);
    return err;
  }
  const unsigned flags =
      sysfs::kRead | sysfs::kWrite | sysfs::kCreate | (m.offset == 0 ? unsigned{sysfs::kTruncate} : 0u);
  // Only a regular file is opened (a link, folder, pipe or device is
  // refused), created hidden where the platform has the attribute.
  if (int err = sysfs::OpenAt(dfd, f.partName, flags, common::kFileMode, f.out, true)) {
    if (err == ELOOP || err == EISDIR || err == EINVAL || err == EXDEV) return f.unsafe;
    return common::SysError("open", f.part, err);
  }
  // Hiding is cosmetic (and the leading "." hides them where it counts);
  // a part file kept from before may not carry the attribute yet.
  (void)sysfs::SetHidden(f.out, true);
  if (m.offset > 0) {
    sysfs::Info st;
    if (int err = sysfs::Fstat(f.out, st)) return common::SysError("stat", f.part, err);
    if (st.size != m.offset) {
      if (int err = sysfs::Truncate(f.out, m.offset)) return common::SysError("truncate", f.part, err);
    }
    if (f.hash) {
      // The digest covers the whole file: the bytes kept from before first,
      // read once here, so that the file is never read again afterwards.
      std::vector<char> buf(kCopyBuffer);
      for (int64_t pos = 0; pos < m.offset;) {
        size_t want = static_cast<size_t>(std::min<int64_t>(m.offset - pos, static_cast<int64_t>(buf.size())));
        size_t n = 0;
        if (int err = sysfs::ReadAt(f.out, buf.data(), want, pos, n)) return common::SysError("read", f.part, err);
        if (n == 0) return Error("read " + f.part + ": part file shorter than its offset", ErrorKind::kIO);
        EVP_DigestUpdate(f.hash.get(), buf.data(), n);
        pos += static_cast<int64_t>(n);
      }
    }
    if (int err = sysfs::Seek(f.out, m.offset)) return common::SysError("seek", f.part, err);
  }
  return Error();
}

// Copy: exactly the entry's remaining bytes from the connection into the
// part file (hashed on the way), which is closed (and synced first when it
// will replace a file). An anonymous file stays open until it is linked in.
Error Receiver::copyIncoming(const ByteSource& reader, IncomingFile& f) {
  int64_t remaining = f.meta.size - f.meta.offset;
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(kCopyBuffer, std::max<int64_t>(remaining, 1))));
  // A failed write for want of space: the part file and its sidecar go,
  // since no resume can help until space is freed and they would only keep
  // the space taken.
  auto no_space = [this, &f](int err, const char* what) {
    (void)f.out.Close();
    if (!f.anonymous || f.staleParts) dropPartFiles(f);
    return common::SysError(what, f.part, err);
  };
  while (remaining > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(buf.size())));
    auto got = reader(buf.data(), want);
    Error fail;
    if (!got.ok()) {
      fail = got.error();
    } else if (*got == 0 || *got > want) {
      fail = Error("short data for " + f.rel + ": " + std::to_string(remaining) + " bytes missing",
                   ErrorKind::kNetwork);
    }
    if (!fail.ok()) {
      // Interrupted: the bytes so far are kept under the part name with
      // their sidecar, so that a resume can continue them.
      if (f.anonymous) {
        if (auto err = nameAnonymous(f, true); !err.ok()) return err;
      }
      return fail;
    }
    if (int err = sysfs::WriteAll(f.out, std::string_view(buf.data(), *got))) {
      if (NoSpace(err)) return no_space(err, "write");
      if (f.anonymous) (void)nameAnonymous(f, true);
      return common::SysError("write", f.part, err);
    }
    if (f.hash) EVP_DigestUpdate(f.hash.get(), buf.data(), *got);
    remaining -= static_cast<int64_t>(*got);
  }
  if (f.hash) f.digest = safefs::FinishHex(f.hash.get());
  if (f.anonymous) return Error();
  // A file that replaces another must be on disk before the rename, so a
  // crash cannot leave an empty file where a good one was.
  if (f.replace) {
    if (int err = sysfs::Sync(f.out)) {
      if (NoSpace(err)) return no_space(err, "fsync");
      return common::SysError("fsync", f.part, err);
    }
  }
  if (f.out.Close() != 0) return common::SysError("close", f.part, EIO);
  return Error();
}

// Verify: the digest computed while writing against the entry's, when it
// has one.
Error Receiver::verifyIncoming(const std::string& session_id, IncomingFile& f) {
  if (f.meta.sha256.empty()) return Error();
  emit("session_hashing", "verifying received file", session_id, f.eventPath, f.meta.size);
  if (!EqualFoldAscii(f.digest, common::TrimSpace(f.meta.sha256))) {
    // Bad bytes are not kept: a resume would only verify them again. Should
    // a removal fail, the sidecar's digest no longer matches the next
    // offer's check and the part is started over.
    if (f.anonymous) {
      (void)f.out.Close();
    } else {
      dropPartFiles(f);
    }
    return Error("hash mismatch for " + f.name, ErrorKind::kIntegrity);
  }
  return Error();
}

// Publish: the part file takes the target's name (or the next free one),
// the sidecar goes, and the entry's mode and times are applied. A skipped
// file's part file and sidecar are removed instead.
Result<std::string> Receiver::publishIncoming(const std::string& session_id, const Owner& owner, IncomingFile& f,
                                              SessionFs& s) {
  const UniqueFd& dfd = *f.dir;
  if (f.skipped) {
    // The bytes were only received to keep the stream in step. A part file
    // a failed removal leaves is only clutter: the next transfer of the
    // name checks it against its sidecar before using it.
    if (f.anonymous) {
      (void)f.out.Close();
      if (f.staleParts) dropPartFiles(f);
    } else {
      dropPartFiles(f);
    }
    return f.target;
  }

  emit("session_finalizing", "finalizing received file", session_id, f.eventPath, f.meta.size);
  if (f.anonymous && f.replace) {
    // Replacing goes through the part name: rename(2) replaces atomically,
    // and the bytes are on disk before.
    if (int err = sysfs::Sync(f.out)) return common::SysError("fsync", f.part, err);
    if (auto err = nameAnonymous(f, false); !err.ok()) return err;
    if (f.out.Close() != 0) return common::SysError("close", f.part, EIO);
  }
  std::string final_path = f.target;
  std::string final_name = f.name;
  if (f.anonymous) {
    // Mode and times go on before the name: the file appears complete.
    if (auto err = ApplyMetadataFd(f.out, final_path, f.meta); !err.ok()) return err;
    int err = LinkAnonymous(f.out, dfd, f.name);
    for (int n = 1; err == EEXIST && n <= 10000; ++n) {
      std::string cand = renameCandidate(f.target, n);
      if (reservedByOther(cand, owner)) continue;
      final_path = cand;
      final_name = common::Base(cand);
      err = LinkAnonymous(f.out, dfd, final_name);
    }
    if (err != 0) {
      if (NoSpace(err)) (void)f.out.Close();
      return common::SysError("link", final_path, err);
    }
    notePlaced(s, f.parent, final_name);
    if (f.out.Close() != 0) return common::SysError("close", final_path, EIO);
    // Bytes of an earlier try at the part name are now only clutter.
    if (f.staleParts) dropPartFiles(f);
    return final_path;
  }
  if (f.replace) {
    // rename(2) replaces a file atomically; only an empty folder is removed
    // first (a non-empty one fails the file and keeps the part file).
    if (safefs::KindAt(dfd, f.name) == EntryKind::kFolder) {
      if (int err = sysfs::UnlinkAt(dfd, f.name, true)) return common::SysError("remove", f.target, err);
    }
    if (int err = sysfs::RenameAt(dfd, f.partName, dfd, f.name, true)) {
      return common::SysError("rename", f.target, err);
    }
  } else {
    // Never replaces: something that appeared at the name since planning
    // keeps it, and the file takes the next free name.
    int err = safefs::RenameNoReplace(dfd, f.partName, f.name);
    for (int n = 1; err == EEXIST && n <= 10000; ++n) {
      std::string cand = renameCandidate(f.target, n);
      if (reservedByOther(cand, owner)) continue;
      final_path = cand;
      final_name = common::Base(cand);
      err = safefs::RenameNoReplace(dfd, f.partName, final_name);
    }
    if (err != 0) return common::SysError("rename", final_path, err);
  }
  notePlaced(s, f.parent, final_name);
  // The file is in place; a sidecar a failed removal leaves is only
  // clutter: without its part file nothing reads it.
  (void)sysfs::UnlinkAt(dfd, f.sideName, false);
  // The part file's hidden attribute must not stay on the finished file
  // (where the platform has one; the name carries no leading "." now).
  (void)common::platform::SetHidden(final_path, false);
  if (auto err = ApplyMetadataAt(dfd, final_name, final_path, f.meta); !err.ok()) return err;
  return final_path;
}

}  // namespace drovel::receive
