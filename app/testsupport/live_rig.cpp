/*
 * Assembles the live-state and history stores on top of a StreamDaemon, with a history storage
 * whose loading a test can hold back. Construction only wires the parts; start() sets them going.
 */
#include "testsupport/live_rig.h"

#include "testsupport/live_fixtures.h"

namespace drovel::app::testing {

QCoro::Task<std::optional<RecentResults>> FakeHistoryStorage::load(QString downloadDir, QDateTime) {
  ++loads;
  loadDirs << downloadDir;
  // The local copy keeps the gate alive while this waits, even if the test replaces `gate`. `next`
  // is read only afterwards, so it can still be set during the wait.
  std::shared_ptr<AsyncGate> g = gate;
  if (g) co_await g->wait();
  co_return next;
}

LiveRig::LiveRig(std::optional<Json> control, qsizetype maxLine)
    : StreamDaemon(std::move(control)), prefs(dir.filePath("app.ini")), settings(prefs), counting(http, sched) {
  settings.setDownloadDir(dir.filePath("dl"));
  auto port = [this] { return this->port(); };
  bridge = std::make_unique<HttpBridge>(http, port, sched);
  // Only the stream goes through `counting`; the bridge uses `http` directly, so its requests are
  // not counted.
  EventStreamClient::Deps streamDeps{sched, counting, port};
  streamDeps.maxLineBytes = maxLine;
  stream = std::make_unique<EventStreamClient>(streamDeps);
  live = std::make_unique<LiveStateStore>(LiveStateStore::Deps{sched, *stream});
  history =
      std::make_unique<TransferHistoryStore>(TransferHistoryStore::Deps{sched, *live, storage, settings, *bridge});
}

void LiveRig::start() {
  // History starts first, so it is already running when the stream begins.
  history->start();
  stream->start();
}

QStringList sessionIds(const RecentResults& list) {
  QStringList out;
  for (const auto& r : list) out << r.sessionId;
  return out;
}

SessionState stateOf(const LiveState& s, const QString& id) {
  for (const Session& x : s.sessions) {
    if (x.sessionId == id) return x.state;
  }
  // An unknown id gives a default-constructed state.
  return {};
}

RecentResults storedEntries(int n) {
  RecentResults out;
  for (int i = 0; i < n; ++i) {
    RecentTransferResult e = fixtures::entry(QStringLiteral("old%1").arg(i), "receive", QString());
    e.state = SessionState::Completed;
    out << e;
  }
  return out;
}

}  // namespace drovel::app::testing
