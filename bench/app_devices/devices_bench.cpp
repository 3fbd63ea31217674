// Benchmark of the devices tab (see bench/README.md, "bench/app_devices"):
//   devices_bench [DEVICES] [SESSIONS] [ENTRIES] [RUNS]
// A live state of DEVICES peers (default 200), SESSIONS stored sessions
// (default 2,000, one of them transferring) and a history of ENTRIES
// results (default 10,000, every tenth a failed send that can be retried);
// the real live state publishes one session_progress event of the running
// transfer RUNS times (default 200) and the real DevicesViewModel rebuilds
// its card views and diffs its list. Reported: the view-model's share of
// each publication (all card views and the diff), the whole publication
// (parse, merge, publish, view-model) and the rows each one changed.
// Nothing is reached over the network.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bridge/http_bridge.h"
#include "pages/devices/devices_actions.h"
#include "pages/devices/devices_view_model.h"
#include "bridge/event_stream_client.h"
#include "providers/history_file.h"
#include "providers/live_state_store.h"
#include "providers/transfer_history_store.h"
#include "testsupport/await.h"

using namespace drovel::app;

namespace {

// Stands in for stored history: load returns a copy of the seeded results whatever its arguments,
// and save drops what it is given, so the entries come only from the constructor.
class SeededHistory : public HistoryStorage {
 public:
  explicit SeededHistory(RecentResults r) : m_results(std::move(r)) {}
  void save(const RecentResults&) override {}
  QCoro::Task<std::optional<RecentResults>> load(QString, QDateTime) override { co_return m_results; }

 private:
  RecentResults m_results;
};

// Fills the view-model's need for an actions object; every call does nothing, so no dialog or
// transfer can add to the measured time.
class NoActions : public DevicesActions {
 public:
  void pickAndSendFiles(const Device&) override {}
  void showTextComposer(const Device&) override {}
  void retryPendingTransfer(const Device&) override {}
  void continueTask(const QString&) override {}
  void showConnectCode(const ConnectCodeRequest&) override {}
  void openDiagnostics() override {}
  void openInvite() override {}
  void sendToMultipleDevices(const QStringList&) override {}
  void showDropTargetPicker(const QList<Device>&, const QStringList&) override {}
};

QString ipOf(int i) { return QStringLiteral("10.231.%1.%2").arg(i / 250).arg(2 + i % 250); }

// Builds the full state as one event-stream data line. Sessions go round the devices, so devices
// must be at least 1; with 200 devices and 2,000 sessions each device gets ten.
QByteArray snapshotLine(int devices, int sessions) {
  Json devs = Json::array();
  for (int i = 0; i < devices; ++i) {
    devs.push_back(Json{{"deviceId", "dev-" + std::to_string(i)},
                        {"deviceName", "Device " + std::to_string(i)},
                        {"ip", toStd(ipOf(i))},
                        {"port", 53317},
                        {"status", "online"},
                        {"platform", i % 2 ? "linux" : "windows"},
                        {"lastSeenAt", "2026-12-17T08:08:42.743Z"},
                        {"trusted", i % 3 == 0}});
  }
  Json list = Json::array();
  for (int i = 0; i < sessions; ++i) {
    // Session s-0 is the transferring one and, being even, a receive; progressLine repeats that id
    // and direction. Of the others, multiples of 5 failed: with 2,000 sessions, 399 failed and
    // 1,600 completed.
    list.push_back(Json{{"sessionId", "s-" + std::to_string(i)},
                        {"remoteDeviceId", "dev-" + std::to_string(i % devices)},
                        {"remoteIp", toStd(ipOf(i % devices))},
                        {"remotePort", 53317},
                        {"direction", i % 2 ? "send" : "receive"},
                        {"state", i == 0 ? "transferring" : (i % 5 == 0 ? "failed" : "completed")},
                        {"createdAt", "2026-12-17T08:08:40.380Z"},
                        {"updatedAt", "2026-12-17T08:08:44.389Z"}});
  }
  Json snap{{"type", "state"},
            {"devices", devs},
            {"sessions", list},
            {"pending", nullptr},
            {"self", Json{{"DeviceID", "me"}, {"DeviceName", "Alpha"}, {"IP", "10.231.0.1"}, {"Port", 53317}}}};
  return "data: " + dumpJson(snap);
}

// The total is 4 GiB, so the main loop's steps of 1 MiB stay below it for fewer than 4,096 runs.
QByteArray progressLine(qint64 sent) {
  Json ev{{"type", "session_progress"}, {"sessionId", "s-0"},          {"direction", "receive"},
          {"sentBytes", sent},          {"totalBytes", qint64(1) << 32}, {"fileCount", 3}};
  return "data: " + dumpJson(Json{{"type", "transfer_event"}, {"event", ev}});
}

// Makes the results newest first, one second apart, spread over the same device ids and addresses
// as the snapshot; devices must be at least 1.
RecentResults history(int entries, int devices) {
  RecentResults out;
  out.reserve(entries);
  const QDateTime now = QDateTime::currentDateTimeUtc();
  for (int i = 0; i < entries; ++i) {
    RecentTransferResult r;
    r.sessionId = QStringLiteral("h-%1").arg(i);
    r.deviceKey = QStringLiteral("dev-%1").arg(i % devices);
    r.deviceName = QStringLiteral("Device %1").arg(i % devices);
    r.direction = i % 2 ? Direction::Send : Direction::Receive;
    r.peerIp = ipOf(i % devices);
    // An index ending in 1 is odd, so each failed entry is also a send and gets the retry fields
    // below: entry 11 is a failed send to dev-11.
    r.state = i % 10 == 1 ? SessionState::Failed : SessionState::Completed;
    r.totalBytes = r.sentBytes = 1000 + i;
    r.itemCount = 1;
    r.topLevelNames = {QStringLiteral("file-%1.bin").arg(i)};
    r.createdAt = now.addSecs(-i);
    if (r.state == SessionState::Failed && r.direction == Direction::Send) {
      r.errorMessage = QStringLiteral("peer refused");
      r.retryPaths = {QStringLiteral("/tmp/file-%1.bin").arg(i)};
      r.retryDeviceId = r.deviceKey;
      r.retryTargetAddress = r.peerIp.value() + QStringLiteral(":53317");
    }
    out << r;
  }
  return out;
}

double ms(qint64 ns) { return double(ns) / 1e6; }

// Takes the samples by value, so sorting leaves the caller's order alone. Needs at least one
// sample. With 200 samples the median is v[100] and the p90 is v[180].
void print(const char* what, std::vector<qint64> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-40s n=%-4zu min %7.3f  median %7.3f  p90 %7.3f  max %7.3f ms\n", what, v.size(), ms(v.front()),
              ms(v[v.size() / 2]), ms(v[std::min(v.size() - 1, v.size() * 9 / 10)]), ms(v.back()));
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the QGuiApplication, whose constructor chooses the platform plugin; no
  // display is needed then.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  // The defaults cover only missing arguments; text that is not a number becomes 0. Devices and
  // runs must be at least 1.
  const int devices = args.value(1, "200").toInt();
  const int sessions = args.value(2, "2000").toInt();
  const int entries = args.value(3, "10000").toInt();
  const int runs = args.value(4, "200").toInt();

  QTemporaryDir dir;
  // The stores, the stream and the view-model share this clock, which moves only when advanced
  // below, so the throttle costs no real waiting.
  VirtualScheduler clock;
  QtScheduler real;
  QtHttpClient http;
  PreferenceStore prefs(dir.filePath(QStringLiteral("app.ini")));
  SettingsNotifier settings(prefs);
  SeededHistory stored(history(entries, devices));
  const auto deadPort = [] { return 9; };  // never reached: the store is not started
  HttpBridge bridge(http, deadPort, real);
  EventStreamClient stream({clock, http, deadPort});
  LiveStateStore store({clock, stream});
  TransferHistoryStore historyStore({clock, store, stored, settings, bridge});
  // The history has to be loaded before the first publication, so that the measured ones carry all
  // of it.
  drovel::app::testing::await(historyStore.loadPersistedRecentResults());

  // The view-model's share: from the store's publication to its end.
  QElapsedTimer t;
  qint64 vmStart = 0;
  std::vector<qint64> vmCost;
  // Direct connections run in the order they were made. This one precedes the view-model's
  // construction and the one that reads vmStart follows it, so the two bracket the view-model's
  // own handler. Moving either breaks the measurement.
  QObject::connect(&store, &LiveStateStore::stateChanged, [&] { vmStart = t.nsecsElapsed(); });
  NoActions actions;
  DevicesViewModel vm(DevicesViewModel::Deps{clock, store, historyStore, bridge, actions});
  QObject::connect(&store, &LiveStateStore::stateChanged, [&] { vmCost.push_back(t.nsecsElapsed() - vmStart); });
  t.start();

  // Fed straight into the stream's line handler, as if received; advancing by the throttle then
  // lets the store publish.
  stream.handleLine(snapshotLine(devices, sessions));
  clock.advance(LiveStateStore::kThrottle);
  std::printf("devices %d (rows %d), sessions %d, history entries %d\n", devices, vm.devices()->count(), sessions,
              int(store.state().recentResults.size()));

  int changedRows = 0;
  // Both ends of the range count: rows 2 to 4 add 3. Connected after the first snapshot, so only
  // the progress rounds are counted.
  QObject::connect(vm.devices(), &QAbstractItemModel::dataChanged,
                   [&](const QModelIndex& a, const QModelIndex& b) { changedRows += b.row() - a.row() + 1; });
  std::vector<qint64> whole;
  // Drops the samples of the initial build, which would distort the figures for single progress
  // events.
  vmCost.clear();
  int rowsChanged = 0, oddPublications = 0;
  for (int r = 0; r < runs; ++r) {
    changedRows = 0;
    const qint64 start = t.nsecsElapsed();
    // Each round sends a new byte count, so there is always something to change. The timed span
    // also includes building this line.
    stream.handleLine(progressLine(qint64(r + 1) << 20));
    clock.advance(LiveStateStore::kThrottle);
    whole.push_back(t.nsecsElapsed() - start);
    rowsChanged += changedRows;
    // The average alone could mislead: rounds changing 0 and 2 rows average 1.00, yet both are
    // counted here.
    if (changedRows != 1) ++oddPublications;
  }
  // One sample per publication, so an n other than the number of runs shows that rounds and
  // publications did not match one to one.
  print("view-model: card views and diff", vmCost);
  print("whole publication", whole);
  std::printf("rows changed per publication: %.2f (publications not changing exactly one row: %d)\n",
              double(rowsChanged) / runs, oddPublications);
  return 0;
}
