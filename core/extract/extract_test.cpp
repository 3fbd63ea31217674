// Archives made by real tools at test time (see testdata_make_fixtures.py),
// listed, extracted and driven through the job routes.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/files.h"
#include "common/testing.h"
#include "common/paths.h"
#include "common/sys_fs.h"
#include "common/sys_os.h"
#include "common/sys_proc.h"
#include "common/sys_testing.h"
#include "extract/extract.h"
#include "extract/internal.h"
#include "extract/jobs.h"

namespace drovel::extract {
namespace {

namespace fs = std::filesystem;
using common::Context;
using testsupport::ReadAll;

// Stays empty when no fixtures can be had (on Windows without the environment variable);
// Tmp::SetUp takes the empty value as its sign to skip.
std::string g_fx;  // fixture folder, made once

// A path as the package writes it: cleaned by the platform's rules (the
// backslash on Windows).
std::string N(const std::string& p) { return common::Clean(p); }

// Whether the 7-Zip program is there (7z archives with a password).
bool Have7zz() { return common::proc::FindProgram(internal::SevenZipProgram()).has_value(); }

// A .7z read with a password goes through the 7-Zip program.
bool Needs7zz(const std::string& archive, const std::string& password) {
  // The size test comes first because size() - 3 would wrap round on a shorter name and make
  // compare throw. The ending is matched in lower case only, which is how the tables below spell
  // it.
  return !password.empty() && archive.size() > 3 && archive.compare(archive.size() - 3, 3, ".7z") == 0;
}

// The fixtures are made by real Linux tools (python3, zip, 7zz). Where
// they cannot run (the Windows build under Wine) scripts/windows-test makes
// them beforehand and names their folder in DROVEL_EXTRACT_FIXTURES.
class Env : public ::testing::Environment {
 public:
  // Runs once before the first test, so g_fx is settled by the time a Tmp is set up. A given
  // folder wins over making one, and an empty variable counts as not given.
  void SetUp() override {
    if (auto given = common::os::GetEnv("DROVEL_EXTRACT_FIXTURES"); given && !given->empty()) {
      g_fx = *given;
      return;
    }
#ifndef _WIN32
    // Held in a member, not a local, so that the folder object lives until TearDown; g_fx is only
    // a copy of its path.
    made_ = std::make_unique<common::testing::ScratchDir>();
    g_fx = made_->path();
    std::string cmd = "/usr/bin/python3 " + std::string(FIXTURE_SCRIPT) + " " + g_fx;
    // A fatal failure in a global environment's SetUp makes googletest run no tests at all, so a
    // broken fixture script shows up once, with its command line, instead of as many missing
    // files.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
#endif
  }
  // Does nothing when the folder came from the environment variable: made_ is then null, and the
  // given folder is left as it was.
  void TearDown() override { made_.reset(); }

 private:
  std::unique_ptr<common::testing::ScratchDir> made_;
};
// Registered during static initialisation, before the tests are started. googletest takes
// ownership of the Env, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// Gives each test its own scratch tree. Archives go into the "dl" subfolder and not the top, so
// that a member climbing out of it would land in dir_, where a test can look for it.
class Tmp : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, and it also returns here, leaving dir_ and
    // dl_ empty.
    if (g_fx.empty()) GTEST_SKIP() << "no archive fixtures: scripts/windows-test makes them with Linux tools";
#ifndef _WIN32
    // Pins the file mode mask, so that the 0644 and 0755 expected in ExtractFormats don't depend
    // on the shell that starts the tests.
    umask(022);
#endif
    dir_ = tmp_.path();
    dl_ = dir_ + "/dl";
    fs::create_directories(dl_);
  }
  common::testing::ScratchDir tmp_;
  std::string Fx(const std::string& name) { return g_fx + "/" + name; }
  // Copies a fixture into the download folder under `as`.
  std::string Put(const std::string& name, std::string as = "") {
    if (as.empty()) as = name;
    // Made again on each call because several tests remove the whole of dl_ between cases; the
    // copy below would fail without its folder.
    fs::create_directories(dl_);
    // Overwriting is needed: tests put the same archive more than once, as Caps does with big.zip,
    // and a plain copy onto an existing file is an error.
    fs::copy_file(Fx(name), dl_ + "/" + as, fs::copy_options::overwrite_existing);
    return dl_ + "/" + as;
  }
  std::string dir_, dl_;
};

// Folds both outcomes into one string, an error becoming "ERR " and its message, so a single
// comparison covers a listing or a failure.
std::string ListJson(const std::string& path, const std::string& pw = "") {
  auto l = List(path, pw);
  if (!l.ok()) return "ERR " + l.error().message();
  return common::EncodeJson(ListingJson(*l));
}

TEST(Names, DispatchStripSanitize) {
  // The ending is matched whatever its letter case, and the two-part tar endings count as one.
  for (const char* p : {"a.zip", "A.ZIP", "x.Tar.Gz", "x.tgz", "x.tar.bz2", "x.TBZ2", "x.tar.xz", "x.txz", "x.tar",
                        "x.7z", "x.rar"}) {
    EXPECT_TRUE(CanExtract(p)) << p;
  }
  // A single compressed file is no archive here, the ending has to come last in the name, and
  // "zip" without its dot is not an ending.
  for (const char* p : {"x.gz", "x.bz2", "x.xz", "x.zip.bak", "zip", ""}) EXPECT_FALSE(CanExtract(p)) << p;

  struct {
    const char* in;
    const char* out;
  } strip[] = {{"Photos.TAR.GZ", "Photos"}, {"a.b.zip", "a.b"}, {".zip", "extracted"}, {"x.tgz", "x"},
               {"x.tar", "x"},            {"noext", "noext"}, {"..zip", "extracted"}, {"...zip", "extracted"}};
  // What is left after the ending becomes a folder name, so leftovers that are empty or only dots
  // are replaced: "...zip" less ".zip" leaves "..", which as a folder would mean the parent, and
  // gives "extracted" instead.
  for (auto& c : strip) EXPECT_EQ(stripArchiveExtension(c.in), c.out) << c.in;

  struct {
    const char* name;
    const char* want;  // nullptr: illegal
  } slip[] = {{"a/b.txt", "/o/x/a/b.txt"}, {"/abs.txt", "/o/x/abs.txt"}, {"../e.txt", nullptr},
              {"a/../../e", nullptr},      {"..\\e.txt", nullptr},      {"a\\b.txt", "/o/x/a/b.txt"},
              {"ok/../f", "/o/x/f"},       {"./", "/o/x"},              {"a/../../x/in", "/o/x/in"}};
  // The verdict falls on the cleaned result, not on the mere presence of "..". "a/../../x/in"
  // under /o/x climbs to /o and comes back into x, so it passes; "a/../../e" ends at /o/e and is
  // refused. Backslashes separate folders on every platform, and a leading slash is dropped.
  for (auto& c : slip) {
    auto r = sanitizePath("/o/x", c.name);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.ok()) << c.name;
      // The message carries the member's name as the archive spells it, before any cleaning.
      EXPECT_EQ(r.error().message(), std::string("illegal path: ") + c.name);
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, N(c.want));
    }
  }
  EXPECT_TRUE(isPasswordError("Wrong password provided"));
  EXPECT_TRUE(isPasswordError("Bad header CRC"));
  // Only some texts speak of a password. A bare CRC error means damage, which AesAuthentication
  // relies on when it expects "zip member: CRC error" not to be a password outcome.
  EXPECT_FALSE(isPasswordError("CRC error"));
  // The second argument is the member's ZIP flags. With 0x800, which marks a name as UTF-8, the
  // bytes are kept; without it they are tried as GBK, and bytes that fit neither come back
  // unchanged.
  EXPECT_EQ(decodeZipEntryName("\xd6\xd0\xce\xc4", 0), "中文");
  EXPECT_EQ(decodeZipEntryName("\xd6\xd0\xce\xc4", 0x800), "\xd6\xd0\xce\xc4");
  EXPECT_EQ(decodeZipEntryName("\xff\xfe", 0), "\xff\xfe");
}

TEST_F(Tmp, ListingsMatchExactly) {
  // Folder members count as entries with size 0: three entries, 5 + 0 + 6 = 11 bytes.
  EXPECT_EQ(ListJson(Fx("plain.zip")),
            R"({"entries":[{"name":"a.txt","size":5,"isDir":false,"modifiedAt":1577934246000},)"
            R"({"name":"dir/","size":0,"isDir":true,"modifiedAt":1577934246000},)"
            R"({"name":"dir/b.txt","size":6,"isDir":false,"modifiedAt":1577934246000}],)"
            R"("totalBytes":11,"count":3,"encrypted":false,"needsMember":false})");
  // An archive without members gives null for entries, not an empty array.
  EXPECT_EQ(ListJson(Fx("empty.zip")),
            R"({"entries":null,"totalBytes":0,"count":0,"encrypted":false,"needsMember":false})");
  auto gbk = List(Fx("gbk.zip"), "");
  ASSERT_TRUE(gbk.ok()) << gbk.error().message();
  ASSERT_EQ(gbk->entries.size(), 2u);
  EXPECT_EQ(gbk->entries[0].name, "中文.txt");
  EXPECT_EQ(gbk->entries[1].name, "\xff\xfe.bin");  // neither UTF-8 nor GBK: unchanged

  auto mixed = List(Fx("mixed.zip"), "");
  ASSERT_TRUE(mixed.ok()) << mixed.error().message();
  ASSERT_EQ(mixed->count, 3);
  // Encryption is told per member, and one encrypted member is enough to mark the whole listing.
  // No password is needed to see this.
  EXPECT_FALSE(mixed->entries[0].encrypted);
  EXPECT_TRUE(mixed->entries[1].encrypted);
  EXPECT_TRUE(mixed->entries[2].encrypted);
  EXPECT_TRUE(mixed->encrypted);
  // Sizes are those of the unpacked data: "plain" is 5 bytes, "secret one" 10, and SecretTwo 1000.
  EXPECT_EQ(mixed->totalBytes, 5 + 10 + 1000);

  // A listing shows what the archive holds, not what would be written: the links and the climbing
  // "../up.txt" appear here though ExtractFormats expects none of them on disk. Links have size 0,
  // so the total is 4 + 2 = 6.
  const std::string tar_json =
      R"({"entries":[{"name":"d/","size":0,"isDir":true,"modifiedAt":1577934246000},)"
      R"({"name":"d/f.txt","size":4,"isDir":false,"modifiedAt":1577934246000},)"
      R"({"name":"d/link","size":0,"isDir":false,"modifiedAt":1577934246000},)"
      R"({"name":"d/hard","size":0,"isDir":false,"modifiedAt":1577934246000},)"
      R"({"name":"../up.txt","size":2,"isDir":false,"modifiedAt":1577934246000}],)"
      R"("totalBytes":6,"count":5,"encrypted":false,"needsMember":false})";
  // One expected text for every compression and letter case, since the wrapping must not change
  // the listing.
  for (const char* t : {"t.tar", "t.tar.gz", "T.TGZ", "t.tar.bz2", "t.txz"}) EXPECT_EQ(ListJson(Fx(t)), tar_json) << t;

  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(ListJson(Fx("notgz.tar.gz")).rfind("ERR gzip: ", 0), 0u);
  EXPECT_EQ(ListJson(Fx("fake.zip")).rfind("ERR open zip: ", 0), 0u);
  EXPECT_EQ(ListJson(dir_ + "/missing.tar"), "ERR open " + dir_ + "/missing.tar: no such file or directory");
  EXPECT_EQ(ListJson(Fx("x.gz")), "ERR unsupported archive format: .gz");

  // 7z: plain and content-encrypted archives list without a password; an
  // archive with encrypted headers needs one, and a wrong one is an error.
  for (const char* s : {"plain.7z", "data.7z"}) {
    auto l = List(Fx(s), "");
    ASSERT_TRUE(l.ok()) << s << ": " << l.error().message();
    EXPECT_EQ(l->count, 3) << s;
    // Holds for data.7z too, although its contents are encrypted: the flag is filled in for ZIP
    // members only.
    EXPECT_FALSE(l->encrypted);
  }
  auto head = List(Fx("head.7z"), "");
  ASSERT_FALSE(head.ok());
  EXPECT_TRUE(IsPasswordRequired(head.error()));
  // Everything above runs without the program, as an empty password never calls for it. Checks
  // that need it belong below this line.
  if (!Have7zz()) GTEST_SKIP() << "no 7-Zip program (7zz, 7z) for the 7z archives read with a password";
  auto wrong = List(Fx("head.7z"), "nope");
  ASSERT_FALSE(wrong.ok());
  // Listing and extracting differ here: a wrong password gives a plain "open 7z: " error from
  // List, while PasswordOutcomesAndDamage expects password_required from Extract for the same
  // archive.
  EXPECT_FALSE(IsPasswordRequired(wrong.error()));
  EXPECT_EQ(wrong.error().message().rfind("open 7z: ", 0), 0u) << wrong.error().message();
  auto good = List(Fx("head.7z"), "secret");
  ASSERT_TRUE(good.ok()) << good.error().message();
  auto plain = List(Fx("plain.7z"), "");
  ASSERT_TRUE(plain.ok());
  // The two archives are read by different readers, the 7-Zip program and the library, and have to
  // give the same names, order, sizes and times.
  EXPECT_EQ(common::EncodeJson(ListingJson(*good)), common::EncodeJson(ListingJson(*plain)));
}

// Records each progress call. The function from fn() holds a pointer to this object, so the object
// has to outlive the extraction it is passed to.
struct Progress {
  std::vector<std::pair<int64_t, std::string>> calls;
  ProgressFunc fn() {
    return [this](int64_t n, const std::string& name) { calls.emplace_back(n, name); };
  }
};

// e2.txt of the fixture script.
std::string SecretTwo() {
  // 100 times 10 characters makes the 1000 bytes that ListingsMatchExactly adds up for mixed.zip.
  std::string s;
  for (int i = 0; i < 100; i++) s += "secret two";
  return s;
}

TEST_F(Tmp, ExtractFormats) {
  // The files named are those checked, not the archive's full contents: mixed.zip leaves out
  // e2.txt, for example. Its one password has to serve a plain member and encrypted ones side by
  // side.
  struct Case {
    const char* archive;
    const char* password;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content
  } cases[] = {
      {"plain.zip", "", {{"a.txt", "hello"}, {"dir/b.txt", "world!"}}},
      {"mixed.zip", "secret", {{"p.txt", "plain"}, {"e1.txt", "secret one"}}},
      {"aes.zip", "secret", {{"e1.txt", "secret one"}, {"e2.txt", SecretTwo()}}},
      {"aes_store.zip", "secret", {{"e1.txt", "secret one"}, {"e2.txt", SecretTwo()}}},
      {"aes1.zip", "secret", {{"e1.txt", "secret one"}, {"e2.txt", SecretTwo()}}},
      {"aes_bz2.zip", "secret", {{"e2.txt", SecretTwo()}}},
      {"aes_big.zip", "secret", {{"big.txt", ReadAll(Fx("src/big.txt"))}}},
      {"aes_big_store.zip", "secret", {{"big.txt", ReadAll(Fx("src/big.txt"))}}},
      {"t.tar.gz", "", {{"d/f.txt", "tar!"}}},
      {"t.tar.bz2", "", {{"d/f.txt", "tar!"}}},
      {"plain.7z", "", {{"p.txt", "plain"}, {"sub/s.txt", "7z sub"}}},
      {"data.7z", "secret", {{"p.txt", "plain"}, {"sub/s.txt", "7z sub"}}},
      {"head.7z", "secret", {{"p.txt", "plain"}, {"sub/s.txt", "7z sub"}}},
  };
  // dl_ is not emptied between cases. t.tar.gz and t.tar.bz2 both unpack into "t", so the second
  // run also shows that an existing output folder is reused and its files replaced.
  for (auto& c : cases) {
    SCOPED_TRACE(c.archive);
    if (Needs7zz(c.archive, c.password) && !Have7zz()) continue;  // no 7-Zip program here
    std::string arch = Put(c.archive);
    Progress pr;
    ExtractResult r = Extract(Context(), arch, dl_, c.password, pr.fn());
    // Stops the whole test and not just this case, since the checks below would only repeat the
    // failure.
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    std::string out = dl_ + "/" + stripArchiveExtension(c.archive);
    EXPECT_EQ(r.outDir, N(out));
    for (auto& [rel, content] : c.files) {
      EXPECT_EQ(ReadAll(out + "/" + rel), content) << rel;
      common::sysfs::Info st;
      ASSERT_EQ(common::sysfs::Stat(out + "/" + rel, st), 0);
#ifndef _WIN32
      EXPECT_EQ(st.mode & 0777, 0644u);  // 0666 less the umask
#endif
      EXPECT_FALSE(st.hidden);
    }
    // One call per file written, carrying a running count from 1. Folders and skipped members make
    // no call, or the numbers would drift from r.count.
    EXPECT_EQ(static_cast<int64_t>(pr.calls.size()), r.count);
    for (size_t i = 0; i < pr.calls.size(); i++) EXPECT_EQ(pr.calls[i].first, static_cast<int64_t>(i + 1));
  }
  // tar: only regular files; links and the climbing member are skipped.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dl_ + "/t/d/link")));
  EXPECT_FALSE(fs::exists(dl_ + "/t/d/hard"));
  // "../up.txt" taken from dl_/t would end up here. It was left out without failing the
  // extraction, whose error was checked in the loop.
  EXPECT_FALSE(fs::exists(dl_ + "/up.txt"));
  common::sysfs::Info st;
  ASSERT_EQ(common::sysfs::Stat(dl_ + "/t/d", st), 0);
  // 0777 less the mask 022 set in SetUp is 0755.
  EXPECT_EQ(st.mode & 0777, 0755u);
}

// A missing and a wrong password have to look alike to the caller, while damage without any
// password involved stays an ordinary error.
TEST_F(Tmp, PasswordOutcomesAndDamage) {
  struct Case {
    const char* archive;
    const char* password;
    bool passwordRequired;
  } cases[] = {
      {"mixed.zip", "", true},  {"mixed.zip", "wrong", true}, {"aes.zip", "", true}, {"aes.zip", "wrong", true},
      {"data.7z", "", true},    {"data.7z", "wrong", true},   {"head.7z", "", true}, {"head.7z", "wrong", true},
      {"corrupt.zip", "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + " pw=" + c.password);
    if (Needs7zz(c.archive, c.password) && !Have7zz()) continue;  // no 7-Zip program here
    // Cleared so that a file left by an earlier case can't upset the absence checks below; Put
    // makes the folder again.
    fs::remove_all(dl_);
    std::string arch = Put(c.archive);
    ExtractResult r = Extract(Context(), arch, dl_, c.password, nullptr);
    ASSERT_FALSE(r.err.ok());
    EXPECT_EQ(IsPasswordRequired(r.err), c.passwordRequired) << r.err.message();
    if (c.passwordRequired) {
      // The count is 0 even for mixed.zip, where p.txt has been written before the first encrypted
      // member is met. A password outcome means "start over", not "partly done".
      EXPECT_EQ(r.count, 0);
      EXPECT_EQ(r.outDir, "");
    }
    // Never a file of garbage under a member's name.
    std::string out = dl_ + "/" + stripArchiveExtension(c.archive);
    for (const char* f : {"e1.txt", "e2.txt", "c.txt"}) EXPECT_FALSE(fs::exists(out + "/" + f)) << f;
  }
  // The plain first member of mixed.zip stays written.
  fs::remove_all(dl_);
  // Without a password the walk writes p.txt and then stops at e1.txt, so the error and the
  // written file exist together.
  ExtractResult r = Extract(Context(), Put("mixed.zip"), dl_, "", nullptr);
  EXPECT_TRUE(IsPasswordRequired(r.err));
  EXPECT_EQ(ReadAll(dl_ + "/mixed/p.txt"), "plain");
}

// WinZip AES members are authenticated: a flipped bit anywhere in the
// ciphertext or its code fails the member with an error (not a password
// prompt, not a success), a password that fails the two-byte check is
// "password_required", and a good one extracts. A wrong password that
// passes the two-byte check cannot be told from damage: an error too.
TEST_F(Tmp, AesAuthentication) {
  enum Want { kOk, kPassword, kError };
  // The pwslip fixtures turn the usual passwords round: "wrong" gets past the two-byte check and
  // fails later, as kError, while "secret" is turned down by that check, as kPassword.
  struct Case {
    const char* archive;
    const char* member;
    const char* password;
    Want want;
  } cases[] = {
      {"aes_defl_data.zip", "e2.txt", "secret", kError},   {"aes_defl_hmac.zip", "e2.txt", "secret", kError},
      {"aes_store_data.zip", "e2.txt", "secret", kError},  {"aes_store_hmac.zip", "e2.txt", "secret", kError},
      {"aes_small_hmac.zip", "e1.txt", "secret", kError},  {"aes_bz2_hmac.zip", "e2.txt", "secret", kError},
      {"aes1_badcrc.zip", "e1.txt", "secret", kError},     {"aes_defl_pwslip.zip", "e2.txt", "wrong", kError},
      {"aes_store_pwslip.zip", "e2.txt", "wrong", kError}, {"aes_defl_pwslip.zip", "e2.txt", "secret", kPassword},
      {"aes_store_pwslip.zip", "e2.txt", "secret", kPassword}, {"aes_store.zip", "e2.txt", "wrong", kPassword},
      {"aes_store.zip", "e2.txt", "", kPassword},          {"aes1.zip", "e2.txt", "secret", kOk},
      {"aes_store.zip", "e2.txt", "secret", kOk},          {"aes_bz2.zip", "e2.txt", "secret", kOk},
  };
  // Each case goes through both Extract and ExtractEntry, which have to agree on the kind of
  // outcome.
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + " " + c.member + " pw=" + c.password);
    fs::remove_all(dl_);
    ExtractResult r = Extract(Context(), Put(c.archive), dl_, c.password, nullptr);
    std::string file = dl_ + "/" + stripArchiveExtension(c.archive) + "/" + c.member;
    std::string dest = dir_ + "/view/" + c.member;
    // Removed and not made again, so a kOk case also proves that ExtractEntry creates the
    // destination folder itself.
    fs::remove_all(dir_ + "/view");
    common::Error one = ExtractEntry(Context(), Fx(c.archive), c.member, c.password, dest, dir_ + "/view");
    switch (c.want) {
      case kOk:
        EXPECT_TRUE(r.err.ok()) << r.err.message();
        EXPECT_EQ(ReadAll(file), SecretTwo());
        EXPECT_TRUE(one.ok()) << one.message();
        EXPECT_EQ(ReadAll(dest), SecretTwo());
        // Moves on to the next case and so passes over the absence checks below, which a success
        // would fail; the other branches leave only the switch.
        continue;
      case kPassword:
        EXPECT_TRUE(IsPasswordRequired(r.err)) << r.err.message();
        EXPECT_TRUE(IsPasswordRequired(one)) << one.message();
        break;
      case kError:
        ASSERT_FALSE(r.err.ok());
        EXPECT_FALSE(IsPasswordRequired(r.err)) << r.err.message();
        // An ordinary error still names the output folder, unlike a password outcome, which leaves
        // outDir empty.
        EXPECT_FALSE(r.outDir.empty());
        ASSERT_FALSE(one.ok());
        EXPECT_FALSE(IsPasswordRequired(one)) << one.message();
        break;
    }
    // Never a member's name holding unchecked data, nor a temporary file.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(dest));
    // is_empty throws for a folder that doesn't exist, and a failed ExtractEntry is free to have
    // made none.
    if (fs::exists(dir_ + "/view")) {
      EXPECT_TRUE(fs::is_empty(dir_ + "/view"));
    }
  }
  // The damage is told as such.
  ExtractResult r = Extract(Context(), Put("aes_store_hmac.zip"), dl_, "secret", nullptr);
  EXPECT_EQ(r.err.message(), "zip member failed its authentication check (damaged archive or wrong password)");
  r = Extract(Context(), Put("aes1_badcrc.zip"), dl_, "secret", nullptr);
  // The message tells which check failed: the authentication code in the archive before, the CRC
  // in this one.
  EXPECT_EQ(r.err.message(), "zip member: CRC error");
}

TEST_F(Tmp, ZipSlipAndLinks) {
  std::string outside = dir_ + "/outside";
  fs::create_directories(outside);
  ExtractResult r = Extract(Context(), Put("slip.zip"), dl_, "", nullptr);
  // Members that climb out are passed over, and the rest of the archive is still extracted.
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.count, 4);  // abs.txt, fine.txt, sub/win.txt, good.txt
  for (const char* f : {"abs.txt", "fine.txt", "sub/win.txt", "good.txt"}) EXPECT_TRUE(fs::exists(dl_ + "/slip/" + f)) << f;
  // Looks one and two levels above the output folder dl_/slip, where names with one or two ".."
  // would land.
  for (const char* f : {"evil1.txt", "evil2.txt", "evil3.txt"}) {
    EXPECT_FALSE(fs::exists(dl_ + "/" + f));
    EXPECT_FALSE(fs::exists(dir_ + "/" + f));
  }

  // A link named like the output folder.
  if (!common::testing::MakeSymlink(outside, dl_ + "/plain", true)) {
    GTEST_SKIP() << "this system cannot make symbolic links here (Wine has no reparse points)";
  }
  r = Extract(Context(), Put("plain.zip"), dl_, "", nullptr);
  ASSERT_FALSE(r.err.ok());
  // A link in the output folder's place is refused before any member is written, even though it
  // points to a real, writable folder.
  EXPECT_EQ(r.err.message().rfind("create output dir: ", 0), 0u) << r.err.message();
  EXPECT_TRUE(fs::is_empty(outside));
  // Removes the link itself and not the folder behind it; the name has to be free for the real
  // folder made next.
  ASSERT_EQ(common::sysfs::Unlink(dl_ + "/plain"), 0);

  // A link inside the output folder: a folder link fails the member, a file
  // link is replaced by the file, the link's target untouched.
  fs::create_directories(dl_ + "/plain");
  testsupport::WriteAll(outside + "/target.txt", "keep");
  ASSERT_TRUE(common::testing::MakeSymlink(outside + "/target.txt", dl_ + "/plain/a.txt", false));
  ASSERT_TRUE(common::testing::MakeSymlink(outside, dl_ + "/plain/dir", true));
  r = Extract(Context(), Put("plain.zip"), dl_, "", nullptr);
  ASSERT_FALSE(r.err.ok());
  // Follows the archive's order: a.txt comes first and is written, then the members under dir meet
  // the folder link and end the run.
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(ReadAll(outside + "/target.txt"), "keep");
  // Reading "hello" alone could also mean that the text went through the link; the link being gone
  // and target.txt still saying "keep" rule that out.
  EXPECT_FALSE(fs::is_symlink(dl_ + "/plain/a.txt"));
  EXPECT_EQ(ReadAll(dl_ + "/plain/a.txt"), "hello");
  EXPECT_FALSE(fs::exists(outside + "/b.txt"));
}

TEST_F(Tmp, Caps) {
  Limits member;
  // small.txt fits under 100 bytes and large.txt, with 300, does not, so exactly one file is
  // finished.
  member.memberBytes = 100;
  ExtractResult r = Extract(Context(), Put("big.zip"), dl_, "", nullptr, member);
  EXPECT_TRUE(IsSizeLimit(r.err)) << r.err.message();
  EXPECT_EQ(r.count, 1);
  EXPECT_TRUE(fs::exists(dl_ + "/big/small.txt"));
  EXPECT_FALSE(fs::exists(dl_ + "/big/large.txt"));  // cut member not left under its name
  int files = 0;
  // Adds 1 for each regular file, so a leftover under any other name would raise the sum.
  for (auto& e : fs::directory_iterator(dl_ + "/big")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);  // and no temporary file behind

  fs::remove_all(dl_ + "/big");
  Limits total;
  // The sum passes 320 only once large.txt's 300 bytes join those of small.txt. large.txt is
  // therefore kept whole and next.txt is never begun.
  total.totalBytes = 320;
  r = Extract(Context(), Put("big.zip"), dl_, "", nullptr, total);
  EXPECT_TRUE(IsSizeLimit(r.err));
  EXPECT_EQ(r.count, 2);  // the member that crossed the line stays, complete
  EXPECT_EQ(fs::file_size(dl_ + "/big/large.txt"), 300u);
  EXPECT_FALSE(fs::exists(dl_ + "/big/next.txt"));

  Limits members;
  members.maxMembers = 2;
  r = Extract(Context(), Put("big.zip"), dl_, "", nullptr, members);
  ASSERT_FALSE(r.err.ok());
  // The folder still holds files from the run before, so only the message is checked here.
  EXPECT_EQ(r.err.message(), "too many archive members (max 2)");
  // The member cap holds for listing as well, where no data is written at all.
  auto l = List(Fx("big.zip"), "", members);
  ASSERT_FALSE(l.ok());
}

TEST_F(Tmp, ExtractEntryOutcomes) {
  // Never created by the test itself; the first successful case has to bring it into being.
  std::string root = dir_ + "/view";
  // Points worth knowing in the table: member names are matched with letter case, root + "2/a.txt"
  // begins with the root's text but lies in the sibling "view2", a ZIP or 7z folder is called a
  // directory while a tar folder is only "not a regular file", and a wrong password reads the same
  // as none.
  struct Case {
    const char* archive;
    const char* entry;
    const char* password;
    std::string dest;
    const char* wantErr;  // "" for success
    const char* content;
  } cases[] = {
      {"plain.zip", "dir/b.txt", "", root + "/x/b.txt", "", "world!"},
      {"plain.zip", "DIR/b.txt", "", root + "/y", "entry not found in archive", ""},
      {"plain.zip", "dir/", "", root + "/y", "entry is a directory", ""},
      {"plain.zip", "a.txt", "", root + "2/a.txt", "destPath outside destRoot", ""},
      {"plain.zip", " ", "", root + "/a", "entryName required", ""},
      {"mixed.zip", "e1.txt", "", root + "/e1", "password_required", ""},
      {"mixed.zip", "e1.txt", "bad", root + "/e1", "password_required", ""},
      {"aes.zip", "e1.txt", "secret", root + "/aes/e1", "", "secret one"},
      {"t.tar.gz", "d/link", "", root + "/l", "entry is not a regular file", ""},
      {"t.tar.gz", "d/", "", root + "/l", "entry is not a regular file", ""},
      {"t.txz", "d/f.txt", "", root + "/tar/f", "", "tar!"},
      {"head.7z", "sub/s.txt", "secret", root + "/s", "", "7z sub"},
      {"head.7z", "sub/s.txt", "", root + "/s2", "password_required", ""},
      {"plain.7z", "sub", "", root + "/s3", "entry is a directory", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + ":" + c.entry);
    if (Needs7zz(c.archive, c.password) && !Have7zz()) continue;  // no 7-Zip program here
    // Reads straight from the fixture folder, without Put, because only the destination under root
    // is written.
    common::Error err = ExtractEntry(Context(), Fx(c.archive), c.entry, c.password, c.dest, root);
    EXPECT_EQ(err.message(), c.wantErr);
    if (std::string(c.wantErr).empty())
      EXPECT_EQ(ReadAll(c.dest), c.content);
    else EXPECT_FALSE(fs::exists(c.dest));
  }
  // Callers recognise this error by its kind; HandleExtractEntry depends on that to answer
  // "entry_not_found".
  EXPECT_TRUE(IsEntryNotFound(ExtractEntry(Context(), Fx("plain.zip"), "nope", "", root + "/n", root)));
}

// ---- jobs and routes ----

ArchiveRequest Req(std::string path, std::string pw = "") {
  ArchiveRequest r;
  r.path = std::move(path);
  r.password = std::move(pw);
  return r;
}

// Polls the job's status until it leaves "running" (bounded).
common::Json WaitEnd(ArchiveRoutes& routes, const std::string& id) {
  ArchiveRequest q;
  q.jobId = id;
  // 3000 rounds of 10 ms give a job at least 30 seconds. A status other than 200 also ends the
  // wait, so a job that was already forgotten doesn't use up the whole time.
  for (int i = 0; i < 3000; i++) {
    Answer a = routes.HandleStatus(q);
    if (a.status != 200 || a.body["state"] != "running") return a.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return common::Json("timeout");
}

// Holds a job after its first written file until released.
struct Gate {
  // Guards open and pairs with cv. held is set under it too, so a waiter can't miss the change
  // between its check and its sleep.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> events{0};
  std::string holdName;
  std::atomic<bool> held{false};
  // Runs on the job's own thread, called from the progress report. Other file names pass straight
  // through, which lets a second job finish while the first is held.
  void Hit(const ProgressEvent& ev) {
    events++;
    if (ev.message != holdName) return;
    std::unique_lock<std::mutex> lk(mu);
    held = true;
    cv.notify_all();
    // The limit of 60 seconds matters when a check fails early and Release is never reached:
    // ArchiveRoutes waits for its running jobs when destroyed, and this lets them go in the end.
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return open; });
  }
  // Also returns when the 60 seconds run out with no job held; the status checks that follow then
  // show the failure.
  void WaitHeld() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return held.load(); });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST_F(Tmp, RoutesAndJobLifecycle) {
  // Declared before routes and so destroyed after it. The jobs call into the gate until the
  // routes' destructor has waited for them.
  Gate gate;
  gate.holdName = "x0.txt";
  ExtractJobManager::Options opts;
  // Long enough that an ended job is still known to the calls right after
  // its end, however slow the machine.
  opts.forgetAfter = std::chrono::seconds(2);
  ArchiveRoutes routes(dl_, [&](const ProgressEvent& ev) { gate.Hit(ev); }, opts);

  // Checks of the list route.
  EXPECT_EQ(routes.HandleList(Req("  ")).body["error"], "path is required");
  EXPECT_EQ(routes.HandleList(Req(dl_ + "/a.gz")).body["error"], "unsupported archive format");
  // A folder elsewhere, a climb out with "..", and the sibling "dlx", which shares the folder's
  // text as a prefix. The files needn't exist, as the path is judged before anything is opened.
  std::vector<std::string> outside = {Fx("plain.zip"), dl_ + "/../x.zip", dl_ + "x/a.zip"};
#ifndef _WIN32
  outside.push_back(dir_ + "/DL/plain.zip");  // another folder where letter case counts
#endif
  for (const std::string& p : outside) {
    Answer a = routes.HandleList(Req(p));
    EXPECT_EQ(a.status, 400) << p;
    EXPECT_EQ(a.body["error"], "archive path outside download directory") << p;
  }
  Answer a = routes.HandleList(Req(Put("empty.zip")));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(common::EncodeApiJson(a.body),
            "{\"entries\":null,\"totalBytes\":0,\"count\":0,\"encrypted\":false,\"needsMember\":false}\n");
  a = routes.HandleList(Req(Put("head.7z")));
  EXPECT_EQ(a.status, 200);
  // A needed password is an expected answer, sent with status 200 and told apart by its error
  // text; an unreadable archive, below, is a 500.
  EXPECT_EQ(a.body["error"], "password_required");
  EXPECT_EQ(routes.HandleList(Req(Put("fake.zip"))).status, 500);

  // Bodies.
  ArchiveRequest parsed;
  Answer bad;
  EXPECT_FALSE(DecodeArchiveRequest("[1]", parsed, bad));
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(DecodeArchiveRequest(R"({"path": 5})", parsed, bad));
  // Letter case of the keys, unknown keys and text after the first JSON value are all tolerated; a
  // body that isn't an object or a field of the wrong type is not.
  EXPECT_TRUE(DecodeArchiveRequest(R"({"PATH":"p","jobid":"j","x":1} trailing)", parsed, bad));
  EXPECT_EQ(parsed.path, "p");
  EXPECT_EQ(MethodNotAllowed().status, 405);

  // A job held after its first file: running, then cancelled; the folder it
  // made goes.
  Answer started = routes.HandleExtract(Req(Put("same.zip")));
  ASSERT_EQ(started.status, 200);
  std::string id1 = started.body["jobId"];
  EXPECT_EQ(id1.rfind("ex-", 0), 0u);
  // The last part counts the jobs of this manager. The list requests before made none, so this is
  // the first.
  EXPECT_EQ(id1.substr(id1.size() - 2), "-1");
  gate.WaitHeld();
  ArchiveRequest q;
  // The spaces check that the status and cancel routes trim the id.
  q.jobId = " " + id1 + " ";
  Answer st = routes.HandleStatus(q);
  EXPECT_EQ(st.body["state"], "running");
  // The job stores its progress before it publishes the event, so the name is already visible
  // while the gate holds it inside that event.
  EXPECT_EQ(st.body["currentFile"], "x0.txt");
  EXPECT_FALSE(st.body.contains("outDir"));
  EXPECT_FALSE(st.body.contains("error"));

  // Meanwhile another job writes into the same folder ("same.tar" -> "same").
  Answer other = routes.HandleExtract(Req(Put("same.tar")));
  std::string id2 = other.body["jobId"];
  EXPECT_EQ(id2.substr(id2.size() - 2), "-2");
  common::Json end2 = WaitEnd(routes, id2);
  // The first job is still held at this point, so jobs don't wait for each other.
  EXPECT_EQ(end2["state"], "done");
  EXPECT_EQ(end2["outDir"], N(dl_ + "/same"));
  EXPECT_EQ(end2["count"], 1);

  // Cancel has to come before Release; the other way round the job could run to its end and report
  // "done".
  EXPECT_EQ(routes.HandleCancel(q).body["ok"], true);
  gate.Release();
  common::Json end1 = WaitEnd(routes, id1);
  EXPECT_EQ(end1["state"], "cancelled");
  // The file written before the cancel is still counted, although the next check finds it removed.
  EXPECT_EQ(end1["count"], 1);
  EXPECT_FALSE(fs::exists(dl_ + "/same/x0.txt"));
  EXPECT_EQ(ReadAll(dl_ + "/same/y.txt"), "y");  // the other job's file stays

  // Cancelled alone: the folder is removed.
  fs::remove_all(dl_ + "/same");
  // Rearms the gate. Both earlier jobs have ended, so open can be set without the lock; with held
  // left true, WaitHeld would return before the new job has written anything.
  gate.open = false;
  gate.held = false;
  started = routes.HandleExtract(Req(dl_ + "/same.zip"));
  gate.WaitHeld();
  ArchiveRequest q3;
  q3.jobId = started.body["jobId"];
  routes.HandleCancel(q3);
  gate.Release();
  EXPECT_EQ(WaitEnd(routes, q3.jobId)["state"], "cancelled");
  EXPECT_FALSE(fs::exists(dl_ + "/same"));

  // Password and error outcomes.
  std::string id_pw = routes.HandleExtract(Req(Put("mixed.zip"))).body["jobId"];
  common::Json pw = WaitEnd(routes, id_pw);
  EXPECT_EQ(pw["state"], "password_required");
  // The same rule as in Extract: p.txt was written, yet a password outcome reports 0 files.
  EXPECT_EQ(pw["count"], 0);
  std::string id_err = routes.HandleExtract(Req(Put("corrupt.zip"))).body["jobId"];
  common::Json er = WaitEnd(routes, id_err);
  EXPECT_EQ(er["state"], "error");
  EXPECT_FALSE(er["error"].get<std::string>().empty());

  // Cancelling an ended job changes nothing; after the forget time: 404.
  ArchiveRequest qe;
  qe.jobId = id_err;
  EXPECT_EQ(routes.HandleCancel(qe).status, 200);
  // Cancelling only ends the job's context. The state was settled when the job finished, so it
  // stays "error".
  EXPECT_EQ(routes.HandleStatus(qe).body["state"], "error");
  // The job goes 2 seconds after its end, and the loop allows at least 30 seconds, so a slow
  // machine doesn't fail here.
  for (int i = 0; i < 3000 && routes.HandleStatus(qe).status != 404; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(routes.HandleStatus(qe).status, 404);
  EXPECT_EQ(routes.HandleCancel(qe).body["error"], "job not found");
  EXPECT_GT(gate.events.load(), 0);

  // extract-entry through its route.
  ArchiveRequest ee;
  ee.path = " " + dl_ + "/mixed.zip ";
  ee.entryName = "p.txt";
  ee.destPath = dir_ + "/view/p.txt";
  ee.destRoot = dir_ + "/view";
  Answer ea = routes.HandleExtractEntry(ee);
  EXPECT_EQ(ea.status, 200);
  EXPECT_EQ(ea.body["path"], dir_ + "/view/p.txt");
  // The leading space has to be trimmed: untrimmed, the name would match no member and the answer
  // would be entry_not_found.
  ee.entryName = " e1.txt";
  EXPECT_EQ(routes.HandleExtractEntry(ee).body["error"], "password_required");
  ee.entryName = "zzz";
  EXPECT_EQ(routes.HandleExtractEntry(ee).body["error"], "entry_not_found");
  ee.destRoot = "";
  EXPECT_EQ(routes.HandleExtractEntry(ee).body["error"], "path, entryName, destPath, destRoot all required");
}

TEST(Routes, DownloadFolderAtRoot) {
#ifdef _WIN32
  const std::string root = "C:\\", dl = "C:\\srv\\dl\\";
#else
  const std::string root = "/", dl = "/srv/dl/";
#endif
  // A root folder already ends in its separator, so adding another before comparing prefixes would
  // find nothing inside it. A null publish function is allowed.
  ArchiveRoutes routes(root, nullptr);
  EXPECT_TRUE(routes.InsideDownloadDir(root + "tmp/a.zip"));
  ArchiveRoutes nested(dl, nullptr);
  EXPECT_TRUE(nested.InsideDownloadDir(dl + "a.zip"));
  EXPECT_FALSE(nested.InsideDownloadDir(root + "srv/dlx/a.zip"));
  // The download folder itself doesn't count as inside, with or without the trailing separator.
  EXPECT_FALSE(nested.InsideDownloadDir(dl));
  EXPECT_FALSE(nested.InsideDownloadDir(dl + "../x.zip"));
#ifdef _WIN32
  // Windows folders ignore letter case.
  EXPECT_TRUE(nested.InsideDownloadDir("c:\\SRV\\DL\\a.zip"));
  EXPECT_FALSE(nested.InsideDownloadDir("C:\\SRV\\DL"));
#endif
}

}  // namespace
}  // namespace drovel::extract
