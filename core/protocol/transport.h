// The line transport: newline-delimited JSON messages over one Conn, and
// the small readers and writers of the chunk framing.
//
// A transport belongs to one connection and is used by one task at a time;
// it holds no lock. Raw chunk bytes go through the same Conn buffers
// (Conn::Read/Write), so lines and raw bytes share one byte stream.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/conn.h"
#include "protocol/message.h"

namespace drovel::protocol {

// The longest line accepted before the handshake has finished: a "hello"
// or "version_negotiate" is a few hundred bytes.
inline constexpr size_t kHandshakeLineLimit = 64 * 1024;
// The longest line accepted afterwards: room for a "send_request" segment of
// 4096 entries with extended attributes and access-control lists, and for a
// 1 MiB text whose JSON escaping can grow it up to six times.
inline constexpr size_t kLineLimit = 16 * 1024 * 1024;

// The engine's view of a connection's message stream.
class SessionTransport {
 public:
  virtual ~SessionTransport() = default;
  // Reads the next line and decodes it as a Message.
  virtual Result<Message> ReadMessage() = 0;
  // Writes one line and flushes.
  virtual Error WriteMessage(const Message& msg) = 0;
};

class LineSessionTransport : public SessionTransport {
 public:
  // `conn` must outlive the transport. The line limit starts at
  // kHandshakeLineLimit.
  explicit LineSessionTransport(Conn* conn) : conn_(conn) {}
  Result<Message> ReadMessage() override;
  // The two halves of ReadMessage: the next line (newline included) within
  // the line limit, and its decoding (which takes the line's budget lease).
  Result<std::string> ReadLine();
  Result<Message> DecodeLine(const std::string& line);
  Error WriteMessage(const Message& msg) override;
  void SetLineLimit(size_t limit) { limit_ = limit; }
  size_t LineLimit() const { return limit_; }
  Conn* conn() const { return conn_; }

 private:
  Conn* conn_;
  size_t limit_ = kHandshakeLineLimit;
};

// Builds the message with an empty request id and writes it.
Error WriteTyped(SessionTransport& tp, std::string_view type, const Json& payload);

struct ChunkHeader {
  int64_t fileId = 0, offset = 0, size = 0;
  bool eof = false;
};

Error writeFileChunkHeader(SessionTransport& tp, int64_t file_id, int64_t offset, int64_t size, bool eof);
// The "file_chunk" line (newline included) exactly as EncodeMessageLine
// writes it for NewMessage(kTypeFileChunk, "", chunk.ToJson()) stamped
// `timestamp_ms`, without building a JSON tree: one goes out per chunk.
std::string EncodeFileChunkLine(const FileChunk& chunk, int64_t timestamp_ms);
// Decodes a line in exactly that form (any protocol version of digits and
// dots, any timestamp) without building a JSON tree. False for any other
// line, which then takes the full decoder; for every line this accepts the
// full decoder gives the same header.
bool DecodeFileChunkLine(std::string_view line, ChunkHeader& out);
// Reads the next message where a chunk header is due. A peer's
// "transfer_cancel" gives "remote cancelled transfer: <reason>", an "error"
// gives "remote error [<code or INTERNAL>]: <message>", any other type
// "unexpected file chunk message: <type>". A negative size or offset is
// refused here ("invalid chunk size: %d", "invalid chunk offset: %d"), so no
// caller ever does arithmetic with it.
Result<ChunkHeader> readFileChunkHeader(SessionTransport& tp);
Error writeTransferComplete(SessionTransport& tp);
Error writeControlAck(SessionTransport& tp, bool accepted, std::string_view reason);
// Reads the answer to "transfer_complete"; the wait is bounded by whatever
// read deadline the caller set on the connection.
Error readFinalControlAck(SessionTransport& tp);
Error writeTransferCancel(SessionTransport& tp, std::string_view name, std::string_view reason);
Error writeProtocolError(SessionTransport& tp, std::string_view code, std::string_view message);

}  // namespace drovel::protocol
