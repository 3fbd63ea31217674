// Internal to the transfer engine: the readers handed to the per-file
// receive callback. Both belong to the task that serves the connection.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transfer/engine.h"

namespace drovel::transfer {

// The minimum rate of chunk data on one exchange: the time the receiver
// spends waiting for chunk headers and bytes, and the bytes that arrive,
// are summed per window; a window that brought fewer than minRate bytes per
// second of waiting fails the read. Time the receiver spends elsewhere
// (writing, a paused session) does not count.
struct ChunkRateGuard {
  int64_t minRate = 1024;
  std::chrono::seconds window{30};
  std::chrono::steady_clock::duration waited{};
  int64_t bytes = 0;
  // Adds one wait and what it brought; an error once a window fell short.
  Error Account(std::chrono::steady_clock::duration spent, int64_t n);
};

// Reads one received file's bytes from the "file_chunk" frames of the
// connection: each header must name this file, continue at the bytes
// received so far and stay within the entry's size. Reports the end of data
// once `received` reaches `total`.
//
// With a session control it also obeys the session: a cancel fails the next
// read (and wins over the read error it may have caused); while paused it
// takes only bytes that already arrived (the sender, told to pause, stops at
// its next chunk, and what it wrote before must not be left to block its
// write) and then waits for the session rather than for the connection, so
// a pause of any length meets neither the idle time-out nor the rate guard.
class ChunkedFileReader : public ByteReader {
 public:
  Result<size_t> Read(char* buf, size_t n) override;
  // True once every byte of the file was read (the connection is at the
  // next message).
  bool Complete() const { return received >= total && currentChunkRemain == 0; }

  LineSessionTransport* tp = nullptr;
  Conn* conn = nullptr;
  Engine* mgr = nullptr;
  std::string sessionId;  // events only when not empty
  // When set, the progress events the reader would publish are kept here
  // instead (the caller publishes them when it writes the file).
  std::vector<Event>* deferred = nullptr;
  std::string filePath;
  int64_t fileId = 0;
  int64_t total = 0;
  int64_t received = 0;
  int64_t* sessionReceived = nullptr;
  std::function<int64_t()> sessionTotal;
  int64_t currentChunkRemain = 0;
  ChunkRateGuard* rate = nullptr;        // may be absent
  SessionControl* control = nullptr;     // may be absent

 private:
  // Waits, as the session allows, until the connection has bytes to read.
  Error awaitData();
  // The cancel error when the session was cancelled, else `e`.
  Error cancelledOr(Error e) const;
  // Publishes a progress event, or keeps it in `deferred`.
  void emit(Event e);
};

}  // namespace drovel::transfer
