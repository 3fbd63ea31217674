/*
 * Checks the receive path rules from the pure string functions up to clean-up on disk, mostly as
 * tables whose rows hold an input and the expected path, flag or error text. Tests that touch
 * files build them under a temporary tree: dl() names places in the download folder, and outside_
 * is a folder beyond it that links point at. The conflict and resume tables empty and remake the
 * download folder before each row, so no row sees what another left. Rows refer to real part files
 * and sidecars, written with the same functions that later read them, so a change of sidecar
 * format or matching shows up in several tests at once.
 */
#include "receive/paths.h"

#include <gtest/gtest.h>

#include "receive/testutil.h"

namespace drovel::receive {
namespace {

using namespace testing;  // NOLINT
using common::PathStyle;

class ReceivePathTest : public TempTree {};

TEST_F(ReceivePathTest, ResolveReceivePathTable) {
  struct Case {
    // The wanted texts are std::string rather than char pointers because one row holds a NUL byte:
    // built with an explicit length of 3, "a\0b" keeps its tail, where a plain literal would end
    // after "a".
    std::string rel, name, want;  // want: path below dl, or "!" + error text
  };
  // Leading ".." steps are dropped after cleaning, not before: "a/../../x" first becomes "../x",
  // then "x". A lone ".." has nothing left to stand on, so it stays ".." and is refused as lying
  // above the folder. An empty path or "." falls back to the base name of the entry's name, which
  // is why "../b.txt" gives "b.txt".
  const Case cases[] = {
      {"../../x/y", "y", "x/y"},
      {"/x/y", "y", "x/y"},
      {"a/../../x", "x", "x"},
      {"..\\..\\etc\\passwd", "passwd", "etc/passwd"},
      {"\\\\server\\share\\x", "x", "server/share/x"},
#ifdef _WIN32
      {"C:\\evil\\x.txt", "x.txt", "!unsafe relative path: C:/evil/x.txt"},  // another volume
#else
      {"C:\\evil\\x.txt", "x.txt", "C:/evil/x.txt"},  // a folder named "C:" here
#endif
      {"  photos/a.jpg  ", "a.jpg", "photos/a.jpg"},
      {"", "a/b.txt", "b.txt"},
      {".", "../b.txt", "b.txt"},
      {"..", "..", "!unsafe relative path: .."},
      {"", "..", "!unsafe relative path: .."},
      {std::string("a\0b", 3), "x", "!unsafe relative path: " + std::string("a\0b", 3)},
      // Names of the part-file scheme could plant bytes and a sidecar that a
      // later transfer continues: refused anywhere in the path.
      {".big.bin.part", "x", "!unsafe relative path: .big.bin.part"},
      {".big.bin.part.meta.json", "x", "!unsafe relative path: .big.bin.part.meta.json"},
      {"big.bin.part.meta.json", "x", "!unsafe relative path: big.bin.part.meta.json"},
      {"d/.big.bin.part.meta.json.tmp", "x", "!unsafe relative path: d/.big.bin.part.meta.json.tmp"},
      {"d/.X.PART", "x", "!unsafe relative path: d/.X.PART"},
      {".x.part/y", "y", "!unsafe relative path: .x.part/y"},
      {"", ".n.part", "!unsafe relative path: .n.part"},
      {"movie.part", "movie.part", "movie.part"},  // an ordinary name
      {".part", ".part", ".part"},
      {"a.part.json", "a.part.json", "a.part.json"},
  };
  for (const auto& c : cases) {
    FileMetadata m;
    m.relativePath = c.rel;
    m.name = c.name;
    auto r = resolveReceivePath(dl(), m);
    if (c.want[0] == '!') {
      ASSERT_FALSE(r.ok()) << c.rel;
      // The full text is compared because it quotes the cleaned path, not the raw one:
      // "C:\evil\x.txt" is reported with forward slashes.
      EXPECT_EQ(r.error().message(), c.want.substr(1)) << c.rel;
    } else {
      ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error().message();
      EXPECT_EQ(*r, dl(c.want)) << c.rel;
    }
  }
}

// Runs parseEntryPath with the POSIX style fixed, so the rows give the same answers on every
// platform. `received`, `top` and `separators` describe the text as it came, before cleaning,
// while `rel` is the cleaned place; the rows are chosen so that the two views differ.
TEST(EntryPathTest, ParsedOnceTable) {
  using K = EntryPath::Kind;
  struct Case {
    std::string rel, name, kind;
    // want: "!" + error text, else the parsed rel, received, top, separators, kind, folder and name
    std::string want, received, top;
    // Counted in `received`, both kinds of slash alike and a leading one included: "/top/x" has 2
    // although its top is "top", and "../../x/./y" has 4 although it cleans to "x/y".
    int separators;
    K k;
    std::string folder, leaf;
  };
  // Parsing accepts "a/.." as "." and ".." as "..", since whether these lie inside depends on the
  // root, which Under learns later. A name of only slashes has "/" as its base name and is refused
  // here. The kind is compared exactly, so "FILE" is kOther, not a file.
  const Case cases[] = {
      {"  a\\b/c.txt ", "c.txt", "", "a/b/c.txt", "a\\b/c.txt", "a", 2, K::kFile, "a/b", "c.txt"},
      {"/top/x", "x", "file", "top/x", "/top/x", "top", 2, K::kFile, "top", "x"},
      {"../../x/./y", "y", "directory", "x/y", "../../x/./y", "..", 4, K::kDirectory, "x", "y"},
      {"", " n.txt ", "symlink", "n.txt", "", "", 0, K::kSymlink, "", "n.txt"},
      {"one", "one", "FILE", "one", "one", "one", 0, K::kOther, "", "one"},
      {".", "dir/f", "", "f", ".", ".", 0, K::kFile, "", "f"},
      {"a/..", "", "directory", ".", "a/..", "a", 1, K::kDirectory, "", "."},
      {"..", "", "", "..", "..", "..", 0, K::kFile, "", ".."},
      {"", "///", "", "!unsafe relative path: /"},
      {"d/.f.part", "f", "", "!unsafe relative path: d/.f.part"},
      {std::string("n\0ul", 4), "x", "", "!unsafe relative path: " + std::string("n\0ul", 4)},
  };
  for (const auto& c : cases) {
    FileMetadata m;
    m.relativePath = c.rel;
    m.name = c.name;
    m.kind = c.kind;
    auto r = parseEntryPath(m, PathStyle::kPosix);
    if (c.want[0] == '!') {
      ASSERT_FALSE(r.ok()) << c.rel;
      EXPECT_EQ(r.error().message(), c.want.substr(1)) << c.rel;
      // A refused entry carries no value, so the field checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error().message();
    EXPECT_EQ(r->rel, c.want) << c.rel;
    EXPECT_EQ(r->received, c.received) << c.rel;
    EXPECT_EQ(r->top, c.top) << c.rel;
    EXPECT_EQ(r->separators, c.separators) << c.rel;
    EXPECT_EQ(r->kind, c.k) << c.rel;
    EXPECT_EQ(r->Folder(), c.folder) << c.rel;
    EXPECT_EQ(r->Name(), c.leaf) << c.rel;
  }
#ifndef _WIN32
  // Joined under a folder: the clean join, the folder itself for ".", and
  // ".." inside only at a file system's root.
  EntryPath p;
  // `rel` is set by hand so that Under is tested without the parser in front of it.
  p.rel = "a/b";
  EXPECT_EQ(p.Under("/dl").value(), "/dl/a/b");
  EXPECT_EQ(p.Under("/").value(), "/a/b");
  p.rel = ".";
  EXPECT_EQ(p.Under("/dl").value(), "/dl");
  p.rel = "..";
  EXPECT_EQ(p.Under("/dl").error().message(), "unsafe relative path: ..");
  // Going up from "/" stays at "/", so the join is the root itself and counts as inside; the same
  // step from "/dl" leaves the folder.
  EXPECT_EQ(p.Under("/").value(), "/");
#endif
}

// A root already ends in a separator, so a containment check that simply added one more would look
// for "//" and refuse every path below it. This test keeps that case working for both the lexical
// and the resolved check.
TEST_F(ReceivePathTest, DownloadFolderAtFileSystemRoot) {
  // "/", on Windows the root of the drive the tests run on.
#ifdef _WIN32
  const std::string top = root_.substr(0, 3);
#else
  const std::string top = "/";
#endif
  FileMetadata m;
  m.relativePath = "tmp/x";
  auto r = resolveReceivePath(top, m);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Join is used for the expected path because gluing strings together would double the separator
  // after the root.
  EXPECT_EQ(*r, common::Join(top, "tmp/x"));
  EXPECT_TRUE(checkResolvedWithin(top, *r, "tmp/x").ok());
  m.relativePath = "../../x";
  r = resolveReceivePath(top, m);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, common::Join(top, "x"));
  // ".." under the root is the root itself, which nothing may be written as.
  m.relativePath = "..";
  r = resolveReceivePath(top, m);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, top);
  EXPECT_EQ(checkResolvedWithin(top, top, "..").message(), "unsafe relative path: ..");
}

// The targets need not exist: resolution starts at the deepest folder that does, so a link is
// noticed even when everything behind it is still to be created.
TEST_F(ReceivePathTest, ResolvedContainmentSeesLinks) {
  DROVEL_LINK_OR_SKIP(outside_, dl("out"));
  fs::create_directories(dl("real"));
  EXPECT_EQ(checkResolvedWithin(dl(), dl("out/x"), "out/x").message(), "unsafe relative path: out/x");
  // "out/new/deeper" does not exist, so the nearest existing ancestor is the link "out", and
  // resolving that leads outside. The short name "r" shows that the last argument serves the error
  // text and does not have to match the target.
  EXPECT_EQ(checkResolvedWithin(dl(), dl("out/new/deeper/x"), "r").message(), "unsafe relative path: r");
  EXPECT_TRUE(checkResolvedWithin(dl(), dl("real/x"), "real/x").ok());
  // Nothing of "missing/a" exists, so the walk up ends at the download folder itself and the rest
  // is appended to it, which stays inside.
  EXPECT_TRUE(checkResolvedWithin(dl(), dl("missing/a/x"), "missing/a/x").ok());
  // The folder itself is never a file's target: its part file would lie
  // beside it, outside.
  EXPECT_EQ(checkResolvedWithin(dl(), dl(), "").message(), "unsafe relative path: ");
  // A download folder reached through a link is fine.
  DROVEL_LINK_OR_SKIP(dl(), root_ + "/dl-link");
  // Works because the download folder is resolved as well as the target; comparing a resolved
  // target with an unresolved folder would refuse every file here.
  EXPECT_TRUE(checkResolvedWithin(root_ + "/dl-link", root_ + "/dl-link/a", "a").ok());
}

TEST(PortableNameTest, WindowsRules) {
  // Each of these passes under the POSIX style, where a NUL byte is the one thing refused. Device
  // names count in any element and with any extension ("a/Lpt1.log", "NUL.tar.gz"), and the
  // superscript digits in the last two names count as digits.
  const char* refused[] = {"CON", "con.txt", "a/Lpt1.log", "aux", "NUL.tar.gz", "com9", "x/a:b", "C:\\x",
                           "name.", "name ", "dir./f", "dir /f", "a\\PRN", "CONIN$", "conout$.txt",
                           "COM\u00b9", "lpt\u00b3.log"};
  for (const char* r : refused) {
    // checkPortableName quotes its argument untouched: backslashes stay as they are and "name "
    // keeps its trailing blank, unlike the errors of resolveReceivePath, which show the cleaned
    // path.
    EXPECT_EQ(checkPortableName(r, PathStyle::kWindows).message(), std::string("unsafe relative path: ") + r)
        << r;
    EXPECT_TRUE(checkPortableName(r, PathStyle::kPosix).ok()) << r;
  }
  // Near misses that must stay receivable: COM0 and com10 lie outside COM1 to COM9, "conx.txt"
  // only begins like a device name, and the "." and ".." steps are exempt from the rule against a
  // trailing dot.
  const char* allowed[] = {"console", "COM0", "com10", "a.b", "lpt", "x/.hidden", "../a", "./b", "conx.txt"};
  for (const char* a : allowed) EXPECT_TRUE(checkPortableName(a, PathStyle::kWindows).ok()) << a;
}

// "replace" is no known strategy and so falls back to "rename", the choice that leaves an existing
// file alone.
TEST(ReceiveHelpersTest, NamesAndStrategies) {
  EXPECT_EQ(normalizeConflictStrategy(" Overwrite "), "overwrite");
  EXPECT_EQ(normalizeConflictStrategy("SKIP"), "skip");
  EXPECT_EQ(normalizeConflictStrategy(""), "rename");
  EXPECT_EQ(normalizeConflictStrategy("replace"), "rename");
  const std::string d = common::Clean("/d");
  EXPECT_EQ(partTmpPath(common::Join(d, "photo.jpg")), common::Join(d, ".photo.jpg.part"));
  EXPECT_EQ(legacyPartTmpPath(common::Join(d, "photo.jpg")), common::Join(d, "photo.jpg.part"));
  EXPECT_EQ(resumeSidecarPath(common::Join(d, ".photo.jpg.part")), common::Join(d, ".photo.jpg.part.meta.json"));
  EXPECT_EQ(topLevelComponent(" \\Photos\\a.jpg "), "Photos");
  EXPECT_EQ(topLevelComponent("/"), "");
  EXPECT_EQ(topLevelComponent("file.txt"), "file.txt");
  EXPECT_TRUE(sameCleanRelativePath("a\\b/./c", " a//b/c "));
  EXPECT_TRUE(sameCleanRelativePath("a/x/../b", "a/b"));
  EXPECT_FALSE(sameCleanRelativePath("a/b", "a/c"));
}

// Every name that fits in one path element gets a part file whose sidecar's
// temporary name fits too; long names share nothing but what they share.
TEST(ReceiveHelpersTest, LongNamesGetShortPartNames) {
  // These 19 bytes set the limit. With the leading dot, a name of n bytes needs 1 + n + 19 bytes
  // for the sidecar's temporary file, so 235 is the longest that fits in 255 unshortened.
  const std::string longest_ending = ".part.meta.json.tmp";
  const std::string e_acute = "\xc3\xa9";  // two bytes in UTF-8
  struct Case {
    std::string name;
    bool shortened;
  };
  // The rows sit on both sides of that limit (235 and 236 bytes) and reach the maximum of 255 (251
  // + 4). The accented name has only 127 characters but 248 bytes, so it shows that bytes are what
  // counts.
  const Case cases[] = {
      {"photo.jpg", false},
      {std::string(235, 'a'), false},
      {std::string(236, 'a'), true},
      {std::string(250, 'b') + ".txt", true},
      {std::string(251, 'c') + ".bin", true},
      {e_acute + std::string(2, 'x') + [&] {
         std::string s;
         for (int i = 0; i < 120; ++i) s += e_acute;
         return s;
       }() + ".txt",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    ASSERT_LE(c.name.size(), kMaxNameBytes);
    const std::string part = partFileName(c.name);
    EXPECT_EQ(part.front(), '.');
    EXPECT_EQ(part.substr(part.size() - 5), ".part");
    // `part` already ends in ".part", which is also the start of `longest_ending`, so those 5
    // bytes are taken off once.
    EXPECT_LE(part.size() + longest_ending.size() - 5, kMaxNameBytes);
    EXPECT_TRUE(isPartSchemeName(part));
    // The part name must depend on nothing but the file name; otherwise a later transfer could not
    // find the part an interrupted one left.
    EXPECT_EQ(partFileName(c.name), part) << "stable";
    if (!c.shortened) {
      EXPECT_EQ(part, "." + c.name + ".part");
      continue;
    }
    // Cut at a character boundary: what is kept is a prefix of the name
    // that ends before a continuation byte.
    const std::string kept = part.substr(1, part.rfind('~') - 1);
    EXPECT_EQ(c.name.compare(0, kept.size(), kept), 0);
    EXPECT_NE(static_cast<unsigned char>(c.name[kept.size()]) & 0xC0, 0x80);
  }
  // Two long names that differ only at the end get different part files.
  EXPECT_NE(partFileName(std::string(250, 'z') + "1.txt"), partFileName(std::string(250, 'z') + "2.txt"));
}

TEST(ReceiveHelpersTest, TextCutAtCharacterBoundary) {
  std::string ascii(kMaxTextBytes, 'a');
  EXPECT_EQ(truncateReceivedText(ascii).size(), kMaxTextBytes);
  EXPECT_EQ(truncateReceivedText(ascii + "b"), ascii);
  // "é" is 2 bytes, "中" 3, "😀" 4; each straddles the cut by one byte.
  for (std::string ch : {"\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"}) {
    // One byte short of the limit, so the first byte of `ch` would still fit and the rest would
    // not. The result must then end before `ch`, one byte under the limit.
    std::string text(kMaxTextBytes - 1, 'a');
    text += ch + "tail";
    std::string cut = truncateReceivedText(text);
    EXPECT_EQ(cut, std::string(kMaxTextBytes - 1, 'a'));
    EXPECT_TRUE(common::IsValidUtf8(cut));
    // A character that ends exactly at the cut is kept.
    std::string exact(kMaxTextBytes - ch.size(), 'a');
    // Here `ch` takes up the last ch.size() bytes allowed, so only the "x" after it goes.
    exact += ch + "x";
    EXPECT_EQ(truncateReceivedText(exact), exact.substr(0, kMaxTextBytes));
  }
}

class ConflictTest : public TempTree {};

TEST_F(ConflictTest, RenameCandidates) {
  struct Case {
    std::string existing, incoming, want;
  };
  // The number goes before the last dot, wherever it is: "archive.tar.gz" keeps ".tar" in its
  // stem, and ".bashrc" is all extension, which leaves an empty stem and a candidate starting with
  // a blank.
  const Case cases[] = {
      {"report.pdf", "report.pdf", "report (1).pdf"},
      {"README", "README", "README (1)"},
      {".bashrc", ".bashrc", " (1).bashrc"},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar (1).gz"},
      {"", "new.txt", "new.txt"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dl());
    fs::create_directories(dl());
    if (!c.existing.empty()) WriteAll(dl(c.existing), "old");
    FileMetadata m = FileEntry(1, c.incoming, 3);
    auto t = resolveIncomingTargetPath(dl(c.incoming), "rename", m);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->path, dl(c.want)) << c.incoming;
    EXPECT_FALSE(t->skipped);
  }
  // Two taken names: the third candidate.
  WriteAll(dl("report.pdf"), "a");
  WriteAll(dl("report (1).pdf"), "b");
  EXPECT_EQ(resolveIncomingTargetPath(dl("report.pdf"), "", FileEntry(1, "report.pdf", 1))->path,
            dl("report (2).pdf"));
  // A reserved candidate is passed over.
  auto reserved = [&](const std::string& c) { return c == dl("report (2).pdf"); };
  EXPECT_EQ(resolveIncomingTargetPath(dl("report.pdf"), "", FileEntry(1, "report.pdf", 1), reserved)->path,
            dl("report (3).pdf"));
}

// Covers the choice of target for what may already lie at the name: nothing, a file, a part file
// of several origins, or both.
TEST_F(ConflictTest, StrategyTable) {
  // What lies at the name -> target per strategy.
  auto sidecar_of = [&](const std::string& part, int64_t size, const std::string& rel) {
    // No sender is given, which equals the default sender of the resolve call below, so such a
    // part counts as coming from the same device.
    FileMetadata m = FileEntry(1, rel, size);
    ASSERT_TRUE(writeResumeSidecar(part, "", m).ok());
  };
  struct Case {
    std::string what, strategy, want;
    bool skipped, replace;
  };
  // The words in `what` also steer the set-up below, which searches them for "file", "own part"
  // and so on. `replace` follows the strategy, so "overwrite" sets it even when nothing is there;
  // under "rename" it is set only for a part of this very file. "skip" looks at the finished file,
  // so a part alone does not cause a skip.
  const Case cases[] = {
      {"nothing", "rename", "r.pdf", false, false},
      {"nothing", "overwrite", "r.pdf", false, true},
      {"nothing", "skip", "r.pdf", false, false},
      {"file", "rename", "r (1).pdf", false, false},
      {"file", "overwrite", "r.pdf", false, true},
      {"file", "skip", "r.pdf", true, false},
      {"file+own part", "rename", "r.pdf", false, true},
      {"file+other part", "rename", "r (1).pdf", false, false},
      // The same file's part, but sent by another device: never the
      // existing file's replacement.
      {"file+foreign part", "rename", "r (1).pdf", false, false},
      {"part without sidecar", "rename", "r (1).pdf", false, false},
      {"own part", "skip", "r.pdf", false, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(dl());
    fs::create_directories(dl());
    if (c.what.find("file") == 0) WriteAll(dl("r.pdf"), "old");
    if (c.what.find("part") != std::string::npos) WriteAll(dl(".r.pdf.part"), "par");
    if (c.what.find("own part") != std::string::npos) sidecar_of(dl(".r.pdf.part"), 10, "r.pdf");
    // A recorded size of 99 against the incoming 10 makes this the part of a different file,
    // although name and sender agree.
    if (c.what.find("other part") != std::string::npos) sidecar_of(dl(".r.pdf.part"), 99, "r.pdf");
    if (c.what.find("foreign part") != std::string::npos) {
      ASSERT_TRUE(writeResumeSidecar(dl(".r.pdf.part"), "", FileEntry(1, "r.pdf", 10), Sender{"10.6.6.6", "x"}).ok());
    }
    auto t = resolveIncomingTargetPath(dl("r.pdf"), c.strategy, FileEntry(1, "r.pdf", 10));
    ASSERT_TRUE(t.ok()) << c.what << " " << c.strategy;
    EXPECT_EQ(t->path, dl(c.want)) << c.what << " " << c.strategy;
    EXPECT_EQ(t->skipped, c.skipped) << c.what << " " << c.strategy;
    EXPECT_EQ(t->replaceExisting, c.replace) << c.what << " " << c.strategy;
    // Resolving only decides: whatever the strategy, an existing file keeps its content until the
    // final move. A missing file reads as "".
    EXPECT_EQ(ReadAll(dl("r.pdf")), c.what.find("file") == 0 ? "old" : "");
  }
}

// An unfinished part anywhere below marks a folder as an interrupted transfer to be continued, so
// "rename" goes back to it instead of starting "Photos (1)". The part lies one level down to show
// that the whole subtree is searched. "skip" still skips, because the folder exists.
TEST_F(ConflictTest, IncomingFolderReusesFolderWithPartsBelow) {
  FileMetadata d = FileEntry(1, "Photos", 0, "directory");
  fs::create_directories(dl("Photos/sub"));
  WriteAll(dl("Photos/sub/done.jpg"), "x");
  EXPECT_EQ(resolveIncomingTargetPath(dl("Photos"), "rename", d)->path, dl("Photos (1)"));
  WriteAll(dl("Photos/sub/.b.jpg.part"), "x");
  EXPECT_EQ(resolveIncomingTargetPath(dl("Photos"), "rename", d)->path, dl("Photos"));
  EXPECT_TRUE(resolveIncomingTargetPath(dl("Photos"), "skip", d)->skipped);
}

TEST_F(ConflictTest, LegacyPartMovedToHiddenName) {
  WriteAll(dl("a.bin.part"), "12345");
  // The sidecar needs no more than this: its presence is what tells a legacy part from an ordinary
  // file ending in ".part".
  WriteAll(dl("a.bin.part.meta.json"), "{\"size\":10}");
  EXPECT_EQ(resolvePartTmpPath(dl("a.bin")), dl(".a.bin.part"));
  EXPECT_EQ(ReadAll(dl(".a.bin.part")), "12345");
  EXPECT_TRUE(LExists(dl(".a.bin.part.meta.json")));
  EXPECT_FALSE(LExists(dl("a.bin.part")));
  EXPECT_FALSE(LExists(dl("a.bin.part.meta.json")));
  // Without its sidecar "x.part" is a file of its own (one received
  // earlier, say): it stays where it is and does not occupy "x".
  WriteAll(dl("doc.txt.part"), "a file called doc.txt.part");
  FileMetadata doc = FileEntry(2, "doc.txt", 4);
  EXPECT_EQ(resolveIncomingTargetPath(dl("doc.txt"), "rename", doc)->path, dl("doc.txt"));
  // The hidden path is returned although no file is there; it is where a new part would go, and
  // the call must not move "doc.txt.part" to it.
  EXPECT_EQ(resolvePartTmpPath(dl("doc.txt")), dl(".doc.txt.part"));
  EXPECT_FALSE(LExists(dl(".doc.txt.part")));
  EXPECT_EQ(ReadAll(dl("doc.txt.part")), "a file called doc.txt.part");
  EXPECT_FALSE(hasUnfinishedReceiveArtifacts(dl("doc.txt")));
}

class ResumeTest : public TempTree {};

// Each row lays out a part file, then asks as a peer would. The answers fall into three groups:
// resume at an offset, accept at offset 0 so the file comes whole, or refuse with a reason.
TEST_F(ResumeTest, NegotiationTable) {
  const std::string sha = "ABCDEF";
  struct Case {
    std::string setup, strategy;
    int64_t size;
    std::string rel, sha;
    bool accepted;
    int64_t offset;
    std::string reason;
  };
  // The offset 4 is the length of the "1234" on disk. A source size of 3 differs from the recorded
  // 10 too, yet the answer is "larger than source" and accepted, so the part's length is compared
  // before the recorded size. Digests match without regard to case ("abcdef" and "ABCDEF"). The
  // other sender's part gives no reason under "rename", since the target moves on to a free name
  // that has no part.
  const Case cases[] = {
      {"none", "rename", 10, "f.bin", sha, true, 0, ""},
      {"part4", "rename", 10, "f.bin", "abcdef", true, 4, ""},
      {"part4", "overwrite", 10, "f.bin", sha, true, 4, ""},
      {"part4", "overwrite", 3, "f.bin", sha, true, 0, "server part file larger than source"},
      {"part4-nosidecar", "overwrite", 10, "f.bin", sha, true, 0, "resume sidecar missing"},
      {"part4", "overwrite", 11, "f.bin", sha, false, 0, "resume size mismatch"},
      {"part4-otherrel", "overwrite", 10, "f.bin", sha, false, 0, "resume relative path mismatch"},
      {"part4", "overwrite", 10, "f.bin", "123456", false, 0, "resume hash mismatch"},
      {"file", "skip", 10, "f.bin", sha, true, 0, ""},
      {"none", "rename", 10, "..", sha, false, 0, "unsafe relative path: .."},
      // Bytes another device left are never offered to this one.
      {"part4-othersender", "overwrite", 10, "f.bin", sha, true, 0, "resume part file of another sender"},
      {"part4-othersender", "rename", 10, "f.bin", sha, true, 0, ""},
      {"part-link", "overwrite", 10, "f.bin", sha, false, 0, "unsafe relative path: f.bin"},
      {"folder-link", "overwrite", 10, "out/f.bin", sha, false, 0, "unsafe relative path: out/f.bin"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dl());
    fs::create_directories(dl());
    // Matches the start of the word, so all four "part4" set-ups get the bytes; the conditions
    // below decide which sidecar, if any, goes with them.
    if (c.setup.find("part4") == 0) WriteAll(dl(".f.bin.part"), "1234");
    if (c.setup == "part4" || c.setup == "part4-othersender") {
      FileMetadata m = FileEntry(1, "f.bin", 10);
      m.sha256 = sha;
      Sender from = c.setup == "part4" ? Sender{} : Sender{"10.9.9.9", "planter"};
      ASSERT_TRUE(writeResumeSidecar(dl(".f.bin.part"), "", m, from).ok());
    }
    if (c.setup == "part4-otherrel") {
      ASSERT_TRUE(writeResumeSidecar(dl(".f.bin.part"), "", FileEntry(1, "g/f.bin", 10)).ok());
    }
    if (c.setup == "file") WriteAll(dl("f.bin"), "x");
    // Cases with a link run where links can be made (not under Wine).
    if (c.setup == "part-link" && !MakeLink(outside_ + "/victim", dl(".f.bin.part"))) continue;
    if (c.setup == "folder-link" && !MakeLink(outside_, dl("out"))) continue;
    auto a = negotiateResumeForDownload(dl(), c.strategy, "f.bin", c.rel, c.size, c.sha);
    EXPECT_EQ(a.accepted, c.accepted) << c.setup << " " << c.reason;
    EXPECT_EQ(a.offset, c.offset) << c.setup << " " << c.reason;
    EXPECT_EQ(a.reason, c.reason) << c.setup;
  }
  // Checked once after all rows, so that a row which wrote through one of the links is noticed.
  ExpectSentinelUnchanged();
}

TEST_F(ResumeTest, SidecarFormatAndStrictReading) {
  FileMetadata m = FileEntry(1, "a/b.txt", 42);
  m.name = "b.txt";
  ASSERT_TRUE(writeResumeSidecar(dl(".b.txt.part"), "tsk-1", m).ok());
  std::string raw = ReadAll(dl(".b.txt.part.meta.json"));
  // Only the beginning is compared, because the time that follows "updatedAt" changes with every
  // run. The key order is therefore part of what is tested, and so is leaving out empty values: no
  // digest, sender or modifiedAt appears here.
  EXPECT_EQ(raw.find("{\"name\":\"b.txt\",\"relativePath\":\"a/b.txt\",\"size\":42,\"taskId\":\"tsk-1\",\"updatedAt\":\""),
            0u)
      << raw;
  EXPECT_EQ(raw.back(), '}');
  auto sc = readResumeSidecar(dl(".b.txt.part"));
  ASSERT_TRUE(sc.ok());
  EXPECT_EQ(sc->size, 42);
  // The sender and the entry's time are recorded when known.
  m.modifiedAt = 1700000000123;
  ASSERT_TRUE(writeResumeSidecar(dl(".s.part"), "", m, Sender{"10.1.2.3", "dev-x"}).ok());
  raw = ReadAll(dl(".s.part.meta.json"));
  EXPECT_EQ(raw.find("{\"name\":\"b.txt\",\"relativePath\":\"a/b.txt\",\"size\":42,\"modifiedAt\":1700000000123,"
                     "\"peerIp\":\"10.1.2.3\",\"peerDeviceId\":\"dev-x\",\"updatedAt\":\""),
            0u)
      << raw;
  auto ssc = readResumeSidecar(dl(".s.part"));
  ASSERT_TRUE(ssc.ok());
  EXPECT_EQ(ssc->peerIp, "10.1.2.3");
  EXPECT_EQ(ssc->peerDeviceId, "dev-x");
  EXPECT_EQ(ssc->modifiedAt, 1700000000123);
  // The temporary file must be gone after a successful write, as it was renamed into place.
  EXPECT_FALSE(LExists(dl(".s.part.meta.json.tmp")));
  EXPECT_TRUE(common::Time::Parse(sc->updatedAt).has_value());
  // Wrong types, non-objects and links are unreadable.
  WriteAll(dl(".c.part.meta.json"), "{\"size\":\"42\"}");
  EXPECT_FALSE(readResumeSidecar(dl(".c.part")).ok());
  WriteAll(dl(".d.part.meta.json"), "[1]");
  EXPECT_FALSE(readResumeSidecar(dl(".d.part")).ok());
  if (MakeLink(outside_ + "/victim.part.meta.json", dl(".e.part.meta.json"))) {  // not under Wine
    EXPECT_FALSE(readResumeSidecar(dl(".e.part")).ok());
    // Writing never goes through a link.
    EXPECT_FALSE(writeResumeSidecar(dl(".e.part"), "", m).ok());
  }
  ExpectSentinelUnchanged();
}

class CleanupTest : public TempTree {};

// A part is deleted only if its sidecar names the task and both the address and the device id of
// the requester; the parts below each miss one of these conditions or lie in a place that must not
// be touched.
TEST_F(CleanupTest, ByTaskIDOnlyForTheTasksOwnPeer) {
  const Sender owner{"10.0.0.5", "dev-a"}, other{"10.0.0.6", "dev-b"};
  auto make = [&](const std::string& part, const std::string& task, const Sender& from) {
    WriteAll(part, "data");
    ASSERT_TRUE(writeResumeSidecar(part, task, FileEntry(1, "x", 4), from).ok());
  };
  make(dl(".a.part"), "tsk-1", owner);
  make(dl("sub/.b.part"), "tsk-1", owner);
  make(dl(".c.part"), "tsk-2", owner);
  make(dl("legacy.part"), "tsk-1", owner);  // legacy form: counted as skipped, kept
  make(dl(".o.part"), "tsk-1", other);      // same task id, another peer's part: kept
  make(dl(".p.part"), "tsk-1", Sender{"10.0.0.5", ""});  // same address, no device id: kept
  // Links where they can be made (not under Wine).
  const bool links = MakeLink(outside_ + "/victim", dl(".l.part"));
  if (links) {
    // A copy of a sidecar that would qualify, so the link is the one reason left to keep this
    // part. It has to be copied before the clean-up removes ".a.part" and its sidecar.
    WriteAll(dl(".l.part.meta.json"), ReadAll(dl(".a.part.meta.json")));  // sidecar names tsk-1
    ASSERT_TRUE(MakeLink(outside_, dl("outlink")));  // not walked into
  }

  std::vector<std::string> lines;
  struct Sink : logger::Sink {
    // A pointer, because a local struct cannot use the variables of the function around it.
    // `lines` is declared before the sink and the logger and so outlives both.
    std::vector<std::string>* out;
    void WriteLine(std::string_view l) override { out->emplace_back(l); }
  };
  auto sink = std::make_shared<Sink>();
  sink->out = &lines;
  logger::Logger log(sink, logger::Level::kDebug);

  // An empty task id must not match parts whose sidecar has none, and an empty folder must not
  // reach the test's own; either call succeeds and removes nothing here.
  EXPECT_TRUE(cleanupByTaskID(log, dl(), "", owner).ok());
  EXPECT_TRUE(cleanupByTaskID(log, "", "tsk-1", owner).ok());
  EXPECT_TRUE(LExists(dl(".a.part")));
  // A third host that knows the task id removes nothing.
  EXPECT_TRUE(cleanupByTaskID(log, dl(), "tsk-1", Sender{"10.0.0.9", "dev-a"}).ok());
  EXPECT_TRUE(LExists(dl(".a.part")));
  EXPECT_TRUE(LExists(dl("sub/.b.part")));
  // The earlier calls may have logged too; clearing makes the count below that of the next call
  // alone.
  lines.clear();
  // The blanks around the id are trimmed before it is compared with the sidecars.
  EXPECT_TRUE(cleanupByTaskID(log, dl(), " tsk-1 ", owner).ok());
  EXPECT_FALSE(LExists(dl(".a.part")));
  EXPECT_FALSE(LExists(dl(".a.part.meta.json")));
  EXPECT_FALSE(LExists(dl("sub/.b.part")));
  EXPECT_TRUE(LExists(dl(".c.part")));
  EXPECT_TRUE(LExists(dl(".c.part.meta.json")));
  EXPECT_TRUE(LExists(dl("legacy.part")));
  EXPECT_TRUE(LExists(dl(".o.part")));
  EXPECT_TRUE(LExists(dl(".o.part.meta.json")));
  EXPECT_TRUE(LExists(dl(".p.part")));
  if (links) {  // a link part is skipped, not removed
    EXPECT_TRUE(LExists(dl(".l.part")));
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cleanup by task"), std::string::npos);
  // Parts are counted, not files: ".a.part" and "sub/.b.part" make 2, though their sidecars went
  // as well.
  EXPECT_NE(lines[0].find("deleted=2"), std::string::npos) << lines[0];
  // The legacy part is one skip and the linked part, where links exist, a second. Parts of another
  // task or another peer are not counted.
  EXPECT_NE(lines[0].find(links ? "skipped=2" : "skipped=1"), std::string::npos) << lines[0];
  ExpectSentinelUnchanged();
}

}  // namespace
}  // namespace drovel::receive
