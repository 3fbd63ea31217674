#include "shell/shell_reactions.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLoggingCategory>

#include "navigation/navigator.h"
#include "shell/shell_prompts.h"
#include "theme/tone.h"
#include "utils/failures.h"

namespace drovel::app {

namespace {

Q_LOGGING_CATEGORY(lcShell, "drovel.shell")

const QString kReceiveConfirmDialog = QStringLiteral("qrc:/Drovel/shell/ReceiveConfirmDialog.qml");
const QString kIdentityChangedDialog = QStringLiteral("qrc:/Drovel/shell/IdentityChangedDialog.qml");
const QString kReceivedTextSheet = QStringLiteral("qrc:/Drovel/shell/ReceivedTextSheet.qml");

// Opens `source` with `model` as its "model" property; the model then
// lives as long as the dialog. Null (and the model deleted) when it could
// not be opened.
NavHandle* openWithModel(Navigator* navigator, bool sheet, const QString& source, QObject* model) {
  NavHandle* handle = nullptr;
  if (navigator) {
    const QVariantMap properties{{QStringLiteral("model"), QVariant::fromValue(model)}};
    handle = sheet ? navigator->openSheet(source, properties) : navigator->openDialog(source, properties);
  }
  if (!handle || !handle->item()) {
    delete model;
    return nullptr;
  }
  model->setParent(handle->item());
  return handle;
}

}  // namespace

ShellReactions::ShellReactions(Deps deps, QObject* parent) : QObject(parent), m_deps(std::move(deps)) {
  LiveStateStore* live = &m_deps.live;
  m_subscriptions << connect(live, &LiveStateStore::pendingReceivesChanged, this,
                             &ShellReactions::checkPendingReceives);
  m_subscriptions << connect(live, &LiveStateStore::devicesChanged, this, &ShellReactions::checkPeerMismatchPrompts);
  m_subscriptions << connect(live, &LiveStateStore::progressChanged, this, &ShellReactions::checkPeerMismatchPrompts);
  m_subscriptions << connect(live, &LiveStateStore::receivedText, this, &ShellReactions::onTextReceived);
  m_subscriptions << connect(live, &LiveStateStore::transferResult, this, &ShellReactions::onTransferResult);
  m_subscriptions << connect(live, &LiveStateStore::sessionsChanged, this, &ShellReactions::syncKeepAwake);
  checkPendingReceives();
  syncKeepAwake();

  const AppSettings& s = m_deps.settings.value();
  m_lastReceiveConfirm = s.receiveConfirm;
  m_lastDownloadDir = s.downloadDir;
  m_lastDeviceName = s.customDeviceName;
  m_lastIntegrityCheck = s.integrityCheckEnabled;
  m_lastTlsEnabled = true;
  m_subscriptions << connect(&m_deps.settings, &SettingsNotifier::changed, this, &ShellReactions::onSettings);
  // The settings are read before the shell binds: a record already loaded
  // is the first one, and asks for the first restart.
  if (s.loaded) onSettings(s);
}

ShellReactions::~ShellReactions() { dispose(); }

void ShellReactions::dispose() {
  if (!m_mounted) return;
  m_mounted = false;
  for (const QMetaObject::Connection& c : std::as_const(m_subscriptions)) disconnect(c);
  m_subscriptions.clear();
  m_deps.power.syncForActiveTransfer(false);
}

void ShellReactions::afterFrame(std::function<void()> fn) {
  QPointer<ShellReactions> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, fn = std::move(fn)] {
        if (self && self->m_mounted) fn();
      },
      Qt::QueuedConnection);
}

void ShellReactions::copy(const QString& text) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

void ShellReactions::showNote(const QString& text, int durationMs) {
  if (!m_deps.navigator) return;
  m_deps.navigator->clearNotes();
  NoteQueue::Note note;
  note.text = text;
  if (durationMs > 0) note.durationMs = durationMs;
  m_deps.navigator->showNote(std::move(note));
}

// ------------------------------------------------------------ settings

void ShellReactions::onSettings(const AppSettings& s) {
  if (!s.loaded || !m_mounted) return;
  const bool confirmChanged = s.receiveConfirm != m_lastReceiveConfirm;
  const bool integrityChanged = s.integrityCheckEnabled != m_lastIntegrityCheck;
  const bool nameChanged = s.customDeviceName != m_lastDeviceName;
  const bool restartNeeded =
      s.downloadDir != m_lastDownloadDir || !m_lastTlsEnabled || s.conflictStrategy != m_lastConflictStrategy;

  m_lastReceiveConfirm = s.receiveConfirm;
  m_lastDownloadDir = s.downloadDir;
  m_lastDeviceName = s.customDeviceName;
  m_lastTlsEnabled = true;
  m_lastIntegrityCheck = s.integrityCheckEnabled;
  m_lastConflictStrategy = s.conflictStrategy;

  // Not awaited; a failure changes nothing here (the next spawn takes the
  // stored settings anyway).
  DrovelBridge& bridge = m_deps.bridge;
  if (confirmChanged) auto pushed = ignoreFailure(bridge.setReceiveConfirm(s.receiveConfirm));
  if (integrityChanged) auto pushed = ignoreFailure(bridge.setIntegrityCheck(s.integrityCheckEnabled));
  if (nameChanged) auto pushed = ignoreFailure(bridge.setDeviceName(s.customDeviceName));

  if (!restartNeeded) return;
  DaemonManager::RestartArgs args;
  args.receiveConfirm = s.receiveConfirm;
  args.downloadDir = s.downloadDir;
  args.customDeviceName = s.customDeviceName;
  args.integrityCheckEnabled = s.integrityCheckEnabled;
  args.conflictStrategy = s.conflictStrategy;
  args.tlsEncryptionEnabled = true;
  if (!m_startRequested) {
    m_heldRestart = std::move(args);
    return;
  }
  if (m_deps.restartDaemon) m_deps.restartDaemon(std::move(args));
}

void ShellReactions::daemonStartRequested() {
  if (m_startRequested) return;
  m_startRequested = true;
  if (!m_heldRestart || !m_mounted) return;
  DaemonManager::RestartArgs args = std::move(*m_heldRestart);
  m_heldRestart.reset();
  if (m_deps.restartDaemon) m_deps.restartDaemon(std::move(args));
}

// ------------------------------------------------------------ incoming transfers

void ShellReactions::checkPendingReceives() {
  const QList<PendingReceive>& pending = m_deps.live.state().pendingReceives;
  QSet<QString> listed;
  for (const PendingReceive& p : pending) {
    listed.insert(p.sessionId);
    if (m_prompted.contains(p.sessionId)) continue;
    m_prompted.insert(p.sessionId, true);
    afterFrame([this, p] { openReceiveConfirm(p); });
  }
  // An answered request that the daemon no longer lists is forgotten: if
  // it lists the id again, it asks again.
  for (auto it = m_prompted.begin(); it != m_prompted.end();) {
    if (!it.value() && !listed.contains(it.key()))
      it = m_prompted.erase(it);
    else
      ++it;
  }
}

void ShellReactions::receiveDialogClosed(const QString& sessionId) {
  auto it = m_prompted.find(sessionId);
  if (it == m_prompted.end()) return;
  *it = false;
  for (const PendingReceive& p : m_deps.live.state().pendingReceives)
    if (p.sessionId == sessionId) return;
  m_prompted.erase(it);
}

void ShellReactions::openReceiveConfirm(const PendingReceive& pending) {
  QPointer<ShellReactions> self(this);
  // The handle is known once the dialog is open, before any button can be
  // pressed.
  auto handle = std::make_shared<QPointer<NavHandle>>();
  auto* prompt = new ReceiveConfirmPrompt(pending, {[self, handle, id = pending.sessionId](bool trust) {
                                                      if (self && self->m_mounted)
                                                        auto answering = self->accept(*handle, id, trust);
                                                    },
                                                    [self, handle, id = pending.sessionId] {
                                                      if (!self || !self->m_mounted) return;
                                                      // Not awaited: the dialog closes at once, and a failure
                                                      // shows in the daemon's next list, or not at all.
                                                      auto declining =
                                                          ignoreFailure(self->m_deps.bridge.declineReceive(id));
                                                      if (*handle) (*handle)->close();
                                                    }});
  NavHandle* h = openWithModel(m_deps.navigator, false, kReceiveConfirmDialog, prompt);
  if (!h) {
    // Not shown (no window yet): the next list asks again.
    m_prompted.remove(pending.sessionId);
    return;
  }
  *handle = h;
  connect(h, &NavHandle::closed, this, [this, id = pending.sessionId] { receiveDialogClosed(id); });
}

QCoro::Task<void> ShellReactions::accept(QPointer<NavHandle> dialog, QString sessionId, bool trust) {
  QPointer<ShellReactions> self(this);
  const bool answered = co_await m_deps.bridge.acceptReceive(sessionId, trust);
  if (!self || !m_mounted) co_return;
  if (dialog) dialog->close();
  // The daemon stopped waiting (after 60 s) before the answer came.
  if (!answered) showNote(QCoreApplication::translate("ShellReactions", "This transfer request has expired"));
}

// ------------------------------------------------------------ changed identities

void ShellReactions::checkPeerMismatchPrompts() {
  const LiveState& state = m_deps.live.state();
  for (const QString& sessionId : state.progressMap.keys()) {
    const TransferProgress* p = state.progressMap.find(sessionId);
    if (p->eventType != EventType::SessionFailed) continue;
    const std::optional<QString> deviceId = certificateMismatchDeviceId(p->message.value_or(QString()));
    if (!deviceId || m_mismatchOpen.contains(sessionId)) continue;
    m_mismatchOpen.insert(sessionId);
    QString name = *deviceId;
    for (const Device& d : m_deps.live.liveDevices()) {
      if (d.deviceId != *deviceId) continue;
      if (!d.deviceName.isEmpty()) name = d.deviceName;
      break;
    }
    afterFrame([this, sessionId, id = *deviceId, name] { openIdentityChanged(sessionId, id, name); });
  }
}

void ShellReactions::openIdentityChanged(const QString& sessionId, const QString& deviceId, const QString& name) {
  QPointer<ShellReactions> self(this);
  auto handle = std::make_shared<QPointer<NavHandle>>();
  auto prompt = std::make_shared<QPointer<IdentityChangedPrompt>>();
  *prompt = new IdentityChangedPrompt(deviceId, name,
                                      {[handle] {
                                         if (*handle) (*handle)->close();
                                       },
                                       [self, handle, prompt, deviceId] {
                                         if (self && self->m_mounted)
                                           auto resetting = self->resetTrust(*handle, *prompt, deviceId);
                                       }});
  NavHandle* h = openWithModel(m_deps.navigator, false, kIdentityChangedDialog, *prompt);
  if (!h) {
    m_mismatchOpen.remove(sessionId);
    return;
  }
  *handle = h;
  // However it closed: a later change asks again while the failed entry
  // is still there.
  connect(h, &NavHandle::closed, this, [this, sessionId] { m_mismatchOpen.remove(sessionId); });
}

QCoro::Task<void> ShellReactions::resetTrust(QPointer<NavHandle> dialog, QPointer<IdentityChangedPrompt> prompt,
                                             QString deviceId) {
  QPointer<ShellReactions> self(this);
  bool reset = true;
  try {
    co_await m_deps.bridge.resetTrustedPeer(deviceId);
  } catch (...) {
    reset = false;
  }
  if (!self || !m_mounted) co_return;
  if (!reset) {
    // The dialog stays, and can be confirmed again.
    if (prompt) prompt->setBusy(false);
    co_return;
  }
  if (dialog) dialog->close();
  showNote(QCoreApplication::translate("ShellReactions", "Old trust cleared. Send again to establish trust."));
}

// ------------------------------------------------------------ received texts

void ShellReactions::onTextReceived(const QString& text) {
  if (text.isEmpty() || !m_mounted) return;
  afterFrame([this, text] {
    copy(text);
    if (!m_deps.navigator) return;
    m_deps.navigator->clearNotes();
    NoteQueue::Note note;
    note.text = QCoreApplication::translate("ShellReactions", "Text copied to clipboard");
    note.actionText = QCoreApplication::translate("ShellReactions", "View details");
    note.onAction = [self = QPointer<ShellReactions>(this), text] {
      if (self && self->m_mounted) self->showReceivedTextSheet(text);
    };
    m_deps.navigator->showNote(std::move(note));
  });
}

void ShellReactions::showReceivedTextSheet(const QString& text) {
  QPointer<ShellReactions> self(this);
  auto handle = std::make_shared<QPointer<NavHandle>>();
  auto* view = new ReceivedTextView(
      text, {[self, handle, text] {
               if (!self || !self->m_mounted) return;
               self->copy(text);
               if (*handle) (*handle)->close();
               self->showNote(QCoreApplication::translate("ShellReactions", "Text copied to clipboard"));
             },
             [self, handle](QUrl url) {
               if (*handle) (*handle)->close();
               if (!self || !self->m_mounted) return;
               // The system's handler for http(s) links, never a
               // shell; not waited for, a failure is not shown.
               if (!QDesktopServices::openUrl(url)) qCInfo(lcShell) << "no handler opened" << url;
             }});
  if (NavHandle* h = openWithModel(m_deps.navigator, true, kReceivedTextSheet, view)) *handle = h;
}

// ------------------------------------------------------------ results and keeping awake

void ShellReactions::onTransferResult(const TransferResult& result) {
  if (!m_mounted) return;
  afterFrame([this, result] {
    if (!m_deps.navigator) return;
    const bool receive = result.direction == Direction::Receive;
    NoteQueue::Note note;
    note.durationMs = kResultNoteMs;
    if (result.success) {
      note.text = receive ? QCoreApplication::translate("ShellReactions", "Received")
                          : QCoreApplication::translate("ShellReactions", "Sent");
      note.icon = QStringLiteral("check_circle");
      note.iconTone = tone::kOk;
    } else {
      note.text = receive ? QCoreApplication::translate("ShellReactions", "Receive failed")
                          : QCoreApplication::translate("ShellReactions", "Send failed");
      note.icon = QStringLiteral("error");
      note.iconTone = tone::kCaution;
    }
    m_deps.navigator->clearNotes();
    m_deps.navigator->showNote(std::move(note));
  });
}

void ShellReactions::syncKeepAwake() {
  if (!m_mounted) return;
  bool active = false;
  for (const Session& s : m_deps.live.state().sessions) {
    if (s.isActive()) {
      active = true;
      break;
    }
  }
  m_deps.power.syncForActiveTransfer(active);
}

}  // namespace drovel::app
