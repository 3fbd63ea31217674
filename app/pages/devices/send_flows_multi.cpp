// The sends to several devices: files dropped on the window, and the Send
// of the devices list's multi-select mode.
#include <QCoreApplication>
#include <QSet>

#include "bridge/peer_address.h"
#include "navigation/navigator.h"
#include "pages/devices/send_flows.h"
#include "utils/task_id.h"

namespace drovel::app {

namespace {


// Gathers a list of devices and a payload through a series of sheets and dialogs, then hands both
// to sendToEach, which asks the bridge for one device after another. The drop route pairs live
// photos before the review, the multi-select route after it, and a drop that comes down to one
// device leaves for reviewAndSendFiles. A flow that needs its members after a wait keeps a
// QPointer to its object and tests it first, since the object can be destroyed while the coroutine
// is suspended.
QString labelOf(const Device& d) { return d.deviceName.isEmpty() ? d.ip : d.deviceName; }

QString labelsOf(const QList<Device>& devices) {
  QStringList labels;
  for (const Device& d : devices) labels << labelOf(d);
  return labels.join(QStringLiteral(", "));
}

// One item per path, in the given order; nothing is filtered or expanded, so a folder path becomes
// a single item too.
QList<SendItem> itemsOf(const QStringList& paths) {
  QList<SendItem> items;
  items.reserve(paths.size());
  for (const QString& p : paths) items << SendItem::fromPath(p);
  return items;
}

}  // namespace

// The number of targets with an address picks the route: none gives a note, one goes straight to
// the review, two or more open the sheet. The lists are taken by value so that the coroutine has
// its own copies across the waits.
QCoro::Task<void> SendFlows::dropTargetFlow(QList<Device> devices, QStringList paths) {
  QPointer<SendFlows> self(this);
  const QList<SendItem> items = itemsOf(paths);
  // A placeholder of a device that went away has no address: a send to it
  // could only fail.
  const QList<Device> targets = dropTargets(devices);
  if (targets.isEmpty()) {
    note(QCoreApplication::translate("SendFlows", "No nearby devices found"), NoteQueue::kDefaultDurationMs);
    co_return;
  }
  if (targets.size() == 1) {
    co_await reviewAndSendFiles(targets.first(), items);
    co_return;
  }
  // The model has to last past the wait, because the chosen devices are read from it after the
  // sheet has answered.
  DialogModel<DropTargetSheetModel> model(new DropTargetSheetModel(targets, paths.size()));
  QPointer<NavHandle> sheet = m_deps.navigator.openSheet(QStringLiteral("qrc:/Drovel/pages/devices/DropTargetSheet.qml"),
                                                         {{QStringLiteral("targets"), QVariant::fromValue(model.get())}});
  if (!sheet) co_return;
  const QVariant answer = co_await sheet->result();
  // Only a real bool true confirms. Without the type check, a string such as "true" would convert
  // to true as well.
  if (!self || answer.typeId() != QMetaType::Bool || !answer.toBool()) co_return;
  const QList<Device> chosen = model->chosen();
  if (chosen.isEmpty()) co_return;
  co_await dropSendToMultiple(chosen, items);
}

QCoro::Task<void> SendFlows::dropSendToMultiple(QList<Device> devices, QList<SendItem> items) {
  if (devices.isEmpty()) co_return;
  // The sheet can also be confirmed with a single device ticked, so this case is tested here
  // again.
  if (devices.size() == 1) {
    co_await reviewAndSendFiles(devices.first(), items);
    co_return;
  }
  QPointer<SendFlows> self(this);
  // Paired before the review here: files added in the review dialog are
  // not offered for pairing.
  const std::optional<QList<SendItem>> merged = co_await maybePromptLivePhotoMerges(items);
  if (!self || !merged) co_return;
  // Named locals in every co_await: GCC 12 destroys temporaries of a
  // co_await full-expression twice.
  const QString label = labelsOf(devices);
  const std::optional<QList<SendItem>> reviewed = co_await review(label, *merged);
  // An empty list would still count as files in sendToEach and start a send without items for
  // every device.
  if (!self || !reviewed || reviewed->isEmpty()) co_return;
  const QString noText;
  co_await sendToEach(devices, reviewed, noText);
}

// Items that are set select a file send, and the text is then ignored; otherwise the text goes
// out. Requests run one at a time, and the loop uses only locals, so it carries on when this
// object goes away and just the closing note is dropped.
QCoro::Task<void> SendFlows::sendToEach(QList<Device> targets, std::optional<QList<SendItem>> items, QString text) {
  QPointer<SendFlows> self(this);
  DrovelBridge& bridge = m_deps.bridge;
  int sent = 0;
  int failed = 0;
  for (const Device& d : targets) {
    const QString target = peerAddress(d.ip, d.port);
    bool ok = true;
    try {
      if (items) {
        const QString taskId = newTaskId();
        co_await bridge.startSendFiles(target, *items, taskId);
      } else {
        co_await bridge.sendText(target, text);
      }
    } catch (...) {
      // A failure is counted and the loop goes on. With three targets and the second one throwing,
      // the note reads "Sent to 2, 1 failed".
      ok = false;
    }
    ++(ok ? sent : failed);
  }
  if (self) note(QCoreApplication::translate("SendFlows", "Sent to %1, %2 failed").arg(sent).arg(failed), kCountsNoteMs);
}

QCoro::Task<std::optional<SendAction>> SendFlows::showSendActionPicker() {
  clearFocus();
  QPointer<NavHandle> sheet = m_deps.navigator.openSheet(QStringLiteral("qrc:/Drovel/pages/devices/SendActionSheet.qml"));
  if (!sheet) co_return std::nullopt;
  const QVariant answer = co_await sheet->result();
  co_return sendActionFromAnswer(answer);
}

QCoro::Task<void> SendFlows::multiSendFlow(QStringList keys) {
  QPointer<SendFlows> self(this);
  // Targets come from the live list, in its order: repeated keys collapse, and a key that is no
  // longer listed drops out. The result is fixed before the first dialog opens.
  const QSet<QString> selected(keys.cbegin(), keys.cend());
  QList<Device> targets;
  for (const Device& d : m_deps.live.state().devices) {
    if (selected.contains(d.key()) && d.status != QLatin1String("offline")) targets << d;
  }
  if (targets.isEmpty()) {
    note(QCoreApplication::translate("SendFlows", "No nearby devices found"), NoteQueue::kDefaultDurationMs);
    co_return;
  }
  const std::optional<SendAction> action = co_await showSendActionPicker();
  if (!self || !action) co_return;

  std::optional<QList<SendItem>> items;
  QString text;
  switch (*action) {
    case SendAction::Files: {
      const std::optional<QStringList> paths = co_await m_deps.picker.pickFiles();
      if (!self || !paths || paths->isEmpty()) co_return;
      items = itemsOf(*paths);
      break;
    }
    case SendAction::Folder: {
      const QString dialogTitle;
      const std::optional<QString> folder = co_await m_deps.picker.pickDirectory(dialogTitle);
      if (!self || !folder || folder->isEmpty()) co_return;
      items = itemsOf({*folder});
      break;
    }
    case SendAction::Text: {
      // The sheet is opened for the first target only, but the text typed there goes to all of
      // them.
      const std::optional<QString> typed = co_await showTextSheet(targets.first());
      if (!self) co_return;
      clearFocus();
      // A dismissed sheet and a text of blanks both end up empty here and stop the flow.
      text = typed.value_or(QString()).trimmed();
      if (text.isEmpty()) co_return;
      break;
    }
  }
  if (items) {
    const QString label = labelsOf(targets);
    const std::optional<QList<SendItem>> reviewed = co_await review(label, *items);
    if (!self || !reviewed || reviewed->isEmpty()) co_return;
    const std::optional<QList<SendItem>> merged = co_await maybePromptLivePhotoMerges(*reviewed);
    if (!self || !merged || merged->isEmpty()) co_return;
    items = merged;
  }
  // Called after the last cancel point, so a cancelled flow leaves the selection as it was.
  if (m_deps.exitMultiSelect) m_deps.exitMultiSelect();
  co_await sendToEach(targets, items, text);
}

}  // namespace drovel::app
