#pragma once
// What the main shell does by itself, beside its tabs, from the moment it
// is bound (before the window's first frame) until it is disposed:
//  - settings reach the daemon: a changed confirmation, integrity check or
//    device name is posted to its /config routes; a changed download
//    folder or conflict strategy asks the daemon manager for a restart
//    (the first loaded record always does, the record already loaded at
//    binding included);
//  - each incoming transfer that waits for an answer gets one
//    confirmation dialog (with "trust this device");
//  - a send that failed because a known device's certificate changed asks
//    whether to forget the old one;
//  - a received text is copied to the clipboard, with a note that opens
//    it in a sheet (and offers its link);
//  - every finished or failed transfer shows a short note;
//  - the computer is kept awake while any session is active (paused ones
//    included), and allowed to sleep again on disposal.
//
// Beyond the plain procedure:
//  - a restart asked for before the shell's first daemon start waits until
//    that start has been queued: it then runs after it, so a daemon that
//    outlived the last window is adopted by the start (it runs with the
//    stored settings) and never shut down mid-transfer by a restart that
//    came first;
//  - dialogs are closed by their own handle, never "whatever is on top", so
//    a dialog that opened meanwhile is never closed unanswered;
//  - accepting a request that the daemon has already dropped (it waits 60 s
//    for an answer) closes the dialog and says "This transfer request has
//    expired";
//  - a session id is asked once per request: it is not asked again while
//    its dialog is open or while the daemon still lists it after the
//    answer (lists may lag behind), but it is asked again once the daemon
//    has stopped listing it and lists it anew (the daemon asks again for a
//    request that reuses a session id);
//  - a received text's link is opened only as an http or https URL, through
//    the system's URL handler (QDesktopServices), never through a shell.
//
// Dialogs, sheets and notes open "after the current frame": a queued call,
// dropped once the reactions are disposed. Notes are timed by the
// navigator's note queue, on the app's Scheduler.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUrl>
#include <functional>
#include <optional>

#include "bridge/bridge.h"
#include "bridge/daemon_manager.h"
#include "providers/live_state_store.h"
#include "providers/settings_provider.h"
#include "utils/power_manager.h"

namespace drovel::app {

class IdentityChangedPrompt;
class NavHandle;
class Navigator;

class ShellReactions : public QObject {
  Q_OBJECT

 public:
  struct Deps {
    LiveStateStore& live;
    SettingsNotifier& settings;
    DrovelBridge& bridge;
    // Dialogs, sheets and notes; may be null (nothing is opened or shown).
    Navigator* navigator;
    PowerManager& power;
    // Asks the daemon manager for a restart with these values, without
    // waiting for it.
    std::function<void(DaemonManager::RestartArgs)> restartDaemon;
  };

  static constexpr int kResultNoteMs = 2000;

  // Binds every reaction at once (the current pending list and sessions
  // are handled now, the current settings count as the first record).
  explicit ShellReactions(Deps deps, QObject* parent = nullptr);
  ~ShellReactions() override;

  // The shell has queued its first daemon start: a restart held until now
  // is asked for, and later ones go at once.
  void daemonStartRequested();
  // Drops every subscription, lets the machine sleep; queued dialogs and
  // notes never show. Also done by the destructor.
  void dispose();

  // ---- for tests
  bool restartHeld() const { return m_heldRestart.has_value(); }
  // The session ids whose confirmation is open or not yet forgotten.
  QStringList promptedReceiveSessions() const { return m_prompted.keys(); }
  QStringList mismatchPromptSessions() const { return QStringList(m_mismatchOpen.cbegin(), m_mismatchOpen.cend()); }

 private:
  void onSettings(const AppSettings& s);
  void checkPendingReceives();
  void openReceiveConfirm(const PendingReceive& pending);
  QCoro::Task<void> accept(QPointer<NavHandle> dialog, QString sessionId, bool trust);
  void receiveDialogClosed(const QString& sessionId);
  void checkPeerMismatchPrompts();
  void openIdentityChanged(const QString& sessionId, const QString& deviceId, const QString& name);
  QCoro::Task<void> resetTrust(QPointer<NavHandle> dialog, QPointer<IdentityChangedPrompt> prompt, QString deviceId);
  void onTextReceived(const QString& text);
  void showReceivedTextSheet(const QString& text);
  void onTransferResult(const TransferResult& result);
  void syncKeepAwake();
  void afterFrame(std::function<void()> fn);
  void copy(const QString& text);
  void showNote(const QString& text, int durationMs = -1);

  Deps m_deps;
  bool m_mounted = true;
  QList<QMetaObject::Connection> m_subscriptions;

  // Settings as last passed to the daemon.
  bool m_lastReceiveConfirm = true;
  QString m_lastDownloadDir;
  QString m_lastDeviceName;
  bool m_lastTlsEnabled = true;
  bool m_lastIntegrityCheck = false;
  std::optional<QString> m_lastConflictStrategy;
  bool m_startRequested = false;
  std::optional<DaemonManager::RestartArgs> m_heldRestart;

  // Session id -> whether its confirmation dialog is (about to be) open.
  // A closed one is forgotten once the daemon no longer lists it.
  QHash<QString, bool> m_prompted;
  QSet<QString> m_mismatchOpen;
};

}  // namespace drovel::app
