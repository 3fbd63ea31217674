// The media attributes of a sent file: when and where a photo or video was
// taken, what made it, and how it relates to the other files of its asset.
//
// A manifest entry, a local send's per-path overrides, the send-metadata
// sidecar beside a file and a row of an upload manifest all carry these
// eight values under the same keys; this is their one declaration and their
// one key table, which each carrier embeds (common::Embed) where the keys go.
#pragma once

#include <cstdint>
#include <string>

#include "common/jsonfields.h"

namespace drovel::protocol {

struct MediaAttributes {
  int64_t createdAt = 0;    // "createdAt": Unix ms; 0 = not known
  double latitude = 0;      // "latitude"
  double longitude = 0;     // "longitude"
  std::string source;       // "source": what made the file
  std::string intent;       // "intent"
  std::string assetId;      // "assetId": the asset the file belongs to
  bool isOriginal = false;  // "isOriginal"
  bool isSubtype = false;   // "isSubtype": a companion file of the asset

  // True when none of the eight values is set.
  bool empty() const { return *this == MediaAttributes{}; }
  bool operator==(const MediaAttributes&) const = default;
};

// The keys in their wire order; each is left out when empty.
inline constexpr auto kMediaAttributesJson = common::JsonRecord("MediaAttributes",
    common::Field<&MediaAttributes::createdAt>("createdAt", common::kOmitEmpty),
    common::Field<&MediaAttributes::latitude>("latitude", common::kOmitEmpty),
    common::Field<&MediaAttributes::longitude>("longitude", common::kOmitEmpty),
    common::Field<&MediaAttributes::source>("source", common::kOmitEmpty),
    common::Field<&MediaAttributes::intent>("intent", common::kOmitEmpty),
    common::Field<&MediaAttributes::assetId>("assetId", common::kOmitEmpty),
    common::Field<&MediaAttributes::isOriginal>("isOriginal", common::kOmitEmpty),
    common::Field<&MediaAttributes::isSubtype>("isSubtype", common::kOmitEmpty));

}  // namespace drovel::protocol
