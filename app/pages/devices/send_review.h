#pragma once
// The review dialog of a send (SendReviewDialog.qml): the items about to be
// sent with each one's size and kind, a remove button per row, Add Files,
// and every file dropped on the window while it is open.
//
// The rules:
//  - the items keep the order given; given items may share a path, added
//    ones never repeat a listed path (a batch that names a path twice adds
//    it once; paths are compared exactly);
//  - the kind and size of each path are read once per dialog, off the
//    user-interface thread: every batch (the given items, one add, one
//    drop) is read on a worker and stored in one step, with one change
//    announced for the whole list; a row without its metadata yet shows
//    its path alone and counts 0 bytes;
//  - the list is a model the view asks only for the rows it shows, so a
//    drop of thousands of paths builds the texts of the visible rows only;
//  - while the dialog lives its drop handler is the window's newest
//    (DropRouter); it is released when the dialog goes, unless a newer
//    dialog's handler replaced it meanwhile.
// The dialog answers through its NavHandle: true for Send (the items are
// then read from items()), nothing for Cancel or a tap outside.
#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "bridge/models.h"
#include "navigation/drop_router.h"

namespace drovel::app {

// What the file system says of a path: its kind and, for a file, its size.
struct PathMetadata {
  enum class Kind { NotFound, File, Folder, Link };
  Kind kind = Kind::NotFound;
  std::optional<qint64> size;
  bool operator==(const PathMetadata&) const = default;
};
// Links are followed; any failure reads as not found.
PathMetadata readPathMetadata(const QString& path);

class SendReviewModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the send flows")

  Q_PROPERTY(QString targetText READ targetText CONSTANT)
  Q_PROPERTY(QString summary READ summary NOTIFY summaryChanged)
  Q_PROPERTY(int count READ count NOTIFY summaryChanged)
  Q_PROPERTY(drovel::app::DropRouter* drops READ drops CONSTANT)

 public:
  // Answers further items later, or none (nothing picked).
  using AddMore = std::function<QCoro::Task<std::optional<QList<SendItem>>>()>;

  enum Role { NameRole = Qt::UserRole + 1, PathRole, DetailRole, FolderRole };

  // `drops` may be null (no drops are taken).
  SendReviewModel(QString targetLabel, QList<SendItem> items, AddMore addMore, DropRouter* drops,
                  QObject* parent = nullptr);
  ~SendReviewModel() override;

  const QList<SendItem>& items() const { return m_items; }
  int count() const { return int(m_items.size()); }
  QString targetText() const;
  QString summary() const;
  DropRouter* drops() const { return m_drops; }
  // The sum of the known file sizes.
  qint64 estimatedTotalBytes() const;
  std::optional<PathMetadata> metadataOf(const QString& path) const;
  // Batches whose metadata is still being read.
  int pendingBatches() const { return m_pendingBatches; }

  Q_INVOKABLE void remove(int row);
  Q_INVOKABLE void addMore();
  void onFilesDropped(const QStringList& paths);
  // Appends the items whose paths are not listed yet; true when any was.
  bool appendItems(const QList<SendItem>& items);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void summaryChanged();
  // A batch's metadata was stored.
  void metadataStored();

 private:
  QCoro::Task<void> primeMetadata(QStringList paths);
  QCoro::Task<void> runAddMore();
  void countPath(const QString& path, int delta);

  QString m_targetLabel;
  QList<SendItem> m_items;
  AddMore m_addMore;
  QPointer<DropRouter> m_drops;
  DropRouter::Token m_dropToken = 0;
  // How often each path is listed (given items may repeat one).
  QHash<QString, int> m_listed;
  // Paths whose metadata was asked for (read or being read).
  QSet<QString> m_requested;
  QHash<QString, PathMetadata> m_metadata;
  int m_pendingBatches = 0;
  mutable std::optional<qint64> m_total;
};

}  // namespace drovel::app
