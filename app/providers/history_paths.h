#pragma once
// The path rules of the transfer history: a path is compared in its
// comparison form (utils/paths.h: on Windows every backslash turned into
// "/", elsewhere unchanged), a live-photo bundle folder (a component
// ending in ".live") stands for every file inside it, and new paths are
// joined with the native separator.
#include <QString>
#include <QStringList>
#include <optional>

namespace drovel::app {

namespace history_paths {
// The comparison form, trimmed.
QString normalize(const QString& path);
// The path up to and including its first component ending in ".live" (any
// case, trimmed); otherwise the normalised trimmed path; a blank path
// itself.
QString logicalRoot(const QString& path);
bool looksLikeLivePath(const QString& path);
// Logical roots, each once, live-looking ones first, then by text.
QStringList logicalPaths(const QStringList& paths);
// The folder part of a normalised path: "" without a separator, "/" for a
// path directly under the root.
QString parentFolder(const QString& path);
// The leading folder components shared by `folders` (empty components
// dropped, a leading one kept for an absolute path), joined with the
// native separator; none when they share nothing.
std::optional<QString> commonFolder(const QStringList& folders);
// The name with " (n)" before its extension (or before ".live").
QString numberedName(const QString& name, int n);
// The only name that is not blank, as recorded; none for none or several.
std::optional<QString> onlyName(const QStringList& names);
}  // namespace history_paths

}  // namespace drovel::app
