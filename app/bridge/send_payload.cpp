/*
 * Finds images and videos of one send that share a name, and marks the accepted pairs as the two
 * halves of a live photo. detectLivePairCandidates() offers pairs keyed by stem, the caller
 * returns the stems the user accepted, and applyLivePairMerges() rewrites both items of each such
 * pair in place. The functions share no state, so the candidates must come from the same items
 * that are merged later, as they are matched by path.
 */
#include "bridge/send_payload.h"

#include <QHash>

#include "utils/paths.h"

namespace drovel::app {

namespace {

// An exact comparison: the extension has to arrive in lower case and with its dot.
bool isImageExt(const QString& e) {
  return e == QLatin1String(".jpg") || e == QLatin1String(".jpeg") || e == QLatin1String(".heic") ||
         e == QLatin1String(".heif") || e == QLatin1String(".png");
}

bool isVideoExt(const QString& e) {
  return e == QLatin1String(".mp4") || e == QLatin1String(".mov") || e == QLatin1String(".m4v") ||
         e == QLatin1String(".qt");
}

// A missing id and a blank one both give an empty text, which the callers treat as no id.
QString trimmedAssetId(const SendItem& item) { return item.assetId ? item.assetId->trimmed() : QString(); }

}  // namespace

// Taken by value, so the coroutine owns the items whenever it is resumed. The cleanup is still
// callable, and needs no check before it is run.
QCoro::Task<PreparedSendPayload> MotionAssetBundleBuilder::prepare(QList<SendItem> items) {
  co_return PreparedSendPayload{std::move(items), []() -> QCoro::Task<void> { co_return; }};
}

QList<LivePairCandidate> MotionAssetBundleBuilder::detectLivePairCandidates(const QList<SendItem>& items) {
  QSet<QString> imageIds;
  QSet<QString> videoIds;
  for (const SendItem& item : items) {
    const QString ext = paths::extension(item.displayName);
    const QString id = trimmedAssetId(item);
    if (id.isEmpty()) continue;
    if (isImageExt(ext)) imageIds.insert(id);
    if (isVideoExt(ext)) videoIds.insert(id);
  }
  // Ids seen on an image and on a video alike. An id found on two images only is not here, so
  // those items can still pair by name.
  const QSet<QString> paired = imageIds & videoIds;

  QStringList imageStems;
  QHash<QString, QList<SendItem>> images;
  QHash<QString, QList<SendItem>> videos;
  for (const SendItem& item : items) {
    if (paired.contains(trimmedAssetId(item))) continue;
    const QString ext = paths::extension(item.displayName);
    if (ext.isEmpty()) continue;
    const bool image = isImageExt(ext);
    if (!image && !isVideoExt(ext)) continue;
    const QString stem = paths::stem(item.displayName).toLower();
    if (image) {
      // The hash has no order, so each stem is listed once, when its first image appears; the
      // result follows this list.
      if (!images.contains(stem)) imageStems << stem;
      images[stem].append(item);
    } else {
      videos[stem].append(item);
    }
  }

  QList<LivePairCandidate> out;
  for (const QString& stem : imageStems) {
    const auto v = videos.constFind(stem);
    if (v == videos.constEnd()) continue;
    const QList<SendItem>& imgs = images[stem];
    // With a.jpg, a.png and a.mov it is unclear which image belongs to the video, so stem a gives
    // no candidate.
    if (imgs.size() == 1 && v->size() == 1) out.append({imgs.first(), v->first(), stem});
  }
  return out;
}

QList<SendItem> MotionAssetBundleBuilder::applyLivePairMerges(const QList<SendItem>& items,
                                                              const QList<LivePairCandidate>& candidates,
                                                              const QSet<QString>& acceptedStems) {
  if (acceptedStems.isEmpty()) return items;
  // The pointers lead into `candidates`, which outlives both maps because they are local to this
  // call.
  QHash<QString, const LivePairCandidate*> imageByPath;
  QHash<QString, const LivePairCandidate*> videoByPath;
  for (const LivePairCandidate& c : candidates) {
    if (!acceptedStems.contains(c.stem)) continue;
    imageByPath.insert(c.image.path, &c);
    videoByPath.insert(c.video.path, &c);
  }
  // Accepted stems that match no candidate leave nothing to merge.
  if (imageByPath.isEmpty()) return items;

  QList<SendItem> out;
  out.reserve(items.size());
  for (const SendItem& item : items) {
    const LivePairCandidate* image = imageByPath.value(item.path);
    const LivePairCandidate* video = image ? nullptr : videoByPath.value(item.path);
    if (!image && !video) {
      out.append(item);
      continue;
    }
    // Starts from an empty item, so whatever is not copied below falls back to its default.
    SendItem merged;
    merged.path = item.path;
    merged.displayName = item.displayName;
    merged.transferPath = item.transferPath;
    merged.source = image ? item.source : QStringLiteral("live_photo");
    merged.intent = QStringLiteral("media_asset");
    // Image and video get the same id, such as "live_pair:img_1", which is what ties them
    // together. It also makes detectLivePairCandidates() skip them if it is run on the result.
    merged.assetId = QStringLiteral("live_pair:") + (image ? image : video)->stem;
    merged.isOriginal = true;
    // Tells the halves apart: false for the image, true for the video.
    merged.isSubtype = video != nullptr;
    merged.mediaExpanded = true;
    out.append(merged);
  }
  return out;
}

}  // namespace drovel::app
