#pragma once
// The rows of one direction of the history tab: its completed, failed and
// cancelled entries in the history's order, one row per session id.
//
// A new list is applied as row removes, inserts and changes keyed by the
// session id (never a reset), so a card keeps its delegate while the rest
// of the list changes. A row's card view is worked out only when the view
// asks for it (the cards on screen) and is then remembered for that entry,
// download folder, language and probe-cache generation; a refresh only
// announces the rows whose entry changed. The time text is built against
// the refresh's "now", and every row's is announced again when the date
// changed.
#include <QAbstractListModel>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "pages/history/history_card.h"
#include "pages/history/history_paths.h"
#include "pages/history/history_probe_cache.h"
#include "providers/transfer_history.h"

namespace drovel::app {

class HistoryListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the history view-model")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    SessionIdRole = Qt::UserRole + 1,
    TitleRole,
    MetaRole,
    IconRole,
    ToneRole,
    StateIconRole,
    StatusTextRole,
    ShowFailureRole,
    FailureTextRole,
    TimeTextRole,
  };

  // `cache` is the probe the cards resolve through; both outlive the model.
  HistoryListModel(Direction direction, HistoryProbeCache& cache, QObject* parent = nullptr);

  // The entries this model lists: its direction, in a final state.
  static bool lists(const RecentTransferResult& entry, const Direction& direction);

  // Applies the history: the entries of this model's direction, keyed by
  // session id (the first of a session id wins).
  void setHistory(const RecentResults& history, const QString& downloadDir, const QDateTime& now);
  // The language changed: every card is built again when next shown.
  void setTexts(const HistoryCardTexts& texts);

  int count() const { return int(m_rows.size()); }
  const RecentTransferResult* entry(const QString& sessionId) const;
  QList<RecentTransferResult> entries() const;
  // The card of a row (worked out now when it is not remembered).
  HistoryCardView view(int row) const;
  QString timeText(int row) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // For tests and benchmarks: rows announced as changed, and card views
  // worked out, since the model was made.
  quint64 changedRowsTotal() const { return m_changedRows; }
  quint64 viewsBuilt() const { return m_viewsBuilt; }

 signals:
  void countChanged();

 private:
  struct Row {
    QString key;
    RecentTransferResult entry;
  };
  struct Memo {
    RecentTransferResult entry;
    QString downloadDir;
    quint64 generation = 0;
    int textsGeneration = 0;
    HistoryCardView view;
  };

  void announce(int first, int last, const QList<int>& roles = {});

  Direction m_direction;
  HistoryProbeCache& m_cache;
  HistoryPathResolver m_resolver;
  QList<Row> m_rows;
  QString m_downloadDir;
  QDateTime m_now;
  HistoryCardTexts m_texts;
  int m_textsGeneration = 0;
  quint64 m_seenGeneration = 0;
  mutable QHash<QString, Memo> m_memo;
  quint64 m_changedRows = 0;
  mutable quint64 m_viewsBuilt = 0;
};

}  // namespace drovel::app
