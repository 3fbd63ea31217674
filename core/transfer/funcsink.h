// A receive sink made of functions, for the engine's own tests and its
// benchmark harness: each part that is not set does what the engine does
// without a sink.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "transfer/sink.h"

namespace drovel::transfer {

class FuncSink : public ReceiveSink {
 public:
  // Refuses a segment with an error; empty accepts every segment.
  std::function<common::Error(const protocol::SendRequest&)> plan;
  // Writes one file entry; empty reads its bytes and drops them.
  std::function<common::Result<std::string>(const protocol::FileMetadata&, ByteReader&)> write;
  // Answers a resume query; empty gives the engine's own rule.
  std::function<protocol::ResumeAck(const protocol::ResumeQuery&)> resume;
  // Answers a clean-up request; empty refuses it with "cleanup not supported".
  std::function<common::Error(const std::string& task_id)> cleanup;
  std::function<void(const std::string& session_id)> ended;

  common::Result<std::unique_ptr<ReceiveSegment>> PlanSegment(const protocol::SendRequest& req,
                                                              const RequestPeer&) override {
    if (plan) {
      if (auto e = plan(req); !e.ok()) return e;
    }
    return std::unique_ptr<ReceiveSegment>(new Segment(write, req));
  }
  protocol::ResumeAck NegotiateResume(const protocol::ResumeQuery& q, const RequestPeer&) override {
    return resume ? resume(q) : DefaultResumeAck(q);
  }
  common::Error Cleanup(const std::string& task_id, const RequestPeer&) override {
    return cleanup ? cleanup(task_id) : common::Error("cleanup not supported");
  }
  void SessionEnded(const std::string& session_id) override {
    if (ended) ended(session_id);
  }

  // Reads a file's bytes and drops them.
  static common::Result<std::string> Drain(ByteReader& r) {
    char buf[16384];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n.ok()) return n.error();
      if (*n == 0) return std::string("/dev/null");
    }
  }

 private:
  class Segment : public ReceiveSegment {
   public:
    Segment(std::function<common::Result<std::string>(const protocol::FileMetadata&, ByteReader&)> write,
            const protocol::SendRequest& req)
        : write_(std::move(write)), files_(req.files) {}
    common::Result<std::string> WriteFile(size_t index, ByteReader& reader) override {
      auto it = files_.At(index);
      if (it == files_.end()) return common::Error("no such entry");
      return write_ ? write_(*it, reader) : Drain(reader);
    }

   private:
    std::function<common::Result<std::string>(const protocol::FileMetadata&, ByteReader&)> write_;
    protocol::FileList files_;
  };
};

}  // namespace drovel::transfer
