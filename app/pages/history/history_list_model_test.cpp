// The history tab's rows: which entries each direction lists, a new list
// applied as keyed removes, inserts and changes (never a reset, checked by
// QAbstractItemModelTester), cards worked out only when asked for and then
// remembered, and the view-model's one "now" per refresh from its clock.
#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <QtTest>

#include "pages/history/history_list_model.h"
#include "pages/history/history_view_model.h"
#include "testsupport/file_probes.h"
#include "testsupport/history_rig.h"
#include "testsupport/live_fixtures.h"
#include "testsupport/test_main.h"
#include "utils/scheduler.h"

using namespace drovel::app;
using namespace drovel::app::fixtures;
using namespace drovel::app::testing;
using namespace std::chrono_literals;

namespace {

RecentTransferResult received(const QString& id, const QString& name, const char* state = "completed") {
  RecentTransferResult e = entry(id, "receive", state);
  e.topLevelNames = {name};
  e.itemCount = 1;
  e.totalBytes = 1000;
  return e;
}

RecentResults list(const QStringList& ids) {
  RecentResults out;
  for (const QString& id : ids) out << received(id, id + QStringLiteral(".txt"));
  return out;
}

QStringList keys(const HistoryListModel& m) {
  QStringList out;
  for (int i = 0; i < m.rowCount(); ++i) out << m.data(m.index(i), HistoryListModel::SessionIdRole).toString();
  return out;
}

}  // namespace

class HistoryListModelTest : public QObject {
  Q_OBJECT

  QTemporaryDir m_tmp;
  QString dl() const { return m_tmp.filePath(QStringLiteral("dl")); }

 private slots:
  void initTestCase() { QVERIFY(QDir().mkpath(dl())); }

  void listsTheDirectionsFinishedEntries() {
    DiskFileProbe disk;
    HistoryProbeCache cache(disk);
    HistoryListModel receivedRows(Direction::Receive, cache);
    HistoryListModel sentRows(Direction::Send, cache);
    RecentResults h;
    h << received("r1", "a.txt") << entry("s1", "send", "failed") << received("r2", "b.txt", "cancelled")
      << received("r3", "c.txt", "failed") << received("r4", "d.txt", "running") << received("r1", "dup.txt")
      << entry("s2", "send", "completed");
    receivedRows.setHistory(h, dl(), at());
    sentRows.setHistory(h, dl(), at());
    QCOMPARE(keys(receivedRows), (QStringList{"r1", "r2", "r3"}));
    QCOMPARE(keys(sentRows), (QStringList{"s1", "s2"}));
    // The first of a session id wins.
    QCOMPARE(receivedRows.entry("r1")->topLevelNames, QStringList{"a.txt"});
  }

  // Each step goes from the rows before to the new list; the rows that
  // keep their relative order never leave (their persistent indexes stay
  // valid), and there is never a reset.
  void keyedChanges_data() {
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QStringList>("staying");
    QTest::newRow("new one on top") << QStringList{"a", "b", "c"} << QStringList{"n", "a", "b", "c"}
                                    << QStringList{"a", "b", "c"};
    QTest::newRow("one removed") << QStringList{"a", "b", "c"} << QStringList{"a", "c"} << QStringList{"a", "c"};
    QTest::newRow("all cleared") << QStringList{"a", "b"} << QStringList{} << QStringList{};
    QTest::newRow("from nothing") << QStringList{} << QStringList{"a", "b"} << QStringList{};
    QTest::newRow("one moved to the top") << QStringList{"a", "b", "c", "d"} << QStringList{"c", "a", "b", "d"}
                                          << QStringList{"a", "b", "d"};
    QTest::newRow("reversed") << QStringList{"a", "b", "c"} << QStringList{"c", "b", "a"} << QStringList{"a"};
    QTest::newRow("mixed") << QStringList{"a", "b", "c", "d", "e"} << QStringList{"x", "b", "a", "d", "y", "e"}
                           << QStringList{"a", "d", "e"};
  }
  void keyedChanges() {
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(QStringList, staying);
    DiskFileProbe disk;
    HistoryProbeCache cache(disk);
    HistoryListModel m(Direction::Receive, cache);
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
    m.setHistory(list(before), dl(), at());
    QCOMPARE(keys(m), before);

    QHash<QString, QPersistentModelIndex> held;
    for (int i = 0; i < m.rowCount(); ++i) held.insert(keys(m).at(i), QPersistentModelIndex(m.index(i)));
    QSignalSpy resets(&m, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&m, &QAbstractItemModel::dataChanged);
    m.setHistory(list(after), dl(), at());
    QCOMPARE(keys(m), after);
    QCOMPARE(resets.size(), 0);
    // Unchanged entries are not announced as changed.
    QCOMPARE(changes.size(), 0);
    for (const QString& k : staying) {
      QVERIFY2(held.value(k).isValid(), qPrintable(k));
      QCOMPARE(m.data(held.value(k), HistoryListModel::SessionIdRole).toString(), k);
    }
  }

  // Cards are worked out when a row is read, once; a refresh with one
  // changed entry announces and rebuilds only that row; another download
  // folder announces every row.
  void cardsAreRememberedPerEntry() {
    DiskFileProbe disk;
    CountingFileProbe counting(disk);
    HistoryProbeCache cache(counting);
    HistoryListModel m(Direction::Receive, cache);
    RecentResults h = list({"a", "b", "c", "d"});
    m.setHistory(h, dl(), at());
    QCOMPARE(m.viewsBuilt(), quint64(0));
    QCOMPARE(counting.all(), 0);

    auto readAll = [&] {
      for (int i = 0; i < m.rowCount(); ++i) m.data(m.index(i), HistoryListModel::TitleRole);
    };
    readAll();
    QCOMPARE(m.viewsBuilt(), quint64(4));
    QCOMPARE(m.data(m.index(1), HistoryListModel::TitleRole).toString(), QStringLiteral("b.txt"));
    readAll();
    QCOMPARE(m.viewsBuilt(), quint64(4));

    QSignalSpy changes(&m, &QAbstractItemModel::dataChanged);
    h[2].topLevelNames = {QStringLiteral("renamed.txt")};
    counting.reset();
    m.setHistory(h, dl(), at());
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.at(0).at(0).toModelIndex().row(), 2);
    QCOMPARE(changes.at(0).at(1).toModelIndex().row(), 2);
    QCOMPARE(counting.all(), 0);
    readAll();
    QCOMPARE(m.viewsBuilt(), quint64(5));
    QCOMPARE(m.data(m.index(2), HistoryListModel::TitleRole).toString(), QStringLiteral("renamed.txt"));

    changes.clear();
    m.setHistory(h, dl() + QStringLiteral("/other"), at());
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.at(0).at(1).toModelIndex().row(), 3);
    readAll();
    QCOMPARE(m.viewsBuilt(), quint64(9));
  }

  // The time texts come from the view-model's clock, one "now" per
  // refresh; showing the tab again after midnight announces the times.
  void oneNowPerRefresh() {
    VirtualScheduler scheduler;  // 2024-01-01T00:00Z
    HistoryRig rig(scheduler, [] { return 1; }, dl());
    DiskFileProbe disk;
    HistoryProbeCache cache(disk);
    HistoryViewModel vm(HistoryViewModel::Deps{scheduler, rig.live, rig.store, rig.settings, rig.bridge, cache, disk},
                        nullptr);
    RecentTransferResult e = received("t1", "a.txt");
    e.createdAt = scheduler.now().addSecs(-3600);
    rig.setHistory({e});
    HistoryListModel* m = vm.received();
    QCOMPARE(m->rowCount(), 1);
    QVERIFY(vm.hasEntries());
    const HistoryCardTexts texts = HistoryCardTexts::current();
    const QString first = m->data(m->index(0), HistoryListModel::TimeTextRole).toString();
    QCOMPARE(first, formatResultTime(e.createdAt, scheduler.now(), texts));

    // Time alone changes nothing until the next refresh.
    scheduler.advance(std::chrono::hours(24 * 3));
    QCOMPARE(m->data(m->index(0), HistoryListModel::TimeTextRole).toString(), first);
    QSignalSpy changes(m, &QAbstractItemModel::dataChanged);
    vm.shown();
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.at(0).at(2).value<QList<int>>(), QList<int>{HistoryListModel::TimeTextRole});
    const QString later = m->data(m->index(0), HistoryListModel::TimeTextRole).toString();
    QCOMPARE(later, formatResultTime(e.createdAt, scheduler.now(), texts));
    QVERIFY(later != first);

    // The filter switches the shown direction.
    QSignalSpy entries(&vm, &HistoryViewModel::entriesChanged);
    vm.setFilter(HistoryViewModel::Sent);
    QVERIFY(!vm.hasEntries());
    QCOMPARE(entries.size(), 1);
    vm.setFilter(7);
    QCOMPARE(vm.filter(), int(HistoryViewModel::Sent));
  }
};

DROVEL_TEST_GUILESS_MAIN(HistoryListModelTest)
#include "history_list_model_test.moc"
