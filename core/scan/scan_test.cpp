/*
 * Checks how send paths become an ordered list of entries, first on plain strings and hand-made
 * entries, then on real files in a temporary folder. The pure tests cover path derivation, spec
 * matching, sorting, overrides and the counters that switch lightweight mode on. The ScanTest
 * fixture builds a tree on disk and collects what a walk hands over in batches, adding sidecar
 * metadata and specs in later tests. RunIntoQueue then drives the whole scanner against a reader
 * thread, with a shared context carrying cancellation between the two. In that path the order of
 * calls matters: finish has to come before close, so that a reader can tell a failed scan from a
 * complete one.
 */
#include "scan/scan.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "common/context.h"
#include "common/sys_fs.h"
#include "common/sys_os.h"
#include "common/sys_testing.h"
#include "common/queue.h"
#include "common/testing.h"

namespace drovel::scan {
namespace {

namespace fs = std::filesystem;
using testsupport::WriteAll;
using common::Json;

// A file of `size` bytes that takes no disk space.
void WriteSparse(const std::string& path, int64_t size) {
  namespace sysfs = common::sysfs;
  sysfs::Handle h;
  // ASSERT_ macros return only from the function they stand in, so a failed open is recorded but
  // the calling test runs on without the file.
  ASSERT_EQ(sysfs::OpenFile(path, sysfs::kWrite | sysfs::kCreate | sysfs::kTruncate, 0644, h), 0) << path;
  // The file was just emptied, so setting its length extends it with a hole: it reports `size`
  // bytes although nothing is written.
  ASSERT_EQ(sysfs::Truncate(h, size), 0);
}

// relativePath and media stay at their defaults. An empty kind is a useful default because the
// functions tested with it treat it as a regular file.
SendEntry Ent(std::string path, std::string kind = "", int64_t size = 0, std::string link = "") {
  SendEntry e;
  e.path = std::move(path);
  e.kind = std::move(kind);
  e.size = size;
  e.linkTarget = std::move(link);
  return e;
}

// Kind and relative path of each entry. Scanned relative paths use the
// platform's separator (a backslash on Windows); they are compared here in
// the "/" form, and WalkOrderDuplicatesAndEntryFields checks the form itself.
std::vector<std::string> Rels(const std::vector<SendEntry>& es) {
  // The separator is changed in a copy, so the entries keep their own form. An empty kind is not
  // filled in and shows up as ":a", which lets the order tests tell it from "file:a".
  std::vector<std::string> out;
  for (const auto& e : es) {
    std::string rel = e.relativePath;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    out.push_back(e.kind + ":" + rel);
  }
  return out;
}

// Runs `fn` on its own thread and fails the test when it has not returned
// within a minute; `unblock` is then called so the thread can end.
template <class Fn>
void RunBounded(Fn fn, const std::function<void()>& unblock) {
  // `done` is set only after `fn` returns, so waiting on its future with a time limit detects a
  // hang, which a plain join could not do.
  std::promise<void> done;
  auto fut = done.get_future();
  std::thread t([&] {
    fn();
    done.set_value();
  });
  // The failure is recorded without returning, because leaving with a joinable thread would
  // terminate the process. `unblock` has to make `fn` return, since the join below has no time
  // limit.
  if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "scan blocked";
    unblock();
  }
  t.join();
}

// Gives each test its own folder under the system's temporary directory. Two random numbers in its
// name keep tests that run at the same time apart, and paths are built from root_ through p().
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = (fs::temp_directory_path() / ("drovel-scan-" + std::to_string(rd()) + "-" + std::to_string(rd())))
                .string();
    fs::create_directories(root_);
    // The resolved name, so that the walk's paths compare equal.
    std::string real;
    // When the name cannot be resolved, the unresolved one stays in use and the test still runs.
    if (common::sysfs::RealPath(root_, real) == 0) root_ = real;
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // turn a finished test into an exception.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // In the platform's own form ("/" in `rel` becomes "\\" on Windows).
  std::string p(const std::string& rel) const { return common::Join(root_, rel); }

  // Walks and returns every entry in emission order.
  std::vector<SendEntry> Walk(const std::vector<std::string>& paths, const SpecIndex& index = std::nullopt,
                              Error* err = nullptr) {
    // Joins the batches into one list. The batch size of 4 is small on purpose of the tests'
    // trees: a tree of eight entries already crosses a batch border, so an entry lost or repeated
    // there would show.
    std::vector<SendEntry> all;
    Error e =
        walkScannedPathsWithObserver(paths, 4, makeMediaExpandSkipFn(index), nullptr, [&](std::vector<SendEntry>&& b) {
          for (auto& x : b) all.push_back(std::move(x));
          return Error();
        });
    // A caller that passes `err` judges the outcome itself; otherwise a failed walk fails the
    // test. In both cases the entries flushed before the error are returned.
    if (err) *err = e;
    else EXPECT_TRUE(e.ok()) << e.message();
    return all;
  }

  std::string root_;
};

// ---- SendPathSpec record ----

TEST(SendPathSpecJson, RoundTripOmitsEmptyAndReadsKeysInAnyCase) {
  SendPathSpec s;
  s.path = "/a";
  EXPECT_EQ(common::EncodeJson(SendPathSpecToJson(s)), R"({"path":"/a"})");

  // The values follow the order of the JSON keys below, with the media fields between relativePath
  // and mediaExpanded. 1.5 and -2.25 are exact in binary, so the comparison after the round trip
  // needs no tolerance.
  s = {"/a/b", "x/y", 1700000000000, 1.5, -2.25, "camera", "photo", "as-1", true, true, true};
  Json j = SendPathSpecToJson(s);
  EXPECT_EQ(common::EncodeJson(j),
            R"({"path":"/a/b","relativePath":"x/y","createdAt":1700000000000,"latitude":1.5,"longitude":-2.25,)"
            R"("source":"camera","intent":"photo","assetId":"as-1","isOriginal":true,"isSubtype":true,)"
            R"("mediaExpanded":true})");
  auto back = SendPathSpecFromJson(j);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);

  // Besides the case of the keys, this shows that an unknown key is ignored and that the whole
  // number 3 is accepted for a floating-point field.
  auto mixed = SendPathSpecFromJson(*common::ParseJson(
      R"({"PATH":"/p","RelativePath":"r","createdat":5,"LATITUDE":3,"unknown":[1],"MediaExpanded":true})"));
  ASSERT_TRUE(mixed.ok()) << mixed.error().message();
  EXPECT_EQ(mixed->path, "/p");
  EXPECT_EQ(mixed->relativePath, "r");
  EXPECT_EQ(mixed->media.createdAt, 5);
  EXPECT_EQ(mixed->media.latitude, 3.0);
  EXPECT_TRUE(mixed->mediaExpanded);
}

TEST(SendPathSpecJson, WrongTypeRejectsTheSpec) {
  // A fraction in createdAt is refused, not cut down to 1, and numbers or booleans in quotes are
  // not converted. The last two documents are valid JSON but not objects.
  for (const char* doc : {R"({"path":1})", R"({"path":"/a","createdAt":1.5})", R"({"path":"/a","createdAt":"12"})",
                          R"({"path":"/a","latitude":"1"})", R"({"path":"/a","isOriginal":"true"})",
                          R"({"path":"/a","mediaExpanded":1})", R"({"path":"/a","assetId":false})", R"([1])",
                          R"("path")"}) {
    SCOPED_TRACE(doc);
    auto j = common::ParseJson(doc);
    // Parsing has to succeed first, so that the rejection below can only come from decoding the
    // spec.
    ASSERT_TRUE(j.ok());
    EXPECT_FALSE(SendPathSpecFromJson(*j).ok());
  }
}

// ---- pure path rules (both platforms) ----

TEST(ScanPaths, DeriveRelativePath) {
  // `walking` says whether `root` is a folder being walked or a single file named by itself.
  struct Case {
    PathStyle style;
    std::string root;
    bool walking;
    std::string path;
    std::string want;
  };
  // The style is an argument and not taken from the build, so Windows rules are checked on POSIX
  // systems and the other way round.
  const PathStyle w = PathStyle::kWindows, p = PathStyle::kPosix;
  // The result is the last part of the root followed by what lies below it: root "/data/photos/"
  // and path "/data/photos/sub/b.txt" give "photos/sub/b.txt", the trailing slash making no
  // difference. A path outside the root, such as D:\other\x.txt, falls back to the root's name and
  // its own file name, photos\x.txt.
  for (const auto& c : std::vector<Case>{
           {w, R"(C:\data\photos)", true, R"(C:\data\photos)", "photos"},
           {w, R"(C:\data\photos)", true, R"(C:\data\photos\a.txt)", R"(photos\a.txt)"},
           {w, R"(C:\data\photos\)", true, R"(C:\data\photos\sub\b.txt)", R"(photos\sub\b.txt)"},
           {w, R"(C:\data\photos)", true, R"(D:\other\x.txt)", R"(photos\x.txt)"},
           {w, R"(C:\data\a.txt)", false, R"(C:\data\a.txt)", "a.txt"},
           {p, "/data/photos", true, "/data/photos", "photos"},
           {p, "/data/photos/", true, "/data/photos/sub/b.txt", "photos/sub/b.txt"},
           {p, "/data/a.txt", false, "/data/a.txt", "a.txt"},
           {p, "rel/dir", true, "rel/dir/f", "dir/f"},
       }) {
    SCOPED_TRACE(c.root + " " + c.path);
    EXPECT_EQ(deriveRelativePath(c.root, c.walking, c.path, c.style), c.want);
  }
}

TEST(ScanPaths, RelativePathOverride) {
  struct Case {
    PathStyle style;
    std::string entryPath, entryRel, specPath, specRel, want;
  };
  const PathStyle w = PathStyle::kWindows, p = PathStyle::kPosix;
  // An override that is blank or only a dot after trimming keeps entryRel. Otherwise leading
  // slashes and dots go and separators become "/", even in Windows style. The override stands for
  // specPath itself, so deeper entries keep their tail: "/pics/x/y.jpg" under "/pics" with "album"
  // becomes "album/x/y.jpg".
  for (const auto& c : std::vector<Case>{
           {p, "/a/f", "f", "/a/f", "", "f"},
           {p, "/a/f", "f", "/a/f", "  .  ", "f"},
           {p, "/a/f", "f", "/a/f", "/photos/2024", "photos/2024"},
           {p, "/a/f", "f", "/a/f", ".hidden", "hidden"},
           {p, "/a/f", "f", "/a/f", "./x//y/", "x/y"},
           {p, "/pics", "pics", "/pics", "album", "album"},
           {p, "/pics/x/y.jpg", "pics/x/y.jpg", "/pics", "album", "album/x/y.jpg"},
           {p, "/pics/x/y.jpg", "pics/x/y.jpg", "/pics/", "album\\sub", "album/sub/x/y.jpg"},
           {w, R"(D:\pics)", "pics", R"(D:\pics)", "album", "album"},
           {w, R"(D:\pics\x\y.jpg)", R"(pics\x\y.jpg)", R"(D:\pics)", "album", "album/x/y.jpg"},
           {w, R"(D:\pics\x\y.jpg)", R"(pics\x\y.jpg)", "D:/pics", R"(\photos\2024)", "photos/2024/x/y.jpg"},
           {w, R"(D:\a\f)", "f", R"(D:\a\f)", "/photos/2024", "photos/2024"},
           {w, R"(D:\a\f)", "f", R"(D:\a\f)", ".", "f"},
       }) {
    SCOPED_TRACE(c.entryPath + " <- " + c.specPath + " = " + c.specRel);
    EXPECT_EQ(applyRelativePathOverride(c.entryPath, c.entryRel, c.specPath, c.specRel, c.style), c.want);
  }
}

TEST(ScanPaths, BestMatchingSpecPicksLongestAncestorExactly) {
  auto mk = [](std::string path, std::string source) {
    SendPathSpec s;
    s.path = std::move(path);
    s.media.source = std::move(source);
    return s;
  };
  {
    // Keys are trimmed and lose their trailing slash, and the blank and "." specs are dropped. The
    // six specs therefore leave three keys: /a, /a/b (given twice) and /a/bc.
    auto idx = buildSendPathSpecIndex({mk(" /a/ ", "a"), mk("/a/b", "ab"), mk("/a/bc", "abc"), mk("  ", "blank"),
                                       mk(".", "dot"), mk("/a/b/", "ab2")},
                                      PathStyle::kPosix);
    ASSERT_TRUE(idx);
    EXPECT_EQ(idx->specs.size(), 3u);
    EXPECT_EQ(idx->specs.at("/a/b").media.source, "ab2");  // later spec replaces earlier
    // The stored spec carries the normalised path too, not the " /a/ " it was given.
    EXPECT_EQ(idx->specs.at("/a").path, "/a");
    struct Case {
      std::string path, want;
    };
    // The looked-up path is normalised before matching: "/a//b/./c" becomes "/a/b/c" and finds
    // /a/b, while "/a/b/../x" becomes "/a/x" and finds only /a. A match must end at a separator,
    // so "/a/bcd" is not below /a/bc and falls back to /a.
    for (const auto& c : std::vector<Case>{{"/a", "a"},
                                           {"/a//b/./c", "ab2"},
                                           {"/a/bcd", "a"},
                                           {"/a/bc/x", "abc"},
                                           {"/A/b", ""},
                                           {"/z", ""},
                                           {"/a/b/../x", "a"}}) {
      SCOPED_TRACE(c.path);
      const SendPathSpec* s = bestMatchingSendPathSpec(c.path, idx);
      // No match is a null pointer; it is turned into "" here, which no spec in the index uses as
      // its source.
      EXPECT_EQ(s ? s->media.source : "", c.want);
    }
  }
  {
    // The lookups below pass no style, so the index has to carry the one it was built with. "C:/"
    // covers the case of a spec that names a whole drive and ends in its separator.
    auto idx = buildSendPathSpecIndex({mk(R"(D:\pics)", "pics"), mk("C:/", "root")}, PathStyle::kWindows);
    const SendPathSpec* s = bestMatchingSendPathSpec("D:/pics/x/y.jpg", idx);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->media.source, "pics");
    EXPECT_EQ(bestMatchingSendPathSpec(R"(d:\pics\x)", idx), nullptr);  // case counts
    s = bestMatchingSendPathSpec(R"(C:\any\thing)", idx);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->media.source, "root");
  }
  // An empty list builds no index at all, and a lookup without an index finds nothing. Callers can
  // therefore pass the result on without a check.
  EXPECT_FALSE(buildSendPathSpecIndex({}));
  EXPECT_EQ(bestMatchingSendPathSpec("/a", std::nullopt), nullptr);

  EXPECT_TRUE(sameOrDescendantPath("/a/b", "/a", PathStyle::kPosix));
  EXPECT_TRUE(sameOrDescendantPath("/a/", "/a", PathStyle::kPosix));
  // The root "/" already ends in a separator. Requiring another one after it would make "/x" look
  // unrelated.
  EXPECT_TRUE(sameOrDescendantPath("/x", "/", PathStyle::kPosix));
  EXPECT_FALSE(sameOrDescendantPath("/ab", "/a", PathStyle::kPosix));
  EXPECT_TRUE(sameOrDescendantPath("C:/a/b", R"(C:\a)", PathStyle::kWindows));
}

TEST(ScanPaths, MediaNamesAndPlainEntries) {
  // Only the extension of the last path part counts, in any case, and both separators end a part
  // on either platform. That is why "photos.jpg/IMG" and "photos.jpg\IMG" do not match, nor does
  // "a.jpg/", which has no name after the slash.
  for (const char* yes : {"a.jpg", "A.JPEG", "/x/y.HeIc", "c:\\d\\e.MOV", "dir.v1/IMG.jpg"}) {
    EXPECT_TRUE(mayNeedMediaCompanion(yes)) << yes;
  }
  for (const char* no : {"a.png", "a.mp4", "jpg", "a.jpg/", "photos.jpg/IMG", "photos.jpg\\IMG", "a.jpgx"}) {
    EXPECT_FALSE(mayNeedMediaCompanion(no)) << no;
  }
  SendEntry e;
  e.path = "/a/b.txt";
  // No kind has been set yet: an empty kind counts as a regular file.
  EXPECT_TRUE(isLightweightPlainRegularEntry(e));
  e.kind = "file";
  EXPECT_TRUE(isLightweightPlainRegularEntry(e));
  e.linkTarget = "x";
  EXPECT_FALSE(isLightweightPlainRegularEntry(e));
  // Cleared so that the next check can fail only because of the media extension.
  e.linkTarget.clear();
  e.path = "/a/b.jpg";
  EXPECT_FALSE(isLightweightPlainRegularEntry(e));
  e.path = "/a/d";
  e.kind = "directory";
  EXPECT_FALSE(isLightweightPlainRegularEntry(e));
}

// ---- order and overrides on entries ----

TEST(ScanOrder, KindsThenRelativePathStable) {
  auto mk = [](std::string kind, std::string rel, std::string path = "") {
    SendEntry e;
    e.kind = std::move(kind);
    e.relativePath = std::move(rel);
    e.path = std::move(path);
    return e;
  };
  // The input mixes the kinds and puts "b" before "a", so both sort keys have to work: kind first
  // (folders, links, files), then relative path.
  std::vector<SendEntry> es{mk("file", "b"), mk("directory", "z"), mk("symlink", "a"), mk("file", "a")};
  orderSendEntries(es);
  EXPECT_EQ(Rels(es), (std::vector<std::string>{"directory:z", "symlink:a", "file:a", "file:b"}));

  // An empty kind ranks with "file", so ":b" and "file:b" tie and only a stable sort keeps "1"
  // before "2". Unknown kinds go last. Names compare by byte value, which puts "B" (66) before "a"
  // (97).
  es = {mk("weird", "a"), mk("", "b", "1"), mk("file", "b", "2"), mk("", "a"), mk("directory", "B"),
        mk("directory", "a")};
  orderSendEntries(es);
  EXPECT_EQ(Rels(es),
            (std::vector<std::string>{"directory:B", "directory:a", ":a", ":b", "file:b", "weird:a"}));
  EXPECT_EQ(es[3].path, "1");  // equal keys keep their order
  EXPECT_EQ(es[4].path, "2");
}

TEST(ScanOverrides, SpecFieldsWinAsSetAndLocationAlwaysCopied) {
  // Every media field starts with a value, so each check below can tell a kept value from a
  // cleared or replaced one.
  SendEntry e;
  e.path = "/d/pics/x/y.jpg";
  e.relativePath = "pics/x/y.jpg";
  e.media.createdAt = 11;
  e.media.latitude = 1;
  e.media.longitude = 2;
  e.media.source = "side-src";
  e.media.intent = "side-intent";
  e.media.assetId = "side-asset";
  e.media.isOriginal = true;
  e.media.isSubtype = true;

  SendPathSpec folder;
  folder.path = "/d/pics";
  folder.relativePath = "album";
  folder.media.intent = "spec-intent";
  // Neither entry lies below this spec, so its source "no" must not turn up anywhere.
  SendPathSpec other;
  other.path = "/d/elsewhere";
  other.media.source = "no";
  auto idx = buildSendPathSpecIndex({folder, other}, PathStyle::kPosix);

  // The first entry lies below the folder spec. The second is a copy moved outside both specs,
  // with the same media values.
  std::vector<SendEntry> es{e};
  SendEntry unmatched = e;
  unmatched.path = "/d/unrelated";
  es.push_back(unmatched);
  applySendPathSpecs(es, idx);
  // Only the "pics" part, which stands for the spec's folder, is replaced; the tail "x/y.jpg"
  // stays.
  EXPECT_EQ(es[0].relativePath, "album/x/y.jpg");
  EXPECT_EQ(es[0].media.createdAt, 11);  // 0 in the SendPathSpec keeps the sidecar's
  EXPECT_EQ(es[0].media.latitude, 0);    // a spec without a location clears it
  EXPECT_EQ(es[0].media.longitude, 0);
  EXPECT_EQ(es[0].media.source, "side-src");
  EXPECT_EQ(es[0].media.intent, "spec-intent");
  EXPECT_EQ(es[0].media.assetId, "side-asset");
  EXPECT_FALSE(es[0].media.isOriginal);  // flags are always the SendPathSpec's
  EXPECT_FALSE(es[0].media.isSubtype);
  // Without a matching spec the whole entry is left alone, including the location and flags that
  // the matched entry lost.
  EXPECT_EQ(es[1], unmatched);

  std::vector<SendEntry> untouched{e};
  applySendPathSpecs(untouched, std::nullopt);
  EXPECT_EQ(untouched[0], e);
}

// ---- profile ----

TEST(ScanProfile, LightweightSwitchAtThresholds) {
  // These paths do not exist. The sizes are positive, and estimatedTransferBytes prefers a set
  // size to the one on disk, so no real files are needed.
  auto file = [](int i, int64_t size, std::string ext = ".bin") {
    SendEntry e;
    e.kind = "file";
    e.path = "/nowhere/f" + std::to_string(i) + ext;
    e.size = size;
    return e;
  };
  {  // 999 files, enough bytes: never
    auto pr = newSendScanProfile();
    // 999 * 200,000 is far above 32 MiB (33,554,432 bytes), so the file count alone holds the
    // switch back.
    for (int i = 0; i < 999; i++) pr.observe(file(i, 200000));
    EXPECT_FALSE(lightweightModeEnabled(&pr));
    EXPECT_EQ(pr.files, 999);
  }
  {  // 1000 files of 40,000 bytes: exactly at the 1000th
    auto pr = newSendScanProfile();
    pr.observe(Ent("/nowhere", "directory"));
    // 999 * 40,000 = 39,960,000 bytes is already past 32 MiB, so it is the count reaching 1000
    // that turns the mode on. The folder observed first is counted in dirs and does not bring the
    // switch forward.
    for (int i = 0; i < 999; i++) pr.observe(file(i, 40000));
    EXPECT_FALSE(pr.lightweight);
    EXPECT_EQ(pr.totalBytes, 999 * 40000);
    pr.observe(file(999, 40000));
    EXPECT_TRUE(lightweightModeEnabled(&pr));
    EXPECT_EQ(pr.dirs, 1);
    // plainOnly drops to false here, yet the mode is not taken back: the condition matters up to
    // the switch and not after it.
    pr.observe(Ent("/x", "symlink", 0, "y"));
    EXPECT_TRUE(pr.lightweight);  // stays on
    EXPECT_FALSE(pr.plainOnly);
  }
  {  // one .jpg among the first 1000 keeps it off for good
    auto pr = newSendScanProfile();
    // The media file comes before the count reaches 1000, so plainOnly is already false when the
    // other limits are met. Two thousand further plain files do not repair that.
    for (int i = 0; i < 3000; i++) pr.observe(file(i, 40000, i == 500 ? ".jpg" : ".bin"));
    EXPECT_FALSE(pr.lightweight);
  }
  {  // total below 32 MiB: off; then crossing it turns on
    auto pr = newSendScanProfile();
    for (int i = 0; i < 1000; i++) pr.observe(file(i, 1000));
    EXPECT_FALSE(pr.lightweight);
    // The first 1000 files add up to 1,000,000 bytes, so the 125th of these crosses 32 MiB. At
    // that point 1000 of 1125 files is under 90%, so the switch also depends on a file of exactly
    // 262,144 bytes counting as small.
    for (int i = 0; i < 131; i++) pr.observe(file(i, 262144));
    EXPECT_EQ(pr.totalBytes, 1000 * 1000 + 131LL * 262144);
    EXPECT_TRUE(pr.lightweight);
  }
  {  // too many large files: fewer than 90% small
    auto pr = newSendScanProfile();
    // One byte above the small limit for 101 files leaves 899 small ones of 1000, just under 90%.
    // The total of 62,436,645 bytes and its average both pass, so the share alone decides.
    for (int i = 0; i < 1000; i++) pr.observe(file(i, i < 101 ? 262145 : 40000));
    EXPECT_FALSE(pr.lightweight);
  }
  {  // average above 256 KiB
    auto pr = newSendScanProfile();
    // 999 of the 1000 files are small, so the share passes. The total of 300,000,999 bytes gives
    // an average near 300,001, above 262,144.
    for (int i = 0; i < 1000; i++) pr.observe(file(i, i == 0 ? 300000000 : 1));
    EXPECT_FALSE(pr.lightweight);
  }
  // Having no profile means the mode is off, so callers need no check of their own.
  EXPECT_FALSE(lightweightModeEnabled(nullptr));
}

TEST_F(ScanTest, EstimatedBytesFromEntryOrDisk) {
  WriteAll(p("f"), "12345");
  // A size in the entry wins over the disk: 9 is returned although the file holds 5 bytes. The
  // next line leaves the size at 0, which leads to the lookup on disk.
  EXPECT_EQ(estimatedTransferBytes(Ent(p("f"), "", 9)), 9);
  EXPECT_EQ(estimatedTransferBytes(Ent(p("f"))), 5);
  // The estimate reports no errors: a missing file counts as 0, and so does a path that turns out
  // to be a folder. An entry of kind directory gives 0 even with a size set.
  EXPECT_EQ(estimatedTransferBytes(Ent(p("missing"), "file")), 0);
  EXPECT_EQ(estimatedTransferBytes(Ent(root_, "file")), 0);
  EXPECT_EQ(estimatedTransferBytes(Ent(p("f"), "directory", 9)), 0);
}

// ---- batch knobs ----

class ScanEnv : public ScanTest {
 protected:
  // The variables are cleared before the test too, since values inherited from the shell would
  // change the expected defaults.
  void SetUp() override {
    ScanTest::SetUp();
    Clear();
  }
  // Variables belong to the whole process, so values left set here would reach the tests that run
  // later.
  void TearDown() override {
    Clear();
    ScanTest::TearDown();
  }
  static void Clear() {
    for (const char* n : {kEnvScanBatchComplex, kEnvScanBatchDefault, kEnvScanBatchFiles, kEnvScanBatchLegacy}) {
      (void)common::os::UnsetEnv(n);
    }
  }
};

TEST_F(ScanEnv, BatchKnobs) {
  // Only "dir" is created. The other names do not exist, and a missing path must not count as a
  // folder.
  fs::create_directories(p("dir"));
  std::vector<std::string> few{p("a"), p("b")};
  std::vector<std::string> with_dir{p("a"), p("dir")};
  std::vector<std::string> many;
  // 17 paths is the smallest list that gets the larger batch; the check with the first 16 below
  // shows the border.
  for (int i = 0; i < 17; i++) many.push_back(p("f" + std::to_string(i)));

  EXPECT_EQ(sendScanBatchSize(few), 512);
  EXPECT_EQ(sendScanBatchSize(with_dir), 512);
  EXPECT_EQ(sendScanBatchSize(many), 1024);
  EXPECT_EQ(sendScanBatchSize(std::vector<std::string>(many.begin(), many.begin() + 16)), 512);
  EXPECT_TRUE(hasDirectoryPath(with_dir));
  EXPECT_FALSE(hasDirectoryPath(few));

  struct Case {
    const char* value;
    int64_t want;
  };
  // A number above 8192 is cut to 8192. Zero, negative, empty or non-numeric text falls back to
  // the default of 1024, as does a leading space, while a leading plus is accepted.
  for (const auto& c : std::vector<Case>{{"20000", 8192}, {"0", 1024}, {"word", 1024}, {"-5", 1024},
                                         {"", 1024}, {" 100", 1024}, {"100", 100}, {"+7", 7}, {"8192", 8192}}) {
    SCOPED_TRACE(c.value);
    (void)common::os::SetEnv(kEnvScanBatchFiles, c.value);
    EXPECT_EQ(sendScanBatchSize(many), c.want);
    EXPECT_EQ(sendScanBatchSize(few), 512);  // other knobs untouched
  }
  (void)common::os::SetEnv(kEnvScanBatchComplex, "100");
  (void)common::os::SetEnv(kEnvScanBatchDefault, "33");
  // Both defaults are 512, so only different values can show that a list with a folder and a short
  // plain list read separate variables.
  EXPECT_EQ(sendScanBatchSize(with_dir), 100);
  EXPECT_EQ(sendScanBatchSize(few), 33);

  // The legacy variable, when non-empty, replaces all three.
  EXPECT_EQ(effectiveSendScanBatchSize(with_dir), 100);
  (void)common::os::SetEnv(kEnvScanBatchLegacy, "");
  // An empty legacy variable counts as unset, so the value 100 from the complex knob still
  // applies.
  EXPECT_EQ(effectiveSendScanBatchSize(with_dir), 100);
  // Bad text falls back to the legacy default of 256, not to the other knobs. Those are still set
  // to 100, 33 and 8192 at this point, so equal results for the three lists show that they are
  // ignored.
  for (const auto& c : std::vector<Case>{{"word", 256}, {"0", 256}, {"77", 77}, {"99999", 8192}}) {
    SCOPED_TRACE(c.value);
    (void)common::os::SetEnv(kEnvScanBatchLegacy, c.value);
    EXPECT_EQ(legacySendScanBatchSize(), c.want);
    for (const auto* paths : {&few, &with_dir, &many}) EXPECT_EQ(effectiveSendScanBatchSize(*paths), c.want);
  }
}

// ---- walking real trees ----

TEST_F(ScanTest, WalkOrderDuplicatesAndEntryFields) {
  WriteAll(p("photos/b.txt"), "bb");
  WriteAll(p("photos/a.txt"), "a");
  WriteAll(p("photos/sub/c.txt"), "ccc");
  WriteAll(p("photos/Z.txt"), "");
  fs::create_directories(p("photos/empty"));
  WriteAll(p("top.txt"), "top");
  // A mode set by hand, so that the check on `a.mode` below does not depend on the process's
  // umask.
  ASSERT_EQ(common::sysfs::Chmod(p("photos/a.txt"), 0640), 0);

  // The last two roots were already reached, one inside "photos" and one by name, and add nothing.
  // Roots keep the order given, while names inside a folder are sorted by byte, which puts "Z.txt"
  // before "a.txt". A folder comes just before its contents.
  auto es = Walk({p("top.txt"), p("photos"), p("photos/sub/c.txt"), p("top.txt")});
  EXPECT_EQ(Rels(es), (std::vector<std::string>{"file:top.txt", "directory:photos", "file:photos/Z.txt",
                                                "file:photos/a.txt", "file:photos/b.txt", "directory:photos/empty",
                                                "directory:photos/sub", "file:photos/sub/c.txt"}));
  const SendEntry& a = es[3];
  EXPECT_EQ(a.path, p("photos/a.txt"));
  EXPECT_EQ(a.relativePath, common::Join("photos", "a.txt"));
  EXPECT_EQ(a.size, 1);
#ifndef _WIN32
  // Windows has only the read-only attribute (0644 / 0444).
  EXPECT_EQ(a.mode, 0640u);
#endif
  common::sysfs::Info st;
  ASSERT_EQ(common::sysfs::Lstat(a.path, st), 0);
  // The file system gives nanoseconds and the entry holds milliseconds, so the division drops the
  // rest.
  EXPECT_EQ(a.modifiedAt, st.mtimeNs / 1000000);
  EXPECT_TRUE(a.xattrs.empty());
  EXPECT_TRUE(a.acl.empty());
  EXPECT_EQ(es[1].size, 0);

  // A file root inside a folder root visited first keeps the folder's path.
  auto again = Walk({p("photos/sub/c.txt"), p("photos")});
  // The first visit decides the relative path. Named by itself the file is "c.txt", and reaching
  // it again through "photos" does not change that.
  EXPECT_EQ(again[0].relativePath, "c.txt");
  // The file, then "photos" with Z.txt, a.txt, b.txt, empty and sub.
  EXPECT_EQ(again.size(), 7u);
}

TEST_F(ScanTest, LinksAreEntriesNeverFollowed) {
  WriteAll(p("real/inner.txt"), "x");
  WriteAll(p("d/f.txt"), "f");
  // The last argument says whether the link points to a folder, since Windows makes folder links
  // and file links differently.
  if (!common::testing::MakeSymlink(p("real"), p("d/linkdir"), true) ||
      !common::testing::MakeSymlink("../nowhere", p("d/dangling"), false) ||
      !common::testing::MakeSymlink(p("d/f.txt"), p("rootlink"), false)) {
    GTEST_SKIP() << "needs symbolic links, which this system (Wine) cannot make";
  }
  // A broken sidecar for a link is never read.
  WriteAll(p("rootlink.drovel.meta.json"), "{\"createdAt\":\"bad\"}");

  auto es = Walk({p("d"), p("rootlink")});
  // "inner.txt" is missing because the walk does not enter linkdir. The dangling link causes no
  // error, as its target is not looked up, and a link given as a root is treated the same way.
  EXPECT_EQ(Rels(es), (std::vector<std::string>{"directory:d", "symlink:d/dangling", "file:d/f.txt",
                                                "symlink:d/linkdir", "symlink:rootlink"}));
  // The target is the text stored in the link, not resolved against the link's folder.
  EXPECT_EQ(es[1].linkTarget, "../nowhere");
  EXPECT_EQ(es[3].linkTarget, p("real"));
  EXPECT_EQ(es[4].linkTarget, p("d/f.txt"));
  // The link's own size counts as 0, not the one byte of the file it points to.
  EXPECT_EQ(es[4].size, 0);

  // A plain walk reads no sidecars, so the expansion is what puts the broken one to the test:
  // reading it would make this call fail.
  auto full = expandSendPathsForSpecs({p("rootlink")}, std::nullopt);
  ASSERT_TRUE(full.ok()) << full.error().message();
  ASSERT_EQ(full->size(), 1u);
  EXPECT_EQ((*full)[0].kind, "symlink");
}

TEST_F(ScanTest, MediaCompanions) {
  WriteAll(p("cam/IMG_1.HEIC"), "still");
  WriteAll(p("cam/IMG_1.MOV"), "motion");
  WriteAll(p("cam/IMG_2.jpg"), "plain jpeg");
  WriteAll(p("solo/IMG_3.jpg"), "still 3");
  WriteAll(p("solo/IMG_3.mov"), "motion 3");

  // Only the image named: both files, the companion with its own name.
  auto es = Walk({p("cam/IMG_1.HEIC")});
  EXPECT_EQ(Rels(es), (std::vector<std::string>{"file:IMG_1.HEIC", "file:IMG_1.MOV"}));
  EXPECT_EQ(es[1].path, p("cam/IMG_1.MOV"));
  // Six bytes is the length of "motion", so the size is the video's own and not copied from the
  // image.
  EXPECT_EQ(es[1].size, 6);

  // Naming the video too, or walking the folder, gives every file once.
  es = Walk({p("cam/IMG_1.HEIC"), p("cam/IMG_1.MOV"), p("cam")});
  EXPECT_EQ(Rels(es), (std::vector<std::string>{"file:IMG_1.HEIC", "file:IMG_1.MOV", "directory:cam",
                                                "file:cam/IMG_2.jpg"}));
  // Here the video is reachable twice, as the image's companion and through the folder's own
  // listing, and must still come out once.
  es = Walk({p("cam")});
  EXPECT_EQ(Rels(es), (std::vector<std::string>{"directory:cam", "file:cam/IMG_1.HEIC", "file:cam/IMG_1.MOV",
                                                "file:cam/IMG_2.jpg"}));

  // mediaExpanded on the image itself, or on a folder that holds it: only the image.
  SendPathSpec s;
  s.path = p("cam/IMG_1.HEIC");
  s.mediaExpanded = true;
  es = Walk({p("cam/IMG_1.HEIC")}, buildSendPathSpecIndex({s}));
  EXPECT_EQ(Rels(es), (std::vector<std::string>{"file:IMG_1.HEIC"}));
  s.path = p("cam");
  // "solo" lies outside the expanded folder, so its image still brings in the video. The skip
  // applies per path and does not switch expansion off for the whole walk.
  es = Walk({p("cam/IMG_1.HEIC"), p("solo/IMG_3.jpg")}, buildSendPathSpecIndex({s}));
  EXPECT_EQ(Rels(es), (std::vector<std::string>{"file:IMG_1.HEIC", "file:IMG_3.jpg", "file:IMG_3.mov"}));
  s.mediaExpanded = false;  // no spec expanded: every media file expands
  // With nothing to skip the result is an empty function, which the walk accepts in place of a
  // callback.
  EXPECT_FALSE(makeMediaExpandSkipFn(buildSendPathSpecIndex({s})));
  EXPECT_EQ(Walk({p("cam/IMG_1.HEIC")}, buildSendPathSpecIndex({s})).size(), 2u);
}

TEST_F(ScanTest, FifoSocketAndDeviceAreSkippedWithoutBlocking) {
#ifdef _WIN32
  GTEST_SKIP() << "named pipes, Unix sockets and /dev/null in a folder are POSIX objects";
#else
  // The special files are named m_, n_ and o_ so that they sort between a.txt and z.txt. Finding
  // z.txt in the result shows that the walk got past them.
  WriteAll(p("dir/a.txt"), "a");
  WriteAll(p("dir/z.txt"), "z");
  // Opening a pipe for reading waits until a writer appears, so a scanner that opened one of these
  // would hang; hence RunBounded below.
  ASSERT_EQ(::mkfifo(p("dir/m_fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(p("rootfifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(p("dir/a.txt.drovel.meta.json").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sp = p("dir/n_sock");
  // A socket path has to fit the small fixed array in sockaddr_un, and a long temporary folder
  // name could exceed it.
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  // `addr` starts zeroed and one byte is held back, so the path stays terminated.
  std::strncpy(addr.sun_path, sp.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink("/dev/null", p("dir/o_devlink"));

  auto unblock = [&] {
    for (const char* f : {"dir/m_fifo", "rootfifo", "dir/a.txt.drovel.meta.json"}) {
      // Opening the write end releases a reader stuck in open, and closing it again gives that
      // reader an end of file. O_NONBLOCK makes the open fail at once when no reader waits, so the
      // helper itself cannot hang.
      int fd = ::open(p(f).c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  };
  std::vector<SendEntry> es;
  Error err;
  RunBounded([&] { es = Walk({p("dir"), p("rootfifo"), "/dev/null"}); }, unblock);
  // The link to /dev/null stays because it is an entry in its own right, while /dev/null given as
  // a root is dropped. The pipe with the sidecar name is missing for the same reason as the other
  // pipes.
  EXPECT_EQ(Rels(es), (std::vector<std::string>{"directory:dir", "file:dir/a.txt", "symlink:dir/o_devlink",
                                                "file:dir/z.txt"}));

  // A pipe under a sidecar's name is refused, not read.
  Result<std::vector<SendEntry>> full = Error("not run");
  RunBounded([&] { full = expandSendPathsForSpecs({p("dir")}, std::nullopt); }, unblock);
  ASSERT_FALSE(full.ok());
  // `full` started out as an error ("not run"), so failing alone proves nothing; the text shows
  // that the pipe itself was refused.
  EXPECT_NE(full.error().message().find("not a regular file"), std::string::npos) << full.error().message();
  ::close(sock);
#endif
}

TEST_F(ScanTest, WalkErrorsEndTheWalk) {
  WriteAll(p("one/f1"), "1");
  WriteAll(p("one/f2"), "2");
  WriteAll(p("one/f3"), "3");
  WriteAll(p("one/f4"), "4");
  WriteAll(p("one/f5"), "5");
  WriteAll(p("three"), "3");
  std::vector<size_t> batches;
  Error err = walkScannedPathsWithObserver({p("one"), p("missing"), p("three")}, 2, nullptr, nullptr,
                                           [&](std::vector<SendEntry>&& b) {
                                             batches.push_back(b.size());
                                             return Error();
                                           });
  ASSERT_FALSE(err.ok());
  // The error keeps its kind and names the path, so a caller can tell a missing root from other
  // failures.
  EXPECT_TRUE(err.Is(common::ErrorKind::kNotFound)) << err.message();
  EXPECT_NE(err.message().find("missing"), std::string::npos);
  // Six entries of "one" in full batches of 2; the rest is never flushed.
  EXPECT_EQ(batches, (std::vector<size_t>{2, 2, 2}));

  int observed = 0;
  err = walkScannedPathsWithObserver(
      {p("one")}, 0, nullptr, [&](const SendEntry&) { return ++observed == 3 ? Error("observer says no") : Error(); },
      [&](std::vector<SendEntry>&&) { return Error(); });
  EXPECT_EQ(err.message(), "observer says no");
  // The observer's error comes back unchanged, and no fourth entry is observed although the folder
  // has six.
  EXPECT_EQ(observed, 3);

  int flushes = 0;
  // Seven entries in batches of 3 would take three flushes; the error from the first one ends the
  // walk.
  err = walkScannedPathsWithObserver({p("one"), p("three")}, 3, nullptr, nullptr, [&](std::vector<SendEntry>&&) {
    ++flushes;
    return Error("flush says no");
  });
  EXPECT_EQ(err.message(), "flush says no");
  EXPECT_EQ(flushes, 1);

#ifndef _WIN32
  if (::geteuid() != 0) {  // root reads any folder
    fs::create_directories(p("locked/inner"));
    ::chmod(p("locked").c_str(), 0);
    Error e2;
    Walk({p("locked")}, std::nullopt, &e2);
    // EXPECT and not ASSERT, because the permissions have to be restored afterwards even on
    // failure. TearDown could not empty a folder it may not read.
    EXPECT_FALSE(e2.ok());
    ::chmod(p("locked").c_str(), 0755);
  }
#endif
}

// ---- sidecar metadata ----

TEST_F(ScanTest, SidecarMetadataStrictTypes) {
  WriteAll(p("f.txt"), "x");
  // A missing sidecar is the normal case: it gives default attributes and no error.
  auto none = readSendMetadataSidecar(p("f.txt"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, MediaAttributes{});
  // A name of 255 bytes (the most a folder holds) cannot have a sidecar.
  const std::string longest = std::string(251, 'L') + ".bin";
  WriteAll(p(longest), "x");
  auto no_room = readSendMetadataSidecar(p(longest));
  ASSERT_TRUE(no_room.ok()) << no_room.error().message();
  EXPECT_EQ(*no_room, MediaAttributes{});

  WriteAll(p("f.txt.drovel.meta.json"),
           R"({"assetId":"as-9","createdAt":1700000000123,"intent":"photo","isOriginal":true,)"
           R"("isSubtype":false,"kind":"file","latitude":51.5,"longitude":-0.125,"source":"ios","extra":{}})");
  // "kind" and "extra" are not media attributes and are passed over, even when the value is an
  // object.
  auto m = readSendMetadataSidecar(p("f.txt"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(*m, (MediaAttributes{1700000000123, 51.5, -0.125, "ios", "photo", "as-9", true, false}));

  WriteAll(p("f.txt.drovel.meta.json"), R"({"CREATEDAT":5,"Latitude":2,"SOURCE":"s"})");
  m = readSendMetadataSidecar(p("f.txt"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->createdAt, 5);
  EXPECT_EQ(m->latitude, 2.0);
  EXPECT_EQ(m->source, "s");

  WriteAll(p("f.txt.drovel.meta.json"), R"({"kind":"directory"})");
  m = readSendMetadataSidecar(p("f.txt"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, MediaAttributes{});

  // Nothing is converted or cut to fit, and text after the object is refused. An empty file and a
  // bare null are errors too, unlike a missing file, which gives defaults.
  for (const char* bad : {R"({"createdAt":1.5})", R"({"createdAt":"12"})", R"({"latitude":"51"})",
                          R"({"longitude":true})", R"({"source":7})", R"({"assetId":null,"intent":[]})",
                          R"({"isOriginal":"true"})", R"({"isSubtype":1})", R"([])", R"("text")", "null",
                          "{", "", R"({"createdAt":1} trailing)"}) {
    SCOPED_TRACE(bad);
    WriteAll(p("f.txt.drovel.meta.json"), bad);
    auto r = readSendMetadataSidecar(p("f.txt"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("f.txt.drovel.meta.json"), std::string::npos) << r.error().message();
  }

  // An opening brace, spaces and a closing brace are a valid empty object, so the one byte over
  // the limit is the only reason to refuse it.
  std::string big(kMaxSendMetadataSidecarBytes + 1, ' ');
  big[0] = '{';
  big.back() = '}';
  WriteAll(p("f.txt.drovel.meta.json"), big);
  EXPECT_FALSE(readSendMetadataSidecar(p("f.txt")).ok());

  WriteAll(p("f.txt.drovel.meta.json"), R"({"latitude":"51"})");
  auto typed = readSendMetadataSidecar(p("f.txt"));
  ASSERT_FALSE(typed.ok());
  // The full text is compared, so the path, the field name and both type names are part of what
  // must stay the same.
  EXPECT_EQ(typed.error().message(), "decode send metadata sidecar " + p("f.txt.drovel.meta.json") +
                                         ": json: cannot unmarshal string into field sendMetadata.latitude of type "
                                         "float64");
}

TEST_F(ScanTest, HydrateAndExpandWithSidecarsAndSpecs) {
  WriteAll(p("album/a.txt"), "a");
  WriteAll(p("album/b.txt"), "b");
  // A folder's sidecar lies beside the folder, not in it, so the walk of "album" does not list
  // this file while the one for a.txt is listed.
  WriteAll(p("album.drovel.meta.json"), R"({"source":"folder-src"})");
  WriteAll(p("album/a.txt.drovel.meta.json"), R"({"createdAt":42,"latitude":1.25,"longitude":2.5,"isOriginal":true})");

  auto full = expandSendPathsForSpecs({p("album")}, std::nullopt);
  ASSERT_TRUE(full.ok()) << full.error().message();
  // The sidecar inside the folder is an entry like any other file.
  EXPECT_EQ(Rels(*full), (std::vector<std::string>{"directory:album", "file:album/a.txt",
                                                   "file:album/a.txt.drovel.meta.json", "file:album/b.txt"}));
  EXPECT_EQ((*full)[0].media.source, "folder-src");
  EXPECT_EQ((*full)[1].media.createdAt, 42);
  EXPECT_EQ((*full)[1].media.latitude, 1.25);
  EXPECT_TRUE((*full)[1].media.isOriginal);

  // An entry without a sidecar ends with all eight cleared.
  SendEntry stale = Ent(p("album/b.txt"), "file");
  stale.media.createdAt = 9;
  stale.media.latitude = 3;
  stale.media.source = "old";
  stale.media.isSubtype = true;
  // Hydration replaces the media attributes as a whole. A missing sidecar therefore resets old
  // values instead of leaving them in place.
  ASSERT_TRUE(hydrateSendEntryMetadata(stale).ok());
  EXPECT_EQ(stale.media.createdAt, 0);
  EXPECT_EQ(stale.media.latitude, 0);
  EXPECT_EQ(stale.media.source, "");
  EXPECT_FALSE(stale.media.isSubtype);

  // A spec without a location clears the sidecar's; its createdAt wins when set.
  SendPathSpec s;
  s.path = p("album/a.txt");
  s.relativePath = "/renamed/x.txt";
  s.media.createdAt = 77;
  // Specs go on after hydration. The other way round, the sidecar's values would overwrite those
  // of the spec.
  applySendPathSpecs(*full, buildSendPathSpecIndex({s}));
  EXPECT_EQ((*full)[1].relativePath, "renamed/x.txt");
  EXPECT_EQ((*full)[1].media.createdAt, 77);
  EXPECT_EQ((*full)[1].media.latitude, 0);
  EXPECT_EQ((*full)[1].media.longitude, 0);
  // The sidecar had set this flag, but the spec leaves it false and the spec's value wins.
  EXPECT_FALSE((*full)[1].media.isOriginal);

  // A broken sidecar fails the expansion (and the list hydration) with that error.
  WriteAll(p("album/b.txt.drovel.meta.json"), R"({"createdAt":1.5})");
  auto bad = expandSendPathsForSpecs({p("album")}, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("b.txt.drovel.meta.json"), std::string::npos);
  // In lightweight mode plain files are copied without a sidecar lookup.
  std::vector<SendEntry> plain{Ent(p("album/b.txt"), "file")};
  plain[0].media.source = "keep";
  // b.txt now has a broken sidecar, so success here shows that it was not opened. The same list
  // with the mode off fails below.
  auto light = hydrateSendEntriesMetadataWithMode(plain, true);
  ASSERT_TRUE(light.ok());
  EXPECT_EQ((*light)[0].media.source, "keep");
  EXPECT_FALSE(hydrateSendEntriesMetadataWithMode(plain, false).ok());

  // One missing root fails the whole expansion, even though the entries before it were fine.
  auto missing = expandSendPathsForSpecs({p("album/a.txt"), p("gone")}, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(common::ErrorKind::kNotFound));
}

// ---- the scanner task ----

struct QueueRun {
  // Filled by the reader thread, as is ctxDoneAtEnd. The results are read only after that thread
  // has been joined.
  std::vector<SendEntry> got;
  bool ctxDoneAtEnd = false;
  Error finishErr;
  bool finishStopped = false;
  std::vector<std::string> calls;  // "finish", "close" in the order they came
};

// Runs runSendScan into a real bounded queue read by another thread, the way
// the send driver does; the reader notes whether the send was already
// cancelled when it saw the queue end. `stopAfter` > 0 makes the reader
// cancel the send after that many items, as a send that ends early does.
QueueRun RunIntoQueue(const std::vector<std::string>& roots, const SpecIndex& idx, int64_t batch,
                      SendScanProfile& profile, Error& scan_err, size_t queue_size = 4, size_t stop_after = 0) {
  QueueRun run;
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  // With the default size of 4 the scanner has to wait for the reader on all but the smallest
  // trees, which brings the waiting paths into play.
  common::BoundedQueue<SendEntry> q(queue_size);
  std::mutex mu;
  // ctx and cancel are structured bindings, which a lambda cannot capture directly before C++20,
  // so they are copied into captures of the same name.
  std::thread reader([&, ctx = ctx, cancel = cancel] {
    for (;;) {
      auto item = q.Take(ctx);
      if (!item) break;
      run.got.push_back(std::move(*item));
      if (stop_after > 0 && run.got.size() == stop_after) {
        cancel();  // the send ended early and reads no more
        break;
      }
    }
    // Both a closed queue and a cancelled send end the loop. Asking the context right afterwards
    // tells the two apart.
    run.ctxDoneAtEnd = ctx.Done();
  });
  SendScanHooks hooks;
  // Put is given the context so that a cancelled send releases a scanner waiting on a full queue.
  // Its result tells the scanner whether to go on.
  hooks.put = [&, ctx = ctx](SendEntry&& e) { return q.Put(std::move(e), ctx); };
  hooks.finish = [&, cancel = cancel](const Error& err, bool stopped) {
    std::lock_guard lock(mu);
    run.calls.push_back("finish");
    run.finishErr = err;
    run.finishStopped = stopped;
    if (!err.ok()) cancel();  // the failed scan ends the send before the queue closes
  };
  hooks.close = [&] {
    {
      // The lock covers only the record of the call and is released before the queue is closed.
      std::lock_guard lock(mu);
      run.calls.push_back("close");
    }
    q.Close();
  };
  scan_err = runSendScan(roots, idx, batch, profile, hooks);
  // The reader writes into `run`, so it must have ended before `run` is returned. The cancel comes
  // after the join, as an earlier one could make a clean run look cancelled in ctxDoneAtEnd.
  reader.join();
  cancel();
  return run;
}

TEST_F(ScanTest, ScannerFeedsQueueOrderedPerBatch) {
  WriteAll(p("t/b.txt"), "bb");
  WriteAll(p("t/sub/c.txt"), "c");
  WriteAll(p("t/a.txt"), "a");
  WriteAll(p("t/a.txt.drovel.meta.json"), R"({"intent":"doc"})");
  SendPathSpec s;
  s.path = p("t/sub");
  s.relativePath = "moved";
  auto profile = newSendScanProfile();
  Error err;
  // Batches of 3: [t, t/a.txt, t/a.txt.drovel.meta.json] [t/b.txt, t/sub, t/sub/c.txt].
  auto run = RunIntoQueue({p("t")}, buildSendPathSpecIndex({s}), 3, profile, err);
  ASSERT_TRUE(err.ok()) << err.message();
  // Sorting stays within a batch, so "directory:moved" follows files of the first batch. It also
  // happens before the specs apply: t/b.txt precedes t/sub/c.txt, and renaming the latter to
  // moved/c.txt, which would sort first, does not move it.
  EXPECT_EQ(Rels(run.got), (std::vector<std::string>{"directory:t", "file:t/a.txt", "file:t/a.txt.drovel.meta.json",
                                                     "directory:moved", "file:t/b.txt", "file:moved/c.txt"}));
  EXPECT_EQ(run.got[1].media.intent, "doc");
  EXPECT_EQ(run.calls, (std::vector<std::string>{"finish", "close"}));
  EXPECT_TRUE(run.finishErr.ok());
  EXPECT_FALSE(run.finishStopped);
  EXPECT_FALSE(run.ctxDoneAtEnd);
  // The sidecar lies in the tree and counts as a file: its 16 bytes bring the total to 20.
  EXPECT_EQ(profile.files, 4);
  EXPECT_EQ(profile.dirs, 2);
  EXPECT_EQ(profile.totalBytes, 2 + 1 + 1 + static_cast<int64_t>(std::string(R"({"intent":"doc"})").size()));
}

TEST_F(ScanTest, ScanFailingPartWayEndsTheSendBeforeTheQueueCloses) {
  for (int i = 0; i < 10; i++) WriteAll(p("big/f" + std::to_string(i)), "x");
  WriteAll(p("late/ok"), "x");
  WriteAll(p("late/z_bad"), "x");
  WriteAll(p("late/z_bad.drovel.meta.json"), R"({"isSubtype":"yes"})");

  // The first list fails in the walk, on a root that does not exist. The second fails later, while
  // hydrating z_bad, whose sidecar has text where a boolean belongs.
  for (const auto& roots : std::vector<std::vector<std::string>>{{p("big"), p("missing")}, {p("big"), p("late")}}) {
    SCOPED_TRACE(roots.back());
    auto profile = newSendScanProfile();
    Error err;
    auto run = RunIntoQueue(roots, std::nullopt, 4, profile, err);
    ASSERT_FALSE(err.ok());
    // finish gets the same error that runSendScan returns, so either one can be used to report the
    // failure.
    EXPECT_EQ(run.finishErr.message(), err.message());
    EXPECT_EQ(run.calls, (std::vector<std::string>{"finish", "close"}));
    // The reader saw the send cancelled, never a clean end of a partial manifest.
    EXPECT_TRUE(run.ctxDoneAtEnd);
    EXPECT_GE(run.got.size(), 1u);
    // "big" and its files make 11 entries. With "late" the third batch of 4 ends at the 12th, and
    // z_bad falls into the fourth, which fails. With the missing root, two full batches leave at
    // most 8.
    EXPECT_LT(run.got.size(), 13u);
  }
}

TEST_F(ScanTest, ScannerStopsWhenTheSendStopsReading) {
  for (int i = 0; i < 200; i++) WriteAll(p("many/f" + std::to_string(i)), "x");
  auto profile = newSendScanProfile();
  Error err;
  QueueRun run;
  RunBounded([&] { run = RunIntoQueue({p("many")}, std::nullopt, 16, profile, err, 4, 5); }, [] {});
  // A reader that stops early is not a scan error: it is reported through the stopped flag alone,
  // and close is still called.
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(run.finishStopped);
  EXPECT_EQ(run.calls, (std::vector<std::string>{"finish", "close"}));
  // Five items taken and four waiting in the queue make nine, fewer than one batch of 16. The
  // scanner therefore meets the cancelled send while it hands over the first batch.
  EXPECT_EQ(run.got.size(), 5u);
  EXPECT_LT(profile.files, 200);  // the walk did not go on to the end
}

TEST_F(ScanTest, LightweightModeSkipsPlainSidecarsOnceOn) {
  // 1000 sparse files of 40,000 bytes (names sort after "d_"): the switch
  // comes at the 1000th; a broken sidecar beside a plain file after that is
  // not read, one beside a media-named file still is.
  fs::create_directories(p("lw"));
  for (int i = 0; i < 1000; i++) {
    char name[32];
    // Four padded digits make the byte order of the names match their numbers, so the 1000th file
    // visited is f0999.bin.
    std::snprintf(name, sizeof name, "lw/f%04d.bin", i);
    WriteSparse(p(name), 40000);
  }
  WriteAll(p("lw/g_plain.bin"), "p");
  WriteAll(p("lw/g_plain.bin.drovel.meta.json"), R"({"createdAt":"bad"})");
  std::vector<bool> light_at_entry;
  auto profile = newSendScanProfile();
  SendScanHooks hooks;
  std::vector<SendEntry> got;
  // The hook runs after the profile has counted the entry. The value noted for the 1000th file is
  // therefore already true, not only the one after it.
  hooks.observe = [&](const SendEntry&) {
    light_at_entry.push_back(profile.lightweight);
    return Error();
  };
  // finish and close are left unset; the scanner runs without them.
  hooks.put = [&](SendEntry&& e) {
    got.push_back(std::move(e));
    return true;
  };
  // With batches of 8 the last one holds indexes 1000 to 1002: the 1000th file, g_plain.bin and
  // its sidecar. The mode is on before that batch is hydrated, so the broken sidecar stays unread.
  Error err = runSendScan({p("lw")}, std::nullopt, 8, profile, hooks);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(light_at_entry.size(), 1003u);  // folder, 1000 files, the plain file, its sidecar
  EXPECT_FALSE(light_at_entry[999]);
  EXPECT_TRUE(light_at_entry[1000]);  // the 1000th file
  EXPECT_EQ(got.size(), 1003u);

  // The same tree with a .jpg among the files stays off, so the broken
  // sidecar fails the scan.
  WriteSparse(p("lw/f0500.jpg"), 40000);
  // The hooks hold references to these variables, so resetting them is enough and the same hooks
  // serve the second scan.
  profile = newSendScanProfile();
  got.clear();
  light_at_entry.clear();
  err = runSendScan({p("lw")}, std::nullopt, 8, profile, hooks);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(profile.lightweight);
}

TEST_F(ScanTest, FiftyThousandFilesHandedOverAsBatchesFill) {
#ifdef _WIN32
  // Wine makes files some hundred times slower than Linux; a tenth of the
  // tree still fills many batches.
  constexpr int kFiles = 5000;
#else
  constexpr int kFiles = 50000;
#endif
  constexpr int64_t kBatch = 512;
  for (int d = 0; d < 5; d++) {
    std::string dir = p("tree/d" + std::to_string(d));
    fs::create_directories(dir);
    for (int i = 0; i < kFiles / 5; i++) {
      std::string f = dir + "/f" + std::to_string(i);
      common::sysfs::Handle h;
      ASSERT_EQ(common::sysfs::OpenFile(f, common::sysfs::kWrite | common::sysfs::kCreate | common::sysfs::kTruncate,
                                        0644, h),
                0);
      ASSERT_EQ(common::sysfs::WriteAll(h, "abc"), 0);
    }
  }
  int64_t observed = 0;
  int64_t flushes = 0;
  size_t largest = 0;
  // -1 marks that no flush has come yet, since 0 would be a possible count.
  int64_t observed_at_first_flush = -1;
  int64_t total = 0;
  Error err = walkScannedPathsWithObserver(
      {p("tree")}, kBatch, nullptr,
      [&](const SendEntry&) {
        ++observed;
        return Error();
      },
      [&](std::vector<SendEntry>&& b) {
        // Noting how many entries were observed by the first flush shows that batches leave during
        // the walk and are not collected until its end.
        if (observed_at_first_flush < 0) observed_at_first_flush = observed;
        ++flushes;
        largest = std::max(largest, b.size());
        total += static_cast<int64_t>(b.size());
        return Error();
      });
  ASSERT_TRUE(err.ok()) << err.message();
  // The six folders are "tree" and d0 to d4.
  const int64_t entries = kFiles + 6;  // the files and six folders
  EXPECT_EQ(total, entries);
  EXPECT_EQ(observed, entries);
  EXPECT_EQ(largest, static_cast<size_t>(kBatch));
  EXPECT_EQ(observed_at_first_flush, kBatch);  // the first batch left when it filled
  // The division rounds up, as a last partly filled batch is flushed too: 50,006 entries make 97
  // full batches and one of 342, so 98 flushes.
  EXPECT_EQ(flushes, (entries + kBatch - 1) / kBatch);

  // Through the scanner into a bounded queue of 512: every item arrives.
  auto profile = newSendScanProfile();
  Error scan_err;
  auto run = RunIntoQueue({p("tree")}, std::nullopt, kBatch, profile, scan_err, 512);
  ASSERT_TRUE(scan_err.ok()) << scan_err.message();
  EXPECT_EQ(static_cast<int64_t>(run.got.size()), entries);
  EXPECT_EQ(profile.files, kFiles);
  // Each file holds the three bytes "abc", and folders add nothing to the total.
  EXPECT_EQ(profile.totalBytes, 3 * kFiles);
}

}  // namespace
}  // namespace drovel::scan
