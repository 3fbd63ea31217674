#pragma once
// The live state's parts wired as the application wires them (stream
// client, live state store, transfer history store), in virtual time, with
// tests/app/fake_daemon.py as the daemon (or a dead port) and a recording
// HistoryStorage.
#include <QList>
#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "bridge/event_stream_client.h"
#include "bridge/http_bridge.h"
#include "providers/history_file.h"
#include "providers/live_state_store.h"
#include "providers/preference_store.h"
#include "providers/settings_provider.h"
#include "providers/transfer_history_store.h"
#include "testsupport/fake_daemon_process.h"
#include "testsupport/stream_lines.h"
#include "utils/async_gate.h"
#include "utils/http_client.h"
#include "utils/scheduler.h"

namespace drovel::app::testing {

// Keeps every saved list; a load answers `next`, after `gate` opens when
// one is set.
class FakeHistoryStorage : public HistoryStorage {
 public:
  void save(const RecentResults& list) override { saves.append(list); }
  QCoro::Task<std::optional<RecentResults>> load(QString downloadDir, QDateTime) override;
  QList<RecentResults> saves;
  int loads = 0;
  QStringList loadDirs;
  std::optional<RecentResults> next;
  std::shared_ptr<AsyncGate> gate;
};

struct LiveRig : StreamDaemon {
  // No `control`: no daemon, every request goes to a dead port.
  explicit LiveRig(std::optional<Json> control = streamControl(), qsizetype maxLine = LineSplitter::kDefaultMaxLine);

  // As the application starts them: the history is loaded, the stream opened.
  void start();
  // Handles a line as if the stream had delivered it.
  void handleLine(const QByteArray& l) { stream->handleLine(l); }
  void advance(std::chrono::milliseconds ms) { sched.advance(ms); }
  const LiveState& state() const { return live->state(); }

  QTemporaryDir dir;
  PreferenceStore prefs;
  SettingsNotifier settings;
  VirtualScheduler sched;
  QtHttpClient http;
  CountingClient counting;
  FakeHistoryStorage storage;
  std::unique_ptr<HttpBridge> bridge;
  std::unique_ptr<EventStreamClient> stream;
  std::unique_ptr<LiveStateStore> live;
  std::unique_ptr<TransferHistoryStore> history;
};

QStringList sessionIds(const RecentResults& list);
SessionState stateOf(const LiveState& s, const QString& id);
// `n` completed receives "old0", "old1", ...
RecentResults storedEntries(int n);

}  // namespace drovel::app::testing
