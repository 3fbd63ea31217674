/*
 * Checks the transfer engine from its plain functions up to whole sends: profile settings, retry
 * classes, digests, plans, the buffer pool, and session ids and slots. Settings come from a map
 * where the function takes a lookup; elsewhere the tests change the real environment, so they must
 * not run beside other threads that read the same variables. Files live in a scratch directory
 * made for each test. The last test drives a Manager and fills its slots with sends blocked on a
 * silent loopback listener.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/files.h"
#include "common/sys_net.h"
#include "common/sys_os.h"
#include "common/sys_testing.h"
#include "transfer/engine.h"
#include "transfer/manager.h"

namespace drovel::transfer {
namespace {

namespace fs = std::filesystem;
using common::Error;
using common::ErrorKind;

// The lookup holds its own copy of the map, so it may outlive the argument. A name not in the map
// reads as unset.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct TempDir {
  common::testing::ScratchDir scratch;
  // Initialised from `scratch`, which therefore has to be declared first.
  fs::path dir = fs::u8path(scratch.path());
  std::string File(const std::string& name, const std::string& data) {
    auto p = (dir / name).string();
    // Binary mode keeps the bytes as given on Windows too, so sizes and digests match. The
    // temporary stream closes at the end of the statement, before the path is used.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
};

TEST(Profiles, ChunkResumeAndFlushTable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string profile;
    int64_t chunk, resume, flush;
  };
  Knobs k;  // stable chunk 262144, resume threshold 1 MiB
  // The "fast" chunk is held between 262144 and 1048576: 1000 is raised and 4000000 lowered. Its
  // flush threshold is four chunks by default (4 * 524288 = 2097152); an override is held between
  // one chunk and 4194304. An unknown profile behaves like "stable", which flushes every chunk.
  const std::vector<Case> cases = {
      {{}, "stable", 262144, 1048576, 0},
      {{}, "fast", 524288, 8388608, 2097152},
      {{}, "anything", 262144, 1048576, 0},
      {{{"DROVEL_FLOW_CHUNK_SIZE_FAST", "4000000"}}, "fast", 1048576, 8388608, 4194304},
      {{{"DROVEL_FLOW_CHUNK_SIZE_FAST", "1000"}}, "fast", 262144, 8388608, 1048576},
      {{{"DROVEL_BUFFERED_FLUSH_BYTES_FAST", "1000"}}, "fast", 524288, 8388608, 524288},
      {{{"DROVEL_BUFFERED_FLUSH_BYTES_FAST", "99999999"}}, "fast", 524288, 8388608, 4194304},
      {{{"DROVEL_BUFFERED_FLUSH_BYTES_FAST", "3000000"}}, "fast", 524288, 8388608, 3000000},
      {{{"DROVEL_SMALL_FILE_RESUME_THRESHOLD_FAST", "5"}}, "fast", 524288, 5, 2097152},
  };
  for (const auto& c : cases) {
    auto env = Env(c.env);
    auto s = profileSettings(k, c.profile, env);
    EXPECT_EQ(s.chunkSize, c.chunk) << c.profile;
    EXPECT_EQ(s.resumeThreshold, c.resume) << c.profile;
    EXPECT_EQ(bufferedFlushThreshold(c.profile, s.chunkSize, env), c.flush) << c.profile;
  }
  Knobs big;
  // A knob above the 8388608 of "fast" carries over to it, while the 1 MiB knob in the rows above
  // does not lower it.
  big.smallFileResumeThreshold = 20000000;
  EXPECT_EQ(profileSettings(big, "fast", Env({})).resumeThreshold, 20000000);
}

TEST(Profiles, SegmentSizesAndTinyThresholds) {
  (void)common::os::UnsetEnv("DROVEL_MANIFEST_SEGMENT_SIZE");
  (void)common::os::UnsetEnv("DROVEL_MANIFEST_SEGMENT_SIZE_FAST");
  // With nothing set, "stable" starts with a small segment and then grows, while "fast" starts
  // large.
  EXPECT_EQ(initialManifestSegmentSize("stable"), 128);
  EXPECT_EQ(manifestSegmentSize("stable"), 1024);
  EXPECT_EQ(initialManifestSegmentSize("fast"), 2048);
  (void)common::os::SetEnv("DROVEL_MANIFEST_SEGMENT_SIZE", "50");
  // The general variable replaces both the first and the later limit, for either profile.
  EXPECT_EQ(initialManifestSegmentSize("stable"), 50);
  EXPECT_EQ(manifestSegmentSize("fast"), 50);
  (void)common::os::SetEnv("DROVEL_MANIFEST_SEGMENT_SIZE", "99999");
  // Values above 4096 are cut to 4096.
  EXPECT_EQ(manifestSegmentSize("stable"), 4096);
  (void)common::os::UnsetEnv("DROVEL_MANIFEST_SEGMENT_SIZE");
  EXPECT_EQ(TinyFileEventThreshold("stable", Env({})), 32768);
  EXPECT_EQ(TinyFileEventThreshold("fast", Env({})), 131072);
  // Zero is not accepted as a threshold; the default of 32768 stays.
  EXPECT_EQ(TinyFileEventThreshold("stable", Env({{"DROVEL_TINY_FILE_EVENT_THRESHOLD_STABLE", "0"}})), 32768);
}

TEST(RetryClasses, FromCategoriesAndProtocolTexts) {
  // `retry` is the answer expected when retrying is allowed.
  struct Case {
    Error err;
    std::string cls;
    bool retry;
  };
  // Several rows show the text deciding before the category. Both "context deadline exceeded" and
  // "i/o timeout" are kTimeout, but the first is the caller's own limit and permanent, while the
  // second is retried. A kNetwork "EOF" is classed "io". Generic errors are sorted by texts such
  // as "hash mismatch". For local files, a permission error is final, but a missing file is
  // retried.
  const std::vector<Case> cases = {
      {Error("context canceled", ErrorKind::kCancelled), "permanent", false},
      {Error("dial tcp x: context deadline exceeded", ErrorKind::kTimeout), "permanent", false},
      {Error("session cancelled", ErrorKind::kCancelled), "remote", false},
      {Error("user pressed stop", ErrorKind::kCancelled), "remote", false},
      {Error("remote cancelled transfer: disk full", ErrorKind::kRemote), "remote", false},
      {Error("hash mismatch: a.bin", ErrorKind::kGeneric), "integrity", false},
      {Error("size check failed", ErrorKind::kIntegrity), "integrity", false},
      {Error("pinned certificate mismatch", ErrorKind::kGeneric), "auth", false},
      {Error("handshake rejected: no", ErrorKind::kRemote), "auth", false},
      {Error("peer refused", ErrorKind::kAuth), "auth", false},
      {Error("i/o timeout", ErrorKind::kTimeout), "timeout", true},
      {Error("try later", ErrorKind::kTemporary), "temporary", true},
      {Error("EOF", ErrorKind::kNetwork), "io", true},
      {Error("read: EOF", ErrorKind::kNetwork), "io", true},
      // Whatever the system calls them: a network failure by category.
      {Error("write: whatever the platform says", ErrorKind::kNetwork), "network", true},
      {Error("dial tcp 1.2.3.4:5: refused in any wording", ErrorKind::kNetwork), "network", true},
      {Error("use of closed network connection", ErrorKind::kNetwork), "network", true},
      {FileError("open", "/x", EACCES), "permanent", false},
      {FileError("open", "/x", EPERM), "permanent", false},
      {FileError("open", "/x", ENOENT), "io", true},
      {FileError("read", "/x", EIO), "io", true},
      {Error("send request rejected: busy", ErrorKind::kRemote), "permanent", false},
      {Error("send request failed [INTERNAL]: x", ErrorKind::kRemote), "permanent", false},
      {Error("file shrank while sending: a", ErrorKind::kPermanent), "permanent", false},
      {Error("resume rejected: x", ErrorKind::kGeneric), "remote", false},
      {Error("remote error [X]: y", ErrorKind::kRemote), "remote", false},
      {Error("something odd", ErrorKind::kGeneric), "io", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyRetryClass(c.err), c.cls) << c.err.message();
    auto [retry, cls] = shouldRetryError(c.err, true);
    EXPECT_EQ(retry, c.retry) << c.err.message();
    EXPECT_EQ(cls, c.cls);
    // Without permission to retry the answer is no, whatever the class.
    EXPECT_FALSE(shouldRetryError(c.err, false).first);
  }
  // No error means nothing to retry, though a class is still returned.
  auto none = shouldRetryError(Error(), true);
  EXPECT_FALSE(none.first);
  EXPECT_EQ(none.second, "permanent");
}

TEST(Hashing, FileSHA256AndLimit) {
  TempDir t;
  // Well-known SHA-256 results. The million letters exceed the 262144 bytes of a default file
  // buffer, so the digest has to hold over more than one read of that size.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto p = t.File("f" + std::to_string(i), cases[i].first);
    auto d = FileSHA256(p);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, cases[i].second);
  }
  auto missing = FileSHA256((t.dir / "nope").string());
  ASSERT_FALSE(missing.ok());
  // The category has to survive from the failed open, since callers tell errors apart by it.
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));

  // One file exactly at the limit of 100 bytes and one just above it.
  auto small = t.File("small", std::string(100, 'x'));
  auto bigger = t.File("bigger", std::string(101, 'x'));
  (void)common::os::SetEnv("DROVEL_HASH_PRECALC_LIMIT_BYTES", "100");
  // The limit is inclusive: 100 bytes are still hashed, giving 64 hex characters. The known size
  // of 0 makes the function take the size from the file.
  EXPECT_EQ(fileStatAndHash(small, 0, true)->second.size(), 64u);
  // Above the limit the digest is left empty without an error, and the size is still reported.
  EXPECT_EQ(fileStatAndHash(bigger, 0, true)->second, "");
  EXPECT_EQ(fileStatAndHash(bigger, 0, true)->first, 101);
  (void)common::os::SetEnv("DROVEL_HASH_PRECALC_LIMIT_BYTES", "0");
  // Zero lifts the limit.
  EXPECT_EQ(fileStatAndHash(bigger, 0, true)->second.size(), 64u);
  (void)common::os::SetEnv("DROVEL_HASH_PRECALC_LIMIT_BYTES", "-5");
  // A negative value is not used; the default of 512 MiB applies.
  EXPECT_EQ(hashPrecalcLimitBytes(), 536870912);
  (void)common::os::UnsetEnv("DROVEL_HASH_PRECALC_LIMIT_BYTES");
  // Without `hash` there is no digest, however small the file.
  EXPECT_EQ(fileStatAndHash(small, 0, false)->second, "");
}

TEST(Plans, EntriesFromItems) {
  TempDir t;
  // The upper-case extension checks that the MIME type is found regardless of case.
  auto f = t.File("Photo.JPG", "12345");
  fs::create_directory(t.dir / "d");
  // Wine may be unable to make a link; a plain file then stands in for it.
  const bool have_link = common::testing::MakeSymlink("Photo.JPG", (t.dir / "ln").string(), false);
  if (!have_link) t.File("ln", "12345");
  std::vector<SendItem> items(4);
  items[0].path = f;
  // The blanks around the path must be gone from the manifest entry.
  items[0].relativePath = "  a/Photo.JPG ";
  items[0].media.intent = "photo";
  items[1].path = (t.dir / "d").string();
  items[1].kind = "directory";
  items[2].path = (t.dir / "ln").string();
  // A Windows path with no file behind it: its name must come out as "x.png" on other systems too.
  items[3].path = "C:\\pics\\x.png";
  items[3].kind = "file";
  items[3].size = 7;
  items[3].modifiedAt = 99;
  auto stable = buildSendPlansWithProfile({items[0], items[1], items[2]}, true, "stable");
  ASSERT_TRUE(stable.ok()) << stable.error().message();
  const auto& plans = stable->first;
  // Only "file" entries count towards the total: 5 bytes for the photo, and 5 more if a plain file
  // had to stand in for the link. The directory adds nothing.
  EXPECT_EQ(stable->second, have_link ? 5 : 10);
  EXPECT_EQ(plans[0].meta.fileId, 1);
  EXPECT_EQ(plans[0].meta.name, "Photo.JPG");
  EXPECT_EQ(plans[0].meta.mimeType, "image/jpeg");
  EXPECT_EQ(plans[0].meta.relativePath, "a/Photo.JPG");
  EXPECT_EQ(plans[0].meta.kind, "file");
  EXPECT_EQ(plans[0].meta.size, 5);
  EXPECT_EQ(plans[0].meta.media.intent, "photo");
  // The digest of the five bytes "12345".
  EXPECT_EQ(plans[0].meta.sha256, "5994471abb01112afcc18159f6cc74b4f511b99806da59b3caf5a9c173cacfc5");
  EXPECT_GT(plans[0].meta.modifiedAt, 0);
  EXPECT_EQ(plans[1].meta.kind, "directory");
  EXPECT_EQ(plans[1].meta.size, 0);
  EXPECT_EQ(plans[1].meta.sha256, "");
  EXPECT_EQ(plans[2].meta.kind, have_link ? "symlink" : "file");
  // Ids follow the item order and also count the entries that are not files.
  EXPECT_EQ(plans[2].meta.fileId, 3);
  // "fast" trusts a given time and kind: a path that does not exist is fine.
  auto fast = buildSendPlansWithProfile({items[3]}, false, "fast");
  ASSERT_TRUE(fast.ok());
  EXPECT_EQ(fast->first[0].meta.name, "x.png");
  EXPECT_EQ(fast->first[0].meta.modifiedAt, 99);
  EXPECT_EQ(fast->first[0].meta.size, 7);
  // "stable" looks at the file when the time is missing; the error stops the build.
  SendItem gone;
  gone.path = (t.dir / "gone").string();
  // The good item in front does not save the build: there is no partial result.
  auto bad = buildSendPlansWithProfile({items[0], gone}, false, "stable");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrorKind::kNotFound));
}

// Digests made on several threads land on their own entries, and the
// first failing item in manifest order is the error, whichever thread met
// it first; a context that ended stops the hashing.
TEST(Plans, DigestsOfManyFilesAndTheFirstFailure) {
  TempDir t;
  std::vector<SendItem> items;
  std::vector<std::string> want;
  // More files than the 4 hashing threads. Numbers 4, 9, 14 and 19 have 3 MiB plus i bytes, the
  // others i * 997, from 0 to 21934. Each is filled with its own letter, so a digest stored in the
  // wrong entry is noticed.
  for (int i = 0; i < 23; ++i) {
    // Sizes from empty to a few MiB, so the threads finish out of order.
    std::string data(static_cast<size_t>(i % 5 == 4 ? (3 << 20) + i : i * 997), static_cast<char>('a' + i));
    SendItem it;
    it.path = t.File("f" + std::to_string(i), data);
    it.kind = "file";
    it.size = static_cast<int64_t>(data.size());
    it.modifiedAt = 1;
    items.push_back(it);
    // The expected digests are made one by one on this thread, to compare with those made in
    // parallel.
    auto d = FileSHA256(it.path);
    ASSERT_TRUE(d.ok());
    want.push_back(*d);
  }
  auto all = buildSendPlansWithProfile(items, true, "fast");
  ASSERT_TRUE(all.ok()) << all.error().message();
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(all->first[i].meta.sha256, want[i]) << i;

  // A missing file late in the list and one early: the early one is told.
  auto broken = items;
  // Kind, size and time are kept from the real files, so under "fast" the missing paths are met
  // when hashing opens them.
  broken[19].path = (t.dir / "gone-late").string();
  broken[5].path = (t.dir / "gone-early").string();
  auto bad = buildSendPlansWithProfile(broken, true, "fast");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("gone-early"), std::string::npos) << bad.error().message();

  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  // Cancelled before the build starts, so the outcome does not depend on how fast the hashing is.
  cancel();
  auto stopped = buildSendPlansWithProfile(items, true, "fast", &ctx);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is(ErrorKind::kCancelled)) << stopped.error().message();
}

TEST(BufferPool, ExactLengthAndReuse) {
  auto a = getFileIOBuffer(0);
  EXPECT_EQ(a.size(), 262144u);
  // The storage is larger than the size asked for, so that a returned buffer can serve requests of
  // other sizes.
  EXPECT_GE(a.capacity(), 1048576u);
  // Noted before the move. Moving a vector hands over its storage, so the same address later
  // proves reuse.
  const char* data = a.data();
  putFileIOBuffer(std::move(a));
  // Shrinking to 4096 does not reallocate. The pool is shared by the process and may hold other
  // buffers, so this expects the one returned last to come out first.
  auto b = getFileIOBuffer(4096);
  EXPECT_EQ(b.size(), 4096u);
  EXPECT_EQ(b.data(), data);  // the pooled buffer came back
  // 3 MiB is above the 2 MiB limit for kept buffers, but the caller still gets the full size.
  auto huge = getFileIOBuffer(3 << 20);
  EXPECT_EQ(huge.size(), size_t{3} << 20);
  putFileIOBuffer(std::move(huge));  // too big to keep
  putFileIOBuffer(std::move(b));
}

TEST(Sends, GeneratedIdsAreUniqueAndSlotsEndWithContext) {
  common::testing::ScratchDir app_dir;
  const std::string app = app_dir.path();
  (void)common::os::SetEnv("DROVEL_APP_DATA_DIR", app);
  // Two slots, so that two blocked sends are enough to hold up a third. The data directory is set
  // above, before the Manager is made.
  Knobs k;
  k.tlsEnable = false;
  k.sessionConcurrency = 2;
  auto m = Manager::NewManager(logger::Logger(nullptr, logger::Level::kError), 0, k);
  // Subscribed before the first send, with room for 1000 events, so that none of the 16 ids is
  // missed.
  auto sub = m->SubscribeEvents(1000);
  // Every send fails fast (nothing to send) but publishes its id.
  std::vector<std::thread> ts;
  // Empty options fail at planning, before any dial, so nothing needs to listen on port 1. The 16
  // threads also have to share the two slots.
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&] { (void)m->Send(common::Context::Background(), "127.0.0.1:1", SendOptions{}); });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> ids;
  while (auto e = sub.events->TryTake()) ids.insert(e->sessionId);
  // A set drops duplicates, so 16 entries mean that no two sends got the same id.
  EXPECT_EQ(ids.size(), 16u);
  EXPECT_TRUE(ids.count("tx-1") && ids.count("tx-16"));

  // With both slots held by blocked streamed sends, a third send waits and
  // ends with its context.
  SendItemQueue q1(1), q2(1);
  common::TaskGroup g;
  auto [bctx, bcancel] = common::Context::WithCancel(common::Context::Background());
  // A listener that never answers keeps the two sends in their connect.
  common::net::Socket lfd;
  // The system completes TCP connects for a listening socket even if nobody accepts them, so the
  // sends get past the dial and wait for an answer.
  const int port = common::testing::LoopbackListener(lfd, 8);
  ASSERT_NE(port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  for (auto* q : {&q1, &q2}) {
    // `c` is an init-capture because a structured binding could not be captured directly before
    // C++20; `q` is copied because the loop variable changes.
    g.Go([&, q, c = bctx] {
      SendOptions o;
      o.sessionId = "hold";
      o.stream = q;
      (void)m->Send(c, addr, std::move(o));
    });
  }
  // Gives both sends time to take their slots; no event tells when they have.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto [tctx, tcancel] = common::Context::WithTimeout(common::Context::Background(), std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  Error e = m->Send(tctx, addr, SendOptions{});
  // The error kind proves the wait: had this send got a slot, its empty options would have failed
  // with kPermanent instead.
  EXPECT_TRUE(e.Is(ErrorKind::kTimeout)) << e.message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));  // not held until bcancel
  // Frees the two blocked sends. They must be done before the listener closes and the queues they
  // refer to go out of scope.
  bcancel();
  EXPECT_TRUE(g.Wait(std::chrono::seconds(30)));
  lfd.Close();
  sub.unsubscribe();
}

}  // namespace
}  // namespace drovel::transfer
