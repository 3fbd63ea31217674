#pragma once
// The items of a send: preparing them for the bridge, and pairing a
// same-name image and video into one live photo when the user accepts.
#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <qcoro/qcorotask.h>

#include "bridge/models.h"

namespace drovel::app {

// What a send posts, and what releases whatever the preparation made. The
// bridge runs `cleanup` when the post fails or the session has ended.
struct PreparedSendPayload {
  QList<SendItem> items;
  std::function<QCoro::Task<void>()> cleanup;
};

// A same-stem image and video of one send that may become one live photo;
// `stem` is the lower-case name without its extension.
struct LivePairCandidate {
  SendItem image;
  SendItem video;
  QString stem;
  bool operator==(const LivePairCandidate&) const = default;
};

class MotionAssetBundleBuilder {
 public:
  // On the desktop the items go out unchanged and there is nothing to
  // clean up.
  static QCoro::Task<PreparedSendPayload> prepare(QList<SendItem> items);

  // Image (.jpg .jpeg .heic .heif .png) and video (.mp4 .mov .m4v .qt)
  // items whose lower-case stems match one to one, in the order of the
  // images' first appearance; items whose asset id already pairs an image
  // with a video are left out.
  static QList<LivePairCandidate> detectLivePairCandidates(const QList<SendItem>& items);

  // The items with every accepted pair turned into one media asset
  // ("live_pair:" and the stem); same length and order. With nothing
  // accepted, the items unchanged.
  static QList<SendItem> applyLivePairMerges(const QList<SendItem>& items, const QList<LivePairCandidate>& candidates,
                                             const QSet<QString>& acceptedStems);
};

}  // namespace drovel::app
