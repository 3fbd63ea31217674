#pragma once
// The devices tab's state and actions, made once by the application root
// and alive as long as the program (leaving the tab keeps a running
// refresh, the multi-select mode and the selection):
//  - the own device's card (name, address, health colour, the "Network
//    Updated" badge for 4 s after its address or connect code changed, the
//    disconnected strip with its restart) or, while the daemon has not
//    described itself yet, the service card that follows the daemon
//    manager;
//  - DeviceListModel: one row per listed device in display order, each
//    row's card decided in C++ (device_card.h) from its binding
//    (device_binding.h), its dot neutral while the own daemon does not
//    answer (nothing is known of the peers then); per publication every card is recomputed and only
//    the rows whose whole card changed are announced;
//  - refresh (single flight, held 1 s after it ends; pull to refresh with
//    one threshold for the indicator and the refresh), multi-select and
//    delete, the session controls, trust, retry and dismiss, the file
//    progress dialog; everything handed over to other screens goes through
//    DevicesActions.
// Texts are looked up in the active language and rebuilt when it changes.
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUrl>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "bridge/bridge.h"
#include "bridge/daemon_manager.h"
#include "pages/devices/device_binding.h"
#include "pages/devices/device_card.h"
#include "pages/devices/devices_actions.h"
#include "pages/devices/unfinished_tasks.h"
#include "providers/daemon_health_provider.h"
#include "providers/live_state_store.h"
#include "providers/transfer_history_store.h"
#include "utils/keyed_list_model.h"
#include "utils/scheduler.h"

namespace drovel::app {

class LanguageController;
class Navigator;

// The rows of the device list: the cards, plus "selected" for the
// multi-select rows (announced only for the rows whose membership
// changed).
class DeviceListModel : public KeyedListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the devices view-model")

 public:
  explicit DeviceListModel(QObject* parent = nullptr);
  void setSelection(const QSet<QString>& keys);
  DeviceCardView view(const QString& key) const { return valueOf(key).value<DeviceCardView>(); }

 protected:
  QVariant extraData(int row, int role) const override;
  QHash<int, QByteArray> extraRoleNames() const override;

 private:
  QSet<QString> m_selection;
};

// The service card, shown while the daemon has not described itself.
struct ServiceCardView {
  bool spinner = false;  // a progress ring, else a warning glyph
  QString title;
  QString line;
  QString buttonText;
  bool buttonEnabled = false;
  bool operator==(const ServiceCardView&) const = default;
};
ServiceCardView serviceCardView(DaemonManager::Status status, const QString& lastError);

// The strip of the own device's card while the daemon is offline.
struct DisconnectedStripView {
  QString message;
  bool showButton = false;
  QString buttonText;
  bool buttonEnabled = false;
  bool operator==(const DisconnectedStripView&) const = default;
};
DisconnectedStripView disconnectedStripView(const DaemonHealthState& health, bool restarting);

// The tone of the own device's health (theme/tone.h).
QString healthTone(DaemonHealthStatus status);

class DevicesViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")

  Q_PROPERTY(DeviceListModel* devices READ devices CONSTANT)
  Q_PROPERTY(UnfinishedTasksModel* unfinished READ unfinished CONSTANT)
  Q_PROPERTY(int deviceCount READ deviceCount NOTIFY devicesChanged)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)
  Q_PROPERTY(bool pullIndicator READ pullIndicator NOTIFY pullIndicatorChanged)
  Q_PROPERTY(bool multiSelectMode READ multiSelectMode NOTIFY selectionChanged)
  Q_PROPERTY(int selectedCount READ selectedCount NOTIFY selectionChanged)
  Q_PROPERTY(QString headerText READ headerText NOTIFY headerChanged)

  Q_PROPERTY(bool hasSelf READ hasSelf NOTIFY selfChanged)
  Q_PROPERTY(QString selfName READ selfName NOTIFY selfChanged)
  Q_PROPERTY(QString selfAddress READ selfAddress NOTIFY selfChanged)
  Q_PROPERTY(bool networkChanged READ networkChanged NOTIFY selfChanged)
  Q_PROPERTY(QString healthTone READ currentHealthTone NOTIFY healthChanged)
  Q_PROPERTY(int healthStatus READ healthStatus NOTIFY healthChanged)
  Q_PROPERTY(bool showStrip READ showStrip NOTIFY healthChanged)
  Q_PROPERTY(QString stripMessage READ stripMessage NOTIFY healthChanged)
  Q_PROPERTY(bool stripButtonVisible READ stripButtonVisible NOTIFY healthChanged)
  Q_PROPERTY(QString stripButtonText READ stripButtonText NOTIFY healthChanged)
  Q_PROPERTY(bool stripButtonEnabled READ stripButtonEnabled NOTIFY healthChanged)
  Q_PROPERTY(bool showDegraded READ showDegraded NOTIFY healthChanged)
  Q_PROPERTY(QString degradedText READ degradedText NOTIFY healthChanged)

  Q_PROPERTY(bool serviceSpinner READ serviceSpinner NOTIFY serviceChanged)
  Q_PROPERTY(QString serviceTitle READ serviceTitle NOTIFY serviceChanged)
  Q_PROPERTY(QString serviceLine READ serviceLine NOTIFY serviceChanged)
  Q_PROPERTY(QString serviceButtonText READ serviceButtonText NOTIFY serviceChanged)
  Q_PROPERTY(bool serviceButtonEnabled READ serviceButtonEnabled NOTIFY serviceChanged)

 public:
  struct Deps {
    Scheduler& scheduler;
    LiveStateStore& live;
    // Dismissing a disconnected device clears its retry data.
    TransferHistoryStore& history;
    DrovelBridge& bridge;
    DevicesActions& actions;
    // Dialogs, sheets and notes; may be null (nothing is opened or shown).
    Navigator* navigator = nullptr;
    // The service card follows it; may be null.
    DaemonManager* manager = nullptr;
    // The own card's health; may be null (unknown).
    DaemonHealthNotifier* health = nullptr;
    // Rebuilds the texts when the language changes; may be null.
    LanguageController* language = nullptr;
    // Starts the daemon (the manager's start when empty).
    std::function<QCoro::Task<void>()> startDaemon = {};
  };

  static constexpr std::chrono::milliseconds kRefreshHold{1000};
  // A pull past the top of the list by this much (px) refreshes on release;
  // the pull indicator shows from the same distance.
  static constexpr qreal kPullThreshold = 64;
  static constexpr std::chrono::milliseconds kBadgeTime{4000};
  static constexpr int kDeletedNoteMs = 2000;
  static constexpr int kConnectedNoteMs = 3000;

  explicit DevicesViewModel(Deps deps, QObject* parent = nullptr);
  ~DevicesViewModel() override;

  DeviceListModel* devices() { return &m_model; }
  UnfinishedTasksModel* unfinished() { return &m_unfinished; }
  int deviceCount() const { return m_model.count(); }
  bool refreshing() const { return m_refreshing; }
  bool pullIndicator() const { return m_pullArmed || m_pullRefresh; }
  bool multiSelectMode() const { return m_multiSelectMode; }
  int selectedCount() const { return int(m_selection.size()); }
  const QStringList& selection() const { return m_selection; }
  QString headerText() const;

  bool hasSelf() const { return m_self.has_value(); }
  QString selfName() const { return m_self ? m_self->deviceName : QString(); }
  QString selfAddress() const;
  bool networkChanged() const { return m_networkChanged; }
  QString currentHealthTone() const { return healthTone(healthState().status); }
  int healthStatus() const { return int(healthState().status); }
  bool showStrip() const { return healthState().status == DaemonHealthStatus::Offline; }
  QString stripMessage() const { return strip().message; }
  bool stripButtonVisible() const { return strip().showButton; }
  QString stripButtonText() const { return strip().buttonText; }
  bool stripButtonEnabled() const { return strip().buttonEnabled; }
  bool showDegraded() const { return healthState().status == DaemonHealthStatus::Degraded; }
  QString degradedText() const;

  bool serviceSpinner() const { return service().spinner; }
  QString serviceTitle() const { return service().title; }
  QString serviceLine() const { return service().line; }
  QString serviceButtonText() const { return service().buttonText; }
  bool serviceButtonEnabled() const { return service().buttonEnabled; }

  // The binding a row's card was last built from.
  std::optional<DeviceCardSnapshot> snapshotOf(const QString& key) const;
  std::optional<Device> deviceOf(const QString& key) const;

  // ---- the screen's operations
  // Refreshes discovery (starting the daemon when that fails); a call
  // while one runs returns at once. The returned task ends when the
  // refresh has ended, including the 1 s hold.
  QCoro::Task<void> refreshDevices();
  Q_INVOKABLE void refresh();
  // Pull to refresh: `distance` is how far the list is pulled past its top
  // (px). A move past the threshold shows the indicator; a release past
  // it refreshes, and the indicator stays until the refresh has ended
  // (hold included); a release short of it does nothing.
  Q_INVOKABLE void pullMoved(qreal distance);
  Q_INVOKABLE void pullReleased(qreal distance);
  Q_INVOKABLE void showConnectCode();
  Q_INVOKABLE void openDiagnostics();
  Q_INVOKABLE void openInvite();
  Q_INVOKABLE void dropPaths(const QList<QUrl>& urls);
  // Files dropped on the window while no review dialog takes them.
  void dropLocalPaths(const QStringList& paths);

  // Multi-select mode with nothing selected yet (the header's "Select").
  Q_INVOKABLE void startMultiSelect();
  Q_INVOKABLE void enterMultiSelect(const QString& key);
  Q_INVOKABLE void toggleMultiSelect(const QString& key);
  Q_INVOKABLE void exitMultiSelect();
  Q_INVOKABLE bool isSelected(const QString& key) const { return m_selection.contains(key); }
  QCoro::Task<void> deleteSelectedDevices();
  Q_INVOKABLE void deleteSelected();
  Q_INVOKABLE void sendToSelected();

  // ---- a card's controls, by device key
  // The controls of the action row and the failure block (trust, send,
  // retry, dismiss) ignore a click that comes within the double-click
  // interval after the card's blocks appeared or went: the row moved under
  // the pointer, so a double click on Cancel must not untrust the peer.
  Q_INVOKABLE void tapCard(const QString& key);
  Q_INVOKABLE void longPressCard(const QString& key) { enterMultiSelect(key); }
  Q_INVOKABLE void pause(const QString& key) { runSessionAction(key, SessionState::Paused); }
  Q_INVOKABLE void resume(const QString& key) { runSessionAction(key, SessionState::Transferring); }
  Q_INVOKABLE void cancel(const QString& key) { runSessionAction(key, SessionState::Cancelled); }
  // Shows `action` (the state asked for) at once and asks the daemon for it.
  void runSessionAction(const QString& key, const SessionState& action);
  Q_INVOKABLE void showFileDetails(const QString& key);
  Q_INVOKABLE void retry(const QString& key);
  Q_INVOKABLE void dismiss(const QString& key);
  Q_INVOKABLE void trust(const QString& key);
  Q_INVOKABLE void untrust(const QString& key);
  Q_INVOKABLE void sendFiles(const QString& key);
  Q_INVOKABLE void sendText(const QString& key);

  // ---- an unfinished card's controls, by session id
  Q_INVOKABLE void continueTask(const QString& sessionId);
  // Asks the peer to delete the task's partial files (when the entry has
  // a target and a task id) and removes the entry.
  Q_INVOKABLE void cancelTask(const QString& sessionId);

  // ---- the own card and the service card
  QCoro::Task<void> restartDaemon();
  Q_INVOKABLE void restartNow();
  Q_INVOKABLE void serviceButton();

  // Recomputes every card now (a publication does this by itself).
  void rebuild();

 signals:
  void devicesChanged();
  void refreshingChanged();
  void pullIndicatorChanged();
  void selectionChanged();
  void headerChanged();
  void selfChanged();
  void healthChanged();
  void serviceChanged();

 private:
  struct RowCache {
    Device device;
    DeviceCardSnapshot snapshot;
    DeviceCardView view;
  };

  void onState();
  void onSelf();
  void onHealth();
  void onLanguage();
  void setRefreshing(bool on);
  void setPull(bool armed, bool refresh);
  // False while `key`'s card has just changed its layout (see above).
  bool clickLanded(const QString& key) const;
  void setSelection(QStringList keys, bool mode);
  void note(const QString& text, int durationMs);
  DaemonHealthState healthState() const;
  DisconnectedStripView strip() const;
  ServiceCardView service() const;
  QCoro::Task<void> startDaemon();

  Deps m_deps;
  DeviceListModel m_model;
  UnfinishedTasksModel m_unfinished;
  DeviceBindingIndex m_index;
  DeviceCardTexts m_texts;
  QHash<QString, RowCache> m_rows;
  int m_textsGeneration = 0;

  bool m_refreshing = false;
  bool m_pullArmed = false;
  bool m_pullRefresh = false;
  // When each card last showed or hid a block (monotonic ms).
  QHash<QString, qint64> m_layoutChangedAt;
  bool m_multiSelectMode = false;
  QStringList m_selection;

  std::optional<SelfInfo> m_self;
  std::optional<QString> m_selfSignature;
  bool m_networkChanged = false;
  std::optional<Scheduler::TimerId> m_badgeTimer;
  bool m_restarting = false;
  // The health watchdog finds the own daemon slow or offline: every
  // peer's presence shows as unknown.
  bool m_daemonDown = false;
};

}  // namespace drovel::app
