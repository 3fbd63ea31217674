#include "media/media.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/sys_fs.h"
#include "common/sys_testing.h"

namespace drovel::media {
namespace {

namespace fs = std::filesystem;

// Small stand-ins for real media files: the leading bytes of each format and
// some filler. Detection only looks at names and marker bytes.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE1\x00\x10") + "Exif" + std::string(64, '\0') +
                          "\xFF\xD9";
const std::string kHeic = std::string("\x00\x00\x00\x18", 4) + "ftypheic" + std::string(40, '\1');
const std::string kMov = std::string("\x00\x00\x00\x14", 4) + "ftypqt  " + std::string(80, '\2');
const std::string kMp4 = std::string("\x00\x00\x00\x18", 4) + "ftypisom" + std::string(96, '\3');
const std::string kXmpMicroVideo = "<x:xmpmeta GCamera:MicroVideo=\"1\"/>";
const std::string kXmpMotionPhoto = "<x:xmpmeta GCamera:MotionPhoto=\"1\"/>";

class MediaTest : public ::testing::Test {
 protected:

  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  void Write(const std::string& name, const std::string& data) const {
    fs::create_directories(fs::path(P(name)).parent_path());
    std::ofstream out(P(name), std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << name;
  }

  common::testing::ScratchDir tmp_;
  std::string dir_ = tmp_.path();

  // Every resource of every asset in a case-insensitive folder must be named
  // as stored, so that a scanner that sends each path once sends each file
  // once.
  void ExpectStoredNames(const std::string& sub);
};

TEST(MediaPathTest, ExtensionAndBase) {
  struct Case {
    std::string path, ext, base;
  } cases[] = {
      {"a/b/IMG_1.HEIC", ".HEIC", "a/b/IMG_1"},
      {"IMG_1.mov", ".mov", "IMG_1"},
      {"photos.2024/IMG_1", "", "photos.2024/IMG_1"},
      {"photos.2024\\IMG_1", "", "photos.2024\\IMG_1"},
      {"dir/name.", ".", "dir/name"},
      {"archive.tar.gz", ".gz", "archive.tar"},
      {"dir/.hidden", ".hidden", "dir/"},
      {"plain", "", "plain"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathExt(c.path), c.ext) << c.path;
    EXPECT_EQ(PathBase(c.path), c.base) << c.path;
  }
}

TEST(MediaPathTest, MimeTypeAndKind) {
  struct Case {
    std::string path, mime, kind;
  } cases[] = {
      {"a/IMG_1.JPG", "image/jpeg", "image"},
      {"IMG_1.jpeg", "image/jpeg", "image"},
      {"IMG_1.HeIc", "image/heic", "image"},
      {"x.png", "image/png", "image"},
      {"IMG_1.MOV", "video/quicktime", "video"},
      {"clip.mp4", "video/mp4", "video"},
      {"notes.txt", "text/plain; charset=utf-8", "file"},
      {"data.unknownext", "", "file"},
      {"photos.2024/IMG_1", "", "file"},
      {"name.", "", "file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MimeTypeOf(c.path), c.mime) << c.path;
    EXPECT_EQ(DetectKind(c.path), c.kind) << c.path;
  }
  // The table takes an extension with or without its dot, in any case.
  EXPECT_EQ(MimeTypeByExtension("MP4"), "video/mp4");
  EXPECT_EQ(MimeTypeByExtension(".Mov"), "video/quicktime");
  EXPECT_EQ(MimeTypeByExtension(""), "");
}

TEST_F(MediaTest, ResolveAssetTable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string asked;
    std::string kind;
    std::vector<std::string> resources;
    // Two names differing in case only: a case-sensitive folder (not
    // Windows, whose folders hold one file under both spellings).
    bool case_sensitive = false;
  } cases[] = {
      {"heic with upper-case mov",
       {{"IMG_1.HEIC", kHeic}, {"IMG_1.MOV", kMov}},
       "IMG_1.HEIC",
       "apple_live_photo",
       {"IMG_1.HEIC", "IMG_1.MOV"}},
      {"mov asked, jpeg beside",
       {{"IMG_2.mov", kMov}, {"IMG_2.jpeg", kJpeg}},
       "IMG_2.mov",
       "apple_live_photo",
       {"IMG_2.jpeg", "IMG_2.mov"}},
      {"mov asked, jpg wins over heic",
       {{"IMG_3.mov", kMov}, {"IMG_3.jpg", kJpeg}, {"IMG_3.heic", kHeic}},
       "IMG_3.mov",
       "apple_live_photo",
       {"IMG_3.jpg", "IMG_3.mov"}},
      {"mov asked, upper-case heic beside",
       {{"IMG_4.mov", kMov}, {"IMG_4.HEIC", kHeic}},
       "IMG_4.mov",
       "apple_live_photo",
       {"IMG_4.HEIC", "IMG_4.mov"}},
      {"mixed-case companion is not tried",
       {{"IMG_5.HEIC", kHeic}, {"IMG_5.Mov", kMov}},
       "IMG_5.HEIC",
       "image",
       {"IMG_5.HEIC"},
       true},
      {"live photo wins over motion markers",
       {{"IMG_6.jpg", kJpeg + kXmpMicroVideo}, {"IMG_6.mov", kMov}, {"IMG_6.mp4", kMp4}},
       "IMG_6.jpg",
       "apple_live_photo",
       {"IMG_6.jpg", "IMG_6.mov"}},
      {"micro video marker, no video beside",
       {{"MV.jpg", kJpeg + kXmpMicroVideo + kJpeg}},
       "MV.jpg",
       "android_motion_photo",
       {"MV.jpg"}},
      {"motion photo marker in a jpeg",
       {{"GC.JPEG", kXmpMotionPhoto + kJpeg}},
       "GC.JPEG",
       "android_motion_photo",
       {"GC.JPEG"}},
      {"no marker, mp4 beside",
       {{"PXL_1.jpg", kJpeg}, {"PXL_1.mp4", kMp4}},
       "PXL_1.jpg",
       "android_motion_photo",
       {"PXL_1.jpg", "PXL_1.mp4"}},
      {"upper-case names",
       {{"PXL_2.JPG", kJpeg}, {"PXL_2.MP4", kMp4}},
       "PXL_2.JPG",
       "android_motion_photo",
       {"PXL_2.JPG", "PXL_2.MP4"}},
      {"two distinct videos beside",
       {{"PXL_3.jpg", kJpeg}, {"PXL_3.mp4", kMp4}, {"PXL_3.MP4", kMp4 + "x"}},
       "PXL_3.jpg",
       "android_motion_photo",
       {"PXL_3.jpg", "PXL_3.mp4", "PXL_3.MP4"},
       true},
      {"plain photo", {{"photo.jpg", kJpeg}}, "photo.jpg", "image", {"photo.jpg"}},
      {"plain video", {{"lone.mov", kMov}}, "lone.mov", "video", {"lone.mov"}},
      {"png is never a live or motion photo",
       {{"pic.png", kXmpMotionPhoto}, {"pic.mov", kMov}, {"pic.mp4", kMp4}},
       "pic.png",
       "image",
       {"pic.png"}},
      {"mp4 is never a live or motion photo",
       {{"clip.mp4", kMp4 + kXmpMicroVideo}, {"clip.jpg", kJpeg}},
       "clip.mp4",
       "video",
       {"clip.mp4"}},
      {"heic with markers and mp4 is not a motion photo",
       {{"H.heic", kHeic + kXmpMicroVideo}, {"H.mp4", kMp4}},
       "H.heic",
       "image",
       {"H.heic"}},
      {"markers match case exactly",
       {{"low.jpg", kJpeg + "gcamera:motionphoto microvideo"}},
       "low.jpg",
       "image",
       {"low.jpg"}},
      {"dot in a folder name only",
       {{"photos.2024/IMG_1", kJpeg}},
       "photos.2024/IMG_1",
       "file",
       {"photos.2024/IMG_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (c.case_sensitive) continue;
#endif
    for (const auto& [name, data] : c.files) Write(name, data);
    auto asset = ResolveAsset(P(c.asked));
    ASSERT_TRUE(asset.ok()) << asset.error().message();
    EXPECT_EQ(asset->kind, c.kind);
    EXPECT_EQ(asset->path, P(c.asked));
    EXPECT_EQ(asset->mimeType, MimeTypeOf(c.asked));
    EXPECT_EQ(asset->size, static_cast<int64_t>(c.files.at(c.asked).size()));
    std::vector<std::string> got;
    for (const auto& r : asset->resources) {
      got.push_back(r.path.substr(dir_.size() + 1));
      const std::string rel = r.path.substr(dir_.size() + 1);
      EXPECT_EQ(r.mimeType, MimeTypeOf(rel)) << rel;
      EXPECT_EQ(r.size, static_cast<int64_t>(c.files.at(rel).size())) << rel;
    }
    EXPECT_EQ(got, c.resources);
  }
}

TEST_F(MediaTest, CompanionsAndDetectors) {
  Write("IMG_1.jpg", kJpeg);
  Write("IMG_1.MOV", kMov);
  Write("solo.heic", kHeic);

  auto pair = livePhotoCompanions(P("IMG_1.jpg"));
  EXPECT_EQ(pair.image, P("IMG_1.jpg"));
  EXPECT_EQ(pair.video, P("IMG_1.MOV"));
  pair = livePhotoCompanions(P("solo.heic"));
  EXPECT_EQ(pair.image, P("solo.heic"));
  EXPECT_EQ(pair.video, "");
  pair = livePhotoCompanions(P("IMG_1.png"));
  EXPECT_EQ(pair.image, "");
  EXPECT_EQ(pair.video, "");

  EXPECT_TRUE(DetectLivePhoto(P("IMG_1.jpg")).value());
  EXPECT_TRUE(DetectLivePhoto(P("IMG_1.MOV")).value());
  EXPECT_FALSE(DetectLivePhoto(P("solo.heic")).value());
  // A video named by the caller that is not there: not a live photo.
  EXPECT_FALSE(DetectLivePhoto(P("gone.mov")).value());

  EXPECT_FALSE(DetectMotionPhoto(P("IMG_1.jpg")).value());
  auto missing = DetectMotionPhoto(P("missing.jpg"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(common::ErrorKind::kNotFound));
}

TEST_F(MediaTest, MissingFileIsAnError) {
  auto asset = ResolveAsset(P("nothing.jpg"));
  ASSERT_FALSE(asset.ok());
  EXPECT_TRUE(asset.error().Is(common::ErrorKind::kNotFound));
  EXPECT_NE(asset.error().message().find("nothing.jpg"), std::string::npos);
}

// Both names of one file (a hard link here, or the two spellings on a
// case-insensitive disk) give one resource.
TEST_F(MediaTest, MotionVideoNamesOfOneFileCountOnce) {
  Write("PXL_9.jpg", kJpeg);
  Write("PXL_9.mp4", kMp4);
#ifndef _WIN32
  // (A Windows folder is case-insensitive: both spellings name one file.)
  ASSERT_EQ(::link(P("PXL_9.mp4").c_str(), P("PXL_9.MP4").c_str()), 0);
#endif
  auto asset = ResolveAsset(P("PXL_9.jpg"));
  ASSERT_TRUE(asset.ok());
  EXPECT_EQ(asset->kind, "android_motion_photo");
  ASSERT_EQ(asset->resources.size(), 2u);
  EXPECT_EQ(asset->resources[0].path, P("PXL_9.jpg"));
  EXPECT_EQ(asset->resources[1].path, P("PXL_9.mp4"));
}

// The scan reads in pieces; a marker cut by any piece boundary, or lying at
// the very start or end of the file, is still found, and a marker's halves
// that do not join are not.
TEST_F(MediaTest, MarkerAcrossReadBoundaries) {
  const std::size_t piece = kMotionPhotoReadSize;
  struct Case {
    std::string what;
    std::string data;
    bool want;
  };
  std::vector<Case> cases;
  for (std::string_view marker : {kMotionPhotoMarker, kMicroVideoMarker}) {
    for (std::size_t k = 1; k < marker.size(); ++k) {
      // k bytes of the marker end the first piece, the rest begins the second.
      cases.push_back({std::string(marker) + " split at " + std::to_string(k),
                       std::string(piece - k, 'x') + std::string(marker) + std::string(100, 'y'),
                       true});
    }
    // Across the third boundary, deep in a bigger file.
    cases.push_back({std::string(marker) + " across the third boundary",
                     std::string(3 * piece - 5, 'x') + std::string(marker) + std::string(piece, 'y'),
                     true});
    cases.push_back({std::string(marker) + " at the start", std::string(marker) + std::string(3 * piece, 'x'),
                     true});
    cases.push_back({std::string(marker) + " ends the file",
                     std::string(2 * piece + 7, 'x') + std::string(marker), true});
    cases.push_back({std::string(marker) + " alone", std::string(marker), true});
    // Halves of a marker with something between them.
    const std::size_t half = marker.size() / 2;
    cases.push_back({std::string(marker) + " halves apart",
                     std::string(piece - half, 'x') + std::string(marker.substr(0, half)) + "-" +
                         std::string(marker.substr(half)),
                     false});
    cases.push_back({std::string(marker) + " cut short at the end",
                     std::string(piece - 3, 'x') + std::string(marker.substr(0, marker.size() - 1)), false});
  }
  cases.push_back({"exactly one piece, no marker", std::string(piece, 'x'), false});
  cases.push_back({"empty file", "", false});

  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "scan_" + std::to_string(i++) + ".jpg";
    Write(name, c.data);
    auto got = DetectMotionPhoto(P(name));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// A name that looks like a JPEG but is a pipe or a folder must not block or
// pass: the motion check fails and the file is taken as a plain entry.
TEST_F(MediaTest, NonRegularJpegNeverBlocks) {
  std::vector<std::string> names = {"folder.jpg"};
  ASSERT_EQ(common::sysfs::Mkdir(P("folder.jpg"), 0755), 0);
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(P("pipe.jpg").c_str(), 0600), 0);  // Windows has no named pipes in folders
  names.push_back("pipe.jpg");
#endif
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(DetectMotionPhoto(P(name)).ok());
    auto asset = ResolveAsset(P(name));
    ASSERT_TRUE(asset.ok());
    EXPECT_EQ(asset->kind, "image");
    ASSERT_EQ(asset->resources.size(), 1u);
    EXPECT_EQ(asset->resources[0].path, P(name));
  }
}

void MediaTest::ExpectStoredNames(const std::string& sub) {
  const std::map<std::string, std::string> files = {
      {"IMG_1.JPG", kJpeg},  {"IMG_1.MOV", kMov},  {"IMG_2.HEIC", kHeic}, {"IMG_2.MOV", kMov},
      {"PXL_1.JPG", kJpeg}, {"PXL_1.MP4", kMp4}, {"IMG_3.heic", kHeic}, {"IMG_3.Mov", kMov},
  };
  for (const auto& [name, data] : files) Write(sub + "/" + name, data);
  common::sysfs::Info st;
  ASSERT_EQ(common::sysfs::Stat(P(sub + "/img_1.jpg"), st), 0) << "the folder is not case-insensitive";

  struct Want {
    std::string asked, kind;
    std::vector<std::string> resources;
  } wants[] = {
      {"IMG_1.JPG", "apple_live_photo", {"IMG_1.JPG", "IMG_1.MOV"}},
      {"IMG_1.MOV", "apple_live_photo", {"IMG_1.JPG", "IMG_1.MOV"}},
      {"IMG_2.HEIC", "apple_live_photo", {"IMG_2.HEIC", "IMG_2.MOV"}},
      {"IMG_2.MOV", "apple_live_photo", {"IMG_2.HEIC", "IMG_2.MOV"}},
      {"IMG_3.heic", "apple_live_photo", {"IMG_3.heic", "IMG_3.Mov"}},
      {"IMG_3.Mov", "apple_live_photo", {"IMG_3.heic", "IMG_3.Mov"}},
      {"PXL_1.JPG", "android_motion_photo", {"PXL_1.JPG", "PXL_1.MP4"}},
  };
  // What a scanner that sends each path once would send for the folder.
  const std::string root = P(sub);
  std::set<std::string> sent{P(sub + "/PXL_1.MP4")};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.asked);
    auto asset = ResolveAsset(P(sub + "/" + w.asked));
    ASSERT_TRUE(asset.ok()) << asset.error().message();
    EXPECT_EQ(asset->kind, w.kind);
    std::vector<std::string> got;
    for (const auto& r : asset->resources) {
      got.push_back(r.path.substr(root.size() + 1));
      sent.insert(r.path);
    }
    EXPECT_EQ(got, w.resources);
  }
  EXPECT_EQ(sent.size(), files.size());
}

#ifdef _WIN32
// Windows folders are case-insensitive themselves.
TEST_F(MediaTest, CaseInsensitiveDiskUsesStoredNames) { ExpectStoredNames("camera"); }
#else
// Runs a shell command; its exit status, and its standard output in `out`.
int Shell(const std::string& cmd, std::string* out = nullptr) {
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return -1;
  char buf[256];
  std::string text;
  while (std::fgets(buf, sizeof buf, f) != nullptr) text += buf;
  if (out != nullptr) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    *out = text;
  }
  return ::pclose(f);
}

// A real case-insensitive disk (exFAT) holding camera files under their
// stored upper-case names. Needs root, loop devices, FUSE and the exFAT
// tools; skipped without them. The mount is made in a private mount
// namespace of this test process, so nothing else sees it, and is removed
// at the end.
TEST_F(MediaTest, CaseInsensitiveDiskUsesStoredNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount an exFAT image";
  if (Shell("command -v mkfs.exfat && command -v mount.exfat-fuse && command -v losetup") != 0) {
    GTEST_SKIP() << "exFAT tools (exfatprogs, exfat-fuse) or losetup missing";
  }
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "cannot make a private mount namespace";
  }
  const std::string image = P("disk.img");
  const std::string mnt = P("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  Write("disk.img", "");
  ASSERT_EQ(::truncate(image.c_str(), 4 << 20), 0);
  ASSERT_EQ(Shell("timeout 10 mkfs.exfat '" + image + "' >/dev/null 2>&1"), 0);
  std::string loop;
  if (Shell("timeout 10 losetup -f --show '" + image + "'", &loop) != 0 || loop.empty()) {
    GTEST_SKIP() << "no loop device";
  }
  struct Cleanup {
    std::string mnt, loop;
    bool mounted = false;
    ~Cleanup() {
      if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
      Shell("timeout 10 losetup -d " + loop + " >/dev/null 2>&1");
    }
  } cleanup{mnt, loop};
  if (Shell("timeout 10 mount.exfat-fuse " + loop + " '" + mnt + "' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "cannot mount exFAT through FUSE";
  }
  cleanup.mounted = true;
  ExpectStoredNames("mnt");
}
#endif

}  // namespace
}  // namespace drovel::media
