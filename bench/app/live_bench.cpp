// Benchmarks of the app's live state (see bench/README.md):
//   live_bench snapshot [SESSIONS] [RUNS]   merging a snapshot of many stored sessions
//   live_bench persist  [ENTRIES] [RUNS]    a history change and its write, UI-thread cost
//   live_bench folder PORT TARGET FILES WORK
//       run inside the namespace of the daemon on PORT: sends a folder of
//       FILES files to TARGET through that daemon and follows its event
//       stream with the real store, measuring the cost of each line, the
//       lateness of a 10 ms probe timer and the publications.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bridge/http_bridge.h"
#include "bridge/event_stream_client.h"
#include "providers/live_state_store.h"
#include "providers/transfer_history_store.h"
#include "providers/history_file.h"
#include "testsupport/await.h"
#include "utils/task_id.h"

using namespace drovel::app;

namespace {

// Drops what is saved and loads nothing, so the snapshot benchmark has no file work in its times
// and starts without a history.
class NullHistory : public HistoryStorage {
 public:
  void save(const RecentResults&) override {}
  QCoro::Task<std::optional<RecentResults>> load(QString, QDateTime) override { co_return std::nullopt; }
};

// A dead loopback port, so that an unstarted store never reaches anything.
int deadPort() { return 9; }

double ms(qint64 ns) { return static_cast<double>(ns) / 1e6; }

// Processor time of the calling thread alone. It stands still while the thread sleeps or waits for
// a processor, so set against the wall clock it tells work from waiting. Just the differences
// between two readings are used.
qint64 threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<qint64>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Times are in milliseconds. With n at 0 the other fields stay 0 and mean nothing.
struct Stats {
  double min = 0, median = 0, p90 = 0, max = 0;
  size_t n = 0;
};

// Takes the samples by value because it sorts them; the caller's order is kept.
Stats stats(std::vector<qint64> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = ms(v.front());
  // With an even number of samples this is the upper of the two middle ones: index 2 of 4.
  s.median = ms(v[v.size() / 2]);
  // Index n * 9 / 10 of the sorted samples: the 19th of 20. With 10 samples or fewer it is the
  // maximum.
  s.p90 = ms(v[std::min(v.size() - 1, v.size() * 9 / 10)]);
  s.max = ms(v.back());
  return s;
}

void print(const char* what, const Stats& s) {
  std::printf("%-44s n=%-6zu min %8.3f  median %8.3f  p90 %8.3f  max %8.3f ms\n", what, s.n, s.min, s.median, s.p90,
              s.max);
}

// The app's live-state objects wired together for a benchmark. Members are declared in the order
// they depend on one another and destroyed in reverse, so the history store goes before the live
// store, and that before the stream. Keep this order when adding one. The storage is the caller's;
// the benchmarks declare it ahead of the Rig so that it outlives it.
struct Rig {
  QTemporaryDir dir;
  QtScheduler scheduler;
  QtHttpClient http;
  PreferenceStore prefs{dir.filePath("app.ini")};
  SettingsNotifier settings{prefs};
  std::unique_ptr<HttpBridge> bridge;
  std::unique_ptr<EventStreamClient> stream;
  std::unique_ptr<LiveStateStore> store;
  std::unique_ptr<TransferHistoryStore> history;

  Rig(HistoryStorage& storage, int port, std::function<void(const QByteArray&, qint64)> observer = {}) {
    // Points downloads into the temporary directory, which is removed with the Rig.
    settings.setDownloadDir(dir.filePath("dl"));
    // The daemon's API secret comes in the environment (bench/app/run).
    const QByteArray token = qgetenv("DROVEL_API_TOKEN");
    bridge = std::make_unique<HttpBridge>(http, [port] { return port; }, scheduler);
    bridge->setApiToken([token] { return token; });
    EventStreamClient::Deps deps{scheduler, http, [port] { return port; }};
    deps.lineObserver = std::move(observer);
    deps.token = [token] { return token; };
    stream = std::make_unique<EventStreamClient>(deps);
    store = std::make_unique<LiveStateStore>(LiveStateStore::Deps{scheduler, *stream});
    history = std::make_unique<TransferHistoryStore>(
        TransferHistoryStore::Deps{scheduler, *store, storage, settings, *bridge});
  }
  // As the application starts them.
  void start() {
    // The history starts first, so that it is running before the stream delivers a line.
    history->start();
    stream->start();
  }
};

// Builds one state event with the given number of sessions. The session at index variant is the
// one transferring, so consecutive variants differ in two sessions: from 3 to 4, session 3 goes
// back to completed and session 4 starts. A variant past the last session leaves none
// transferring.
QByteArray snapshotLine(int sessions, int variant) {
  Json list = Json::array();
  for (int i = 0; i < sessions; ++i) {
    Json s = Json::object();
    // Sent as a string: a 19-digit number is beyond what a double holds exactly.
    s["sessionId"] = std::to_string(1797000000000000000LL + i);
    s["remoteDeviceId"] = "c5a546da98ad0f9b0184a8c8e6dcdc80";
    s["remoteIp"] = "10.231.0." + std::to_string(2 + i % 200);
    s["remotePort"] = 53317;
    s["state"] = (i == variant) ? "transferring" : (i % 5 == 0 ? "failed" : "completed");
    s["createdAt"] = "2026-12-17T08:08:40.380123456Z";
    s["updatedAt"] = "2026-12-17T08:08:44.389654321Z";
    list.push_back(std::move(s));
  }
  Json devices = Json::array();
  for (int i = 0; i < 20; ++i) {
    devices.push_back(Json{{"deviceId", "dev-" + std::to_string(i)},
                           {"deviceName", "Device " + std::to_string(i)},
                           {"ip", "10.231.0." + std::to_string(i + 2)},
                           {"port", 53317},
                           {"status", "online"},
                           {"lastSeenAt", "2026-12-17T08:08:42.743Z"}});
  }
  Json snap = Json::object();
  snap["devices"] = devices;
  snap["pending"] = nullptr;
  snap["self"] = Json{{"DeviceID", "me"}, {"DeviceName", "Alpha"}, {"IP", "10.231.0.1"}, {"Port", 53317}};
  snap["sessions"] = list;
  snap["type"] = "state";
  // The prefix of a server-sent event's data line. Its 6 characters are what benchSnapshot() cuts
  // off before parsing on its own.
  return "data: " + dumpJson(snap);
}

// Feeds prepared lines straight into the stream client. The Rig is never started, so no connection
// plays a part in the times.
int benchSnapshot(int sessions, int runs) {
  NullHistory history;
  Rig rig(history, deadPort());
  std::vector<QByteArray> lines;
  for (int r = 0; r <= runs; ++r) lines.push_back(snapshotLine(sessions, r));
  std::printf("snapshot line: %d sessions, %.1f KiB\n", sessions, lines[0].size() / 1024.0);
  std::vector<qint64> parse;
  // Parsing is timed separately because handleLine() includes it; the gap between the two medians
  // is roughly the cost of merging and publishing.
  for (const QByteArray& l : lines) {
    QElapsedTimer t;
    t.start();
    (void)parseJson(l.mid(6));
    parse.push_back(t.nsecsElapsed());
  }
  QElapsedTimer t;
  t.start();
  rig.stream->handleLine(lines[0]);
  const qint64 first = t.nsecsElapsed();
  std::vector<qint64> merges;
  for (int r = 1; r <= runs; ++r) {
    t.restart();
    rig.stream->handleLine(lines[r]);
    merges.push_back(t.nsecsElapsed());
  }
  std::printf("%-44s %8.3f ms\n", "first snapshot (empty live state)", ms(first));
  print("JSON parse alone", stats(parse));
  print("snapshot merge (parse + merge + publish)", stats(merges));
  std::printf("sessions in the live state: %lld, references: %lld\n",
              static_cast<long long>(rig.store->state().sessions.size()),
              static_cast<long long>(rig.store->state().sessionRefs.size()));
  return 0;
}

// Makes n entries in a fixed mix: every third is a send and every seventh failed, so every 21st is
// a failed send, which also carries the error and the retry data. Of 5000 entries 239 are of that
// larger kind.
RecentResults bigHistory(int n) {
  RecentResults out;
  for (int i = 0; i < n; ++i) {
    RecentTransferResult r;
    r.sessionId = QString::number(1797000000000000000LL + i);
    r.deviceKey = QStringLiteral("c5a546da98ad0f9b0184a8c8e6dcdc80");
    r.deviceName = QStringLiteral("Beta's computer");
    r.direction = i % 3 ? Direction::Receive : Direction::Send;
    r.peerIp = QStringLiteral("10.231.0.2");
    r.state = i % 7 ? SessionState::Completed : SessionState::Failed;
    r.sentBytes = 123456789;
    r.totalBytes = 123456789;
    r.itemCount = 3;
    for (int k = 0; k < 3; ++k) {
      r.rootPaths << QStringLiteral("/home/user/Downloads/Holiday %1/IMG_%2.jpg").arg(i).arg(k);
      r.topLevelNames << QStringLiteral("Holiday %1").arg(i);
    }
    r.openPath = r.rootPaths.first();
    r.revealPath = QStringLiteral("/home/user/Downloads/Holiday %1").arg(i);
    r.createdAt = QDateTime::currentDateTimeUtc();
    if (r.direction == Direction::Send && r.state == SessionState::Failed) {
      r.errorMessage = QStringLiteral("send request rejected: declined by user");
      r.retryPaths = r.rootPaths;
      r.retryDeviceId = r.deviceKey;
      r.retryTargetAddress = QStringLiteral("10.231.0.2:53317");
      for (const QString& p : r.rootPaths) r.retrySendItems << SendItem::fromPath(p).toRetryJson();
      r.taskId = newTaskId();
    }
    out << r;
  }
  return out;
}

// Times one history change in three parts: the call itself, the event-loop turn after it and the
// write. The first two are what the UI thread pays.
int benchPersist(int entries, int runs) {
  QTemporaryDir dir;
  HistoryFile store(dir.filePath("history.ini"));
  // The history is loaded into a store the way it is at start.
  {
    HistoryFile seed(dir.filePath("history.ini"));
    // save() alone does not finish the file: the turn of the event loop passes the list on and
    // flush() completes the write. Both must happen before the size is read and the Rig loads the
    // file.
    seed.save(bigHistory(entries));
    QCoreApplication::processEvents();
    seed.flush();
  }
  std::printf("history file: %d entries, %.1f KiB\n", entries, QFileInfo(dir.filePath("history.ini")).size() / 1024.0);
  Rig rig(store, deadPort());
  QElapsedTimer t;
  t.start();
  testing::await(rig.history->loadPersistedRecentResults());
  const qint64 load = t.nsecsElapsed();
  // Finishes a write that the load may have set off, so that it is not counted in the first run.
  store.flush();
  std::printf("%-44s %8.3f ms (read and repair on the worker, merge here)\n", "load of the history", ms(load));

  std::vector<qint64> change, turn, write;
  for (int r = 0; r < runs; ++r) {
    t.restart();
    // No entry has this id, so the list keeps its length and the runs stay comparable.
    rig.history->removeRecentResult(QStringLiteral("no such session"));  // a new list, published and saved
    change.push_back(t.nsecsElapsed());
    t.restart();
    QCoreApplication::processEvents();  // the turn that hands the list to the writer
    turn.push_back(t.nsecsElapsed());
    t.restart();
    store.flush();
    write.push_back(t.nsecsElapsed());
  }
  print("UI thread: change + publish + save", stats(change));
  print("UI thread: hand-over at the end of the turn", stats(turn));
  print("worker: encode and write the file", stats(write));
  return 0;
}

// Creates the folder, connects, sends it and pumps the event loop until the session appears among
// the recent results. The line observer collects a cost per line meanwhile, and the figures are
// worked out after the end. Returns 1 when there is no connection or no end is seen. The files
// stay in the work directory.
int benchFolder(int port, const QString& target, int files, const QString& work) {
  const QString folder = QDir(work).filePath(QStringLiteral("Folder%1").arg(files));
  QDir().mkpath(folder);
  for (int i = 0; i < files; ++i) {
    const QString sub = QStringLiteral("%1/d%2").arg(folder).arg(i / 500);
    // A new subfolder for every 500 files: f00499.bin lies in d0, f00500.bin in d1.
    if (i % 500 == 0) QDir().mkpath(sub);
    // The number is padded to five digits because the line observer reads exactly five; that holds
    // for up to 100000 files.
    QFile f(QStringLiteral("%1/f%2.bin").arg(sub).arg(i, 5, 10, QChar('0')));
    f.open(QIODevice::WriteOnly);
    f.write(QByteArray(1024, char('a' + i % 26)));
  }

  struct Sample {
    int file;  // index of the newest file named so far
    qint64 nanos;
    char kind;  // 'f' file event, 'p' session progress, 's' snapshot, 'o' other
  };
  std::vector<Sample> samples;
  // Reserved ahead, so that growing the vector seldom disturbs the times being taken.
  samples.reserve(static_cast<size_t>(files) * 4);
  int completed = 0;
  int fileIndex = -1;
  QTemporaryDir dir;
  HistoryFile history(dir.filePath("history.ini"));
  // Called with a line and the time its handling took. It writes to the locals above by reference;
  // they are declared before the Rig and so outlive it.
  Rig rig(history, port, [&](const QByteArray& line, qint64 nanos) {
    char kind = 'o';
    if (line.isEmpty()) return;  // the blank line after every message
    // A plain text search keeps the observer cheap. It relies on compact JSON, with no space after
    // the colon.
    if (line.contains("\"type\":\"file_")) {
      kind = 'f';
      if (line.contains("\"type\":\"file_completed\"")) ++completed;
      // The files are named f00000.bin, f00001.bin, ...
      const qsizetype at = line.indexOf(".bin\"");
      // The five characters before the extension are the index: f00123.bin gives 123. Lines that
      // name no file keep the last index, which places session progress at the newest file seen.
      if (at >= 5) fileIndex = line.mid(at - 5, 5).toInt();
    } else if (line.contains("\"type\":\"session_progress\"")) {
      kind = 'p';
    } else if (line.contains("\"type\":\"state\"")) {
      kind = 's';
    }
    samples.push_back({fileIndex, nanos, kind});
  });
  rig.start();
  QElapsedTimer wait;
  wait.start();
  while (!rig.stream->connected() && wait.elapsed() < 10000)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  if (!rig.stream->connected()) {
    std::printf("no event stream on port %d\n", port);
    return 1;
  }

  QElapsedTimer clock;
  clock.start();
  std::vector<qint64> publications;
  // Connected after the stream is up, so publications during the connection are not recorded. The
  // times share the clock of startNs and endNs.
  QObject::connect(rig.store.get(), &LiveStateStore::stateChanged,
                   [&] { publications.push_back(clock.nsecsElapsed()); });
  // Lateness of the probe, and how much of it this thread spent working
  // (the rest it waited for the processor: the machine's load, not ours).
  qint64 worstLate = 0, worstLateCpu = 0, worstBusy = 0;
  qint64 lastTick = clock.nsecsElapsed();
  qint64 lastCpu = threadCpuNs();
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  probe.setInterval(10);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    const qint64 cpu = threadCpuNs();
    // Measured from the previous tick: one that comes 17 ms after the last is 7 ms late.
    const qint64 late = now - lastTick - 10'000'000;
    if (late > worstLate) {
      worstLate = late;
      worstLateCpu = cpu - lastCpu;
    }
    // Kept apart from worstLateCpu, as the busiest interval need not be the one that ended latest.
    worstBusy = std::max(worstBusy, cpu - lastCpu);
    lastTick = now;
    lastCpu = cpu;
  });
  probe.start();

  const qint64 startNs = clock.nsecsElapsed();
  const Session s = testing::await(rig.bridge->startSendFiles(target, {SendItem::fromPath(folder)}, newTaskId()));
  rig.store->primeOutgoingSession(s);
  SendRetryContext ctx;
  ctx.targetAddress = target;
  ctx.paths = {folder};
  rig.history->registerSendContext(s.sessionId, ctx);
  QElapsedTimer limit;
  limit.start();
  // The session's arrival in the recent results marks the end, whatever its outcome. After ten
  // minutes the wait is given up and entry below is null.
  while (!findSession(rig.store->state().recentResults, s.sessionId) && limit.elapsed() < 600000) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  const qint64 endNs = clock.nsecsElapsed();
  // No events are processed from here on, so the list that entry points into does not change while
  // the report is printed.
  const RecentTransferResult* entry = findSession(rig.store->state().recentResults, s.sessionId);
  probe.stop();

  std::printf("send of %d files: %s in %.1f s\n", files, entry ? qPrintable(entry->state.text()) : "no end seen",
              ms(endNs - startNs) / 1000.0);
  size_t fileEvents = 0, progress = 0, snapshots = 0;
  for (const Sample& x : samples) {
    fileEvents += x.kind == 'f';
    progress += x.kind == 'p';
    snapshots += x.kind == 's';
  }
  std::printf("lines: %zu (file events %zu, file_completed %d of %d, session_progress %zu, snapshots %zu)\n",
              samples.size(), fileEvents, completed, files, progress, snapshots);
  // Statistics of the lines that came while the newest file was in [from, to), limited to the
  // given kinds. Snapshots and other lines are left out by default.
  auto window = [&](int from, int to, const char* kinds = "fp") {
    std::vector<qint64> v;
    for (const Sample& x : samples) {
      if (std::strchr(kinds, x.kind) && x.file >= from && x.file < to) v.push_back(x.nanos);
    }
    return stats(v);
  };
  // The late window surrounds the file at 99 percent: 9850 to 9949 of 10000. Below 5000 files it
  // reaches past the last index and holds fewer files: with 1000 it covers 940 to 999.
  const int hi = files * 99 / 100;
  const Stats early = window(50, 150);
  const Stats late = window(hi - 50, hi + 50);
  print("merge of one event around file 100", early);
  print(qPrintable(QStringLiteral("merge of one event around file %1").arg(hi)), late);
  print("  file events around file 100", window(50, 150, "f"));
  print(qPrintable(QStringLiteral("  file events around file %1").arg(hi)), window(hi - 50, hi + 50, "f"));
  print("  session progress around file 100", window(50, 150, "p"));
  print(qPrintable(QStringLiteral("  session progress around file %1").arg(hi)), window(hi - 50, hi + 50, "p"));
  // Compared kind by kind: lost events change the mix of the two windows.
  const Stats fe = window(50, 150, "f"), fl = window(hi - 50, hi + 50, "f");
  const Stats pe = window(50, 150, "p"), pl = window(hi - 50, hi + 50, "p");
  // An empty window has a median of 0, which must not become a divisor. A ratio near 1 means that
  // an event costs the same late in the send as early on.
  if (fe.median > 0 && pe.median > 0) {
    std::printf("ratio of the medians (late / early): file events %.2f, session progress %.2f\n",
                fl.median / fe.median, pl.median / pe.median);
  }
  (void)early;
  (void)late;
  std::vector<qint64> snapshotCosts;
  for (const Sample& x : samples) {
    if (x.kind == 's') snapshotCosts.push_back(x.nanos);
  }
  print("snapshot merge during the send", stats(snapshotCosts));
  std::printf("worst lateness of the 10 ms probe timer: %.1f ms (this thread busy %.1f ms of it); "
              "most work between two ticks: %.1f ms\n",
              ms(worstLate), ms(worstLateCpu), ms(worstBusy));

  // minGap is -1 until a gap has been seen and is then printed as 0. The first publication has no
  // predecessor; the first one within the send is measured against the one before it, even if that
  // came before the start.
  int closeTogether = 0;
  qint64 minGap = -1;
  size_t during = 0;
  for (size_t i = 0; i < publications.size(); ++i) {
    if (publications[i] < startNs || publications[i] > endNs) continue;
    ++during;
    if (i == 0) continue;
    const qint64 gap = publications[i] - publications[i - 1];
    if (minGap < 0 || gap < minGap) minGap = gap;
    if (gap < 33'000'000) ++closeTogether;
  }
  std::printf("publications during the send: %zu (%.1f per second), %d less than 33 ms after the one before "
              "(immediate types and snapshots), smallest gap %.1f ms\n",
              during, during / (ms(endNs - startNs) / 1000.0), closeTogether, ms(std::max<qint64>(minGap, 0)));
  // Success means that the end was seen; a session that ended as failed counts too.
  return entry ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // exec() is never called: the benchmarks run the event loop themselves where they need it.
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  const QString mode = args.value(0);
  // Arguments left out take the defaults; one that is not a number becomes 0.
  if (mode == QLatin1String("snapshot")) return benchSnapshot(args.value(1, "10000").toInt(), args.value(2, "20").toInt());
  if (mode == QLatin1String("persist")) return benchPersist(args.value(1, "5000").toInt(), args.value(2, "10").toInt());
  // The mode and its four arguments, none of which has a default. With fewer, the usage text is
  // printed and the exit code is 2.
  if (mode == QLatin1String("folder") && args.size() >= 5) {
    return benchFolder(args.value(1).toInt(), args.value(2), args.value(3).toInt(), args.value(4));
  }
  std::fprintf(stderr,
               "usage: live_bench snapshot [SESSIONS] [RUNS] | persist [ENTRIES] [RUNS] | "
               "folder PORT TARGET FILES WORK\n");
  return 2;
}
