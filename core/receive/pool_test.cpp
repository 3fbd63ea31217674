// The receiver behind a real transfer engine on loopback: small files are
// written beside the connection's task, and the per-file rules and the
// order of a session's events must come out as when each file is written
// in turn.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "common/sys_os.h"
#include "receive/testutil.h"
#include "receive/writer.h"
#include "transfer/manager.h"

namespace drovel::receive {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;

// The receiver, with something done to the download folder right after a
// segment is planned (a name that appears while the files are on their way).
class PlantingSink : public transfer::ReceiveSink {
 public:
  // `bad_digest`: the entry of that name arrives with a digest its bytes
  // do not have.
  PlantingSink(std::shared_ptr<Receiver> r, std::function<void()> after_plan, std::string bad_digest = "")
      : r_(std::move(r)), afterPlan_(std::move(after_plan)), badDigest_(std::move(bad_digest)) {}
  Result<std::unique_ptr<transfer::ReceiveSegment>> PlanSegment(const SendRequest& sent,
                                                                const transfer::RequestPeer& peer) override {
    SendRequest req = sent;
    if (!badDigest_.empty()) {
      std::vector<FileMetadata> files = req.files.ToVector();
      for (auto& f : files) {
        if (f.name == badDigest_) f.sha256 = std::string(64, '0');
      }
      req.files = protocol::FileList(files);
    }
    auto s = r_->PlanSegment(req, peer);
    if (s.ok() && afterPlan_) afterPlan_();
    return s;
  }
  protocol::ResumeAck NegotiateResume(const protocol::ResumeQuery& q, const transfer::RequestPeer& p) override {
    return r_->NegotiateResume(q, p);
  }
  Error Cleanup(const std::string& id, const transfer::RequestPeer& p) override { return r_->Cleanup(id, p); }
  void SessionEnded(const std::string& sid) override { r_->SessionEnded(sid); }

 private:
  std::shared_ptr<Receiver> r_;
  std::function<void()> afterPlan_;
  std::string badDigest_;
};

void Put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::u8path(path).parent_path());
  std::ofstream(fs::u8path(path), std::ios::binary) << data;
}

class PoolTest : public TempTree {
 protected:
  struct Result {
    Error sendError;
    std::vector<transfer::Event> events;  // the receiving side's, in order
  };

  // Sends folder "d" with `files` (name -> content, in this order) to a
  // receiver that writes into `dir` under `strategy`.
  // With `hash` the sender puts digests in the manifest; `bad_digest` names
  // a file whose digest the receiver gets wrong.
  Result Send(const std::string& strategy, const std::string& dir,
              const std::vector<std::pair<std::string, std::string>>& files, std::function<void()> after_plan,
              bool hash = false, const std::string& bad_digest = "") {
    common::testing::ScratchDir app;
    (void)common::os::SetEnv("DROVEL_APP_DATA_DIR", app.path());
    transfer::Knobs k;
    k.tlsEnable = false;
    auto rx = transfer::Manager::NewManager(logger::Logger(nullptr, logger::Level::kError), 0, k);
    auto tx = transfer::Manager::NewManager(logger::Logger(nullptr, logger::Level::kError), 0, k);
    rx->SetSelfIdentity("rx", "RX", "linux");
    tx->SetSelfIdentity("tx", "TX", "linux");
    Receiver::Options o;
    o.downloadDir = dir;
    o.conflictStrategy = strategy;
    o.emit = rx->Publisher();
    auto receiver = std::make_shared<Receiver>(o);
    rx->SetReceiveSink(std::make_shared<PlantingSink>(receiver, std::move(after_plan), bad_digest));
    tx->SetFileHashEnabled(hash);
    auto sub = rx->SubscribeEvents(100000);
    auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
    EXPECT_TRUE(rx->OpenListener().ok());
    std::thread listener([&rx, c = ctx] { (void)rx->Listen(c); });

    const std::string src = common::Join(root_, "src-" + strategy);
    fs::remove_all(fs::u8path(src));
    transfer::SendOptions opts;
    opts.sessionId = "pool-" + strategy;
    transfer::SendItem folder;
    folder.path = common::Join(src, "d");
    folder.relativePath = "d";
    folder.kind = "directory";
    fs::create_directories(fs::u8path(folder.path));
    opts.items.push_back(folder);
    for (const auto& [name, data] : files) {
      transfer::SendItem it;
      it.path = common::Join(folder.path, name);
      Put(it.path, data);
      it.relativePath = "d/" + name;
      it.kind = "file";
      it.size = static_cast<int64_t>(data.size());
      opts.items.push_back(it);
    }
    Result out;
    out.sendError = tx->Send(common::Context::Background(), "127.0.0.1:" + std::to_string(rx->BoundPort()), opts);
    // The receiving side's last event ends its session.
    for (;;) {
      auto e = sub.events->TakeFor(30s);
      if (!e) break;
      if (e->direction != "receive") continue;
      out.events.push_back(*e);
      if (e->type == "session_completed" || e->type == "session_failed") break;
    }
    cancel();
    listener.join();
    rx->Shutdown(10s);
    tx->Shutdown(10s);
    return out;
  }

  // The per-file engine events as "type path", in order.
  static std::vector<std::string> FileEvents(const Result& r) {
    std::vector<std::string> out;
    for (const auto& e : r.events) {
      if (e.type.rfind("file_", 0) == 0 && e.type != "file_progress") out.push_back(e.type + " " + e.filePath);
      if (e.type == "session_failed") out.push_back("session_failed");
      if (e.type == "session_completed") out.push_back("session_completed");
    }
    return out;
  }

  // The first event that is out of its file's place: progress, hashing and
  // finalizing of a file only between its "file_started" and its end, and
  // the session's received count never going back. "" when all are in
  // order.
  static std::string OrderProblem(const Result& r) {
    std::string open;
    int64_t received = 0;
    for (const auto& e : r.events) {
      const std::string at = e.type + " " + e.filePath;
      if (e.type == "file_started") {
        if (!open.empty()) return at + " while " + open + " is open";
        open = e.filePath;
      } else if (e.type == "file_completed" || e.type == "file_failed") {
        if (e.filePath != open) return at + " while " + open + " is open";
        open.clear();
      } else if (e.type == "file_progress" || e.type == "session_hashing" || e.type == "session_finalizing") {
        if (e.filePath != open) return at + " while '" + open + "' is open";
      } else if (e.type == "session_progress") {
        if (e.sentBytes < received) return at + " went back to " + std::to_string(e.sentBytes);
        received = e.sentBytes;
      }
    }
    return "";
  }
};

std::string Bytes(size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::mt19937 gen(seed);
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Each strategy with a name that appears in the folder while the session's
// files are on their way, a failing file among good ones, and the order of
// the events.
TEST_F(PoolTest, PerFileRulesAndEventOrder) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "alpha"}, {"b.txt", std::string(3000, 'b')}, {"c.txt", "gamma"}};
  struct Case {
    const char* name;
    const char* strategy;
    bool plantFolderAtB;  // a non-empty folder where b.txt goes: b fails
    std::map<std::string, std::string> expect;  // path below the download folder -> content ("" absent)
    std::vector<std::string> events;
  };
  const std::vector<std::string> all_ok = {
      "file_started d/a.txt", "file_completed d/a.txt", "file_started d/b.txt", "file_completed d/b.txt",
      "file_started d/c.txt", "file_completed d/c.txt", "session_completed"};
  const Case cases[] = {
      {"rename keeps what appeared", "rename", false,
       {{"d/a.txt", "theirs"}, {"d/a (1).txt", "alpha"}, {"d/c.txt", "gamma"}}, all_ok},
      {"skip keeps what appeared and places the file beside", "skip", false,
       {{"d/a.txt", "theirs"}, {"d/a (1).txt", "alpha"}, {"d/c.txt", "gamma"}}, all_ok},
      {"overwrite replaces what appeared", "overwrite", false,
       {{"d/a.txt", "alpha"}, {"d/a (1).txt", ""}, {"d/c.txt", "gamma"}}, all_ok},
      {"a failing file ends the session; nothing after it is placed", "overwrite", true,
       {{"d/a.txt", "alpha"}, {"d/c.txt", ""}},
       {"file_started d/a.txt", "file_completed d/a.txt", "file_started d/b.txt", "file_failed d/b.txt",
        "session_failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = common::Join(root_, "dl-" + std::to_string(&c - cases));
    if (c.plantFolderAtB) Put(common::Join(dir, "d/b.txt/keep"), "k");
    auto r = Send(c.strategy, dir, files, [&] {
      if (!c.plantFolderAtB) Put(common::Join(dir, "d/a.txt"), "theirs");
    });
    EXPECT_EQ(FileEvents(r), c.events);
    EXPECT_EQ(!r.sendError.ok(), c.plantFolderAtB) << r.sendError.message();
    for (const auto& [rel, want] : c.expect) {
      const std::string p = common::Join(dir, rel);
      if (want.empty()) {
        EXPECT_FALSE(LExists(p)) << rel;
      } else {
        EXPECT_EQ(ReadAll(p), want) << rel;
      }
    }
    if (!c.plantFolderAtB) {
      EXPECT_EQ(ReadAll(common::Join(dir, "d/b.txt")), std::string(3000, 'b'));
    }
  }
}

// Larger files stream through the writer (hashed there with the integrity
// check on) between small ones: every byte lands, each file's events stay
// between its start and its end, and a file whose digest fails is never
// left in place, whichever way it came.
TEST_F(PoolTest, IntegrityOnTheWriterSide) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "alpha"}, {"big.bin", Bytes(1536 * 1024, 1)}, {"mid.bin", Bytes(600 * 1024, 2)},
      {"c.txt", Bytes(4000, 3)}, {"d.bin", Bytes(300 * 1024, 4)}};
  struct Case {
    const char* name;
    bool hash;
    const char* badDigest;  // "" none
  };
  const Case cases[] = {
      {"without digests", false, ""},
      {"with digests", true, ""},
      {"a streamed file part-file sized with a wrong digest", true, "big.bin"},
      {"a streamed anonymous file with a wrong digest", true, "mid.bin"},
      {"a whole small file with a wrong digest", true, "c.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = common::Join(root_, "int-" + std::to_string(&c - cases));
    auto r = Send("rename", dir, files, nullptr, c.hash, c.badDigest);
    EXPECT_EQ(OrderProblem(r), "");
    std::vector<std::string> want;
    bool failed = false;
    for (const auto& [name, data] : files) {
      const std::string p = common::Join(dir, "d/" + name);
      if (failed) {
        EXPECT_FALSE(LExists(p)) << name;
        continue;
      }
      want.push_back("file_started d/" + name);
      if (name == c.badDigest) {
        failed = true;
        want.push_back("file_failed d/" + name);
        EXPECT_FALSE(LExists(p)) << name;
        continue;
      }
      want.push_back("file_completed d/" + name);
      EXPECT_EQ(ReadAll(p), data) << name;
    }
    want.push_back(failed ? "session_failed" : "session_completed");
    EXPECT_EQ(FileEvents(r), want);
    EXPECT_EQ(!r.sendError.ok(), failed) << r.sendError.message();
    if (failed) {
      // Bad bytes are not kept for a resume either.
      for (const auto& e : fs::directory_iterator(fs::u8path(common::Join(dir, "d")))) {
        const std::string n = e.path().filename().string();
        EXPECT_TRUE(n == "a.txt" || n == "big.bin" || n == "mid.bin" || n == "c.txt") << n;
        EXPECT_NE(n, c.badDigest);
      }
      std::string told;
      for (const auto& e : r.events) {
        if (e.type == "file_failed") told = e.message;
      }
      EXPECT_EQ(told, std::string("hash mismatch for ") + c.badDigest);
    }
  }
}

// A file the disk cannot hold fails the session with the system's error;
// the file before it stays, nothing of it or after it is left behind:
// whole on the writer, streamed to it as an anonymous file, or streamed
// into a part file with its sidecar.
TEST_F(PoolTest, DiskFullFileAmongGoodOnes) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a small Linux tmpfs mount";
#else
  for (const size_t kib : {200, 600, 1536}) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    const std::string mnt = common::Join(root_, "small-" + std::to_string(kib));
    SmallTmpfs small(mnt, "64k");
    if (!small.why().empty()) GTEST_SKIP() << small.why();
    auto r = Send("rename", mnt, {{"a.txt", "alpha"}, {"big.bin", std::string(kib * 1024, 'x')}, {"c.txt", "gamma"}},
                  nullptr);
    ASSERT_FALSE(r.sendError.ok());
    const std::vector<std::string> want = {"file_started d/a.txt", "file_completed d/a.txt",
                                           "file_started d/big.bin", "file_failed d/big.bin", "session_failed"};
    EXPECT_EQ(FileEvents(r), want);
    EXPECT_EQ(ReadAll(common::Join(mnt, "d/a.txt")), "alpha");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(fs::u8path(common::Join(mnt, "d")))) {
      left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"a.txt"});
    std::string told;
    for (const auto& e : r.events) {
      if (e.type == "file_failed") told = e.message;
    }
    EXPECT_NE(told.find("no space left"), std::string::npos) << told;
  }
#endif
}

}  // namespace
}  // namespace drovel::receive
