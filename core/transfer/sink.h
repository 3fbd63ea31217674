// The receive sink: what the engine asks of the side that stores incoming
// files. One object (the daemon's receive::Receiver) answers every question
// an incoming send raises: may this manifest segment come, where does each
// entry go, how far may a file resume, and what happens to its bytes.
//
// Threads: every call comes on the task that serves a connection, with no
// engine lock held; calls for different connections run at the same time.
// For one session the engine plans a segment, writes its files in manifest
// order and only then plans the next one.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"
#include "protocol/message.h"

namespace drovel::transfer {

// Who made a request: the connection's remote host (no port) and the
// device id its "hello" gave, blanks trimmed. Calls that act on files a
// peer left behind use it to act only for that same peer.
struct RequestPeer {
  std::string host, deviceId;
};

// A reader of one received file's bytes.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to `n` bytes; 0 with no error at the end of data.
  virtual common::Result<size_t> Read(char* buf, size_t n) = 0;
};

// One accepted manifest segment as the sink planned it.
class ReceiveSegment {
 public:
  virtual ~ReceiveSegment() = default;
  // Receives the entry at `index` of the segment's request (a "file" entry)
  // from `reader`, which yields exactly its bytes from the entry's offset
  // on, and puts it in place; returns the final path. It must read the
  // whole file or fail.
  virtual common::Result<std::string> WriteFile(size_t index, ByteReader& reader) = 0;
};

class ReceiveSink {
 public:
  virtual ~ReceiveSink() = default;
  // Checks every entry of a segment whose request the engine accepted
  // (sizes and offsets already checked) and plans it: where each entry
  // lands, folders and links made at once. An error refuses the segment
  // with its text; what was made before it stays.
  virtual common::Result<std::unique_ptr<ReceiveSegment>> PlanSegment(const protocol::SendRequest& req,
                                                                      const RequestPeer& peer) = 0;
  // Answers a peer's resume query.
  virtual protocol::ResumeAck NegotiateResume(const protocol::ResumeQuery& q, const RequestPeer& peer) = 0;
  // Deletes the part files of a task id (trimmed, not empty); an error is
  // sent back to the peer.
  virtual common::Error Cleanup(const std::string& task_id, const RequestPeer& peer) = 0;
  // An incoming exchange of this session ended, however it ended.
  virtual void SessionEnded(const std::string& session_id) = 0;
};

// The engine's answer to a resume query when no sink is set: the length of
// a part file named after the entry's last path element ("<name>.part") in
// the working folder.
protocol::ResumeAck DefaultResumeAck(const protocol::ResumeQuery& q);

}  // namespace drovel::transfer
