// One incoming send on a connection: the segments of the manifest decided
// and planned by the receive sink, each file's chunks read and written,
// the events of the receiving side published in the manifest's order.
#include <algorithm>
#include <cstring>

#include "common/env.h"
#include "common/files.h"
#include "common/hostport.h"
#include "transfer/chunks.h"
#include "transfer/engine.h"
#include "transfer/filewriter.h"

namespace drovel::transfer {

using common::ErrorKind;
using namespace protocol;

namespace {

std::string TrimS(std::string_view s) { return std::string(common::TrimSpace(s)); }

// Session and task ids are short texts (a time in nanoseconds, "tsk-" and
// a few digits); a longer one would be copied into every table and event
// of the session.
constexpr size_t kMaxRequestIdBytes = 1024;

// A manifest entry whose numbers cannot describe a file is refused before
// the sink sees it.
Error CheckEntry(const FileMetadata& f) {
  if (f.size < 0 || f.offset < 0 || (f.kind == "file" && f.offset > f.size)) {
    return Error("invalid file entry: " + f.name, ErrorKind::kPermanent);
  }
  return Error();
}

// Without a sink a file's bytes are read and dropped.
Result<std::string> DrainFile(ByteReader& reader) {
  char buf[16384];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return std::string();
  }
}

// The file that failed on the writer, told to the connection's task.
struct WriterFailure {
  std::string name, filePath;
  int64_t receivedAfter = 0;  // the session's received count after it
};

// How a file's job on the writer ends: a failure is kept for the
// connection's task, which reports it; a success is published.
template <class Publish>
Error EndWriterJob(const Publish& publish, Result<std::string> out, WriterFailure& failed, const std::string& name,
                   const std::string& file_path, int64_t received_after, Event done) {
  if (!out.ok()) {
    failed.name = name;
    failed.filePath = file_path;
    failed.receivedAfter = received_after;
    return out.error();
  }
  done.finalPath = *out;
  publish(std::move(done));
  return Error();
}

}  // namespace

// One incoming send on one connection: who the peer is, the session's
// control and its running byte counts. Lives on the connection's task.
struct Engine::ReceiveExchange {
  ReceiveExchange(Engine& e, LineSessionTransport& t, std::string sid)
      : engine(e), tp(t), conn(*t.conn()), sink(e.receiveSink()), sessionId(std::move(sid)) {}

  Engine& engine;
  LineSessionTransport& tp;
  Conn& conn;
  // Kept for the whole exchange, also when it is replaced meanwhile.
  std::shared_ptr<ReceiveSink> sink;
  // The current segment as the sink planned it (none without a sink).
  std::unique_ptr<ReceiveSegment> segment;
  using FailedFile = WriterFailure;
  // Writes the small files beside the connection (none until the first
  // one; none at all when every writer slot was taken).
  std::unique_ptr<FileWriter> writer;
  std::shared_ptr<FailedFile> failed;
  bool noWriter = false;
  std::string sessionId;
  std::string peerHost, peerId, peerName, peerPlatform;
  std::string provenId;  // the id the peer's certificate proved, or ""
  std::string certFingerprint;  // its unproven certificate's candidate pin, or ""
  // Time spent waiting for chunk data and the bytes it brought, in the
  // current rate window.
  ChunkRateGuard rate;
  bool awaitConfirm = false;  // the dialer understands "send_request_pending"
  std::shared_ptr<SessionControl> control;
  int64_t received = 0, total = 0;

  // A receive-side event of this session with the peer's fields.
  Event event(const char* type) const {
    Event e;
    e.type = type;
    e.direction = "receive";
    e.sessionId = sessionId;
    e.peerIp = peerHost;
    e.peerDeviceId = peerId;
    e.peerDeviceName = peerName;
    return e;
  }
  void sessionFailed(const Error& err) {
    Event e = event(events::kSessionFailed);
    e.message = err.message();
    e.sentBytes = received;
    e.totalBytes = total;
    engine.publish(std::move(e));
  }
  // Writes the refusal; the exchange ends after it either way (a peer that
  // cannot read it sees the connection close instead).
  void refuse(const std::string& reason) {
    engine.refreshWriteDeadline(conn);
    (void)writeSendResponse(tp, false, reason);
  }
  // A failed file fails the session and ends the connection.
  Error failFile(const std::string& name, const std::string& file_path, const Error& err);
  // Waits for the writer; a file it failed fails the session.
  std::optional<Error> settle();
};

Error Engine::ReceiveExchange::failFile(const std::string& name, const std::string& file_path, const Error& err) {
  engine.log_.Warn("receive callback failed", {{"err", err}});
  Event ff = event(events::kFileFailed);
  ff.filePath = file_path;
  ff.message = err.message();
  engine.publish(std::move(ff));
  sessionFailed(err);
  engine.refreshWriteDeadline(conn);
  // Best effort: the sender learns of the failure from the close too.
  (void)writeTransferCancel(tp, name, err.message());
  // The sender may still be streaming files; their bytes must never be
  // parsed as lines, so the connection ends here, after the cancel has
  // reached the sender.
  conn.DrainAndClose(std::chrono::seconds(2));
  return err;
}

std::optional<Error> Engine::ReceiveExchange::settle() {
  if (!writer) return std::nullopt;
  Error e = writer->Drain();
  if (e.ok()) return std::nullopt;
  received = failed->receivedAfter;
  return failFile(failed->name, failed->filePath, e);
}

Error Engine::handleFileTransferExchange(LineSessionTransport& tp, Message first, const HelloRequest& hello,
                                         const ConnPeer& peer) {
  auto decoded = protocol::decodeSendRequest(first);
  // Only the request is kept (its entries packed and charged to the
  // manifest budget), not the envelope's texts.
  const bool refused = first.requestRefused;
  first = Message();
  if (!decoded.ok()) {
    if (refused) {
      // The entries could not be held: the sender is told, the connection
      // stays.
      log_.Warn("send request refused", {{"err", decoded.error()}});
      refreshWriteDeadline(*tp.conn());
      (void)writeSendResponse(tp, false, decoded.error().message());
      return Error();
    }
    log_.Warn("decode send request failed", {{"err", decoded.error()}});
    return decoded.error();
  }
  SendRequest req = std::move(*decoded);
  ReceiveExchange x(*this, tp, req.sessionId);
  x.rate.minRate = knobs_.minChunkRate;
  x.rate.window = knobs_.chunkRateWindow;
  if (!TrimS(x.sessionId).empty()) {
    x.control = registerSessionControl(x.sessionId, true);
    x.control->SetOwner(peer);
    SetSessionTaskID(x.sessionId, req.taskId);
  }
  rememberTaskOwner(req.taskId, peer);
  struct Cleanup {
    Engine* m;
    ReceiveExchange& x;
    ~Cleanup() {
      // The writer is done before the sink hears that the session ended.
      x.writer.reset();
      if (x.control) {
        m->unregisterSessionControlIf(x.sessionId, x.control);
        m->ClearSessionTaskID(x.sessionId);
      }
      m->clearProgressTracking(x.sessionId);
      if (x.sink && !TrimS(x.sessionId).empty()) x.sink->SessionEnded(x.sessionId);
    }
  } cleanup{this, x};

  if (auto hp = common::SplitHostPort(x.conn.RemoteAddr()); hp.ok()) x.peerHost = TrimS(hp->first);
  x.peerId = TrimS(hello.deviceId);
  x.provenId = peer.provenId;
  x.certFingerprint = peer.certFingerprint;
  x.peerName = TrimS(hello.deviceName);
  x.peerPlatform = TrimS(hello.platform);
  for (const auto& f : hello.features) x.awaitConfirm = x.awaitConfirm || f == "await_confirm_signal";

  for (bool first_segment = true;; first_segment = false) {
    if (auto end = acceptSegment(x, req, first_segment)) return *end;
    if (auto end = receiveSegmentFiles(x, req)) return *end;
    if (auto end = nextSegment(x, req)) return *end;
  }
}

// The manifest step: the hooks decide the segment (the first one also
// through the receive-request hook), the answer goes out, and the totals
// grow by the segment's files. A value ends the exchange with that error.
std::optional<Error> Engine::acceptSegment(ReceiveExchange& x, SendRequest& req, bool first_segment) {
  req.remoteDeviceId = x.peerId;
  req.remoteDeviceName = x.peerName;
  req.remotePlatform = x.peerPlatform;
  req.remoteDeviceProven = !x.provenId.empty() && x.provenId == x.peerId;
  if (req.sessionId.size() > kMaxRequestIdBytes || req.taskId.size() > kMaxRequestIdBytes) {
    x.refuse("invalid send request: id too long");
    return Error();
  }
  req.remoteCertFingerprint = req.remoteDeviceProven ? std::string() : x.certFingerprint;
  if (first_segment) {
    if (auto h = receiveRequestHandler_.Get()) {
      const std::function<void()> pending = [&x] {
        if (!x.awaitConfirm) return;
        x.engine.refreshWriteDeadline(x.conn);
        // A peer that cannot take this notice fails the answer that follows.
        (void)writeSendRequestPending(x.tp);
      };
      SendResponse answer = (*h)(req, pending);
      if (!answer.accepted) {
        x.refuse(answer.reason);
        return Error();
      }
    }
  }
  Error bad;
  for (const auto& f : req.files) {
    if (bad = CheckEntry(f); !bad.ok()) break;
  }
  // The last segment's plan goes before the next one is made.
  x.segment.reset();
  if (bad.ok() && x.sink) {
    auto planned = x.sink->PlanSegment(req, RequestPeer{x.peerHost, x.peerId});
    if (planned.ok()) {
      x.segment = std::move(*planned);
    } else {
      bad = planned.error();
    }
  }
  if (!bad.ok()) {
    x.refuse(bad.message());
    if (!first_segment) x.sessionFailed(bad);
    return Error();
  }
  refreshWriteDeadline(x.conn);
  if (auto e = writeSendResponse(x.tp, true, ""); !e.ok()) {
    log_.Warn("write send response failed", {{"err", e}});
    if (!first_segment) x.sessionFailed(e);
    return e;
  }
  if (first_segment) publish(x.event(events::kSessionStarted));
  for (const auto& f : req.files) {
    if (f.kind == "file") x.total += f.size;
  }
  Event e = x.event(events::kSessionProgress);
  e.sentBytes = x.received;
  e.totalBytes = x.total;
  publish(std::move(e));
  return std::nullopt;
}

namespace {

// A small file read whole, handed to the writer.
class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(const std::string& data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, data_.size() - pos_);
    if (k > 0) std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

// Reads a file's bytes (at most kWriterFileMax) from the connection.
Result<std::string> ReadWhole(ChunkedFileReader& reader, int64_t size) {
  std::string data(static_cast<size_t>(size), '\0');
  size_t have = 0;
  while (have < data.size()) {
    auto n = reader.Read(data.data() + have, data.size() - have);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    have += *n;
  }
  return data;
}

}  // namespace

// The files step: each "file" entry of the segment goes to the sink with a
// reader of its chunks. With a writer thread, every file is written,
// hashed and placed there while the connection's task decodes the next
// ones: a small file is read whole and queued; a larger or resumed one
// streams through a pipe. Each file's events are published on the writer
// as it takes the file's bytes, so they keep the manifest's order. Without
// one (every slot taken) each file is written here in turn. A failed file
// fails the session and ends the connection; nothing after it is placed.
std::optional<Error> Engine::receiveSegmentFiles(ReceiveExchange& x, const SendRequest& req) {
  auto fail = [&x](const std::string& name, const std::string& file_path, const Error& err) {
    return x.failFile(name, file_path, err);
  };
  auto settle = [&x] { return x.settle(); };
  size_t index = 0;
  for (auto it = req.files.begin(); it != req.files.end(); ++it, ++index) {
    const FileMetadata& f = *it;
    if (f.kind != "file") continue;
    const std::string file_path = TrimS(f.relativePath).empty() ? f.name : f.relativePath;
    bool ahead = x.segment && !x.noWriter;
    if (ahead && !x.writer) {
      x.writer = std::make_unique<FileWriter>(writerSlots_);
      x.failed = std::make_shared<ReceiveExchange::FailedFile>();
      if (!x.writer->Start()) {
        x.writer.reset();
        x.noWriter = true;
        ahead = false;
      }
    }
    if (!ahead || x.writer->Failed()) {
      if (auto end = settle()) return end;
    }
    const bool whole = f.offset == 0 && f.size <= kWriterFileMax;
    if (f.offset > 0) x.received += f.offset;
    auto file_started = [&x, &f, &file_path] {
      Event e = x.event(events::kFileStarted);
      e.filePath = file_path;
      e.sentBytes = f.offset;
      e.totalBytes = f.size;
      e.intent = f.media.intent;
      return e;
    };
    auto file_completed = [&x, &f, &file_path](const std::string& final_path) {
      Event fc = x.event(events::kFileCompleted);
      fc.filePath = file_path;
      fc.finalPath = final_path;
      fc.sentBytes = f.size;
      fc.totalBytes = f.size;
      fc.intent = f.media.intent;
      return fc;
    };
    ChunkedFileReader reader;
    reader.tp = &x.tp;
    reader.conn = &x.conn;
    reader.mgr = this;
    reader.sessionId = x.sessionId;
    reader.filePath = file_path;
    reader.fileId = f.fileId;
    reader.total = f.size;
    reader.received = f.offset;
    reader.sessionReceived = &x.received;
    reader.sessionTotal = [&x] { return x.total; };
    reader.rate = &x.rate;
    reader.control = x.control.get();
    if (ahead && whole) {
      std::vector<Event> progress;
      reader.deferred = &progress;
      auto data = ReadWhole(reader, f.size);
      if (!data.ok() || !reader.Complete()) {
        // The files before this one are settled first: their events come
        // first, and a failure among them is the one reported.
        if (auto end = settle()) return end;
        publish(file_started());
        for (auto& e : progress) publish(std::move(e));
        return fail(f.name, file_path,
                    data.ok() ? Error("short data for " + file_path, ErrorKind::kNetwork) : data.error());
      }
      // What it costs to hold the file until it is written.
      const size_t bytes = data->size() + kWriterJobOverhead;
      Event started = file_started();
      Event done = file_completed("");
      x.writer->Submit(
          [this, seg = x.segment.get(), failed = x.failed, index, name = f.name, file_path,
           data = std::move(*data), started = std::move(started), done = std::move(done),
           progress = std::move(progress), received_after = x.received]() mutable -> Error {
            publish(std::move(started));
            for (auto& e : progress) publish(std::move(e));
            MemoryReader mem(data);
            return EndWriterJob([this](Event e) { publish(std::move(e)); }, seg->WriteFile(index, mem), *failed, name,
                                file_path, received_after, std::move(done));
          },
          bytes);
      continue;
    }
    if (ahead) {
      pipeFile(x, reader, index, f.name, file_started(), file_completed(""));
      // A read that failed ended the file on the writer, which reports it.
      if (!reader.Complete()) {
        if (auto end = settle()) return end;
        return fail(f.name, file_path, Error("short data for " + file_path, ErrorKind::kNetwork));
      }
      continue;
    }
    publish(file_started());
    Result<std::string> out = x.segment ? x.segment->WriteFile(index, reader) : DrainFile(reader);
    if (out.ok() && !reader.Complete()) {
      // The connection is not at a message boundary; the rest of the file
      // must not be read as protocol lines.
      out = Error("receive callback did not read the whole file: " + file_path, ErrorKind::kIO);
    }
    if (!out.ok()) return fail(f.name, file_path, out.error());
    publish(file_completed(*out));
  }
  // The writer finishes the segment's last files while the next message is
  // read and decoded (nextSegment settles it before acting on one).
  return std::nullopt;
}

// A larger or resumed file: the writer writes it from a pipe that this
// task fills with the file's chunks. Returns without waiting for the writer
// once every byte is queued; a read that fails is handed to the writer,
// which fails the file with it.
void Engine::pipeFile(ReceiveExchange& x, ChunkedFileReader& reader, size_t index, const std::string& name,
                      Event started, Event done) {
  auto pipe = std::make_shared<FilePipe>([this](Event e) { publish(std::move(e)); });
  // The pipe is let go when the job ends or is dropped unrun (after an
  // earlier file failed), so the loop below never waits for a writer that
  // is gone.
  struct Release {
    std::shared_ptr<FilePipe> p;
    ~Release() {
      if (p) p->Abandon();
    }
  };
  const int64_t remaining = reader.total - reader.received;
  const size_t charge =
      static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(FilePipe::kPipeBytes))) +
      kWriterJobOverhead;
  x.writer->Submit(
      [this, seg = x.segment.get(), failed = x.failed, index, name, file_path = reader.filePath,
       started = std::move(started), done = std::move(done), release = std::shared_ptr<Release>(new Release{pipe}),
       pipe]() mutable -> Error {
        publish(std::move(started));
        auto out = seg->WriteFile(index, *pipe);
        int64_t received_after = 0;
        const bool whole = pipe->Close(&received_after);
        if (out.ok() && !whole) {
          out = Error("receive callback did not read the whole file: " + file_path, ErrorKind::kIO);
        }
        return EndWriterJob([this](Event e) { publish(std::move(e)); }, std::move(out), *failed, name, file_path,
                            received_after, std::move(done));
      },
      charge);
  Error err;
  std::vector<Event> progress;
  reader.deferred = &progress;
  while (!reader.Complete()) {
    std::vector<char> buf = pipe->Buffer();
    if (buf.empty()) break;  // the writer let go: it failed the file or dropped it
    // A read brings what one record or one socket read holds; a buffer is
    // filled before it goes, so the hand-over costs little per byte.
    size_t have = 0;
    while (have < buf.size() && !reader.Complete()) {
      auto n = reader.Read(buf.data() + have, buf.size() - have);
      if (!n.ok()) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      have += *n;
    }
    if (have > 0) {
      if (!pipe->Put(std::move(buf), have, std::move(progress))) break;
      progress.clear();
    }
    if (!err.ok() || have == 0) break;
  }
  reader.deferred = nullptr;
  if (err.ok() && !reader.Complete()) err = Error("file not read to its end: " + reader.filePath, ErrorKind::kIO);
  // What a failed read raised still goes out, after the bytes before it.
  if (!progress.empty()) (void)pipe->Put({}, 0, std::move(progress));
  pipe->Finish(err, x.received);
}

// The next-segment step: answers resume queries until the sender either
// completes the transfer (acknowledged, the exchange ends) or sends the
// next manifest segment, which replaces `req`.
std::optional<Error> Engine::nextSegment(ReceiveExchange& x, SendRequest& req) {
  // The segment's files are done: its entries are let go before the next
  // segment is read and charged.
  req.files.clear();
  for (;;) {
    refreshReadDeadline(x.conn);
    auto m = x.tp.ReadMessage();
    // Every file of the last segment is in place (or failed the session)
    // before the message is acted on: a resume query looks at the disk, a
    // completion is acknowledged, a new segment is planned against it.
    if (auto end = x.settle()) return end;
    if (!m.ok()) {
      x.sessionFailed(IsEOF(m.error()) ? Error("connection lost before transfer complete", ErrorKind::kNetwork)
                                       : m.error());
      return m.error();
    }
    if (m->type == kTypeResumeQuery) {
      refreshWriteDeadline(x.conn);
      if (auto e = handleResumeQueryMessage(x.tp, *m, RequestPeer{x.peerHost, x.peerId}); !e.ok()) {
        x.sessionFailed(e);
        return e;
      }
      continue;
    }
    if (m->type == kTypeTransferComplete) {
      refreshWriteDeadline(x.conn);
      Event e = x.event(events::kSessionCompleted);
      e.sentBytes = x.received;
      e.totalBytes = x.total;
      publish(std::move(e));
      return writeControlAck(x.tp, true, "");
    }
    auto next = protocol::decodeSendRequest(*m);
    const bool refused = m->requestRefused;
    *m = Message();
    if (!next.ok()) {
      x.sessionFailed(next.error());
      if (refused) {
        refreshWriteDeadline(x.conn);
        (void)writeSendResponse(x.tp, false, next.error().message());
      }
      return next.error();
    }
    req = std::move(*next);
    rememberTaskOwner(req.taskId, ConnPeer{x.peerHost, x.peerId, x.provenId});
    return std::nullopt;
  }
}

}  // namespace drovel::transfer
