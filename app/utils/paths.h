#pragma once
// Name and path rules shared by every screen that builds, compares or
// splits local paths.
//
// Paths are built with the native separator: a backslash on Windows, "/"
// elsewhere. On Windows both "\" and "/" separate components and keys turn
// every backslash into "/"; on Linux "/" is the only separator and a
// backslash is an ordinary name character, so it is kept as it is.
#include <QChar>
#include <QString>
#include <QStringList>

namespace drovel::app::paths {

#ifdef Q_OS_WIN
inline constexpr QChar kNativeSeparator = u'\\';
#else
inline constexpr QChar kNativeSeparator = u'/';
#endif

bool isSeparator(QChar c);

// base, the native separator and name; no second separator when base
// already ends with one. An empty base gives name.
QString join(const QString& base, const QString& name);

// The form in which paths are compared: on Windows every backslash turned
// into "/"; elsewhere the path unchanged.
QString comparisonForm(const QString& path);

// The comparison form, trimmed of surrounding blanks, without one trailing
// "/" when longer than one character.
QString normalizedKey(const QString& path);

// The components between separators, empty ones included.
QStringList components(const QString& path);

// The last component ("" for a path that ends in a separator).
QString baseName(const QString& path);

// The name before its last ".", when that "." is not its first character;
// otherwise the name unchanged. Letter case is kept.
QString stem(const QString& name);

// The lower-case extension with its dot (".jpg"), or "" when the name has
// none by the stem rule.
QString extension(const QString& name);

// A folder whose name ends with ".live" (any case) is one live-photo bundle.
bool isLiveBundleName(const QString& name);

// Archive suffixes, tested on the lower-cased path.
const QStringList& archiveSuffixes();
bool isArchivePath(const QString& path);

}  // namespace drovel::app::paths
