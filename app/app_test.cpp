#include <QSignalSpy>
#include <QTest>

#include "app.h"

using drovel::app::MainShellState;

class MainShellStateTest : public QObject {
  Q_OBJECT

 private slots:
  void tabIndexStaysInRange() {
    MainShellState state({});
    QCOMPARE(state.tabIndex(), 0);
    QSignalSpy changed(&state, &MainShellState::tabIndexChanged);
    state.setTabIndex(2);
    state.setTabIndex(2);
    state.setTabIndex(3);
    state.setTabIndex(-1);
    QCOMPARE(state.tabIndex(), 2);
    QCOMPARE(changed.count(), 1);
  }

  // Becoming active again after having been active is a resume; the first
  // activation at start is not.
  void resumeAsksWhetherTheDaemonRuns_data() {
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<int>("checks");
    const int active = Qt::ApplicationActive, inactive = Qt::ApplicationInactive,
              hidden = Qt::ApplicationHidden, suspended = Qt::ApplicationSuspended;
    QTest::newRow("start") << QList<int>{inactive, active} << 0;
    QTest::newRow("focus lost and back") << QList<int>{active, inactive, active} << 1;
    QTest::newRow("hidden then back") << QList<int>{active, hidden, inactive, active} << 1;
    QTest::newRow("suspended then back") << QList<int>{active, suspended, active} << 1;
    QTest::newRow("twice") << QList<int>{active, inactive, active, inactive, active} << 2;
    QTest::newRow("active repeated") << QList<int>{active, active} << 0;
    QTest::newRow("left, not back") << QList<int>{active, inactive} << 0;
  }

  void resumeAsksWhetherTheDaemonRuns() {
    QFETCH(QList<int>, states);
    QFETCH(int, checks);
    int ensured = 0, started = 0;
    MainShellState state({[&] { ++started; }, [&] { ++ensured; }});
    for (int s : states) state.onApplicationStateChanged(Qt::ApplicationState(s));
    QCOMPARE(ensured, checks);
    QCOMPARE(started, 0);
  }
};

QTEST_MAIN(MainShellStateTest)
#include "app_test.moc"
