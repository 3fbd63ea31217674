#include "protocol/transport.h"

#include <chrono>
#include <mutex>

namespace drovel::protocol {

using common::ErrorKind;

namespace {
// Decoding a long line into a JSON tree costs many times its size, so long
// lines are decoded one at a time across the process.
std::timed_mutex& LongDecodeMu() {
  static std::timed_mutex mu;
  return mu;
}
constexpr size_t kLongDecodeBytes = 1024 * 1024;
constexpr auto kLongDecodeWait = std::chrono::seconds(30);
}  // namespace

Result<Message> LineSessionTransport::ReadMessage() {
  auto line = conn_->ReadLine(limit_);
  if (!line.ok()) return line.error();
  auto lease = conn_->TakeLineLease();
  std::unique_lock<std::timed_mutex> decoding(LongDecodeMu(), std::defer_lock);
  if (line->size() > kLongDecodeBytes && !decoding.try_lock_for(kLongDecodeWait)) {
    return Error("read line: decoder busy", ErrorKind::kTemporary);
  }
  auto msg = DecodeMessage(*line);
  if (msg.ok()) msg->lease = std::move(lease);
  return msg;
}

Error LineSessionTransport::WriteMessage(const Message& msg) {
  if (auto e = conn_->Write(EncodeMessageLine(msg))) return e;
  return conn_->Flush();
}

Error WriteTyped(SessionTransport& tp, std::string_view type, const Json& payload) {
  return tp.WriteMessage(NewMessage(type, "", payload));
}

Error writeFileChunkHeader(SessionTransport& tp, int64_t file_id, int64_t offset, int64_t size, bool eof) {
  return WriteTyped(tp, kTypeFileChunk, FileChunk{file_id, offset, size, eof}.ToJson());
}

Result<ChunkHeader> readFileChunkHeader(SessionTransport& tp) {
  auto msg = tp.ReadMessage();
  if (!msg.ok()) return msg.error();
  if (msg->type == kTypeTransferCancel) {
    std::string reason;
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
    if (fc->size < 0) {
      return Error("invalid chunk size: " + std::to_string(fc->size), ErrorKind::kPermanent);
    }
    if (fc->offset < 0) {
      return Error("invalid chunk offset: " + std::to_string(fc->offset), ErrorKind::kPermanent);
    }
    return ChunkHeader{fc->fileId, fc->offset, fc->size, fc->eof};
  }
  return Error("unexpected file chunk message: " + msg->type, ErrorKind::kPermanent);
}

Error writeTransferComplete(SessionTransport& tp) {
  return WriteTyped(tp, kTypeTransferComplete, Json::object());
}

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
    if (a->accepted) return Error();
    return Error("transfer completion rejected: " + a->reason, ErrorKind::kRemote);
  }
  return Error("unexpected final ack message: " + msg->type, ErrorKind::kPermanent);
}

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
