#pragma once
// SendFlows: the devices tab's sends, the real DevicesActions of the
// program. Each flow is a coroutine that opens its dialogs and sheets
// through the Navigator, waits for their answers, and closes what it
// opened by its own handle:
//  - files to one device: the file picker, the review dialog, the
//    live-photo pairing, then the send with a new task id behind the
//    preparing sheet, the sending note (with "Trust this device" for an
//    untrusted peer) and the retry context;
//  - a text to one device through the composer sheet;
//  - Retry on a card (the device's newest retryable send) and Continue
//    on an unfinished card (the entry's send), to the device's present
//    address, with the same task id when the send had one;
//  - files dropped on the window (no device, one device, or the device
//    sheet) and the multi-select Send (files, a folder or a text to every
//    selected device that is not offline), one request per device, each
//    with its own task id, and a note of the counts.
// Every cancel point (picker, review, pairing, composer, sheets) ends the
// flow without a request. The page is "mounted" while this object lives,
// a device card while its device is listed, an unfinished card while its
// entry is in the unfinished section; notes of a flow whose view went are
// dropped. Targets are peerAddress (bridge/peer_address.h): IPv6 hosts in
// brackets.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "bridge/bridge.h"
#include "bridge/send_payload.h"
#include "navigation/drop_router.h"
#include "pages/devices/devices_actions.h"
#include "pages/devices/send_sheets.h"
#include "providers/live_state_store.h"
#include "providers/transfer_history_store.h"
#include "utils/file_picker.h"
#include "utils/scheduler.h"

namespace drovel::app {

class Navigator;

// The view-model of one dialog or sheet, owned by the flow that opened it:
// it goes after the flow, never before the dialog's own item (which the
// Navigator deletes later too, and asked for first).
namespace detail {
struct DeleteLater {
  void operator()(QObject* o) const {
    if (o) o->deleteLater();
  }
};
}  // namespace detail
template <typename T>
using DialogModel = std::unique_ptr<T, detail::DeleteLater>;

// The retry context of a send: the paths and retry records in item order,
// the distinct non-empty asset ids in order of first appearance.
SendRetryContext sendContextFor(const QString& target, const QList<SendItem>& items, const QString& deviceId,
                                const QString& deviceName, const QString& taskId);

// Where a retry of `device`'s failed send goes: its own address unless it
// is a placeholder or has none, else that of a listed device with the same
// id; none when there is no such device.
std::optional<QString> retryAddressFor(const Device& device, const QList<Device>& devices);
// Where a Continue of `entry` goes: the address of a listed device with
// its retry device id, else its stored target; none when neither exists.
std::optional<QString> continueAddressFor(const RecentTransferResult& entry, const QList<Device>& devices);
// The devices a drop may go to: those with an address (placeholders of
// devices that are gone have none).
QList<Device> dropTargets(const QList<Device>& devices);

class SendFlows : public QObject, public DevicesActions {
  Q_OBJECT

 public:
  struct Deps {
    Scheduler& scheduler;
    LiveStateStore& live;
    TransferHistoryStore& history;
    DrovelBridge& bridge;
    Navigator& navigator;
    FilePicker& picker;
    // Leaves the devices list's multi-select mode; may be empty.
    std::function<void()> exitMultiSelect = {};
    // Where the hand-overs that are not sends go (the connect-code sheet,
    // the diagnostics page, the invite sheet); may be null.
    std::shared_ptr<DevicesActions> others = {};
  };

  static constexpr std::chrono::milliseconds kPreparingDelay{16};
  static constexpr std::chrono::milliseconds kComposerFocusDelay{350};
  static constexpr int kCountsNoteMs = 3000;
  static constexpr int kReconnectingNoteMs = 2000;

  // `drops` receives the review dialogs' drop handlers; may be null.
  SendFlows(Deps deps, DropRouter* drops, QObject* parent = nullptr);

  // ---- DevicesActions: none waits; each starts its flow.
  void pickAndSendFiles(const Device& device) override;
  void showTextComposer(const Device& device) override;
  void retryPendingTransfer(const Device& device) override;
  void continueTask(const QString& sessionId) override;
  void sendToMultipleDevices(const QStringList& keys) override;
  void showDropTargetPicker(const QList<Device>& devices, const QStringList& paths) override;
  // Not sending: handed to Deps::others.
  void showConnectCode(const ConnectCodeRequest& request) override;
  void openDiagnostics() override;
  void openInvite() override;

  // ---- the flows; each task ends when its flow has ended.
  QCoro::Task<void> pickAndSendFilesFlow(Device device);
  QCoro::Task<void> reviewAndSendFiles(Device device, QList<SendItem> items);
  // The items, with the chosen pairs merged; none when the user cancelled.
  QCoro::Task<std::optional<QList<SendItem>>> maybePromptLivePhotoMerges(QList<SendItem> items);
  QCoro::Task<void> sendFilesToDevice(Device device, QList<SendItem> items);
  // The composed text as typed, or none when the sheet was dismissed.
  QCoro::Task<std::optional<QString>> showTextSheet(Device device);
  QCoro::Task<void> textComposerFlow(Device device);
  QCoro::Task<void> retryFlow(Device device);
  QCoro::Task<void> continueFlow(QString sessionId);
  QCoro::Task<void> dropTargetFlow(QList<Device> devices, QStringList paths);
  QCoro::Task<void> dropSendToMultiple(QList<Device> devices, QList<SendItem> items);
  QCoro::Task<void> multiSendFlow(QStringList keys);
  QCoro::Task<std::optional<SendAction>> showSendActionPicker();
  // The review dialog: the reviewed items, or none when it was dismissed.
  QCoro::Task<std::optional<QList<SendItem>>> review(QString targetLabel, QList<SendItem> items);

 private:
  // The add-more action of the review dialog: the picker's files as items.
  QCoro::Task<std::optional<QList<SendItem>>> pickMoreItems();
  // One request per target, counted; the 3 s note of the counts.
  QCoro::Task<void> sendToEach(QList<Device> targets, std::optional<QList<SendItem>> items, QString text);
  // Resolves the entry's items and sends them again; `mounted` tells
  // whether its card is still shown (`stopWhenGone`: else nothing is sent).
  QCoro::Task<void> resendEntry(RecentTransferResult entry, QString target, QString deviceId, QString deviceName,
                                std::function<bool()> mounted, bool stopWhenGone);
  void note(const QString& text, int durationMs);
  void clearFocus();
  bool listed(const QString& deviceKey) const;
  bool unfinished(const QString& sessionId) const;

  Deps m_deps;
  QPointer<DropRouter> m_drops;
};

}  // namespace drovel::app
