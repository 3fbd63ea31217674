/*
 * Turns the live store's state into the devices screen's rows, header, strips and badges, and
 * routes the screen's clicks to the bridge, the history or the actions object. Store changes run
 * through onState, which rebuilds the row list against the cache in m_rows; the card handlers then
 * look their device up in that cache by row key. The daemon's health feeds in as m_daemonDown, and
 * a flip of it, like a language switch, drops the cache first. Long work runs as coroutines that
 * check a QPointer to the view-model after awaiting, because the screen may be gone by then.
 */
#include "pages/devices/devices_view_model.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QStyleHints>
#include <QLoggingCategory>

#include "l10n/language_controller.h"
#include "navigation/navigator.h"
#include "pages/devices/connect_code_flow.h"
#include "pages/file_progress/file_progress_sheet.h"
#include "theme/tone.h"
#include "utils/failures.h"
#include "utils/file_picker.h"

namespace drovel::app {

namespace {

// Not awaited by the card: the request outlives the card, and its end
// clears the mark whenever it comes.
QCoro::Task<void> sendSessionState(QPointer<LiveStateStore> live, DrovelBridge& bridge, QString sessionId,
                                   SessionState action) {
  // Swallowing the exception lets success and failure both reach the clear below; otherwise a
  // failed request would leave the session's loading mark set.
  try {
    co_await bridge.updateSessionState(sessionId, action);
  } catch (...) {
    // Not shown: the daemon's own report replaces the optimistic state.
  }
  // The store may have been destroyed while the request ran, hence the QPointer.
  if (live) live->clearSessionActionLoading(sessionId);
}

}  // namespace

// ------------------------------------------------------------ list model

DeviceListModel::DeviceListModel(QObject* parent) : KeyedListModel(DeviceCardView::staticMetaObject, parent) {}

// Compares the old and new key sets and announces just the rows whose membership flipped: going
// from {A, B} to {B, C} touches A and C but not B. m_selection is replaced before the signals
// because views read the new value back through extraData while handling them.
void DeviceListModel::setSelection(const QSet<QString>& keys) {
  const QSet<QString> before = m_selection;
  m_selection = keys;
  for (int row = 0; row < count(); ++row) {
    const QString k = keyAt(row);
    if (before.contains(k) != keys.contains(k)) {
      const QModelIndex i = index(row);
      emit dataChanged(i, i, {firstExtraRole()});
    }
  }
}

// The mark is looked up by key and not stored per row, so it follows a device when the list is
// reordered.
QVariant DeviceListModel::extraData(int row, int role) const {
  if (role == firstExtraRole()) return m_selection.contains(keyAt(row));
  return {};
}

QHash<int, QByteArray> DeviceListModel::extraRoleNames() const { return {{firstExtraRole(), "selected"}}; }

// ------------------------------------------------------------ pure views

ServiceCardView serviceCardView(DaemonManager::Status status, const QString& lastError) {
  // Running shares the texts of Starting and Stopped and just loses the spinner. Error is the one
  // status with an enabled button, and serviceButton relies on that to decide whether a click
  // counts.
  ServiceCardView v;
  switch (status) {
    case DaemonManager::Status::Starting:
    case DaemonManager::Status::Stopped:
    case DaemonManager::Status::Running:
      v.spinner = status != DaemonManager::Status::Running;
      v.title = QCoreApplication::translate("DevicesPage", "Starting background service");
      v.line = QCoreApplication::translate("DevicesPage", "The app is preparing local transfer services.");
      v.buttonText = QCoreApplication::translate("DevicesPage", "Refresh");
      v.buttonEnabled = false;
      break;
    case DaemonManager::Status::Error:
      v.spinner = false;
      v.title = QCoreApplication::translate("DevicesPage", "Service Not Connected");
      // The daemon's own error text wins; the generic line fills in when there is none.
      v.line = lastError.isEmpty() ? QCoreApplication::translate("DevicesPage", "Please start core daemon")
                                   : lastError;
      v.buttonText = QCoreApplication::translate("DevicesPage", "Retry");
      v.buttonEnabled = true;
      break;
  }
  return v;
}

// A restart in flight is tested first, so it hides an exhausted budget as well as the button. The
// restarting flag is the view-model's own manual restart, and it matters just while the button is
// shown: it changes the label and disables the button.
DisconnectedStripView disconnectedStripView(const DaemonHealthState& health, bool restarting) {
  DisconnectedStripView v;
  if (health.restartInFlight) {
    v.message = QCoreApplication::translate("DevicesPage", "Auto-reconnecting (%1/%2)…")
                    .arg(health.autoRestartAttempts)
                    .arg(DaemonHealthNotifier::kRestartBudget);
  } else if (health.restartBudgetExhausted) {
    v.message = QCoreApplication::translate("DevicesPage", "Auto-reconnect failed, tap to restart manually");
  } else {
    v.message = QCoreApplication::translate("DevicesPage", "Local service disconnected, reconnecting…");
  }
  v.showButton = !health.restartInFlight;
  if (v.showButton) {
    v.buttonText = restarting ? QCoreApplication::translate("DevicesPage", "Restarting…")
                              : QCoreApplication::translate("DevicesPage", "Restart now");
    v.buttonEnabled = !restarting;
  }
  return v;
}

// Unknown leaves the switch and shares the neutral tone with a value outside the enum.
QString healthTone(DaemonHealthStatus status) {
  switch (status) {
    case DaemonHealthStatus::Online:
      return tone::kOk;
    case DaemonHealthStatus::Degraded:
      return tone::kWarning;
    case DaemonHealthStatus::Offline:
      return tone::kError;
    case DaemonHealthStatus::Unknown:
      break;
  }
  return tone::kNeutral;
}

// ------------------------------------------------------------ view-model

DevicesViewModel::DevicesViewModel(Deps deps, QObject* parent)
    : QObject(parent), m_deps(std::move(deps)), m_texts(DeviceCardTexts::current()) {
  connect(&m_deps.live, &LiveStateStore::stateChanged, this, &DevicesViewModel::onState);
  connect(&m_deps.live, &LiveStateStore::selfChanged, this, &DevicesViewModel::onSelf);
  if (m_deps.health) {
    // The cards first: whoever hears healthChanged sees them as they are.
    connect(m_deps.health, &DaemonHealthNotifier::changed, this, &DevicesViewModel::onHealth);
    connect(m_deps.health, &DaemonHealthNotifier::changed, this, &DevicesViewModel::healthChanged);
  }
  if (m_deps.manager) connect(m_deps.manager, &DaemonManager::changed, this, &DevicesViewModel::serviceChanged);
  if (m_deps.language)
    connect(m_deps.language, &LanguageController::languageChanged, this, &DevicesViewModel::onLanguage);
  // The signals report later changes only, so whatever the store already holds is pulled in once
  // here.
  onSelf();
  onState();
}

DevicesViewModel::~DevicesViewModel() {
  // The pending callback captures this, so it must not fire after destruction.
  if (m_badgeTimer) m_deps.scheduler.cancel(*m_badgeTimer);
}

QString DevicesViewModel::headerText() const {
  if (m_multiSelectMode) return QCoreApplication::translate("DevicesPage", "%1 selected").arg(m_selection.size());
  return QCoreApplication::translate("DevicesPage", "Nearby Devices (%1)").arg(m_model.count());
}

QString DevicesViewModel::selfAddress() const { return m_self ? peerAddress(m_self->ip, m_self->port) : QString(); }

QString DevicesViewModel::degradedText() const { return QCoreApplication::translate("DevicesPage", "Daemon slow to respond, retrying…"); }

// Without a health notifier the default state stands in, so callers need no null check.
DaemonHealthState DevicesViewModel::healthState() const {
  return m_deps.health ? m_deps.health->state() : DaemonHealthState{};
}

DisconnectedStripView DevicesViewModel::strip() const { return disconnectedStripView(healthState(), m_restarting); }

ServiceCardView DevicesViewModel::service() const {
  // Without a manager the card shows the starting texts with a disabled button, which also makes
  // serviceButton do nothing.
  if (!m_deps.manager) return serviceCardView(DaemonManager::Status::Starting, {});
  return serviceCardView(m_deps.manager->status(), m_deps.manager->lastErrorText());
}

// Returns a copy, so the caller may keep it across a later onState that replaces or erases the
// cached row.
std::optional<DeviceCardSnapshot> DevicesViewModel::snapshotOf(const QString& key) const {
  auto it = m_rows.constFind(key);
  if (it == m_rows.constEnd()) return std::nullopt;
  return it->snapshot;
}

std::optional<Device> DevicesViewModel::deviceOf(const QString& key) const {
  auto it = m_rows.constFind(key);
  if (it == m_rows.constEnd()) return std::nullopt;
  return it->device;
}

void DevicesViewModel::note(const QString& text, int durationMs) {
  if (m_deps.navigator) m_deps.navigator->showNote(text, durationMs);
}

// ------------------------------------------------------------ publications

void DevicesViewModel::rebuild() {
  // onState reuses a cached row when device and snapshot are unchanged, so it would miss a change
  // of texts or of m_daemonDown. An empty cache forces each card to be built again. The rebuilt
  // rows have no earlier view to compare with, so this pass records no layout change for
  // clickLanded.
  m_rows.clear();
  onState();
}

void DevicesViewModel::onState() {
  m_unfinished.update(m_deps.live.state(), m_texts);
  const int before = m_model.count();
  // The index must take in the new state before snapshotFor is asked about single devices below.
  m_index.update(m_deps.live.state());
  // Read once, so the cards of one pass are all measured against the same moment.
  const QDateTime now = m_deps.scheduler.now();
  const QList<Device>& devices = m_deps.live.sortedDevices();

  QList<KeyedListModel::Row> rows;
  rows.reserve(devices.size());
  QSet<QString> seen;
  seen.reserve(devices.size());
  for (const Device& d : devices) {
    QString key = d.key();
    // Two listed devices with the same key (no id, one address, two
    // ports) still get a row each.
    for (int n = 2; seen.contains(key); ++n) key = d.key() + QStringLiteral("#%1").arg(n);
    // Recorded after the suffix is chosen, so later duplicates see it: three devices with key K
    // become K, K#2 and K#3. The numbers follow the sorted order of the list.
    seen.insert(key);

    DeviceCardSnapshot snapshot = m_index.snapshotFor(d, now);
    auto it = m_rows.find(key);
    // Nothing the card is built from has changed, so the cached view is reused and the row is
    // marked unchanged.
    if (it != m_rows.end() && it->device.sameInFull(d) && sameSnapshot(it->snapshot, snapshot)) {
      rows.append({key, QVariant::fromValue(it->view), false});
      continue;
    }
    DeviceCardView view = deviceCardView(d, snapshot, m_texts, now);
    // Applied before the comparison and the caching, so both work with the view as it is really
    // shown.
    if (m_daemonDown) markPresenceUnknown(view);
    // Device or snapshot may differ while the visible card stays the same. The cache is then
    // refreshed, but the row is not reported as changed.
    const bool changed = it == m_rows.end() || !(it->view == view);
    // When one of these blocks appears or vanishes, the card's controls can shift under the
    // pointer. The time is kept for clickLanded; a new row has no earlier layout and gets no
    // entry.
    if (it != m_rows.end() && (it->view.showProgress != view.showProgress ||
                               it->view.showFailure != view.showFailure || it->view.showActions != view.showActions))
      m_layoutChangedAt.insert(key, m_deps.scheduler.monotonicMs());
    // The view is copied into the row here, before it is moved into the cache below.
    rows.append({key, QVariant::fromValue(view), changed});
    if (it == m_rows.end())
      m_rows.insert(key, RowCache{d, std::move(snapshot), std::move(view)});
    else
      *it = RowCache{d, std::move(snapshot), std::move(view)};
  }
  // After the loop m_rows holds at least the keys in seen, so equal sizes mean nothing is stale.
  // With 4 cached rows and 3 seen keys, one device has left and its row is erased.
  if (m_rows.size() != seen.size()) {
    for (auto it = m_rows.begin(); it != m_rows.end();) {
      if (seen.contains(it.key()))
        ++it;
      else
        it = m_rows.erase(it);
    }
  }
  // Pruned when the stamps outnumber the rows, which keeps the map bounded. Until then a leftover
  // stamp merely ages past the click interval.
  if (m_layoutChangedAt.size() > m_rows.size()) {
    for (auto it = m_layoutChangedAt.begin(); it != m_layoutChangedAt.end();)
      it = seen.contains(it.key()) ? std::next(it) : m_layoutChangedAt.erase(it);
  }
  m_model.setRows(rows);
  // Changes within rows reach the views through the model; these signals cover what depends on the
  // number of rows, such as the count in the header. They come after setRows, so listeners read
  // the new count.
  if (m_model.count() != before) {
    emit devicesChanged();
    emit headerChanged();
  }
}

void DevicesViewModel::onHealth() {
  // The peers' presence comes from the own daemon: while it does not
  // answer (slow or offline), nothing is known of them.
  const DaemonHealthStatus status = healthState().status;
  // Unknown does not count as down, so the cards keep their presence before the first health
  // result.
  const bool down = status == DaemonHealthStatus::Degraded || status == DaemonHealthStatus::Offline;
  // A move between Degraded and Offline changes nothing on the cards, so it costs no rebuild.
  if (down == m_daemonDown) return;
  // Set before rebuild, because onState reads it for each card.
  m_daemonDown = down;
  rebuild();
}

void DevicesViewModel::onSelf() {
  const std::optional<SelfInfo>& self = m_deps.live.state().self;
  // The store can signal without a real difference; comparing here keeps the badge and the views
  // undisturbed.
  if (self == m_self) return;
  m_self = self;
  if (!self) {
    // The badge starts afresh when the own card comes back.
    if (m_badgeTimer) m_deps.scheduler.cancel(*m_badgeTimer);
    m_badgeTimer.reset();
    // Without a remembered signature, the next own card counts as a first sighting and raises no
    // badge, even if its address is new.
    m_networkChanged = false;
    m_selfSignature.reset();
    emit selfChanged();
    return;
  }
  // Address, port and connect code decide about the badge. Another change in the own data still
  // emits selfChanged but leaves the badge alone. For example, a port going from 1 to 2 alters the
  // signature, a changed name does not.
  const QString signature = self->ip + u':' + QString::number(self->port) + u'|' + self->connectCode;
  if (m_selfSignature && *m_selfSignature != signature) {
    // A second change while the badge is up restarts its time, so the older timer cannot take it
    // down early.
    if (m_badgeTimer) m_deps.scheduler.cancel(*m_badgeTimer);
    m_networkChanged = true;
    m_badgeTimer = m_deps.scheduler.singleShot(kBadgeTime, this, [this] {
      // The shot is spent, so its handle is dropped first; neither onSelf nor the destructor will
      // then cancel a timer that has already fired.
      m_badgeTimer.reset();
      m_networkChanged = false;
      emit selfChanged();
    });
  }
  m_selfSignature = signature;
  emit selfChanged();
}

void DevicesViewModel::onLanguage() {
  // Replaced first, since both the unfinished tasks and the rebuilt cards take their wording from
  // m_texts.
  m_texts = DeviceCardTexts::current();
  m_unfinished.update(m_deps.live.state(), m_texts, true);
  rebuild();
  // These texts are translated each time they are read, so a signal is enough to make the views
  // fetch them in the new language.
  emit headerChanged();
  emit selfChanged();
  emit healthChanged();
  emit serviceChanged();
}

// ------------------------------------------------------------ refresh

void DevicesViewModel::setRefreshing(bool on) {
  if (m_refreshing == on) return;
  m_refreshing = on;
  emit refreshingChanged();
  // The end of a refresh clears the refresh half of the indicator. The armed half stays, since a
  // finger may still be pulling.
  if (!on) setPull(m_pullArmed, false);
}

void DevicesViewModel::setPull(bool armed, bool refresh) {
  // The indicator is derived from both flags, so it is compared before and after, and a change of
  // flags that leaves it the same emits nothing.
  const bool before = pullIndicator();
  m_pullArmed = armed;
  m_pullRefresh = refresh;
  if (pullIndicator() != before) emit pullIndicatorChanged();
}

// Follows the finger both ways: reaching the threshold arms the pull, and sliding back below it
// disarms it again.
void DevicesViewModel::pullMoved(qreal distance) { setPull(distance >= kPullThreshold, m_pullRefresh); }

void DevicesViewModel::pullReleased(qreal distance) {
  // Let go too early: the pull is disarmed, but the indicator of a refresh already running is
  // kept.
  if (distance < kPullThreshold) {
    setPull(false, m_pullRefresh);
    return;
  }
  // A pull while a refresh runs shows that one to its end.
  setPull(false, true);
  if (!m_refreshing) refresh();
}

QCoro::Task<void> DevicesViewModel::startDaemon() {
  // An injected start function takes precedence over the manager. With neither, the task ends
  // normally, which refreshDevices treats as a successful start.
  if (m_deps.startDaemon) {
    co_await m_deps.startDaemon();
  } else if (m_deps.manager) {
    co_await m_deps.manager->start();
  }
}

QCoro::Task<void> DevicesViewModel::refreshDevices() {
  // One refresh at a time. The flag stays set through the daemon start, the second attempt and the
  // closing hold, so calls made in that time end here.
  if (m_refreshing) co_return;
  setRefreshing(true);
  QPointer<DevicesViewModel> self(this);
  DrovelBridge& bridge = m_deps.bridge;

  std::exception_ptr failure;
  try {
    co_await bridge.refreshDiscovery();
  } catch (...) {
    // Kept for later because C++ does not allow co_await inside a catch handler, and the recovery
    // has to await the daemon start.
    failure = std::current_exception();
  }
  // Recovery path: start the daemon, then try discovery once more. The first failure is never
  // shown; a note appears only when the second attempt fails too.
  if (failure && self) {
    bool started = true;
    try {
      co_await startDaemon();
    } catch (...) {
      // The start's own error ends the refresh without a note.
      started = false;
    }
    if (started && self) {
      std::exception_ptr again;
      try {
        co_await bridge.refreshDiscovery();
      } catch (...) {
        again = std::current_exception();
      }
      if (again && self) note(QCoreApplication::translate("DevicesPage", "Cannot connect to backend service") + QStringLiteral(": ") + errorText(again),
                              NoteQueue::kDefaultDurationMs);
    }
  }
  if (!self) co_return;
  // Keeps the refreshing state up a little longer, so a quick answer does not make the indicator
  // flash.
  co_await m_deps.scheduler.sleep(kRefreshHold, this);
  setRefreshing(false);
}

// QCoro tasks start at once and keep running when the task object is dropped, so the local
// variable just marks the result as deliberately unused.
void DevicesViewModel::refresh() { auto running = refreshDevices(); }

void DevicesViewModel::showConnectCode() {
  DevicesActions::ConnectCodeRequest request;
  request.ownCode = m_self ? m_self->connectCode : QString();
  DrovelBridge* bridge = &m_deps.bridge;
  // Captures the bridge and not the view-model, so a lookup does not depend on this screen still
  // being there.
  request.resolve = [bridge](QString code) { return bridge->connectByCode(std::move(code)); };
  QPointer<DevicesViewModel> self(this);
  // The sheet may report a connection after the screen has gone, so the callback checks before
  // touching anything.
  request.onConnected = [self] {
    if (!self || !self->m_deps.navigator) return;
    // Dismisses first, so that the success message is not held up behind an older note.
    self->m_deps.navigator->notes()->dismiss();
    self->note(QCoreApplication::translate("DevicesPage", "Device connected and added to trusted list"), kConnectedNoteMs);
  };
  request.notFoundText = QCoreApplication::translate("DevicesPage", 
      "No device matched this code. Make sure the other device has Drovel open and both devices are on the same "
      "network.");
  request.searchingText = QCoreApplication::translate("DevicesPage", "Looking for the other device…");
  m_deps.actions.showConnectCode(request);
}

void DevicesViewModel::openDiagnostics() { m_deps.actions.openDiagnostics(); }

void DevicesViewModel::openInvite() { m_deps.actions.openInvite(); }

void DevicesViewModel::dropPaths(const QList<QUrl>& urls) { dropLocalPaths(localPaths(urls)); }

void DevicesViewModel::dropLocalPaths(const QStringList& paths) {
  // Both drop routes end here; with no path left there is nothing to send, and no picker opens.
  if (paths.isEmpty()) return;
  m_deps.actions.showDropTargetPicker(m_deps.live.sortedDevices(), paths);
}

// ------------------------------------------------------------ multi-select

void DevicesViewModel::setSelection(QStringList keys, bool mode) {
  // Keeps the rule that keys exist only in multi-select mode, whatever the caller passed.
  if (!mode) keys.clear();
  if (keys == m_selection && mode == m_multiSelectMode) return;
  m_selection = std::move(keys);
  m_multiSelectMode = mode;
  // The model needs just membership and gets a set. The list in m_selection keeps the order of
  // selection, which sendToMultipleDevices is promised.
  m_model.setSelection(QSet<QString>(m_selection.cbegin(), m_selection.cend()));
  emit selectionChanged();
  emit headerChanged();
}

// The one way into the mode with nothing selected; toggling the last key off leaves the mode
// instead.
void DevicesViewModel::startMultiSelect() { setSelection({}, true); }

void DevicesViewModel::enterMultiSelect(const QString& key) { setSelection({key}, true); }

void DevicesViewModel::toggleMultiSelect(const QString& key) {
  QStringList next = m_selection;
  // removeOne tells whether the key was selected. From {A, B}, toggling A gives {B}; toggling B
  // then gives an empty list and ends the mode.
  if (!next.removeOne(key)) next.append(key);
  setSelection(next, !next.isEmpty());
}

void DevicesViewModel::exitMultiSelect() { setSelection({}, false); }

QCoro::Task<void> DevicesViewModel::deleteSelectedDevices() {
  // Copies the devices before the dialog opens, so the deletion covers what the user was asked
  // about even if the list or selection changes meanwhile.
  QList<Device> chosen;
  for (const Device& d : m_deps.live.state().devices) {
    if (m_selection.contains(d.key())) chosen << d;
  }
  if (chosen.isEmpty() || !m_deps.navigator) co_return;

  QPointer<DevicesViewModel> self(this);
  QPointer<NavHandle> dialog = m_deps.navigator->openDialog(
      QStringLiteral("qrc:/Drovel/pages/devices/DeleteDevicesDialog.qml"),
      {{QStringLiteral("title"), QCoreApplication::translate("DevicesPage", "Delete selected devices")},
       {QStringLiteral("text"),
        QCoreApplication::translate("DevicesPage",
                                    "%n selected device(s) will be removed from the list and untrusted. They'll "
                                    "reappear next time they're rediscovered.",
                                    nullptr, int(chosen.size()))},
       {QStringLiteral("cancelText"), QCoreApplication::translate("DevicesPage", "Cancel")},
       {QStringLiteral("deleteText"), QCoreApplication::translate("DevicesPage", "Delete")}});
  if (!dialog) co_return;
  const QVariant answer = co_await dialog->result();
  // Anything but a true Bool counts as a refusal, including an empty answer from a dialog closed
  // without a choice.
  if (!self || answer.typeId() != QMetaType::Bool || !answer.toBool()) co_return;

  DrovelBridge& bridge = m_deps.bridge;
  int deleted = 0;
  for (const Device& d : chosen) {
    // Untrusting works by device id, so an entry without one is passed over and not counted. Of
    // three chosen devices, one without an id and one whose request fails, the note reports 1.
    if (d.deviceId.isEmpty()) continue;
    bool ok = true;
    try {
      co_await bridge.untrustDevice(d.deviceId);
    } catch (...) {
      // A failure lowers the count but does not stop the remaining requests.
      ok = false;
    }
    if (ok) ++deleted;
  }
  if (!self) co_return;
  exitMultiSelect();
  note(QCoreApplication::translate("DevicesPage", "Deleted %1").arg(deleted), kDeletedNoteMs);
}

void DevicesViewModel::deleteSelected() { auto running = deleteSelectedDevices(); }

void DevicesViewModel::sendToSelected() {
  if (m_selection.isEmpty()) return;
  m_deps.actions.sendToMultipleDevices(m_selection);
}

// ------------------------------------------------------------ a card's controls

void DevicesViewModel::tapCard(const QString& key) {
  auto it = m_rows.constFind(key);
  if (it == m_rows.constEnd() || !it->view.tappable) return;
  showConnectCode();
}

void DevicesViewModel::runSessionAction(const QString& key, const SessionState& action) {
  auto it = m_rows.constFind(key);
  if (it == m_rows.constEnd() || !it->snapshot.binding.activeSession) return;
  // A copy, because the store calls below can lead back into onState, which may replace the cached
  // row this comes from.
  const Session session = *it->snapshot.binding.activeSession;
  LiveStateStore& live = m_deps.live;
  // A resume of a session that is not paused is sent as it is.
  if (!(action == SessionState::Transferring && !session.isPaused()))
    live.setSessionStateOptimistic(session.sessionId, action);
  // Set before the request starts; sendSessionState clears it again when the request ends,
  // whichever way it ends.
  live.setSessionActionLoading(session.sessionId, action);
  auto running = sendSessionState(&live, m_deps.bridge, session.sessionId, action);
}

void DevicesViewModel::showFileDetails(const QString& key) {
  auto it = m_rows.constFind(key);
  // A card without a session to detail, or a screen without a navigator, ignores the click.
  if (it == m_rows.constEnd() || !it->snapshot.binding.detailSessionId || !m_deps.navigator) return;
  const Device& d = it->device;
  // An unnamed device is titled by its address.
  const QString title = d.deviceName.isEmpty() ? d.ip : d.deviceName;
  auto* sheet = new FileProgressSheetViewModel(
      FileProgressSheetViewModel::Deps{m_deps.live, m_deps.bridge, m_deps.navigator, m_deps.language}, title,
      *it->snapshot.binding.detailSessionId, this);
  NavHandle* handle = m_deps.navigator->openDialog(QStringLiteral("qrc:/Drovel/pages/file_progress/FileProgressDialog.qml"),
                                                   {{QStringLiteral("sheet"), QVariant::fromValue(sheet)}});
  // No dialog opened, so no closed signal will ever come to delete the sheet; it is deleted here.
  if (!handle) {
    delete sheet;
    return;
  }
  // The sheet lives as long as its dialog; work it started ends quietly.
  connect(handle, &NavHandle::closed, sheet, &QObject::deleteLater);
}

void DevicesViewModel::retry(const QString& key) {
  if (!clickLanded(key)) return;
  auto it = m_rows.constFind(key);
  // The failed send may have been retried or dismissed since the card was drawn, so the cached
  // snapshot is asked again.
  if (it == m_rows.constEnd() || !it->snapshot.hasPendingRetry) return;
  m_deps.actions.retryPendingTransfer(it->device);
}

void DevicesViewModel::dismiss(const QString& key) {
  if (!clickLanded(key)) return;
  auto it = m_rows.constFind(key);
  if (it == m_rows.constEnd() || !it->snapshot.hasPendingRetry) return;
  m_deps.history.dismissDisconnectedDevice(it->device.deviceId);
}

// Refuses clicks that come too soon after the card's layout changed, such as the second half of a
// double click landing on a button that has just moved there. With a change at 1000 ms and an
// interval of 400, a click at 1300 is refused and one at 1400 accepted. Monotonic time keeps clock
// adjustments out of it.
bool DevicesViewModel::clickLanded(const QString& key) const {
  auto it = m_layoutChangedAt.constFind(key);
  if (it == m_layoutChangedAt.constEnd()) return true;
  const int interval = qGuiApp ? QGuiApplication::styleHints()->mouseDoubleClickInterval() : 400;
  return m_deps.scheduler.monotonicMs() - *it >= interval;
}

void DevicesViewModel::trust(const QString& key) {
  if (!clickLanded(key)) return;
  auto it = m_rows.constFind(key);
  // Already trusted: a repeated click sends no second request.
  if (it == m_rows.constEnd() || it->device.trusted) return;
  const Device& d = it->device;
  // A failure shows in the daemon's next device list, or not at all.
  auto running = ignoreFailure(m_deps.bridge.trustDevice(d.deviceId, d.deviceName, d.ip, d.platform, d.port));
}

void DevicesViewModel::untrust(const QString& key) {
  if (!clickLanded(key)) return;
  auto it = m_rows.constFind(key);
  if (it == m_rows.constEnd() || !it->device.trusted) return;
  auto running = ignoreFailure(m_deps.bridge.untrustDevice(it->device.deviceId));
}

void DevicesViewModel::sendFiles(const QString& key) {
  if (!clickLanded(key)) return;
  // deviceOf hands out a copy, so the action does not work on a cache entry that the next state
  // may replace.
  if (auto d = deviceOf(key)) m_deps.actions.pickAndSendFiles(*d);
}

void DevicesViewModel::sendText(const QString& key) {
  if (!clickLanded(key)) return;
  if (auto d = deviceOf(key)) m_deps.actions.showTextComposer(*d);
}

void DevicesViewModel::continueTask(const QString& sessionId) { m_deps.actions.continueTask(sessionId); }

void DevicesViewModel::cancelTask(const QString& sessionId) { m_deps.history.cancelPendingTask(sessionId); }

// ------------------------------------------------------------ own card, service card

QCoro::Task<void> DevicesViewModel::restartDaemon() {
  // A second click during a restart is dropped, as is one without a health notifier.
  if (m_restarting || !m_deps.health) co_return;
  m_restarting = true;
  // The strip reads m_restarting, so its label and button change only once this signal is out; the
  // same holds for the signal at the end.
  emit healthChanged();
  QPointer<DevicesViewModel> self(this);
  try {
    co_await m_deps.health->manualRestart();
  } catch (...) {
    // The strip shows the daemon's state; a failed restart adds nothing.
  }
  if (!self) co_return;
  m_restarting = false;
  emit healthChanged();
}

void DevicesViewModel::restartNow() { auto running = restartDaemon(); }

void DevicesViewModel::serviceButton() {
  // Asks the current status again, since a click may arrive after the error has already cleared.
  if (!service().buttonEnabled) return;
  auto running = ignoreFailure(startDaemon());
}

// ------------------------------------------------------------ pending actions

namespace {
Q_LOGGING_CATEGORY(lcPending, "drovel.devices.pending")
}

void PendingDevicesActions::pickAndSendFiles(const Device& device) {
  qCInfo(lcPending) << "send files to" << device.key() << "is not available yet";
}
void PendingDevicesActions::showTextComposer(const Device& device) {
  qCInfo(lcPending) << "send text to" << device.key() << "is not available yet";
}
void PendingDevicesActions::retryPendingTransfer(const Device& device) {
  qCInfo(lcPending) << "retry to" << device.key() << "is not available yet";
}
// Hands the request on to the connect-code flow; without a navigator there is nowhere to open it,
// and the call does nothing.
void PendingDevicesActions::showConnectCode(const ConnectCodeRequest& request) {
  if (m_navigator) connectByCode(*m_navigator, request);
}
void PendingDevicesActions::openDiagnostics() { qCInfo(lcPending) << "the diagnostics page is not available yet"; }
void PendingDevicesActions::openInvite() { qCInfo(lcPending) << "the invite sheet is not available yet"; }
// Logs the number of devices and not their keys.
void PendingDevicesActions::sendToMultipleDevices(const QStringList& keys) {
  qCInfo(lcPending) << "send to" << keys.size() << "devices is not available yet";
}
void PendingDevicesActions::showDropTargetPicker(const QList<Device>&, const QStringList& paths) {
  qCInfo(lcPending) << "dropping" << paths.size() << "paths is not available yet";
}

}  // namespace drovel::app
