/*
 * Works on path texts alone and never looks at the disk. normalize comes first in the live-photo
 * rules: logicalRoot cuts its result at the bundle, and logicalPaths uses that root to merge the
 * files of one bundle. parentFolder and commonFolder split at "/" without normalising, so callers
 * pass them the comparison form.
 */
#include "providers/history_paths.h"

#include <QSet>
#include <algorithm>

#include "utils/paths.h"

namespace drovel::app {

namespace history_paths {

QString normalize(const QString& path) { return paths::comparisonForm(path).trimmed(); }

QString logicalRoot(const QString& path) {
  const QString n = normalize(path);
  if (n.isEmpty()) return path;
  const QStringList comps = n.split(u'/');
  for (qsizetype i = 0; i < comps.size(); ++i) {
    // The outermost bundle wins: "/a/IMG.live/x.mov" splits into "", "a", "IMG.live" and "x.mov",
    // matches at index 2 and gives "/a/IMG.live".
    if (comps.at(i).trimmed().toLower().endsWith(QLatin1String(".live"))) {
      return comps.mid(0, i + 1).join(u'/');
    }
  }
  return n;
}

bool looksLikeLivePath(const QString& path) {
  const QString n = normalize(path).toLower();
  if (n.endsWith(QLatin1String(".live"))) return true;
  const QStringList comps = n.split(u'/');
  return std::any_of(comps.cbegin(), comps.cend(),
                     [](const QString& c) { return c.endsWith(QLatin1String(".live")); });
}

QStringList logicalPaths(const QStringList& input) {
  QStringList live;
  QStringList other;
  QSet<QString> seen;
  for (const QString& p : input) {
    const QString root = logicalRoot(p);
    if (root.isEmpty() || seen.contains(root)) continue;
    seen.insert(root);
    (looksLikeLivePath(root) ? live : other).append(root);
  }
  std::sort(live.begin(), live.end());
  std::sort(other.begin(), other.end());
  return live + other;
}

QString parentFolder(const QString& path) {
  const qsizetype i = path.lastIndexOf(u'/');
  if (i < 0) return QString();
  if (i == 0) return QStringLiteral("/");
  return path.left(i);
}

std::optional<QString> commonFolder(const QStringList& folders) {
  if (folders.isEmpty()) return std::nullopt;
  auto parts = [](const QString& f) {
    QStringList out;
    const QStringList comps = f.split(u'/');
    for (qsizetype i = 0; i < comps.size(); ++i) {
      // The empty first component marks an absolute path, so "/a" and "a" share nothing.
      if (!comps.at(i).isEmpty() || (i == 0 && f.startsWith(u'/'))) out.append(comps.at(i));
    }
    return out;
  };
  QStringList common = parts(folders.first());
  // Whole components are compared, so "/a/b" and "/a/bc" share "/a" and not "/a/b".
  for (qsizetype k = 1; k < folders.size() && !common.isEmpty(); ++k) {
    const QStringList p = parts(folders.at(k));
    qsizetype n = 0;
    while (n < common.size() && n < p.size() && common.at(n) == p.at(n)) ++n;
    common = common.mid(0, n);
  }
  if (common.isEmpty()) return std::nullopt;
  // Joining the lone empty component would give an empty text instead of the root.
  if (common.size() == 1 && common.first().isEmpty()) return QString(paths::kNativeSeparator);
  return common.join(paths::kNativeSeparator);
}

QString numberedName(const QString& name, int n) {
  const QString suffix = QStringLiteral(" (%1)").arg(n);
  // The 5 is the length of ".live", which is put back in lower case: "IMG.LIVE" with 2 becomes
  // "IMG (2).live".
  if (name.toLower().endsWith(QLatin1String(".live"))) return name.left(name.size() - 5) + suffix + ".live";
  const qsizetype dot = name.lastIndexOf(u'.');
  // A dot at index 0 starts a hidden name, not an extension: ".profile" becomes ".profile (1)".
  if (dot > 0) return name.left(dot) + suffix + name.mid(dot);
  return name + suffix;
}

std::optional<QString> onlyName(const QStringList& names) {
  std::optional<QString> only;
  for (const QString& n : names) {
    if (n.trimmed().isEmpty()) continue;
    // A second name that isn't blank ends the search, even when it equals the first.
    if (only) return std::nullopt;
    only = n;
  }
  return only;
}

}  // namespace history_paths

}  // namespace drovel::app
