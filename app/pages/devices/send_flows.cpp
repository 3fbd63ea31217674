/*
 * Drives sends as coroutines: files go through picking, review and live photo merging before they
 * reach the bridge, a text goes through a sheet, and a retry or continue rebuilds its items from a
 * recent result. The steps hand their lists on as optionals, where nullopt means the user backed
 * out and the flow ends quietly. This object can die during a wait, so flows hold a QPointer to it
 * and test that before they touch members again. After the bridge has accepted files, the session
 * is primed in the live store and its send context registered in the history, in that order.
 */
#include "pages/devices/send_flows.h"

#include <QCoreApplication>
#include <QQuickItem>

#include "bridge/peer_address.h"
#include "navigation/navigator.h"
#include "pages/devices/live_photo_merge.h"
#include "pages/devices/send_review.h"
#include "providers/retry_items.h"
#include "utils/failures.h"
#include "utils/task_id.h"

namespace drovel::app {

namespace {

QString labelOf(const Device& d) { return d.deviceName.isEmpty() ? d.ip : d.deviceName; }

const QString kDisconnected = QStringLiteral("disconnected");

}  // namespace

// ------------------------------------------------------------ pure rules

SendRetryContext sendContextFor(const QString& target, const QList<SendItem>& items, const QString& deviceId,
                                const QString& deviceName, const QString& taskId) {
  // paths and sendItems get one entry per item in the order given, but assetIds leaves out blank
  // and repeated ids, so it can't be matched to them by index. Items with the ids "a", none, "a",
  // "b" give four paths and the asset ids "a", "b".
  SendRetryContext c;
  c.targetAddress = target;
  c.deviceId = deviceId;
  c.deviceName = deviceName;
  c.taskId = taskId;
  QSet<QString> seen;
  for (const SendItem& item : items) {
    c.paths << item.path;
    c.sendItems << item.toRetryJson();
    const QString id = item.assetId.value_or(QString());
    if (id.trimmed().isEmpty() || seen.contains(id)) continue;
    seen.insert(id);
    c.assetIds << id;
  }
  return c;
}

// The device as passed in wins if it is usable; otherwise the first usable entry with the same
// deviceId is taken, which finds a device that came back under another address. Any status other
// than "disconnected" counts as usable as long as there is an ip.
std::optional<QString> retryAddressFor(const Device& device, const QList<Device>& devices) {
  if (device.status != kDisconnected && !device.ip.isEmpty()) return peerAddress(device.ip, device.port);
  for (const Device& d : devices) {
    if (d.deviceId == device.deviceId && d.status != kDisconnected && !d.ip.isEmpty())
      return peerAddress(d.ip, d.port);
  }
  return std::nullopt;
}

// A listed device comes before the stored address, since its ip and port may have changed after
// the entry was made. The stored address is used without a check that anything answers there.
std::optional<QString> continueAddressFor(const RecentTransferResult& entry, const QList<Device>& devices) {
  const QString id = entry.retryDeviceId.value_or(QString());
  // Without this check an entry with no device id would match a listed device whose id is empty
  // too.
  if (!id.isEmpty()) {
    for (const Device& d : devices) {
      if (d.deviceId == id && d.status != kDisconnected && !d.ip.isEmpty()) return peerAddress(d.ip, d.port);
    }
  }
  const QString stored = entry.retryTargetAddress.value_or(QString()).trimmed();
  if (!stored.isEmpty()) return stored;
  return std::nullopt;
}

// Status plays no part here, unlike in the two address rules above: a disconnected device stays in
// as long as it has an ip and a port above 0. The order of the list is kept.
QList<Device> dropTargets(const QList<Device>& devices) {
  QList<Device> out;
  for (const Device& d : devices)
    if (!d.ip.isEmpty() && d.port > 0) out << d;
  return out;
}

// ------------------------------------------------------------ the object

SendFlows::SendFlows(Deps deps, DropRouter* drops, QObject* parent)
    : QObject(parent), m_deps(std::move(deps)), m_drops(drops) {}

void SendFlows::note(const QString& text, int durationMs) { m_deps.navigator.showNote(text, durationMs); }

// Giving the host item the focus takes it away from whichever field had it.
void SendFlows::clearFocus() {
  if (QQuickItem* host = m_deps.navigator.hostItem()) host->forceActiveFocus();
}

// Looks the key up afresh in the live store at each call, so a retry can ask after a wait whether
// its device is still shown.
bool SendFlows::listed(const QString& deviceKey) const {
  for (const Device& d : m_deps.live.sortedDevices())
    if (d.key() == deviceKey) return true;
  return false;
}

// A session that is no longer among the recent results counts as finished. A continue uses this as
// its test for whether it still matters.
bool SendFlows::unfinished(const QString& sessionId) const {
  const RecentTransferResult* r = findSession(m_deps.live.state().recentResults, sessionId);
  return r && r->belongsInUnfinishedSection();
}

// A QCoro task starts at once and runs on after its handle is dropped, so these starters return at
// the flow's first real wait. The flows take their arguments by value because the caller's
// references may be gone by then. Nobody awaits the handle, so an exception that leaves a flow is
// not reported.
void SendFlows::pickAndSendFiles(const Device& device) { auto running = pickAndSendFilesFlow(device); }
void SendFlows::showTextComposer(const Device& device) { auto running = textComposerFlow(device); }
void SendFlows::retryPendingTransfer(const Device& device) { auto running = retryFlow(device); }
void SendFlows::continueTask(const QString& sessionId) { auto running = continueFlow(sessionId); }
void SendFlows::sendToMultipleDevices(const QStringList& keys) { auto running = multiSendFlow(keys); }
void SendFlows::showDropTargetPicker(const QList<Device>& devices, const QStringList& paths) {
  auto running = dropTargetFlow(devices, paths);
}

// ------------------------------------------------------------ other screens

void SendFlows::showConnectCode(const ConnectCodeRequest& request) {
  // With no handler for the other screens, this call and the two below do nothing.
  if (m_deps.others) m_deps.others->showConnectCode(request);
}
void SendFlows::openDiagnostics() {
  if (m_deps.others) m_deps.others->openDiagnostics();
}
void SendFlows::openInvite() {
  if (m_deps.others) m_deps.others->openInvite();
}

// ------------------------------------------------------------ files to one device

QCoro::Task<void> SendFlows::pickAndSendFilesFlow(Device device) {
  QPointer<SendFlows> self(this);
  const std::optional<QStringList> paths = co_await m_deps.picker.pickFiles();
  // self is tested first, as the call below needs a living object. A cancelled picker and an empty
  // pick end the same way.
  if (!self || !paths || paths->isEmpty()) co_return;
  QList<SendItem> items;
  items.reserve(paths->size());
  for (const QString& p : *paths) items << SendItem::fromPath(p);
  co_await reviewAndSendFiles(device, items);
}

// No member is touched after the wait, so no QPointer guard is needed here. An empty pick is
// turned into nullopt, so a caller that gets a list gets at least one item.
QCoro::Task<std::optional<QList<SendItem>>> SendFlows::pickMoreItems() {
  const std::optional<QStringList> paths = co_await m_deps.picker.pickFiles();
  if (!paths || paths->isEmpty()) co_return std::nullopt;
  QList<SendItem> items;
  items.reserve(paths->size());
  for (const QString& p : *paths) items << SendItem::fromPath(p);
  co_return items;
}

// Resolves to the items as the dialog left them, or to nullopt when it was not confirmed. The
// model is held in this frame across the wait, so its items can still be read after the answer.
// The list may come back empty; the caller has to test for that.
QCoro::Task<std::optional<QList<SendItem>>> SendFlows::review(QString targetLabel, QList<SendItem> items) {
  QPointer<SendFlows> self(this);
  DialogModel<SendReviewModel> model(new SendReviewModel(
      targetLabel, std::move(items), [self]() -> QCoro::Task<std::optional<QList<SendItem>>> {
        // The model calls this back at a time of its own choosing, perhaps after the page has
        // gone, so it captures the QPointer instead of this.
        if (!self) co_return std::nullopt;
        co_return co_await self->pickMoreItems();
      },
      m_drops));
  QPointer<NavHandle> dialog = m_deps.navigator.openDialog(QStringLiteral("qrc:/Drovel/pages/devices/SendReviewDialog.qml"),
                                                           {{QStringLiteral("review"), QVariant::fromValue(model.get())}});
  if (!dialog) co_return std::nullopt;
  const QVariant answer = co_await dialog->result();
  // Only a bool that is true goes on. The type is tested first so that another kind of value,
  // which toBool() might convert to true, counts as a cancel.
  if (!self || answer.typeId() != QMetaType::Bool || !answer.toBool()) co_return std::nullopt;
  co_return model->items();
}

// Review comes before merging, so pairs are looked for among the items the user kept, including
// those added in the review. A cancel or an empty list at either step ends the flow before
// anything is sent.
QCoro::Task<void> SendFlows::reviewAndSendFiles(Device device, QList<SendItem> items) {
  QPointer<SendFlows> self(this);
  // Named locals in every co_await below: GCC 12 destroys temporaries of
  // a co_await full-expression twice.
  const QString label = labelOf(device);
  const std::optional<QList<SendItem>> reviewed = co_await review(label, std::move(items));
  if (!self || !reviewed || reviewed->isEmpty()) co_return;
  const std::optional<QList<SendItem>> merged = co_await maybePromptLivePhotoMerges(*reviewed);
  if (!self || !merged || merged->isEmpty()) co_return;
  co_await sendFilesToDevice(device, *merged);
}

QCoro::Task<std::optional<QList<SendItem>>> SendFlows::maybePromptLivePhotoMerges(QList<SendItem> items) {
  QList<LivePairCandidate> candidates = MotionAssetBundleBuilder::detectLivePairCandidates(items);
  // Without a pair there is nothing to ask, and the items pass through unchanged.
  if (candidates.isEmpty()) co_return items;
  QPointer<SendFlows> self(this);
  DialogModel<LivePhotoMergeModel> model(new LivePhotoMergeModel(candidates, &m_deps.navigator));
  QPointer<NavHandle> dialog = m_deps.navigator.openDialog(
      QStringLiteral("qrc:/Drovel/pages/devices/LivePhotoMergeDialog.qml"),
      {{QStringLiteral("pairs"), QVariant::fromValue(model.get())}});
  if (!dialog) co_return std::nullopt;
  const QVariant answer = co_await dialog->result();
  // Cancel here gives up the whole send, not just the merging. To send without merging, the user
  // confirms with no pair chosen.
  if (!self || answer.typeId() != QMetaType::Bool || !answer.toBool()) co_return std::nullopt;
  // The candidates were detected in this same list, so items must not be changed between the
  // detection and this call. The model got its own copy of them.
  co_return MotionAssetBundleBuilder::applyLivePairMerges(items, candidates, model->selected());
}

QCoro::Task<void> SendFlows::sendFilesToDevice(Device device, QList<SendItem> items) {
  QPointer<SendFlows> self(this);
  // The stores outlive the page: a send that started is registered even
  // when the page has gone meanwhile.
  LiveStateStore& live = m_deps.live;
  TransferHistoryStore& history = m_deps.history;
  DrovelBridge& bridge = m_deps.bridge;
  Navigator& navigator = m_deps.navigator;

  QPointer<NavHandle> sheet = navigator.openSheet(QStringLiteral("qrc:/Drovel/pages/devices/PreparingSheet.qml"));
  // The delay comes before the send starts. It is given the navigator rather than this object, and
  // self is not tested after it, so the send goes ahead even if the page closes meanwhile.
  co_await m_deps.scheduler.sleep(kPreparingDelay, &navigator);

  std::exception_ptr failure;
  try {
    // One id serves both the bridge call and the registered context, so the two agree on the task.
    const QString taskId = newTaskId();
    const QString target = peerAddress(device.ip, device.port);
    const Session session = co_await bridge.startSendFiles(target, items, taskId);
    // Its own sheet only: a dialog opened meanwhile (an incoming
    // transfer) stays.
    if (sheet) sheet->close();
    live.primeOutgoingSession(session);
    history.registerSendContext(session.sessionId,
                                sendContextFor(target, items, device.deviceId, device.deviceName, taskId));
    // The stores were updated regardless of the page; only the note depends on it.
    if (self) {
      NoteQueue::Note sending;
      sending.text = QCoreApplication::translate("SendFlows", "Sending…");
      if (!device.trusted) {
        sending.actionText = QCoreApplication::translate("SendFlows", "Trust this device");
        // The action may run long after this coroutine has ended. The device is therefore copied,
        // while the bridge is held by reference and must outlive the note.
        sending.onAction = [&bridge, device] {
          auto running =
              ignoreFailure(bridge.trustDevice(device.deviceId, device.deviceName, device.ip, device.platform, device.port));
        };
      }
      navigator.showNote(std::move(sending));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A throw from the bridge skips the close in the try block, so the sheet is closed here too,
  // whether or not the page still exists.
  if (sheet) sheet->close();
  if (self) note(QCoreApplication::translate("SendFlows", "Send failed") + QStringLiteral(": ") + errorText(failure), NoteQueue::kDefaultDurationMs);
}

// ------------------------------------------------------------ a text to one device

QCoro::Task<std::optional<QString>> SendFlows::showTextSheet(Device device) {
  QPointer<NavHandle> sheet = m_deps.navigator.openSheet(
      QStringLiteral("qrc:/Drovel/pages/devices/TextComposerSheet.qml"),
      {{QStringLiteral("title"), QCoreApplication::translate("SendFlows", "Send Text") + QStringLiteral(" → ") + labelOf(device)},
       {QStringLiteral("hint"), QCoreApplication::translate("SendFlows", "Enter text to send...")},
       {QStringLiteral("sendText"), QCoreApplication::translate("SendFlows", "Send Text")}});
  if (!sheet) co_return std::nullopt;
  // The field takes the keyboard once the sheet has risen.
  m_deps.scheduler.singleShot(kComposerFocusDelay, sheet, [sheet] {
    // The sheet may have been closed or destroyed during the delay, so each step is tested. The
    // method is called by name: renaming focusField in the QML without changing it here would
    // leave the field unfocused, with no compile error.
    if (sheet && sheet->isOpen() && sheet->item()) QMetaObject::invokeMethod(sheet->item(), "focusField");
  });
  const QVariant answer = co_await sheet->result();
  // Only a string is an answer; a sheet closed with anything else counts as cancelled.
  if (answer.typeId() != QMetaType::QString) co_return std::nullopt;
  co_return answer.toString();
}

QCoro::Task<void> SendFlows::textComposerFlow(Device device) {
  QPointer<SendFlows> self(this);
  const std::optional<QString> typed = co_await showTextSheet(device);
  if (!self) co_return;
  // Runs before the empty test, so a cancelled composer gives up the focus as well.
  clearFocus();
  // The trimmed text is also what gets sent: "  hi " goes out as "hi". A cancel and a text of
  // blanks both become empty and end here without a note.
  const QString text = typed.value_or(QString()).trimmed();
  if (text.isEmpty()) co_return;
  std::exception_ptr failure;
  try {
    const QString target = peerAddress(device.ip, device.port);
    co_await m_deps.bridge.sendText(target, text);
  } catch (...) {
    failure = std::current_exception();
  }
  // If the page closes while the text is on its way, the outcome is simply not shown.
  if (!self) co_return;
  if (failure)
    note(QCoreApplication::translate("SendFlows", "Send failed") + QStringLiteral(": ") + errorText(failure), NoteQueue::kDefaultDurationMs);
  else
    note(QCoreApplication::translate("SendFlows", "Text sent"), NoteQueue::kDefaultDurationMs);
}

// ------------------------------------------------------------ retry and continue

QCoro::Task<void> SendFlows::resendEntry(RecentTransferResult entry, QString target, QString deviceId,
                                         QString deviceName, std::function<bool()> mounted, bool stopWhenGone) {
  // Shared by retry and continue. mounted() tells whether the user would still care about a note.
  // With stopWhenGone it also decides, once the files are resolved, whether to send at all: a
  // continue passes true and gives up, a retry passes false and sends even if its device has left
  // the list.
  QPointer<SendFlows> self(this);
  LiveStateStore& live = m_deps.live;
  TransferHistoryStore& history = m_deps.history;
  DrovelBridge& bridge = m_deps.bridge;

  const QList<SendItem> items = co_await resolveRetryItemsAsync(entry);
  if (!self || (stopWhenGone && !mounted())) co_return;
  // Only an empty result stops the resend; any items that do come back are sent.
  if (items.isEmpty()) {
    if (mounted()) note(QCoreApplication::translate("SendFlows", "Files no longer exist on this device"), NoteQueue::kDefaultDurationMs);
    co_return;
  }
  // The stored id is reused so that the resend stays the same task; a missing or blank one gets a
  // new id.
  const QString stored = entry.taskId.value_or(QString()).trimmed();
  const QString taskId = stored.isEmpty() ? newTaskId() : stored;
  std::exception_ptr failure;
  try {
    const Session session = co_await bridge.startSendFiles(target, items, taskId);
    live.primeOutgoingSession(session);
    history.registerSendContext(session.sessionId, sendContextFor(target, items, deviceId, deviceName, taskId));
    // Reached only after the bridge accepted the send, so a failed attempt leaves the disconnected
    // device undismissed. Continued entries may have no device id, hence the test.
    if (!deviceId.isEmpty()) history.dismissDisconnectedDevice(deviceId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && self && mounted())
    note(QCoreApplication::translate("SendFlows", "Send failed") + QStringLiteral(": ") + errorText(failure), NoteQueue::kDefaultDurationMs);
}

QCoro::Task<void> SendFlows::retryFlow(Device device) {
  // An empty id would equal the empty fallback used in the search below and pick an entry that
  // belongs to no device.
  if (device.deviceId.isEmpty()) co_return;
  const LiveState& state = m_deps.live.state();
  const RecentTransferResult* found = nullptr;
  for (const RecentTransferResult& r : state.recentResults) {
    if (r.canRetry() && r.retryDeviceId.value_or(QString()) == device.deviceId) {
      found = &r;
      break;
    }
  }
  if (!found) co_return;
  // found points into the live state, which can change during the waits to come, so the entry is
  // copied before the first of them.
  const RecentTransferResult entry = *found;
  const QString key = device.key();
  const std::optional<QString> target = retryAddressFor(device, state.devices);
  if (!target) {
    if (listed(key)) note(QCoreApplication::translate("SendFlows", "Device is offline, try again when it reconnects"), NoteQueue::kDefaultDurationMs);
    co_return;
  }
  QPointer<SendFlows> self(this);
  // Captures copies, as it is called after waits, when the page may be gone; self is tested before
  // listed() is called on it.
  const std::function<bool()> mounted = [self, key] { return self && self->listed(key); };
  co_await resendEntry(entry, *target, device.deviceId, device.deviceName, mounted, false);
}

QCoro::Task<void> SendFlows::continueFlow(QString sessionId) {
  const RecentTransferResult* found = findSession(m_deps.live.state().recentResults, sessionId);
  if (!found) co_return;
  const RecentTransferResult entry = *found;
  // The address is settled here and not looked up again, so the resend uses it even if the device
  // moves while the files are being resolved.
  const std::optional<QString> target = continueAddressFor(entry, m_deps.live.state().devices);
  if (!target) {
    note(QCoreApplication::translate("SendFlows", "Device is offline, try again when it reconnects"), NoteQueue::kDefaultDurationMs);
    co_return;
  }
  // The address stands in for a blank name in the note only; the resend below gets the entry's
  // name as it is.
  const QString label = entry.deviceName.trimmed().isEmpty() ? *target : entry.deviceName;
  note(QCoreApplication::translate("SendFlows", "Reconnecting to %1…").arg(label), kReconnectingNoteMs);
  QPointer<SendFlows> self(this);
  const QString deviceId = entry.retryDeviceId.value_or(QString());
  // Follows the session rather than the device: once the entry leaves the unfinished section, for
  // example because it was continued elsewhere, the resend stops before sending.
  const std::function<bool()> mounted = [self, sessionId] { return self && self->unfinished(sessionId); };
  co_await resendEntry(entry, *target, deviceId, entry.deviceName, mounted, true);
}

}  // namespace drovel::app
