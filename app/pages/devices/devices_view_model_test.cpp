// The devices view-model against tests/app/fake_daemon.py: the live state
// is fed line by line into a real LiveStateStore (through its stream
// client), the bridge's requests reach
// the fake over HTTP, dialogs open through a real Navigator in an
// offscreen window, and the view-model's own time (the refresh hold, the
// badge) and the store's run in virtual time.
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QSignalSpy>
#include <QtTest>

#include <qcoro/qcorotimer.h>

#include "testsupport/test_main.h"
#include "bridge/event_stream_client.h"
#include "bridge/http_bridge.h"
#include "l10n/language_controller.h"
#include "navigation/navigator.h"
#include "pages/devices/devices_view_model.h"
#include "providers/live_state_store.h"
#include "providers/transfer_history_store.h"
#include "testsupport/fake_daemon_process.h"
#include "testsupport/fake_daemon_rig.h"
#include "testsupport/live_fixtures.h"
#include "testsupport/no_history.h"
#include "testsupport/quick_items.h"
#include "theme/app_theme.h"
#include "theme/tone.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace std::chrono_literals;

using drovel::app::testing::findItem;

namespace {

// Records every hand-over.
class RecordingActions : public DevicesActions {
 public:
  // Each override appends one tagged string, such as "files:B", to `calls` and does nothing else,
  // so a test can compare which hand-overs happened and in what order.
  void pickAndSendFiles(const Device& d) override { calls << "files:" + d.key(); }
  void showTextComposer(const Device& d) override { calls << "text:" + d.key(); }
  void retryPendingTransfer(const Device& d) override { calls << "retry:" + d.key(); }
  void continueTask(const QString& sessionId) override { calls << "continue:" + sessionId; }
  void showConnectCode(const ConnectCodeRequest& r) override {
    calls << "code:" + r.ownCode;
    // The whole request is kept because its `onConnected` callback is called later by the test.
    // `init()` clears `calls` but not this field, so it may still hold the request of an earlier
    // test.
    lastCode = r;
  }
  void openDiagnostics() override { calls << "diagnostics"; }
  void openInvite() override { calls << "invite"; }
  void sendToMultipleDevices(const QStringList& keys) override { calls << "multi:" + keys.join(','); }
  void showDropTargetPicker(const QList<Device>& devices, const QStringList& paths) override {
    // Records how many devices were offered, not which ones, followed by the paths that survived
    // the conversion from URLs.
    calls << QStringLiteral("drop:%1:%2").arg(devices.size()).arg(paths.join(','));
  }
  QStringList calls;
  ConnectCodeRequest lastCode;
};

// Builds one server-sent-events "data:" line with the type added to a copy of `body`. There is no
// line break at the end, since the result goes straight to `handleLine()`.
QByteArray stateLine(const Json& body) {
  Json j = body;
  j["type"] = "state";
  return "data: " + dumpJson(j);
}

// There are two levels of "type" here: the outer one marks the line as a transfer event, while the
// kind of event, such as "session_progress", stays inside `event`.
QByteArray eventLine(const Json& event) {
  Json j = Json::object();
  j["type"] = "transfer_event";
  j["event"] = event;
  return "data: " + dumpJson(j);
}

// An empty `id` makes a peer without an id; its row is then keyed by its ip. The sighting time is
// a fixed date, so a test that depends on a recent sighting has to overwrite "lastSeenAt".
Json deviceJson(const char* id, const char* name, const char* ip, bool trusted = false, const char* status = "online") {
  return Json{{"deviceId", id}, {"deviceName", name}, {"ip", ip}, {"port", 53317}, {"status", status},
              {"lastSeenAt", "2024-01-01T00:00:00Z"}, {"trusted", trusted}};
}

// A session names no device. It lands on a card through `remoteIp`, so that value has to equal the
// ip of the peer meant to show it.
Json sessionJson(const char* id, const char* ip, const char* state) {
  return Json{{"sessionId", id}, {"remoteIp", ip}, {"remotePort", 53317}, {"state", state}};
}

// The own device's keys are capitalised, unlike those of the peers. Changing `code` or `ip`
// between two snapshots is what brings up the network badge.
Json selfJson(const char* code, const char* ip = "10.0.0.1") {
  return Json{{"DeviceID", "self"}, {"DeviceName", "Desk"}, {"IP", ip}, {"ConnectCode", code}, {"Port", 53317}};
}

// The popup's children hang below its "contentItem" property, so the search starts there and not
// at the popup itself. A null handle, or one without an item, gives null.
QQuickItem* inPopup(NavHandle* h, const QString& name) {
  if (!h || !h->item()) return nullptr;
  return findItem(h->item()->property("contentItem").value<QQuickItem*>(), name);
}

// The paths the fake daemon saw, as "METHOD /path".
QStringList asked(const FakeDaemonProcess& fake) {
  // One fake process serves the whole run, so the exact counts made from this list need a request
  // log that starts afresh for each test.
  QStringList out;
  for (const Json& r : fake.requests()) out << fromStd(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  return out;
}

}  // namespace

// The rig (fake daemon, window, clocks, language) is made once and shared; the stream, stores and
// view-model are new for each test. Members are declared in order of dependence, so that on
// destruction the view-model goes before the objects it refers to.
class DevicesViewModelTest : public QObject {
  Q_OBJECT

  std::unique_ptr<FakeDaemonRig> m_rig;
  NoHistory m_history;
  std::unique_ptr<EventStreamClient> m_stream;
  std::unique_ptr<LiveStateStore> m_store;
  std::unique_ptr<TransferHistoryStore> m_historyStore;
  RecordingActions m_actions;
  std::unique_ptr<DevicesViewModel> m_vm;
  // Counts the calls of the start hook given to the view-model. It is raised before the hook
  // throws, so a failed start counts too.
  int m_starts = 0;
  bool m_startFails = false;

  void control(const Json& routes) { m_rig->control(routes); }

  // Hands the line to the stream client directly, without a connection, then moves the virtual
  // clock by the store's throttle so that the publication has happened on return. That step also
  // ages running holds, badges and notes.
  void feed(const QByteArray& line) {
    m_stream->handleLine(line);
    m_rig->clock.advance(LiveStateStore::kThrottle);
  }

  // Feeds a complete picture: a device or session left out here is gone from the state. The
  // default own device keeps `hasSelf()` true and its signature unchanged from one snapshot to the
  // next, so no badge appears by accident.
  void snapshot(const Json& devices, const Json& sessions = Json::array(), const Json& self = selfJson("ABC123")) {
    feed(stateLine(Json{{"self", self}, {"devices", devices}, {"sessions", sessions}, {"pending", nullptr}}));
  }

  NoteQueue& notes() { return m_rig->notes(); }

  // Gives -1 when no row has this key.
  int rowOf(const QString& key) { return m_vm->devices()->indexOf(key); }

 private slots:
  void initTestCase() {
    m_rig = std::make_unique<FakeDaemonRig>();
    // When this check fails in `initTestCase()`, Qt Test runs none of the test functions, so the
    // others can rely on a running rig.
    QVERIFY(m_rig->start());
  }

  void init() {
    // Drops the routes the previous test set before anything new can send a request.
    control(Json::object());
    // Built from the stream upwards, because each object takes a reference to the ones made before
    // it. The port is passed as a function, so it is read when it is needed.
    m_stream = std::make_unique<EventStreamClient>(
        EventStreamClient::Deps{m_rig->clock, m_rig->http, [this] { return m_rig->fake->port(); }});
    m_store = std::make_unique<LiveStateStore>(LiveStateStore::Deps{m_rig->clock, *m_stream});
    m_historyStore = std::make_unique<TransferHistoryStore>(
        TransferHistoryStore::Deps{m_rig->clock, *m_store, m_history, *m_rig->settings, *m_rig->bridge});
    m_starts = 0;
    m_startFails = false;
    m_actions.calls.clear();
    // The fields are filled by position, so their order in `Deps` matters. The two nulls are the
    // daemon manager and the health notifier: here the own health is unknown and the peers' dots
    // are not forced to neutral.
    m_vm = std::make_unique<DevicesViewModel>(DevicesViewModel::Deps{
        m_rig->clock, *m_store, *m_historyStore, *m_rig->bridge, m_actions, m_rig->navigator(), nullptr, nullptr,
        m_rig->language.get(), [this]() -> QCoro::Task<void> {
          ++m_starts;
          // Thrown inside a coroutine, the exception is stored in the task and comes out where the
          // view-model awaits it, not at the call.
          if (m_startFails) throw std::runtime_error("Daemon exited (code 1)");
          // Makes the lambda a coroutine, which its return type requires; it also lets a
          // successful start end at once.
          co_return;
        }});
  }

  void cleanup() {
    // Popups belong to the shared navigator, so one left open would be the top popup of the next
    // test. They are closed from the top down until none is left.
    while (NavHandle* h = m_rig->navigator()->topPopup()) {
      // The handle may be deleted while it closes; the guarded pointer turns null then, and the
      // wait accepts either a deleted or a closed handle.
      QPointer<NavHandle> p(h);
      h->close();
      QTRY_VERIFY(!p || !p->isOpen());
    }
    // The note queue also outlives the test; a note left over would break the later checks that
    // nothing is showing.
    notes().clear();
    // Taken down in the reverse order of `init()`, so that no object outlives one it refers to.
    m_vm.reset();
    m_historyStore.reset();
    m_store.reset();
    m_stream.reset();
    // Undoes the switch to "zh" that some tests make; the controller is shared, and the other
    // tests expect English texts. The view-model is already gone, so nothing is rebuilt.
    m_rig->language->setSetting("system");
  }

  void cleanupTestCase() { m_rig.reset(); }

  // ---------------------------------------------------------------- refresh

  // A refresh while one runs does nothing; the flag stays 1 s after the
  // refresh ended.
  void refreshIsSingleFlightAndHeld() {
    // The delayed answer keeps the first request open while the second call arrives.
    control({{"POST /refresh", Json{{"delay", 0.3}, {"body", {{"ok", true}}}}}});
    QSignalSpy flag(m_vm.get(), &DevicesViewModel::refreshingChanged);
    m_vm->refresh();
    m_vm->refresh();
    QVERIFY(m_vm->refreshing());
    QTRY_COMPARE(asked(*m_rig->fake).count("POST /refresh"), 1);
    // The hold runs on the virtual clock and starts after the answer has come over real HTTP.
    // Advancing before its timer exists would not count towards the hold, and the checks below
    // would fail.
    QTRY_VERIFY(m_rig->clock.pendingTimers() > 0);  // the hold began
    // Real time passes but the virtual clock stands still, so the next call falls inside the hold
    // and has to be refused as well.
    QTest::qWait(300);
    m_vm->refresh();
    QCOMPARE(asked(*m_rig->fake).count("POST /refresh"), 1);
    // The two steps check the edge of `kRefreshHold`: still on at 999 ms, off at 1000 ms.
    m_rig->clock.advance(999ms);
    QVERIFY(m_vm->refreshing());
    m_rig->clock.advance(1ms);
    QVERIFY(!m_vm->refreshing());
    // One signal for on and one for off; the two refused calls announce nothing.
    QCOMPARE(flag.count(), 2);
    QCOMPARE(m_starts, 0);
    QVERIFY(!notes().showing());
  }

  // Pull to refresh: the indicator shows from the very distance that
  // refreshes on release (a shorter pull shows nothing and does nothing),
  // and after a release it stays until the refresh has ended.
  void pullToRefresh() {
    control({{"POST /refresh", Json{{"body", {{"ok", true}}}}}});
    QSignalSpy indicator(m_vm.get(), &DevicesViewModel::pullIndicatorChanged);
    m_vm->pullMoved(16);
    // One pixel short, 63 of 64, checked for the move and for the release, since both have to use
    // the same limit.
    m_vm->pullMoved(DevicesViewModel::kPullThreshold - 1);
    QVERIFY(!m_vm->pullIndicator());
    m_vm->pullReleased(DevicesViewModel::kPullThreshold - 1);
    QVERIFY(!m_vm->pullIndicator());
    QVERIFY(!m_vm->refreshing());

    // The threshold itself counts as reached.
    m_vm->pullMoved(DevicesViewModel::kPullThreshold);
    QVERIFY(m_vm->pullIndicator());
    m_vm->pullMoved(30);  // back short of it
    QVERIFY(!m_vm->pullIndicator());
    m_vm->pullMoved(90);
    // The indicator is "armed or refreshing". The release swaps one reason for the other without a
    // moment where neither holds, otherwise the signal count at the end would be higher.
    m_vm->pullReleased(90);
    QVERIFY(m_vm->pullIndicator());
    QVERIFY(m_vm->refreshing());
    QTRY_COMPARE(asked(*m_rig->fake).count("POST /refresh"), 1);
    QTRY_VERIFY(m_rig->clock.pendingTimers() > 0);  // the hold began
    // This clears the armed half only. The refresh half keeps the indicator on until the hold is
    // over.
    m_vm->pullMoved(0);  // the list springs back: the indicator stays
    m_rig->clock.advance(999ms);
    QVERIFY(m_vm->pullIndicator());
    m_rig->clock.advance(1ms);
    QVERIFY(!m_vm->refreshing());
    QVERIFY(!m_vm->pullIndicator());
    // The four changes are: on at 64, off at 30, on at the pull to 90, off at the end of the hold.
    QCOMPARE(indicator.count(), 4);
    QCOMPARE(asked(*m_rig->fake).count("POST /refresh"), 1);
  }

  // Refresh fails, the daemon starts, the refresh fails again: a note with
  // the second error.
  void refreshFailStartFailShowsANote() {
    // An array of answers is used up one per request: the first refresh gets 500, the one after
    // the start gets 503.
    control({{"POST /refresh", Json::array({Json{{"status", 500}, {"raw", "first"}},
                                            Json{{"status", 503}, {"raw", "still down"}}})}});
    // A QCoro task starts running at the call, so the refresh is already under way here. It is not
    // awaited, because its hold ends only when this function advances the virtual clock.
    auto done = m_vm->refreshDevices();
    QTRY_COMPARE(asked(*m_rig->fake).count("POST /refresh"), 2);
    QTRY_VERIFY(notes().showing());
    QCOMPARE(m_starts, 1);
    // The text carries the second failure's status and body; the first answer, "first", is dropped
    // because the start was expected to cure it.
    QCOMPARE(notes().text(), QStringLiteral("Cannot connect to backend service: BridgeException: POST /refresh "
                                            "failed: 503\nstill down"));
    // The note is already up while the flag is still on: it is shown before the hold ends, not
    // after it.
    QVERIFY(m_vm->refreshing());
    m_rig->clock.advance(1s);
    QVERIFY(!m_vm->refreshing());
    // The note lasts the default 4 s (one of which has passed).
    m_rig->clock.advance(2999ms);
    QVERIFY(notes().showing());
    m_rig->clock.advance(1ms);
    QVERIFY(!notes().showing());
  }

  void refreshFailStartSucceedIsSilent() {
    // The first request fails and the second, sent after the start, succeeds. The hold then
    // applies as in a refresh that worked at once.
    control({{"POST /refresh", Json::array({Json{{"status", 500}}, Json{{"body", {{"ok", true}}}}})}});
    auto done = m_vm->refreshDevices();
    QTRY_COMPARE(asked(*m_rig->fake).count("POST /refresh"), 2);
    QTRY_VERIFY(m_rig->clock.pendingTimers() > 0);
    m_rig->clock.advance(1s);
    QVERIFY(!m_vm->refreshing());
    QCOMPARE(m_starts, 1);
    QVERIFY(!notes().showing());
  }

  // A start that fails ends the refresh: no second request, no note.
  void refreshWhoseStartFailsEndsQuietly() {
    // A single answer, not an array, so a second request would get 500 as well. The count of 1
    // below therefore shows that no second request was made.
    control({{"POST /refresh", Json{{"status", 500}}}});
    m_startFails = true;
    auto done = m_vm->refreshDevices();
    QTRY_COMPARE(m_starts, 1);
    // The hold is also kept on this path; an exception from the start must not leave the flag on
    // for good or clear it early.
    QTRY_VERIFY(m_rig->clock.pendingTimers() > 0);
    m_rig->clock.advance(1s);
    QVERIFY(!m_vm->refreshing());
    QCOMPARE(asked(*m_rig->fake).count("POST /refresh"), 1);
    QVERIFY(!notes().showing());
  }

  // ---------------------------------------------------------------- the list

  // Rows follow the sorted devices by key: a renamed device moves (its
  // row is moved, not removed and inserted); a publication that changes one
  // card announces that row only; the trust flag alone changes the card.
  void rowsFollowTheDevicesByKey() {
    // Sorted by name the rows are A, B, C. Renaming alpha to zulu below puts A last, giving B, C,
    // A with a single move from the first to the last row.
    snapshot(Json::array({deviceJson("A", "alpha", "10.0.0.2"), deviceJson("B", "beta", "10.0.0.3"),
                          deviceJson("C", "gamma", "10.0.0.4")}));
    KeyedListModel* model = m_vm->devices();
    QCOMPARE(model->count(), 3);
    QCOMPARE(m_vm->headerText(), QStringLiteral("Nearby Devices (3)"));
    // The spies are made after the first snapshot, so the insertions that filled the list are not
    // counted.
    QSignalSpy moved(model, &QAbstractItemModel::rowsMoved);
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);

    snapshot(Json::array({deviceJson("A", "zulu", "10.0.0.2"), deviceJson("B", "beta", "10.0.0.3"),
                          deviceJson("C", "gamma", "10.0.0.4")}));
    QCOMPARE(model->keyAt(0), QStringLiteral("B"));
    QCOMPARE(model->keyAt(2), QStringLiteral("A"));
    QCOMPARE(moved.count(), 1);
    QCOMPARE(removed.count() + inserted.count(), 0);
    // B and C only shift their position; their cards are equal to the old ones and are not
    // announced.
    QCOMPARE(changed.count(), 1);  // A's name
    QCOMPARE(m_vm->devices()->view("A").name, QStringLiteral("zulu"));

    changed.clear();
    // Only B's trust flag differs, so neither name nor order gives the change away: the comparison
    // has to cover the whole card.
    snapshot(Json::array({deviceJson("A", "zulu", "10.0.0.2"), deviceJson("B", "beta", "10.0.0.3", true),
                          deviceJson("C", "gamma", "10.0.0.4")}));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).value<QModelIndex>().row(), rowOf("B"));
    QVERIFY(m_vm->devices()->view("B").trusted);

    // The same picture again: nothing announced.
    changed.clear();
    snapshot(Json::array({deviceJson("A", "zulu", "10.0.0.2"), deviceJson("B", "beta", "10.0.0.3", true),
                          deviceJson("C", "gamma", "10.0.0.4")}));
    // Equal cards are not announced, even though a publication recomputes them.
    QCOMPARE(changed.count(), 0);

    // One leaves, one comes.
    snapshot(Json::array({deviceJson("A", "zulu", "10.0.0.2"), deviceJson("D", "delta", "10.0.0.5")}));
    // A stays, B and C go, D comes. "delta" sorts before "zulu", so the new row is the first.
    QCOMPARE(model->count(), 2);
    QCOMPARE(model->keyAt(0), QStringLiteral("D"));
    QCOMPARE(m_vm->deviceCount(), 2);
  }

  // Progress of one transfer reaches its card only.
  void progressChangesOneRow() {
    // The session's address is B's, which puts the transfer on B's card and leaves A without one.
    snapshot(Json::array({deviceJson("A", "alpha", "10.0.0.2"), deviceJson("B", "beta", "10.0.0.3")}),
             Json::array({sessionJson("s1", "10.0.0.3", "transferring")}));
    QSignalSpy changed(m_vm->devices(), &QAbstractItemModel::dataChanged);
    for (int i = 1; i <= 3; ++i) {
      // Cleared on each pass, so that each single event has to announce exactly one row.
      changed.clear();
      feed(eventLine(Json{{"type", "session_progress"}, {"sessionId", "s1"}, {"direction", "send"},
                          {"sentBytes", i * 1000}, {"totalBytes", 10000}, {"fileCount", 1}}));
      QCOMPARE(changed.count(), 1);
      QCOMPARE(changed.at(0).at(0).value<QModelIndex>().row(), rowOf("B"));
    }
    const DeviceCardView v = m_vm->devices()->view("B");
    QVERIFY(v.showProgress);
    // A KB is 1000 bytes here: 3000 gives 3.0 and 10000 gives 10.0, while 1024 would give 2.9 and
    // 9.8. Only the start of the label is compared.
    QVERIFY2(v.progressLabel.startsWith("Transferring 3.0 KB / 10.0 KB"), qPrintable(v.progressLabel));
    // 3000 of 10000 bytes, as a fraction and not as a percentage.
    QCOMPARE(v.progressValue, 0.3);
  }

  // The language is looked up again when it changes.
  void textsFollowTheLanguage() {
    // An empty name is shown as a translated fallback, so the card's name reveals whether its
    // texts were looked up again.
    snapshot(Json::array({deviceJson("A", "", "10.0.0.2")}));
    QCOMPARE(m_vm->devices()->view("A").name, QStringLiteral("Unknown Device"));
    QSignalSpy changed(m_vm->devices(), &QAbstractItemModel::dataChanged);
    // No snapshot follows, so the cards have to be rebuilt from the state already held, before
    // this call returns.
    m_rig->language->setSetting("zh");
    QCOMPARE(m_vm->devices()->view("A").name, QStringLiteral("未知设备"));
    QCOMPARE(m_vm->headerText(), QStringLiteral("附近设备 (1)"));
    QCOMPARE(changed.count(), 1);
    // In multi-select mode the header shows the number selected in place of the number of devices.
    m_vm->enterMultiSelect("A");
    QCOMPARE(m_vm->headerText(), QStringLiteral("已选 1 台"));
  }

  // ---------------------------------------------------------------- multi-select and delete

  void selectionIsReplacedAndEndsWhenEmpty() {
    snapshot(Json::array({deviceJson("A", "alpha", "10.0.0.2"), deviceJson("B", "beta", "10.0.0.3")}));
    QSignalSpy changed(m_vm->devices(), &QAbstractItemModel::dataChanged);
    m_vm->longPressCard("A");
    QVERIFY(m_vm->multiSelectMode());
    QCOMPARE(m_vm->selection(), QStringList{"A"});
    QCOMPARE(changed.count(), 1);  // only A's membership changed
    m_vm->toggleMultiSelect("B");
    QCOMPARE(m_vm->headerText(), QStringLiteral("2 selected"));
    m_vm->sendToSelected();
    // The keys are handed over in one call, A before B as they were picked.
    QCOMPARE(m_actions.calls.last(), QStringLiteral("multi:A,B"));
    m_vm->toggleMultiSelect("A");
    // Removing the last key ends the mode by itself.
    m_vm->toggleMultiSelect("B");
    QVERIFY(!m_vm->multiSelectMode());
    QCOMPARE(m_vm->selectedCount(), 0);
    // Mode and selection are separate: this entry turns the mode on with nothing selected, which
    // could not be told apart if the mode were derived from the selection.
    m_vm->startMultiSelect();
    QVERIFY(m_vm->multiSelectMode());
    QCOMPARE(m_vm->headerText(), QStringLiteral("0 selected"));
    m_vm->exitMultiSelect();
    QVERIFY(!m_vm->multiSelectMode());
  }

  // Two peers with an id (one untrust answered 500) and one without: one
  // is counted; the peer without an id is not asked.
  void deleteCountsOnlySuccesses() {
    // The answers are used in order, so A's request succeeds and C's fails. This relies on the
    // requests being sent in the order of the selection.
    control({{"POST /device/untrust", Json::array({Json{{"body", {{"ok", true}}}}, Json{{"status", 500}}})}});
    snapshot(Json::array({deviceJson("A", "alpha", "10.0.0.2"), deviceJson("", "noid", "10.0.0.8"),
                          deviceJson("C", "gamma", "10.0.0.4")}));
    m_vm->enterMultiSelect("A");
    // The peer without an id is selected by its ip, which is its row key.
    m_vm->toggleMultiSelect("10.0.0.8");
    m_vm->toggleMultiSelect("C");
    m_vm->toggleMultiSelect("gone");  // counted as selected, never deleted
    QCOMPARE(m_vm->headerText(), QStringLiteral("4 selected"));
    // Runs up to the question and waits there, so the dialog is already the top popup when the
    // call returns.
    auto done = m_vm->deleteSelectedDevices();
    NavHandle* dialog = m_rig->navigator()->topPopup();
    QVERIFY(dialog);
    QCOMPARE(dialog->item()->property("title").toString(), QStringLiteral("Delete selected devices"));
    // Three and not four: "gone" is in the selection but matches no device in the live state.
    QCOMPARE(dialog->item()->property("text").toString(),
             QStringLiteral("3 selected devices will be removed from the list and untrusted. They'll reappear next "
                            "time they're rediscovered."));
    QQuickItem* confirm = inPopup(dialog, "deleteDevicesConfirm");
    QVERIFY(confirm);
    // Emits the button's signal by name, so neither its position nor its size matters.
    QMetaObject::invokeMethod(confirm, "clicked");
    QTRY_VERIFY(notes().showing());
    // Of the three live peers A succeeded, the one without an id was not asked, and C was answered
    // with 500.
    QCOMPARE(notes().text(), QStringLiteral("Deleted 1"));
    QStringList untrusts;
    for (const Json& r : m_rig->fake->requests()) {
      if (r["path"] == "/device/untrust") untrusts << fromStd(r["body"].get<std::string>());
    }
    QCOMPARE(untrusts.size(), 2);
    // The quotes are part of the match, so that the id is found as a whole JSON string and not as
    // a letter inside some other value.
    QVERIFY(untrusts.at(0).contains("\"A\"") && untrusts.at(1).contains("\"C\""));
    // The mode ends although one of the requests failed; the failed peer does not stay selected.
    QVERIFY(!m_vm->multiSelectMode());
    // The steps of 1999 ms and 1 ms check the edge of `kDeletedNoteMs`.
    m_rig->clock.advance(1999ms);
    QVERIFY(notes().showing());
    m_rig->clock.advance(1ms);
    QVERIFY(!notes().showing());
  }

  void deleteAskedAndCancelledKeepsTheSelection() {
    snapshot(Json::array({deviceJson("A", "alpha", "10.0.0.2")}));
    m_vm->enterMultiSelect("A");
    auto first = m_vm->deleteSelectedDevices();
    // The handle is deleted once the popup is gone; the guarded pointer turns null then, which is
    // what the waits below look for.
    QPointer<NavHandle> dialog = m_rig->navigator()->topPopup();
    QVERIFY(dialog);
    QMetaObject::invokeMethod(inPopup(dialog, "deleteDevicesCancel"), "clicked");
    QTRY_VERIFY(!dialog);
    QVERIFY(m_vm->multiSelectMode());
    // Dismissed: the same.
    auto second = m_vm->deleteSelectedDevices();
    dialog = m_rig->navigator()->topPopup();
    // Closing without pressing a button has to count as "no", otherwise the waiting task would not
    // go on.
    dialog->close();
    QTRY_VERIFY(!dialog);
    QVERIFY(m_vm->multiSelectMode());
    QCOMPARE(asked(*m_rig->fake).count("POST /device/untrust"), 0);
    QVERIFY(!notes().showing());
  }

  void noDialogWhenNoSelectedPeerIsLive() {
    snapshot(Json::array({deviceJson("A", "alpha", "10.0.0.2")}));
    // A key without a row is accepted into the selection, which can also happen when a selected
    // device leaves the list.
    m_vm->enterMultiSelect("gone");
    auto done = m_vm->deleteSelectedDevices();
    QCOMPARE(m_rig->navigator()->openPopups(), 0);
    QVERIFY(m_vm->multiSelectMode());
  }

  // ---------------------------------------------------------------- own card

  // No badge for the first own device; 4 s after a change of address or
  // code; a second change restarts the 4 s; it starts afresh after the own
  // device went away.
  void networkBadge() {
    // The first own device only sets the signature that later ones are compared with.
    snapshot(Json::array(), Json::array(), selfJson("AAA"));
    QVERIFY(m_vm->hasSelf());
    QVERIFY(!m_vm->networkChanged());
    QCOMPARE(m_vm->selfAddress(), QStringLiteral("10.0.0.1:53317"));
    snapshot(Json::array(), Json::array(), selfJson("BBB"));
    QVERIFY(m_vm->networkChanged());
    m_rig->clock.advance(3s);
    snapshot(Json::array(), Json::array(), selfJson("BBB", "fd00::1"));
    // An IPv6 address is put in brackets, so that its own colons cannot be confused with the one
    // before the port.
    QCOMPARE(m_vm->selfAddress(), QStringLiteral("[fd00::1]:53317"));
    // More than 6 s have now passed since the first change and about 3 s since the second. The
    // badge would be gone if the second change had not restarted its timer.
    m_rig->clock.advance(3s);
    QVERIFY(m_vm->networkChanged());
    m_rig->clock.advance(1s);
    QVERIFY(!m_vm->networkChanged());

    feed(stateLine(Json{{"devices", Json::array()}}));  // no "self": the service card
    QVERIFY(!m_vm->hasSelf());
    // The code differs from the last one seen, yet no badge shows: the old signature was forgotten
    // when the own device went away.
    snapshot(Json::array(), Json::array(), selfJson("CCC"));
    QVERIFY(!m_vm->networkChanged());
  }

  // The status travels as an int and is cast back in the test. The plain strings become QString,
  // as their columns declare.
  void serviceCard_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("lastError");
    QTest::addColumn<bool>("spinner");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("enabled");
    const QString starting = "Starting background service";
    const QString preparing = "The app is preparing local transfer services.";
    QTest::newRow("starting") << int(DaemonManager::Status::Starting) << "" << true << starting << preparing
                              << "Refresh" << false;
    // A stopped daemon looks the same as a starting one: the spinner runs and the button is off.
    QTest::newRow("stopped") << int(DaemonManager::Status::Stopped) << "" << true << starting << preparing
                             << "Refresh" << false;
    QTest::newRow("running, no self yet") << int(DaemonManager::Status::Running) << "" << false << starting
                                          << preparing << "Refresh" << false;
    // The one status in which the button can be pressed; the daemon's own error text becomes the
    // line.
    QTest::newRow("error") << int(DaemonManager::Status::Error) << "Daemon exited (code 1)" << false
                           << "Service Not Connected" << "Daemon exited (code 1)" << "Retry" << true;
    // Without an error text a fixed sentence takes the line's place, so the card does not show an
    // empty line.
    QTest::newRow("error without text") << int(DaemonManager::Status::Error) << "" << false
                                        << "Service Not Connected" << "Please start core daemon" << "Retry" << true;
  }
  void serviceCard() {
    QFETCH(int, status);
    QFETCH(QString, lastError);
    // The card follows from these two values alone, so no daemon manager is needed here.
    const ServiceCardView v = serviceCardView(DaemonManager::Status(status), lastError);
    QTEST(v.spinner, "spinner");
    QTEST(v.title, "title");
    QTEST(v.line, "line");
    QTEST(v.buttonText, "button");
    QTEST(v.buttonEnabled, "enabled");
  }

  void disconnectedStrip_data() {
    QTest::addColumn<bool>("inFlight");
    QTest::addColumn<bool>("exhausted");
    QTest::addColumn<bool>("restarting");
    QTest::addColumn<QString>("en");
    QTest::addColumn<QString>("zh");
    QTest::addColumn<QString>("button");  // "" = none
    QTest::addColumn<bool>("enabled");
    // The columns are: in flight, exhausted, restarting, then the expected texts, button and
    // state. The attempt count is fixed at 2 in the test, which gives the "(2/3)" of the next row.
    QTest::newRow("reconnecting") << false << false << false << "Local service disconnected, reconnecting…"
                                  << "本机服务断开，正在自动重连…" << "Restart now" << true;
    QTest::newRow("restart in flight") << true << false << false << "Auto-reconnecting (2/3)…" << "自动重连中 (2/3)…"
                                       << "" << false;
    QTest::newRow("budget spent") << false << true << false << "Auto-reconnect failed, tap to restart manually"
                                  << "多次自动重连失败，请手动重启" << "Restart now" << true;
    // The user's own restart changes the button only, its text and its state; the message stays
    // that of the spent budget.
    QTest::newRow("user restart running") << false << true << true << "Auto-reconnect failed, tap to restart manually"
                                          << "多次自动重连失败，请手动重启" << "Restarting…" << false;
  }
  void disconnectedStrip() {
    QFETCH(bool, inFlight);
    QFETCH(bool, exhausted);
    QFETCH(bool, restarting);
    QFETCH(QString, zh);
    DaemonHealthState h;
    h.status = DaemonHealthStatus::Offline;
    h.restartInFlight = inFlight;
    h.restartBudgetExhausted = exhausted;
    h.autoRestartAttempts = 2;
    const DisconnectedStripView v = disconnectedStripView(h, restarting);
    QTEST(v.message, "en");
    QTEST(v.buttonText, "button");
    // A restart in flight is the one thing that hides the button; an exhausted budget or the
    // user's restart leaves it visible.
    QCOMPARE(v.showButton, !inFlight);
    QTEST(v.buttonEnabled, "enabled");
    m_rig->language->setSetting("zh");
    // The function takes no language and is called again with the same arguments: the text is
    // looked up at each call.
    QCOMPARE(disconnectedStripView(h, restarting).message, zh);
  }

  // The health tones, and the user's restart through the watchdog: one
  // at a time, the button disabled meanwhile.
  void healthAndRestart() {
    QCOMPARE(healthTone(DaemonHealthStatus::Unknown), tone::kNeutral);
    QCOMPARE(healthTone(DaemonHealthStatus::Online), tone::kOk);
    QCOMPARE(healthTone(DaemonHealthStatus::Degraded), tone::kWarning);
    QCOMPARE(healthTone(DaemonHealthStatus::Offline), tone::kError);

    control({{"/healthz", Json{{"status", 500}}}});
    int restarts = 0;
    // Shared with the restart coroutine, which stays pending until the test opens the gate. This
    // makes "restart in flight" last as long as the checks need.
    auto gate = std::make_shared<bool>(false);
    // The watchdog runs on the real clock, not the virtual one, hence the long timeouts below.
    DaemonHealthNotifier health(*m_rig->bridge, [&restarts, gate]() -> QCoro::Task<void> {
      ++restarts;
      while (!*gate) co_await QCoro::sleepFor(10ms);
    }, m_rig->real);
    // A second view-model on the same stores, this time with a health notifier. It is declared
    // after `health`, so it is destroyed before the notifier it refers to.
    DevicesViewModel vm(DevicesViewModel::Deps{m_rig->clock, *m_store, *m_historyStore, *m_rig->bridge, m_actions,
                                               m_rig->navigator(), nullptr, &health, nullptr});
    QTRY_COMPARE_WITH_TIMEOUT(vm.healthStatus(), int(DaemonHealthStatus::Offline), 30000);
    QVERIFY(vm.showStrip());
    // The fourth failure starts an automatic restart: no button meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(health.state().restartInFlight, 30000);
    QVERIFY(!vm.stripButtonVisible());
    QVERIFY(vm.stripMessage().startsWith("Auto-reconnecting (1/3)"));
    // The daemon answers again: online, nothing in flight.
    control({{"/healthz", Json{{"body", {{"startedAt", 1}, {"uptimeSecs", 1}}}}}});
    *gate = true;
    QTRY_COMPARE_WITH_TIMEOUT(vm.healthStatus(), int(DaemonHealthStatus::Online), 30000);
    QVERIFY(!health.state().restartInFlight);
    QVERIFY(!vm.showStrip());
    *gate = false;
    // The user's restart is a restart in flight as well: the counter
    // and no button until it ended.
    auto first = vm.restartDaemon();
    // The restart is marked as in flight before the call returns, which is what lets the second
    // call be refused.
    QVERIFY(health.state().restartInFlight);
    QVERIFY(!vm.stripButtonVisible());
    auto second = vm.restartDaemon();  // refused while the first runs
    // One automatic restart and one by the user. Had the second user call been let through, the
    // count would reach 3 during the wait below.
    QTRY_COMPARE(restarts, 2);
    QTest::qWait(50);
    QCOMPARE(restarts, 2);
    *gate = true;
    QTRY_VERIFY(!health.state().restartInFlight);
    QCOMPARE(vm.stripButtonText(), QStringLiteral("Restart now"));
    QCOMPARE(restarts, 2);
  }

  // While the own daemon does not answer nothing is known of the peers:
  // their dots turn neutral from the first missed check, and come back
  // once it answers again.
  void peersUnknownWhileTheDaemonIsDown() {
    control({{"/healthz", Json{{"body", {{"startedAt", 1}, {"uptimeSecs", 1}}}}}});
    Json peer = deviceJson("B", "beta", "10.0.0.3", true);
    // Marks the peer as seen now by the virtual clock, so that the age of the sighting is not what
    // decides its dot.
    peer["lastSeenAt"] = toStd(m_rig->clock.now().toUTC().toString(Qt::ISODate));
    snapshot(Json::array({peer}));
    // The restart hook does nothing, so the health changes only with what the fake daemon answers.
    DaemonHealthNotifier health(*m_rig->bridge, [] () -> QCoro::Task<void> { co_return; }, m_rig->real);
    DevicesViewModel vm(DevicesViewModel::Deps{m_rig->clock, *m_store, *m_historyStore, *m_rig->bridge, m_actions,
                                               m_rig->navigator(), nullptr, &health, nullptr});
    QTRY_COMPARE_WITH_TIMEOUT(vm.healthStatus(), int(DaemonHealthStatus::Online), 30000);
    QCOMPARE(vm.devices()->view("B").dotTone, QString(tone::kOnline));

    control({{"/healthz", Json{{"status", 500}}}});
    QTRY_COMPARE_WITH_TIMEOUT(vm.healthStatus(), int(DaemonHealthStatus::Degraded), 30000);
    // Degraded is enough; the dots do not wait for the daemon to count as offline.
    QCOMPARE(vm.devices()->view("B").dotTone, QString(tone::kNeutral));
    QTRY_COMPARE_WITH_TIMEOUT(vm.healthStatus(), int(DaemonHealthStatus::Offline), 30000);
    QCOMPARE(vm.devices()->view("B").dotTone, QString(tone::kNeutral));
    // A publication meanwhile keeps it so.
    snapshot(Json::array({peer}));
    // A publication recomputes the cards, so the daemon's absence has to be applied at each
    // rebuild and not just when the health changes.
    QCOMPARE(vm.devices()->view("B").dotTone, QString(tone::kNeutral));

    control({{"/healthz", Json{{"body", {{"startedAt", 1}, {"uptimeSecs", 1}}}}}});
    QTRY_COMPARE_WITH_TIMEOUT(vm.healthStatus(), int(DaemonHealthStatus::Online), 30000);
    // No snapshot was fed since the daemon came back: the health change alone has to recompute the
    // cards.
    QCOMPARE(vm.devices()->view("B").dotTone, QString(tone::kOnline));
  }

  // ---------------------------------------------------------------- session actions

  // Pause: the paused state and the spinning control at once; the mark
  // goes when the request has ended, also when it failed.
  void pauseShowsAtOnceAndClearsItsMark() {
    // The delay leaves time to look at the card while the request is open; the 500 then takes the
    // failure path.
    control({{"POST /tasks/state", Json{{"status", 500}, {"delay", 0.2}}}});
    snapshot(Json::array({deviceJson("B", "beta", "10.0.0.3")}),
             Json::array({sessionJson("s1", "10.0.0.3", "transferring")}));
    m_vm->pause("B");
    QCOMPARE(m_store->state().sessions.at(0).state, SessionState::Paused);
    // The mark maps the session id to the state asked for. The spinner and its tooltip come from
    // this mark, not from the session's state.
    QCOMPARE(m_store->state().sessionActionLoading.value("s1"), SessionState::Paused);
    // The clock was not advanced after the pause, so a local action reaches the card without
    // waiting for the store's throttle.
    const DeviceCardView v = m_vm->devices()->view("B");
    QVERIFY(v.controlLoading);
    QCOMPARE(v.loadingTooltip, QStringLiteral("Pause"));
    QTRY_VERIFY(!m_store->state().sessionActionLoading.contains("s1"));
    QVERIFY(!m_vm->devices()->view("B").controlLoading);
    const Json body = parseJson(m_rig->fake->requests().last()["body"].get<std::string>().c_str());
    // The request names the session, not the device whose key was passed to `pause()`.
    QCOMPARE(body, (Json{{"sessionId", "s1"}, {"state", "paused"}}));
  }

  // Resume of a session that is not paused: no optimistic state, but the
  // spinner until the request ends.
  void resumeOfARunningSessionIsSentAsItIs() {
    control({{"POST /tasks/state", Json{{"delay", 0.2}, {"body", {{"ok", true}}}}}});
    snapshot(Json::array({deviceJson("B", "beta", "10.0.0.3")}),
             Json::array({sessionJson("s1", "10.0.0.3", "transferring")}));
    m_vm->resume("B");
    QCOMPARE(m_store->state().sessions.at(0).state, SessionState::Transferring);
    // The tooltip names the action asked for, though the session's own state did not change.
    QCOMPARE(m_vm->devices()->view("B").loadingTooltip, QStringLiteral("Resume"));
    QTRY_VERIFY(!m_store->state().sessionActionLoading.contains("s1"));

    // A paused one turns "transferring" at once.
    snapshot(Json::array({deviceJson("B", "beta", "10.0.0.3")}), Json::array({sessionJson("s1", "10.0.0.3", "paused")}));
    QVERIFY(m_vm->devices()->view("B").controlResumes);
    m_vm->resume("B");
    QCOMPARE(m_store->state().sessions.at(0).state, SessionState::Transferring);
    QTRY_VERIFY(!m_store->state().sessionActionLoading.contains("s1"));
  }

  // The request outlives the card: the mark is cleared after the device
  // left the list.
  void markClearedAfterTheRowLeft() {
    control({{"POST /tasks/state", Json{{"delay", 0.4}, {"body", {{"ok", true}}}}}});
    snapshot(Json::array({deviceJson("B", "beta", "10.0.0.3")}),
             Json::array({sessionJson("s1", "10.0.0.3", "transferring")}));
    m_vm->cancel("B");
    QCOMPARE(m_store->state().sessionActionLoading.value("s1"), SessionState::Cancelled);
    // The device is gone but its session is still published, so the row disappears while the mark
    // has to stay.
    snapshot(Json::array(), Json::array({sessionJson("s1", "10.0.0.3", "transferring")}));
    QCOMPARE(rowOf("B"), -1);
    QVERIFY(m_store->state().sessionActionLoading.contains("s1"));
    // The mark has to be cleared by session id. Looking the row up again after the request would
    // find nothing and leave the mark in place.
    QTRY_VERIFY(!m_store->state().sessionActionLoading.contains("s1"));
  }

  // A double click on Cancel: the progress block goes and the action row
  // moves up under the pointer. A click on the row within the double-click
  // interval after that is ignored; a later one counts.
  void clickRightAfterTheCardChangedIsIgnored() {
    control({{"POST /device/untrust", Json{{"body", {{"ok", true}}}}},
             {"POST /tasks/state", Json{{"body", {{"ok", true}}}}}});
    snapshot(Json::array({deviceJson("B", "beta", "10.0.0.3", true)}),
             Json::array({sessionJson("s1", "10.0.0.3", "transferring")}));
    QVERIFY(m_vm->devices()->view("B").showProgress);
    // Puts a second between what came before and the Cancel, so that only the change made by the
    // Cancel can block the clicks below.
    m_rig->clock.advance(1s);
    m_vm->cancel("B");
    m_rig->clock.advance(LiveStateStore::kThrottle);
    QVERIFY(!m_vm->devices()->view("B").showProgress);
    // 150 ms is inside the double-click interval; with the 400 ms added further down, 550 ms have
    // passed and the click counts.
    m_rig->clock.advance(150ms);
    m_vm->untrust("B");  // the second click of the double click
    m_vm->sendFiles("B");
    QVERIFY(m_actions.calls.isEmpty());
    m_rig->clock.advance(400ms);
    m_vm->untrust("B");
    // The untrust request is sent asynchronously, so a click wrongly let through would show up as
    // a second request and not at the call itself.
    QTRY_COMPARE(asked(*m_rig->fake).count("POST /device/untrust"), 1);
    QTest::qWait(300);  // an earlier request would have come first
    QCOMPARE(asked(*m_rig->fake).count("POST /device/untrust"), 1);
  }

  // ---------------------------------------------------------------- hand-overs

  void handOvers() {
    control({{"POST /device/trust", Json{{"body", {{"ok", true}}}}}});
    Json retry = deviceJson("B", "beta", "10.0.0.3");
    // B is online and untrusted, T is trusted and offline, which makes T the one whose tap opens
    // the connect-code sheet.
    snapshot(Json::array({retry, deviceJson("T", "trusted", "10.0.0.9", true, "offline")}), Json::array(),
             selfJson("XYZ789"));
    m_vm->sendFiles("B");
    m_vm->sendText("B");
    m_vm->openDiagnostics();
    m_vm->openInvite();
    m_vm->showConnectCode();
    m_vm->tapCard("B");  // nothing: reachable
    m_vm->tapCard("T");  // the connect-code sheet: trusted and offline
    m_vm->dropPaths({QUrl::fromLocalFile("/tmp/a b.txt"), QUrl("https://example.com/x")});
    m_vm->retry("B");  // nothing: no failed send
    // Comparing the whole list also proves that tapping B and retrying B recorded nothing. The
    // second "code" comes from T. The drop offers both devices, the offline one included, and
    // leaves out the web address, which has no local path.
    QCOMPARE(m_actions.calls, (QStringList{"files:B", "text:B", "diagnostics", "invite", "code:XYZ789",
                                           "code:XYZ789",
                                           "drop:2:" + QDir::toNativeSeparators("/tmp/a b.txt")}));
    QCOMPARE(m_actions.lastCode.searchingText, QStringLiteral("Looking for the other device…"));
    // Stands in for the sheet reporting success; the view-model answers with a note that lasts
    // `kConnectedNoteMs`.
    m_actions.lastCode.onConnected();
    QCOMPARE(notes().text(), QStringLiteral("Device connected and added to trusted list"));
    m_rig->clock.advance(3s);
    QVERIFY(!notes().showing());

    m_vm->trust("B");
    QTRY_COMPARE(asked(*m_rig->fake).count("POST /device/trust"), 1);
    const Json body = parseJson(m_rig->fake->requests().last()["body"].get<std::string>().c_str());
    // The body is filled from the listed device, found by its key. The peer reported no platform,
    // which is sent as an empty string and not left out.
    QCOMPARE(body, (Json{{"deviceId", "B"}, {"deviceName", "beta"}, {"ip", "10.0.0.3"}, {"port", 53317},
                         {"platform", ""}}));
  }
};

// The class with `Q_OBJECT` is declared in this source file, so the generated moc code has to be
// included below it.
DROVEL_TEST_MAIN(DevicesViewModelTest)
#include "devices_view_model_test.moc"
