/*
 * Builds, compares and splits paths purely as text; the disk is not consulted. Functions that
 * depend on the platform take a style, and isSeparator() and comparisonForm() carry its rules to
 * the others. parentFolder() rests on rootLength(), which marks the part that must not be split.
 * The name helpers at the end work without a style.
 */
#include "utils/paths.h"

namespace drovel::app::paths {

QChar separator(PathStyle style) { return style == PathStyle::Windows ? u'\\' : u'/'; }

bool isSeparator(QChar c, PathStyle style) {
  return c == u'/' || (style == PathStyle::Windows && c == u'\\');
}

QString join(const QString& base, const QString& name, PathStyle style) {
  QString out = base;
  if (!out.isEmpty() && !isSeparator(out.back(), style)) out += separator(style);
  out += name;
  // Qt hands out "C:/..." while Windows and the daemon write "C:\...":
  // a joined path takes one separator throughout, so that two paths of one
  // file compare equal as text (sets, keys, the delete list).
  if (style == PathStyle::Windows) out.replace(u'/', u'\\');
  return out;
}

QString comparisonForm(const QString& path, PathStyle style) {
  if (style == PathStyle::Posix) return path;
  QString p = path;
  p.replace(u'\\', u'/');
  return p;
}

// Blanks go first, otherwise one after the last separator would hide it. Only one "/" is cut, so
// "a//" becomes "a/", and a lone "/" survives.
QString normalizedKey(const QString& path, PathStyle style) {
  QString p = comparisonForm(path, style).trimmed();
  if (p.size() > 1 && p.endsWith(u'/')) p.chop(1);
  return p;
}

QStringList components(const QString& path, PathStyle style) { return comparisonForm(path, style).split(u'/'); }

QString baseName(const QString& path, PathStyle style) { return components(path, style).constLast(); }

qsizetype rootLength(const QString& path, PathStyle style) {
  if (path.isEmpty()) return 0;
  if (style == PathStyle::Posix) return path.front() == u'/' ? 1 : 0;
  if (path.front() == u'/') return 1;
  if (path.front() == u'\\') {
    if (path.size() < 2 || path.at(1) != u'\\') return 1;
    // A network share: the server and the share belong to the root.
    qsizetype at = path.indexOf(u'\\', 2);
    // In \\server\share\x the separators after the server and the share are at 8 and 14, so the
    // root is 14 long and excludes the second one. Without a share, or with nothing after it, the
    // whole path is the root.
    if (at > 0) {
      at = path.indexOf(u'\\', at + 1);
      if (at > 0) return at;
    }
    return path.size();
  }
  // "C:\" or "C:/".
  if (path.size() < 3) return 0;
  // A drive needs its separator to be a root: "C:a" gives 0 and counts as relative.
  const QChar letter = path.at(0);
  const bool alpha = (letter >= u'a' && letter <= u'z') || (letter >= u'A' && letter <= u'Z');
  if (!alpha || path.at(1) != u':' || !isSeparator(path.at(2), style)) return 0;
  return 3;
}

QString parentFolder(const QString& path, PathStyle style) {
  const qsizetype rootLen = rootLength(path, style);
  const QString root = path.left(rootLen);
  const QString rest = path.mid(rootLen);
  // The components and the separator in front of each (the first one may
  // have none), as the text spells them.
  QStringList parts;
  QStringList seps;
  qsizetype start = 0;
  if (!rest.isEmpty() && isSeparator(rest.front(), style)) {
    seps << rest.left(1);
    start = 1;
  } else {
    seps << QString();
  }
  for (qsizetype i = start; i < rest.size(); ++i) {
    if (!isSeparator(rest.at(i), style)) continue;
    parts << rest.mid(start, i - start);
    seps << rest.mid(i, 1);
    start = i + 1;
  }
  if (start < rest.size()) {
    parts << rest.mid(start);
    seps << QString();
  }
  // Doubled separators leave empty parts, which are dropped from the end together with their
  // separators.
  auto dropTrailing = [&] {
    while (!parts.isEmpty() && parts.constLast().isEmpty()) {
      parts.removeLast();
      seps.removeLast();
    }
    if (!seps.isEmpty()) seps.last() = QString();
  };
  dropTrailing();
  if (parts.size() <= 1) return root.isEmpty() ? QStringLiteral(".") : root;
  parts.removeLast();
  seps.removeLast();
  // Needed a second time for a doubled separator before the removed name: /a//b must give /a.
  dropTrailing();
  QString out = root;
  for (qsizetype i = 0; i < parts.size(); ++i) out += seps.at(i) + parts.at(i);
  return out + seps.constLast();
}

QString stem(const QString& name) {
  const qsizetype dot = name.lastIndexOf(u'.');
  // Covers both no dot (-1) and a leading one (0), so ".bashrc" is all stem.
  if (dot <= 0) return name;
  return name.left(dot);
}

QString extension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(u'.');
  if (dot <= 0) return {};
  return name.mid(dot).toLower();
}

bool isLiveBundleName(const QString& name) { return name.toLower().endsWith(QLatin1String(".live")); }

const QStringList& archiveSuffixes() {
  // Compound endings are listed in full because a plain ".gz" does not count as an archive.
  static const QStringList s = {QStringLiteral(".zip"),    QStringLiteral(".rar"),     QStringLiteral(".7z"),
                                QStringLiteral(".tar"),    QStringLiteral(".tar.gz"),  QStringLiteral(".tgz"),
                                QStringLiteral(".tar.bz2"), QStringLiteral(".tbz2"),   QStringLiteral(".tar.xz"),
                                QStringLiteral(".txz")};
  return s;
}

bool isArchivePath(const QString& path) {
  const QString lower = path.toLower();
  for (const QString& s : archiveSuffixes()) {
    if (lower.endsWith(s)) return true;
  }
  return false;
}

}  // namespace drovel::app::paths
