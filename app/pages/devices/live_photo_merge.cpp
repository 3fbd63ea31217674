/*
 * Keeps which image and video pairs are chosen, by stem rather than by row. The constructor takes
 * the pairs and chooses them all; toggle, selectAll and clearAll edit the set and end in
 * changed(), which refreshes the rows and the two can-properties. data() answers from the pairs
 * and the set, so no row holds a flag of its own.
 */
#include "pages/devices/live_photo_merge.h"

#include <QRegularExpression>
#include <QUrl>

#include "navigation/navigator.h"

namespace drovel::app {

QString pairExtension(const QString& path) {
  static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
  const QStringList parts = path.split(separators);
  const QString name = parts.isEmpty() ? path : parts.last();
  const qsizetype dot = name.lastIndexOf(u'.');
  if (dot > 0) return name.mid(dot).toUpper();
  return name;
}

QString pairBaseName(const QString& path) {
  QString p = path;
  p.replace(u'\\', u'/');
  const qsizetype slash = p.lastIndexOf(u'/');
  return slash < 0 ? p : p.mid(slash + 1);
}

LivePhotoMergeModel::LivePhotoMergeModel(QList<LivePairCandidate> candidates, Navigator* navigator, QObject* parent)
    : QAbstractListModel(parent), m_candidates(std::move(candidates)), m_navigator(navigator) {
  for (const LivePairCandidate& c : m_candidates) m_selected.insert(c.stem);
}

// Rows that share a stem count once, as they do in the set: stems A, A, B give 2, so canSelectAll
// turns false at two chosen, not three.
int LivePhotoMergeModel::distinctStems() const {
  QSet<QString> all;
  for (const LivePairCandidate& c : m_candidates) all.insert(c.stem);
  return int(all.size());
}

void LivePhotoMergeModel::changed() {
  // With no rows the last index would be index(-1), hence the check. The whole range is reported
  // because one toggle flips all rows with the same stem.
  if (!m_candidates.isEmpty()) emit dataChanged(index(0), index(count() - 1), {SelectedRole});
  emit selectionChanged();
}

void LivePhotoMergeModel::toggle(int row) {
  if (row < 0 || row >= count()) return;
  const QString& stem = m_candidates.at(row).stem;
  // remove() returns false when the stem was not chosen, and then it is added. The reference
  // points into m_candidates, so removal from the set leaves it valid.
  if (!m_selected.remove(stem)) m_selected.insert(stem);
  changed();
}

void LivePhotoMergeModel::selectAll() {
  for (const LivePairCandidate& c : m_candidates) m_selected.insert(c.stem);
  changed();
}

void LivePhotoMergeModel::clearAll() {
  m_selected.clear();
  changed();
}

void LivePhotoMergeModel::showDetails(int row) {
  // The QPointer turns null when the navigator is destroyed, so the check covers that as well as a
  // null argument.
  if (row < 0 || row >= count() || !m_navigator) return;
  const LivePairCandidate& c = m_candidates.at(row);
  m_navigator->openDialog(QStringLiteral("qrc:/Drovel/pages/devices/PairDetailsDialog.qml"),
                          {{QStringLiteral("title"), c.stem},
                           {QStringLiteral("imageUrl"), QUrl::fromLocalFile(c.image.path)},
                           {QStringLiteral("imageName"), pairBaseName(c.image.path)},
                           {QStringLiteral("videoName"), pairBaseName(c.video.path)}});
}

int LivePhotoMergeModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant LivePhotoMergeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const LivePairCandidate& c = m_candidates.at(index.row());
  switch (role) {
    case StemRole:
      return c.stem;
    case ImageUrlRole:
      return QUrl::fromLocalFile(c.image.path);
    case ExtensionsRole:
      return pairExtension(c.image.path) + QStringLiteral(" + ") + pairExtension(c.video.path);
    case SelectedRole:
      return m_selected.contains(c.stem);
    default:
      return {};
  }
}

QHash<int, QByteArray> LivePhotoMergeModel::roleNames() const {
  return {{StemRole, "stem"}, {ImageUrlRole, "imageUrl"}, {ExtensionsRole, "extensions"}, {SelectedRole, "selected"}};
}

}  // namespace drovel::app
