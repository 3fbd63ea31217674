#pragma once
// Name and path rules shared by every screen that builds, compares or
// splits local paths.
//
// Paths follow a style, the native one unless a caller asks for another
// (tests run the Windows rules on Linux):
//  - Windows: "\" and "/" both separate components, new paths are joined
//    with "\" and take it throughout, keys turn every backslash into "/",
//    roots are "C:\", "C:/", "\\server\share" and a single leading
//    separator;
//  - Posix: "/" is the only separator (a backslash is an ordinary name
//    character and stays as it is) and "/" is the only root.
#include <QChar>
#include <QString>
#include <QStringList>

namespace drovel::app::paths {

enum class PathStyle { Posix, Windows };

#ifdef Q_OS_WIN
inline constexpr PathStyle kNativeStyle = PathStyle::Windows;
inline constexpr QChar kNativeSeparator = u'\\';
#else
inline constexpr PathStyle kNativeStyle = PathStyle::Posix;
inline constexpr QChar kNativeSeparator = u'/';
#endif

// The separator new paths are joined with.
QChar separator(PathStyle style = kNativeStyle);
bool isSeparator(QChar c, PathStyle style = kNativeStyle);

// base, the style's separator and name; no second separator when base
// already ends with one. An empty base gives name. In the Windows style
// every "/" of the result becomes "\".
QString join(const QString& base, const QString& name, PathStyle style = kNativeStyle);

// The form in which paths are compared: Windows turns every backslash into
// "/"; Posix keeps the path unchanged.
QString comparisonForm(const QString& path, PathStyle style = kNativeStyle);

// The comparison form, trimmed of surrounding blanks, without one trailing
// "/" when longer than one character.
QString normalizedKey(const QString& path, PathStyle style = kNativeStyle);

// The components between separators, empty ones included.
QStringList components(const QString& path, PathStyle style = kNativeStyle);

// The last component ("" for a path that ends in a separator).
QString baseName(const QString& path, PathStyle style = kNativeStyle);

// The length of the path's root ("C:\", "\\server\share", "/"); 0 for a
// relative path.
qsizetype rootLength(const QString& path, PathStyle style = kNativeStyle);

// The folder that holds the path: the text before its last component,
// trailing separators ignored, without the separator before the last
// component unless that separator belongs to the root. A root is its own
// parent; a bare name gives ".". (C:\a -> C:\, C:\a\b\ -> C:\a, /a -> /.)
QString parentFolder(const QString& path, PathStyle style = kNativeStyle);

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
