#pragma once
// The stores the history tab reads, wired as the application wires them,
// on any Scheduler: settings in a temporary preference file (the download
// folder set), the bridge and an unstarted stream client on `port`, the
// live state and the transfer history store over a recording storage.
// setHistory() publishes a history list as the history store does.
#include <QTemporaryDir>
#include <functional>

#include "bridge/event_stream_client.h"
#include "bridge/http_bridge.h"
#include "providers/live_state_store.h"
#include "providers/preference_store.h"
#include "providers/settings_provider.h"
#include "providers/transfer_history_store.h"
#include "testsupport/live_rig.h"
#include "utils/http_client.h"
#include "utils/scheduler.h"

namespace drovel::app::testing {

struct HistoryRig {
  HistoryRig(Scheduler& scheduler, std::function<int()> port, const QString& downloadDir);

  void setHistory(const RecentResults& list) { live.publishHistory(list); }
  const RecentResults& history() const { return live.state().recentResults; }

  QTemporaryDir dir;
  PreferenceStore prefs;
  SettingsNotifier settings;
  QtHttpClient http;
  HttpBridge bridge;
  EventStreamClient stream;
  LiveStateStore live;
  FakeHistoryStorage storage;
  TransferHistoryStore store;
};

}  // namespace drovel::app::testing
