#pragma once
// Name rules for live photos (a still image and its motion video) and the
// folding of a bundle's per-file progress rows into one row.
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "bridge/models.h"

namespace drovel::app {

// The name before its last "." when that "." is not its first character.
QString filenameStem(const QString& name);

// One name ending (trimmed, any case) with ".live"; or exactly two names,
// one ".mov" and one ".heic"/".heif"/".jpg"/".jpeg" (any case), with the
// same stem compared exactly.
bool looksLikeLivePhotoNames(const QStringList& names);

// The path up to and including the first component whose name ends with
// ".live" (any case), joined with "/"; none without one or for an empty
// path.
std::optional<QString> livePhotoBundleRoot(const std::optional<QString>& path);

// Rows outside bundles first, in order; then one row per bundle in the
// order the bundles first appear, with summed bytes and a folded type.
QList<TransferProgress> aggregateLivePhotoBundles(const QList<TransferProgress>& rows);

}  // namespace drovel::app
