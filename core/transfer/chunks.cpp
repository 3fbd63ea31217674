// The chunk writer (sending side) and the chunk reader handed to the
// per-file receive callback (receiving side).
#include "transfer/chunks.h"

#include <algorithm>
#include <cerrno>

#include "common/env.h"
#include "common/sys_fs.h"
#include "common/times.h"
#include "protocol/transport.h"

namespace drovel::transfer {

using common::ErrorKind;
using namespace protocol;
namespace sysfs = common::sysfs;

namespace {

struct PooledBuffer {
  std::vector<char> buf;
  ~PooledBuffer() { putFileIOBuffer(std::move(buf)); }
};

// Reads until `want` bytes or the end of the file.
Result<size_t> ReadUpTo(const sysfs::Handle& f, char* buf, size_t want, const std::string& path) {
  size_t got = 0;
  while (got < want) {
    size_t n = 0;
    if (int err = sysfs::Read(f, buf + got, want - got, n)) return FileError("read", path, err);
    if (n == 0) break;
    got += n;
  }
  return got;
}

}  // namespace

std::pair<int64_t, int64_t> Engine::transferProfileSettings(std::string_view profile) const {
  auto s = profileSettings(knobs_, profile);
  return {s.chunkSize, s.resumeThreshold};
}

Error Engine::sendFileChunks(const Context& ctx, Conn& conn, LineSessionTransport& /*tp*/, SessionControl* control,
                              int64_t* sent, const FileSendContext& fc) {
  const SendPlan& plan = *fc.plan;
  const FileMetadata& meta = plan.meta;
  const std::string& path = plan.item.path;
  sysfs::Handle f;
  if (int err = sysfs::OpenFile(path, sysfs::kRead, 0, f)) return FileError("open", path, err);
  int64_t offset = meta.offset > 0 ? meta.offset : 0;
  if (offset > 0) {
    if (int err = sysfs::Seek(f, offset)) return FileError("seek", path, err);
  }
  if (meta.size - offset > (1 << 20)) sysfs::AdviseSequential(f);

  const int64_t chunk = transferProfileSettings(fc.profile).first;
  PooledBuffer pb{getFileIOBuffer(chunk)};
  const bool fast = IsFastProfile(fc.profile);
  const int64_t flush_at = bufferedFlushThreshold(fc.profile, chunk);
  const bool file_events = meta.size > TinyFileEventThreshold(fc.profile);
  // A tiny file's bytes may wait in the write buffer for the next files'
  // (one write and one TLS record for many files), but never more than
  // either profile holds back within a large file: one chunk (stable) or
  // the buffered-flush threshold (fast).
  const bool may_hold = !file_events && !fc.flushAtEnd;
  const size_t hold_limit = static_cast<size_t>(fast ? flush_at : chunk);
  int64_t unflushed = 0;
  // Exactly the entry's size goes out: the receiver expects that many bytes,
  // so bytes a file gained after planning are left unsent, and a file that
  // lost bytes fails rather than leaving the receiver waiting.
  while (offset < meta.size) {
    if (ctx.Done()) return ctx.Err();
    if (control != nullptr) {
      // Bytes held back for a shared write must not wait out a pause.
      if (control->Paused()) {
        if (auto e = conn.Flush(); !e.ok()) return e;
      }
      if (auto e = control->Wait(ctx); !e.ok()) return e;
    }
    const size_t want = static_cast<size_t>(std::min<int64_t>(chunk, meta.size - offset));
    auto got = ReadUpTo(f, pb.buf.data(), want, path);
    if (!got.ok()) return got.error();
    const size_t n = *got;
    if (n == 0) {
      return Error("file shrank while sending: " + path + ": " + std::to_string(offset) + " of " +
                       std::to_string(meta.size) + " bytes",
                   ErrorKind::kPermanent);
    }
    const std::string head =
        EncodeFileChunkLine(FileChunk{meta.fileId, offset, static_cast<int64_t>(n), false}, common::NowUnixMilli());
    refreshWriteDeadline(conn);
    if (auto e = conn.WriteGather(head, std::string_view(pb.buf.data(), n)); !e.ok()) return e;
    offset += static_cast<int64_t>(n);
    const bool held = offset >= meta.size && may_hold && conn.Unflushed() < hold_limit;
    if (!fast) {
      if (!held) {
        if (auto e = conn.Flush(); !e.ok()) return e;
      }
    } else {
      unflushed += static_cast<int64_t>(n);
      if ((offset >= meta.size && !held) || unflushed >= flush_at) {
        if (auto e = conn.Flush(); !e.ok()) return e;
        unflushed = 0;
      }
    }
    *sent += static_cast<int64_t>(n);
    if (fc.progress) fc.progress(Progress{fc.sessionId, path, offset, meta.size});
    const bool final = offset >= meta.size;
    if (file_events && shouldPublishFileProgress(fc.sessionId, path, final)) {
      Event e;
      e.type = events::kFileProgress;
      e.direction = "send";
      e.sessionId = fc.sessionId;
      e.filePath = path;
      e.sentBytes = offset;
      e.totalBytes = meta.size;
      publish(std::move(e));
    }
    if (shouldPublishSessionProgress(fc.sessionId, final)) {
      Event e;
      e.type = events::kSessionProgress;
      e.direction = "send";
      e.sessionId = fc.sessionId;
      e.sentBytes = *sent;
      e.totalBytes = fc.total ? fc.total() : 0;
      publish(std::move(e));
    }
  }
  if (fast && !(may_hold && conn.Unflushed() < hold_limit)) {
    if (auto e = conn.Flush(); !e.ok()) return e;
  }
  return Error();
}

// Receiving side.

Error ChunkRateGuard::Account(std::chrono::steady_clock::duration spent, int64_t n) {
  waited += spent;
  bytes += n;
  if (waited < window) return Error();
  const auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() / 1000.0;
  const bool slow = static_cast<double>(bytes) < static_cast<double>(minRate) * secs;
  const int64_t got = bytes;
  waited = {};
  bytes = 0;
  if (!slow) return Error();
  return Error("chunk data too slow: " + std::to_string(got) + " bytes in " +
                   std::to_string(static_cast<int64_t>(secs)) + " s",
               ErrorKind::kTimeout);
}

namespace {
// How often a waiting reader looks at its session's control.
constexpr auto kControlPoll = std::chrono::milliseconds(50);
}  // namespace

Error ChunkedFileReader::cancelledOr(Error e) const {
  if (control != nullptr) {
    if (auto c = control->Check(); !c.ok()) return c;
  }
  return e;
}

Error ChunkedFileReader::awaitData() {
  if (control == nullptr || conn->ReadReady()) return Error();
  using Clock = std::chrono::steady_clock;
  const auto idle = mgr->knobs().idleTimeout;
  auto deadline = Clock::now() + idle;
  for (;;) {
    if (auto e = control->Check(); !e.ok()) return e;
    const auto start = Clock::now();
    if (control->Paused()) {
      if (conn->WaitReadable(start + kControlPoll)) return Error();
      // A pause neither ages the idle deadline nor counts as time spent
      // waiting for data.
      deadline = Clock::now() + idle;
      continue;
    }
    if (start >= deadline) return Error("i/o timeout", ErrorKind::kTimeout);
    const bool ready = conn->WaitReadable(std::min(deadline, start + kControlPoll));
    if (rate != nullptr) {
      if (auto e = rate->Account(Clock::now() - start, 0); !e.ok()) return e;
    }
    if (ready) return Error();
  }
}

void ChunkedFileReader::emit(Event e) {
  if (deferred != nullptr) {
    deferred->push_back(std::move(e));
  } else {
    mgr->publish(std::move(e));
  }
}

Result<size_t> ChunkedFileReader::Read(char* buf, size_t n) {
  if (control != nullptr) {
    if (auto e = control->Check(); !e.ok()) return e;
  }
  if (received >= total) return size_t{0};
  while (currentChunkRemain == 0) {
    if (auto e = awaitData(); !e.ok()) return e;
    mgr->refreshReadDeadline(*conn);
    const auto header_start = std::chrono::steady_clock::now();
    auto h = readFileChunkHeader(*tp);
    if (!h.ok()) return cancelledOr(h.error());
    if (rate != nullptr) {
      if (auto e = rate->Account(std::chrono::steady_clock::now() - header_start, 0); !e.ok()) return e;
    }
    if (h->fileId != fileId) {
      return Error("unexpected chunk file id: " + std::to_string(h->fileId) + " != " + std::to_string(fileId),
                   ErrorKind::kPermanent);
    }
    if (h->offset != received) {
      return Error("unexpected chunk offset: " + std::to_string(h->offset) + " != " + std::to_string(received),
                   ErrorKind::kPermanent);
    }
    // A chunk that runs past the entry's size would make us read the next
    // header's bytes as file data (or file data as the next header).
    if (h->size > total - received) {
      return Error("chunk exceeds file size: " + std::to_string(h->offset) + " + " + std::to_string(h->size) +
                       " > " + std::to_string(total),
                   ErrorKind::kPermanent);
    }
    // An empty chunk carries nothing; the next header follows.
    currentChunkRemain = h->size;
  }
  if (n == 0) return size_t{0};
  if (auto e = awaitData(); !e.ok()) return e;
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), currentChunkRemain));
  mgr->refreshReadDeadline(*conn);
  const auto read_start = std::chrono::steady_clock::now();
  auto got = conn->Read(buf, want);
  if (!got.ok()) return cancelledOr(got.error());
  const int64_t c = static_cast<int64_t>(*got);
  if (rate != nullptr) {
    if (auto e = rate->Account(std::chrono::steady_clock::now() - read_start, c); !e.ok()) return e;
  }
  received += c;
  currentChunkRemain -= c;
  if (c > 0 && !sessionId.empty()) {
    const bool final = received >= total;
    if (mgr->shouldPublishFileProgress(sessionId, filePath, final)) {
      Event e;
      e.type = events::kFileProgress;
      e.direction = "receive";
      e.sessionId = sessionId;
      e.filePath = filePath;
      e.sentBytes = received;
      e.totalBytes = total;
      emit(std::move(e));
    }
    *sessionReceived += c;
    if (mgr->shouldPublishSessionProgress(sessionId, final)) {
      Event e;
      e.type = events::kSessionProgress;
      e.direction = "receive";
      e.sessionId = sessionId;
      e.sentBytes = *sessionReceived;
      e.totalBytes = sessionTotal ? sessionTotal() : 0;
      emit(std::move(e));
    }
  }
  return *got;
}

}  // namespace drovel::transfer
