/*
 * Reads and writes newline-delimited messages over one connection and gives the file-chunk
 * exchange its framing. Reading splits into fetching a line and decoding it, and the chunk header
 * reader uses that split to try a fixed-form parser before the full JSON decoder. Once a line has
 * been read, its budget lease must be taken, either by the decoder or by the fast path itself. The
 * write helpers build a typed message and pass it to the transport, which flushes it at once.
 * Decoding of long lines is serialised by one mutex shared by every transport in the process.
 */
#include "protocol/transport.h"

#include "protocol/manifest.h"

#include <chrono>
#include <mutex>

namespace drovel::protocol {

using common::ErrorKind;

namespace {
// Decoding a long line takes time and, for a moment, memory beside the
// line, so long lines are decoded one at a time across the process.
std::timed_mutex& LongDecodeMu() {
  static std::timed_mutex mu;
  return mu;
}
// The test is strictly greater: a line of exactly 1048576 bytes is decoded without the lock, one
// of 1048577 bytes waits for it.
constexpr size_t kLongDecodeBytes = 1024 * 1024;
constexpr auto kLongDecodeWait = std::chrono::seconds(30);
}  // namespace

Result<Message> LineSessionTransport::ReadMessage() {
  auto line = ReadLine();
  if (!line.ok()) return line.error();
  return DecodeLine(*line);
}

Result<std::string> LineSessionTransport::ReadLine() { return conn_->ReadLine(limit_); }

Result<Message> LineSessionTransport::DecodeLine(const std::string& line) {
  // The line's budget share lasts until it is decoded: what a request keeps
  // afterwards is charged to the manifest budget instead.
  BudgetLease lease = conn_->TakeLineLease();
  // Deferred, so short lines never touch the mutex. Being declared after the lease, it is
  // destroyed first: the next long line may start before this line's share is given back.
  std::unique_lock<std::timed_mutex> decoding(LongDecodeMu(), std::defer_lock);
  if (line.size() > kLongDecodeBytes && !decoding.try_lock_for(kLongDecodeWait)) {
    return Error("read line: decoder busy", ErrorKind::kTemporary);
  }
  return DecodeLineMessage(line, &ManifestBudget(), conn_->SourceGroup());
}

namespace {

// Ends inside the opened version string, so the version must follow directly. The empty requestId
// is part of the literal, which sends a chunk line with a request id to the full decoder.
constexpr std::string_view kChunkHead = R"({"type":"file_chunk","requestId":"","protocolVersion":")";

// Moves i only on a match, so a caller may try another literal at the same place. i must not
// exceed s.size(), or substr throws.
bool TakeLiteral(std::string_view s, size_t& i, std::string_view lit) {
  if (s.substr(i, lit.size()) != lit) return false;
  i += lit.size();
  return true;
}

// A JSON integer as the encoder writes it: an optional "-", then "0" or a
// digit 1-9 and at most 17 more digits (so it never overflows).
bool TakeInt(std::string_view s, size_t& i, int64_t& out) {
  bool neg = false;
  if (i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  if (s[i] == '0') {
    ++i;
    out = 0;
    // A digit after a leading zero is refused, as JSON has no such number: "0," gives 0 and "-0"
    // gives 0, but "07" fails.
    return i >= s.size() || s[i] < '0' || s[i] > '9';
  }
  int64_t v = 0;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (++digits > 18) return false;
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  out = neg ? -v : v;
  return true;
}

}  // namespace

// Key order and spelling must stay in step with DecodeFileChunkLine, or lines drop to the slower
// decoder. With fileId 3, offset 262144, size 100 and eof set, the payload is
// {"fileId":3,"offset":262144,"size":100,"eof":true}; without eof that key is left out.
std::string EncodeFileChunkLine(const FileChunk& chunk, int64_t timestamp_ms) {
  std::string out;
  out.reserve(160);
  out.append(kChunkHead);
  out.append(kProtocolVersion);
  out.append(R"(","timestamp":)");
  out.append(std::to_string(timestamp_ms));
  out.append(R"(,"payload":{"fileId":)");
  out.append(std::to_string(chunk.fileId));
  out.append(R"(,"offset":)");
  out.append(std::to_string(chunk.offset));
  out.append(R"(,"size":)");
  out.append(std::to_string(chunk.size));
  if (chunk.eof) out.append(R"(,"eof":true)");
  out.append("}}\n");
  return out;
}

bool DecodeFileChunkLine(std::string_view line, ChunkHeader& out) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  size_t i = 0;
  if (!TakeLiteral(line, i, kChunkHead)) return false;
  const size_t version_start = i;
  while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == '.')) ++i;
  if (i == version_start) return false;
  // Parsed only to check the form and step past it; the value is dropped.
  int64_t timestamp = 0;
  ChunkHeader h;
  if (!TakeLiteral(line, i, R"(","timestamp":)") || !TakeInt(line, i, timestamp)) return false;
  if (!TakeLiteral(line, i, R"(,"payload":{"fileId":)") || !TakeInt(line, i, h.fileId)) return false;
  if (!TakeLiteral(line, i, R"(,"offset":)") || !TakeInt(line, i, h.offset)) return false;
  if (!TakeLiteral(line, i, R"(,"size":)") || !TakeInt(line, i, h.size)) return false;
  // A failed try leaves i where it was, so true, false and a missing eof are all tested from the
  // same position.
  h.eof = TakeLiteral(line, i, R"(,"eof":true)");
  if (!h.eof) (void)TakeLiteral(line, i, R"(,"eof":false)");
  if (!TakeLiteral(line, i, "}}") || i != line.size()) return false;
  // Assigned only after the whole line matched, so a refused line leaves the caller's header
  // untouched.
  out = h;
  return true;
}

Error LineSessionTransport::WriteMessage(const Message& msg) {
  if (auto e = conn_->Write(EncodeMessageLine(msg)); !e.ok()) return e;
  return conn_->Flush();
}

Error WriteTyped(SessionTransport& tp, std::string_view type, const Json& payload) {
  return tp.WriteMessage(NewMessage(type, "", payload));
}

Error writeFileChunkHeader(SessionTransport& tp, int64_t file_id, int64_t offset, int64_t size, bool eof) {
  return WriteTyped(tp, kTypeFileChunk, FileChunk{file_id, offset, size, eof}.ToJson());
}

namespace {
Result<ChunkHeader> CheckedChunkHeader(const ChunkHeader& h) {
  // Size is tested first, so it names the error when both are negative. Zero passes for either.
  if (h.size < 0) return Error("invalid chunk size: " + std::to_string(h.size), ErrorKind::kPermanent);
  if (h.offset < 0) return Error("invalid chunk offset: " + std::to_string(h.offset), ErrorKind::kPermanent);
  return h;
}
}  // namespace

Result<ChunkHeader> readFileChunkHeader(SessionTransport& tp) {
  // Only gives msg a starting value; both branches below replace it or return.
  Result<Message> msg = Error("read line: no transport", ErrorKind::kPermanent);
  if (auto* lt = dynamic_cast<LineSessionTransport*>(&tp)) {
    // Headers come once per chunk, mostly in the engine's own form: those
    // are read without a JSON tree.
    auto line = lt->ReadLine();
    if (!line.ok()) return line.error();
    ChunkHeader fast;
    if (DecodeFileChunkLine(*line, fast)) {
      // This path skips DecodeLine, which would have taken the lease, so the line's budget share
      // is taken and given back here.
      lt->conn()->TakeLineLease().Release();
      return CheckedChunkHeader(fast);
    }
    // The line is already off the connection, so the same text is decoded; another read would
    // consume what follows it.
    msg = lt->DecodeLine(*line);
  } else {
    msg = tp.ReadMessage();
  }
  if (!msg.ok()) return msg.error();
  if (msg->type == kTypeTransferCancel) {
    std::string reason;
    // A payload that does not decode still counts as a cancel, with an empty reason.
    if (auto c = TransferControl::Decode(msg->payload); c.ok()) reason = c->reason;
    return Error("remote cancelled transfer: " + reason, ErrorKind::kRemote);
  }
  if (msg->type == kTypeError) {
    auto er = ErrorResponse::Decode(msg->payload);
    if (!er.ok()) return er.error();
    std::string code = er->code.empty() ? std::string(kCodeInternal) : er->code;
    return Error("remote error [" + code + "]: " + er->message, ErrorKind::kRemote);
  }
  if (msg->type == kTypeFileChunk) {
    auto fc = FileChunk::Decode(msg->payload);
    if (!fc.ok()) return fc.error();
    // The full decoder's result passes the same range check as the fast path's.
    return CheckedChunkHeader(ChunkHeader{fc->fileId, fc->offset, fc->size, fc->eof});
  }
  return Error("unexpected file chunk message: " + msg->type, ErrorKind::kPermanent);
}

Error writeTransferComplete(SessionTransport& tp) {
  return WriteTyped(tp, kTypeTransferComplete, Json::object());
}

// The reason matters to readFinalControlAck only when accepted is false.
Error writeControlAck(SessionTransport& tp, bool accepted, std::string_view reason) {
  ControlAck a;
  a.accepted = accepted;
  a.reason = std::string(reason);
  return WriteTyped(tp, kTypeControlAck, a.ToJson());
}

Error readFinalControlAck(SessionTransport& tp) {
  auto msg = tp.ReadMessage();
  if (!msg.ok()) return msg.error();
  if (msg->type == kTypeError) {
    auto er = ErrorResponse::Decode(msg->payload);
    if (!er.ok()) return er.error();
    return Error("remote error [" + er->code + "]: " + er->message, ErrorKind::kRemote);
  }
  if (msg->type == kTypeControlAck) {
    auto a = ControlAck::Decode(msg->payload);
    if (!a.ok()) return a.error();
    // A default Error is the success value; a refusal becomes a kRemote error carrying the peer's
    // reason.
    if (a->accepted) return Error();
    return Error("transfer completion rejected: " + a->reason, ErrorKind::kRemote);
  }
  return Error("unexpected final ack message: " + msg->type, ErrorKind::kPermanent);
}

// A peer waiting in readFileChunkHeader gets this as a kRemote error that quotes the reason but
// not the name.
Error writeTransferCancel(SessionTransport& tp, std::string_view name, std::string_view reason) {
  TransferControl c;
  c.name = std::string(name);
  c.reason = std::string(reason);
  return WriteTyped(tp, kTypeTransferCancel, c.ToJson());
}

Error writeProtocolError(SessionTransport& tp, std::string_view code, std::string_view message) {
  return WriteTyped(tp, kTypeError, ErrorResponse{std::string(code), std::string(message)}.ToJson());
}

}  // namespace drovel::protocol
