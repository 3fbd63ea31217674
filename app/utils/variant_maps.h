#pragma once
// The rows a page hands to QML: a list of view structs, each turned into a
// map by its toMap().
#include <QVariantList>

namespace drovel::app {

template <typename Rows>
QVariantList variantMaps(const Rows& rows) {
  QVariantList out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.append(r.toMap());
  return out;
}

}  // namespace drovel::app
