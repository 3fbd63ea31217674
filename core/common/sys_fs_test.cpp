/*
 * Exercises the file layer against a real temporary folder, comparing results with errno values,
 * so one set of expectations covers Windows and POSIX. Tests typically open the scratch folder as
 * a handle, make relative calls on it, and then check the effect by another route: a listing, a
 * status query, a final path or a read by path. Failures that leave later steps meaningless use
 * ASSERT, the rest EXPECT. Within a test the steps build on each other, so their order matters,
 * and handles are often dropped on purpose before the object behind them is removed.
 */
#include "common/sys_fs.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/files.h"
#include "common/paths.h"
#include "common/sys_testing.h"

namespace drovel::common::sysfs {
namespace {

using testing::ScratchDir;

// Reads from the handle's current position, not from the start, so callers that have written or
// read before must seek first. A read error ends the loop just as the end of the file does and
// yields what was gathered so far; the caller's comparison with the expected text has to expose
// it.
std::string ReadAll(const Handle& h) {
  std::string out;
  char buf[4096];
  for (;;) {
    size_t got = 0;
    if (Read(h, buf, sizeof buf, got) != 0 || got == 0) break;
    out.append(buf, got);
  }
  return out;
}

// Returns the first error of open, write or close, so a test can expect EEXIST or EINVAL from the
// open alone. The close is explicit because its result is part of the answer.
int WriteAt(const Handle& dir, const std::string& name, const std::string& data, unsigned flags) {
  Handle f;
  if (int err = OpenAt(dir, name, flags, 0644, f)) return err;
  if (int err = WriteAll(f, data)) return err;
  return f.Close();
}

// The marker text makes a failed open show up in a comparison, where an empty string would pass
// for an empty file.
std::string ReadAt(const Handle& dir, const std::string& name) {
  Handle f;
  if (OpenAt(dir, name, kRead, 0, f) != 0) return "<unreadable>";
  return ReadAll(f);
}

// Sorted because a folder listing comes in no promised order; tests can then compare against a
// fixed list.
std::vector<std::string> Names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

std::string Joined(const std::vector<DirEntry>& entries) {
  std::string out;
  for (const auto& n : Names(entries)) out += (out.empty() ? "" : ",") + n;
  return out;
}

// The walk that received files and extracted members take: folders made and
// opened one name at a time, files created, listed, renamed and removed
// relative to them.
TEST(SysFs, RelativeWalkCreatesRenamesAndRemoves) {
  ScratchDir tmp;
  Handle root;
  ASSERT_EQ(OpenDir(tmp.path(), root), 0);
  Handle sub;
  ASSERT_EQ(OpenDirAt(root, "sub", true, 0755, sub), 0);
  Handle again;
  EXPECT_EQ(OpenDirAt(root, "sub", false, 0755, again), 0) << "an existing folder opens";
  EXPECT_EQ(OpenDirAt(root, "missing", false, 0755, again), ENOENT);
  // The failed open above left this handle on "sub". Assigning an empty Handle closes it;
  // otherwise, where a deletion waits for the last open handle, "sub" would still be there when
  // the root is listed at the end.
  again = Handle();

  ASSERT_EQ(WriteAt(sub, "a.txt", "alpha", kWrite | kCreate | kExclusive), 0);
  EXPECT_EQ(WriteAt(sub, "a.txt", "again", kWrite | kCreate | kExclusive), EEXIST);
  ASSERT_EQ(WriteAt(sub, "b.txt", "bravo-long", kWrite | kCreate | kTruncate), 0);
  // Shorter than the ten bytes already there on purpose: without the cut, the file would read
  // "b2avo-long".
  ASSERT_EQ(WriteAt(sub, "b.txt", "b2", kWrite | kCreate | kTruncate), 0);
  EXPECT_EQ(ReadAt(sub, "b.txt"), "b2") << "truncated before the write";
  ASSERT_EQ(MkdirAt(sub, "inner", 0755), 0);
  EXPECT_EQ(MkdirAt(sub, "inner", 0755), EEXIST);

  Info info;
  ASSERT_EQ(StatAt(sub, "a.txt", info), 0);
  EXPECT_EQ(info.kind, Kind::kFile);
  EXPECT_EQ(info.size, 5);
  ASSERT_EQ(StatAt(sub, "inner", info), 0);
  EXPECT_EQ(info.kind, Kind::kDir);
  EXPECT_EQ(StatAt(sub, "nothing", info), ENOENT);

  std::vector<DirEntry> entries;
  ASSERT_EQ(ListDirAt(sub, entries), 0);
  // The listing must also leave out "." and "..", or this exact comparison fails.
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"a.txt", "b.txt", "inner"}));
  for (const auto& e : entries) EXPECT_EQ(e.kind, e.name == "inner" ? Kind::kDir : Kind::kFile) << e.name;

  // Without replace an existing target stays and the source too.
  EXPECT_EQ(RenameAt(sub, "a.txt", sub, "b.txt", false), EEXIST);
  EXPECT_EQ(ReadAt(sub, "a.txt"), "alpha");
  EXPECT_EQ(ReadAt(sub, "b.txt"), "b2");
  // With replace the target is replaced.
  ASSERT_EQ(RenameAt(sub, "a.txt", sub, "b.txt", true), 0);
  EXPECT_EQ(ReadAt(sub, "b.txt"), "alpha");
  EXPECT_EQ(StatAt(sub, "a.txt", info), ENOENT);
  // Across folders, relative to both handles.
  ASSERT_EQ(RenameAt(sub, "b.txt", root, "moved.txt", false), 0);
  EXPECT_EQ(ReadAt(root, "moved.txt"), "alpha");

  // The flag must agree with the kind of the object: false on a folder and true on a file are both
  // refused. Neither call may remove anything, as "sub" and "moved.txt" are still needed below.
  EXPECT_EQ(UnlinkAt(root, "sub", false), EISDIR);
  EXPECT_EQ(UnlinkAt(root, "moved.txt", true), ENOTDIR);
  ASSERT_EQ(WriteAt(sub, "keep", "x", kWrite | kCreate), 0);
  Handle inner;
  ASSERT_EQ(OpenDirAt(sub, "inner", false, 0755, inner), 0);
  inner = Handle();
  // Children go first, since a folder must be empty before it can be removed, and the handles on
  // "inner" and "sub" are each dropped before their own folder is deleted.
  EXPECT_EQ(UnlinkAt(sub, "keep", false), 0);
  EXPECT_EQ(UnlinkAt(sub, "inner", true), 0);
  sub = Handle();
  EXPECT_EQ(UnlinkAt(root, "sub", true), 0);
  EXPECT_EQ(UnlinkAt(root, "moved.txt", false), 0);
  ASSERT_EQ(ListDirAt(root, entries), 0);
  EXPECT_TRUE(entries.empty()) << Joined(entries);
}

TEST(SysFs, FinalPathNamesTheOpenFolder) {
  ScratchDir tmp;
  Handle root, sub;
  ASSERT_EQ(OpenDir(tmp.path(), root), 0);
  ASSERT_EQ(OpenDirAt(root, "d", true, 0755, sub), 0);
  std::string final_path, real;
  ASSERT_EQ(FinalPath(sub, final_path), 0);
  // Opens the same folder by path and asks for its final path, so the relative route and the path
  // route must agree on one spelling.
  ASSERT_EQ(RealPath(tmp / "d", real), 0);
  EXPECT_EQ(final_path, real);
  EXPECT_TRUE(IsWithin(tmp.path(), final_path)) << final_path;
}

// Names that are not one plain element never reach the system; on Windows
// also the names that Win32 programs would read differently.
TEST(SysFs, RelativeCallsRefuseBadNames) {
  ScratchDir tmp;
  Handle root, out;
  ASSERT_EQ(OpenDir(tmp.path(), root), 0);
  std::vector<std::string> bad = {"", ".", "..", "a/b"};
#ifdef _WIN32
  // Each breaks a different rule. For example, "con.txt" is cut at the first dot and upper-cased
  // to the reserved CON, "x." and "y " end in a character Win32 drops, and "a:b" would name a
  // stream of "a".
  for (const char* n : {"a\\b", "a:b", "NUL", "con.txt", "Com1", "lpt9.log", "x.", "y ", "q?", "t*", "CONIN$",
                        "COM\u00b9.txt", "f::$DATA"}) {
    bad.push_back(n);
  }
#endif
  for (const auto& name : bad) {
    // These calls ask for creation, so a name that slipped through would leave an entry for the
    // final listing to find.
    EXPECT_EQ(OpenAt(root, name, kWrite | kCreate, 0644, out), EINVAL) << name;
    EXPECT_EQ(OpenDirAt(root, name, true, 0755, out), EINVAL) << name;
    EXPECT_EQ(MkdirAt(root, name, 0755), EINVAL) << name;
    // The source "x" does not exist. EINVAL instead of ENOENT shows that both names are checked
    // before the source is opened.
    EXPECT_EQ(RenameAt(root, "x", root, name, false), EINVAL) << name;
  }
  std::vector<DirEntry> entries;
  ASSERT_EQ(ListDirAt(root, entries), 0);
  EXPECT_TRUE(entries.empty()) << "nothing was created: " << Joined(entries);
}

// A link below the folder never redirects a relative call: opening through
// it fails with ELOOP, status and removal act on the link itself.
TEST(SysFs, RelativeCallsNeverFollowLinks) {
  ScratchDir tmp;
  ScratchDir outside;
  ASSERT_EQ(WriteFile(outside / "secret", "s").ok(), true);
  if (!testing::MakeSymlink(outside.path(), tmp / "dirlink", true) ||
      !testing::MakeSymlink(outside / "secret", tmp / "filelink", false)) {
    GTEST_SKIP() << "this system cannot make symbolic links here (Wine has no reparse points)";
  }
  Handle root, out;
  ASSERT_EQ(OpenDir(tmp.path(), root), 0);
  EXPECT_EQ(OpenDirAt(root, "dirlink", false, 0755, out), ELOOP);
  EXPECT_EQ(OpenDirAt(root, "dirlink", true, 0755, out), ELOOP);
  // A link to a file is not a folder either, but the answer must be ELOOP and not ENOTDIR, so the
  // caller learns that a link is in the way. The Windows code looks the name up again to tell the
  // two apart.
  EXPECT_EQ(OpenDirAt(root, "filelink", true, 0755, out), ELOOP);
  // The link must be recognised before the truncation happens; the read of "secret" below would
  // otherwise come back empty.
  EXPECT_EQ(OpenAt(root, "filelink", kWrite | kCreate | kTruncate, 0644, out), ELOOP);
  EXPECT_EQ(OpenAt(root, "filelink", kRead, 0, out), ELOOP);
  EXPECT_EQ(ReadFile(outside / "secret").value(), "s") << "the target was not touched";
  // By path, refusing a final link has to be requested with kNoFollow, while the relative calls
  // refuse it without being asked.
  EXPECT_EQ(OpenFile(tmp / "filelink", kRead | kNoFollow, 0, out), ELOOP);
  EXPECT_EQ(OpenFile(tmp / "filelink", kAttributes | kNoFollow, 0, out), ELOOP);
  std::string target;
  ASSERT_EQ(ReadLink(tmp / "filelink", target), 0);
  EXPECT_EQ(target, outside / "secret");
  // A regular file has no link target, which is reported as EINVAL.
  EXPECT_EQ(ReadLink(outside / "secret", target), EINVAL);

  Info info;
  ASSERT_EQ(StatAt(root, "dirlink", info), 0);
  EXPECT_EQ(info.kind, Kind::kLink);
  EXPECT_EQ(KindOf(tmp / "filelink"), Kind::kLink);
  std::vector<DirEntry> entries;
  ASSERT_EQ(ListDirAt(root, entries), 0);
  for (const auto& e : entries) EXPECT_EQ(e.kind, Kind::kLink) << e.name;

  // A rename moves the link itself; a removal removes only the link.
  ASSERT_EQ(RenameAt(root, "filelink", root, "renamed", false), 0);
  ASSERT_EQ(StatAt(root, "renamed", info), 0);
  EXPECT_EQ(info.kind, Kind::kLink);
  EXPECT_EQ(UnlinkAt(root, "renamed", false), 0);
  // The flag is false although the link points to a folder: the link itself is not a folder, so it
  // goes like a file.
  EXPECT_EQ(UnlinkAt(root, "dirlink", false), 0);
  EXPECT_EQ(ReadFile(outside / "secret").value(), "s");
  EXPECT_TRUE(PathExists(outside.path()));
}

TEST(SysFs, FileHandleOperations) {
  ScratchDir tmp;
  Handle root, f;
  ASSERT_EQ(OpenDir(tmp.path(), root), 0);
  ASSERT_EQ(OpenAt(root, "data", kRead | kWrite | kCreate, 0644, f), 0);
  ASSERT_EQ(WriteAll(f, "0123456789"), 0);
  char buf[4];
  size_t got = 0;
  // Qualified to pick the positional read and not the helper above, which takes a folder and a
  // name. Four bytes from offset 3 of "0123456789" are "3456".
  ASSERT_EQ(sysfs::ReadAt(f, buf, sizeof buf, 3, got), 0);
  EXPECT_EQ(std::string(buf, got), "3456");
  ASSERT_EQ(Truncate(f, 4), 0);
  // Truncation left "0123", and an absolute seek to 1 leaves "123" to read. The seek is needed
  // because the earlier write moved the position.
  ASSERT_EQ(Seek(f, 1), 0);
  EXPECT_EQ(ReadAll(f), "123");
  ASSERT_EQ(Sync(f), 0);

  // Modification time, whole seconds and a fraction.
  const int64_t when = int64_t{1600000000} * 1000000000 + 500000000;
  // Set after the last write and the truncation, as either would change the time again. The half
  // second is 5,000,000 Windows ticks of 100 ns, so it survives the conversion there without
  // rounding.
  ASSERT_EQ(SetMtime(f, when), 0);
  Info info;
  ASSERT_EQ(Fstat(f, info), 0);
  EXPECT_EQ(info.mtimeNs, when);
  EXPECT_EQ(info.size, 4);
  EXPECT_EQ(info.kind, Kind::kFile);

  // The same object by handle and by path; another file differs.
  Info by_path, other;
  ASSERT_EQ(Stat(tmp / "data", by_path), 0);
  EXPECT_EQ(by_path.dev, info.dev);
  EXPECT_EQ(by_path.ino, info.ino);
  ASSERT_TRUE(WriteFile(tmp / "other", "o").ok());
  ASSERT_EQ(Stat(tmp / "other", other), 0);
  // Only the pair identifies a file: two files on one volume share dev, so ino must differ here.
  EXPECT_FALSE(other.dev == info.dev && other.ino == info.ino);

  // Hidden attribute (Windows only; a no-op elsewhere) and read-only mode.
  ASSERT_EQ(SetHidden(f, true), 0);
  ASSERT_EQ(Fstat(f, info), 0);
#ifdef _WIN32
  EXPECT_TRUE(info.hidden);
#else
  EXPECT_FALSE(info.hidden);
#endif
  ASSERT_EQ(SetHidden(f, false), 0);
  ASSERT_EQ(Fstat(f, info), 0);
  EXPECT_FALSE(info.hidden);
  ASSERT_EQ(SetMode(f, 0444), 0);
  ASSERT_EQ(Fstat(f, info), 0);
  // Only the write bits are compared. Windows has no full mode and derives one from the read-only
  // attribute: 0644 without 0222 gives 0444.
  EXPECT_EQ(info.mode & 0222, 0u);
  f = Handle();
  // A read-only file is still removed, as unlink does on POSIX.
  EXPECT_EQ(UnlinkAt(root, "data", false), 0);
}

// Every object opened by one name lies, by its final path, directly in the
// folder it was opened from.
TEST(SysFs, RelativeOpensStayInTheirFolder) {
  ScratchDir tmp;
  Handle root, sub, f, attrs;
  ASSERT_EQ(OpenDir(tmp.path(), root), 0);
  ASSERT_EQ(OpenDirAt(root, "d", true, 0755, sub), 0);
  ASSERT_EQ(OpenAt(sub, "f", kWrite | kCreate, 0644, f), 0);
  std::string root_path, sub_path, f_path;
  ASSERT_EQ(FinalPath(root, root_path), 0);
  ASSERT_EQ(FinalPath(sub, sub_path), 0);
  ASSERT_EQ(FinalPath(f, f_path), 0);
  EXPECT_EQ(sub_path, Join(root_path, "d"));
  EXPECT_EQ(f_path, Join(sub_path, "f"));

  // kAttributes opens any kind, for times and attributes only.
  ASSERT_EQ(OpenAt(root, "d", kAttributes, 0, attrs), 0);
  // Done after "f" was created, because adding an entry to a folder updates the folder's own
  // modification time.
  ASSERT_EQ(SetMtime(attrs, 1700000000000000000), 0);
  Info info;
  ASSERT_EQ(StatAt(root, "d", info), 0);
  EXPECT_EQ(info.kind, Kind::kDir);
  EXPECT_EQ(info.mtimeNs, 1700000000000000000);
  ASSERT_EQ(OpenFile(tmp / "d/f", kAttributes | kNoFollow, 0, attrs), 0);
  ASSERT_EQ(SetMtime(attrs, 1600000000000000000), 0);
  ASSERT_EQ(Stat(tmp / "d/f", info), 0);
  EXPECT_EQ(info.mtimeNs, 1600000000000000000);
  EXPECT_EQ(OpenAt(root, "d", kRead, 0, attrs), EISDIR) << "without kAttributes only regular files";
}

// A link made relative to a folder holds its target text unread; an
// anonymous file appears only when named, and never over another name.
TEST(SysFs, SymlinkAtAndAnonymousFiles) {
  ScratchDir tmp;
  Handle root;
  ASSERT_EQ(OpenDir(tmp.path(), root), 0);
  Info info;
  // Wine answers success without making a link.
  if (SymlinkAt("../nowhere", root, "l") != 0 || StatAt(root, "l", info) != 0 || info.kind != Kind::kLink) {
    // Skipping depends on more than the return code: the new name must also report as a link.
    GTEST_SKIP() << "this system cannot make symbolic links here (Wine has no reparse points)";
  }
  std::string target;
  ASSERT_EQ(ReadLink(tmp / "l", target), 0);
  EXPECT_EQ(target, Clean("../nowhere"));
  EXPECT_EQ(SymlinkAt("x", root, "l"), EEXIST);
  EXPECT_EQ(SymlinkAt("x", root, "a/b"), EINVAL);

  // Two separate conditions: the platform may lack the feature altogether, as the Windows code
  // reports, or just this file system may refuse it.
  if (!AnonymousFiles()) GTEST_SKIP() << "no anonymous files on this system";
  Handle anon;
  if (OpenAnonymousAt(root, 0644, anon) != 0) GTEST_SKIP() << "this file system has no anonymous files";
  ASSERT_EQ(WriteAll(anon, "anon"), 0);
  std::vector<DirEntry> entries;
  ASSERT_EQ(ListDirAt(root, entries), 0);
  EXPECT_EQ(entries.size(), 1u) << "only the link: " << Joined(entries);
  // The refusal must leave the anonymous file intact, since the next call links the same handle
  // under a free name.
  EXPECT_EQ(LinkAnonymousAt(anon, root, "l"), EEXIST);
  ASSERT_EQ(LinkAnonymousAt(anon, root, "named"), 0);
  EXPECT_EQ(ReadAt(root, "named"), "anon");
}

TEST(SysFs, HiddenFileCreatedHidden) {
  ScratchDir tmp;
  Handle root, f;
  ASSERT_EQ(OpenDir(tmp.path(), root), 0);
  ASSERT_EQ(OpenAt(root, ".x.part", kWrite | kCreate, 0644, f, true), 0);
  Info info;
  ASSERT_EQ(Fstat(f, info), 0);
#ifdef _WIN32
  EXPECT_TRUE(info.hidden);
  // Reopening a hidden file with truncation keeps it hidden (CREATE_ALWAYS
  // would refuse it).
  f = Handle();
  // The hidden argument is left out here, so the attribute seen below can only come from the
  // existing file.
  ASSERT_EQ(OpenAt(root, ".x.part", kWrite | kCreate | kTruncate, 0644, f), 0);
  ASSERT_EQ(Fstat(f, info), 0);
  EXPECT_TRUE(info.hidden);
  EXPECT_EQ(SetHidden(tmp / ".x.part", false), 0);
  ASSERT_EQ(Stat(tmp / ".x.part", info), 0);
  EXPECT_FALSE(info.hidden);
#else
  // Outside Windows the leading dot of ".x.part" does not count as hidden, and asking for a hidden
  // file is no error.
  EXPECT_FALSE(info.hidden);
#endif
}

TEST(SysFs, Utf8NamesByPathAndRelative) {
  ScratchDir tmp;
  const std::string name = "报告-Zhāng ü.txt";
  ASSERT_TRUE(WriteFile(tmp / name, "u").ok());
  std::vector<DirEntry> entries;
  ASSERT_EQ(ListDir(tmp.path(), entries), 0);
  ASSERT_EQ(entries.size(), 1u);
  // The name must come back byte for byte, which on Windows means a round trip through UTF-16.
  EXPECT_EQ(entries[0].name, name);
  Handle root;
  ASSERT_EQ(OpenDir(tmp.path(), root), 0);
  EXPECT_EQ(ReadAt(root, name), "u");
  Handle d;
  ASSERT_EQ(OpenDirAt(root, "文件夹", true, 0755, d), 0);
  std::string final_path;
  ASSERT_EQ(FinalPath(d, final_path), 0);
  EXPECT_EQ(Base(final_path), "文件夹");
  EXPECT_EQ(KindOf(tmp / "文件夹"), Kind::kDir);
}

TEST(SysFs, ByPathCalls) {
  ScratchDir tmp;
  ASSERT_TRUE(WriteFile(tmp / "a", "A").ok());
  ASSERT_TRUE(WriteFile(tmp / "b", "B").ok());
  EXPECT_EQ(Rename(tmp / "a", tmp / "b", false), EEXIST);
  EXPECT_EQ(ReadFile(tmp / "b").value(), "B");
  EXPECT_EQ(Rename(tmp / "a", tmp / "b", true), 0);
  EXPECT_EQ(ReadFile(tmp / "b").value(), "A");
  EXPECT_EQ(KindOf(tmp / "a"), Kind::kNone);

  Handle h;
  // Windows itself answers "access denied" for a folder opened this way; the layer looks at the
  // kind and turns that into EISDIR.
  EXPECT_EQ(OpenFile(tmp.path(), kRead, 0, h), EISDIR);
  EXPECT_EQ(OpenFile(tmp / "none", kRead, 0, h), ENOENT);
  EXPECT_EQ(OpenDir(tmp / "b", h), ENOTDIR);

  ASSERT_EQ(Mkdir(tmp / "d", 0755), 0);
  EXPECT_EQ(Mkdir(tmp / "d", 0755), EEXIST);
  ASSERT_TRUE(WriteFile(tmp / "d/f", "F").ok());
  // Both refusals must leave the folder and its file in place, as the steps below remove them
  // properly: first the read-only file, then the emptied folder.
  EXPECT_EQ(Rmdir(tmp / "d"), ENOTEMPTY);
  EXPECT_EQ(Unlink(tmp / "d"), EISDIR);
  ASSERT_EQ(Chmod(tmp / "d/f", 0444), 0);
  EXPECT_EQ(Unlink(tmp / "d/f"), 0);
  EXPECT_EQ(Rmdir(tmp / "d"), 0);

  std::string cwd;
  ASSERT_EQ(CurrentDir(cwd), 0);
  EXPECT_TRUE(IsAbs(cwd)) << cwd;
  // The expected texts start in lower case, so raw strerror output such as "No such file or
  // directory" would fail here.
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(ELOOP), "too many levels of symbolic links");
}

}  // namespace
}  // namespace drovel::common::sysfs
