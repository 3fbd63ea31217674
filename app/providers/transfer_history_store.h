#pragma once
// TransferHistoryStore keeps the transfer history usable and stored. The
// entries live in the live state (LiveState::recentResults), where the
// merges build a session's entry when it ends; this store
//  - keeps each send's retry context from its start until its session
//    ends, and gives it to those merges;
//  - loads the stored entries, repaired against the disk, at start and
//    whenever the settings' download folder changes (entries built
//    meanwhile stay behind the loaded ones);
//  - rebuilds an ended session's entry as more of its files become known
//    (at every "file_completed", and once more 350 ms after a completion);
//  - applies the list operations of the history and device screens.
// Every change of the list outside the merges goes through modify(): it is
// computed from the newest list, published at once and then written to
// the HistoryStorage without waiting. A write that fails is logged by the
// storage; the list in memory stays as it is.
//
// Wiring: one per process, after the live state it attaches to (and
// detaches from when it goes):
//   HistoryFile file(HistoryFile::defaultPath());
//   TransferHistoryStore history({scheduler, live, file, settings, bridge});
//   history.start();
// `file` outlives the store (its destructor writes what still waits).
#include <QHash>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "bridge/bridge.h"
#include "providers/history_file.h"
#include "providers/live_state_store.h"
#include "providers/settings_provider.h"
#include "providers/transfer_history.h"
#include "utils/scheduler.h"

namespace drovel::app {

class TransferHistoryStore : public QObject, public LiveStateStore::History {
  Q_OBJECT

 public:
  struct Deps {
    Scheduler& scheduler;
    LiveStateStore& live;
    HistoryStorage& storage;
    // The download folder, and its changes.
    SettingsNotifier& settings;
    // cleanupPeerTask of cancelPendingTask.
    DrovelBridge& bridge;
  };

  static constexpr std::chrono::milliseconds kRefreshDelay{350};

  // Attaches to the live state; nothing is loaded until start().
  explicit TransferHistoryStore(Deps deps, QObject* parent = nullptr);
  ~TransferHistoryStore() override;

  // Loads the stored history and follows the download folder. Called once.
  void start();
  // Stops for good: no load or refresh continues (also done by the
  // destructor).
  void dispose();

  // The one way the list changes outside the merges: `change` gets the
  // newest list and returns the new one, or none when nothing changes
  // (then nothing is published or written). True when it changed.
  bool modify(const std::function<std::optional<RecentResults>(const RecentResults&)>& change);

  // ---- sends
  // Keeps the retry context of a send that was just started. A send that
  // already ended gets the retry data in its entry; a new send to a device
  // displaces that device's earlier unfinished tasks.
  void registerSendContext(const QString& sessionId, const SendRetryContext& context);
  std::optional<SendRetryContext> sendContext(const QString& sessionId) const override;

  // ---- loading and refreshing
  QCoro::Task<void> loadPersistedRecentResults();
  void refreshTerminalRecentResult(const QString& sessionId, const QString& downloadDir);
  // The settings' download folder, resolved.
  QString downloadDir() const override;

  // ---- the screens' operations
  void removeRecentResult(const QString& sessionId);
  void clearRecentSendResults();
  void clearRecentReceiveResults();
  void removePendingTask(const QString& sessionId);
  void cancelPendingTask(const QString& sessionId);
  void dismissDisconnectedDevice(const QString& deviceId);
  void displacePendingTasksForDevice(const QString& deviceId);

 private:
  void fileCompleted(const QString& sessionId) override;
  void sessionEnded(const QString& sessionId, bool success, bool firstReport) override;
  void persist();

  Deps m_deps;
  bool m_started = false;
  bool m_disposed = false;
  QString m_lastDownloadDir;
  QHash<QString, SendRetryContext> m_sendContexts;
};

}  // namespace drovel::app
