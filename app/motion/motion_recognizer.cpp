/*
 * Decides whether a folder or a finished transfer is a live photo, and finds the cover, video and
 * display name of its bundle. A bundle is either a folder of its own, described by asset.json or
 * by manifest.json plus metadata.json, or a flat set of files in a shared folder whose manifest
 * and metadata are matched by the names they declare. File names alone serve as a last resort.
 * Many results go through remember(), which keeps them with the modification stamps of the folders
 * consulted and computes them again when a stamp differs. Methods that take the lock call each
 * other, so the mutex has to be recursive.
 */
#include "motion/motion_recognizer.h"

#include <algorithm>

#include "motion/live_photo.h"

namespace drovel::app {

namespace motion_names {

QString basename(const std::optional<QString>& path, paths::PathStyle style) {
  if (!path || path->trimmed().isEmpty()) return {};
  // Both separators on Windows: Qt's "C:/d/x.json" names x.json too.
  return paths::baseName(*path, style);
}

// The result includes the dot and starts at the last one: "a.tar.gz" gives ".gz". A name without a
// dot gives an empty string.
QString extension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(u'.');
  return dot < 0 ? QString() : name.mid(dot);
}

QString stripUploadTokenPrefix(const QString& name) {
  static const QLatin1String prefix("__drovel__");
  if (!name.startsWith(prefix)) return name;
  const QString rest = name.mid(prefix.size());
  const qsizetype at = rest.indexOf(QLatin1String("__"));
  // The first "__" after the prefix ends the token: "__drovel__ab__x.jpg" gives "x.jpg". With an
  // empty token or nothing behind it the name is returned whole, so the result is not emptied by
  // stripping.
  if (at > 0 && at + 2 < rest.size()) return rest.mid(at + 2);
  return name;
}

// Returns what follows the word in the name, in its own letter case: for "manifest", "Manifest
// (1).json" gives " (1)" and "manifest.json" gives an empty but present suffix. The word has to be
// lower case, since it is compared with a lower-cased name.
std::optional<QString> prefixedFileSuffix(const QString& path, const QString& word, paths::PathStyle style) {
  QString base = stripUploadTokenPrefix(basename(path, style));
  const qsizetype dot = base.lastIndexOf(u'.');
  if (dot >= 0) base = base.left(dot);
  if (!base.toLower().startsWith(word)) return std::nullopt;
  return base.mid(word.size());
}

bool matchesPrefixedFile(const QString& path, const QString& word, paths::PathStyle style) {
  // Passing the whole path to extension() works here: if the last dot is in a folder name, the
  // result still contains the separator and cannot equal ".json".
  return prefixedFileSuffix(path, word, style).has_value() && extension(path).toLower() == QLatin1String(".json");
}

QString historyDisplayName(const QString& name) {
  const QString t = name.trimmed();
  // 5 is the length of ".live", so "Trip.LIVE " becomes "Trip".
  return t.toLower().endsWith(QLatin1String(".live")) ? t.left(t.size() - 5) : t;
}

}  // namespace motion_names

namespace {

using motion_names::basename;
using motion_names::extension;
using motion_names::stripUploadTokenPrefix;

// A member's text form, trimmed; none when missing, null or blank.
std::optional<QString> textOf(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  const QString t = jsonToText(*it).trimmed();
  if (t.isEmpty()) return std::nullopt;
  return t;
}

// A file name a peer declared: used only when it names an entry of the
// bundle's own folder.
std::optional<QString> declaredName(const Json& object, const char* key) {
  auto name = textOf(object, key);
  if (!name) return std::nullopt;
  // Both separators are refused on every platform. A declared "../x.jpg" counts as no declaration,
  // so joining a declared name to the folder does not step out through a parent entry.
  if (name->contains(u'/') || name->contains(u'\\') || *name == QLatin1String(".") || *name == QLatin1String(".."))
    return std::nullopt;
  return name;
}

// The pointer leads into the given object and is valid only while that object lives unchanged.
// Null stands for a missing member as well as for one that is not an object.
const Json* memberObject(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

std::optional<QString> firstNonEmpty(std::initializer_list<std::optional<QString>> values) {
  for (const auto& v : values) {
    if (v && !v->trimmed().isEmpty()) return v->trimmed();
  }
  return std::nullopt;
}

// Expects a lower-case name; callers convert it first.
bool isImageName(const QString& lower) {
  return lower.endsWith(QLatin1String(".heic")) || lower.endsWith(QLatin1String(".heif")) ||
         lower.endsWith(QLatin1String(".jpg")) || lower.endsWith(QLatin1String(".jpeg"));
}

}  // namespace

MotionRecognizer::MotionRecognizer(const HistoryPathResolver& paths)
    : m_paths(paths), m_probe(paths.probe()), m_style(paths.style()) {}

// ------------------------------------------------------------ caches

void MotionRecognizer::looked(const QString& folder) {
  // Outside remember() there is no result to guard, so the stamp is not even fetched.
  if (m_recording.empty()) return;
  std::optional<qint64> stamp;
  bool known = false;
  // A stamp an enclosing computation already holds is used again. If the folder had stamp 100 then
  // and 200 now, the inner result also gets 100 and is not taken for fresh, since the outer one
  // may rest on the earlier content.
  for (Stamps* s : m_recording) {
    auto it = s->constFind(folder);
    if (it != s->constEnd()) {
      stamp = *it;
      known = true;
      break;
    }
  }
  if (!known) stamp = m_probe.modifiedNs(folder);
  for (Stamps* s : m_recording) {
    if (!s->contains(folder)) s->insert(folder, stamp);
  }
}

// Passes the folders behind a finished or cached result on to the computations around it, which
// depend on them too. Stamps already held are kept, because they are the earlier ones.
void MotionRecognizer::lookedAll(const Stamps& stamps) {
  for (Stamps* s : m_recording) {
    for (auto it = stamps.cbegin(); it != stamps.cend(); ++it) {
      if (!s->contains(it.key())) s->insert(it.key(), it.value());
    }
  }
}

// One differing stamp makes the whole result stale. A folder that had no stamp passes as long as
// it still has none.
bool MotionRecognizer::fresh(const Stamps& stamps) {
  for (auto it = stamps.cbegin(); it != stamps.cend(); ++it) {
    if (m_probe.modifiedNs(it.key()) != it.value()) return false;
  }
  return true;
}

namespace {
template <typename V>
bool isSomething(const V&) {
  return true;
}
template <typename V>
bool isSomething(const std::optional<V>& v) {
  return v.has_value();
}
}  // namespace

template <typename V, typename F>
V MotionRecognizer::remember(Cache<V>& cache, const QString& key, F compute) {
  if (const Cached<V>* hit = cache.find(key); hit && isSomething(hit->value) && fresh(hit->stamps)) {
    // Even without a new probe the enclosing computation has to learn which folders this answer
    // rests on, or it would miss their changes.
    lookedAll(hit->stamps);
    return hit->value;
  }
  Stamps stamps;
  m_recording.push_back(&stamps);
  V value = compute();
  m_recording.pop_back();
  // Has to come before the stamps are moved into the cache entry, and after the pop, so that the
  // list is not merged into itself.
  lookedAll(stamps);
  cache.makeRoom();
  cache.put(key, Cached<V>{value, std::move(stamps)});
  return value;
}

PathType MotionRecognizer::probeType(const QString& path) {
  // The parent's stamp is the one to keep, because creating or removing an entry changes the
  // folder that holds it.
  looked(m_paths.parentFolder(path));
  return m_probe.type(path);
}

std::optional<QList<DirEntry>> MotionRecognizer::probeList(const QString& folder) {
  looked(folder);
  return m_probe.list(folder);
}

// An unreadable file, malformed JSON and JSON that is not an object all give nothing. A caller
// that must tell them apart has to read the file itself.
std::optional<Json> MotionRecognizer::decodeJsonFile(const QString& path) {
  looked(m_paths.parentFolder(path));
  const auto bytes = m_probe.read(path, kMaxJsonBytes);
  if (!bytes) return std::nullopt;
  try {
    Json j = parseJson(*bytes);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Takes no lock itself; findFlatMotionBundleInfos() calls it with the mutex held. A folder that
// cannot be listed gives an empty list.
QList<QString> MotionRecognizer::directoryFiles(const QString& folder) {
  return remember(m_files, folder, [&] {
    QList<QString> out;
    if (const auto entries = probeList(folder)) {
      for (const DirEntry& e : *entries) {
        if (e.kind == EntryKind::File) out.append(e.path);
      }
    }
    return out;
  });
}

QStringList MotionRecognizer::directoryEntryNames(const QString& folder) {
  QMutexLocker lock(&m_mutex);
  return remember(m_entryNames, folder, [&] {
    QStringList out;
    if (const auto entries = probeList(folder)) {
      for (const DirEntry& e : *entries) {
        // Drops only folders, so entries that are neither file nor folder are kept here, unlike in
        // directoryFiles().
        if (e.kind != EntryKind::Folder && !e.name.isEmpty()) out.append(e.name);
      }
    }
    return out;
  });
}

// ------------------------------------------------------------ bundle folders

std::optional<Json> MotionRecognizer::readBundleAsset(const QString& folder) {
  QMutexLocker lock(&m_mutex);
  return remember(m_assets, folder, [&]() -> std::optional<Json> {
    const QString asset = m_paths.join(folder, QStringLiteral("asset.json"));
    if (probeType(asset) == PathType::File) {
      // An asset.json that does not decode to an object is passed over, and the manifest and
      // metadata pair gets its turn.
      if (auto j = decodeJsonFile(asset)) return j;
    }
    const QString manifestPath = m_paths.join(folder, QStringLiteral("manifest.json"));
    const QString metadataPath = m_paths.join(folder, QStringLiteral("metadata.json"));
    if (probeType(manifestPath) == PathType::NotFound || probeType(metadataPath) == PathType::NotFound)
      return std::nullopt;
    const auto manifest = decodeJsonFile(manifestPath);
    const auto metadata = decodeJsonFile(metadataPath);
    if (!manifest || !metadata) return std::nullopt;
    Json description = *metadata;
    auto member = [](const Json& o, const char* key) {
      auto it = o.find(key);
      return it == o.end() ? Json() : *it;
    };
    // The manifest decides about cover and motion even when it lacks them: the null written here
    // replaces a value from the metadata, and textOf() reads null as missing.
    description["cover"] = member(*manifest, "cover");
    description["motion"] = member(*manifest, "motion");
    Json assetId = member(*metadata, "asset_id");
    // "id" stands in only when "asset_id" is absent or null.
    description["asset_id"] = assetId.is_null() ? member(*metadata, "id") : assetId;
    description["display_name"] = member(*metadata, "display_name");
    return description;
  });
}

// Looks in resources, under the kind, for "filename" first and then for a top-level member named
// like the kind. A nested name that declaredName() refuses also leads to the top-level one.
std::optional<QString> MotionRecognizer::bundleAssetResourceName(const Json& description, const QString& kind) {
  const std::string key = toStd(kind);
  if (const Json* resources = memberObject(description, "resources")) {
    if (const Json* resource = memberObject(*resources, key.c_str())) {
      if (auto name = declaredName(*resource, "filename")) return name;
    }
  }
  return declaredName(description, key.c_str());
}

// Needs both names declared and both present as files, so a bundle whose video is still missing
// does not count. The false is cached too, until a folder that was consulted changes.
bool MotionRecognizer::isMotionBundleDirectory(const QString& folder) {
  QMutexLocker lock(&m_mutex);
  return remember(m_bundleFolders, folder, [&] {
    const auto description = readBundleAsset(folder);
    if (!description) return false;
    const auto cover = bundleAssetResourceName(*description, QStringLiteral("cover"));
    const auto motion = bundleAssetResourceName(*description, QStringLiteral("motion"));
    if (!cover || !motion) return false;
    return probeType(m_paths.join(folder, *cover)) == PathType::File &&
           probeType(m_paths.join(folder, *motion)) == PathType::File;
  });
}

// Tries the folder itself and then its direct subfolders in listing order, returning the first
// bundle; it does not go deeper.
std::optional<QString> MotionRecognizer::findMotionBundleInPath(const std::optional<QString>& path) {
  QMutexLocker lock(&m_mutex);
  if (!path || path->trimmed().isEmpty() || probeType(*path) != PathType::Folder) return std::nullopt;
  if (isMotionBundleDirectory(*path)) return path;
  const auto entries = probeList(*path);
  if (!entries) return std::nullopt;
  for (const DirEntry& e : *entries) {
    if (e.kind == EntryKind::Folder && isMotionBundleDirectory(e.path)) return e.path;
  }
  return std::nullopt;
}

std::optional<MotionBundleInfo> MotionRecognizer::readMotionBundleInfo(const std::optional<QString>& path) {
  QMutexLocker lock(&m_mutex);
  if (!path || path->trimmed().isEmpty()) return std::nullopt;
  // Cached under the given path, not under the bundle found, so a bundle and its parent folder
  // have separate entries.
  return remember(m_infos, *path, [&]() -> std::optional<MotionBundleInfo> {
    const auto folder = findMotionBundleInPath(path);
    if (!folder) return std::nullopt;
    const auto description = readBundleAsset(*folder);
    if (!description) return std::nullopt;
    const auto cover = bundleAssetResourceName(*description, QStringLiteral("cover"));
    const auto motion = bundleAssetResourceName(*description, QStringLiteral("motion"));
    if (!cover) return std::nullopt;
    MotionBundleInfo info;
    info.directory = *folder;
    // With asset.json a single file plays both parts, so the manifest and metadata names are then
    // the same.
    const bool asset = probeType(m_paths.join(*folder, QStringLiteral("asset.json"))) != PathType::NotFound;
    info.manifestName = asset ? QStringLiteral("asset.json") : QStringLiteral("manifest.json");
    info.metadataName = asset ? QStringLiteral("asset.json") : QStringLiteral("metadata.json");
    info.coverName = *cover;
    info.motionName = motion;
    info.displayName = resolveMotionBundleDisplayName(*description, *cover);
    info.coverPath = m_paths.join(*folder, *cover);
    if (motion) info.motionPath = m_paths.join(*folder, *motion);
    return info;
  });
}

std::optional<QString> MotionRecognizer::motionBundleDisplayName(const std::optional<QString>& path) {
  QMutexLocker lock(&m_mutex);
  const auto info = readMotionBundleInfo(path);
  if (!info) return std::nullopt;
  return info->displayName;
}

QString MotionRecognizer::resolveMotionBundleDisplayName(const Json& object, const QString& fallback) {
  std::optional<QString> coverOriginal;
  if (const Json* cover = memberObject(object, "cover_image")) coverOriginal = textOf(*cover, "original_filename");
  // The order is the ranking: with no display_name, an asset_id of "A7" wins over the original
  // file names. The fallback is used only when all members are missing or blank.
  const auto chosen = firstNonEmpty({textOf(object, "display_name"), textOf(object, "asset_id"), textOf(object, "id"),
                                     textOf(object, "original_primary_name"), coverOriginal, fallback});
  return filenameStem(chosen ? *chosen : fallback);
}

// ------------------------------------------------------------ flat bundles

namespace {

// The first file whose name, with or without its upload prefix, is the
// declared name, or the declared name with the bundle's suffix before its
// extension (any letter case).
std::optional<QString> findSiblingDeclaredFile(const QList<QString>& files, const QString& declared,
                                               const QString& suffix, paths::PathStyle style) {
  const QString n = declared.trimmed();
  if (n.isEmpty()) return std::nullopt;
  const QString ext = extension(n);
  const QString stem = filenameStem(n);
  const QString plain = n.toLower();
  // For "IMG.JPG" and the suffix " (1)" the accepted names are "img.jpg" and "img (1).jpg", each
  // with or without an upload prefix in front. Copies renamed together with their manifest are
  // found this way.
  const QString suffixed = (ext.isEmpty() ? stem + suffix : stem + suffix + ext).toLower();
  for (const QString& f : files) {
    const QString base = basename(f, style).toLower();
    const QString stripped = stripUploadTokenPrefix(basename(f, style)).toLower();
    if (base == plain || base == suffixed || stripped == plain || stripped == suffixed) return f;
  }
  return std::nullopt;
}

// Compares a name from the metadata with the name in the manifest and with the real file name less
// its upload prefix. In loose mode equal stems suffice, so "img.heic" matches "img.jpg".
bool namesMatchForMotionBundle(const std::optional<QString>& declared, const QString& name,
                               const std::optional<QString>& path, bool loose, paths::PathStyle style) {
  QSet<QString> refs;
  refs.insert(name.trimmed().toLower());
  if (path) refs.insert(stripUploadTokenPrefix(basename(path, style)).toLower());
  // A blank name leaves an empty reference, which must not take part in the comparison.
  refs.remove(QString());
  if (refs.isEmpty() || !declared || declared->trimmed().isEmpty()) return false;
  const QString v = declared->trimmed().toLower();
  if (refs.contains(v)) return true;
  if (!loose) return false;
  const QString stem = filenameStem(v);
  return std::any_of(refs.cbegin(), refs.cend(), [&](const QString& r) { return filenameStem(r) == stem; });
}

bool metadataMatchesMotionBundle(const Json& metadata, bool loose, const QString& coverFile, const QString& cover,
                                 const std::optional<QString>& motionFile, const QString& motion,
                                 paths::PathStyle style) {
  std::optional<QString> coverImageName;
  if (const Json* o = memberObject(metadata, "cover_image")) coverImageName = textOf(*o, "filename");
  std::optional<QString> motionVideoName;
  if (const Json* o = memberObject(metadata, "motion_video")) motionVideoName = textOf(*o, "filename");
  // Only the first name present is compared. If cover_image.filename does not fit, display_name is
  // not tried after it.
  const auto primary =
      firstNonEmpty({coverImageName, textOf(metadata, "original_primary_name"), textOf(metadata, "display_name")});
  const auto declaredMotion = firstNonEmpty({motionVideoName, textOf(metadata, "original_motion_name")});
  if (!namesMatchForMotionBundle(primary, cover, coverFile, loose, style)) return false;
  // A manifest without a motion name is matched by its cover alone. If it has one, the metadata
  // must declare a fitting motion name as well.
  if (motion.isEmpty()) return true;
  return namesMatchForMotionBundle(declaredMotion, motion, motionFile, loose, style);
}

}  // namespace

// Pairs each manifest in the folder with a metadata file not yet taken, and returns the bundles
// sorted by display name. The files may carry upload prefixes or a shared suffix.
QList<MotionBundleInfo> MotionRecognizer::findFlatMotionBundleInfos(const std::optional<QString>& folder) {
  QMutexLocker lock(&m_mutex);
  if (!folder || folder->trimmed().isEmpty() || probeType(*folder) != PathType::Folder) return {};
  const QList<QString> files = directoryFiles(*folder);
  const QLatin1String manifestWord("manifest");
  const QLatin1String metadataWord("metadata");

  // Each metadata file is read once per search, however many manifests
  // try it.
  struct Candidate {
    QString path;
    bool decoded = false;
    std::optional<Json> object;
  };
  // Filled completely before the search below, which keeps pointers into the list; it must not
  // grow after that.
  QList<Candidate> candidates;
  for (const QString& f : files) {
    if (motion_names::matchesPrefixedFile(f, metadataWord, m_style)) candidates.append({f, false, std::nullopt});
  }
  auto objectOf = [&](Candidate& c) -> const std::optional<Json>& {
    if (!c.decoded) {
      c.object = decodeJsonFile(c.path);
      c.decoded = true;
    }
    return c.object;
  };

  QSet<QString> used;
  QSet<QString> keys;
  QList<MotionBundleInfo> out;
  for (const QString& manifestPath : files) {
    if (!motion_names::matchesPrefixedFile(manifestPath, manifestWord, m_style)) continue;
    const QString suffix = *motion_names::prefixedFileSuffix(manifestPath, manifestWord, m_style);
    // Read directly, because decodeJsonFile() would not tell a broken manifest from JSON that is
    // no object. The stamp therefore has to be noted here.
    looked(m_paths.parentFolder(manifestPath));
    const auto bytes = m_probe.read(manifestPath, kMaxJsonBytes);
    if (!bytes) return {};  // a manifest that cannot be read spoils the folder
    Json manifest;
    try {
      manifest = parseJson(*bytes);
    } catch (const std::exception&) {
      // Malformed JSON gives up the whole folder, including bundles already found, while
      // well-formed JSON that is no object only skips this manifest.
      return {};
    }
    if (!manifest.is_object()) continue;
    const auto cover = declaredName(manifest, "cover");
    if (!cover) continue;
    const QString motion = declaredName(manifest, "motion").value_or(QString());
    const auto coverFile = findSiblingDeclaredFile(files, *cover, suffix, m_style);
    if (!coverFile) continue;
    // A declared video that is not found does not end the search: the bundle can still be reported
    // with its cover and no motion path.
    const std::optional<QString> motionFile =
        motion.isEmpty() ? std::nullopt : findSiblingDeclaredFile(files, motion, suffix, m_style);

    Candidate* strictHit = nullptr;
    Candidate* looseHit = nullptr;
    for (Candidate& c : candidates) {
      // A metadata file describes one bundle only, so those given to an earlier manifest are left
      // out.
      if (used.contains(c.path)) continue;
      const auto& object = objectOf(c);
      if (!object) continue;
      if (metadataMatchesMotionBundle(*object, false, *coverFile, *cover, motionFile, motion, m_style)) {
        // An exact match ends the search, while a loose one is only remembered. For a cover
        // "img.jpg", metadata naming "img.heic" may come first, yet a later file naming "img.jpg"
        // wins.
        strictHit = &c;
        break;
      }
      if (!looseHit && metadataMatchesMotionBundle(*object, true, *coverFile, *cover, motionFile, motion, m_style))
        looseHit = &c;
    }
    Candidate* hit = strictHit ? strictHit : looseHit;
    if (!hit) continue;

    MotionBundleInfo info;
    info.directory = *folder;
    info.manifestName = basename(manifestPath, m_style);
    info.metadataName = basename(hit->path, m_style);
    // The names recorded are those on disk, with upload prefix and suffix, not the declared ones.
    info.coverName = basename(coverFile, m_style);
    if (motionFile) info.motionName = basename(motionFile, m_style);
    info.displayName = resolveMotionBundleDisplayName(*hit->object, basename(coverFile, m_style));
    info.coverPath = *coverFile;
    info.motionPath = motionFile;
    const QString key = info.coverPath.toLower() + u'|' + info.motionPath.value_or(QString()).toLower() + u'|' +
                        info.metadataName.toLower();
    if (keys.contains(key)) continue;
    keys.insert(key);
    used.insert(hit->path);
    out.append(info);
  }
  // The sort is stable, so bundles with equal names stay in the order of their manifests, and
  // findFlatMotionBundleInfo() takes the first of the result.
  std::stable_sort(out.begin(), out.end(), [](const MotionBundleInfo& a, const MotionBundleInfo& b) {
    return a.displayName.toLower() < b.displayName.toLower();
  });
  return out;
}

std::optional<MotionBundleInfo> MotionRecognizer::findFlatMotionBundleInfo(const std::optional<QString>& folder) {
  QMutexLocker lock(&m_mutex);
  const auto all = findFlatMotionBundleInfos(folder);
  if (all.isEmpty()) return std::nullopt;
  return all.first();
}

// Gives the lower-case names a transfer of this bundle may show, including numbered copies:
// "img.jpg" adds "img (1).jpg" up to "img (32).jpg". Names without a stem or an extension get no
// copies.
QSet<QString> MotionRecognizer::internalNamesForMotionBundle(const MotionBundleInfo& info) {
  QSet<QString> out;
  QStringList names{info.manifestName.toLower(), info.metadataName.toLower(), info.coverName.toLower()};
  if (info.motionName && !info.motionName->isEmpty()) names << info.motionName->toLower();
  for (const QString& n : names) {
    out.insert(n);
    const QString stem = filenameStem(n);
    const QString ext = extension(n);
    if (stem.isEmpty() || ext.isEmpty()) continue;
    for (int i = 1; i <= 32; ++i) out.insert(stem + QStringLiteral(" (%1)").arg(i) + ext);
  }
  return out;
}

// Strict asks whether the transfer holds nothing but this bundle, so one foreign name is enough to
// refuse it. Otherwise a single shared name, or the opened file, is enough.
bool MotionRecognizer::matchesFlatMotionBundleResult(const RecentTransferResult& entry,
                                                     const ResolvedHistoryPaths& resolved,
                                                     const MotionBundleInfo& info, bool strict) const {
  QStringList names;
  for (const QString& n : entry.topLevelNames) {
    const QString t = n.trimmed().toLower();
    if (!t.isEmpty()) names << t;
  }
  const QString fallback = basename(resolved.openPath ? resolved.openPath : entry.openPath, m_style).toLower();
  const QSet<QString> internal = internalNamesForMotionBundle(info);
  const bool fallbackHit = !fallback.isEmpty() && internal.contains(fallback);
  if (strict) {
    // Without recorded names the opened file is the only evidence left.
    if (names.isEmpty()) return fallbackHit;
    return names.size() <= internal.size() &&
           std::all_of(names.cbegin(), names.cend(), [&](const QString& n) { return internal.contains(n); });
  }
  return fallbackHit ||
         std::any_of(names.cbegin(), names.cend(), [&](const QString& n) { return internal.contains(n); });
}

std::optional<MotionBundleInfo> MotionRecognizer::flatMotionBundleInfoForResult(const RecentTransferResult& entry,
                                                                               const ResolvedHistoryPaths& resolved,
                                                                               bool requireCompleteInternalMatch) {
  QMutexLocker lock(&m_mutex);
  for (const MotionBundleInfo& info : findFlatMotionBundleInfos(flatMotionBundleInfoDirectory(entry, resolved))) {
    if (matchesFlatMotionBundleResult(entry, resolved, info, requireCompleteInternalMatch)) return info;
  }
  return std::nullopt;
}

// ------------------------------------------------------------ an entry

std::optional<QString> MotionRecognizer::directoryForPath(const std::optional<QString>& path) const {
  if (!path || path->trimmed().isEmpty()) return std::nullopt;
  switch (m_probe.type(*path)) {
    case PathType::Folder:
      return path;
    case PathType::File:
      return m_paths.parentFolder(*path);
    default:
      break;
  }
  const qsizetype at = paths::comparisonForm(*path, m_style).lastIndexOf(u'/');
  // The position found in the comparison form is used on the original text, which relies on both
  // having the same length. A separator in first place, as in "/x", gives no folder.
  if (at > 0) return path->left(at);
  return std::nullopt;
}

std::optional<QString> MotionRecognizer::flatMotionBundleInfoDirectory(const RecentTransferResult& entry,
                                                                       const ResolvedHistoryPaths& resolved) const {
  // The reveal path goes first, and resolved paths go before those stored in the entry. A vanished
  // file still yields a folder from its text, so the paths after it are then not tried.
  for (const auto& p : {resolved.revealPath, resolved.openPath, entry.revealPath, entry.openPath}) {
    if (auto folder = directoryForPath(p)) return folder;
  }
  return std::nullopt;
}

std::optional<QString> MotionRecognizer::motionBundlePath(const RecentTransferResult& entry,
                                                          const ResolvedHistoryPaths& resolved) {
  QMutexLocker lock(&m_mutex);
  for (const auto& p : {resolved.openPath, resolved.revealPath, entry.openPath, entry.revealPath}) {
    if (!p || p->trimmed().isEmpty()) continue;
    // Checks only the folder itself. A transfer that merely contains a bundle in a subfolder is
    // not reported as one.
    if (probeType(*p) == PathType::Folder && isMotionBundleDirectory(*p)) return p;
  }
  return std::nullopt;
}

bool MotionRecognizer::isStandaloneLivePhotoResult(const RecentTransferResult& entry,
                                                   const ResolvedHistoryPaths& resolved) {
  QMutexLocker lock(&m_mutex);
  if (motionBundlePath(entry, resolved)) return true;
  // The strict match matters here: a transfer that carries a bundle and another file does not
  // stand alone.
  if (flatMotionBundleInfoForResult(entry, resolved, true)) return true;
  return looksLikeLivePhotoNames(entry.topLevelNames);
}

bool MotionRecognizer::isLivePhotoDirectory(const QString& folder) {
  QMutexLocker lock(&m_mutex);
  if (folder.trimmed().isEmpty() || probeType(folder) != PathType::Folder) return false;
  return remember(m_liveFolders, folder, [&] {
    if (findMotionBundleInPath(folder)) return true;
    QHash<QString, std::pair<bool, bool>> groups;  // stem -> (video, image)
    for (const QString& name : directoryEntryNames(folder)) {
      const QString lower = name.toLower();
      // Grouped by lower-case stem, so "a.mov" and "A.HEIC" meet in group "a", while "a.mov" and
      // "b.jpg" stay apart. The search ends as soon as one group has both halves.
      auto& g = groups[filenameStem(lower)];
      if (lower.endsWith(QLatin1String(".mov"))) g.first = true;
      if (isImageName(lower)) g.second = true;
      if (g.first && g.second) return true;
    }
    return false;
  });
}

// Judges by the recorded names alone and touches neither the disk nor the caches, so it takes no
// lock.
bool MotionRecognizer::isFragmentedLivePhoto(const RecentTransferResult& entry) {
  return looksLikeLivePhotoNames(entry.topLevelNames);
}

}  // namespace drovel::app
