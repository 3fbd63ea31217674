#include "utils/paths.h"

namespace drovel::app::paths {

bool isSeparator(QChar c) {
#ifdef Q_OS_WIN
  return c == u'\\' || c == u'/';
#else
  return c == u'/';
#endif
}

QString join(const QString& base, const QString& name) {
  if (base.isEmpty()) return name;
  if (isSeparator(base.back())) return base + name;
  return base + kNativeSeparator + name;
}

QString comparisonForm(const QString& path) {
#ifdef Q_OS_WIN
  QString p = path;
  p.replace(u'\\', u'/');
  return p;
#else
  return path;
#endif
}

QString normalizedKey(const QString& path) {
  QString p = comparisonForm(path).trimmed();
  if (p.size() > 1 && p.endsWith(u'/')) p.chop(1);
  return p;
}

QStringList components(const QString& path) { return comparisonForm(path).split(u'/'); }

QString baseName(const QString& path) { return components(path).constLast(); }

QString stem(const QString& name) {
  const qsizetype dot = name.lastIndexOf(u'.');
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
