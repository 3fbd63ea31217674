// The send session driver: classification tables, and real sends between
// two services on loopback (built without discovery, so nothing is
// broadcast): the three send classes end to end with byte-identical trees,
// the scan events and their pacing, the session store written only on state
// changes, pause against late chunks, failing scans, cancellation, refusal,
// task ids and "no files to send".
#include "service/send.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#ifndef _WIN32
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "service/internals.h"
#include "service/service_testing.h"
#include "common/platform.h"
#include "common/sys_os.h"
#include "common/sys_testing.h"
#include "common/testing.h"

namespace drovel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::WriteAll;
using testsupport::ReadAll;
using testsupport::Eventually;

// A path as UTF-8 text (C++20 gives u8string a type of its own).
std::string U8(const std::u8string& u) { return std::string(u.begin(), u.end()); }

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

// Every folder and regular file below `root`, by relative path: "dir" or
// the SHA-256 of the file's bytes.
std::map<std::string, std::string> TreeDigest(const std::string& root) {
  std::map<std::string, std::string> out;
  const fs::path base = fs::u8path(root);
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = U8(fs::relative(it->path(), base).generic_u8string());
    if (it->is_directory()) out[rel] = "dir";
    else if (it->is_regular_file()) out[rel] = Sha256Hex(ReadAll(U8(it->path().u8string())));
  }
  return out;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::vector<transfer::Event> Drain(transfer::Subscription& sub) {
  std::vector<transfer::Event> out;
  while (auto ev = sub.events->TryTake()) out.push_back(std::move(*ev));
  return out;
}

// A receive-request handler that holds the first request until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> requests{0};
  std::string lastTaskId;
  void Release() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
  std::string TaskID() {
    std::lock_guard l(mu);
    return lastTaskId;
  }
  // The handler shares the gate, so a request still held when a test ends
  // never touches a destroyed gate.
  static transfer::ReceiveRequestHandler Handler(std::shared_ptr<Gate> g, bool send_pending) {
    return [g, send_pending](const protocol::SendRequest& req, const std::function<void()>& pending) {
      {
        std::lock_guard l(g->mu);
        g->lastTaskId = req.taskId;
      }
      g->requests++;
      if (send_pending) pending();
      std::unique_lock l(g->mu);
      g->cv.wait_for(l, 60s, [&] { return g->open; });
      protocol::SendResponse r;
      r.accepted = true;
      return r;
    };
  }
};

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = (fs::temp_directory_path() / ("drovel-send-" + std::to_string(rd()) + std::to_string(rd())))
                .string();
    fs::create_directories(root_ + "/src");
    sink_ = std::make_shared<logger::MemorySink>();
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  config::Config Cfg(const std::string& name) {
    return testing::ConfigUnder(root_, name);
  }

  std::shared_ptr<Service> Build(const std::string& name, std::optional<transfer::Knobs> knobs = std::nullopt) {
    (void)common::os::SetEnv("DROVEL_APP_DATA_DIR", (root_ + "/" + name + "/data").c_str());
    ServiceOptions o;
    o.withoutDiscovery = true;
    o.knobs = knobs;
    if (scanTick_) o.scanTick = *scanTick_;
    auto s = NewService(logger::Logger(sink_, logger::Level::kDebug), Cfg(name), o);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  // Sender A and receiver B, both started; target_ is B's transfer address.
  void StartPair(std::optional<transfer::Knobs> knobs = std::nullopt) {
    a_ = Build("a", knobs);
    b_ = Build("b", knobs);
    ASSERT_TRUE(a_ && b_);
    ASSERT_TRUE(a_->Start().ok());
    ASSERT_TRUE(b_->Start().ok());
    ASSERT_TRUE(Eventually([&] { return b_->Transfer().BoundPort() != 0; }));
    target_ = "127.0.0.1:" + std::to_string(b_->Transfer().BoundPort());
  }

  std::string src(const std::string& rel = "") const { return rel.empty() ? root_ + "/src" : root_ + "/src/" + rel; }
  std::string dl(const std::string& rel = "") const {
    return rel.empty() ? root_ + "/b/downloads" : root_ + "/b/downloads/" + rel;
  }
  std::string State(const std::string& id) {
    auto s = a_->Sessions().Get(id);
    return s ? s->state : "<none>";
  }
  // The newest session of A.
  std::string NewestID() {
    auto all = *a_->GetSessions();
    return all.empty() ? "" : all.front().sessionId;
  }

  std::string root_, target_;
  std::shared_ptr<logger::MemorySink> sink_;
  std::shared_ptr<Service> a_, b_;
  std::optional<std::chrono::milliseconds> scanTick_;  // the services' scan tick, when set
};

// ---------------------------------------------------------------------------
// Classification

TEST_F(SendTest, ClassificationTable) {
  std::vector<std::string> plain;
  for (int i = 0; i < 600; ++i) {
    plain.push_back(src("p" + std::to_string(i) + ".txt"));
    WriteAll(plain.back(), "x");
  }
  fs::create_directories(src("folder"));
  WriteAll(src("photo.jpg"), "jpg");
  WriteAll(src("clip.MOV"), "mov");
  const bool have_link = common::testing::MakeSymlink(plain[0], src("link.txt"), false);
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(src("fifo").c_str(), 0600), 0);
#endif
  auto first = [&](size_t n) { return std::vector<std::string>(plain.begin(), plain.begin() + n); };
  auto with = [&](size_t n, const std::string& extra) {
    auto v = first(n);
    v.push_back(extra);
    return v;
  };

  struct Case {
    std::string name;
    std::vector<std::string> roots;
    std::string profile;
    SendClass cls;
  };
  const std::vector<Case> cases = {
      {"one plain file", first(1), "fast", SendClass::kDirect},
      {"three plain files", first(3), "fast", SendClass::kDirect},
      {"sixteen plain files", first(16), "fast", SendClass::kDirect},
      {"seventeen plain files", first(17), "fast", SendClass::kPlainStream},
      {"six hundred plain files", first(600), "fast", SendClass::kPlainStream},
      {"a folder among files", with(3, src("folder")), "stable", SendClass::kScanned},
      {"a link among files", with(3, src("link.txt")), "stable", SendClass::kScanned},
      {"a .jpg among files", with(3, src("photo.jpg")), "stable", SendClass::kScanned},
      {"a .MOV among many files", with(20, src("clip.MOV")), "stable", SendClass::kScanned},
      {"a missing path", with(2, src("missing")), "stable", SendClass::kScanned},
      {"a fifo", with(2, src("fifo")), "stable", SendClass::kScanned},
      {"no roots", {}, "fast", SendClass::kPlainStream},
  };
  for (const auto& c : cases) {
    // Windows has no fifos; Wine may be unable to make a link.
    if (c.name == "a fifo" && common::platform::Name() == std::string("windows")) continue;
    if (c.name == "a link among files" && !have_link) continue;
    const auto got = classifySendProfile(c.roots);
    EXPECT_EQ(got.profile, c.profile) << c.name;
    EXPECT_EQ(got.cls, c.cls) << c.name;
    EXPECT_EQ(got.direct, c.cls == SendClass::kDirect) << c.name;
  }

  for (const auto& [batch, want] : std::vector<std::pair<int64_t, size_t>>{
           {1, 512}, {100, 512}, {512, 512}, {1024, 1024}, {2048, 2048}, {8192, 2048}}) {
    EXPECT_EQ(scanQueueSize(batch), want) << batch;
  }
}

TEST_F(SendTest, PlainRootItemsSkipVanishedAndApplySpecs) {
  WriteAll(src("a.txt"), "aaaa");
  WriteAll(src("b c.txt"), "bb");
  fs::create_directories(src("dir"));
  std::vector<scan::SendPathSpec> specs(1);
  specs[0].path = src("b c.txt");
  specs[0].relativePath = "renamed/b.txt";
  specs[0].media.source = "camera";
  auto got = buildPlainRootSendItems(
      {src("a.txt"), src("gone.txt"), src("a.txt/child"), src("dir"), src("b c.txt")},
      scan::buildSendPathSpecIndex(specs));
  ASSERT_TRUE(got.ok()) << got.error().message();
  const auto& [items, total] = *got;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(total, 6);
  EXPECT_EQ(items[0].relativePath, "a.txt");
  EXPECT_EQ(items[0].kind, "file");
  EXPECT_EQ(items[0].size, 4);
  EXPECT_EQ(items[0].mode, 0u);
  EXPECT_GT(items[0].modifiedAt, 0);
  EXPECT_EQ(items[1].relativePath, "renamed/b.txt");
  EXPECT_EQ(items[1].media.source, "camera");
}

TEST(SendSessionID, UniqueAndIncreasingAcrossThreads) {
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<std::string>> got(kThreads);
  const int64_t before = common::NowUnixNano();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(newSendSessionID());
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  for (const auto& v : got) {
    for (size_t i = 0; i < v.size(); ++i) {
      all.insert(v[i]);
      if (i > 0) {
        EXPECT_LT(std::stoll(v[i - 1]), std::stoll(v[i]));
      }
      EXPECT_GE(std::stoll(v[i]), before);
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

// ---------------------------------------------------------------------------
// End to end

// The three send classes deliver byte-identical content: three files
// (direct), seventeen files (plain-file stream) and a folder tree (scanned)
// with mixed sizes, empty files and folders, spaces and non-ASCII names.
TEST_F(SendTest, SendClassesDeliverIdenticalTrees) {
  StartPair();
  struct Case {
    std::string name;
    std::vector<std::string> roots;
  };
  std::vector<Case> cases;

  std::vector<std::string> three;
  for (int i = 0; i < 3; ++i) {
    three.push_back(src("direct/d " + std::to_string(i) + " é.bin"));
    WriteAll(three.back(), RandomBytes(i == 0 ? 0 : 70000 * i, i));
  }
  cases.push_back({"direct", three});

  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) {
    seventeen.push_back(src("stream/s" + std::to_string(i) + " ü.dat"));
    WriteAll(seventeen.back(), RandomBytes(i * 9000, 100 + i));
  }
  cases.push_back({"plain-file stream", seventeen});

  const std::string tree = src("Tree ß 日本");
  WriteAll(tree + "/empty.txt", "");
  WriteAll(tree + "/one.txt", "1");
  WriteAll(tree + "/big file.bin", RandomBytes(3 * 1024 * 1024 + 17, 7));
  WriteAll(tree + "/sub dir/mid.bin", RandomBytes(300 * 1024, 8));
  WriteAll(tree + "/sub dir/deeper/ünïcode näme.txt", "héllo wörld");
  WriteAll(tree + "/sub dir/deeper/zero", "");
  fs::create_directories(fs::u8path(tree + "/empty folder"));
#ifndef _WIN32
  // Never opened by the scanner, so it cannot block the send.
  ASSERT_EQ(::mkfifo((tree + "/sub dir/pipe").c_str(), 0600), 0);
#endif
  for (int i = 0; i < 40; ++i) WriteAll(tree + "/many/f" + std::to_string(i), RandomBytes(i * 37, 200 + i));
  cases.push_back({"scanned", {tree}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = a_->SendFiles(target_, c.roots);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(State(NewestID()), "completed");
  }
  // Plain files land by name; the folder under its own name.
  for (const auto& p : three) {
    EXPECT_EQ(Sha256Hex(ReadAll(dl(U8(fs::u8path(p).filename().u8string())))), Sha256Hex(ReadAll(p)));
  }
  for (const auto& p : seventeen) {
    EXPECT_EQ(Sha256Hex(ReadAll(dl(U8(fs::u8path(p).filename().u8string())))), Sha256Hex(ReadAll(p)));
  }
  EXPECT_EQ(TreeDigest(dl("Tree ß 日本")), TreeDigest(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::u8path(dl("Tree ß 日本/sub dir/pipe")))));
  EXPECT_EQ(sink_->Lines("sending session (direct)").size(), 1u);
  EXPECT_EQ(sink_->Lines("sending session (plain-file stream)").size(), 1u);

  // The peer's record carries the successful transfer.
  bool marked = false;
  const auto devices = *a_->ListDevices();
  for (const auto& d : devices) marked |= d.ip == "127.0.0.1" && !d.lastTransferAt.IsZero();
  EXPECT_TRUE(marked);
}

// A scanned send of many files: one "session_scanning" per 120 ms at most
// plus the 1.2 s ticks, counts that only grow, and one "scan complete" with
// the final counts.
TEST_F(SendTest, ScanEventsAreBoundedAndComplete) {
  StartPair();
  const std::string tree = src("many");
  int64_t bytes = 0;
  constexpr int kDirs = 30, kPerDir = 100;
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kPerDir; ++f) {
      const int n = (d * kPerDir + f) % 97;
      WriteAll(tree + "/d" + std::to_string(d) + "/f" + std::to_string(f), std::string(n, 'z'));
      bytes += n;
    }
  }
  auto sub = a_->SubscribeTransferEvents(1 << 20);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(a_->SendFiles(target_, {tree}).ok());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  const std::string id = NewestID();

  std::vector<transfer::Event> scanning, complete;
  for (auto& e : Drain(sub)) {
    if (e.sessionId != id) continue;
    if (e.type == transfer::events::kSessionScanning) scanning.push_back(e);
    if (e.type == transfer::events::kSessionScanComplete) complete.push_back(e);
  }
  sub.unsubscribe();
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].fileCount, kDirs * kPerDir);
  EXPECT_EQ(complete[0].dirCount, kDirs + 1);
  EXPECT_EQ(complete[0].totalBytes, bytes);
  EXPECT_EQ(complete[0].message, "scan complete");
  EXPECT_EQ(complete[0].direction, "send");

  ASSERT_GE(scanning.size(), 1u);
  const int64_t ms = elapsed.count();
  EXPECT_LE(static_cast<int64_t>(scanning.size()), ms / 120 + ms / 1200 + 3)
      << scanning.size() << " events in " << ms << " ms";
  for (size_t i = 0; i < scanning.size(); ++i) {
    EXPECT_EQ(scanning[i].message, "scanning send manifest");
    EXPECT_EQ(scanning[i].direction, "send");
    EXPECT_LE(scanning[i].fileCount, kDirs * kPerDir);
    if (i > 0) {
      EXPECT_GE(scanning[i].fileCount, scanning[i - 1].fileCount);
      EXPECT_GE(scanning[i].totalBytes, scanning[i - 1].totalBytes);
    }
  }
  // The forced event right before "scan complete" carries the final counts.
  EXPECT_EQ(scanning.back().fileCount, kDirs * kPerDir);
  EXPECT_EQ(TreeDigest(dl("many")), TreeDigest(tree));
}

// The ticker keeps forcing "session_scanning" after the scan completed
// while the send still runs (here: the peer's user is deciding), and stops
// when the send ends. The tick is shortened so the test waits for events,
// not for the daemon's 1.2 s.
TEST_F(SendTest, ScanTickerRunsUntilTheSendEnds) {
  constexpr auto kTick = 20ms;
  scanTick_ = kTick;
  StartPair();
  const std::string tree = src("few");
  for (int i = 0; i < 5; ++i) WriteAll(tree + "/f" + std::to_string(i), "data");
  auto gate = std::make_shared<Gate>();
  b_->SetReceiveRequestHandler(Gate::Handler(gate, true));
  auto sub = a_->SubscribeTransferEvents(4096);
  auto started = a_->StartSendFilesWithTaskID(target_, {tree}, "");
  ASSERT_TRUE(started.ok());
  const std::string id = started->sessionId;
  EXPECT_EQ(started->state, "connecting");
  ASSERT_TRUE(Eventually([&] { return State(id) == "awaiting_confirm"; }));

  // Ticks keep coming after "scan complete" while the peer decides.
  std::vector<transfer::Event> events;
  auto ticks_after_complete = [&] {
    for (auto& e : Drain(sub)) events.push_back(std::move(e));
    bool seen_complete = false;
    int n = 0;
    for (const auto& e : events) {
      if (e.sessionId != id) continue;
      if (e.type == transfer::events::kSessionScanComplete) seen_complete = true;
      if (e.type == transfer::events::kSessionScanning && seen_complete) n++;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return ticks_after_complete() >= 3; }));
  gate->Release();
  ASSERT_TRUE(Eventually([&] { return State(id) == "completed"; }));
  // The ticker ends before the final state is stored: whatever it sent is
  // on the bus now, and nothing follows it.
  Drain(sub);
  std::this_thread::sleep_for(10 * kTick);
  auto later = Drain(sub);
  sub.unsubscribe();
  for (const auto& e : later) EXPECT_FALSE(e.sessionId == id && e.type == transfer::events::kSessionScanning);
}

// The store is written on state changes only: a scanned send of one file in
// 128 chunks writes sessions.json a handful of times, not once per chunk.
TEST_F(SendTest, SessionStoreWrittenOnlyOnStateChanges) {
  transfer::Knobs k;
  k.stableChunkSize = 65536;
  StartPair(k);
  const std::string tree = src("chunks");
  WriteAll(tree + "/big.bin", RandomBytes(8 * 1024 * 1024, 3));

#ifdef _WIN32
  GTEST_SKIP() << "counts the store's renames with inotify, which Windows does not have";
#else
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, (root_ + "/a/data").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  ASSERT_TRUE(a_->SendFiles(target_, {tree}).ok());
  int writes = 0;
  alignas(struct inotify_event) char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && std::string(ev->name) == "sessions.json") writes++;
      p += sizeof(struct inotify_event) + ev->len;
    }
  }
  ::close(fd);
  // Created "connecting", "scanning", "transferring", "completed".
  EXPECT_GE(writes, 3);
  EXPECT_LE(writes, 5);
  EXPECT_EQ(State(NewestID()), "completed");
  EXPECT_EQ(ReadAll(dl("chunks/big.bin")), ReadAll(tree + "/big.bin"));
#endif
}

// A chunk's progress moves only a session that has not started flowing;
// "paused", "transferring" and the final states stay, without a write.
TEST_F(SendTest, ChunkProgressNeverOverwritesPauseOrFinalState) {
  a_ = Build("a");
  ASSERT_TRUE(a_);
  struct Case {
    std::string before, after;
  };
  for (const auto& c : std::vector<Case>{{"connecting", "transferring"},
                                         {"scanning", "transferring"},
                                         {"awaiting_confirm", "transferring"},
                                         {"ready", "transferring"},
                                         {"paused", "paused"},
                                         {"transferring", "transferring"},
                                         {"completed", "completed"},
                                         {"failed", "failed"},
                                         {"cancelled", "cancelled"}}) {
    Session s;
    s.sessionId = newSendSessionID();
    s.remoteIp = "127.0.0.1";
    s.remotePort = 1;
    s.state = c.before;
    ASSERT_TRUE(a_->Sessions().Create(s).ok());
    const std::string stored = ReadAll(root_ + "/a/data/sessions.json");
    transfer::Progress p;
    p.sessionId = s.sessionId;
    p.sentBytes = 10;
    p.totalBytes = 100;
    a_->reportSendProgress(p);
    a_->reportSendProgress(p);
    EXPECT_EQ(State(s.sessionId), c.after) << c.before;
    if (c.before == c.after) {
      EXPECT_EQ(ReadAll(root_ + "/a/data/sessions.json"), stored) << c.before;
    }
    // A late "awaiting confirmation" event moves nothing that has gone on.
    (void)a_->advanceSendState(s.sessionId, session::State::kAwaitingConfirm);
    EXPECT_EQ(State(s.sessionId), c.after) << c.before;
  }
}

// Paused while the peer's user decides: once accepted, no chunk flows and
// the state stays "paused" until the user resumes; then it completes.
TEST_F(SendTest, PauseHoldsUntilResume) {
  StartPair();
  const std::string file = src("pause me.bin");
  WriteAll(file, RandomBytes(2 * 1024 * 1024, 11));
  auto gate = std::make_shared<Gate>();
  b_->SetReceiveRequestHandler(Gate::Handler(gate, true));
  auto bsub = b_->SubscribeTransferEvents(4096);
  auto started = a_->StartSendFilesWithTaskID(target_, {file}, "");
  ASSERT_TRUE(started.ok());
  const std::string id = started->sessionId;
  ASSERT_TRUE(Eventually([&] { return State(id) == "awaiting_confirm"; }));
  ASSERT_TRUE(a_->UpdateSessionState(id, "paused").ok());
  gate->Release();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(State(id), "paused");
  for (const auto& e : Drain(bsub)) EXPECT_NE(e.type, transfer::events::kSessionCompleted);
  ASSERT_TRUE(a_->UpdateSessionState(id, "transferring").ok());
  ASSERT_TRUE(Eventually([&] { return State(id) == "completed"; }));
  bsub.unsubscribe();
  EXPECT_EQ(ReadAll(dl("pause me.bin")), ReadAll(file));
}

// A scan that fails part-way (an unreadable sidecar in a late batch, or a
// root that vanished) ends the session "failed" with the scan's error, and
// the receiver, which already got part of the folder, never reports it
// completed.
TEST_F(SendTest, FailingScanFailsTheSendAndTheReceiverNeverCompletes) {
  StartPair();
  const std::string bad_tree = src("bad");
  for (int i = 0; i < 1500; ++i) WriteAll(bad_tree + "/aa/f" + std::to_string(i), std::string(64, 'a'));
  WriteAll(bad_tree + "/zz/late.txt", "late");
  WriteAll(bad_tree + "/zz/late.txt.drovel.meta.json", "{\"createdAt\": 1.5}");

  const std::string ok_tree = src("okpart");
  for (int i = 0; i < 50; ++i) WriteAll(ok_tree + "/f" + std::to_string(i), "x");

  struct Case {
    std::string name;
    std::vector<std::string> roots;
    bool receiverStarts;
  };
  for (const auto& c : std::vector<Case>{{"bad sidecar", {bad_tree}, true},
                                         {"vanished root", {ok_tree, src("vanished")}, false}}) {
    SCOPED_TRACE(c.name);
    auto bsub = b_->SubscribeTransferEvents(1 << 16);
    Error e = a_->SendFiles(target_, c.roots);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.message().find("context canceled"), std::string::npos) << e.message();
    EXPECT_EQ(State(NewestID()), "failed");
    bool started = false, completed = false, ended = false;
    auto take = [&] {
      for (const auto& ev : Drain(bsub)) {
        started |= ev.type == transfer::events::kSessionStarted;
        completed |= ev.type == transfer::events::kSessionCompleted;
        ended |= ev.type == transfer::events::kSessionCompleted || ev.type == transfer::events::kSessionFailed;
      }
      return ended;
    };
    // A receiver that started reports its end; one never contacted has
    // nothing to report, so a short look is all there is to wait for.
    if (c.receiverStarts) {
      EXPECT_TRUE(Eventually(take));
    } else {
      std::this_thread::sleep_for(300ms);
      take();
    }
    bsub.unsubscribe();
    EXPECT_FALSE(completed);
    if (c.receiverStarts) {
      EXPECT_TRUE(started);
    }
  }
}

// "no files to send": a plain-file stream whose roots all vanished after
// classification fails without contacting the peer (nobody listens at the
// target), as does an asynchronous send of blank paths only.
TEST_F(SendTest, NothingLeftToSendFails) {
  a_ = Build("a");
  ASSERT_TRUE(a_);
  ASSERT_TRUE(a_->Start().ok());
  const std::string dead = "127.0.0.1:1";
  std::vector<std::string> gone;
  for (int i = 0; i < 17; ++i) gone.push_back(src("gone" + std::to_string(i)));

  Session s;
  s.sessionId = newSendSessionID();
  s.remoteIp = "127.0.0.1";
  s.remotePort = 1;
  s.state = "connecting";
  ASSERT_TRUE(a_->Sessions().Create(s).ok());
  Error e = a_->runSendSessionAs(SendClass::kPlainStream, s.sessionId, dead, gone, {});
  EXPECT_EQ(e.message(), "no files to send");
  EXPECT_EQ(State(s.sessionId), "failed");

  std::vector<scan::SendPathSpec> blanks(2);
  blanks[0].path = "   ";
  blanks[1].path = "";
  auto started = a_->StartSendPathsWithTaskID(dead, blanks, "");
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(Eventually([&] { return State(started->sessionId) == "failed"; }));
  ASSERT_TRUE(Eventually([&] { return !sink_->Lines("async send session failed").empty(); }));
  EXPECT_NE(sink_->Lines("async send session failed")[0].find("no files to send"), std::string::npos);

  // A direct send whose root vanished fails with the expansion's error.
  WriteAll(src("here.txt"), "x");
  Session d = s;
  d.sessionId = newSendSessionID();
  ASSERT_TRUE(a_->Sessions().Create(d).ok());
  Error de = a_->runSendSessionAs(SendClass::kDirect, d.sessionId, dead,
                                                     {src("here.txt"), src("gone0")}, {});
  EXPECT_FALSE(de.ok());
  EXPECT_EQ(State(d.sessionId), "failed");
}

// Targets: a bare host gets the transfer port; an unusable port fails
// before any session is stored.
TEST_F(SendTest, TargetErrorsStoreNothing) {
  a_ = Build("a");
  ASSERT_TRUE(a_);
  WriteAll(src("f.txt"), "x");
  for (const std::string t : {"host:abc", "host:", "10.0.0.1:-"}) {
    EXPECT_FALSE(a_->StartSendFilesWithTaskID(t, {src("f.txt")}, "").ok()) << t;
    EXPECT_FALSE(a_->SendFiles(t, {src("f.txt")}).ok()) << t;
  }
  EXPECT_TRUE(a_->GetSessions()->empty());
}

// Cancelling while the peer's user decides ends the send "cancelled"; a
// refused scanned send of many items ends "failed" and its scanner stops
// though most items were never queued; task ids travel with the request
// (blank ones do not) and are dropped when the send ends.
TEST_F(SendTest, CancelRefuseAndTaskIDs) {
  StartPair();
  const std::string tree = src("lots");
  for (int i = 0; i < 3000; ++i) WriteAll(tree + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i), "y");

  {  // cancel
    auto gate = std::make_shared<Gate>();
    b_->SetReceiveRequestHandler(Gate::Handler(gate, true));
    auto started = a_->StartSendFilesWithTaskID(target_, {tree}, "  task-7  ");
    ASSERT_TRUE(started.ok());
    const std::string id = started->sessionId;
    ASSERT_TRUE(Eventually([&] { return State(id) == "awaiting_confirm"; }));
    EXPECT_EQ(a_->Transfer().TaskIDForSession(id), "task-7");
    EXPECT_EQ(gate->TaskID(), "task-7");
    ASSERT_TRUE(a_->UpdateSessionState(id, "cancelled").ok());
    ASSERT_TRUE(Eventually([&] { return !sink_->Lines("async send session failed").empty(); }));
    EXPECT_EQ(State(id), "cancelled");
    EXPECT_TRUE(Eventually([&] { return a_->Transfer().TaskIDForSession(id).empty(); }));
    gate->Release();
  }
  {  // refuse
    b_->SetReceiveRequestHandler([](const protocol::SendRequest&, const std::function<void()>&) {
      protocol::SendResponse r;
      r.accepted = false;
      r.reason = "not today";
      return r;
    });
    const auto t0 = std::chrono::steady_clock::now();
    Error e = a_->SendFiles(target_, {tree});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // a scanner left blocked would hang it
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.message().find("not today"), std::string::npos) << e.message();
    EXPECT_EQ(State(NewestID()), "failed");
  }
  {  // blank task id
    auto gate = std::make_shared<Gate>();
    gate->Release();
    b_->SetReceiveRequestHandler(Gate::Handler(gate, false));
    WriteAll(src("t.txt"), "t");
    auto started = a_->StartSendFilesWithTaskID(target_, {src("t.txt")}, "   ");
    ASSERT_TRUE(started.ok());
    ASSERT_TRUE(Eventually([&] { return State(started->sessionId) == "completed"; }));
    EXPECT_EQ(gate->TaskID(), "");
  }
}

}  // namespace
}  // namespace drovel::service
