// A small program around one transfer Manager for black-box tests: it runs
// the listener on a loopback-reachable port and obeys one JSON command per
// line on standard input, answering each with one line "RESULT <json>" on
// standard output (log lines go there too and are ignored by the client).
//
// Environment: DROVEL_APP_DATA_DIR (where certificates and pins live) and
// the engine's own knobs. Arguments: device id, device name.
// Hooks installed: a text hook that fails for the text "fail"; a clean-up
// hook (unless HARNESS_NO_CLEANUP is set) that fails for the task "bad";
// the peer-proven and peer-discovered hooks print "PROVEN <json>" and
// "DISCOVERED <json>" lines.
//
// Receiving: files are written below HARNESS_RECV_DIR (default "recv" in the
// working folder) through a ".part" file that is renamed into place after
// its digest (when the entry has one) matched; directory and symlink entries are made by the
// manifest hook. With HARNESS_RESUME=1 resume offsets come from the part
// files (else the engine's default rule answers). Test knobs: HARNESS_FAIL_AFTER_NAME (the callback fails
// after the last byte of that entry, as a failed move would),
// HARNESS_FAIL_MID_NAME (fails after the first read), HARNESS_REFUSE
// (the request handler refuses with this reason), HARNESS_PENDING=1 (the
// request handler signals "pending" twice before accepting).
// With HARNESS_EVENTS=1 every engine event is printed as "EVENT <json>".
//
// Sending: {"cmd":"send","addr":..,"paths":[..] or "items":[..],
// "sessionId":..,"profile":..,"stream":bool,"offset":n,"async":bool}
// answers {"ok","error","kind","elapsedMs"} (async: at once, then a line
// "DONE <json>" when the send ends). Folders are walked: their folders,
// files and symbolic links become items with "/"-joined relative paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "transfer/engine.h"
#include "transfer/funcsink.h"
#include "transfer/manager.h"

using namespace drovel;
using common::Json;

namespace {

namespace fs = std::filesystem;
std::mutex out_mu;

// One fwrite per line: the engine's logger writes to standard output too,
// and stdio keeps each fwrite whole, so lines never interleave.
void Line(const std::string& tag, const Json& j) {
  const std::string line = tag + " " + common::EncodeJson(j) + "\n";
  std::lock_guard l(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
void Reply(const Json& j) { Line("RESULT", j); }

std::string Env(const char* name) {
  auto v = common::GetEnv(name);
  return v ? *v : "";
}

std::string EntryRel(const protocol::FileMetadata& f) {
  std::string rel(common::TrimSpace(f.relativePath));
  if (rel.empty()) rel = f.name;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

common::Result<std::string> Target(const std::string& root, const protocol::FileMetadata& f) {
  return common::JoinWithin(root, EntryRel(f), common::PathStyle::kPosix);
}

// The test writer: part file, digest check, rename.
common::Result<std::string> WriteIncoming(const std::string& root, const protocol::FileMetadata& f,
                                          transfer::ByteReader& r) {
  auto dest = Target(root, f);
  if (!dest.ok()) return dest.error();
  if (auto e = common::MkdirAll(fs::path(*dest).parent_path().string()); !e.ok()) return e;
  const std::string part = *dest + ".part";
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (f.offset <= 0) flags |= O_TRUNC;
  int fd = ::open(part.c_str(), flags, 0644);
  if (fd < 0) return common::SysError("open", part, errno);
  if (f.offset > 0 && (::ftruncate(fd, f.offset) != 0 || ::lseek(fd, f.offset, SEEK_SET) < 0)) {
    ::close(fd);
    return common::SysError("seek", part, errno);
  }
  // One buffer per connection task: a fresh megabyte per file would cost
  // more than writing a small file.
  thread_local std::vector<char> buf(1 << 20);
  bool first = true;
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n.ok()) {
      ::close(fd);
      return n.error();
    }
    if (*n == 0) break;
    if (first && Env("HARNESS_FAIL_MID_NAME") == f.name) {
      ::close(fd);
      return common::Error("disk full: injected");
    }
    first = false;
    size_t off = 0;
    while (off < *n) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0) {
        ::close(fd);
        return common::SysError("write", part, errno);
      }
      off += static_cast<size_t>(w);
    }
  }
  ::close(fd);
  if (Env("HARNESS_FAIL_AFTER_NAME") == f.name) return common::Error("move failed: injected");
  if (!f.sha256.empty()) {
    auto sum = transfer::FileSHA256(part);
    if (!sum.ok()) return sum.error();
    if (*sum != f.sha256) return common::Error("hash mismatch: " + f.name, common::ErrorKind::kIntegrity);
  }
  if (::rename(part.c_str(), dest->c_str()) != 0) return common::SysError("rename", part, errno);
  return *dest;
}

void AddTree(const fs::path& root, std::vector<transfer::SendItem>& items) {
  const std::string base = root.filename().string();
  transfer::SendItem top;
  top.path = root.string();
  top.relativePath = base;
  top.kind = "directory";
  items.push_back(top);
  std::vector<fs::path> all;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    all.push_back(it->path());
  }
  std::sort(all.begin(), all.end());
  for (const auto& p : all) {
    transfer::SendItem it;
    it.path = p.string();
    it.relativePath = base + "/" + p.lexically_relative(root).generic_string();
    auto st = fs::symlink_status(p);
    if (fs::is_symlink(st)) {
      it.kind = "symlink";
      it.linkTarget = fs::read_symlink(p).string();
    } else if (fs::is_directory(st)) {
      it.kind = "directory";
    } else {
      it.kind = "file";
    }
    items.push_back(it);
  }
}

std::vector<transfer::SendItem> ItemsOf(const Json& c) {
  std::vector<transfer::SendItem> items;
  if (c.contains("paths")) {
    for (const auto& p : c["paths"]) {
      fs::path path(p.get<std::string>());
      if (fs::is_directory(fs::symlink_status(path))) {
        AddTree(path, items);
      } else {
        transfer::SendItem it;
        it.path = path.string();
        it.relativePath = path.filename().string();
        items.push_back(it);
      }
    }
  }
  if (c.contains("items")) {
    for (const auto& j : c["items"]) {
      transfer::SendItem it;
      it.path = j.value("path", "");
      it.relativePath = j.value("rel", "");
      it.kind = j.value("kind", "");
      it.size = j.value("size", int64_t{0});
      it.modifiedAt = j.value("modifiedAt", int64_t{0});
      it.linkTarget = j.value("linkTarget", "");
      it.media.intent = j.value("intent", "");
      items.push_back(it);
    }
  }
  return items;
}

Json ErrJson(const common::Error& e) {
  Json j = Json::object();
  j["ok"] = e.ok();
  j["error"] = e.ok() ? "" : e.message();
  j["kind"] = std::string(common::KindName(e.kind()));
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string id = argc > 1 ? argv[1] : "harness";
  const std::string name = argc > 2 ? argv[2] : "Harness";
  auto mgr = transfer::Manager::NewManager(std::nullopt, 0);
  mgr->SetSelfIdentity(id, name, "linux");
  mgr->SetReceiveTextHandler([](const std::string& text) -> common::Error {
    if (text == "fail") return common::Error("text hook failed");
    return common::Error();
  });
  auto sink = std::make_shared<transfer::FuncSink>();
  if (!common::GetEnv("HARNESS_NO_CLEANUP")) {
    sink->cleanup = [](const std::string& task) -> common::Error {
      if (task == "bad") return common::Error("cleanup boom");
      return common::Error();
    };
  }
  std::string recv_root = Env("HARNESS_RECV_DIR");
  if (recv_root.empty()) recv_root = (fs::current_path() / "recv").string();
  if (Env("HARNESS_RESUME") == "1") sink->resume = [recv_root](const protocol::ResumeQuery& q) {
    protocol::FileMetadata f;
    f.name = q.name;
    f.relativePath = q.relativePath;
    auto dest = Target(recv_root, f);
    if (!dest.ok()) return protocol::ResumeAck{false, 0, "invalid query"};
    struct stat st{};
    if (::lstat((*dest + ".part").c_str(), &st) != 0) return protocol::ResumeAck{true, 0, ""};
    const int64_t have = static_cast<int64_t>(st.st_size);
    if (have > q.size) return protocol::ResumeAck{true, 0, "part file larger than source"};
    return protocol::ResumeAck{true, have, ""};
  };
  sink->plan = [recv_root](const protocol::SendRequest& req) -> common::Error {
    for (const auto& f : req.files) {
      if (f.kind != "directory" && f.kind != "symlink") continue;
      auto dest = Target(recv_root, f);
      if (!dest.ok()) return dest.error();
      if (f.kind == "directory") {
        if (auto e = common::MkdirAll(*dest); !e.ok()) return e;
      } else {
        if (auto e = common::MkdirAll(fs::path(*dest).parent_path().string()); !e.ok()) return e;
        ::unlink(dest->c_str());
        if (::symlink(f.linkTarget.c_str(), dest->c_str()) != 0) return common::SysError("symlink", *dest, errno);
      }
    }
    return common::Error();
  };
  sink->write = [recv_root](const protocol::FileMetadata& f, transfer::ByteReader& r) {
    return WriteIncoming(recv_root, f, r);
  };
  mgr->SetReceiveSink(sink);
  if (!Env("HARNESS_REFUSE").empty() || Env("HARNESS_PENDING") == "1") {
    mgr->SetReceiveRequestHandler([](const protocol::SendRequest&, const std::function<void()>& pending) {
      if (Env("HARNESS_PENDING") == "1") {
        pending();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pending();
      }
      const std::string reason = Env("HARNESS_REFUSE");
      return protocol::SendResponse{reason.empty(), reason};
    });
  }
  mgr->SetPeerProvenHandler([](const std::string& id, const std::string& ip) {
    Line("PROVEN", Json{{"deviceId", id}, {"ip", ip}});
  });
  mgr->SetPeerDiscoveredHandler([](const std::string& addr, const transfer::PeerIdentity& id) {
    Line("DISCOVERED", Json{{"addr", addr}, {"deviceId", id.deviceId}, {"certified", id.certified}});
  });
  std::thread printer;
  transfer::Subscription sub;
  if (Env("HARNESS_EVENTS") == "1") {
    sub = mgr->SubscribeEvents(100000);
    printer = std::thread([q = sub.events] {
      while (auto e = q->Take()) {
        Json j = e->ToJson();
        j.erase("occurredAt");
        Line("EVENT", j);
      }
    });
  }
  std::vector<std::thread> async_sends;
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  std::thread listener([&, c = ctx] {
    auto e = mgr->Listen(c);
    if (!e.ok() && !c.Done()) std::cerr << "listen: " << e.message() << std::endl;
  });
  for (int i = 0; i < 500 && mgr->BoundPort() == 0 && !mgr->GetListenerStatus().lastError.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Json hello = Json::object();
  hello["port"] = mgr->BoundPort();
  hello["fingerprint"] = mgr->SelfFingerprint();
  hello["status"] = mgr->GetListenerStatus().ToJson();
  Reply(hello);

  std::string line;
  while (std::getline(std::cin, line)) {
    auto parsed = common::ParseJson(line);
    if (!parsed.ok() || !parsed->is_object()) {
      Reply(ErrJson(common::Error("bad command")));
      continue;
    }
    const Json& c = *parsed;
    auto str = [&](const char* k) { return c.contains(k) && c[k].is_string() ? c[k].get<std::string>() : ""; };
    const std::string cmd = str("cmd");
    if (cmd == "quit") break;
    if (cmd == "probe") {
      int64_t ms = c.contains("ms") ? c["ms"].get<int64_t>() : 3000;
      auto r = mgr->ProbeTCPHealth(common::Context::Background(), str("addr"), std::chrono::milliseconds(ms));
      Json j = ErrJson(r.ok() ? common::Error() : r.error());
      if (r.ok()) j["peer"] = {{"id", r->deviceId}, {"name", r->deviceName}, {"platform", r->platform}};
      Reply(j);
    } else if (cmd == "reset") {
      Reply(ErrJson(mgr->ResetTrustedPeer(str("id"))));
    } else if (cmd == "trusted") {
      Json j = Json::object();
      for (const auto& [k, v] : mgr->TrustedPeers()) j[k] = v;
      Reply(j);
    } else if (cmd == "gencert") {
      auto p = transfer::generateSelfSignedCertPEM(str("id"));
      common::Error e = p.ok() ? common::WriteFile(str("dir") + "/cert.pem", p->first) : p.error();
      if (e.ok()) e = common::WriteFile(str("dir") + "/key.pem", p->second, common::kSecretMode);
      Reply(ErrJson(e));
    } else if (cmd == "register") {
      // The session's peer: only it may steer the session from afar.
      auto ctl = static_cast<transfer::Engine&>(*mgr).registerSessionControl(str("sessionId"));
      ctl->SetOwner(transfer::ConnPeer{str("ownerHost"), str("ownerId"), str("ownerProvenId")});
      Reply(ErrJson(common::Error()));
    } else if (cmd == "state") {
      auto ctl = static_cast<transfer::Engine&>(*mgr).lookupSessionControl(str("sessionId"));
      Json j = Json::object();
      if (!ctl) {
        j["state"] = "none";
      } else {
        auto [wctx, wcancel] = common::Context::WithTimeout(common::Context::Background(),
                                                             std::chrono::milliseconds(120));
        auto e = ctl->Wait(wctx);
        wcancel();
        if (e.ok()) j["state"] = "running";
        else if (e.Is(common::ErrorKind::kTimeout)) j["state"] = "paused";
        else j["state"] = "cancelled", j["reason"] = e.message();
      }
      Reply(j);
    } else if (cmd == "control") {
      Reply(ErrJson(mgr->SendSessionControl(common::Context::Background(), str("addr"), str("sessionId"),
                                            str("type"), str("reason"))));
    } else if (cmd == "text") {
      Reply(ErrJson(mgr->SendText(common::Context::Background(), str("addr"), str("sessionId"), str("text"))));
    } else if (cmd == "send") {
      auto run = [&mgr, c, ctx = ctx]() {
        auto items = ItemsOf(c);
        const std::string addr = c.value("addr", ""), sid = c.value("sessionId", ""),
                          profile = c.value("profile", "stable");
        const int64_t offset = c.value("offset", int64_t{0});
        const auto start = std::chrono::steady_clock::now();
        common::Error e;
        transfer::SendOptions o;
        o.sessionId = sid;
        o.profile = profile;
        o.startOffset = offset;
        if (c.value("stream", false)) {
          int64_t total = 0;
          for (const auto& it : items) {
            struct stat st{};
            if (it.kind != "directory" && it.kind != "symlink" && ::stat(it.path.c_str(), &st) == 0) {
              total += st.st_size;
            }
          }
          transfer::SendItemQueue q(64);
          std::thread producer([&] {
            for (auto& it : items) q.Put(it, ctx);
            q.Close();
          });
          o.stream = &q;
          o.total = [total] { return total; };
          e = mgr->Send(ctx, addr, std::move(o));
          q.Close();
          producer.join();
        } else {
          o.items = std::move(items);
          e = mgr->Send(ctx, addr, std::move(o));
        }
        Json j = ErrJson(e);
        j["elapsedMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               start).count();
        return j;
      };
      if (c.value("async", false)) {
        Reply(ErrJson(common::Error()));
        async_sends.emplace_back([run] { Line("DONE", run()); });
      } else {
        Reply(run());
      }
    } else if (cmd == "pause" || cmd == "resume" || cmd == "cancel") {
      const std::string sid = str("sessionId");
      Reply(ErrJson(cmd == "pause"    ? mgr->PauseSession(sid)
                    : cmd == "resume" ? mgr->ResumeSession(sid)
                                      : mgr->CancelSession(sid, str("reason"))));
    } else if (cmd == "cleanup") {
      Reply(ErrJson(mgr->SendCleanupRequest(common::Context::Background(), str("addr"), str("taskId"))));
    } else {
      Reply(ErrJson(common::Error("unknown command " + cmd)));
    }
  }
  cancel();
  for (auto& t : async_sends) t.join();
  listener.join();
  mgr->Shutdown(std::chrono::seconds(5));
  if (printer.joinable()) {
    sub.unsubscribe();
    printer.join();
  }
  return 0;
}
