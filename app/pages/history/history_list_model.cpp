/*
 * Turns the history into the rows of one direction and serves their cards to the view.
 * setHistory() filters the history, edits m_rows into the new order by removes and then inserts,
 * and announces changed entries last, when row numbers are final. Reads arrive through data(),
 * which gets the card from view() and the time from timeText(). The probe cache's generation links
 * the two sides: when it moves, remembered cards no longer match, and either the next setHistory()
 * or a queued call from view() announces the rows again.
 */
#include "pages/history/history_list_model.h"

#include <QSet>
#include <QTimer>

namespace drovel::app {

namespace {

// The keys of `seq` (old positions, in the new order) that may stay where
// they are: a longest increasing run, found by patience sorting.
QSet<qsizetype> longestIncreasing(const QList<qsizetype>& seq) {
  // The values these indexes point to rise with the length, which is what allows the binary
  // search. For seq {2, 0, 1, 3}, 0 replaces 2 as the tail of length 1, then 1 and 3 extend the
  // run, giving {0, 1, 3}.
  QList<qsizetype> tails;  // index into seq of the smallest tail of each length
  // The index of the element before i in its run; -1 ends the chain.
  QList<qsizetype> back(seq.size(), -1);
  for (qsizetype i = 0; i < seq.size(); ++i) {
    qsizetype lo = 0;
    qsizetype hi = tails.size();
    while (lo < hi) {
      const qsizetype mid = (lo + hi) / 2;
      if (seq.at(tails.at(mid)) < seq.at(i))
        lo = mid + 1;
      else
        hi = mid;
    }
    // Runs of length lo end in a smaller value, so element i continues the best of them.
    if (lo > 0) back[i] = tails.at(lo - 1);
    if (lo == tails.size())
      tails.append(i);
    else
      tails[lo] = i;
  }
  QSet<qsizetype> out;
  // Walks back from the end of the longest run. An empty seq starts at -1 and gives an empty set.
  for (qsizetype i = tails.isEmpty() ? -1 : tails.last(); i >= 0; i = back.at(i)) out.insert(seq.at(i));
  return out;
}

}  // namespace

// The resolver probes through the same cache whose generation is watched, so a change it notices
// while resolving a card shows up in view().
HistoryListModel::HistoryListModel(Direction direction, HistoryProbeCache& cache, QObject* parent)
    : QAbstractListModel(parent),
      m_direction(direction),
      m_cache(cache),
      m_resolver(cache),
      m_texts(HistoryCardTexts::current()),
      m_seenGeneration(cache.generation()) {}

bool HistoryListModel::lists(const RecentTransferResult& entry, const Direction& direction) {
  return entry.direction == direction && isTerminalState(entry.state);
}

// The pointer leads into m_rows and holds until the next setHistory(); null when the session id is
// not listed.
const RecentTransferResult* HistoryListModel::entry(const QString& sessionId) const {
  for (const Row& r : m_rows) {
    if (r.key == sessionId) return &r.entry;
  }
  return nullptr;
}

QList<RecentTransferResult> HistoryListModel::entries() const {
  QList<RecentTransferResult> out;
  out.reserve(m_rows.size());
  for (const Row& r : m_rows) out.append(r.entry);
  return out;
}

// Both ends are included. An empty role list tells views that all roles may have changed. The
// counter adds rows, not signals.
void HistoryListModel::announce(int first, int last, const QList<int>& roles) {
  if (first > last) return;
  m_changedRows += quint64(last - first + 1);
  emit dataChanged(index(first), index(last), roles);
}

void HistoryListModel::setHistory(const RecentResults& history, const QString& downloadDir, const QDateTime& now) {
  QList<Row> next;
  QSet<QString> nextKeys;
  for (const RecentTransferResult& e : history) {
    if (!lists(e, m_direction) || nextKeys.contains(e.sessionId)) continue;
    nextKeys.insert(e.sessionId);
    next.append({e.sessionId, e});
  }
  // Both comparisons need the previous folder and time, so they come before the members are
  // overwritten. On the first call m_now is invalid and no date change is reported.
  const bool folderChanged = downloadDir != m_downloadDir;
  const bool dateChanged = m_now.isValid() && now.toLocalTime().date() != m_now.toLocalTime().date();
  m_downloadDir = downloadDir;
  m_now = now;
  const int before = count();

  // The rows that stay where they are: the longest run of kept rows whose
  // order is already the new one. Every other kept row leaves and comes
  // back at its new place.
  QHash<QString, qsizetype> oldPos;
  oldPos.reserve(m_rows.size());
  for (qsizetype i = 0; i < m_rows.size(); ++i) oldPos.insert(m_rows.at(i).key, i);
  // Old positions in the new order; new keys are left out, as they have no old place. Old a b c d
  // becoming c a b d gives {2, 0, 1, 3}, so a, b and d stay and c moves.
  QList<qsizetype> seq;
  for (const Row& r : next) {
    auto it = oldPos.constFind(r.key);
    if (it != oldPos.constEnd()) seq << *it;
  }
  const QSet<qsizetype> stay = longestIncreasing(seq);

  // Goes from the back so that the positions in `stay` remain right for the rows not yet visited.
  // Neighbouring rows that leave go in one signal.
  for (qsizetype i = m_rows.size() - 1; i >= 0;) {
    if (stay.contains(i)) {
      --i;
      continue;
    }
    qsizetype first = i;
    while (first > 0 && !stay.contains(first - 1)) --first;
    beginRemoveRows({}, int(first), int(i));
    m_rows.remove(first, i - first + 1);
    endRemoveRows();
    i = first - 1;
  }

  // m_rows now holds the staying rows in their new order: walk the new
  // list, inserting every run of rows that is not there.
  QList<int> changed;
  // Rows before k already match the new list. With a, d, e staying and x b a d y e wanted, x and b
  // go in at 0 to 1, then y at 4.
  for (qsizetype k = 0; k < next.size();) {
    if (k < m_rows.size() && m_rows.at(k).key == next.at(k).key) {
      if (!(m_rows.at(k).entry == next.at(k).entry)) {
        m_rows[k].entry = next.at(k).entry;
        changed << int(k);
      }
      ++k;
      continue;
    }
    qsizetype end = k;
    // The run to insert ends at the next staying row, which must come later in `next` because the
    // staying rows share its order. With none left, it runs to the end.
    const bool hasStop = k < m_rows.size();
    while (end < next.size() && !(hasStop && next.at(end).key == m_rows.at(k).key)) ++end;
    beginInsertRows({}, int(k), int(end - 1));
    for (qsizetype j = k; j < end; ++j) m_rows.insert(j, next.at(j));
    endInsertRows();
    k = end;
  }
  // Adjacent rows share one signal: changed rows 1, 2 and 5 are announced as 1 to 2 and 5.
  for (int i = 0; i < changed.size();) {
    int j = i;
    while (j + 1 < changed.size() && changed.at(j + 1) == changed.at(j) + 1) ++j;
    announce(changed.at(i), changed.at(j));
    i = j + 1;
  }

  // Drops the cards of sessions no longer listed. A row that moved keeps its card, and an outdated
  // one is caught by the comparison in view().
  for (auto it = m_memo.begin(); it != m_memo.end();) {
    if (nextKeys.contains(it.key()))
      ++it;
    else
      it = m_memo.erase(it);
  }

  const bool stale = m_cache.generation() != m_seenGeneration;
  m_seenGeneration = m_cache.generation();
  // Rows just inserted are read afresh anyway; only a list that had rows
  // before has anything to announce.
  if (count() > 0 && before > 0) {
    // Announcing all roles includes the time, so the narrower signal is needed only when nothing
    // but the date changed.
    if (folderChanged || stale)
      announce(0, count() - 1);
    else if (dateChanged)
      announce(0, count() - 1, {TimeTextRole});
  }
  if (count() != before) emit countChanged();
}

void HistoryListModel::setTexts(const HistoryCardTexts& texts) {
  m_texts = texts;
  // Remembered cards stay in m_memo but no longer match this number, so view() replaces them.
  ++m_textsGeneration;
  if (count() > 0) announce(0, count() - 1);
}

HistoryCardView HistoryListModel::view(int row) const {
  if (row < 0 || row >= count()) return {};
  const Row& r = m_rows.at(row);
  auto it = m_memo.find(r.key);
  if (it != m_memo.end() && it->entry == r.entry && it->downloadDir == m_downloadDir &&
      it->generation == m_cache.generation() && it->textsGeneration == m_textsGeneration) {
    return it->view;
  }
  // Read before resolving, since the probing below can itself move the generation.
  const quint64 generation = m_cache.generation();
  const ResolvedHistoryPaths resolved = m_resolver.resolve(r.entry, m_downloadDir);
  Memo memo{r.entry, m_downloadDir, generation, m_textsGeneration,
            historyCardView(r.entry, resolved, m_texts, m_cache)};
  ++m_viewsBuilt;
  if (m_cache.generation() != generation) {
    // A folder this card looked into changed since the other cards were
    // built: they are built again when next shown.
    memo.generation = m_cache.generation();
    auto* self = const_cast<HistoryListModel*>(this);
    // Runs from the event loop, because view() is called while a view reads data and should not
    // signal changes in the middle of that. With the model as context, the call is dropped if the
    // model is destroyed first.
    QTimer::singleShot(0, self, [self] {
      // Several cards may queue this call; the first to run announces the rows and the rest find
      // nothing to do.
      if (self->m_cache.generation() == self->m_seenGeneration) return;
      self->m_seenGeneration = self->m_cache.generation();
      if (self->count() > 0) self->announce(0, self->count() - 1);
    });
  }
  m_memo.insert(r.key, memo);
  return memo.view;
}

// Uses the "now" of the last setHistory(), so the text holds still between refreshes.
QString HistoryListModel::timeText(int row) const {
  if (row < 0 || row >= count()) return {};
  return formatResultTime(m_rows.at(row).entry.createdAt, m_now, m_texts);
}

// A flat list: rows have no children, so a valid parent gives 0.
int HistoryListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const int row = index.row();
  // Answered before view() is called, so reading a session id or a time builds no card and probes
  // nothing.
  switch (role) {
    case SessionIdRole:
      return m_rows.at(row).key;
    case TimeTextRole:
      return timeText(row);
    default:
      break;
  }
  const HistoryCardView v = view(row);
  switch (role) {
    case TitleRole:
      return v.title;
    case MetaRole:
      return v.meta;
    case IconRole:
      return v.icon;
    case ToneRole:
      return v.tone;
    case StateIconRole:
      return v.stateIcon;
    case StatusTextRole:
      return v.statusText;
    case ShowFailureRole:
      return v.showFailure;
    case FailureTextRole:
      return v.failureText;
    default:
      return {};
  }
}

QHash<int, QByteArray> HistoryListModel::roleNames() const {
  return {{SessionIdRole, "sessionId"},       {TitleRole, "title"},       {MetaRole, "meta"},
          {IconRole, "icon"},                 {ToneRole, "tone"},         {StateIconRole, "stateIcon"},
          {StatusTextRole, "statusText"},     {ShowFailureRole, "showFailure"},
          {FailureTextRole, "failureText"},   {TimeTextRole, "timeText"}};
}

}  // namespace drovel::app
