// The update check in virtual time: the 10 polls of 200 ms, a version that
// arrives meanwhile, an unreadable running version, two checks at once.
#include <QtTest>

#include "providers/remote_config/update_checker.h"
#include "testsupport/await.h"
#include "testsupport/test_main.h"
#include "utils/scheduler.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace std::chrono_literals;

namespace {

// Runs `task` in virtual time until it ends (at most `limit`); whether it did.
QCoro::Task<void> flagWhenDone(QCoro::Task<void> task, std::shared_ptr<bool> ended) {
  // Both parameters are taken by value, so the coroutine's own frame holds them while it is
  // suspended. A reference could outlive what it refers to.
  co_await std::move(task);
  *ended = true;
}
bool finish(VirtualScheduler& scheduler, QCoro::Task<void> task, std::chrono::milliseconds limit) {
  // The flag is shared between the coroutine and this function. The runner is a named local so
  // that the task object stays alive while the clock is advanced.
  auto ended = std::make_shared<bool>(false);
  auto runner = flagWhenDone(std::move(task), ended);
  scheduler.advanceUntil([&] { return *ended; }, limit);
  return *ended;
}

// A checker with all its dependencies faked, plus counters for how often they are called. The
// order of members matters: checker comes last because it refers to the scheduler and its
// functions read the members above. Those functions capture `this`, so a rig must stay where it
// was made.
struct CheckerRig {
  VirtualScheduler scheduler;
  RemoteConfig config;
  QString running = QStringLiteral("1.0.0");
  int versionReads = 0;
  int starts = 0;
  UpdateChecker checker{UpdateChecker::Deps{[this] { ++starts; }, [this] { return config; }, scheduler, [this] {
                                              ++versionReads;
                                              return running;
                                            }}};

  // Sets the published latest version at virtual time `atMs`.
  void latestAt(qint64 atMs, const QString& version, const QString& url = {}) {
    // The tests call this before they advance the clock, so the delay is also the virtual time.
    // Version and address are set in one callback, so a poll sees both or neither.
    scheduler.singleShot(std::chrono::milliseconds(atMs), nullptr, [this, version, url] {
      config.latestVersion = version;
      if (!url.isEmpty()) config.updateUrl.insert(QStringLiteral("desktop"), url);
    });
  }
};

}  // namespace

class UpdateCheckerTest : public QObject {
  Q_OBJECT

 private slots:
  // Before any check `checked` is false, and that alone rules out an update.
  void initialRecord() {
    CheckerRig rig;
    QCOMPARE(rig.checker.value(), UpdateInfo());
    QVERIFY(!rig.checker.value().hasUpdate());
  }

  // The configuration is read once at the start and once after each sleep, so ten sleeps of 200 ms
  // end at 2000 ms. The 10 s limit is far beyond that, so it is the check itself that ends the
  // wait.
  void failsAfterTenPolls() {
    CheckerRig rig;
    const qint64 began = rig.scheduler.monotonicMs();
    QVERIFY(finish(rig.scheduler, rig.checker.refresh(), 10s));
    QCOMPARE(rig.scheduler.monotonicMs() - began, 10 * 200);
    const UpdateInfo& info = rig.checker.value();
    QCOMPARE(info.currentVersion, QStringLiteral("1.0.0"));
    QVERIFY(info.latestVersion.isEmpty() && info.updateUrl.isEmpty());
    QVERIFY(info.checked && info.failed && !info.hasUpdate());
    QCOMPARE(rig.starts, 1);
  }

  // The version appears at 900 ms, between the fourth poll at 800 and the fifth at 1000, and is
  // therefore seen at 1000.
  void versionAtTheFifthPoll() {
    CheckerRig rig;
    rig.latestAt(900, QStringLiteral("1.2.0"), QStringLiteral("https://example.org/dl"));
    QVERIFY(finish(rig.scheduler, rig.checker.refresh(), 10s));
    QCOMPARE(rig.scheduler.monotonicMs(), 1000);  // polls at 200 ... 1000
    const UpdateInfo& info = rig.checker.value();
    QCOMPARE(info.latestVersion, QStringLiteral("1.2.0"));
    QCOMPARE(info.updateUrl, QStringLiteral("https://example.org/dl"));
    QVERIFY(info.checked && !info.failed && info.hasUpdate());
  }

  // With a version already there the polling loop is not entered, so no virtual time passes. Equal
  // versions are a successful check without an update.
  void knownVersionNeedsNoWait() {
    CheckerRig rig;
    rig.config.latestVersion = QStringLiteral("1.0.0");
    QVERIFY(finish(rig.scheduler, rig.checker.refresh(), 10s));
    QCOMPARE(rig.scheduler.monotonicMs(), 0);
    QVERIFY(rig.checker.value().checked && !rig.checker.value().failed && !rig.checker.value().hasUpdate());
  }

  // refresh() returns before it touches the configuration. The published record is the earlier
  // one, here still the default, with the two flags set; that is why the known "9.0" does not show
  // up in it.
  void unreadableRunningVersion() {
    CheckerRig rig;
    rig.running.clear();
    rig.config.latestVersion = QStringLiteral("9.0");
    QVERIFY(finish(rig.scheduler, rig.checker.refresh(), 10s));
    const UpdateInfo& info = rig.checker.value();
    QVERIFY(info.checked && info.failed);
    QVERIFY(info.currentVersion.isEmpty() && info.latestVersion.isEmpty());
    QCOMPARE(rig.starts, 0);  // the document is not even asked for
  }

  void twoChecksAtOnce() {
    // The second check starts 100 ms after the first, so their polls interleave. "2.0" is set at
    // 450 and found by the second check at 500; "3.0" is set at 550 and found by the first at 600.
    // Each result differs from the one before, which makes two signals.
    CheckerRig rig;
    rig.latestAt(450, QStringLiteral("2.0"));
    rig.latestAt(550, QStringLiteral("3.0"));
    QSignalSpy changed(&rig.checker, &UpdateChecker::changed);
    auto first = rig.checker.refresh();  // polls at 200, 400, 600
    rig.scheduler.advance(100ms);
    auto second = rig.checker.refresh();  // polls at 300, 500
    rig.scheduler.advance(450ms);        // t = 550: the second has ended
    QCOMPARE(rig.checker.value().latestVersion, QStringLiteral("2.0"));
    rig.scheduler.advance(100ms);        // t = 650: the first has ended last
    QCOMPARE(rig.checker.value().latestVersion, QStringLiteral("3.0"));
    QCOMPARE(changed.size(), 2);
    QCOMPARE(rig.versionReads, 1);  // once, then reused
    Q_UNUSED(first);
    Q_UNUSED(second);
  }

  void hasUpdateTable_data() {
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("latest");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<bool>("update");
    QTest::newRow("newer") << "1.0.0" << "1.0.1" << false << true;
    QTest::newRow("same") << "1.0.0" << "1.0" << false << false;
    QTest::newRow("older") << "1.2" << "1.1.9" << false << false;
    // A failed check reports no update even though 2.0 is above 1.0.0.
    QTest::newRow("failed") << "1.0.0" << "2.0" << true << false;
    QTest::newRow("no current") << "" << "2.0" << false << false;
  }
  void hasUpdateTable() {
    QFETCH(QString, current);
    QFETCH(QString, latest);
    QFETCH(bool, failed);
    QFETCH(bool, update);
    // The values follow the order of the fields in UpdateInfo: `checked` is fixed to true and
    // `failed` comes from the row. Reordering the struct's fields would change what this line
    // means.
    UpdateInfo info{current, latest, QString(), true, failed};
    QCOMPARE(info.hasUpdate(), update);
  }
};

DROVEL_TEST_GUILESS_MAIN(UpdateCheckerTest)
#include "update_checker_test.moc"
