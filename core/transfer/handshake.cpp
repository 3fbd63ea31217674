// Hello, version, resume and send-request exchanges, both sides.

#include <cerrno>
#include <cstring>

#include "common/env.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/sys_fs.h"
#include "transfer/engine.h"

namespace drovel::transfer {

using common::ErrorKind;
using common::Json;
using namespace protocol;

namespace {

// Copies the trimmed text, so the result stays valid after the string behind `s` is gone.
std::string Trim(std::string_view s) { return std::string(common::TrimSpace(s)); }

// Reads one message under a read deadline of now + `wait`, then removes the
// deadline so it does not limit later waits.
Result<Message> ReadWithin(LineSessionTransport& tp, common::Clock::duration wait) {
  // The deadline is a fixed point in time for the whole message, so single bytes arriving do not
  // extend it.
  tp.conn()->SetReadDeadline(common::Clock::now() + wait);
  auto m = tp.ReadMessage();
  // Runs before the result is looked at, so a failed read leaves no deadline behind either.
  tp.conn()->SetReadDeadline(std::nullopt);
  return m;
}

// An unknown version is a permanent error, because the same two builds would disagree again on a
// retry.
Result<CompatibilityProfile> ProfileFor(const std::string& version) {
  auto p = LookupProfile(version);
  if (!p) return Error("unsupported negotiated profile: " + version, ErrorKind::kPermanent);
  return *p;
}

}  // namespace

// Two round trips in a fixed order: hello and its ack, then version negotiation. The profile comes
// from the second one; the version named in the hello ack is not used here. The returned identity
// is what the peer says about itself, trimmed but not proven.
Result<std::pair<CompatibilityProfile, PeerIdentity>> Engine::handshakeClientWithPeer(LineSessionTransport& tp) {
  HelloRequest h;
  // Unset identity fields go out as fixed words rather than as empty strings.
  h.deviceId = deviceId_.empty() ? "unknown-device" : deviceId_;
  h.deviceName = SelfDeviceName();
  if (h.deviceName.empty()) h.deviceName = "Drovel";
  h.platform = platform_.empty() ? "unknown" : platform_;
  h.features = HelloFeatures(FileHashEnabled(), knobs_.tlsEnable);
  h.supportedVersions = SupportedVersions();
  if (auto e = tp.WriteMessage(NewMessage(kTypeHello, "", h.ToJson())); !e.ok()) return e;
  auto m = ReadWithin(tp, knobs_.idleTimeout);
  if (!m.ok()) return m.error();
  // The type is checked before the payload is decoded, so another message is never read as a hello
  // ack.
  if (m->type != kTypeHelloAck) {
    return Error("unexpected handshake response: " + m->type, ErrorKind::kPermanent);
  }
  auto ack = HelloAck::Decode(m->payload);
  if (!ack.ok()) return ack.error();
  // A refusal by the peer is kRemote, while a message out of turn is kPermanent.
  if (!ack->accepted) return Error("handshake rejected: " + ack->reason, ErrorKind::kRemote);
  PeerIdentity id{Trim(ack->deviceId), Trim(ack->deviceName), Trim(ack->platform)};
  // Must follow the accepted hello directly: the server waits for this message as soon as it has
  // sent its ack.
  auto prof = negotiateVersionClient(tp, knobs_.idleTimeout);
  if (!prof.ok()) return prof.error();
  return std::pair{*prof, id};
}

// Offers every supported version and lets the server pick one. Each wait lasts at most `idle`.
Result<CompatibilityProfile> negotiateVersionClient(LineSessionTransport& tp, std::chrono::seconds idle) {
  VersionNegotiate vn{SupportedVersions()};
  if (auto e = tp.WriteMessage(NewMessage(kTypeVersionNegotiate, "", vn.ToJson())); !e.ok()) return e;
  auto m = ReadWithin(tp, idle);
  if (!m.ok()) return m.error();
  if (m->type != kTypeVersionAck) {
    return Error("unexpected version response: " + m->type, ErrorKind::kPermanent);
  }
  auto ack = VersionAck::Decode(m->payload);
  if (!ack.ok()) return ack.error();
  if (!ack->compatible) return Error("version incompatible: " + ack->reason, ErrorKind::kPermanent);
  // The peer's choice is looked up in our own table, so a "compatible" answer naming a version
  // without a profile still fails.
  return ProfileFor(ack->selected);
}

// Server half of handshakeClientWithPeer. It reads without ReadWithin on purpose: handleConn has
// already set one absolute deadline for the whole handshake, and ReadWithin would replace it and
// then clear it.
Result<std::pair<CompatibilityProfile, HelloRequest>> Engine::handshakeServer(LineSessionTransport& tp) {
  auto m = tp.ReadMessage();
  if (!m.ok()) return m.error();
  if (m->type != kTypeHello) return Error("unexpected hello: " + m->type, ErrorKind::kPermanent);
  auto hello = HelloRequest::Decode(m->payload);
  if (!hello.ok()) return hello.error();
  // An empty result means that no offered version suits us.
  const std::string version = ChooseVersion(hello->supportedVersions);
  HelloAck ack;
  if (version.empty()) {
    ack.reason = std::string(kReasonUnsupportedVersion);
    // The refusal is a courtesy; the exchange ends with the error below.
    (void)tp.WriteMessage(NewMessage(kTypeHelloAck, m->requestId, ack.ToJson()));
    return Error("no compatible version", ErrorKind::kPermanent);
  }
  ack.accepted = true;
  // Tells the client the outcome early; the profile itself is settled by the second exchange,
  // which chooses again from the list sent there.
  ack.negotiatedVersion = version;
  ack.deviceId = deviceId_;
  ack.deviceName = SelfDeviceName();
  ack.platform = platform_;
  // Answers carry the request's id, while the client sends its own messages with an empty one.
  if (auto e = tp.WriteMessage(NewMessage(kTypeHelloAck, m->requestId, ack.ToJson())); !e.ok()) return e;
  auto prof = negotiateVersionServer(tp);
  if (!prof.ok()) return prof.error();
  return std::pair{*prof, std::move(*hello)};
}

// Answers in both cases, so an incompatible client learns the reason before the connection ends.
// Like handshakeServer, it relies on the deadline set by the caller.
Result<CompatibilityProfile> negotiateVersionServer(LineSessionTransport& tp) {
  auto m = tp.ReadMessage();
  if (!m.ok()) return m.error();
  if (m->type != kTypeVersionNegotiate) {
    return Error("unexpected version negotiate message: " + m->type, ErrorKind::kPermanent);
  }
  auto vn = VersionNegotiate::Decode(m->payload);
  if (!vn.ok()) return vn.error();
  const std::string version = ChooseVersion(vn->supportedVersions);
  VersionAck ack;
  if (version.empty()) ack.reason = std::string(kReasonUnsupportedVersion);
  else {
    ack.compatible = true;
    ack.selected = version;
  }
  // If this write fails, its error is returned even when the versions did not match either.
  if (auto e = tp.WriteMessage(NewMessage(kTypeVersionAck, m->requestId, ack.ToJson())); !e.ok()) return e;
  if (version.empty()) return Error("no compatible version", ErrorKind::kPermanent);
  return ProfileFor(version);
}

// Asks how many bytes of the file the receiver already holds and returns the offset to send from.
// An accepted answer may carry a reason as well, for example when the receiver's part file is too
// large; it is ignored and the offset counts.
Result<int64_t> negotiateResumeClient(LineSessionTransport& tp, std::chrono::seconds idle, const std::string& name,
                                      const std::string& relative_path, int64_t size, const std::string& sha256) {
  ResumeQuery q{name, relative_path, size, sha256};
  if (auto e = tp.WriteMessage(NewMessage(kTypeResumeQuery, "", q.ToJson())); !e.ok()) return e;
  auto m = ReadWithin(tp, idle);
  if (!m.ok()) return m.error();
  if (m->type != kTypeResumeAck) return Error("unexpected resume response: " + m->type, ErrorKind::kPermanent);
  auto ack = ResumeAck::Decode(m->payload);
  if (!ack.ok()) return ack.error();
  if (!ack->accepted) return Error("resume rejected: " + ack->reason, ErrorKind::kRemote);
  // A negative offset becomes 0, so -5 means sending from the start.
  return ack->offset < 0 ? int64_t{0} : ack->offset;
}

// Checks the type itself, so it can be called on a message that has not been sorted yet.
Result<ResumeQuery> decodeResumeQueryMessage(const Message& msg) {
  if (msg.type != kTypeResumeQuery) return Error("unexpected message: " + msg.type, ErrorKind::kPermanent);
  return ResumeQuery::Decode(msg.payload);
}

Error writeResumeAck(LineSessionTransport& tp, const ResumeAck& ack) {
  return tp.WriteMessage(NewMessage(kTypeResumeAck, "", ack.ToJson()));
}

// A refused query is still a normal answer and returns success. An error comes back only when the
// query cannot be decoded or the answer cannot be written, and handleConn then ends the
// connection.
Error Engine::handleResumeQueryMessage(LineSessionTransport& tp, const Message& msg, const RequestPeer& peer) {
  auto q = decodeResumeQueryMessage(msg);
  if (!q.ok()) return q.error();
  return writeResumeAck(tp, negotiateResume(*q, peer));
}

// A sink replaces the default rule entirely; one that wants it calls DefaultResumeAck itself, as
// FuncSink does.
ResumeAck Engine::negotiateResume(const ResumeQuery& q, const RequestPeer& peer) {
  if (auto sink = receiveSink()) return sink->NegotiateResume(q, peer);
  return DefaultResumeAck(q);
}

// Takes the size of the part file as the resume offset. For "docs/a.bin" with size 1000, an
// "a.bin.part" of 400 bytes gives offset 400, one of 1200 bytes gives 0, and a missing one gives
// 0.
ResumeAck DefaultResumeAck(const ResumeQuery& q) {
  // The part file is looked up by the last path element only, in the working
  // folder, so a peer's name can never point anywhere else.
  // Windows separators and drive prefixes count there too.
  std::string base = common::Base(q.name, common::PathStyle::kPosix);
  // The second pass handles what the POSIX rule leaves in place: on Windows "x\a.bin" is one POSIX
  // element and becomes "a.bin" here.
  base = common::Base(base, common::NativePathStyle());
  // These are not file names; clearing them sends them to the "invalid query" answer below.
  if (base == "/" || base == "\\" || base == "." || base == "..") base.clear();
  if (base.empty() || q.size < 0) return ResumeAck{false, 0, "invalid query"};
  common::sysfs::Info st;
  const std::string part = base + ".part";
  // Lstat does not follow a symbolic link, so a link named like the part file is not measured by
  // its target. ENOENT is the ordinary first transfer; after another error the size is unknown, so
  // the resume is refused instead of guessed.
  if (int err = common::sysfs::Lstat(part, st)) {
    if (err == ENOENT) return ResumeAck{true, 0, ""};
    return ResumeAck{false, 0, "stat " + part + ": " + common::ErrnoText(err)};
  }
  const int64_t have = st.size;
  // Equal sizes pass this test and give offset `size`, which leaves nothing to send. A larger part
  // file cannot be a beginning of this source, so the transfer restarts at 0.
  if (q.size < have) return ResumeAck{true, 0, "server part file larger than source"};
  return ResumeAck{true, have, ""};
}

// Only writes the request; the answer is awaited in negotiateSendRequest. The session id goes into
// both the message header and the payload.
Error writeSendRequest(LineSessionTransport& tp, const std::string& session_id, const std::string& task_id,
                       const std::vector<FileMetadata>& files, const std::string& device_id,
                       const std::string& device_name, const std::string& platform) {
  SendRequest r;
  r.sessionId = session_id;
  r.taskId = task_id;
  r.files = files;
  r.remoteDeviceId = device_id;
  r.remoteDeviceName = device_name;
  r.remotePlatform = platform;
  return tp.WriteMessage(NewMessage(kTypeSendRequest, session_id, r.ToJson()));
}

// Sends the request and waits for the decision. Each pending message starts a new wait of
// kSendResponseWait, so a receiver may take longer than one wait while it keeps sending them.
Error negotiateSendRequest(LineSessionTransport& tp, const std::function<void()>& pending,
                           const std::string& session_id, const std::string& task_id,
                           const std::vector<FileMetadata>& files, const std::string& device_id,
                           const std::string& device_name, const std::string& platform) {
  if (auto e = writeSendRequest(tp, session_id, task_id, files, device_id, device_name, platform); !e.ok()) return e;
  bool pending_seen = false;
  for (;;) {
    auto m = ReadWithin(tp, kSendResponseWait);
    if (!m.ok()) return m.error();
    if (m->type == kTypeError) {
      auto er = ErrorResponse::Decode(m->payload);
      if (!er.ok()) return er.error();
      // An error without a code is reported under kCodeInternal, so the brackets in the text are
      // never empty.
      const std::string code = er->code.empty() ? std::string(kCodeInternal) : er->code;
      return Error("send request failed [" + code + "]: " + er->message, ErrorKind::kRemote);
    }
    if (m->type == kTypeSendResponse) {
      auto r = SendResponse::Decode(m->payload);
      if (!r.ok()) return r.error();
      // A default-built Error means success.
      if (r->accepted) return Error();
      return Error("send request rejected: " + r->reason, ErrorKind::kRemote);
    }
    if (m->type == kTypeSendRequestPending) {
      // `pending` may be empty, and it is called at most once however many pending messages
      // arrive.
      if (!pending_seen && pending) pending();
      pending_seen = true;
      continue;
    }
    return Error("unexpected send response: " + m->type, ErrorKind::kPermanent);
  }
}

// Same deadline pattern as ReadWithin, but around readFinalControlAck, which does its own reading.
Error awaitFinalControlAck(LineSessionTransport& tp) {
  tp.conn()->SetReadDeadline(common::Clock::now() + kFinalAckWait);
  // The result is kept instead of returned at once, so the deadline is removed after a failure
  // too.
  Error e = readFinalControlAck(tp);
  tp.conn()->SetReadDeadline(std::nullopt);
  return e;
}

Error writeSendResponse(LineSessionTransport& tp, bool accepted, const std::string& reason) {
  return tp.WriteMessage(NewMessage(kTypeSendResponse, "", SendResponse{accepted, reason}.ToJson()));
}

// The payload is an empty object because the type says it all: negotiateSendRequest does not look
// at the payload and only renews its wait.
Error writeSendRequestPending(LineSessionTransport& tp) {
  return tp.WriteMessage(NewMessage(kTypeSendRequestPending, "", Json::object()));
}

}  // namespace drovel::transfer
