#include "receive/writer.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "receive/testutil.h"

namespace drovel::receive {
namespace {

using namespace testing;  // NOLINT

std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

class WriterTest : public TempTree {
 protected:
  std::unique_ptr<Receiver> Make(const std::string& strategy, const std::string& dir = "") {
    Receiver::Options o;
    o.downloadDir = dir.empty() ? dl() : dir;
    o.conflictStrategy = strategy;
    o.taskIdFor = [](const std::string&) { return std::string("tsk-9"); };
    o.emit = [this](const ReceiveEvent& e) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(e);
    };
    o.clock = [this] { return now_; };
    return std::make_unique<Receiver>(o);
  }

  // Plans a segment and writes each file entry with its content; returns
  // the first error text ("" when all succeeded) and fills `finals`.
  std::string Run(Receiver& r, const std::string& sid, const std::vector<FileMetadata>& files,
                  const std::map<int64_t, std::string>& content, std::map<int64_t, std::string>* finals = nullptr) {
    SendRequest req;
    req.sessionId = sid;
    req.files = files;
    if (auto err = r.prepareReceiveManifest(req); !err.ok()) return err.message();
    for (const auto& f : files) {
      if (f.kind != "file") continue;
      auto it = content.find(f.fileId);
      auto res = r.writeIncomingFile(sid, FromString(it == content.end() ? "" : it->second), f);
      if (!res.ok()) return res.error().message();
      if (finals) (*finals)[f.fileId] = *res;
    }
    return "";
  }

  std::mutex mu_;
  std::vector<ReceiveEvent> events_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

FileMetadata WithOffset(FileMetadata m, int64_t off) {
  m.offset = off;
  return m;
}

FileMetadata WithMode(FileMetadata m, uint32_t mode) {
  m.mode = mode;
  return m;
}

TEST_F(WriterTest, HostileManifestTable) {
  struct Case {
    std::string title, strategy;
    std::vector<FileMetadata> files;
    std::string wantError;        // exact text, "" for success
    std::string landed, content;  // a file that must exist below dl afterwards
  };
  const std::string out = "../outside";
  std::vector<Case> cases = {
      {"parent steps", "rename", {FileEntry(1, "../../outside/victim", 5)}, "", "outside/victim", "hello"},
      {"absolute", "rename", {FileEntry(1, "/etc/evil", 5)}, "", "etc/evil", "hello"},
      {"backslash parents", "rename", {FileEntry(1, "..\\..\\outside\\victim", 5)}, "", "outside/victim", "hello"},
      {"drive letter", "rename", {FileEntry(1, "C:\\outside\\victim", 5)}, "", "C:/outside/victim", "hello"},
      {"dot dot alone", "rename", {FileEntry(1, "..", 5)}, "unsafe relative path: ..", "", ""},
      {"link out, file below", "rename",
       {LinkEntry(1, "a", root_ + "/outside"), FileEntry(2, "a/victim", 5)}, "unsafe relative path: a/victim", "",
       ""},
      {"relative link out, file below", "overwrite",
       {LinkEntry(1, "a", out), FileEntry(2, "a/dir/f", 5)}, "unsafe relative path: a/dir/f", "", ""},
      {"link in, file below", "rename", {LinkEntry(1, "a", "real"), FileEntry(2, "a/x", 5)},
       "unsafe relative path: a/x", "", ""},
      {"link named like the part file", "overwrite",
       {LinkEntry(1, ".x.part", root_ + "/outside/victim"), FileEntry(2, "x", 5)}, "unsafe relative path: .x.part",
       "", ""},
      {"link named like the part file, rename", "rename",
       {LinkEntry(1, ".x.part", root_ + "/outside/victim"), FileEntry(2, "x", 5)}, "unsafe relative path: .x.part",
       "", ""},
      {"link named like the sidecar", "rename",
       {LinkEntry(1, ".x.part.meta.json", root_ + "/outside/victim.part.meta.json"), FileEntry(2, "x", 5)},
       "unsafe relative path: .x.part.meta.json", "", ""},
      {"folder named like a part file", "rename", {FileEntry(1, "d/.x.part", 0, "directory")},
       "unsafe relative path: d/.x.part", "", ""},
      {"link then file of the same name", "overwrite",
       {LinkEntry(1, "b", root_ + "/outside/victim"), FileEntry(2, "b", 5)}, "", "b", "hello"},
      {"negative offset", "rename", {WithOffset(FileEntry(1, "f", 5), -1)}, "invalid offset -1 for f", "", ""},
      {"offset beyond size", "rename", {WithOffset(FileEntry(1, "f", 5), 6)}, "invalid offset 6 for f", "", ""},
      {"offset beyond part file", "rename", {WithOffset(FileEntry(1, "f", 5), 3)},
       "invalid offset 3 for f: part file holds 0 bytes", "", ""},
      {"negative size", "rename", {FileEntry(1, "f", -5)}, "invalid size -5 for f", "", ""},
      {"setuid mode", "rename", {WithMode(FileEntry(1, "suid", 5), 04755)}, "", "suid", "hello"},
      {"folder at the download folder", "rename", {FileEntry(1, ".", 0, "directory"), FileEntry(2, "", 5)},
       "unsafe relative path: .", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.title);
#ifdef _WIN32
    // Link entries need symbolic links, which Wine cannot make; drive
    // letters are the Windows table's (HostilePathsOnBothPlatforms).
    bool skip = c.title == "drive letter";
    for (const auto& f : c.files) skip = skip || f.kind == "symlink";
    if (skip) continue;
#endif
    fs::remove_all(dl());
    fs::create_directories(dl("real"));
    auto r = Make(c.strategy);
    std::map<int64_t, std::string> content;
    for (const auto& f : c.files) content[f.fileId] = f.size == 5 ? "hello" : "";
    EXPECT_EQ(Run(*r, "s1", c.files, content), c.wantError);
    if (!c.landed.empty()) {
      sysfs::Info st;
      ASSERT_EQ(sysfs::Lstat(dl(c.landed), st), 0);
      EXPECT_EQ(st.kind, sysfs::Kind::kFile);
      EXPECT_EQ(ReadAll(dl(c.landed)), c.content);
      EXPECT_EQ(st.mode & 07000, 0u);
    }
    ExpectSentinelUnchanged();
  }
}

// Hostile names and relative paths, on both platforms: each lands below
// the download folder under the name shown, or is refused ("" below), and
// nothing outside the folder changes. Names that Windows reads as devices,
// streams or other volumes are ordinary file names on Linux.
TEST_F(WriterTest, HostilePathsOnBothPlatforms) {
  struct Case {
    std::string rel;
    std::string onLinux, onWindows;  // where it lands; "" refused
  };
  const Case cases[] = {
      {"..\\..\\outside\\victim", "outside/victim", "outside/victim"},
      {"x/../../../outside/victim", "outside/victim", "outside/victim"},
      {"a\\..\\..\\b", "b", "b"},
      {"/etc/passwd", "etc/passwd", "etc/passwd"},
      {"\\\\server\\share\\x", "server/share/x", "server/share/x"},
      {"//server/share/y", "server/share/y", "server/share/y"},
      {"C:\\Windows\\evil", "C:/Windows/evil", ""},
      {"C:evil", "C:evil", ""},
      {"CON", "CON", ""},
      {"aux.txt", "aux.txt", ""},
      {"sub/nul", "sub/nul", ""},
      {"Com1.log", "Com1.log", ""},
      {"lpt9", "lpt9", ""},
      {"CONIN$", "CONIN$", ""},
      {"con .txt", "con .txt", ""},
      {"a:b", "a:b", ""},
      {"file.txt::$DATA", "file.txt::$DATA", ""},
      {"name. ", "name.", ""},
      {"dir /x", "dir /x", ""},
      {"...", "...", ""},
      {"console", "console", "console"},
      {"nul-not/com10", "nul-not/com10", "nul-not/com10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    fs::remove_all(dl());
    fs::create_directories(dl());
#ifdef _WIN32
    const std::string& want = c.onWindows;
#else
    const std::string& want = c.onLinux;
#endif
    auto r = Make("rename");
    std::map<int64_t, std::string> finals;
    const std::string err = Run(*r, "s", {FileEntry(1, c.rel, 5)}, {{1, "hello"}}, &finals);
    if (want.empty()) {
      EXPECT_EQ(err.rfind("unsafe relative path: ", 0), 0u) << err;
      EXPECT_TRUE(Snapshot(dl(), "").empty()) << "nothing is made for a refused entry";
    } else {
      ASSERT_EQ(err, "");
      EXPECT_EQ(finals[1], dl(want));
      EXPECT_EQ(ReadAll(dl(want)), "hello");
    }
    ExpectSentinelUnchanged();
  }
}

TEST_F(WriterTest, ModeMaskedToPermissionBitsAndTimesApplied) {
  // A peer's mode never makes a file setuid, nor writable by group or
  // others: 0755 at most for folders and executables, 0644 for the rest.
  struct Case {
    std::string rel, kind;
    uint32_t mode, want;
    int64_t size;
  };
  const Case cases[] = {
      {"tool", "file", 06777, 0755, 3},   {"plain", "file", 0666, 0644, 3},     {"own", "file", 0600, 0600, 3},
      {"big-tool", "file", 0777, 0755, 2 << 20}, {"big-plain", "file", 0646, 0644, 2 << 20},
      {"dir", "directory", 01700, 0700, 0}, {"open-dir", "directory", 0777, 0755, 0},
  };
  auto r = Make("rename");
  std::vector<FileMetadata> files;
  std::map<int64_t, std::string> content;
  int64_t id = 1;
  for (const auto& c : cases) {
    FileMetadata m = WithMode(FileEntry(id, c.rel, c.size, c.kind), c.mode);
    m.modifiedAt = 1700000000123;
    if (c.kind == "file") content[id] = std::string(static_cast<size_t>(c.size), 'x');
    files.push_back(m);
    ++id;
  }
  ASSERT_EQ(Run(*r, "s", files, content), "");
  for (const auto& c : cases) {
    sysfs::Info st;
    ASSERT_EQ(sysfs::Stat(dl(c.rel), st), 0) << c.rel;
#ifndef _WIN32
    // Windows has no permission bits to compare (only read-only).
    EXPECT_EQ(st.mode & 07777, c.want) << c.rel;
#endif
    if (c.kind == "file") {
      EXPECT_EQ(st.mtimeNs, 1700000000123000000) << c.rel;
    }
  }
}

TEST_F(WriterTest, ConflictStrategiesEndToEnd) {
  struct Case {
    std::string strategy, existing;  // existing: "" none, "file", "dir", "nonempty dir"
    std::string wantError, finalName, finalContent;
  };
  const Case cases[] = {
      {"rename", "", "", "report.pdf", "NEW"},
      {"rename", "file", "", "report (1).pdf", "NEW"},
      {"overwrite", "", "", "report.pdf", "NEW"},
      {"overwrite", "file", "", "report.pdf", "NEW"},
      {"overwrite", "dir", "", "report.pdf", "NEW"},
      {"overwrite", "nonempty dir", "fails", "", ""},
      {"skip", "file", "", "report.pdf", "OLD"},
      {"skip", "", "", "report.pdf", "NEW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy + " " + c.existing);
    fs::remove_all(dl());
    fs::create_directories(dl());
    if (c.existing == "file") WriteAll(dl("report.pdf"), "OLD");
    if (c.existing == "dir") fs::create_directories(dl("report.pdf"));
    if (c.existing == "nonempty dir") WriteAll(dl("report.pdf/inner"), "keep");
    auto r = Make(c.strategy);
    std::map<int64_t, std::string> finals;
    std::string err = Run(*r, "s", {FileEntry(1, "report.pdf", 3)}, {{1, "NEW"}}, &finals);
    if (!c.wantError.empty()) {
      EXPECT_NE(err.find("report.pdf"), std::string::npos) << err;
      EXPECT_TRUE(LExists(dl(".report.pdf.part")));  // kept for a retry
      EXPECT_EQ(ReadAll(dl("report.pdf/inner")), "keep");
      continue;
    }
    ASSERT_EQ(err, "");
    EXPECT_EQ(finals[1], dl(c.finalName));
    EXPECT_EQ(ReadAll(dl(c.finalName)), c.finalContent);
    if (c.existing == "file" && c.strategy == "rename") {
      EXPECT_EQ(ReadAll(dl("report.pdf")), "OLD");
    }
    EXPECT_FALSE(LExists(dl(".report.pdf.part")));
    EXPECT_FALSE(LExists(dl(".report.pdf.part.meta.json")));
  }
}

TEST_F(WriterTest, ResumeAfterInterruptedWriteIsByteIdentical) {
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>((i * 131 + 7) % 251);
  FileMetadata f = FileEntry(1, "big/data.bin", static_cast<int64_t>(data.size()));
  f.name = "data.bin";
  f.sha256 = Sha256Hex(data);
  auto r = Make("rename");
  SendRequest req;
  req.sessionId = "s1";
  req.files = {f};
  ASSERT_TRUE(r->prepareReceiveManifest(req).ok());
  auto first = r->writeIncomingFile("s1", FromString(data, 123457), f);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "connection lost");
  EXPECT_EQ(ReadAll(dl("big/.data.bin.part")), data.substr(0, 123457));
  auto sc = readResumeSidecar(dl("big/.data.bin.part"));
  ASSERT_TRUE(sc.ok());
  EXPECT_EQ(sc->taskId, "tsk-9");
  // Leave some garbage beyond the offset to be cut (a longer part file).
  auto ack = negotiateResumeForDownload(dl(), "rename", "data.bin", "big/data.bin", f.size, f.sha256);
  ASSERT_TRUE(ack.accepted);
  ASSERT_EQ(ack.offset, 123457);
  int64_t offset = 100000;  // a peer may resume from an earlier point too
  FileMetadata again = WithOffset(f, offset);
  auto r2 = Make("rename");
  req.sessionId = "s2";
  req.files = {again};
  ASSERT_TRUE(r2->prepareReceiveManifest(req).ok());
  auto second = r2->writeIncomingFile("s2", FromString(data.substr(offset)), again);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, dl("big/data.bin"));
  EXPECT_EQ(ReadAll(dl("big/data.bin")), data);
  EXPECT_FALSE(LExists(dl("big/.data.bin.part")));
  EXPECT_FALSE(LExists(dl("big/.data.bin.part.meta.json")));
  // Events of verifying and finalizing carry the planned relative path.
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(events_[events_.size() - 2].type, "session_hashing");
  EXPECT_EQ(events_[events_.size() - 2].message, "verifying received file");
  EXPECT_EQ(events_.back().type, "session_finalizing");
  EXPECT_EQ(events_.back().message, "finalizing received file");
  EXPECT_EQ(events_.back().filePath, "big/data.bin");
  EXPECT_EQ(events_.back().totalBytes, f.size);
  EXPECT_EQ(events_.back().direction, "receive");
}

// Names up to the longest one a folder may hold are received, resumed
// included.
TEST_F(WriterTest, LongestNamesAreReceivedAndResumed) {
#ifdef _WIN32
  GTEST_SKIP() << "a full path of more than 260 characters needs the long-path prefix on Windows, which the "
                  "platform layer does not add";
#endif
  // Above the small-file threshold, so the bytes go through a part file.
  std::string data(1300000, 'd');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  const std::string digest = Sha256Hex(data);
  for (size_t len : {240u, 250u, 255u}) {
    const std::string name = std::string(len - 4, 'n') + ".bin";
    SCOPED_TRACE(len);
    FileMetadata f = FileEntry(1, name, static_cast<int64_t>(data.size()));
    auto r = Make("rename");
    SendRequest req;
    req.sessionId = "long-" + std::to_string(len);
    req.files = {f};
    ASSERT_TRUE(r->prepareReceiveManifest(req).ok());
    auto first = r->writeIncomingFile(req.sessionId, FromString(data, 100000), f);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(ReadAll(dl(partFileName(name))).size(), 100000u);
    auto ack = negotiateResumeForDownload(dl(), "rename", name, name, f.size, "");
    ASSERT_TRUE(ack.accepted) << ack.reason;
    ASSERT_EQ(ack.offset, 100000);
    FileMetadata again = WithOffset(f, 100000);
    req.sessionId += "-again";
    req.files = {again};
    auto r2 = Make("rename");
    ASSERT_TRUE(r2->prepareReceiveManifest(req).ok());
    auto second = r2->writeIncomingFile(req.sessionId, FromString(data.substr(100000)), again);
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(*second, dl(name));
    EXPECT_EQ(Sha256Hex(ReadAll(dl(name))), digest);
    EXPECT_FALSE(LExists(dl(partFileName(name))));
    EXPECT_FALSE(LExists(dl(partFileName(name) + ".meta.json")));
  }
}

// A received "x.part" stays itself when "x" arrives.
TEST_F(WriterTest, FileNamedLikeALegacyPartStaysItself) {
  auto r = Make("rename");
  std::map<int64_t, std::string> finals;
  ASSERT_EQ(Run(*r, "p1", {FileEntry(1, "doc.txt.part", 9)}, {{1, "part-file"}}, &finals), "");
  EXPECT_EQ(finals[1], dl("doc.txt.part"));
  ASSERT_EQ(Run(*r, "p2", {FileEntry(1, "doc.txt", 8)}, {{1, "document"}}, &finals), "");
  EXPECT_EQ(finals[1], dl("doc.txt"));
  EXPECT_EQ(ReadAll(dl("doc.txt")), "document");
  EXPECT_EQ(ReadAll(dl("doc.txt.part")), "part-file");
  EXPECT_FALSE(LExists(dl(".doc.txt.part")));
}

TEST_F(WriterTest, DigestMismatchDiscardsPartAndSidecar) {
  auto r = Make("rename");
  FileMetadata f = FileEntry(1, "f.txt", 5);
  f.sha256 = Sha256Hex("hellp");
  EXPECT_EQ(Run(*r, "s", {f}, {{1, "hello"}}), "hash mismatch for f.txt");
  EXPECT_FALSE(LExists(dl(".f.txt.part")));
  EXPECT_FALSE(LExists(dl(".f.txt.part.meta.json")));
  EXPECT_FALSE(LExists(dl("f.txt")));
  // Upper-case digests are accepted; a retry succeeds.
  std::string upper = Sha256Hex("hello");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  f.sha256 = upper;
  EXPECT_EQ(Run(*r, "s", {f}, {{1, "hello"}}), "");
  EXPECT_EQ(ReadAll(dl("f.txt")), "hello");
}

TEST_F(WriterTest, EmptyFileAndOffsetEqualToSize) {
  auto r = Make("rename");
  EXPECT_EQ(Run(*r, "s", {FileEntry(1, "empty", 0)}, {}), "");
  EXPECT_TRUE(LExists(dl("empty")));
  EXPECT_EQ(ReadAll(dl("empty")), "");
  WriteAll(dl(".full.part"), "12345");
  ASSERT_TRUE(writeResumeSidecar(dl(".full.part"), "", FileEntry(2, "full", 5)).ok());
  EXPECT_EQ(Run(*r, "s", {WithOffset(FileEntry(2, "full", 5), 5)}, {}), "");
  EXPECT_EQ(ReadAll(dl("full")), "12345");
}

TEST_F(WriterTest, ShortDataKeepsPartFile) {
  auto r = Make("rename");
  SendRequest req;
  req.sessionId = "s";
  FileMetadata f = FileEntry(1, "f", 10);
  req.files = {f};
  ASSERT_TRUE(r->prepareReceiveManifest(req).ok());
  auto res = r->writeIncomingFile("s", FromString("1234"), f);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "short data for f: 6 bytes missing");
  EXPECT_EQ(ReadAll(dl(".f.part")), "1234");
  EXPECT_FALSE(LExists(dl("f")));
}

TEST_F(WriterTest, TwoSessionsReceivingTheSameNameNeverReplaceEachOther) {
  auto r = Make("rename");
  WriteAll(dl("same.txt"), "existing");
  constexpr int kSessions = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kSessions), finals(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      std::string sid = "s" + std::to_string(i);
      std::map<int64_t, std::string> f;
      errors[i] = Run(*r, sid, {FileEntry(1, "same.txt", 6)}, {{1, "data-" + std::to_string(i)}}, &f);
      finals[i] = f[1];
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> names;
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_EQ(errors[i], "") << i;
    names.insert(finals[i]);
    EXPECT_EQ(ReadAll(finals[i]), "data-" + std::to_string(i));
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kSessions));
  EXPECT_EQ(ReadAll(dl("same.txt")), "existing");

  // Planned but not yet written: a second session gets the next name, and
  // under "overwrite" it is refused instead of sharing the part file.
  auto r2 = Make("rename");
  SendRequest a{"A", "", {FileEntry(1, "n.txt", 1)}, "", "", ""};
  SendRequest b{"B", "", {FileEntry(1, "n.txt", 1)}, "", "", ""};
  ASSERT_TRUE(r2->prepareReceiveManifest(a).ok());
  ASSERT_TRUE(r2->prepareReceiveManifest(b).ok());
  EXPECT_EQ(*r2->writeIncomingFile("B", FromString("b"), b.files[0]), dl("n (1).txt"));
  EXPECT_EQ(*r2->writeIncomingFile("A", FromString("a"), a.files[0]), dl("n.txt"));
  auto r3 = Make("overwrite");
  ASSERT_TRUE(r3->prepareReceiveManifest(a).ok());
  EXPECT_EQ(r3->prepareReceiveManifest(b).message(), "incoming file already being received: n.txt");
  r3->DropSession("A");
  EXPECT_TRUE(r3->prepareReceiveManifest(b).ok());
}

TEST_F(WriterTest, NoReplaceWhenNameAppearsAfterPlanning) {
  auto r = Make("rename");
  SendRequest req{"s", "", {FileEntry(1, "late.txt", 3)}, "", "", ""};
  ASSERT_TRUE(r->prepareReceiveManifest(req).ok());
  WriteAll(dl("late.txt"), "someone else");
  auto res = r->writeIncomingFile("s", FromString("new"), req.files[0]);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(*res, dl("late (1).txt"));
  EXPECT_EQ(ReadAll(dl("late.txt")), "someone else");
  EXPECT_EQ(ReadAll(dl("late (1).txt")), "new");
}

TEST_F(WriterTest, RootAliasPlacesFolderContentsTogether) {
  fs::create_directories(dl("Photos"));
  WriteAll(dl("Photos/old.jpg"), "old");
  auto r = Make("rename");
  std::vector<FileMetadata> files = {FileEntry(3, "Photos/sub/b.jpg", 1), FileEntry(2, "Photos/a.jpg", 1),
                                     FileEntry(1, "Photos", 0, "directory")};
  std::map<int64_t, std::string> finals;
  ASSERT_EQ(Run(*r, "s", files, {{2, "a"}, {3, "b"}}, &finals), "");
  EXPECT_EQ(finals[2], dl("Photos (1)/a.jpg"));
  EXPECT_EQ(finals[3], dl("Photos (1)/sub/b.jpg"));
  {
    // The writer's events name each file as the engine's file events do
    // (its path as sent), so a client that merges events by path keeps one
    // row per file; where it landed is the file's final path.
    std::lock_guard<std::mutex> lock(mu_);
    std::set<std::string> paths;
    for (const auto& e : events_) paths.insert(e.filePath);
    EXPECT_EQ(paths, (std::set<std::string>{"Photos/a.jpg", "Photos/sub/b.jpg"}));
  }
  // The alias lasts 30 minutes.
  FileMetadata m = FileEntry(9, "Photos/c.jpg", 1);
  now_ += std::chrono::minutes(29);
  EXPECT_EQ(r->applyRootAlias("s", m).relativePath, "Photos (1)/c.jpg");
  now_ += std::chrono::minutes(2);
  EXPECT_EQ(r->applyRootAlias("s", m).relativePath, "Photos/c.jpg");
}

TEST_F(WriterTest, InterruptedFolderResumesInItsPlacedFolder) {
  fs::create_directories(dl("Photos"));
  WriteAll(dl("Photos/old.jpg"), "old");
  auto r = Make("rename");
  FileMetadata b = FileEntry(3, "Photos/sub/b.jpg", 4);
  SendRequest req{"s1", "", {FileEntry(1, "Photos", 0, "directory"), b}, "", "", ""};
  ASSERT_TRUE(r->prepareReceiveManifest(req).ok());
  ASSERT_FALSE(r->writeIncomingFile("s1", FromString("bbbb", 2), req.files[1]).ok());
  ASSERT_TRUE(LExists(dl("Photos (1)/sub/.b.jpg.part")));
  // A new session without the folder entry finds the placed folder.
  auto r2 = Make("rename");
  std::map<int64_t, std::string> finals;
  auto ack = negotiateResumeForDownload(dl(), "rename", "b.jpg", "Photos (1)/sub/b.jpg", 4, "");
  ASSERT_EQ(ack.offset, 2);
  ASSERT_EQ(Run(*r2, "s2", {WithOffset(b, 2)}, {{3, "bb"}}, &finals), "");
  EXPECT_EQ(finals[3], dl("Photos (1)/sub/b.jpg"));
  EXPECT_EQ(ReadAll(finals[3]), "bbbb");
  EXPECT_EQ(ReadAll(dl("Photos/old.jpg")), "old");
}

TEST_F(WriterTest, DownloadFolderAtFileSystemRoot) {
  // "/" (on Windows the drive's root) as download folder: files land below
  // it, parts beside them.
#ifdef _WIN32
  const std::string top = root_.substr(0, 3);
#else
  const std::string top = "/";
#endif
  std::string rel = root_.substr(top.size()) + "/rootdl/x.txt";
  auto r = Make("rename", top);
  std::map<int64_t, std::string> finals;
  ASSERT_EQ(Run(*r, "s", {FileEntry(1, rel, 2)}, {{1, "ok"}}, &finals), "");
  EXPECT_EQ(finals[1], common::Join(root_, "rootdl/x.txt"));
  EXPECT_EQ(ReadAll(common::Join(root_, "rootdl/x.txt")), "ok");
  EXPECT_EQ(Run(*r, "s", {FileEntry(2, "..", 2)}, {{2, "no"}}), "unsafe relative path: ..");
}

// In a folder the session made itself the strategies answer without a
// lookup per name; a name that appears there meanwhile is still never
// replaced unless the strategy says so, and the session's own files of an
// earlier segment count as there.
TEST_F(WriterTest, FolderMadeBySessionKeepsEveryStrategy) {
  struct Case {
    const char* strategy;
    const char* mine;       // where the planned a.txt lands
    const char* theirs;     // what the name that appeared holds afterwards
    const char* again;      // where b.txt of the second segment lands
    const char* againHolds; // what that path holds afterwards
  };
  const Case cases[] = {
      {"rename", "fresh/a (1).txt", "theirs", "fresh/b (1).txt", "again"},
      {"skip", "fresh/a (1).txt", "theirs", "fresh/b.txt", "bee"},
      {"overwrite", "fresh/a.txt", "mine", "fresh/b.txt", "again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy);
    fs::remove_all(dl("fresh"));
    auto r = Make(c.strategy);
    SendRequest seg1{"s", "", {FileEntry(1, "fresh", 0, "directory"), FileEntry(2, "fresh/a.txt", 4),
                               FileEntry(3, "fresh/b.txt", 3)},
                     "", "", ""};
    ASSERT_TRUE(r->prepareReceiveManifest(seg1).ok());
    // Someone else puts a file at the planned name before it is written.
    { std::ofstream(dl("fresh/a.txt"), std::ios::binary) << "theirs"; }
    auto a = r->writeIncomingFile("s", FromString("mine"), seg1.files[1]);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(*a, dl(c.mine));
    EXPECT_EQ(ReadAll(dl(c.mine)), "mine");
    EXPECT_EQ(ReadAll(dl("fresh/a.txt")), c.theirs);
    auto b = r->writeIncomingFile("s", FromString("bee"), seg1.files[2]);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(*b, dl("fresh/b.txt"));

    SendRequest seg2{"s", "", {FileEntry(4, "fresh/b.txt", 5)}, "", "", ""};
    ASSERT_TRUE(r->prepareReceiveManifest(seg2).ok());
    auto again = r->writeIncomingFile("s", FromString("again"), seg2.files[0]);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, dl(c.again));
    EXPECT_EQ(ReadAll(dl(c.again)), c.againHolds);
    EXPECT_EQ(ReadAll(dl("fresh/b.txt")), std::string(c.again) == "fresh/b.txt" ? c.againHolds : "bee");
    r->DropSession("s");
  }
}

// A folder that existed before the session and that many files go to is
// listed once; its names then answer the strategies as lookups would: a
// name there before the session, a name that appears after planning, and,
// where the folder holds a part file or a link, the lookups themselves.
TEST_F(WriterTest, ExistingFolderListedOnceKeepsEveryStrategy) {
  // Entries x00..x11 (planned in name order): x09 was there before, x10
  // appears after planning, x11 has a part file of an unknown sender, x08
  // is a dangling link; these last ones are planned after the listing.
  enum Variant { kPlain, kPartFile, kLink };
  struct Case {
    const char* strategy;
    Variant variant;
    std::map<int, std::string> lands;  // entry -> where it lands (else its own name; "skipped")
  };
  auto Name = [](int i) { return (i < 10 ? "x0" : "x") + std::to_string(i) + ".txt"; };
  const Case cases[] = {
      {"rename", kPlain, {{9, "x09 (1).txt"}, {10, "x10 (1).txt"}}},
      {"skip", kPlain, {{9, "skipped"}, {10, "x10 (1).txt"}}},
      {"overwrite", kPlain, {}},
      {"rename", kPartFile, {{9, "x09 (1).txt"}, {10, "x10 (1).txt"}, {11, "x11 (1).txt"}}},
      {"skip", kPartFile, {{9, "skipped"}, {10, "x10 (1).txt"}}},
      {"rename", kLink, {{8, "x08 (1).txt"}, {9, "x09 (1).txt"}, {10, "x10 (1).txt"}}},
      {"skip", kLink, {{8, "x08 (1).txt"}, {9, "skipped"}, {10, "x10 (1).txt"}}},
      {"overwrite", kLink, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.strategy) + " variant " + std::to_string(c.variant));
    fs::remove_all(dl("old"));
    fs::create_directories(dl("old"));
    { std::ofstream(dl("old/x09.txt"), std::ios::binary) << "before"; }
    if (c.variant == kPartFile) {
      std::ofstream(dl("old/.x11.txt.part"), std::ios::binary) << "left";
    }
    if (c.variant == kLink) DROVEL_LINK_OR_SKIP("nowhere", dl("old/x08.txt"));
    auto r = Make(c.strategy);
    SendRequest seg{"s", "", {}, "", "", ""};
    for (int i = 0; i < 12; ++i) seg.files.push_back(FileEntry(i + 1, "old/" + Name(i), 4));
    ASSERT_TRUE(r->prepareReceiveManifest(seg).ok());
    { std::ofstream(dl("old/x10.txt"), std::ios::binary) << "theirs"; }
    for (int i = 0; i < 12; ++i) {
      SCOPED_TRACE(i);
      const std::string name = Name(i);
      auto it = c.lands.find(i);
      const std::string lands = it == c.lands.end() ? name : it->second;
      auto got = r->writeIncomingFile("s", FromString("mine"), seg.files[static_cast<size_t>(i)]);
      ASSERT_TRUE(got.ok()) << got.error().message();
      if (lands == "skipped") {
        EXPECT_EQ(*got, dl("old/" + name));
        EXPECT_EQ(ReadAll(dl("old/" + name)), "before");
        continue;
      }
      EXPECT_EQ(*got, dl("old/" + lands));
      EXPECT_EQ(ReadAll(dl("old/" + lands)), "mine");
    }
    if (std::string(c.strategy) != "overwrite") {
      EXPECT_EQ(ReadAll(dl("old/x09.txt")), "before");
      EXPECT_EQ(ReadAll(dl("old/x10.txt")), "theirs");
    }
    if (c.variant == kLink && std::string(c.strategy) != "overwrite") {
      EXPECT_TRUE(fs::is_symlink(dl("old/x08.txt")));
    }
    r->DropSession("s");
  }
}

TEST_F(WriterTest, EmptyKindIsPlannedAsFileAndUnplannedWriteStillSafe) {
  auto r = Make("rename");
  FileMetadata f = FileEntry(1, "k/empty-kind", 1, "");
  SendRequest req{"s", "", {f}, "", "", ""};
  ASSERT_TRUE(r->prepareReceiveManifest(req).ok());
  EXPECT_TRUE(fs::is_directory(dl("k")));
  auto plan = r->receivePlan("s", 1);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->meta.kind, "file");
  EXPECT_FALSE(r->receivePlan("s", 1).has_value());
  // Without a plan the writer resolves and checks on its own.
  DROVEL_LINK_OR_SKIP(outside_, dl("o"));
  auto res = r->writeIncomingFile("s", FromString("x"), FileEntry(5, "o/victim", 1));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "unsafe relative path: o/victim");
  ExpectSentinelUnchanged();
}


// The attack of a hostile peer: bytes and a sidecar planted for a file that
// another device sends later. Names of the scheme are refused outright;
// parts that another device left (here written directly) are never
// continued, and the real sender's file arrives whole.
TEST_F(WriterTest, PartFilesOfAnotherSenderAreNeverContinued) {
  const Sender real{"10.0.0.2", "dev-real"}, hostile{"10.0.0.66", "dev-real"};
  std::string data(3 << 20, 'R');
  for (size_t i = 0; i < data.size(); i += 4099) data[i] = static_cast<char>(i % 251);
  FileMetadata f = FileEntry(1, "big.bin", static_cast<int64_t>(data.size()));
  f.sha256 = Sha256Hex(data);
  f.modifiedAt = 1700000000000;

  // The planted names themselves never get through.
  auto r = Make("overwrite");
  SendRequest plant{"p", "", {FileEntry(1, ".big.bin.part", 4), FileEntry(2, ".big.bin.part.meta.json", 4)}, "", "", ""};
  EXPECT_EQ(r->prepareReceiveManifest(plant, hostile).message(), "unsafe relative path: .big.bin.part");
  EXPECT_FALSE(LExists(dl(".big.bin.part")));

  // A part of the same entry left by another address (a planted one, or a
  // second device's): the resume answer offers nothing, and the file is
  // written whole over it.
  for (const std::string strategy : {"overwrite", "rename"}) {
    SCOPED_TRACE(strategy);
    fs::remove_all(dl());
    fs::create_directories(dl());
    WriteAll(dl(".big.bin.part"), std::string(1 << 20, 'E'));
    ASSERT_TRUE(writeResumeSidecar(dl(".big.bin.part"), "", f, hostile).ok());
    auto ack = negotiateResumeForDownload(dl(), strategy, "big.bin", "big.bin", f.size, f.sha256, real);
    EXPECT_TRUE(ack.accepted);
    EXPECT_EQ(ack.offset, 0);
    auto rr = Make(strategy);
    SendRequest req{"s-" + strategy, "", {f}, "", "", ""};
    ASSERT_TRUE(rr->prepareReceiveManifest(req, real).ok());
    auto res = rr->writeIncomingFile(req.sessionId, FromString(data), f);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(ReadAll(*res), data);
  }

  // A sender that asks to continue from an offset anyway (it never got
  // such an answer from here) is refused, and the foreign part is dropped
  // so that its next try sends the file whole.
  fs::remove_all(dl());
  fs::create_directories(dl());
  WriteAll(dl(".big.bin.part"), std::string(1 << 20, 'E'));
  ASSERT_TRUE(writeResumeSidecar(dl(".big.bin.part"), "", f, hostile).ok());
  auto rr = Make("overwrite");
  FileMetadata resumed = WithOffset(f, 1 << 20);
  SendRequest req{"s", "", {resumed}, "", "", ""};
  ASSERT_TRUE(rr->prepareReceiveManifest(req, real).ok());
  auto res = rr->writeIncomingFile("s", FromString(data.substr(1 << 20)), resumed);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("resume refused for big.bin"), std::string::npos) << res.error().message();
  EXPECT_FALSE(LExists(dl(".big.bin.part")));
  EXPECT_FALSE(LExists(dl(".big.bin.part.meta.json")));
  EXPECT_FALSE(LExists(dl("big.bin")));

  // The same sender's own part with another time of the entry (the file
  // changed at the source) is not continued either.
  WriteAll(dl(".big.bin.part"), data.substr(0, 1 << 20));
  FileMetadata older = f;
  older.modifiedAt = 1600000000000;
  ASSERT_TRUE(writeResumeSidecar(dl(".big.bin.part"), "", older, real).ok());
  ASSERT_TRUE(rr->prepareReceiveManifest(req, real).ok());
  EXPECT_FALSE(rr->writeIncomingFile("s", FromString(data.substr(1 << 20)), resumed).ok());
  EXPECT_FALSE(LExists(dl(".big.bin.part")));

  // The real sender's own interrupted part resumes byte-identical.
  auto first = Make("rename");
  SendRequest a{"a", "", {f}, "", "", ""};
  ASSERT_TRUE(first->prepareReceiveManifest(a, real).ok());
  ASSERT_FALSE(first->writeIncomingFile("a", FromString(data, 1234567), f).ok());
  auto ack = negotiateResumeForDownload(dl(), "rename", "big.bin", "big.bin", f.size, f.sha256, real);
  ASSERT_TRUE(ack.accepted);
  ASSERT_EQ(ack.offset, 1234567);
  FileMetadata rest = WithOffset(f, ack.offset);
  auto second = Make("rename");
  SendRequest b{"b", "", {rest}, "", "", ""};
  ASSERT_TRUE(second->prepareReceiveManifest(b, real).ok());
  auto done = second->writeIncomingFile("b", FromString(data.substr(1234567)), rest);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(*done, dl("big.bin"));
  EXPECT_EQ(ReadAll(dl("big.bin")), data);
  EXPECT_FALSE(LExists(dl(".big.bin.part")));
}

// A small file that arrives whole never gets a part file or sidecar on
// disk; one above the threshold has its sidecar while it is written, and
// an interrupted small file keeps its bytes and sidecar for a resume.
TEST_F(WriterTest, SidecarOnlyWhereAResumeCouldUseIt) {
  auto r = Make("rename");
  struct Seen {
    bool part = false, sidecar = false;
  };
  auto watching = [&](const std::string& name, std::string data, Seen* seen) -> ByteSource {
    auto inner = FromString(std::move(data));
    return [=, this](char* buf, size_t n) -> Result<size_t> {
      seen->part = seen->part || LExists(dl("." + name + ".part"));
      seen->sidecar = seen->sidecar || LExists(dl("." + name + ".part.meta.json"));
      return inner(buf, n);
    };
  };
  Seen small, large;
  FileMetadata s1 = FileEntry(1, "small.txt", 4096), l1 = FileEntry(2, "large.bin", (1 << 20) + 1);
  SendRequest req{"s", "", {s1, l1}, "", "", ""};
  ASSERT_TRUE(r->prepareReceiveManifest(req).ok());
  ASSERT_TRUE(r->writeIncomingFile("s", watching("small.txt", std::string(4096, 's'), &small), s1).ok());
  ASSERT_TRUE(r->writeIncomingFile("s", watching("large.bin", std::string((1 << 20) + 1, 'l'), &large), l1).ok());
  // Without anonymous files (Windows) every file takes the part-file way.
  EXPECT_EQ(small.part, !sysfs::AnonymousFiles());
  EXPECT_EQ(small.sidecar, !sysfs::AnonymousFiles());
  EXPECT_TRUE(large.part);
  EXPECT_TRUE(large.sidecar);
  EXPECT_EQ(ReadAll(dl("small.txt")), std::string(4096, 's'));
  EXPECT_EQ(fs::file_size(dl("large.bin")), (1u << 20) + 1);
  for (const auto& e : fs::directory_iterator(dl())) {
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  }
  // Interrupted: the bytes so far and the sidecar stay for a resume.
  FileMetadata s2 = FileEntry(3, "cut.txt", 4096);
  SendRequest req2{"s2", "", {s2}, "", "", ""};
  ASSERT_TRUE(r->prepareReceiveManifest(req2).ok());
  ASSERT_FALSE(r->writeIncomingFile("s2", FromString(std::string(4096, 'c'), 1000), s2).ok());
  EXPECT_EQ(ReadAll(dl(".cut.txt.part")), std::string(1000, 'c'));
  auto sc = readResumeSidecar(dl(".cut.txt.part"));
  ASSERT_TRUE(sc.ok());
  EXPECT_EQ(sc->size, 4096);
  // And the next whole transfer of it leaves no part file behind.
  ASSERT_TRUE(r->prepareReceiveManifest(req2).ok());
  ASSERT_TRUE(r->writeIncomingFile("s2", FromString(std::string(4096, 'c')), s2).ok());
  EXPECT_EQ(ReadAll(dl("cut.txt")), std::string(4096, 'c'));
  EXPECT_FALSE(LExists(dl(".cut.txt.part")));
  EXPECT_FALSE(LExists(dl(".cut.txt.part.meta.json")));
}

// The part file and its sidecar carry the hidden attribute while the file
// is written (Windows; a leading "." hides them elsewhere), and the file
// keeps none once in place.
TEST_F(WriterTest, PartFileHiddenWhileWrittenNotAfter) {
#ifdef _WIN32
  const bool hidden_attr = true;
#else
  const bool hidden_attr = false;
#endif
  auto r = Make("rename");
  FileMetadata f = FileEntry(1, "h.bin", (1 << 20) + 1);  // above the threshold: a part file
  SendRequest req{"s", "", {f}, "", "", ""};
  ASSERT_TRUE(r->prepareReceiveManifest(req).ok());
  bool seen = false, part_hidden = false, side_hidden = false;
  auto inner = FromString(std::string((1 << 20) + 1, 'h'));
  ByteSource watching = [&](char* buf, size_t n) -> Result<size_t> {
    sysfs::Info part, side;
    if (!seen && sysfs::Lstat(dl(".h.bin.part"), part) == 0 && sysfs::Lstat(dl(".h.bin.part.meta.json"), side) == 0) {
      seen = true;
      part_hidden = part.hidden;
      side_hidden = side.hidden;
    }
    return inner(buf, n);
  };
  auto res = r->writeIncomingFile("s", watching, f);
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_TRUE(seen);
  EXPECT_EQ(part_hidden, hidden_attr);
  EXPECT_EQ(side_hidden, hidden_attr);
  sysfs::Info done;
  ASSERT_EQ(sysfs::Lstat(dl("h.bin"), done), 0);
  EXPECT_FALSE(done.hidden);
  EXPECT_FALSE(LExists(dl(".h.bin.part")));
}

// Texts that go to the peer name paths relative to the download folder.
TEST_F(WriterTest, ErrorTextsNameRelativePaths) {
  DROVEL_SKIP_WITHOUT_SYMLINKS();
  WriteAll(dl("sub/a/inner"), "keep");
  auto r = Make("overwrite");
  // A link entry where a non-empty folder stands fails with the system's
  // error on the path.
  SendRequest req{"s", "", {LinkEntry(1, "sub/a", "x")}, "", "", ""};
  Error err = r->prepareReceiveManifest(req);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().find(dl()), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("sub/a"), std::string::npos) << err.message();
  // An existing non-empty folder at a file's name under "overwrite".
  std::string e2 = Run(*r, "s2", {FileEntry(1, "sub/a", 3)}, {{1, "new"}});
  ASSERT_NE(e2, "");
  EXPECT_EQ(e2.find(dl()), std::string::npos) << e2;
  EXPECT_NE(e2.find("sub/a"), std::string::npos) << e2;
  EXPECT_EQ(relativeToDownloads("open " + dl("x/y") + ": denied; in " + dl(), dl()), "open x/y: denied; in .");
  EXPECT_EQ(relativeToDownloads("open " + dl() + "-other/y", dl()), "open " + dl() + "-other/y");
}

// A full disk: the part file and its sidecar go (a resume cannot help
// until space is freed, and they would keep the space taken), no empty
// sidecar is left, and once space is free the same file arrives.
TEST_F(WriterTest, DiskFullLeavesNoPartFileAndRecovers) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a small Linux tmpfs mount; Wine has no small volume to fill";
#else
  const std::string mnt = root_ + "/small";
  SmallTmpfs small(mnt, "2m");
  if (!small.why().empty()) GTEST_SKIP() << small.why();
  std::string filler(1536 * 1024, 'f');
  for (int64_t threshold : {int64_t{0}, int64_t{8 << 20}}) {  // part file / anonymous file
    SCOPED_TRACE(threshold);
    for (const auto& e : fs::directory_iterator(mnt)) fs::remove_all(e.path());
    WriteAll(mnt + "/filler", filler);
    Receiver::Options o;
    o.downloadDir = mnt;
    o.conflictStrategy = "rename";
    o.smallFileThreshold = threshold;
    Receiver r(o);
    std::string data(1 << 20, 'd');
    FileMetadata f = FileEntry(1, "f.bin", static_cast<int64_t>(data.size()));
    SendRequest req{"s", "", {f}, "", "", ""};
    ASSERT_TRUE(r.prepareReceiveManifest(req).ok());
    auto res = r.writeIncomingFile("s", FromString(data), f);
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().message().find("no space left on device"), std::string::npos) << res.error().message();
    EXPECT_EQ(res.error().message().find(mnt), std::string::npos) << res.error().message();
    for (const auto& e : fs::directory_iterator(mnt)) {
      EXPECT_EQ(e.path().filename().string(), "filler");
    }
    // Space freed: the same file arrives whole.
    fs::remove(mnt + "/filler");
    ASSERT_TRUE(r.prepareReceiveManifest(req).ok());
    auto ok = r.writeIncomingFile("s", FromString(data), f);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ReadAll(mnt + "/f.bin"), data);
    EXPECT_FALSE(LExists(mnt + "/.f.bin.part"));
    EXPECT_FALSE(LExists(mnt + "/.f.bin.part.meta.json"));
  }
#endif
}

}  // namespace
}  // namespace drovel::receive
